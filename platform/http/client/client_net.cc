// The client side's network pieces: Go-shaped network errors, TCP and TLS streams, TLS contexts,
// the watchdog that ends operations on time-outs and cancellation, and dialling.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <mutex>
#include <vector>

#include "platform/base/fmt.h"
#include "platform/http/client/client_internal.h"
#include "platform/http/core/readable.h"

namespace http {

// Turns a host and port into a connected TCP socket, optionally wraps it in TLS, and builds the
// cached OpenSSL contexts that the TLS side needs. DialTCP parses the port, resolves the host
// unless it is a literal address, and passes the endpoints with the time left to DialEndpoints,
// which runs one or two DialSerial coroutines over a shared DialRace. HandshakeTLS then takes the
// socket over and returns a stream. Each phase installs a canceler in the caller's Watchdog,
// awaits, clears the canceler and consults Err(), because a cancelled operation reports only that
// its socket or resolver was stopped, not why.
const base::Error& ErrRequestCanceled = base::ErrCanceled;

bool IsNetworkError(const base::Error& err) { return err.Is(&base::kNetwork); }

namespace client_internal {

namespace ssl = asio::ssl;

// --- errors -------------------------------------------------------------------------------

namespace {

std::string EndpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) {
    return base::Sprintf("[%s]:%d", ep.address().to_string(), ep.port());
  }
  return base::Sprintf("%s:%d", ep.address().to_string(), ep.port());
}

}  // namespace

// Uses the non-throwing queries, so a socket that is closed or not connected leaves the strings as
// the caller passed them.
void EndpointTexts(const asio::basic_socket<tcp>& s, std::string& local, std::string& remote) {
  boost::system::error_code ec;
  auto l = s.local_endpoint(ec);
  if (!ec) {
    local = EndpointText(l);
  }
  auto r = s.remote_endpoint(ec);
  if (!ec) {
    remote = EndpointText(r);
  }
}

base::Error NetTimeout(std::string message) {
  base::Error e(std::move(message), &base::kNetwork);
  e.WithTimeout().WithTemporary();
  return e;
}

// A context that has not ended yields no error of its own; the caller then gets ErrCanceled, so
// the result is an error in either case.
base::Error ContextError(const base::Context& ctx) {
  auto err = ctx.Err();
  return err ? *err : base::ErrCanceled;
}

// --- TLS contexts -------------------------------------------------------------------------

namespace {

// Takes the oldest entry of this thread's OpenSSL error queue and drops the rest. The queue
// outlives the call that filled it, so entries left behind could be blamed on a later TLS
// operation on the same thread.
std::string OpenSSLErrorText() {
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text = reason != nullptr ? reason : "unknown error";
  }
  ERR_clear_error();
  return text.empty() ? "unknown error" : text;
}

X509_STORE* SystemRoots() {
  // A function-local static is initialised once even when several threads arrive together. The
  // store is kept for the life of the process; contexts take their own references to it.
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    X509_STORE_set_default_paths(s);
    ERR_clear_error();
    return s;
  }();
  return store;
}

// Maps the version number used on the wire to OpenSSL's constant, for example 0x0303 to
// TLS1_2_VERSION. 0 stands for unset or unknown, and BuildContext then leaves that bound at the
// context's default.
int TLSVersion(uint16_t v) {
  switch (v) {
    case 0x0301:
      return TLS1_VERSION;
    case 0x0302:
      return TLS1_1_VERSION;
    case 0x0303:
      return TLS1_2_VERSION;
    case 0x0304:
      return TLS1_3_VERSION;
    default:
      return 0;
  }
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Loads the leaf, the rest of its chain and the key into the context. The order matters: the first
// certificate in the PEM must be the leaf, and the key is checked against it at the end.
base::Status UseCertificate(SSL_CTX* ctx, const ClientCertificate& c) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(c.CertPEM.data(), int(c.CertPEM.size())));
  std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!leaf) {
    ERR_clear_error();
    return base::Error("tls: failed to find any PEM data in certificate input");
  }
  // OpenSSL takes its own reference to the leaf, so the unique_ptr still frees the one held here.
  // The same goes for the key below.
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    return base::Errorf("tls: %s", OpenSSLErrorText());
  }
  while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // The "add0" form takes ownership of the certificate, which is why extra is a raw pointer and
    // is not freed here.
    SSL_CTX_add0_chain_cert(ctx, extra);
  }
  // The loop ends when no further PEM block can be read, which leaves an error in the queue even
  // after a good chain.
  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> kbio(BIO_new_mem_buf(c.KeyPEM.data(), int(c.KeyPEM.size())));
  std::unique_ptr<EVP_PKEY, PKeyFree> key(
      PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    ERR_clear_error();
    return base::Error("tls: failed to find any PEM data in key input");
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return base::Error("tls: private key does not match public key");
  }
  return base::Ok();
}

