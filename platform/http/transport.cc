// The client transport: per-executor connection pools, dialling through proxies, and the
// HTTP/1.1 exchange (request written by its own coroutine while the answer is read). HTTP/2
// connections come from h2_client.cc.
#include "platform/http/transport.h"

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/base/block_cache.h"
#include "platform/base/fmt.h"
#include "platform/base/net.h"
#include "platform/http/buffer_pool.h"
#include "platform/http/client_internal.h"
#include "platform/http/hop_headers.h"
#include "platform/http/response_parser.h"
#include "platform/http/status.h"

namespace http {

using namespace client_internal;
namespace beast = boost::beast;

// Marks answers that break HTTP framing, so that callers can tell a misbehaving server from a
// network failure through IsMalformedResponse.
const base::ErrorIdentity kMalformedResponse{"http.malformedResponse"};

bool IsMalformedResponse(const base::Error& err) { return err.Is(&kMalformedResponse); }

// --- client trace -------------------------------------------------------------------------

namespace {
const base::ContextKey<std::shared_ptr<const ClientTrace>> kClientTraceKey("http-client-trace");
}

// Adds the trace to a derived context. Hooks already present in ctx are kept: where both traces
// set the same hook, the new one runs first and the older one after it; where only the older one
// has it, that one is taken over.
base::Context WithClientTrace(const base::Context& ctx, ClientTrace trace) {
  const ClientTrace* old = ContextClientTrace(ctx);
  if (old != nullptr) {
    ClientTrace prev = *old;
    auto compose = [](auto& mine, const auto& theirs) {
      if (!theirs) {
        return;
      }
      if (!mine) {
        mine = theirs;
        return;
      }
      // The arguments are passed on as lvalues and not forwarded, because a hook that moved from
      // them would leave the second hook with empty values.
      mine = [a = mine, b = theirs](auto&&... args) {
        a(args...);
        b(args...);
      };
    };
    compose(trace.GotConn, prev.GotConn);
    compose(trace.WroteHeaders, prev.WroteHeaders);
    compose(trace.WroteRequest, prev.WroteRequest);
    compose(trace.Got100Continue, prev.Got100Continue);
  }
  return base::WithValue(
      ctx, kClientTraceKey,
      std::shared_ptr<const ClientTrace>(std::make_shared<const ClientTrace>(std::move(trace))));
}

// The pointer is borrowed from the value stored in the context, so it must not be used longer than
// that context's value lives. Null means no trace was set.
const ClientTrace* ContextClientTrace(const base::Context& ctx) {
  const auto* p = ctx.Value(kClientTraceKey);
  return p != nullptr ? p->get() : nullptr;
}

// --- proxies ------------------------------------------------------------------------------

namespace {

// An upper-case variable that is set but empty counts as unset, and the lower-case one is then
// consulted.
std::string Getenv2(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') {
    return v;
  }
  if (const char* v = std::getenv(lower); v != nullptr) {
    return v;
  }
  return {};
}

std::optional<URL> ParseProxy(std::string_view proxy) {
  if (proxy.empty()) {
    return std::nullopt;
  }
  auto u = Parse(proxy);
  if (!u || (u->Scheme != "http" && u->Scheme != "https" && u->Scheme != "socks5")) {
    if (auto withScheme = Parse(std::string("http://") + std::string(proxy)); withScheme) {
      return *withScheme;
    }
  }
  if (!u) {
    return std::nullopt;
  }
  return *u;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::string TrimSpace(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// Walks the comma-separated list and stops at the first entry that matches. An entry may be "*", a
// CIDR block, an IP address or a domain, the last two with an optional port. Entries are
// lower-cased here but host is compared as given, so the caller has to pass it in lower case and
// without spaces.
bool NoProxyMatches(std::string_view noProxy, const std::string& host, const std::string& port) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  bool isIP = !ec;
  std::string_view rest = noProxy;
  while (true) {
    size_t comma = rest.find(',');
    std::string p = ToLowerASCII(TrimSpace(rest.substr(0, comma)));
    // Without a further comma rest becomes empty, and the checks on comma at the bottom of the
    // loop and before each continue end the walk after this last entry.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!p.empty()) {
      if (p == "*") {
        return true;
      }
      if (p.find('/') != std::string::npos) {
        boost::system::error_code nec;
        if (p.find(':') != std::string::npos) {
          auto net = asio::ip::make_network_v6(p, nec);
          if (!nec && isIP && ip.is_v6()) {
            auto hosts = net.hosts();
            if (hosts.find(ip.to_v6()) != hosts.end() || net.network() == ip.to_v6()) {
              return true;
            }
          }
        } else {
          auto net = asio::ip::make_network_v4(p, nec);
          if (!nec && isIP && ip.is_v4()) {
            uint32_t mask = net.netmask().to_uint();
            if ((ip.to_v4().to_uint() & mask) == (net.network().to_uint() & mask)) {
              return true;
            }
          }
        }
        // An entry that parsed as a network is settled here even when it did not match. One that
        // merely contains a slash falls through and is compared as a host name.
        if (!nec) {
          if (comma == std::string_view::npos) {
            break;
          }
          continue;
        }
      }
      std::string phost, pport;
      if (auto hp = base::net::SplitHostPort(p)) {
        phost = std::string(hp->first);
        pport = std::string(hp->second);
        // An entry with only a port, such as ":8080", names no host and is skipped.
        if (phost.empty()) {
          if (comma == std::string_view::npos) {
            break;
          }
          continue;
        }
        if (phost.front() == '[' && phost.back() == ']') {
          phost = phost.substr(1, phost.size() - 2);
        }
      } else {
        phost = p;
      }
      boost::system::error_code pec;
      auto pip = asio::ip::make_address(phost, pec);
      if (!pec) {
        // Addresses are compared by value and not by text, so different spellings of one IPv6
        // address match. An IP entry is never tried as a domain suffix.
        if (isIP && pip == ip && (pport.empty() || pport == port)) {
          return true;
        }
      } else if (!phost.empty()) {
        if (phost.starts_with("*.")) {
          phost = phost.substr(1);
        }
        bool matchHost = false;
        if (phost.front() != '.') {
          matchHost = true;
          phost = "." + phost;
        }
        if ((host.ends_with(phost) || (matchHost && host == phost.substr(1))) &&
            (pport.empty() || pport == port)) {
          return true;
        }
      }
    }
    if (comma == std::string_view::npos) {
      break;
    }
  }
  return false;
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  c.HTTPProxy = Getenv2("HTTP_PROXY", "http_proxy");
  c.HTTPSProxy = Getenv2("HTTPS_PROXY", "https_proxy");
  c.NoProxy = Getenv2("NO_PROXY", "no_proxy");
  // A CGI process receives a client's "Proxy" request header as HTTP_PROXY, so a set
  // REQUEST_METHOD is remembered and ProxyForURL then refuses that variable.
  const char* rm = std::getenv("REQUEST_METHOD");
  c.CGI = rm != nullptr && *rm != '\0';
  return c;
}

// Gives the proxy for a URL, or nullopt for a direct connection. Schemes other than http and https
// have no proxy. The CGI refusal comes before the NoProxy test, so under CGI an http URL fails
// even when its host is listed there.
base::Result<std::optional<URL>> ProxyConfig::ProxyForURL(const URL& u) const {
  std::optional<URL> proxy;
  if (u.Scheme == "https") {
    proxy = ParseProxy(HTTPSProxy);
  } else if (u.Scheme == "http") {
    proxy = ParseProxy(HTTPProxy);
    if (proxy && CGI) {
      return base::Error(
          "refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy");
    }
  }
  if (!proxy) {
    return std::nullopt;
  }
  auto [host, port] = SplitHostPortDefault(u.Host, u.Scheme == "https" ? "443" : "80");
  host = ToLowerASCII(TrimSpace(host));
  if (host == "localhost") {
    return std::nullopt;
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec && ip.is_loopback()) {
    return std::nullopt;
  }
  if (NoProxyMatches(NoProxy, host, port)) {
    return std::nullopt;
  }
  return proxy;
}

ProxyFunc ProxyFromEnvironment() {
  // The environment is read once, at the first call, and later changes to it have no effect. The
  // static lifetime also lets the returned function use config without capturing it.
  static const ProxyConfig config = ProxyConfig::FromEnvironment();
  return [](const Request& r) { return config.ProxyForURL(r.URL()); };
}

ProxyFunc ProxyURL(URL proxy) {
  return [proxy = std::move(proxy)](const Request&) -> base::Result<std::optional<URL>> {
    return std::optional<URL>(proxy);
  };
}

// --- upgraded connections -------------------------------------------------------------------

UpgradeBody::UpgradeBody(StreamPtr conn, std::string buffered)
    : conn_(std::move(conn)), buffered_(std::move(buffered)) {}

// Bytes that arrived together with the 101 answer are served before the stream is read, since they
// come first in the byte order. One call returns either buffered or fresh bytes and does not wait
// for more to fill buf.
Task<base::Result<size_t>> UpgradeBody::Read(std::span<char> buf) {
  if (pos_ < buffered_.size()) {
    size_t n = std::min(buf.size(), buffered_.size() - pos_);
    std::memcpy(buf.data(), buffered_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  if (!conn_) {
    co_return base::ErrClosed;
  }
  co_return co_await conn_->ReadSome(buf);
}

Task<base::Status> UpgradeBody::Write(std::string_view data) {
  if (!conn_) {
    co_return base::ErrClosed;
  }
  co_return co_await conn_->Write(data);
}

base::Status UpgradeBody::Close() {
  if (conn_) {
    conn_->Close();
  }
  return base::Ok();
}

// Hands the connection over together with the buffered bytes that Read has not returned yet.
// Afterwards conn_ is null, so Read and Write give ErrClosed and Close does nothing to the
// connection.
Hijacked UpgradeBody::Take() {
  Hijacked h;
  h.Conn = std::move(conn_);
  h.Buffered = buffered_.substr(std::min(pos_, buffered_.size()));
  buffered_.clear();
  pos_ = 0;
  return h;
}

// Tells whether the next Read can finish without waiting on the network. This is weaker than
// BodyRestIsBuffered, which asks that of the whole remaining body.
bool client_internal::BodyReadIsReady(const Body& body) {
  if (BodyRestIsBuffered(body)) {
    return true;
  }
  const auto* rb = dynamic_cast<const ReadyBody*>(&body);
  return rb != nullptr && rb->ReadIsReady();
}

UpgradeBody* AsUpgradeBody(const Response& res) {
  return dynamic_cast<UpgradeBody*>(res.Body.get());
}

bool client_internal::BodyRestIsBuffered(const Body& body) {
  // NoBody is one shared object and is recognised by its address; a StringBody holds its content
  // in memory. Other bodies have to answer through ReadyBody, and a body without that interface
  // counts as not buffered.
  if (&body == NoBody().get() || dynamic_cast<const StringBody*>(&body) != nullptr) {
    return true;
  }
  const auto* rb = dynamic_cast<const ReadyBody*>(&body);
  return rb != nullptr && rb->RestIsBuffered();
}

// --- shared state, pools ----------------------------------------------------------------------

struct Transport::Shared {
  // The settings are replaced as a whole and not edited in place: Rebuild and SetTLSConfig publish
  // a changed copy, while pools and running exchanges hold on to the one they began with.
  TransportOptions opts;
  TLSClientConfig tls;  // the effective settings (defaults when none were given)
  std::shared_ptr<asio::ssl::context> sslCtx;
  size_t maxIdle = DefaultMaxIdleConnsPerHost;
  H2Settings h2;
};

namespace {

struct PersistConn;
class Pool;

constexpr size_t kReadBufferSize = 16 << 10;
// A pooled connection idle for less than this is taken without checking that the server has
// not closed it (it closes with "Connection: close", or the stale-connection retry covers it).
constexpr auto kPeekAfterIdle = std::chrono::milliseconds(1);
// How long a finished response waits for its request to be written before the connection is
// given up (Go waits 50 ms too).
constexpr auto kWriteWaitBeforeReuse = std::chrono::milliseconds(50);

struct StringHash {
  using is_transparent = void;
  // Together with std::equal_to<> this lets the pool map be searched by string_view, so looking up
  // a key builds no std::string.
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One HTTP/1.1 connection to a server (or through a proxy).
struct PersistConn : std::enable_shared_from_this<PersistConn> {
  // The state below serves one exchange at a time, shared by the coroutine that reads the answer,
  // the writer coroutine and the watchdog's canceler. H1RoundTrip resets the per-exchange fields
  // before it sends anything, since they still hold the values of the last request on this
  // connection.
  StreamPtr stream;
  // A copy of the descriptor for the liveness check in StillUsable; stream owns and closes it.
  int fd = -1;
  std::string remoteAddr;
  std::shared_ptr<const TLSConnectionState> tls;
  std::shared_ptr<Watchdog> wd;
  std::string key;
  // Weak, because the pool holds its idle connections by shared_ptr and a strong pointer back
  // would keep both alive.
  std::weak_ptr<Pool> pool;
  bool proxiedHTTP = false;  // requests carry absolute URIs
  std::string proxyAuth;     // Proxy-Authorization for proxied http requests

  // Read buffer: [rpos, rend) holds bytes not parsed yet.
  std::unique_ptr<char[]> rbuf;
  size_t rcap = 0, rpos = 0, rend = 0;
  std::string head;                      // the request head of the exchange in progress
  std::optional<ResponseParser> parser;  // of the answer in progress

  bool broken = false;
  SteadyClock::time_point idleSince{};

  // The exchange in progress.
  bool writing = false;          // the body writer coroutine runs
  bool writeFailed = false;      // the request could not be written whole
  bool closeAfter = false;       // not reusable after this exchange
  bool headReceived = false;     // the final response header has arrived
  bool poolWhenWritten = false;  // the response finished first; pool once the writer ends
  base::Duration responseHeaderTimeout{0};
  // Expect: 100-continue
  std::unique_ptr<Signal> continueSig;
  std::unique_ptr<asio::steady_timer> continueTimer;
  // The body after "Expect: 100-continue" is decided once, by whichever comes first: a 100 answer,
  // the timer, or a final answer. continueDecided stops the later ones, and continueSend carries
  // the verdict to the writer.
  bool continueDecided = false;
  bool continueSend = false;
  // Zero when the connection ends means that the server answered nothing, which is what allows a
  // retry on a fresh connection.
  size_t bytesRead = 0;  // response bytes read in this exchange

  ~PersistConn() {
    if (stream) {
      stream->Close();
    }
  }
  void Close() {
    // Closing the stream ends any waiting read or write; broken keeps Put from pooling the
    // connection and tells the writer to stop.
    broken = true;
    if (stream) {
      stream->Close();
    }
  }
  size_t Buffered() const { return rend - rpos; }
  // Moves the unparsed bytes to the front of the buffer, so that Fill can use all the room behind
  // them. Offsets and pointers into rbuf taken earlier no longer fit afterwards.
  void Compact() {
    if (rpos > 0) {
      if (rend > rpos) {
        std::memmove(rbuf.get(), rbuf.get() + rpos, rend - rpos);
      }
      rend -= rpos;
      rpos = 0;
    }
  }
  // Reads more into the buffer, growing it up to `limit`; false at the limit.
  Task<base::Result<size_t>> Fill(size_t limit) {
    Compact();
    // The buffer grows only when unparsed bytes fill it entirely, by doubling: 16 KiB becomes 32
    // KiB, or limit if that is less. A result of zero therefore means "full at the limit", while
    // the end of the stream arrives as an error from ReadSome.
    if (rend == rcap) {
      if (rcap >= limit) {
        co_return size_t(0);
      }
      size_t ncap = std::min(limit, rcap * 2);
      auto n = std::make_unique<char[]>(ncap);
      std::memcpy(n.get(), rbuf.get(), rend);
      rbuf = std::move(n);
      rcap = ncap;
    }
    auto n = co_await stream->ReadSome(std::span(rbuf.get() + rend, rcap - rend));
    if (n) {
      rend += *n;
      bytesRead += *n;
    }
    co_return n;
  }
  // Whether the server may still use this idle connection: no EOF and no unexpected bytes.
  bool StillUsable() const {
    if (fd < 0) {
      return true;
    }
    char c;
    // Peeks at one byte without taking it or blocking. Only "would block" is good: 0 is the
    // server's close, a positive count is data nobody asked for, and other errors mean a dead
    // socket.
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  void FinishExchange();
};

struct HostPool {
  std::vector<std::shared_ptr<PersistConn>> idle;  // oldest first
  std::vector<std::shared_ptr<H2Conn>> h2;
  // Set while one h2c connection to this host is being made; other requests then queue in
  // h2Waiters, whose pointers refer to Signals on the waiting coroutines' frames.
  bool h2Dialing = false;
  std::vector<Signal*> h2Waiters;
};

// The connections of one transport on one executor. Used only from that executor.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(std::shared_ptr<const Transport::Shared> shared, const Executor& ex)
      : shared_(std::move(shared)), ex_(ex), sweep_(ex) {}

  const Transport::Shared& shared() const { return *shared_; }
  const Executor& executor() const { return ex_; }

  // Takes the most recently used connection first, which is the least likely to have been closed
  // by the server and lets the surplus ones age out. Candidates that are too old or no longer
  // usable are closed and dropped on the way, so null means that none is left. The result leaves
  // the pool and returns only through Put.
  std::shared_ptr<PersistConn> GetIdle(std::string_view key) {
    auto it = hosts_.find(key);
    if (it == hosts_.end()) {
      return nullptr;
    }
    auto& idle = it->second.idle;
    auto now = SteadyClock::now();
    while (!idle.empty()) {
      std::shared_ptr<PersistConn> pc = std::move(idle.back());
      idle.pop_back();
      if (Expired(pc->idleSince, now) ||
          (now - pc->idleSince >= kPeekAfterIdle && !pc->StillUsable())) {
        pc->Close();
        continue;
      }
      return pc;
    }
    return nullptr;
  }

  // Takes a connection whose exchange is over. It is closed instead of kept after Shutdown, when
  // it is broken, when keep-alives are off, or when the host already has maxIdle idle connections.
  void Put(const std::shared_ptr<PersistConn>& pc) {
    if (closed_ || pc->broken || shared_->opts.DisableKeepAlives) {
      pc->Close();
      return;
    }
    auto& hp = hosts_[pc->key];
    if (hp.idle.size() >= shared_->maxIdle) {
      pc->Close();
      return;
    }
    pc->idleSince = SteadyClock::now();
    // Appending at the moment idleSince is set keeps the list ordered from oldest to newest, which
    // Sweep relies on when it stops at the first entry that has not expired.
    hp.idle.push_back(pc);
    ArmSweep();
  }

  // HTTP/2 connections stay in the list while in use, since one carries many streams. A connection
  // without room for a new request is passed over but kept.
  std::shared_ptr<H2Conn> FindH2(std::string_view key) {
    auto it = hosts_.find(key);
    if (it == hosts_.end()) {
      return nullptr;
    }
    auto& list = it->second.h2;
    std::erase_if(list, [](const std::shared_ptr<H2Conn>& c) { return c->Closed(); });
    for (auto& c : list) {
      if (c->CanTakeNewRequest()) {
        return c;
      }
    }
    return nullptr;
  }

  void AddH2(std::string_view key, std::shared_ptr<H2Conn> c) {
    if (closed_) {
      c->Close();
      return;
    }
    hosts_[std::string(key)].h2.push_back(std::move(c));
    ArmSweep();
  }

  // Finds or creates the host's entry. The entry can be erased by Sweep once it has no connections
  // and no dial in progress, so a reference should not be held across a wait unless h2Dialing is
  // set.
  HostPool& Host(std::string_view key) {
    auto it = hosts_.find(key);
    if (it == hosts_.end()) {
      it = hosts_.emplace(std::string(key), HostPool{}).first;
    }
    return it->second;
  }

  // Closes what carries no request now. HTTP/2 connections with active streams stay, and HTTP/1.1
  // connections in use are not in the pool at all, so neither is disturbed.
  void CloseIdle() {
    for (auto& [key, hp] : hosts_) {
      for (auto& pc : hp.idle) {
        pc->Close();
      }
      hp.idle.clear();
      std::erase_if(hp.h2, [](const std::shared_ptr<H2Conn>& c) {
        if (c->ActiveStreams() == 0) {
          c->Close();
          return true;
        }
        return c->Closed();
      });
    }
  }

  void Shutdown() {
    // Set before anything is closed, so that connections still in use are closed by Put or AddH2
    // when they come back, instead of entering a pool that is finished.
    closed_ = true;
    CloseIdle();
    for (auto& [key, hp] : hosts_) {
      for (auto& c : hp.h2) {
        c->Close();
      }
      hp.h2.clear();
    }
    boost::system::error_code ec;
    sweep_.cancel();
  }

 private:
  bool Expired(SteadyClock::time_point since, SteadyClock::time_point now) const {
    auto t = shared_->opts.IdleConnTimeout;
    // A timeout of zero or less means that idle connections do not expire.
    return t > base::Duration::zero() && now - since >= t;
  }

  void ArmSweep() {
    auto t = shared_->opts.IdleConnTimeout;
    // One timer serves the whole pool, and sweepArmed_ keeps a second wait from being started
    // while one is pending. Without an idle timeout there is nothing to sweep.
    if (sweepArmed_ || t <= base::Duration::zero()) {
      return;
    }
    sweepArmed_ = true;
    sweep_.expires_after(t);
    // The handler holds the pool weakly, so a pending timer does not keep a dropped pool alive.
    // The flag is cleared even on cancellation, otherwise the sweep could not be armed again.
    sweep_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
      if (auto self = w.lock()) {
        self->sweepArmed_ = false;
        if (!ec) {
          self->Sweep();
        }
      }
    });
  }

  // Closes expired connections and forgets hosts with nothing left. With a 90 s timeout and the
  // timer started at 0, a connection idle since second 1 is only 89 s old at the first sweep and
  // goes at the second, at 180 s; GetIdle checks the age itself, so it is not handed out in
  // between.
  void Sweep() {
    auto now = SteadyClock::now();
    bool any = false;
    for (auto it = hosts_.begin(); it != hosts_.end();) {
      auto& hp = it->second;
      size_t expired = 0;
      while (expired < hp.idle.size() && Expired(hp.idle[expired]->idleSince, now)) {
        hp.idle[expired]->Close();
        expired++;
      }
      hp.idle.erase(hp.idle.begin(), hp.idle.begin() + long(expired));
      std::erase_if(hp.h2, [&](const std::shared_ptr<H2Conn>& c) {
        if (c->Closed()) {
          return true;
        }
        if (c->ActiveStreams() == 0 && Expired(c->IdleSince(), now)) {
          c->Close();
          return true;
        }
        return false;
      });
      any = any || !hp.idle.empty() || !hp.h2.empty();
      // An entry with a dial in progress is kept although it is empty, because the flag and the
      // waiters that the dialling request has to wake live in it.
      if (hp.idle.empty() && hp.h2.empty() && !hp.h2Dialing) {
        it = hosts_.erase(it);
      } else {
        ++it;
      }
    }
    if (any && !closed_) {
      // The oldest survivor expires within one more period.
      ArmSweep();
    }
  }

  std::shared_ptr<const Transport::Shared> shared_;
  Executor ex_;
  std::unordered_map<std::string, HostPool, StringHash, std::equal_to<>> hosts_;
  asio::steady_timer sweep_;
  bool sweepArmed_ = false;
  bool closed_ = false;
};

// Ends an exchange whose answer has been read whole, and decides what becomes of the connection:
// closed, held until the writer ends, or returned to its pool. Callers must be done with the
// parser before this, since it is destroyed first.
void PersistConn::FinishExchange() {
  // An idle connection holds no maps of the finished answer.
  parser.reset();
  // The request's context must not reach a connection that the next request may use, so its watch
  // and any running timeout are removed before pooling. The canceler captures a plain pointer
  // because a shared one would let the connection keep itself alive through its own watchdog.
  wd->Unwatch();
  wd->Disarm();
  wd->SetCanceler([this] {
    broken = true;
    if (stream) {
      stream->Close();
    }
  });
  // Bytes past the answer are no answer to anything: the connection cannot carry another
  // exchange (they would be read as its answer).
  if (broken || closeAfter || writeFailed || Buffered() > 0) {
    Close();
    return;
  }
  if (writing) {
    // The server answered before it read the whole request: wait a moment for the writer.
    poolWhenWritten = true;
    // If the writer finishes in time, WriterDone disarms this and pools the connection; otherwise
    // the watchdog's canceler closes the stream, which also ends the stuck write.
    wd->Arm(kWriteWaitBeforeReuse, base::Error("http: request write did not finish"));
    return;
  }
  if (auto p = pool.lock()) {
    p->Put(shared_from_this());
  } else {
    Close();
  }
}

// Every pool of every transport used on one execution context. Asio shuts services down while
// the context's objects still exist, so sockets close before their context goes away.
std::atomic<uint64_t> gPoolEpoch{1};
// Ids are handed out once per process and not reused, so a cached or stored id cannot come to mean
// a different transport's pool.
std::atomic<uint64_t> gTransportIDs{1};

class PoolService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  // The way for other threads to reach a service that may go away first. Holders keep the Link
  // alive, and svc, guarded by mu, turns null when the context shuts down, so nobody follows a
  // pointer to a dead service.
  struct Link {
    std::mutex mu;
    PoolService* svc = nullptr;
    Executor ex;
  };

  explicit PoolService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), link_(std::make_shared<Link>()) {
    link_->svc = this;
  }

  Pool* Find(uint64_t transportID) {
    auto it = pools_.find(transportID);
    return it == pools_.end() ? nullptr : it->second.get();
  }
  Pool* Create(uint64_t transportID, std::shared_ptr<const Transport::Shared> shared,
               const Executor& ex) {
    {
      std::lock_guard lock(link_->mu);
      if (!link_->ex) {
        // The first pool's executor is the one on which Transport::Registry later posts its work
        // for this context; until a pool exists there is nothing to post to.
        link_->ex = ex;
      }
    }
    auto p = std::make_shared<Pool>(std::move(shared), ex);
    Pool* raw = p.get();
    pools_[transportID] = std::move(p);
    return raw;
  }
  void Remove(uint64_t transportID) {
    auto it = pools_.find(transportID);
    if (it != pools_.end()) {
      // Idle connections close now; an exchange still running holds its own pointer to the pool
      // and finishes, and its connection is then closed by Put because the pool is marked closed.
      it->second->Shutdown();
      pools_.erase(it);
    }
  }
  void CloseIdle(uint64_t transportID) {
    if (Pool* p = Find(transportID)) {
      p->CloseIdle();
    }
  }
  const std::shared_ptr<Link>& link() const { return link_; }

 private:
  void shutdown() override {
    {
      std::lock_guard lock(link_->mu);
      // The link is cut first, so that work posted by a transport on another thread finds null
      // instead of pools being torn down.
      link_->svc = nullptr;
    }
    for (auto& [tid, p] : pools_) {
      p->Shutdown();
    }
    pools_.clear();
    // Every thread may have raw pointers to these pools in tPoolCache. Raising the epoch makes all
    // those entries miss, including when a new context is later created at the same address.
    gPoolEpoch.fetch_add(1, std::memory_order_acq_rel);
  }

  std::shared_ptr<Link> link_;
  std::unordered_map<uint64_t, std::shared_ptr<Pool>> pools_;
};

}  // namespace

