// The server's API: configuration, the accept loop of each worker on its duplicate of the
// listening descriptor, graceful shutdown and close. Connections live in server_conn.cc (HTTP/1.1)
// and h2_server.cc (HTTP/2).
#include "platform/http/server/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/base/fmt.h"
#include "platform/http/server/internal/server_conn.h"

namespace http {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using internal::ConnImpl;
using internal::WorkerPool;

namespace {
const base::ErrorIdentity kServerClosed{"http.ErrServerClosed"};
const base::ErrorIdentity kHijacked{"http.ErrHijacked"};
const base::ErrorIdentity kBodyNotAllowed{"http.ErrBodyNotAllowed"};
const base::ErrorIdentity kContentLength{"http.ErrContentLength"};
const base::ErrorIdentity kNotSupported{"http.ErrNotSupported"};
const base::ErrorIdentity kAborted{"http.ErrAborted"};
}  // namespace

const base::ErrorIdentity internal::kBadFraming{"http.badFraming"};

const base::Error ErrServerClosed("http: Server closed", &kServerClosed);
const base::Error ErrHijacked("http: connection has been hijacked", &kHijacked);
const base::Error ErrBodyNotAllowed(
    "http: request method or response status code does not allow body", &kBodyNotAllowed);
const base::Error ErrContentLength("http: wrote more than the declared Content-Length",
                                   &kContentLength);
const base::Error ErrNotSupported("feature not supported", &kNotSupported);
const base::Error ErrAborted("http: response aborted", &kAborted);

namespace internal {
std::string_view CurrentDate() {
  thread_local time_t last = 0;
  thread_local std::string cached;
  time_t now = ::time(nullptr);
  if (now != last) {
    cached.clear();
    AppendHTTPDate(cached, std::chrono::system_clock::from_time_t(now));
    last = now;
  }
  return cached;
}

int64_t DeclaredLength(const http::Header& h) {
  std::string_view cl = h.Get(KnownHeader::kContentLength);
  if (cl.empty() || cl.size() > 18) {
    return -1;
  }
  int64_t v = 0;
  for (char ch : cl) {
    if (ch < '0' || ch > '9') {
      return -1;
    }
    v = v * 10 + (ch - '0');
  }
  return v;
}
}  // namespace internal

void Server::Impl::Configure(Server& s) {
  std::lock_guard lock(mu);
  if (configured) {
    return;
  }
  cfg.handler = s.Handler ? s.Handler : NotFoundHandler();
  cfg.tls = s.TLS;
  cfg.readTimeout = s.ReadTimeout;
  cfg.readHeaderTimeout = s.ReadHeaderTimeout;
  cfg.writeTimeout = s.WriteTimeout;
  cfg.idleTimeout = s.IdleTimeout;
  cfg.limits.maxHeaderBytes = s.MaxHeaderBytes;
  cfg.limits.maxHeaderCount = s.MaxHeaderCount;
  cfg.http2 = s.HTTP2;
  cfg.enableHTTP2 = s.EnableHTTP2;
  cfg.connState = s.ConnState;
  cfg.errorLog = s.ErrorLog;
  if (s.Workers > 0) {
    ownPool = std::make_unique<internal::WorkerPool>(s.Workers);
    pool = ownPool.get();
  } else {
    pool = &internal::DefaultPool();
  }
  conns.resize(pool->Size());
  takenOver.resize(pool->Size());
  configured = true;
}

void Server::Impl::ForEachConn(size_t worker, const std::function<void(ConnImpl&)>& fn) {
  std::vector<ConnImpl*> list;
  for (ConnImpl& c : conns[worker]) {
    list.push_back(&c);
  }
  for (ConnImpl* c : list) {
    fn(*c);
  }
}

// ---------------------------------------------------------------------------------------------
// Server

namespace {

// A socket accepted here comes non-blocking from accept4 and has no other descriptor: Asio is
// told so, which saves the system call that would make it non-blocking before its first
// operation and the one that would take it out of the reactor's set before it is closed (the
// close does that).
class AcceptedSocket : public ServerSocket {
 public:
  static void Adopt(ServerSocket& s) {
    auto& state = (s.*&AcceptedSocket::impl_).get_implementation().state_;
    state |= asio::detail::socket_ops::internal_non_blocking;
    state &= ~asio::detail::socket_ops::possible_dup;
  }
};

}  // namespace

Task<void> Server::Impl::AcceptLoop(size_t worker, ListenerPtr l, int fd, int family,
                                    int noDelayUnset) {
  auto self = shared_from_this();
  asio::io_context& ctx = pool->Ctx(worker);
  // Its sockets name the worker's loop by its own type (ServerSocket).
  asio::basic_socket_acceptor<tcp, asio::io_context::executor_type> acc(ctx);
  const tcp protocol = family == AF_INET6 ? tcp::v6() : tcp::v4();
  boost::system::error_code ec;
  acc.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
  } else {
    acc.native_non_blocking(true, ec);  // accept4 below must not wait
  }
  // A listener bound to one address accepts every connection on it: its connections' local
  // address is known without a system call each (a wildcard or transparent one's is not).
  std::string local;
  if (!ec) {
    int transparent = 0;
    socklen_t len = sizeof transparent;
    boost::system::error_code lec;
    auto le = acc.local_endpoint(lec);
    bool tproxy = ::getsockopt(fd, family == AF_INET6 ? SOL_IPV6 : SOL_IP,
                               family == AF_INET6 ? IPV6_TRANSPARENT : IP_TRANSPARENT, &transparent,
                               &len) == 0 &&
                  transparent != 0;
    if (!lec && !le.address().is_unspecified() && !tproxy) {
      NetAddr a;
      a.IP = internal::AddrText(le.address());
      a.Port = le.port();
      local = a.String();
    }
  }
  auto backoff = std::chrono::milliseconds(0);
  while (!ec) {
    // Accepted here rather than by the acceptor: the socket is non-blocking from the start. The
    // peer comes from accept itself, without a getpeername per connection.
    tcp::endpoint peer;
    socklen_t plen = static_cast<socklen_t>(peer.capacity());
    int cfd = ::accept4(acc.native_handle(), peer.data(), &plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    boost::system::error_code aec;
    if (cfd < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) {
        continue;  // that connection went before it was taken: the next one
      }
      if (err == EAGAIN || err == EWOULDBLOCK) {
        // The queue is empty (under load it seldom is): wait until it is not.
        auto [wec] = co_await acc.async_wait(tcp::acceptor::wait_read, as_tuple(use_awaitable));
        if (!wec) {
          continue;
        }
        aec = wec;
      } else {
        aec.assign(err, asio::error::get_system_category());
      }
      if (l->Closed() || shutting || aec == asio::error::operation_aborted ||
          aec == asio::error::bad_descriptor || aec == asio::error::invalid_argument) {
        break;
      }
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      Log(base::Sprintf("http: Accept error: %s; retrying in %v", aec.message(),
                        std::chrono::duration_cast<base::Duration>(backoff)));
      asio::steady_timer t(ctx, backoff);
      co_await t.async_wait(as_tuple(use_awaitable));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    ServerSocket sock(ctx);
    sock.assign(protocol, cfd, aec);
    if (aec) {
      ::close(cfd);
      Log(base::Sprintf("http: Accept error: %s", aec.message()));
      continue;
    }
    AcceptedSocket::Adopt(sock);
    // The listening socket's TCP_NODELAY is copied, but not by the connections that were
    // queued before it was set.
    if (noDelayUnset > 0) {
      noDelayUnset--;
      boost::system::error_code oec;
      sock.set_option(tcp::no_delay(true), oec);
    }
    l->OnAccept(cfd);
    auto c = std::make_shared<ConnImpl>(self, worker, std::move(sock), peer, l, local);
    c->Start();
  }
  boost::system::error_code cec;
  acc.close(cec);
  std::lock_guard lock(mu);
  acceptLoops--;
  cv.notify_all();
}

Server::Server() : impl_(std::make_shared<Impl>()) { impl_->owner = this; }

Server::~Server() {
  if (impl_->configured) {
    (void)Close();
    auto until = Clock::now() + std::chrono::seconds(5);
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait_until(lock, until, [&] { return impl_->acceptLoops == 0; });
    lock.unlock();
    while (impl_->tracked.Load() > 0 && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A pool of this server's own is stopped here, on the caller's thread: were the last
    // connection to drop the server state on a worker, that worker would have to join itself.
    std::unique_ptr<WorkerPool> own = std::move(impl_->ownPool);
    own.reset();
  }
}

base::Status Server::Serve(ListenerPtr listener) {
  impl_->Configure(*this);
  Impl& im = *impl_;
  if (im.shutting) {
    (void)listener->Close();
    return ErrServerClosed;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(listener->NativeHandle(), reinterpret_cast<sockaddr*>(&ss), &len);
  // Accepted sockets copy TCP_NODELAY from the listening one: set there once, it costs no
  // system call per connection.
  int noDelayUnset = 0;
  int noDelay = 0;
  socklen_t optLen = sizeof noDelay;
  if (::getsockopt(listener->NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &optLen) != 0 ||
      noDelay == 0) {
    int on = 1;
    ::setsockopt(listener->NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    noDelayUnset = internal::QueuedConnections(listener->NativeHandle());
  }
  {
    std::lock_guard lock(im.mu);
    im.listeners.push_back(listener);
    im.acceptLoops += static_cast<int>(im.pool->Size());
  }
  for (size_t i = 0; i < im.pool->Size(); i++) {
    int fd = ::fcntl(listener->NativeHandle(), F_DUPFD_CLOEXEC, 0);
    asio::co_spawn(im.pool->Ctx(i), im.AcceptLoop(i, listener, fd, ss.ss_family, noDelayUnset),
                   asio::detached);
  }
  std::unique_lock lock(im.mu);
  while (!listener->Closed() && !im.shutting) {
    im.cv.wait_for(lock, std::chrono::milliseconds(100));
  }
  if (im.shutting) {
    return ErrServerClosed;
  }
  return base::Error(
      base::Sprintf("accept tcp %s: use of closed network connection", listener->Addr()));
}

base::Status Server::ListenAndServe() {
  if (impl_->shutting) {
    return ErrServerClosed;
  }
  auto l = Listen(Addr.empty() ? ":http" : Addr);
  if (!l) {
    return l.error();
  }
  return Serve(*l);
}

base::Status Server::Shutdown(const base::Context& ctx) {
  Impl& im = *impl_;
  im.shutting = true;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(im.mu);
    hooks = im.onShutdown;
  }
  for (auto& h : hooks) {
    h();
  }
  if (!im.configured) {
    return base::Ok();
  }
  im.CloseListeners();
  im.cv.notify_all();
  auto closeIdle = [](Impl& s, size_t w) {
    s.ForEachConn(w, [](ConnImpl& c) { c.OnShutdown(); });
    for (auto* h : s.takenOver[w]) {
      h->GoAway();
    }
  };
  im.OnEveryWorker(closeIdle);
  auto wait = std::chrono::milliseconds(1);
  while (true) {
    if (im.tracked.Load() == 0) {
      return base::Ok();
    }
    if (ctx.WaitFor(wait)) {
      return *ctx.Err();
    }
    // Connections that went idle since the last pass are closed on the next one.
    im.OnEveryWorker(closeIdle);
    wait = std::min(wait * 2, std::chrono::milliseconds(100));
  }
}

base::Status Server::Close() {
  Impl& im = *impl_;
  im.shutting = true;
  if (!im.configured) {
    return base::Ok();
  }
  im.CloseListeners();
  im.cv.notify_all();
  im.OnEveryWorker([](Impl& s, size_t w) {
    s.ForEachConn(w, [](ConnImpl& c) { c.Abort(); });
    for (auto* h : s.takenOver[w]) {
      h->Abort();
    }
  });
  return base::Ok();
}

void Server::SetKeepAlivesEnabled(bool enabled) { impl_->keepAlives = enabled; }

void Server::RegisterOnShutdown(std::function<void()> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->onShutdown.push_back(std::move(fn));
}

bool Server::ShuttingDown() const { return impl_->shutting.load(); }

void Server::ReportConnState(const ConnPtr& c, http::ConnState s) const { impl_->Hook(c, s); }

namespace {

// The HTTP/2 settings of a connection taken over from `im`'s server on executor `ex`, and the
// worker that serves it (-1: not one of the server's workers).
internal::H2Env TakenOverEnv(const std::shared_ptr<Server::Impl>& im, const Stream& conn,
                             HandlerPtr handler, const base::Context& ctx,
                             const asio::any_io_executor& ex, int& worker) {
  const internal::Config& cfg = im->cfg;
  internal::H2Env env;
  env.options = &cfg.http2;
  env.maxHeaderBytes = cfg.limits.maxHeaderBytes;
  env.maxHeaderCount = cfg.limits.maxHeaderCount;
  env.idleTimeout = cfg.idleTimeout;
  env.writeTimeout = cfg.writeTimeout;
  env.handler = std::move(handler);
  env.ctx = ctx;
  env.remoteAddr = conn.RemoteAddr();
  env.errorLog = &cfg.errorLog;
  env.owner = im;
  worker = -1;
  for (size_t i = 0; im->pool && i < im->pool->Size(); i++) {
    if (im->pool->Ctx(i).get_executor() == ex) {
      worker = static_cast<int>(i);
      env.deadlines = &im->pool->Deadlines(i);
    }
  }
  return env;
}

}  // namespace

Task<base::Status> Server::ServeHTTP2(Stream& conn, std::string preread, HandlerPtr handler,
                                      const base::Context& ctx) {
  auto im = impl_;
  auto ex = co_await asio::this_coro::executor;
  int found = -1;
  internal::H2Env env = TakenOverEnv(im, conn, std::move(handler), ctx, ex, found);
  const size_t worker = found < 0 ? 0 : static_cast<size_t>(found);
  internal::H2Session* current = nullptr;
  // Named, not built inside the co_await: g++ 12 destroys such temporaries twice, and the
  // second release of `im` would free the server state under its owner.
  std::function<void(internal::H2Session*)> track = [&, im, worker](internal::H2Session* h) {
    if (im->takenOver.empty()) {
      return;
    }
    if (h) {
      im->takenOver[worker].insert(h);
      if (im->shutting) {
        h->GoAway();
      }
    } else if (current) {
      im->takenOver[worker].erase(current);
    }
    current = h;
  };
  auto st = co_await internal::ServeH2(std::move(env), conn, std::move(preread), std::move(track));
  co_return st;
}

Task<void> Server::StartHTTP2(StreamPtr conn, std::string preread, HandlerPtr handler,
                              const base::Context& ctx, std::function<void()> ended) {
  auto im = impl_;
  auto ex = co_await asio::this_coro::executor;
  int found = -1;
  internal::H2Env env = TakenOverEnv(im, *conn, std::move(handler), ctx, ex, found);
  const size_t worker = found < 0 ? 0 : static_cast<size_t>(found);
  internal::StartH2(ex, std::move(env), std::move(conn), std::move(preread),
                    [im, worker, ended = std::move(ended)](internal::H2Session* h, bool live) {
                      if (h != nullptr && !im->takenOver.empty()) {
                        if (live) {
                          im->takenOver[worker].insert(h);
                          if (im->shutting) {
                            h->GoAway();
                          }
                        } else {
                          im->takenOver[worker].erase(h);
                        }
                      }
                      if (!live && ended) {
                        ended();
                      }
                    });
}

}  // namespace http