// Builds a context from the configuration without touching the cache. It fails on a certificate or
// key that cannot be used and on a bad NextProtos entry; a root certificate that does not parse is
// skipped.
base::Result<std::shared_ptr<ssl::context>> BuildContext(const TLSClientConfig& c) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* n = ctx->native_handle();
  // Lets OpenSSL give back a connection's read and write buffers while it is idle, which matters
  // when many connections sit in a pool.
  SSL_CTX_set_mode(n, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_session_cache_mode(n, SSL_SESS_CACHE_OFF);
  if (int v = TLSVersion(c.MinVersion); v != 0) {
    SSL_CTX_set_min_proto_version(n, v);
  }
  if (int v = TLSVersion(c.MaxVersion); v != 0) {
    SSL_CTX_set_max_proto_version(n, v);
  }
  if (c.RootCAs) {
    X509_STORE* store = X509_STORE_new();
    for (const std::string& der : c.RootCAs->DER()) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
      std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, long(der.size())));
      if (x) {
        // The store takes its own reference, so x frees only the one made by parsing.
        X509_STORE_add_cert(store, x.get());
      }
    }
    // Ownership of the store passes to the context here; freeing it as well would be a double
    // free.
    SSL_CTX_set_cert_store(n, store);
  } else {
    // The "set1" form adds a reference, so destroying this context does not free the store that
    // other contexts share.
    SSL_CTX_set1_cert_store(n, SystemRoots());
  }
  SSL_CTX_set_verify(n, c.InsecureSkipVerify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  if (!c.Certificates.empty()) {
    // Just the first configured certificate is presented; further entries of Certificates are not
    // used.
    if (auto st = UseCertificate(n, c.Certificates.front()); !st) {
      return st.error();
    }
  }
  if (!c.NextProtos.empty()) {
    // ALPN wants each name prefixed by its length in one byte, hence the limits of 1 and 255.
    // {"h2", "http/1.1"} becomes 0x02 "h2" 0x08 "http/1.1", 12 bytes in all.
    std::string wire;
    for (const std::string& p : c.NextProtos) {
      if (p.empty() || p.size() > 255) {
        return base::Error("tls: invalid NextProtos value");
      }
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    SSL_CTX_set_alpn_protos(n, reinterpret_cast<const unsigned char*>(wire.data()),
                            unsigned(wire.size()));
  }
  return ctx;
}

}  // namespace

base::Result<std::shared_ptr<ssl::context>> ClientSSLContext(const TLSClientConfig& c) {
  // Few distinct configurations exist in a process (one per transport, plus the websocket
  // dialer's copies); keep them all.
  static std::mutex mu;
  static std::vector<std::pair<TLSClientConfig, std::shared_ptr<ssl::context>>> cache;
  {
    std::lock_guard lock(mu);
    for (auto& [cfg, ctx] : cache) {
      if (cfg == c) {
        return ctx;
      }
    }
  }
  // Built outside the lock so that parsing certificates does not hold up threads whose context is
  // cached. Two threads may build the same configuration at once; both entries are kept and later
  // lookups find the earlier one. Failures are not cached.
  auto built = BuildContext(c);
  if (!built) {
    return built.error();
  }
  std::lock_guard lock(mu);
  // Bounds the cache by dropping the oldest entry. Connections made with it are unaffected, since
  // the context is held through a shared_ptr.
  if (cache.size() >= 64) {
    cache.erase(cache.begin());
  }
  cache.emplace_back(c, *built);
  return *built;
}

}  // namespace client_internal