struct Transport::Registry {
  std::mutex mu;
  // The id under which new requests look for their pool. ids keeps this one and all earlier ones,
  // since pools made with former settings must still be reached when the transport is closed.
  uint64_t id = 0;
  std::vector<uint64_t> ids;
  std::vector<std::weak_ptr<PoolService::Link>> links;

  // Runs fn on each context where this transport has made pools, because a pool may be used only
  // from its executor. The live links and the ids are copied under the lock, and the posted work
  // carries those copies, so it does not need the transport to exist any more when it runs.
  void Post(const std::function<void(PoolService&, const std::vector<uint64_t>&)>& fn) {
    std::vector<std::shared_ptr<PoolService::Link>> live;
    std::vector<uint64_t> all;
    {
      std::lock_guard lock(mu);
      for (auto& w : links) {
        if (auto l = w.lock()) {
          live.push_back(std::move(l));
        }
      }
      all = ids;
    }
    for (auto& l : live) {
      std::lock_guard lock(l->mu);
      if (l->svc == nullptr || !l->ex) {
        continue;
      }
      asio::post(l->ex, [l, all, fn] {
        PoolService* svc;
        {
          // The context may have shut down between the post and this moment, so svc is read again
          // under the lock and fn is skipped when it is null.
          std::lock_guard lock(l->mu);
          svc = l->svc;
        }
        if (svc != nullptr) {
          fn(*svc, all);
        }
      });
    }
  }
};

