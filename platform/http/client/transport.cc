// The client transport's API: settings, the per-executor pools it finds for an exchange, the
// tries of one exchange (HTTP/2 when the host speaks it, an idle or a new HTTP/1.1 connection
// otherwise, a stale connection retried once), and the client trace. The stages live in
// transport_pool.cc (pools), transport_dial.cc (dialling), transport_h1.cc (the HTTP/1.1
// exchange) and transport_proxy.cc (proxy settings); HTTP/2 connections in h2_client.cc.
#include "platform/http/client/transport.h"

#include <boost/asio/this_coro.hpp>

#include "platform/base/net.h"
#include "platform/http/client/internal/transport_conn.h"

namespace http {

using namespace client_internal;
using namespace transport_internal;

const base::ErrorIdentity kMalformedResponse{"http.malformedResponse"};

bool IsMalformedResponse(const base::Error& err) { return err.Is(&kMalformedResponse); }

// --- client trace -------------------------------------------------------------------------

namespace {
const base::ContextKey<std::shared_ptr<const ClientTrace>> kClientTraceKey("http-client-trace");
}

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

const ClientTrace* ContextClientTrace(const base::Context& ctx) {
  const auto* p = ctx.Value(kClientTraceKey);
  return p != nullptr ? p->get() : nullptr;
}

bool client_internal::BodyReadIsReady(const Body& body) {
  return body.RestIsBuffered() || body.ReadIsReady();
}

bool client_internal::BodyRestIsBuffered(const Body& body) { return body.RestIsBuffered(); }

namespace {

std::atomic<uint64_t> gTransportIDs{1};

}  // namespace

struct Transport::Registry {
  std::mutex mu;
  uint64_t id = 0;
  std::vector<uint64_t> ids;
  std::vector<std::weak_ptr<PoolService::Link>> links;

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
  registry_->Post([](PoolService& svc, const std::vector<uint64_t>& ids) {
    for (uint64_t id : ids) {
      svc.Remove(id);
    }
  });
}

void Transport::Rebuild() {
  auto sh = std::make_shared<Shared>(*shared_);
  sh->tls = sh->opts.TLSClient.value_or(TLSClientConfig{});
  auto ctx = ClientSSLContext(sh->tls);
  sh->sslCtx = ctx ? *ctx : nullptr;
  sh->maxIdle = sh->opts.MaxIdleConnsPerHost > 0 ? size_t(sh->opts.MaxIdleConnsPerHost)
                                                 : size_t(DefaultMaxIdleConnsPerHost);
  sh->h2.MaxHeaderListSize = uint32_t(std::min<size_t>(sh->opts.MaxResponseHeaderBytes, 1u << 30));
  shared_ = std::move(sh);
  // Pools made with the former settings are left to finish; new requests get new pools.
  std::lock_guard lock(registry_->mu);
  registry_->id = gTransportIDs.fetch_add(1);
  registry_->ids.push_back(registry_->id);
}

const TransportOptions& Transport::Options() const { return shared_->opts; }

std::optional<TLSClientConfig> Transport::TLSConfig() const { return shared_->opts.TLSClient; }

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
  static const TransportPtr t = [] {
    TransportOptions o;
    o.Proxy = ProxyFromEnvironment();
    auto tr = Transport::New(std::move(o));
    (void)(*tr)->ConfigureHTTP2();
    return *tr;
  }();
  return t;
}

namespace {

bool ValidMethod(std::string_view m) { return ValidHeaderFieldName(m); }

bool ValidHostHeader(std::string_view h) {
  for (char c : h) {
    auto b = static_cast<unsigned char>(c);
    if (b <= ' ' || b == 0x7f || c == '\\' || c == '"') {
      // Go allows '/', '?' and '#' in the Host value (it cleans after them); reject only what
      // would break the request line framing.
      return false;
    }
  }
  return true;
}

}  // namespace

// What one exchange needs to find or make its connection, settled before anything waits.
struct Transport::Exchange {
  // The settings the worker's pool was made with; the pool holds them for the exchange.
  const Transport::Shared* settings = nullptr;
  SchemeKind kind = SchemeKind::HTTP;
  std::string_view hostHeader;
  std::unique_ptr<URL> proxy;  // only when one is used
  std::shared_ptr<Pool> pool;
  std::string_view host, port;  // of the URL's host, for the pool key and a dial
  // The pool key, scheme|host:port[|proxy], in place unless it is long.
  char keyBuf[64];
  std::string keyLong;
  std::string_view key;
  const ClientTrace* trace = nullptr;
};