// --- CertPool and configuration checks ---------------------------------------------------------

CertPool::CertPool() = default;
CertPool::~CertPool() = default;

// Appends each certificate in the PEM text as DER and stops at the first read that yields none.
// True means at least one was added; text with no certificate gives false and leaves the pool as
// it was.
bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  using client_internal::BioFree;
  using client_internal::X509Free;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  bool any = false;
  while (true) {
    std::unique_ptr<X509, X509Free> x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!x) {
      break;
    }
    // With a null pointer i2d_X509 allocates the output itself, so it must be released with
    // OPENSSL_free. On failure out stays null, and freeing null does nothing.
    unsigned char* out = nullptr;
    int len = i2d_X509(x.get(), &out);
    if (len > 0) {
      der_.emplace_back(reinterpret_cast<char*>(out), size_t(len));
      any = true;
    }
    OPENSSL_free(out);
  }
  ERR_clear_error();
  return any;
}

size_t CertPool::Len() const { return der_.size(); }

// Validates by really building the context, so it reports the same errors a connection would. A
// good result lands in the cache, where the first connection can pick it up.
base::Status ValidateTLSClientConfig(const TLSClientConfig& config) {
  auto ctx = client_internal::ClientSSLContext(config);
  if (!ctx) {
    return ctx.error();
  }
  return base::Ok();
}

namespace client_internal {

// --- Signal and Watchdog ------------------------------------------------------------------

Watchdog::~Watchdog() = default;

// Starting a new time-out replaces the earlier one. Cancelling a timer cannot recall a handler
// that is already queued, so each arming takes a new generation and a handler with an old number
// returns without firing.
void Watchdog::Arm(base::Duration d, base::Error err) {
  uint64_t gen = ++armGen_;
  if (d <= base::Duration::zero()) {
    timer_.cancel();
    return;
  }
  timer_.expires_after(d);
  timer_.async_wait(
      [w = weak_from_this(), gen, err = std::move(err)](boost::system::error_code ec) {
        auto self = w.lock();
        if (ec || !self || self->armGen_ != gen) {
          return;
        }
        self->Fire(err);
      });
}

void Watchdog::Disarm() {
  // Also invalidates a handler that had expired and was queued before the cancel below.
  ++armGen_;
  timer_.cancel();
}

// Ties the watchdog to one request's context. The callback may run on whichever thread ends the
// context, and the watchdog's fields have no lock, so it only posts to the executor and the check
// happens there.
void Watchdog::Watch(const base::Context& ctx) {
  watched_ = ctx;
  // The context that counts is the one watched when the post runs, so a late post for an
  // earlier request does nothing.
  if (!relay_) {
    // The relay holds nothing about a particular request, so one serves all later calls to Watch.
    // The watchdog must already be owned by a shared_ptr, or the weak pointer would be empty and
    // cancellation would never arrive.
    relay_ = std::make_shared<Relay>(
        Relay{asio::prefer(ex_, asio::execution::outstanding_work.untracked), weak_from_this()});
  }
  reg_ = ctx.OnDone(relay_, [](void* p) {
    auto* relay = static_cast<Relay*>(p);
    asio::post(relay->ex, [w = relay->dog] {
      if (auto s = w.lock()) {
        if (auto err = s->watched_.Err()) {
          s->Fire(*err);
        }
      }
    });
  });
}

void Watchdog::Unwatch() {
  reg_.Stop();
  // Stopping the registration does not recall a post already queued; that post reads watched_, so
  // the old context must be replaced too.
  watched_ = base::Context();
}

// The first cause wins: a time-out followed by a cancellation stays a time-out. With no canceler
// installed the error is just recorded, and the phase that next asks Err() finds it.
void Watchdog::Fire(base::Error err) {
  if (err_) {
    return;
  }
  // Stored before the canceler runs, so that the operation it ends finds the reason when it
  // resumes.
  err_ = std::move(err);
  if (canceler_) {
    canceler_();
  }
}

// Clears both sources of firing along with the error, so that nothing left from the finished
// request can end the next one on this connection. The canceler goes as well, since it may refer
// to objects of the old request.
void Watchdog::Reset() {
  Disarm();
  Unwatch();
  err_.reset();
  canceler_ = nullptr;
}

// --- dialling -----------------------------------------------------------------------------

namespace {

// A negative period leaves keep-alive untouched. The socket options take whole seconds, so zero or
// anything shorter than a second becomes 15: 500 ms gives 15, 30 s gives 30.
void SetKeepAlive(tcp::socket& s, base::Duration period) {
  if (period < base::Duration::zero()) {
    return;
  }
  int secs = int(std::chrono::duration_cast<std::chrono::seconds>(period).count());
  if (secs <= 0) {
    secs = 15;
  }
  int fd = s.native_handle();
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

base::Error DialTimeoutError(std::string_view addr) {
  return NetOpError("dial", "", addr, asio::error::timed_out);
}

}  // namespace

namespace {

// Two serial dialers for one host (one per address family) and what they found.
struct DialRace {
  Wake done;
  int running = 1;
  bool cancelled = false;
  std::optional<tcp::socket> winner;
  std::optional<base::Error> primaryErr, fallbackErr;
  // These point at sockets inside suspended DialSerial frames; each is added just before its
  // connect and removed just after it.
  std::vector<tcp::socket*> connecting;  // sockets with a connect in progress
  asio::steady_timer* fallbackDelay = nullptr;