namespace {

struct PoolCacheEntry {
  const asio::execution_context* ctx = nullptr;
  uint64_t transport = 0;
  uint64_t epoch = 0;
  Pool* pool = nullptr;
};
// A small per-thread cache that saves the service and map lookups for most requests. An entry
// counts only if context, transport id and epoch all agree; the initial entries have a null
// context and match nothing. The raw pointer stays good because a pool leaves the service either
// when its transport ends, whose ids are not used again, or at shutdown, which changes the epoch.
thread_local std::array<PoolCacheEntry, 4> tPoolCache;
thread_local unsigned tPoolCacheNext = 0;

}  // namespace

// --- Transport --------------------------------------------------------------------------------

base::Result<std::shared_ptr<Transport>> Transport::New(TransportOptions options) {
  if (options.TLSClient) {
    if (auto st = ValidateTLSClientConfig(*options.TLSClient); !st) {
      return st.error();
    }
  }
  return std::shared_ptr<Transport>(new Transport(std::move(options)));
}

Transport::Transport(TransportOptions options) : registry_(std::make_shared<Registry>()) {
  auto sh = std::make_shared<Shared>();
  sh->opts = std::move(options);
  shared_ = sh;
  Rebuild();
}

Transport::~Transport() {
  // The pools belong to other executors and cannot be touched from here, so their removal is
  // posted and may happen after the destructor has returned.
  registry_->Post([](PoolService& svc, const std::vector<uint64_t>& ids) {
    for (uint64_t id : ids) {
      svc.Remove(id);
    }
  });
}

void Transport::Rebuild() {
  // Works on a copy, because running exchanges and existing pools still read the current settings.
  auto sh = std::make_shared<Shared>(*shared_);
  sh->tls = sh->opts.TLSClient.value_or(TLSClientConfig{});
  auto ctx = ClientSSLContext(sh->tls);
  // A context that cannot be built leaves a null pointer and no error here; DialConn then fails
  // https requests with "tls: invalid client configuration", while plain http goes on working.
  sh->sslCtx = ctx ? *ctx : nullptr;
  sh->maxIdle = sh->opts.MaxIdleConnsPerHost > 0 ? size_t(sh->opts.MaxIdleConnsPerHost)
                                                 : size_t(DefaultMaxIdleConnsPerHost);
  sh->h2.MaxHeaderListSize = uint32_t(std::min<size_t>(sh->opts.MaxResponseHeaderBytes, 1u << 30));
  shared_ = std::move(sh);
  // Pools made with the former settings are left to finish; new requests get new pools.
  std::lock_guard lock(registry_->mu);
  // The fresh id is what separates old from new: connections made under the former TLS settings
  // sit in pools with the former id, and a request after this point no longer finds them.
  registry_->id = gTransportIDs.fetch_add(1);
  registry_->ids.push_back(registry_->id);
}

const TransportOptions& Transport::Options() const { return shared_->opts; }

std::optional<TLSClientConfig> Transport::TLSConfig() const { return shared_->opts.TLSClient; }

// Validation comes before any change, so a rejected configuration leaves the transport as it was.
// nullopt returns to the default TLS settings.
base::Status Transport::SetTLSConfig(std::optional<http::TLSClientConfig> config) {
  if (config) {
    if (auto st = ValidateTLSClientConfig(*config); !st) {
      return st;
    }
  }
  auto sh = std::make_shared<Shared>(*shared_);
  sh->opts.TLSClient = std::move(config);
  shared_ = std::move(sh);
  Rebuild();
  return base::Ok();
}

base::Status Transport::ConfigureHTTP2() {
  http::TLSClientConfig cfg = shared_->opts.TLSClient.value_or(http::TLSClientConfig{});
  // Adds only what is missing and at the end, so an existing order of preference is kept:
  // {"http/1.1"} becomes {"http/1.1", "h2"}, and an empty list becomes {"h2", "http/1.1"}.
  for (std::string_view p : {"h2", "http/1.1"}) {
    if (std::find(cfg.NextProtos.begin(), cfg.NextProtos.end(), p) == cfg.NextProtos.end()) {
      cfg.NextProtos.emplace_back(p);
    }
  }
  return SetTLSConfig(std::move(cfg));
}

void Transport::RegisterProtocol(std::string scheme, RoundTripperPtr rt) {
  protocols_[std::move(scheme)] = std::move(rt);
}

void Transport::CloseIdleConnections() {
  registry_->Post([](PoolService& svc, const std::vector<uint64_t>& ids) {
    for (uint64_t id : ids) {
      svc.CloseIdle(id);
    }
  });
}

const TransportPtr& DefaultTransport() {
  // Built on first use and shared by the whole process. It takes its proxies from the environment
  // and offers both h2 and http/1.1 in TLS handshakes.
  static const TransportPtr t = [] {
    TransportOptions o;
    o.Proxy = ProxyFromEnvironment();
    auto tr = Transport::New(std::move(o));
    (void)(*tr)->ConfigureHTTP2();
    return *tr;
  }();
  return t;
}

// --- one HTTP/1.1 exchange --------------------------------------------------------------------