std::optional<base::Error> Transport::Prepare(const Request& req, const Executor& ex,
                                              Exchange& x) const {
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
    auto& svc = asio::use_service<PoolService>(const_cast<asio::execution_context&>(ctx));
    pool = svc.Find(tid);
    if (pool == nullptr) {
      pool = svc.Create(tid, shared_, ex);
      std::lock_guard lock(registry_->mu);
      bool known = false;
      for (auto& w : registry_->links) {
        if (w.lock() == svc.link()) {
          known = true;
          break;
        }
      }
      if (!known) {
        registry_->links.push_back(svc.link());
      }
    }
    tPoolCache[tPoolCacheNext++ % tPoolCache.size()] = {&ctx, tid, epoch, pool};
  }
  // Hold the pool for the exchange: the transport may be dropped while a request runs. Its
  // settings are the transport's own, held by the pool: the exchange touches no count that
  // requests on other workers change too.
  x.pool = pool->shared_from_this();
  x.settings = &pool->shared();
  const Shared& sh = *x.settings;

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

  std::string_view defPort = x.kind == SchemeKind::HTTPS ? "443" : "80";
  std::tie(x.host, x.port) = base::net::SplitHostPortOr(u.Host, defPort);
  std::string proxyText = x.proxy ? x.proxy->String() : std::string();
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
    if (info.RemoteAddr.empty()) {
      info.RemoteAddr = h2->RemoteAddr();
    }
    x.trace->GotConn(info);
  }
  H2RequestInfo hi;
  hi.Scheme = x.kind == SchemeKind::HTTPS ? "https" : "http";
  hi.Authority = x.hostHeader;
  hi.ResponseHeaderTimeout = x.settings->opts.ResponseHeaderTimeout;
  hi.ExpectContinueTimeout = x.settings->opts.ExpectContinueTimeout;
  hi.Trace = x.trace;
  co_return co_await h2->RoundTrip(req, hi);
}

}  // namespace

Task<base::Result<Response>> Transport::RoundTrip(const Request& req) {
  // Not a coroutine: a registered protocol's round tripper takes the call as it is.
  if (!protocols_.empty()) {
    if (auto it = protocols_.find(req.URL().Scheme); it != protocols_.end()) {
      return it->second->RoundTrip(req);
    }
  }
  return Exchanged(req);
}

// The settling and the tries of an exchange run in one coroutine: each layer of its own would
// cost a frame and two moves of the response. A stale HTTP/1.1 connection is retried once, on a
// fresh one. A request that an HTTP/2 server refused before processing it (GOAWAY,
// REFUSED_STREAM) may go again a few times: each try goes to a connection that takes at least
// some streams.
Task<base::Result<Response>> Transport::Exchanged(const Request& req) {
  constexpr int kMaxRefusedRetries = 32;
  auto ex = co_await asio::this_coro::executor;
  Exchange x;
  if (auto err = Prepare(req, ex, x)) {
    co_return std::move(*err);
  }
  bool staleRetried = false;  // a stale HTTP/1.1 connection was retried on a fresh one
  int refusedRetries = 0;     // HTTP/2 refusals retried
  Pool& pool = *x.pool;
  while (true) {
    // One try: an HTTP/2 connection with room, an idle HTTP/1.1 one or a new one, and the
    // exchange on it.
    std::shared_ptr<H2Conn> h2 = pool.FindH2(x.key);
    if (!h2 && x.kind == SchemeKind::H2C) {
      HostPool& hp = pool.Host(x.key);
      if (hp.h2Dialing) {
        Wake wait;
        hp.h2Waiters.push_back(&wait);
        co_await wait.Wait();
        continue;
      }
    }
    std::shared_ptr<PersistConn> pc;
    bool reused = false;
    GotConnInfo info;
    if (!h2) {
      // A retry goes to a fresh connection.
      pc = staleRetried ? nullptr : pool.GetIdle(x.key);
      if (pc) {
        reused = true;
        if (x.trace != nullptr && x.trace->GotConn) {
          info.Reused = true;
          info.WasIdle = true;
          info.IdleTime = SteadyClock::now() - pc->idleSince;
          info.RemoteAddr = pc->remoteAddr;
        }
      } else {
        bool dedup = x.kind == SchemeKind::H2C;
        if (dedup) {
          pool.Host(x.key).h2Dialing = true;
        }
        std::string host(x.host), port(x.port);
        auto d = co_await DialConn(pool, x.key, x.kind, host, port, x.proxy.get(), req);
        if (dedup) {
          HostPool& hp = pool.Host(x.key);
          hp.h2Dialing = false;
          for (Wake* s : hp.h2Waiters) {
            s->Notify();
          }
          hp.h2Waiters.clear();
        }
        if (!d) {
          co_return d.error();
        }
        if (d->h2) {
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
      if (!r && r.error().Is(&kH2Retryable) && refusedRetries < kMaxRefusedRetries &&
          !req.Context().Ended()) {
        refusedRetries++;
        continue;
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
    auto r =
        co_await H1RoundTrip(std::move(pc), req, plan, *x.settings, x.trace, reused, &retryable);
    if (!r && retryable && !staleRetried) {
      staleRetried = true;
      continue;
    }
    co_return r;
  }
}

}  // namespace http