  void CloseConnecting() {
    for (tcp::socket* s : connecting) {
      boost::system::error_code ignored;
      s->close(ignored);
    }
  }
  // No dialer goes on: the request went away, or one of them connected.
  bool Stopped() const { return cancelled || winner.has_value(); }
  void StopOthers() {
    CloseConnecting();
    if (fallbackDelay != nullptr) {
      fallbackDelay->cancel();
    }
  }
  void Cancel() {
    cancelled = true;
    StopOthers();
  }
  // Records one dialer's outcome. The loser's ErrCanceled may land in an error slot, which does no
  // harm because the winner is looked at first.
  void Done(base::Result<tcp::socket> r, bool primary) {
    if (r) {
      if (!Stopped()) {
        winner = std::move(*r);
        StopOthers();
      }
    } else {
      (primary ? primaryErr : fallbackErr) = r.error();
      // The primaries failed: the fallbacks need not wait for their delay.
      if (primary && fallbackDelay != nullptr) {
        // Cancelling the timer wakes the fallback coroutine early; it then sees that the race is
        // not stopped and starts dialling.
        fallbackDelay->cancel();
      }
    }
    running--;
    done.Notify();
  }
};

// Connects to the addresses in order; each attempt gets its share of the time left, at least
// 2 s (as Go does). Stops when the race is cancelled.
Task<base::Result<tcp::socket>> DialSerial(DialRace& race, std::vector<tcp::endpoint> eps,
                                           SteadyClock::time_point deadline,
                                           const DialOptions& opt) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<base::Error> firstErr;
  for (size_t i = 0; i < eps.size(); i++) {
    const tcp::endpoint& ep = eps[i];
    std::string epText = EndpointText(ep);
    auto now = SteadyClock::now();
    // Checked before each attempt, because the race may have been decided while the previous one
    // was failing.
    if (race.Stopped()) {
      co_return base::ErrCanceled;
    }
    if (now >= deadline) {
      co_return firstErr ? *firstErr : DialTimeoutError(epText);
    }
    auto partial = deadline;
    if (deadline != SteadyClock::time_point::max()) {
      // The time left is split evenly over the addresses not yet tried. With 30 s and three
      // addresses the first gets 10 s; with 3 s the even share of 1 s is raised to 2 s, the second
      // address gets the last 1 s, and the third is not tried.
      auto left = (deadline - now) / long(eps.size() - i);
      if (left < std::chrono::seconds(2)) {
        left = std::min<SteadyClock::duration>(std::chrono::seconds(2), deadline - now);
      }
      partial = now + left;
    }
    tcp::socket sock(ex);
    // Closing the socket makes the connect fail as aborted, whoever closed it. This flag marks the
    // timer as the cause, so that the error reads as a time-out.
    bool timedOut = false;
    asio::steady_timer timer(ex);
    if (partial != SteadyClock::time_point::max()) {
      timer.expires_at(partial);
      timer.async_wait([&sock, &timedOut](boost::system::error_code ec) {
        if (!ec) {
          timedOut = true;
          boost::system::error_code ignored;
          sock.close(ignored);
        }
      });
    }
    race.connecting.push_back(&sock);
    auto [ec] = co_await sock.async_connect(ep, kTuple);
    std::erase(race.connecting, &sock);
    timer.cancel();
    // Comes before the result is examined: a connect that succeeded after the race was decided is
    // dropped, and its socket closes with this frame.
    if (race.Stopped()) {
      co_return base::ErrCanceled;
    }
    if (timedOut || ec) {
      // The first failure is the one reported, whatever the later addresses say.
      if (!firstErr) {
        firstErr = NetOpError("dial", "", epText, timedOut ? asio::error::timed_out : ec);
      }
      continue;
    }
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    SetKeepAlive(sock, opt.KeepAlive);
    // Its reads tell what they left behind: a pooled connection's reads spare a system call.
    EnableLeftCounts(sock.native_handle());
    co_return std::move(sock);
  }
  // Reached only after every address failed, so firstErr is set, provided eps was not empty;
  // DialEndpoints sees to that.
  co_return *firstErr;
}

}  // namespace

Task<base::Result<tcp::socket>> DialTCP(std::string_view host, std::string_view port,
                                        const DialOptions& opt, Watchdog& wd) {
  auto ex = co_await asio::this_coro::executor;
  std::string addrText = host.find(':') != std::string_view::npos
                             ? base::Sprintf("[%s]:%s", host, port)
                             : base::Sprintf("%s:%s", host, port);
  auto deadline = opt.Timeout > base::Duration::zero() ? SteadyClock::now() + opt.Timeout
                                                       : SteadyClock::time_point::max();
  uint16_t portNum = 0;
  {
    unsigned v = 0;
    for (char ch : port) {
      // Testing v before the multiplication keeps it from overflowing on long digit strings.
      // "700000" stops here at its sixth digit, while "70000" passes the loop and is refused by
      // the check below.
      if (ch < '0' || ch > '9' || v > 65535) {
        co_return base::Errorf("dial tcp %s: address %s: invalid port", addrText, port);
      }
      v = v * 10 + unsigned(ch - '0');
    }
    if (port.empty() || v > 65535) {
      co_return base::Errorf("dial tcp %s: address %s: invalid port", addrText, port);
    }
    portNum = uint16_t(v);
  }

  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code aec;
  // A literal address needs no lookup, so neither the resolver nor the lookup time-out is
  // involved.
  auto literal = asio::ip::make_address(std::string(host), aec);
  if (!aec) {
    endpoints.emplace_back(literal, portNum);
  } else {
    tcp::resolver resolver(ex);
    // The canceler refers to the local resolver, so it must be cleared before the resolver goes
    // out of scope.
    wd.SetCanceler([&resolver] { resolver.cancel(); });
    if (opt.Timeout > base::Duration::zero()) {
      wd.Arm(opt.Timeout, DialTimeoutError(addrText));
    }
    auto [ec, results] =
        co_await resolver.async_resolve(std::string(host), std::string(port), kTuple);
    wd.Disarm();
    wd.SetCanceler(nullptr);
    if (wd.Err()) {
      co_return *wd.Err();
    }
    if (ec) {
      std::string reason =
          ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again
              ? "no such host"
              : LowerFirst(ec.message());
      base::Error e(base::Sprintf("dial tcp: lookup %s: %s", host, reason), &base::kNetwork);
      co_return e;
    }
    for (const auto& r : results) {
      endpoints.push_back(r.endpoint());
    }
    if (endpoints.empty()) {
      co_return base::Error(base::Sprintf("dial tcp: lookup %s: no such host", host),
                            &base::kNetwork);
    }
  }

  // The time the lookup took counts against the dial time-out.
  DialOptions rest = opt;
  if (deadline != SteadyClock::time_point::max()) {
    // At least one tick is kept, because a Timeout of zero or less means no limit: a lookup that
    // used up the whole time would otherwise leave the connect unbounded.
    rest.Timeout = std::max<base::Duration>(base::Duration(1), deadline - SteadyClock::now());
  }
  co_return co_await DialEndpoints(std::move(endpoints), rest, wd);
}

Task<base::Result<tcp::socket>> DialEndpoints(std::vector<tcp::endpoint> endpoints,
                                              const DialOptions& opt, Watchdog& wd) {
  auto ex = co_await asio::this_coro::executor;
  if (endpoints.empty()) {
    co_return base::Error("dial tcp: no addresses", &base::kNetwork);
  }
  auto deadline = opt.Timeout > base::Duration::zero() ? SteadyClock::now() + opt.Timeout
                                                       : SteadyClock::time_point::max();
  // Dual-stack hosts: the addresses of the first family (primaries) are tried in order; those
  // of the other (fallbacks) start after FallbackDelay, or at once when the primaries fail,
  // and the first connection wins (Go's dual-stack dialling).
  std::vector<tcp::endpoint> primaries, fallbacks;
  // The first address decides which family is primary. For v6 A, v4 B, v6 C the primaries are A
  // and C and the fallback is B; order within a family is kept.
  for (const auto& e : endpoints) {
    (e.address().is_v4() == endpoints.front().address().is_v4() ? primaries : fallbacks)
        .push_back(e);
  }
  auto race = std::make_shared<DialRace>();
  wd.SetCanceler([race] { race->Cancel(); });
  // A winner is preferred even if the watchdog has fired meanwhile. Without one, the watchdog's
  // error explains the failure better than the dialers' ErrCanceled, and after that the primaries'
  // error comes first.
  auto finish = [&]() -> base::Result<tcp::socket> {
    wd.SetCanceler(nullptr);
    if (race->winner) {
      return std::move(*race->winner);
    }
    if (wd.Err()) {
      return *wd.Err();
    }
    return race->primaryErr ? *race->primaryErr : *race->fallbackErr;
  };
  // With one family, or a negative FallbackDelay, there is no race: all the addresses are tried in
  // their original order. Here a fired watchdog takes precedence even over a connection that
  // succeeded.
  if (fallbacks.empty() || opt.FallbackDelay < base::Duration::zero()) {
    auto r = co_await DialSerial(*race, endpoints, deadline, opt);
    wd.SetCanceler(nullptr);
    if (wd.Err()) {
      co_return *wd.Err();
    }
    co_return r;
  }
  race->running = 2;
  // The race and the addresses are captured by value, as the detached coroutine refers to them for
  // as long as it runs and must not depend on this frame.
  asio::co_spawn(
      ex,
      [race, primaries, deadline, opt]() -> Task<void> {
        auto r = co_await DialSerial(*race, primaries, deadline, opt);
        race->Done(std::move(r), true);
      },
      asio::detached);
  asio::co_spawn(
      ex,
      [race, fallbacks, deadline, opt]() -> Task<void> {
        asio::steady_timer delay(co_await asio::this_coro::executor, opt.FallbackDelay);
        race->fallbackDelay = &delay;
        (void)co_await delay.async_wait(kTuple);
        // The timer is a local of this coroutine, so the shared pointer is cleared as soon as the
        // wait ends; StopOthers or Done could otherwise cancel a timer that no longer exists.
        race->fallbackDelay = nullptr;
        if (race->Stopped()) {
          race->Done(base::ErrCanceled, false);
          co_return;
        }
        auto r = co_await DialSerial(*race, fallbacks, deadline, opt);
        race->Done(std::move(r), false);
      },
      asio::detached);
  // Waits for both dialers, not just the first to connect. This stays short, because the winner
  // closes the other's connecting socket and cancels its delay.
  while (race->running > 0) {
    co_await race->done.Wait();
  }
  co_return finish();
}

// --- TLS handshake ------------------------------------------------------------------------

namespace {

// Folds OpenSSL's many verification codes into a few messages worded as Go's; codes without a case
// keep OpenSSL's own text.
std::string VerifyErrorText(long code, std::string_view name) {
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "x509: certificate signed by unknown authority";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return base::Sprintf("x509: certificate is not valid for %s", name);
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "x509: certificate has expired or is not yet valid";
    default:
      return base::Sprintf("x509: %s", X509_verify_cert_error_string(code));
  }
}

}  // namespace