namespace {

enum class SchemeKind { HTTP, HTTPS, H2C };

// Decides whether a request may be repeated after a stale connection gave no answer. Beyond the
// read-only methods, the presence of an idempotency key header is the caller's word that repeating
// is harmless, so a POST carrying one qualifies.
bool IsIdempotent(const Request& req) {
  std::string_view m = req.Method().empty() ? "GET" : std::string_view(req.Method());
  if (m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE") {
    return true;
  }
  return req.Header.Has("Idempotency-Key") || req.Header.Has("X-Idempotency-Key");
}

// A null body and the shared NoBody object both mean that there is none. A body that merely turns
// out empty is noticed later, by the first read in H1RoundTrip.
bool HasBody(const Request& req) { return req.Body && req.Body.get() != NoBody().get(); }

bool SendsZeroLength(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

void AppendDecimal(std::string& out, uint64_t v) {
  // The largest uint64_t has 20 decimal digits, so the conversion cannot run out of room and its
  // error code is not looked at.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendHex(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, end);
}

// Spaces, control characters, DEL, quotes and backslashes are refused. CR and LF are among them,
// so the value cannot end its header line early and add lines of its own. Bytes from 0x80 up pass.
bool ValidHostHeader(std::string_view h) {
  for (char c : h) {
    auto b = static_cast<unsigned char>(c);
    if (b <= ' ' || b == 0x7f || c == '/' || c == '?' || c == '#' || c == '\\' || c == '"') {
      if (c == '/' || c == '?' || c == '#') {
        // Go allows these in the Host value (it cleans after them); reject only what
        // would break the request line framing.
        continue;
      }
      return false;
    }
  }
  return true;
}

// The body writer: the rest of the request body, while the reader waits for the answer.
struct WriterJob {
  std::shared_ptr<PersistConn> pc;
  BodyPtr body;
  http::Header trailer;
  bool chunked = false;
  // Reading stops when this reaches zero, so body bytes beyond the declared length are not sent.
  // declared and sent serve only the error text.
  int64_t remaining = -1;  // content length still to send (-1: chunked)
  int64_t declared = -1;
  int64_t sent = 0;
  bool waitContinue = false;
  // trace points into a value held by the request's context, so the context travels with the job.
  base::Context ctx;
  const ClientTrace* trace = nullptr;
};

// Ends a chunked body: the zero-size chunk, the trailer fields, and an empty line. Without
// trailers that is "0\r\n\r\n".
void AppendTrailerSection(std::string& out, const http::Header& trailer) {
  out += "0\r\n";
  trailer.Write(out);
  out += "\r\n";
}

// Every way out of the writer passes here once. It clears writing, reports the result to the
// trace, starts the wait for the answer's header, and settles a connection that FinishExchange
// left waiting for the writer.
void WriterDone(PersistConn& pc, const ClientTrace* trace, base::Status st) {
  pc.writing = false;
  if (!st) {
    pc.writeFailed = true;
  }
  if (trace != nullptr && trace->WroteRequest) {
    trace->WroteRequest(WroteRequestInfo{st});
  }
  // The header timeout counts from the end of the request, so a long upload is not charged to the
  // server. If the answer's header is already in, arming it now would cut off the reading of the
  // body.
  if (st && !pc.headReceived && pc.responseHeaderTimeout > base::Duration::zero()) {
    pc.wd->Arm(pc.responseHeaderTimeout, NetTimeout("net/http: timeout awaiting response headers"));
  }
  // The answer was complete before the request was. The watchdog armed by FinishExchange is
  // stopped first, so that it cannot fire on a connection that is already back in the pool.
  if (pc.poolWhenWritten) {
    pc.poolWhenWritten = false;
    pc.wd->Disarm();
    if (!st || pc.broken) {
      pc.Close();
    } else if (auto p = pc.pool.lock()) {
      p->Put(pc.shared_from_this());
    } else {
      pc.Close();
    }
  }
}

// Runs detached beside the reader. The job in its frame owns the connection and the body, so both
// stay alive even when the caller has dropped the response.
Task<void> RunWriter(WriterJob job) {
  PersistConn& pc = *job.pc;
  if (job.waitContinue) {
    // Nothing of the body may go out until the 100-continue question is decided; the 100 answer,
    // the timer or a final answer wakes this wait.
    co_await pc.continueSig->Wait();
    if (!pc.continueSend) {
      // The server answered without asking for the body; the connection cannot carry another
      // request because the body was announced.
      pc.closeAfter = true;
      WriterDone(pc, job.trace, base::Ok());
      co_return;
    }
  }
  PooledBuffer buf(*DefaultBufferPool());
  std::string frame;
  while (true) {
    if (pc.broken) {
      WriterDone(pc, job.trace, base::ErrClosed);
      co_return;
    }
    size_t want = buf.size();
    if (!job.chunked && job.remaining >= 0) {
      // Reads no more than is still owed. With 10 bytes declared and 4 sent along with the head,
      // remaining is 6, and the loop ends when it reaches 0 without asking the body for its EOF.
      want = size_t(std::min<int64_t>(int64_t(want), job.remaining));
      if (want == 0) {
        break;
      }
    }
    auto n = co_await job.body->Read(std::span(buf.data(), want));
    if (!n) {
      if (n.error().Is(base::ErrEOF)) {
        break;
      }
      // The body could not be read: the request cannot be completed, end the exchange.
      base::Error err = n.error();
      // Firing the watchdog closes the stream and leaves err as its error, so the coroutine
      // waiting for the answer reports why the request failed instead of a plain closed
      // connection.
      pc.wd->Fire(err);
      WriterDone(pc, job.trace, err);
      co_return;
    }
    // An empty read must not be written in chunked form, because a chunk of size 0 would end the
    // body.
    if (*n == 0) {
      continue;
    }
    base::Status st;
    if (job.chunked) {
      frame.clear();
      // Chunk sizes are hexadecimal: 300 bytes go out as "12c\r\n", the data, and "\r\n", given to
      // WriteV together so that they need not be separate writes.
      AppendHex(frame, *n);
      frame += "\r\n";
      std::string_view parts[] = {frame, std::string_view(buf.data(), *n), "\r\n"};
      st = co_await pc.stream->WriteV(parts);
    } else {
      st = co_await pc.stream->Write(std::string_view(buf.data(), *n));
      job.remaining -= int64_t(*n);
    }
    job.sent += int64_t(*n);
    if (!st) {
      WriterDone(pc, job.trace, st);
      co_return;
    }
  }
  // The body ended early: with 10 bytes declared and 7 sent the server would wait for 3 more. The
  // exchange is broken off, since no filler could make the request whole.
  if (!job.chunked && job.remaining > 0) {
    base::Error err =
        base::Errorf("http: ContentLength=%d with Body length %d", job.declared, job.sent);
    pc.wd->Fire(err);
    WriterDone(pc, job.trace, err);
    co_return;
  }
  if (job.chunked) {
    frame.clear();
    AppendTrailerSection(frame, job.trailer);
    if (auto st = co_await pc.stream->Write(frame); !st) {
      WriterDone(pc, job.trace, st);
      co_return;
    }
  }
  WriterDone(pc, job.trace, base::Ok());
}

// The response body of an HTTP/1.1 exchange, read from the connection.
class H1Body final : public Body, public ReadyBody {
 public:
  // The three ways an answer's body can end: after a known number of bytes, with the last chunk,
  // or when the server closes the connection.
  enum class Kind { Length, Chunked, UntilEOF };

  H1Body(std::shared_ptr<PersistConn> pc, Kind kind, uint64_t length, http::Header trailer)
      : pc_(std::move(pc)), kind_(kind), remaining_(length), trailer_(std::move(trailer)) {
    parser_ = kind == Kind::Chunked ? &*pc_->parser : nullptr;
  }

  ~H1Body() override {
    // A pc_ still held means that the body was not read to its end. The rest of the answer is
    // still to come on the connection, so it is closed and not pooled.
    if (pc_) {
      pc_->wd->Unwatch();
      pc_->Close();
    }
  }

  Task<base::Result<size_t>> Read(std::span<char> buf) override {
    // Reached after the end, a failure or Close. A recorded error is repeated on each call;
    // without one the body ended normally.
    if (!pc_) {
      co_return err_ ? *err_ : base::ErrEOF;
    }
    if (buf.empty()) {
      co_return size_t(0);
    }
    // The body may be closed while a read waits (the caller gave up on the answer): the
    // connection then stays alive until the read is back, and the read reports the close.
    std::shared_ptr<PersistConn> hold = pc_;
    PersistConn& pc = *hold;
    switch (kind_) {
      case Kind::Length: {
        size_t want = size_t(std::min<uint64_t>(buf.size(), remaining_));
        size_t n;
        // Bytes that came in with the header are used first. With 10 bytes to come, 4 of them
        // buffered and room for 8, this call returns 4 and leaves 6 for later reads from the
        // stream.
        if (pc.Buffered() > 0) {
          n = std::min(want, pc.Buffered());
          std::memcpy(buf.data(), pc.rbuf.get() + pc.rpos, n);
          pc.rpos += n;
        } else {
          auto r = co_await pc.stream->ReadSome(buf.first(want));
          // Close may have run during the wait. It released pc_ and set err_, so the result of the
          // read is dropped and the members must not be used as if the exchange went on.
          if (!pc_) {
            co_return *err_;
          }
          if (!r) {
            // The connection ended before the announced length was reached, so a plain EOF is
            // turned into an unexpected one; otherwise a cut-off body would look complete.
            co_return Fail(r.error().Is(base::ErrEOF) ? base::ErrUnexpectedEOF : r.error());
          }
          n = *r;
        }
        remaining_ -= n;
        if (remaining_ == 0) {
          // The connection is released together with the last bytes, so it can serve another
          // request even if the caller does not read on to the EOF.
          Finish();
        }
        co_return n;
      }
      case Kind::UntilEOF: {
        if (pc.Buffered() > 0) {
          size_t n = std::min(buf.size(), pc.Buffered());
          std::memcpy(buf.data(), pc.rbuf.get() + pc.rpos, n);
          pc.rpos += n;
          co_return n;
        }
        auto r = co_await pc.stream->ReadSome(buf);
        if (!pc_) {
          co_return *err_;
        }
        if (!r) {
          // Here the server's close is the regular end. When the watchdog has an error, however,
          // the stream was closed by a timeout or a cancelled context, and the body must not pass
          // for complete.
          if (r.error().Is(base::ErrEOF) && !pc.wd->Err()) {
            pc_->Close();
            pc_.reset();
            co_return base::ErrEOF;
          }
          co_return Fail(r.error());
        }
        co_return *r;
      }
      case Kind::Chunked: {
        while (true) {
          if (pc.Buffered() > 0) {
            // The parser copies decoded data straight into the caller's buffer, so the output is
            // set anew for each put. Stopping for more input or for lack of output room is normal;
            // any other error code means bad framing.
            parser_->SetOutput(buf);
            boost::system::error_code ec;
            size_t used = parser_->put(asio::buffer(pc.rbuf.get() + pc.rpos, pc.Buffered()), ec);
            pc.rpos += used;
            if (ec && ec != beast::http::error::need_more &&
                ec != beast::http::error::need_buffer) {
              // A broken answer from the server: a bad gateway, and the connection goes.
              co_return Fail(
                  base::Error(base::Sprintf("net/http: invalid chunked body: %s", ec.message()),
                              &kMalformedResponse));
            }
            size_t n = parser_->OutN();
            if (parser_->is_done()) {
              // The order matters: Finish destroys the parser, and both the trailers and the
              // output count have to be read from it before that.
              SetTrailers();
              Finish();
              if (n == 0) {
                co_return base::ErrEOF;
              }
              co_return n;
            }
            if (n > 0) {
              co_return n;
            }
            // The parser advanced over framing only, such as a chunk-size line, and may get
            // further with what is still buffered. Otherwise more input is needed.
            if (used > 0 && !ec) {
              continue;
            }
          }
          // Sets how far the buffer may grow for one chunk header. From 16 KiB the limit is 64 KiB
          // and rises as the buffer doubles. At 512 KiB, four times the size passes 1 MiB, the
          // limit becomes the present size, and a full buffer makes Fill return 0, which is the
          // error below.
          auto r = co_await pc.Fill(
              pc.rcap * 4 > (1u << 20) ? pc.rcap : std::max<size_t>(pc.rcap * 2, 64 << 10));
          if (!pc_) {
            co_return *err_;
          }
          if (!r) {
            co_return Fail(r.error().Is(base::ErrEOF) ? base::ErrUnexpectedEOF : r.error());
          }
          if (*r == 0) {
            co_return Fail(base::Error("net/http: chunk line too long"));
          }
        }
      }
    }
    co_return base::ErrEOF;
  }

  // Giving up on the answer closes the connection, because the unread rest would stand before the
  // next answer. A Read waiting at that moment finds pc_ empty when it resumes and returns err_.
  base::Status Close() override {
    if (pc_) {
      pc_->wd->Unwatch();
      pc_->Close();
      pc_.reset();
      err_ = base::Error("http: read on closed response body");
    }
    return base::Ok();
  }

  bool RestIsBuffered() const override {
    // Only a body of known length can be judged by counting. For the other kinds the end is not
    // known until it is parsed or the connection closes.
    return !pc_ || (kind_ == Kind::Length && pc_->Buffered() >= remaining_);
  }
  bool ReadIsReady() const override { return !pc_ || pc_->Buffered() > 0; }

 private:
  // Ends the exchange with an error that later reads repeat. A watchdog error is preferred,
  // because when a timeout or the context closed the stream the read error is only its
  // consequence. pc_ must still be set on entry.
  base::Error Fail(base::Error err) {
    if (pc_->wd->Err()) {
      err = *pc_->wd->Err();
    }
    pc_->wd->Unwatch();
    pc_->Close();
    pc_.reset();
    err_ = err;
    return err;
  }
  void SetTrailers() {
    // The keys announced in the header have empty values; they are replaced by the fields that
    // actually arrived after the last chunk.
    trailer_.Clear();
    for (const auto& f : parser_->Trailer().Fields()) {
      trailer_.Add(f.Key, f.Value);
    }
  }
  void Finish() {
    // pc_ is emptied before the connection is released, so that the destructor and Close cannot
    // close a connection that another request may already be using.
    auto pc = std::move(pc_);
    pc->FinishExchange();
  }

  std::shared_ptr<PersistConn> pc_;
  Kind kind_;
  uint64_t remaining_;
  ResponseParser* parser_;  // the connection's, for chunked bodies
  http::Header trailer_;
  std::optional<base::Error> err_;
};

struct Plan {
  SchemeKind kind = SchemeKind::HTTP;
  std::string_view host;  // Host header value
  bool closeAfter = false;
};

// Builds the request head in pc.head (without the body framing lines' final CRLF decisions,
// which `framing` gives) and checks the header fields on the way.
base::Status BuildHead(PersistConn& pc, const Request& req, std::string_view host,
                       std::string_view framing, bool closeConn) {
  std::string& out = pc.head;
  out.clear();
  std::string_view method = req.Method().empty() ? "GET" : std::string_view(req.Method());
  out += method;
  out += ' ';
  if (method == "CONNECT" && req.URL().Path.empty()) {
    out += req.URL().Host;
  } else if (pc.proxiedHTTP && !req.URL().Scheme.empty() && req.URL().Opaque.empty()) {
    out += req.URL().Scheme;
    out += "://";
    out += req.URL().Host;
    out += req.URL().RequestURI();
  } else {
    out += req.URL().RequestURI();
  }
  out += " HTTP/1.1\r\nHost: ";
  out += host;
  out += "\r\n";
  out += framing;
  bool hasConnClose = false;
  for (const Header::Field& f : req.Header.Fields()) {
    // Every field is checked before anything is sent, since a line break in a name or value would
    // let it add header lines. On an error pc.head is left half built, and the caller gives up the
    // connection.
    if (!ValidHeaderFieldName(f.Key)) {
      return base::Errorf("net/http: invalid header field name %q", f.Key);
    }
    if (!ValidHeaderFieldValue(f.Value)) {
      return base::Errorf("net/http: invalid header field value for %q", f.Key);
    }
    // These fields are produced from the request's own members. Copying them from the header as
    // well could give the server two differing lengths or framings.
    if (EqualFold(f.Key, "Host") || EqualFold(f.Key, "Content-Length") ||
        EqualFold(f.Key, "Transfer-Encoding") || EqualFold(f.Key, "Trailer")) {
      continue;
    }
    if (EqualFold(f.Key, "Connection")) {
      std::string_view v = f.Value;
      hasConnClose = hasConnClose || HeaderValuesContainToken(std::span(&v, 1), "close");
    }
    if (!pc.proxyAuth.empty() && EqualFold(f.Key, "Proxy-Authorization")) {
      // The credentials from the proxy's URL win over a field set by the caller, so that only one
      // is sent.
      continue;
    }
    Header::AppendField(out, f.Key, f.Value);
  }
  if (!pc.proxyAuth.empty()) {
    out += "Proxy-Authorization: ";
    out += pc.proxyAuth;
    out += "\r\n";
  }
  if (closeConn && !hasConnClose) {
    out += "Connection: close\r\n";
  }
  out += "\r\n";
  return base::Ok();
}

// Starts the coroutine that writes the rest of the request body while the answer is read.
void StartWriter(const std::shared_ptr<PersistConn>& pc, const Request& req,
                 const Transport::Shared& sh, const ClientTrace* trace, bool chunked,
                 int64_t length, size_t firstN, bool expect) {
  PersistConn& c = *pc;
  auto pool = c.pool.lock();
  if (!pool) {
    // Without its pool, which supplies the executor for the writer, the request cannot be
    // completed; closing the stream makes the reader fail at once instead of waiting for an
    // answer.
    c.Close();
    return;
  }
  const Executor& ex = pool->executor();
  WriterJob job;
  job.pc = pc;
  job.body = req.Body;
  job.trailer = req.Trailer;
  job.chunked = chunked;
  job.declared = length;
  // The bytes sent with the head count as sent, so for a length of 10 and 4 first bytes the writer
  // starts with 6 remaining. The bodies of chunked requests are not counted down.
  job.sent = int64_t(firstN);
  job.remaining = chunked ? -1 : length - int64_t(firstN);
  job.waitContinue = expect;
  job.ctx = req.Context();
  job.trace = trace;
  if (expect) {
    c.continueSig = std::make_unique<Signal>(ex);
    c.continueTimer = std::make_unique<asio::steady_timer>(ex);
    c.continueTimer->expires_after(sh.opts.ExpectContinueTimeout);
    // A server that does not know the expectation would stay silent, so the body is sent anyway
    // once the timeout passes. The weak pointer keeps the timer from holding a connection that has
    // been given up.
    c.continueTimer->async_wait([w = std::weak_ptr<PersistConn>(pc)](boost::system::error_code ec) {
      auto p = w.lock();
      if (ec || !p || p->continueDecided) {
        return;
      }
      p->continueDecided = true;
      p->continueSend = true;
      p->continueSig->Notify();
    });
  }
  // Set before the coroutine is spawned, so that the clearing in WriterDone comes after it
  // whenever the writer runs.
  c.writing = true;
  asio::co_spawn(ex, RunWriter(std::move(job)), asio::detached);
}

// The framing fields of a request head: chunked (with the announced trailers), a length, or
// the zero length some methods always send.
std::string FramingLines(const Request& req, std::string_view method, bool hasBody, bool chunked,
                         int64_t length) {
  std::string framing;
  if (chunked) {
    framing = "Transfer-Encoding: chunked\r\n";
    // Trailer names must be announced in the head, as in "Trailer: X-Sum,X-Count"; their values
    // follow after the last chunk.
    if (hasBody && !req.Trailer.Empty()) {
      framing += "Trailer: ";
      bool firstKey = true;
      for (std::string_view k : req.Trailer.Keys()) {
        if (!firstKey) {
          framing += ',';
        }
        framing += k;
        firstKey = false;
      }
      framing += "\r\n";
    }
  } else if (hasBody) {
    framing = "Content-Length: ";
    AppendDecimal(framing, uint64_t(length));
    framing += "\r\n";
  } else if (SendsZeroLength(method)) {
    // Tells the server that no body follows a method that usually has one. A GET without a body
    // gets no framing line at all.
    framing = "Content-Length: 0\r\n";
  }
  return framing;
}

// Writes the head with the first body bytes (and the whole chunked framing when that was all
// of the body), in one system call.
Task<base::Status> WriteStart(PersistConn& c, const Request& req, const char* first, size_t firstN,
                              bool chunked, bool bodyEOF) {
  // With a first piece "hello" the parts are the head, "5\r\n", "hello" and "\r\n". If that was
  // the whole body, the last part also carries the zero chunk and the trailers, and no writer is
  // needed.
  if (firstN > 0 && chunked) {
    std::string chunkHead;
    AppendHex(chunkHead, firstN);
    chunkHead += "\r\n";
    std::string tail = "\r\n";
    if (bodyEOF) {
      AppendTrailerSection(tail, req.Trailer);
    }
    std::string_view parts[] = {c.head, chunkHead, std::string_view(first, firstN), tail};
    co_return co_await c.stream->WriteV(parts);
  }
  if (firstN > 0) {
    std::string_view parts[] = {c.head, std::string_view(first, firstN)};
    co_return co_await c.stream->WriteV(parts);
  }
  if (chunked && bodyEOF) {
    std::string tail;
    AppendTrailerSection(tail, req.Trailer);
    std::string_view parts[] = {c.head, tail};
    co_return co_await c.stream->WriteV(parts);
  }
  co_return co_await c.stream->Write(c.head);
}

Task<base::Result<Response>> ReadAnswer(std::shared_ptr<PersistConn> pc, const Request& req,
                                        const Transport::Shared& sh, const ClientTrace* trace,
                                        bool reused, size_t firstN, bool expect, bool isHead,
                                        bool* retryable);

// Sends the request and reads the answer's header. *retryable is set when the failure happened
// on a reused connection before the server answered anything and the request may be sent again.
Task<base::Result<Response>> H1RoundTrip(std::shared_ptr<PersistConn> pc, const Request& req,
                                         const Plan& plan, const Transport::Shared& sh,
                                         const ClientTrace* trace, bool reused, bool* retryable) {
  *retryable = false;
  PersistConn& c = *pc;
  Watchdog& wd = *c.wd;
  // Clears what the last exchange left in the watchdog. The canceler is installed before the
  // context is watched, so that a context ending right away finds the means to close this stream.
  wd.Reset();
  wd.SetCanceler([raw = &c] {
    raw->broken = true;
    if (raw->stream) {
      raw->stream->Close();
    }
  });
  wd.Watch(req.Context());
  c.writing = false;
  c.writeFailed = false;
  c.closeAfter = plan.closeAfter;
  c.headReceived = false;
  c.poolWhenWritten = false;
  c.bytesRead = 0;
  c.continueDecided = false;
  c.continueSend = false;
  c.responseHeaderTimeout = sh.opts.ResponseHeaderTimeout;

  std::string_view method = req.Method().empty() ? "GET" : std::string_view(req.Method());
  bool hasBody = HasBody(req);
  // A length without a body would promise bytes that never come, leaving the server waiting for
  // them.
  if (!hasBody && req.ContentLength > 0) {
    co_return base::Errorf("http: Request.ContentLength=%d with nil Body", req.ContentLength);
  }
  bool isHead = method == "HEAD";
  bool expect = false;
  // With no timeout configured the Expect field is still sent as the caller wrote it, but the body
  // does not wait for the answer to it.
  if (hasBody && sh.opts.ExpectContinueTimeout > base::Duration::zero()) {
    std::vector<std::string_view> ev = req.Header.Values("Expect");
    expect = HeaderValuesContainToken(ev, "100-continue");
  }
  bool wantsChunked = false;
  for (const std::string& te : req.TransferEncoding) {
    wantsChunked = wantsChunked || EqualFold(te, "chunked");
  }

  // With the body's first bytes in hand the head and the start of the body go out in one
  // write, and an "unknown length" body that is in fact empty is sent as such.
  std::optional<PooledBuffer> firstBuf;
  size_t firstN = 0;
  bool bodyEOF = !hasBody;
  bool chunked = false;
  int64_t length = hasBody ? req.ContentLength : 0;
  if (hasBody && !expect) {
    PooledBuffer& first = firstBuf.emplace(*DefaultBufferPool());
    size_t want = first.size();
    if (length > 0 && !wantsChunked) {
      // Keeps the first read within the declared length, so that surplus bytes of the body do not
      // go out with the head.
      want = size_t(std::min<int64_t>(int64_t(want), length));
    }
    auto n = co_await req.Body->Read(std::span(first.data(), want));
    if (!n) {
      if (!n.error().Is(base::ErrEOF)) {
        // Returning drops the last reference to the connection, whose destructor closes it;
        // nothing was written yet.
        co_return n.error();
      }
      bodyEOF = true;
    } else {
      firstN = *n;
      // Reaching the declared length already proves the end, so the request goes out whole and no
      // writer coroutine is started.
      if (length > 0 && !wantsChunked && int64_t(firstN) == length) {
        bodyEOF = true;
      }
    }
    if (bodyEOF && length > 0 && int64_t(firstN) < length) {
      co_return base::Errorf("http: ContentLength=%d with Body length %d", length, firstN);
    }
    if (bodyEOF && firstN == 0) {
      // The first read showed that the body is empty, so the request is sent as one without a
      // body: a POST then carries "Content-Length: 0" instead of an empty chunked body.
      hasBody = false;
      length = 0;
    }
  }
  bool hasTrailer = hasBody && !req.Trailer.Empty();
  if (hasBody) {
    // Chunked framing is used when asked for, when the length is unknown, and when there are
    // trailers, which have no place after a body of fixed length.
    chunked = wantsChunked || length <= 0 || hasTrailer;
  }

  bool closeConn = plan.closeAfter || req.Close || sh.opts.DisableKeepAlives;
  if (auto st = BuildHead(c, req, plan.host, FramingLines(req, method, hasBody, chunked, length),
                          closeConn);
      !st) {
    co_return st.error();
  }
  if (closeConn) {
    c.closeAfter = true;
  }
  base::Status wst =
      co_await WriteStart(c, req, firstBuf ? firstBuf->data() : nullptr, firstN, chunked, bodyEOF);
  if (!wst) {
    // A timeout or a cancelled context shows up as a failed write on a closed stream, so the
    // watchdog's own error is reported when there is one.
    base::Error err = wd.Err() ? *wd.Err() : wst.error();
    wd.Unwatch();
    c.Close();
    if (trace != nullptr && trace->WroteRequest) {
      trace->WroteRequest(WroteRequestInfo{err});
    }
    // Nothing reached the server: any request may go again if its body is still whole.
    *retryable = reused && !wd.Err() && (firstN == 0 || !hasBody);
    co_return err;
  }
  bool wroteAll = bodyEOF;
  if (trace != nullptr && trace->WroteHeaders) {
    trace->WroteHeaders();
  }
  if (wroteAll) {
    if (trace != nullptr && trace->WroteRequest) {
      trace->WroteRequest(WroteRequestInfo{});
    }
    // The request is already complete, so the wait for the header starts here; when a writer runs,
    // WriterDone starts it.
    if (c.responseHeaderTimeout > base::Duration::zero()) {
      wd.Arm(c.responseHeaderTimeout, NetTimeout("net/http: timeout awaiting response headers"));
    }
  } else {
    StartWriter(pc, req, sh, trace, chunked, length, firstN, expect);
  }

  co_return co_await ReadAnswer(std::move(pc), req, sh, trace, reused, firstN, expect, isHead,
                                retryable);
}

// Reads the answer's header (the request is written meanwhile by the writer, when it has a
// body) and makes the response with its body. Apart from H1RoundTrip so that each coroutine
// frame stays small enough to be recycled.
Task<base::Result<Response>> ReadAnswer(std::shared_ptr<PersistConn> pc, const Request& req,
                                        const Transport::Shared& sh, const ClientTrace* trace,
                                        bool reused, size_t firstN, bool expect, bool isHead,
                                        bool* retryable) {
  PersistConn& c = *pc;
  Watchdog& wd = *c.wd;
  // Read the answer's header, passing over informational answers.
  Response res;
  int informational = 0;
  ResponseParser* parser = nullptr;
  while (true) {
    // Each answer needs a new parser, informational ones included. It fills res.Header as it goes
    // and stays in the connection, because a chunked body goes on using it after this function has
    // returned.
    parser = &c.parser.emplace(res.Header, sh.opts.MaxResponseHeaderBytes);
    if (isHead) {
      // An answer to HEAD may state a length although no body follows; without this the parser
      // would wait for those bytes.
      parser->skip(true);
    }
    while (true) {
      boost::system::error_code ec;
      if (c.Buffered() > 0) {
        size_t used = parser->put(asio::buffer(c.rbuf.get() + c.rpos, c.Buffered()), ec);
        c.rpos += used;
        if (!ec && parser->is_header_done()) {
          break;
        }
        if (ec && ec != beast::http::error::need_more) {
          wd.Unwatch();
          c.Close();
          if (ec == beast::http::error::header_limit) {
            co_return base::Errorf("net/http: server response headers exceeded %d bytes; aborted",
                                   sh.opts.MaxResponseHeaderBytes);
          }
          co_return base::Error(
              base::Sprintf(
                  "net/http: HTTP/1.x transport connection broken: malformed HTTP response: %s",
                  ec.message()),
              &kMalformedResponse);
        }
      }
      // The room above the header limit lets the parser meet its own limit before the buffer is
      // full. If the buffer does fill, Fill gives 0, and that is reported with the same message.
      auto n = co_await c.Fill(sh.opts.MaxResponseHeaderBytes + 4096);
      if (!n || *n == 0) {
        base::Error err =
            !n ? n.error()
               : base::Errorf("net/http: server response headers exceeded %d bytes; aborted",
                              sh.opts.MaxResponseHeaderBytes);
        // A reused connection that ends without one byte was most likely closed by the server
        // while idle. Only then is a retry allowed, and only for an idempotent request, without a
        // watchdog error, and with no body data already taken. Once part of an answer has arrived,
        // the end is an unexpected EOF and there is no retry.
        bool nothingRead = c.bytesRead == 0;
        if (wd.Err()) {
          err = *wd.Err();
        } else if (n && err.Is(base::ErrEOF) && !nothingRead) {
          err = base::Error("net/http: HTTP/1.x transport connection broken: unexpected EOF",
                            &base::kUnexpectedEOF);
        }
        wd.Unwatch();
        c.Close();
        if (!n && n.error().Is(base::ErrEOF) && !nothingRead && !wd.Err()) {
          err = base::Error("net/http: HTTP/1.x transport connection broken: unexpected EOF",
                            &base::kUnexpectedEOF);
        }
        *retryable = reused && nothingRead && !wd.Err() && IsIdempotent(req) &&
                     (!HasBody(req) || (firstN == 0 && !c.writing));
        co_return err;
      }
    }
    int status = parser->Status();
    // 101 is excluded because it is a final answer that changes the protocol. Others, such as 103,
    // are passed over; only 100 releases a body that is being held back.
    if (status >= 100 && status < 200 && status != 101) {
      if (status == 100) {
        if (trace != nullptr && trace->Got100Continue) {
          trace->Got100Continue();
        }
        if (expect && !c.continueDecided) {
          c.continueDecided = true;
          c.continueSend = true;
          c.continueSig->Notify();
        }
      }
      // Five informational answers are accepted and the sixth ends the exchange, so a server
      // cannot keep the request waiting with them forever.
      if (++informational > 5) {
        wd.Unwatch();
        c.Close();
        co_return base::Error("net/http: too many 1xx informational responses");
      }
      // Fields of an informational answer must not show up in the final one.
      res.Header = http::Header();
      continue;
    }
    break;
  }
  // Set together with the disarming, so that a writer finishing later does not start the header
  // timeout again. The context stays watched, since the body is still to be read.
  c.headReceived = true;
  wd.Disarm();
  if (expect && !c.continueDecided) {
    // A final answer before "100 Continue": the body is not sent.
    c.continueDecided = true;
    c.continueSend = false;
    c.continueSig->Notify();
  }

  int status = parser->Status();
  res.StatusCode = status;
  res.Status = parser->StatusText();
  res.ProtoMajor = 1;
  res.ProtoMinor = parser->Version() == 10 ? 0 : 1;
  res.Proto = res.ProtoMinor == 0 ? "HTTP/1.0" : "HTTP/1.1";
  res.TLS = c.tls;
  bool keepAlive = parser->keep_alive();
  res.Close = !keepAlive;
  if (!keepAlive) {
    // The server will close after this answer, by its Connection field or because it speaks
    // HTTP/1.0 without keep-alive, so the connection must not be pooled.
    c.closeAfter = true;
  }

  if (status == StatusSwitchingProtocols) {
    // The connection now belongs to the caller.
    wd.Unwatch();
    wd.SetCanceler(nullptr);
    // The server may have sent bytes of the new protocol right behind the header. They are copied
    // out before the buffer is emptied and become the first data that UpgradeBody returns.
    std::string rest(c.rbuf.get() + c.rpos, c.Buffered());
    c.rpos = c.rend = 0;
    // The stream moves to the response below, and this mark keeps the emptied connection out of
    // the pool.
    c.broken = true;
    res.ContentLength = -1;
    res.Body = std::make_shared<UpgradeBody>(std::move(c.stream), std::move(rest));
    co_return res;
  }

  bool chunkedResp = parser->chunked();
  if (chunkedResp) {
    res.TransferEncoding = {"chunked"};
    res.Header.Del("Transfer-Encoding");
    // Chunked framing overrides a stated length, so the length is removed and cannot mislead a
    // reader of the header.
    res.Header.Del("Content-Length");
    // Announced trailers become keys of res.Trailer; their values arrive after the body.
    std::vector<std::string> announced;
    res.Header.ForEachValue("Trailer", [&](std::string_view v) {
      ForEachListToken(v, [&](std::string_view k) { announced.push_back(CanonicalHeaderKey(k)); });
    });
    for (const std::string& k : announced) {
      // These fields decide how the message is framed, and by the time trailers arrive the body
      // has already been read, so announcing them is an error.
      if (k == "Transfer-Encoding" || k == "Trailer" || k == "Content-Length") {
        wd.Unwatch();
        c.Close();
        co_return base::Errorf("bad trailer key %q", k);
      }
      // A name announced twice is entered once. The empty value shows that the trailer is expected
      // but has not arrived.
      if (!res.Trailer.Has(k)) {
        res.Trailer.Add(k, "");
      }
    }
    if (!announced.empty()) {
      res.Header.Del("Trailer");
    }
  }
  auto cl = parser->content_length();
  if (isHead) {
    // For HEAD the length describes the body that a GET would have had, so it is reported although
    // the response body is empty.
    res.ContentLength = cl ? int64_t(*cl) : -1;
    std::string_view hv = res.Header.Get("Content-Length");
    if (!cl && !hv.empty()) {
      // When the number cannot be parsed from_chars leaves v alone, so the length stays -1,
      // meaning unknown.
      int64_t v = -1;
      std::from_chars(hv.data(), hv.data() + hv.size(), v);
      res.ContentLength = v;
    }
  } else if (status == StatusNoContent || status == StatusNotModified) {
    res.ContentLength = 0;
  } else if (chunkedResp) {
    res.ContentLength = -1;
  } else {
    res.ContentLength = cl ? int64_t(*cl) : -1;
  }

  // Nothing more is to be read for this answer, so the connection is released at once and may be
  // back in the pool before the caller sees the response.
  if (parser->is_done() || isHead) {
    res.Body = NoBody();
    c.FinishExchange();
    co_return res;
  }
  if (chunkedResp) {
    // Until now the parser stopped after the header. Eager mode lets one put go on through chunk
    // headers and data, which H1Body counts on.
    parser->eager(true);
    res.Body = base::MakeCachedShared<H1Body>(pc, H1Body::Kind::Chunked, 0, res.Trailer);
  } else if (cl) {
    res.Body = base::MakeCachedShared<H1Body>(pc, H1Body::Kind::Length, *cl, res.Trailer);
  } else {
    // With neither a length nor chunks only the close marks the end of the body, so the connection
    // cannot be used again.
    c.closeAfter = true;
    res.Close = true;
    res.Body = base::MakeCachedShared<H1Body>(pc, H1Body::Kind::UntilEOF, 0, res.Trailer);
  }
  co_return res;
}

std::string BasicAuthValue(const Userinfo& u) {
  // Lets a temporary request do the encoding, so that proxy credentials take the same form as
  // those set with SetBasicAuth.
  Request tmp;
  tmp.SetBasicAuth(u.Username(), u.Password().first);
  return std::string(tmp.Header.Get("Authorization"));
}

// Opens a tunnel through an HTTP proxy with CONNECT.
Task<base::Status> ProxyConnect(tcp::socket& sock, std::string_view target, const URL& proxy,
                                const Transport::Shared& sh, Watchdog& wd) {
  std::string req = "CONNECT ";
  req += target;
  req += " HTTP/1.1\r\nHost: ";
  req += target;
  req += "\r\n";
  if (proxy.User) {
    req += "Proxy-Authorization: ";
    req += BasicAuthValue(*proxy.User);
    req += "\r\n";
  }
  req += "\r\n";
  // The canceler refers to the caller's socket, which is moved away after this function. Every way
  // out therefore disarms the watchdog and removes the canceler first.
  wd.SetCanceler([&sock] {
    boost::system::error_code ignored;
    sock.close(ignored);
  });
  // Without a dial timeout one minute applies, since a silent proxy would otherwise hold the
  // request forever.
  auto timeout = sh.opts.DialTimeout > base::Duration::zero()
                     ? sh.opts.DialTimeout
                     : base::Duration(std::chrono::minutes(1));
  wd.Arm(timeout, NetTimeout("net/http: timeout awaiting proxy CONNECT response"));
  auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(req), kTuple);
  if (wec) {
    wd.Disarm();
    wd.SetCanceler(nullptr);
    co_return wd.Err() ? *wd.Err() : NetOpError("write", "", proxy.Host, wec);
  }
  http::Header h;
  ResponseParser parser(h, sh.opts.MaxResponseHeaderBytes);
  // A successful answer to CONNECT has no body: what follows its header belongs to the tunnel.
  parser.skip(true);
  std::string buf;
  buf.resize(4096);
  size_t have = 0;
  while (!parser.is_header_done()) {
    if (have == buf.size()) {
      // The buffer doubles from 4096 bytes, and a full one that has already reached the header
      // limit ends the attempt.
      if (buf.size() >= sh.opts.MaxResponseHeaderBytes) {
        wd.Disarm();
        wd.SetCanceler(nullptr);
        co_return base::Error("proxy: response header too large");
      }
      buf.resize(buf.size() * 2);
    }
    auto [ec, n] =
        co_await sock.async_read_some(asio::buffer(buf.data() + have, buf.size() - have), kTuple);
    if (ec) {
      wd.Disarm();
      wd.SetCanceler(nullptr);
      if (wd.Err()) {
        co_return *wd.Err();
      }
      co_return ec == asio::error::eof ? base::ErrEOF : NetOpError("read", "", proxy.Host, ec);
    }
    have += n;
    boost::system::error_code pec;
    parser.put(asio::buffer(buf.data(), have), pec);
    if (pec && pec != beast::http::error::need_more) {
      wd.Disarm();
      wd.SetCanceler(nullptr);
      co_return base::Errorf("proxy: malformed response to CONNECT: %s", pec.message());
    }
  }
  wd.Disarm();
  wd.SetCanceler(nullptr);
  if (parser.Status() != 200) {
    std::string status = parser.StatusText();
    size_t sp = status.find(' ');
    if (sp == std::string::npos) {
      co_return base::Error("unknown status code");
    }
    // Only the words after the code become the error: a status text of "407 Proxy Authentication
    // Required" gives "Proxy Authentication Required".
    co_return base::Error(status.substr(sp + 1));
  }
  co_return base::Ok();
}

struct Dialed {
  // A successful DialConn sets exactly one of the two, according to the protocol agreed on.
  std::shared_ptr<PersistConn> h1;
  std::shared_ptr<H2Conn> h2;
};

// Makes a connection in layers: TCP to the server or its proxy, a CONNECT tunnel for https through
// a proxy, TLS for https, and then HTTP/2 or HTTP/1.1 on top. One watchdog covers all steps, so
// the end of the request's context stops whichever one is waiting. The result is not in any pool
// yet; the caller sees to that.
Task<base::Result<Dialed>> DialConn(Pool& pool, std::string_view key, SchemeKind kind,
                                    const std::string& host, const std::string& port,
                                    const URL* proxy, const Request& req) {
  const Transport::Shared& sh = pool.shared();
  auto ex = co_await asio::this_coro::executor;
  auto wd = std::make_shared<Watchdog>(ex);
  wd->Watch(req.Context());
  DialOptions dopt{sh.opts.DialTimeout, sh.opts.KeepAlive, sh.opts.FallbackDelay};
  std::string dialHost = host, dialPort = port;
  if (proxy) {
    if (proxy->Scheme != "http") {
      co_return base::Errorf("proxyconnect: unsupported proxy scheme %q", proxy->Scheme);
    }
    auto [ph, pp] = SplitHostPortDefault(proxy->Host, "80");
    // Only the address that is dialled changes. host and port go on naming the real server, for
    // the tunnel and for the TLS name.
    dialHost = ph;
    dialPort = pp;
  }
  auto sock = co_await DialTCP(dialHost, dialPort, dopt, *wd);
  if (!sock) {
    co_return proxy ? base::Errorf("proxyconnect tcp: %v", sock.error()).WithCause(sock.error())
                    : sock.error();
  }
  // Read before the socket is moved into a stream; the move does not change the descriptor's
  // number.
  int fd = sock->native_handle();
  std::string target = base::net::JoinHostPort(host, port);
  if (proxy && kind == SchemeKind::HTTPS) {
    if (auto st = co_await ProxyConnect(*sock, target, *proxy, sh, *wd); !st) {
      co_return st.error();
    }
  }
  StreamPtr stream;
  std::shared_ptr<const TLSConnectionState> tls;
  if (kind == SchemeKind::HTTPS) {
    if (!sh.sslCtx) {
      co_return base::Error("tls: invalid client configuration");
    }
    // The name checked in the handshake is that of the server even behind a proxy, because TLS
    // runs inside the tunnel. A configured ServerName replaces it.
    std::string name = sh.tls.ServerName.empty() ? host : sh.tls.ServerName;
    auto s = co_await HandshakeTLS(std::move(*sock), sh.tls, *sh.sslCtx, name,
                                   sh.opts.TLSHandshakeTimeout, *wd, &tls);
    if (!s) {
      co_return s.error();
    }
    stream = std::move(*s);
  } else {
    stream = NewTCPStream(std::move(*sock));
  }
  // Clears the dialling's leftovers before the watchdog goes on to serve the connection's
  // exchanges.
  wd->Reset();
  Dialed d;
  // h2c speaks HTTP/2 from the first byte without negotiation; over TLS the handshake decides, and
  // anything but "h2" is treated as HTTP/1.1.
  if (kind == SchemeKind::H2C || (tls && tls->NegotiatedProtocol == "h2")) {
    auto c = H2Conn::New(std::move(stream), sh.h2, ex, tls);
    if (!c) {
      co_return c.error();
    }
    d.h2 = *c;
    co_return d;
  }
  auto pc = std::make_shared<PersistConn>();
  pc->stream = std::move(stream);
  pc->fd = fd;
  pc->remoteAddr = pc->stream->RemoteAddr();
  pc->tls = std::move(tls);
  pc->wd = std::move(wd);
  pc->key = std::string(key);
  pc->pool = pool.weak_from_this();
  pc->rbuf = std::make_unique<char[]>(kReadBufferSize);
  pc->rcap = kReadBufferSize;
  if (proxy && kind == SchemeKind::HTTP) {
    // A plain http request is not tunnelled: the proxy reads it, so it needs the absolute URI and
    // carries the credentials on every request. For https they were used up in ProxyConnect.
    pc->proxiedHTTP = true;
    if (proxy->User) {
      pc->proxyAuth = BasicAuthValue(*proxy->User);
    }
  }
  d.h1 = std::move(pc);
  co_return d;
}

// Methods and field names are both tokens in HTTP, so the same check serves.
bool ValidMethod(std::string_view m) { return ValidHeaderFieldName(m); }

}  // namespace

// What one exchange needs to find or make its connection, settled before anything waits.
struct Transport::Exchange {
  std::shared_ptr<const Transport::Shared> keep;  // the settings, alive for the exchange
  SchemeKind kind = SchemeKind::HTTP;
  // Points into the request, which has to outlive the exchange.
  std::string_view hostHeader;
  std::unique_ptr<URL> proxy;  // only when one is used
  std::shared_ptr<Pool> pool;
  std::string host, port;
  // The pool key, scheme|host:port[|proxy], in place unless it is long.
  char keyBuf[64];
  std::string keyLong;
  // Points into keyBuf or keyLong of this same object, so an Exchange must stay where Prepare
  // filled it: in a copied or moved one the view would still refer to the old object.
  std::string_view key;
  const ClientTrace* trace = nullptr;
};

// Checks the request and fills x with its settings, proxy, pool and key, without waiting. Returns
// the error, or nullopt when x is ready. On an error x is only partly filled and not to be used.
std::optional<base::Error> Transport::Prepare(const Request& req, const Executor& ex,
                                              Exchange& x) const {
  // Holding the settings as they are now keeps the whole exchange consistent, even if SetTLSConfig
  // replaces them meanwhile.
  x.keep = shared_;
  const Shared& sh = *x.keep;
  const URL& u = req.URL();
  if (u.Scheme == "http") {
    x.kind = SchemeKind::HTTP;
  } else if (u.Scheme == "https") {
    x.kind = SchemeKind::HTTPS;
  } else if (u.Scheme == "h2c") {
    x.kind = SchemeKind::H2C;
  } else {
    return base::Errorf("unsupported protocol scheme %q", u.Scheme);
  }
  if (u.Host.empty()) {
    return base::Error("http: no Host in request URL");
  }
  if (!req.Method().empty() && !ValidMethod(req.Method())) {
    return base::Errorf("net/http: invalid method %q", req.Method());
  }
  // The caller may override the Host field; the connection still goes to the host in the URL.
  x.hostHeader = req.Host().empty() ? std::string_view(u.Host) : std::string_view(req.Host());
  if (!ValidHostHeader(x.hostHeader)) {
    return base::Error("http: invalid Host header");
  }
  if (req.Context().Ended()) {
    return ContextError(req.Context());
  }
  if (sh.opts.Proxy && x.kind != SchemeKind::H2C) {
    auto p = sh.opts.Proxy(req);
    if (!p) {
      return p.error();
    }
    if (*p) {
      x.proxy = std::make_unique<URL>(std::move(**p));
    }
  }

  const auto& ctx = asio::query(ex, asio::execution::context);
  uint64_t tid = registry_->id;
  uint64_t epoch = gPoolEpoch.load(std::memory_order_acquire);
  Pool* pool = nullptr;
  for (auto& e : tPoolCache) {
    if (e.ctx == &ctx && e.transport == tid && e.epoch == epoch) {
      pool = e.pool;
      break;
    }
  }
  if (pool == nullptr) {
    // use_service creates the service at its first use on this context, which is also what has the
    // context shut the pools down when it ends.
    auto& svc = asio::use_service<PoolService>(const_cast<asio::execution_context&>(ctx));
    pool = svc.Find(tid);
    if (pool == nullptr) {
      pool = svc.Create(tid, x.keep, ex);
      std::lock_guard lock(registry_->mu);
      bool known = false;
      for (auto& w : registry_->links) {
        // One context is registered once although several pools, one for each rebuild of the
        // settings, may be made on it. A repeated link would make Post run its work there twice.
        if (w.lock() == svc.link()) {
          known = true;
          break;
        }
      }
      if (!known) {
        registry_->links.push_back(svc.link());
      }
    }
    // Entries are overwritten in turn, so a thread working with more than four combinations only
    // loses the shortcut and falls back to the lookup above.
    tPoolCache[tPoolCacheNext++ % tPoolCache.size()] = {&ctx, tid, epoch, pool};
  }
  // Hold the pool for the exchange: the transport may be dropped while a request runs.
  x.pool = pool->shared_from_this();

  std::string_view defPort = x.kind == SchemeKind::HTTPS ? "443" : "80";
  std::tie(x.host, x.port) = SplitHostPortDefault(u.Host, defPort);
  std::string proxyText = x.proxy ? x.proxy->String() : std::string();
  // The 4 covers the separators, of which there are at most three. For https, example.com and 443
  // this gives 5 + 11 + 3 + 4 = 23, which fits keyBuf, and the key is "https|example.com:443".
  size_t need = u.Scheme.size() + x.host.size() + x.port.size() + proxyText.size() + 4;
  char* out = x.keyBuf;
  if (need > sizeof x.keyBuf) {
    x.keyLong.resize(need);
    out = x.keyLong.data();
  }
  char* p = out;
  auto put = [&p](std::string_view v) {
    std::memcpy(p, v.data(), v.size());
    p += v.size();
  };
  put(u.Scheme);
  put("|");
  put(x.host);
  put(":");
  put(x.port);
  // The proxy is part of the key because a connection through one proxy must not serve a request
  // that is to go directly or through another.
  if (x.proxy) {
    put("|");
    put(proxyText);
  }
  x.key = std::string_view(out, size_t(p - out));
  x.trace = ContextClientTrace(req.Context());
  return std::nullopt;
}