Task<base::Result<StreamPtr>> HandshakeTLS(tcp::socket sock, const TLSClientConfig& cfg,
                                           ssl::context& ctx, std::string_view name,
                                           base::Duration timeout, Watchdog& wd,
                                           std::shared_ptr<const TLSConnectionState>* state) {
  auto s = std::make_unique<ssl::stream<tcp::socket>>(std::move(sock), ctx);
  SSL* ssl = s->native_handle();
  std::string host(name);
  boost::system::error_code aec;
  (void)asio::ip::make_address(host, aec);
  bool isIP = !aec;
  if (!isIP && !host.empty()) {
    // SNI carries host names only, so none is sent for an IP address.
    SSL_set_tlsext_host_name(ssl, host.c_str());
  }
  if (!cfg.InsecureSkipVerify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // Refuses wildcards that cover part of a label, such as "f*.example.com"; "*.example.com"
    // still matches.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (isIP) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
  }
  std::string local, remote;
  // Read before the handshake, because a socket closed by the canceler or by an error can no
  // longer tell its addresses.
  EndpointTexts(s->lowest_layer(), local, remote);
  auto* raw = s.get();
  // The raw pointer is valid only while this frame owns the stream, so the canceler is cleared
  // right after the await, before any return or the move into NewTLSStream.
  wd.SetCanceler([raw] {
    boost::system::error_code ignored;
    raw->lowest_layer().close(ignored);
  });
  if (timeout > base::Duration::zero()) {
    wd.Arm(timeout, NetTimeout("net/http: TLS handshake timeout"));
  }
  auto [ec] = co_await s->async_handshake(ssl::stream_base::client, kTuple);
  wd.Disarm();
  wd.SetCanceler(nullptr);
  if (wd.Err()) {
    co_return *wd.Err();
  }
  if (ec) {
    // Looked at before the error code, which for a refused certificate says only that the
    // handshake failed, not which check did.
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK && !cfg.InsecureSkipVerify) {
      co_return base::Errorf("tls: failed to verify certificate: %s",
                             VerifyErrorText(verify, host));
    }
    // The server closed the connection during the handshake; both forms, with or without a proper
    // TLS shutdown, become plain ErrEOF.
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      co_return base::ErrEOF;
    }
    if (ec.category() == asio::error::get_ssl_category()) {
      const char* reason = ERR_reason_error_string(ec.value());
      ERR_clear_error();
      co_return base::Errorf("tls: %s", reason != nullptr ? reason : ec.message());
    }
    co_return NetOpError("read", local, remote, ec);
  }
  if (state != nullptr) {
    auto st = std::make_shared<TLSConnectionState>();
    st->Version = uint16_t(SSL_version(ssl));
    if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) {
      st->CipherSuite = uint16_t(SSL_CIPHER_get_protocol_id(c));
    }
    st->ServerName = isIP ? "" : host;
    const unsigned char* proto = nullptr;
    unsigned protoLen = 0;
    SSL_get0_alpn_selected(ssl, &proto, &protoLen);
    if (proto != nullptr) {
      // The name points into OpenSSL's memory and has no terminating zero, so it is copied by
      // length. It stays empty when the server chose no protocol.
      st->NegotiatedProtocol.assign(reinterpret_cast<const char*>(proto), protoLen);
    }
    st->DidResume = SSL_session_reused(ssl) == 1;
    st->HandshakeComplete = true;
    // On the client side this chain includes the server's own certificate, first. It is borrowed
    // from the SSL object and must not be freed; each entry is copied out as DER.
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
      for (int i = 0; i < sk_X509_num(chain); i++) {
        unsigned char* out = nullptr;
        int len = i2d_X509(sk_X509_value(chain, i), &out);
        if (len > 0) {
          st->PeerCertificates.emplace_back(reinterpret_cast<char*>(out), size_t(len));
        }
        OPENSSL_free(out);
      }
    }
    *state = std::move(st);
  }
  co_return NewTLSStream(std::move(s), StreamSide::kClient);
}

}  // namespace client_internal
}  // namespace http