namespace {

Task<base::Result<Response>> H2Exchange(std::shared_ptr<H2Conn> h2, const Request& req,
                                        const Transport::Exchange& x, GotConnInfo info) {
  if (x.trace != nullptr && x.trace->GotConn) {
    // A newly dialled or shared HTTP/2 connection arrives here without an address in info, so it
    // is asked for only when a hook will see it.
    if (info.RemoteAddr.empty()) {
      info.RemoteAddr = h2->RemoteAddr();
    }
    x.trace->GotConn(info);
  }
  H2RequestInfo hi;
  hi.Scheme = x.kind == SchemeKind::HTTPS ? "https" : "http";
  hi.Authority = x.hostHeader;
  hi.ResponseHeaderTimeout = x.keep->opts.ResponseHeaderTimeout;
  hi.ExpectContinueTimeout = x.keep->opts.ExpectContinueTimeout;
  hi.Trace = x.trace;
  co_return co_await h2->RoundTrip(req, hi);
}

}  // namespace

Task<base::Result<Response>> Transport::RoundTrip(const Request& req) {
  // Not a coroutine: a registered protocol's round tripper takes the call as it is.
  if (!protocols_.empty()) {
    // A registered scheme takes precedence over the built-in ones, and its requests skip the
    // checks in Prepare.
    if (auto it = protocols_.find(req.URL().Scheme); it != protocols_.end()) {
      return it->second->RoundTrip(req);
    }
  }
  return Exchanged(req);
}

namespace {

// How the tries of one exchange went so far.
struct Tries {
  bool staleRetried = false;  // a stale HTTP/1.1 connection was retried on a fresh one
  int refusedRetries = 0;     // HTTP/2 refusals retried
  bool again = false;         // this try asks for another
};

// One try: an HTTP/2 connection with room, an idle HTTP/1.1 one or a new one, and the
// exchange on it.
Task<base::Result<Response>> TryOnce(const Request& req, const Transport::Exchange& x, Tries& t) {
  // A stale HTTP/1.1 connection is retried once, on a fresh one. A request that an HTTP/2
  // server refused before processing it (GOAWAY, REFUSED_STREAM) may go again a few times:
  // each try goes to a connection that takes at least some streams.
  constexpr int kMaxRefusedRetries = 32;
  t.again = false;
  Pool& pool = *x.pool;
  std::shared_ptr<H2Conn> h2 = pool.FindH2(x.key);
  if (!h2 && x.kind == SchemeKind::H2C) {
    // An h2c connection can carry many requests and is known to be HTTP/2 beforehand, so one dial
    // is enough for all that arrive meanwhile. For https the protocol is known only after the
    // handshake, so those requests dial side by side.
    HostPool& hp = pool.Host(x.key);
    if (hp.h2Dialing) {
      Signal wait(pool.executor());
      hp.h2Waiters.push_back(&wait);
      co_await wait.Wait();
      // The error returned with this is a placeholder that Exchanged discards. The next try finds
      // the new connection, or, if that dial failed, becomes the dialling request itself or waits
      // for another.
      t.again = true;
      co_return base::ErrEOF;
    }
  }
  std::shared_ptr<PersistConn> pc;
  bool reused = false;
  GotConnInfo info;
  if (!h2) {
    // A retry goes to a fresh connection.
    pc = t.staleRetried ? nullptr : pool.GetIdle(x.key);
    if (pc) {
      reused = true;
      if (x.trace != nullptr && x.trace->GotConn) {
        info.Reused = true;
        info.WasIdle = true;
        // Read while idleSince still tells when the connection entered the pool; Put overwrites it
        // after the exchange.
        info.IdleTime = SteadyClock::now() - pc->idleSince;
        info.RemoteAddr = pc->remoteAddr;
      }
    } else {
      bool dedup = x.kind == SchemeKind::H2C;
      if (dedup) {
        pool.Host(x.key).h2Dialing = true;
      }
      auto d = co_await DialConn(pool, x.key, x.kind, x.host, x.port, x.proxy.get(), req);
      if (dedup) {
        HostPool& hp = pool.Host(x.key);
        // Cleared and announced before the result is looked at, because after a failed dial the
        // waiters would otherwise never be woken and later requests would queue behind them.
        hp.h2Dialing = false;
        for (Signal* s : hp.h2Waiters) {
          s->Notify();
        }
        hp.h2Waiters.clear();
      }
      if (!d) {
        co_return d.error();
      }
      if (d->h2) {
        // Over https the handshake may have chosen HTTP/2, so one dial can lead to either branch.
        // The connection enters the pool at once, since other requests can share it while this one
        // runs; an HTTP/1.1 connection is pooled only after its exchange.
        h2 = d->h2;
        pool.AddH2(x.key, h2);
      } else {
        pc = std::move(d->h1);
        if (x.trace != nullptr && x.trace->GotConn) {
          info.RemoteAddr = pc->remoteAddr;
        }
      }
    }
  } else {
    info.Reused = true;
    info.WasIdle = h2->ActiveStreams() == 0;
  }
  if (h2) {
    auto r = co_await H2Exchange(std::move(h2), req, x, std::move(info));
    // Only errors that the HTTP/2 side marks as retryable lead to another try, at most 32 times
    // and not once the context has ended, when another try would have no taker.
    if (!r && r.error().Is(&kH2Retryable) && t.refusedRetries < kMaxRefusedRetries &&
        !req.Context().Ended()) {
      t.refusedRetries++;
      t.again = true;
    }
    co_return r;
  }
  if (x.trace != nullptr && x.trace->GotConn) {
    x.trace->GotConn(info);
  }
  Plan plan;
  plan.kind = x.kind;
  plan.host = x.hostHeader;
  bool retryable = false;
  auto r = co_await H1RoundTrip(std::move(pc), req, plan, *x.keep, x.trace, reused, &retryable);
  // After one such retry staleRetried makes the next try skip the idle connections, and a second
  // failure is returned as it is, so this cannot loop.
  if (!r && retryable && !t.staleRetried) {
    t.staleRetried = true;
    t.again = true;
  }
  co_return r;
}

}  // namespace

// The settling, the tries and the exchange are coroutines of their own, each with a frame small
// enough to be recycled.
Task<base::Result<Response>> Transport::Exchanged(const Request& req) {
  auto ex = co_await asio::this_coro::executor;
  // Lives in this coroutine's frame for all the tries, so the views, the pool and the settings in
  // it stay valid, and each retry uses the same proxy and key.
  Exchange x;
  if (auto err = Prepare(req, ex, x)) {
    co_return std::move(*err);
  }
  Tries t;
  while (true) {
    auto r = co_await TryOnce(req, x, t);
    // Without a request for another try the result is final, be it a response or an error;
    // otherwise it is dropped and the loop goes round with the counts kept in t.
    if (!t.again) {
      co_return r;
    }
  }
}

}  // namespace http
