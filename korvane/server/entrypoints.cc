/*
 * Opens, serves, reloads and stops the entry points. Start and Listen both build the trees through
 * Open and then set up one entry point after another: middlewares, handler, TLS settings,
 * listener, HTTP server, connection tracker. A routine per entry point then accepts connections
 * until its server ends. Apply changes the router and dynamic certificates inside the running
 * objects, so the sockets stay open. Shutdown ends the HTTP server and the hijacked connections of
 * an entry point under one deadline, and the destructor waits for the serving routines.
 */
#include "korvane/server/entrypoints.h"

#include <chrono>

#include "korvane/acme/acme.h"
#include "korvane/cluster/leadership.h"
#include "korvane/h2c/h2c.h"
#include "korvane/log/log.h"
#include "korvane/safe/routine.h"
#include "korvane/server/release.h"
#include "korvane/whitelist/ip.h"
#include "platform/base/timer.h"

namespace korvane::server {

namespace {

constexpr base::Duration kKeepAlivePeriod = std::chrono::seconds(180);
constexpr base::Duration kDefaultIdleTimeout = std::chrono::seconds(180);
constexpr base::Duration kTrackerTick = std::chrono::milliseconds(500);
constexpr std::string_view kMasked = "xxxx";

// The settings as the start-up line shows them: passwords and private keys given inline are
// masked, file names stay.
configuration::EntryPoint maskedEntryPoint(configuration::EntryPoint ep) {
  auto maskInlineKey = [](tls::Certificate& c) {
    if (!c.KeyFile.empty() && !c.KeyFile.IsPath()) {
      c.KeyFile = std::string(kMasked);
    }
  };
  if (ep.TLS) {
    for (auto& c : ep.TLS->Certificates) {
      maskInlineKey(c);
    }
    if (ep.TLS->DefaultCertificate) {
      maskInlineKey(*ep.TLS->DefaultCertificate);
    }
  }
  if (ep.Auth) {
    // An absent section gives a null pointer, which lets one loop handle both kinds. A user entry
    // is replaced whole, not just the part that is secret.
    for (auto* users : {ep.Auth->Basic ? &ep.Auth->Basic->Users : nullptr,
                        ep.Auth->Digest ? &ep.Auth->Digest->Users : nullptr}) {
      if (users != nullptr) {
        for (auto& u : *users) {
          u = std::string(kMasked);
        }
      }
    }
    if (ep.Auth->Forward && ep.Auth->Forward->TLS && !ep.Auth->Forward->TLS->Key.empty()) {
      ep.Auth->Forward->TLS->Key = std::string(kMasked);
    }
  }
  return ep;
}

// What an operator should hear about once per entry point before it serves.
void warnUnguardedEntryPoint(const std::string& name, const configuration::EntryPoint& ep,
                             const configuration::GlobalConfiguration& global) {
  if (ep.ForwardedHeaders && ep.ForwardedHeaders->Insecure) {
    log::Warnf(
        "Entrypoint %s trusts the X-Forwarded-* headers of every client: set "
        "'ForwardedHeaders.TrustedIPs' to the proxies in front of it",
        name);
  }
  // A white list or authentication silences the two warnings below, but not the one above:
  // forwarded headers are believed or not regardless of either.
  if (ep.WhiteList || ep.Auth) {
    return;
  }
  if (global.Rest && global.Rest->EntryPoint == name) {
    log::Warnf(
        "Entrypoint %s serves the REST provider with neither white list nor authentication: "
        "whoever reaches it can change the routing",
        name);
  }
  if (global.API && global.API->Debug && global.API->EntryPoint == name) {
    log::Warnf(
        "Entrypoint %s serves the debug API with neither white list nor authentication: "
        "whoever reaches it can read the process's internals",
        name);
  }
}

}  // namespace

// The count goes up before the thread starts, so a Wait that follows cannot find zero while fn has
// yet to run. wg is held by reference and must live until that Wait returns. In the fallback on
// the calling thread, goCounted itself blocks until fn ends.
void goCounted(base::WaitGroup& wg, std::function<void()> fn) {
  wg.Add(1);
  auto body = [&wg, fn = std::move(fn)] {
    safe::RunProtected(fn, safe::defaultRecoverRoutine);
    wg.Done();
  };
  if (!safe::StartThread(body)) {
    body();
  }
}

EntryPointServers::~EntryPointServers() {
  // Serving routines end once their server is shut down; one that was never stopped is closed.
  for (const auto& [name, ep] : serverEntryPoints_) {
    // Without this Close the Wait below could block for good, since startServer returns only when
    // its server stops serving. The routines also reach servingRoutines_ through this, so the
    // members may not go before they end.
    if (ep->httpServer && !ep->httpServer->ShuttingDown()) {
      (void)ep->httpServer->Close();
    }
  }
  servingRoutines_.Wait();
}

void EntryPointServers::Open(const BuilderSettings& settings) {
  serverEntryPoints_.clear();
  for (auto& [name, tree] : Builder(settings).buildServerEntryPoints()) {
    auto ep = std::make_shared<serverEntryPoint>();
    // Only the tree part is moved in. The server, listener and tracker stay null until
    // setupServerEntryPoint fills them, and the other methods read a null server as "never set
    // up".
    static_cast<EntryPointTree&>(*ep) = std::move(*tree);
    serverEntryPoints_.emplace(name, std::move(ep));
  }
}

bool EntryPointServers::Start(const BuilderSettings& settings, int workers) {
  Open(settings);
  for (const auto& [name, ep] : serverEntryPoints_) {
    if (!setupServerEntryPoint(settings, name, ep, workers)) {
      return false;
    }
    serve(ep);
  }
  return true;
}

bool EntryPointServers::Listen(const BuilderSettings& settings, int workers) {
  Open(settings);
  for (const auto& [name, ep] : serverEntryPoints_) {
    if (!setupServerEntryPoint(settings, name, ep, workers)) {
      return false;
    }
  }
  return true;
}

void EntryPointServers::Serve() {
  for (const auto& [name, ep] : serverEntryPoints_) {
    // When Listen stopped at a failure, the entry point that failed and those after it in map
    // order have no server and are passed over.
    if (ep->httpServer) {
      serve(ep);
    }
  }
}

void EntryPointServers::serve(const std::shared_ptr<serverEntryPoint>& ep) {
  // Counted before the thread exists, and taken back below if it cannot be made. The routine holds
  // its own reference to ep, so the server and listener outlive their entry in the map while
  // startServer uses them.
  servingRoutines_.Add(1);
  bool started = safe::StartThread([this, ep] {
    safe::RunProtected([&] { startServer(ep); }, safe::defaultRecoverRoutine);
    servingRoutines_.Done();
  });
  if (!started) {
    servingRoutines_.Done();  // logged by StartThread; the entry point stays down
  }
}

bool EntryPointServers::setupServerEntryPoint(
    const BuilderSettings& settings, const std::string& newServerEntryPointName,
    const std::shared_ptr<serverEntryPoint>& newServerEntryPoint, int workers) {
  auto serverMiddlewares =
      Builder(settings).buildServerEntryPointMiddlewares(newServerEntryPointName);
  if (!serverMiddlewares) {
    log::Fatalf("Error preparing server: %v", serverMiddlewares.error());
    return false;
  }
  const configuration::EntryPoint& entryPoint =
      settings.entryPoints.at(newServerEntryPointName).Configuration;
  warnUnguardedEntryPoint(newServerEntryPointName, entryPoint, settings.globalConfiguration);
  auto prepared = prepareServer(settings, newServerEntryPointName, entryPoint, newServerEntryPoint,
                                *serverMiddlewares, workers);
  if (!prepared) {
    log::Fatalf("Error preparing server: %v", prepared.error());
    return false;
  }
  // Assigned only once everything that can fail has succeeded, so a server is never present
  // without its listener.
  newServerEntryPoint->httpServer = std::move(prepared->server);
  newServerEntryPoint->listener = std::move(prepared->listener);
  auto tracker = std::make_shared<server::hijackConnectionTracker>();
  newServerEntryPoint->hijackConnectionTracker = tracker;
  // Has to be installed before serving starts, or early hijacks would go untracked. It captures
  // the tracker and not the entry point: the entry point owns the server, which owns this
  // callback, and a strong reference back would keep all three alive for good.
  newServerEntryPoint->httpServer->ConnState = [tracker](const http::ConnPtr& conn,
                                                         http::ConnState state) {
    if (state == http::ConnState::Hijacked) {
      tracker->AddHijackedConnection(conn);
    } else if (state == http::ConnState::Closed) {
      tracker->RemoveHijackedConnection(conn);
    }
  };
  return true;
}

base::Result<preparedServer> EntryPointServers::prepareServer(
    const BuilderSettings& settings, const std::string& entryPointName,
    const configuration::EntryPoint& entryPoint,
    const std::shared_ptr<serverEntryPoint>& serverEntryPoint,
    const std::vector<middlewares::ChainedHandlerPtr>& serverMiddlewares, int workers) {
  const configuration::GlobalConfiguration& globalConfiguration = settings.globalConfiguration;
  serverTimeouts timeouts = buildServerTimeouts(globalConfiguration);
  log::Infof("Preparing server %s %+v with readTimeout=%s writeTimeout=%s idleTimeout=%s",
             entryPointName, maskedEntryPoint(entryPoint), timeouts.readTimeout,
             timeouts.writeTimeout, timeouts.idleTimeout);

  // The handler is built around the entry point's own httpRouter, the object whose content Apply
  // replaces. That is why a reload needs neither a new handler nor a new server.
  http::HandlerPtr handler = Builder(settings).buildEntryPointHandler(
      entryPointName, serverEntryPoint->httpRouter, serverMiddlewares);

  // Stays empty unless ACME is configured, leadership is present and ACME names this entry point;
  // createTLSConfig receives it in either case.
  ACMEConfigurer acme;
  const auto& leadership = settings.leadership;
  if (globalConfiguration.ACME && leadership &&
      globalConfiguration.ACME->EntryPoint == entryPointName) {
    // The key-value cluster ACME manager chooses this entry point's certificates. Its on-demand
    // test asks the entry point's current router about a request for the host with an empty
    // path.
    std::weak_ptr<struct serverEntryPoint> weak = serverEntryPoint;
    // globalConfiguration is captured by reference, one reason why the settings must outlive the
    // servers. The entry point is captured weakly because its server will own the TLS options, and
    // with them the domain test.
    acme = [&globalConfiguration, leadership, weak](http::TLSOptions& config) {
      auto ep = weak.lock();
      return globalConfiguration.ACME->CreateClusterConfig(
          leadership, config, ep->certs, [weak](const std::string& domain) {
            auto ep = weak.lock();
            // The domain test can be called long after the set-up. Once the entry point is gone it
            // refuses the domain.
            if (!ep || !ep->httpRouter) {
              return false;
            }
            http::Request probe;
            probe.SetMethod("GET");
            probe.SetURLTarget("https", domain);
            probe.SetHost(domain);
            mux::RouteMatch match;
            return ep->httpRouter->GetHandler()->Match(probe, match);
          });
    };
  }
  // Done before the socket is opened, so that a TLS error leaves no listener behind to close.
  auto tlsConfig = createTLSConfig(entryPointName, entryPoint.TLS, serverEntryPoint,
                                   settings.entryPoints.at(entryPointName).CertificateStore, acme);
  if (!tlsConfig) {
    return base::Errorf("error creating TLS config: %v", tlsConfig.error());
  }

  auto tcp = http::Listen(entryPoint.Address);
  if (!tcp) {
    return base::Errorf("error opening listener: %v", tcp.error());
  }
  http::ListenerPtr listener = http::KeepAliveListener(*tcp, kKeepAlivePeriod);
  if (entryPoint.ProxyProtocol) {
    // The call gets a copy of the listener pointer, so on failure the original is still at hand to
    // close. The PROXY layer goes outside the keep-alive one, which needs the raw TCP listener.
    auto proxied = buildProxyProtocolListener(entryPoint, listener);
    if (!proxied) {
      (void)listener->Close();
      return proxied.error();
    }
    listener = std::move(*proxied);
  }

  auto httpServer = std::make_unique<http::Server>();
  httpServer->Addr = entryPoint.Address;
  httpServer->Handler = std::move(handler);
  httpServer->TLS = std::move(*tlsConfig);
  httpServer->ReadTimeout = timeouts.readTimeout;
  httpServer->WriteTimeout = timeouts.writeTimeout;
  httpServer->IdleTimeout = timeouts.idleTimeout;
  httpServer->ErrorLog = [](std::string_view message) { log::Debug(message); };
  httpServer->Workers = workers;
  return preparedServer{std::move(httpServer), std::move(listener)};
}

void EntryPointServers::startServer(const std::shared_ptr<serverEntryPoint>& serverEntryPoint) {
  http::Server& httpServer = *serverEntryPoint->httpServer;
  log::Infof("Starting server on %s", httpServer.Addr);
  base::Status st;
  // The presence of TLS options decides the path: with them the server accepts directly, without
  // them through the cleartext HTTP/2 wrapper. The wrapper is a local view over httpServer and
  // lasts long enough because Serve blocks.
  if (httpServer.TLS) {
    st = httpServer.Serve(serverEntryPoint->listener);
  } else {
    h2c::Server h2cServer(httpServer);
    st = h2cServer.Serve(serverEntryPoint->listener);
  }
  // ErrServerClosed is the normal result of Shutdown or Close, so only other errors are reported.
  if (!st && !st.error().Is(http::ErrServerClosed)) {
    log::Errorf("Error creating server: %v", st.error());
  }
}

void EntryPointServers::Apply(const EntryPointTrees& trees, const BuilderSettings& settings) {
  for (const auto& [name, tree] : trees) {
    auto running = serverEntryPoints_.find(name);
    if (running == serverEntryPoints_.end()) {
      continue;  // entry points are all set up at start; a build never adds one
    }
    serverEntryPoint& ep = *running->second;
    // From here on new requests of the entry point take the new tree; those in flight finish on
    // the one they hold.
    ep.httpRouter->UpdateHandler(releasedInBackground(tree->httpRouter->GetHandler()));

    const configuration::EntryPoint& entryPoint = settings.entryPoints.at(name).Configuration;
    // Certificates sent for an entry point without TLS are dropped with just a debug line; its
    // router has been swapped all the same.
    if (!entryPoint.TLS) {
      if (tree->certs->ContainsCertificates()) {
        log::Debugf("Certificates not added to non-TLS entryPoint %s.", name);
      }
    } else {
      // The new certificates go in before the cache is reset. In the reverse order a handshake
      // between the two steps could refill the cache from the old set.
      ep.certs->DynamicCerts.Set(releasedInBackground(tree->certs->DynamicCerts.Get()));
      ep.certs->ResetCache();
    }
    log::Infof("Server configuration reloaded on %s", entryPoint.Address);
  }
}

void EntryPointServers::Shutdown(base::Duration graceTimeOut) {
  base::WaitGroup wg;
  for (const auto& [serverEntryPointName, serverEntryPoint] : serverEntryPoints_) {
    // The clock starts inside the routine. With 10 s and three entry points the whole call takes
    // about 10 s; if no threads could be made, goCounted would run them in turn and it could take
    // about 30 s.
    goCounted(wg, [graceTimeOut, name = serverEntryPointName, ep = serverEntryPoint] {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), graceTimeOut);
      log::Debugf("Waiting %s seconds before killing connections on entrypoint %s...", graceTimeOut,
                  name);
      ep->Shutdown(ctx);
      cancel();
      log::Debugf("Entrypoint %s closed", name);
    });
  }
  wg.Wait();
}

serverTimeouts buildServerTimeouts(const configuration::GlobalConfiguration& globalConfig) {
  serverTimeouts t;
  if (const auto& rt = globalConfig.RespondingTimeouts) {
    t.readTimeout = rt->ReadTimeout.Std();
    t.writeTimeout = rt->WriteTimeout.Std();
  }
  // The deprecated setting wins when both are given: 60 s here and 90 s in RespondingTimeouts
  // gives 60 s. A RespondingTimeouts with a zero idle time-out gives zero, not the default,
  // because the last branch needs the section to be absent.
  if (globalConfig.IdleTimeout.Std() > base::Duration(0)) {
    log::Warn(
        "top-level idle timeout configuration has been deprecated -- please use responding "
        "timeouts");
    t.idleTimeout = globalConfig.IdleTimeout.Std();
  } else if (const auto& rt = globalConfig.RespondingTimeouts) {
    t.idleTimeout = rt->IdleTimeout.Std();
  } else {
    t.idleTimeout = kDefaultIdleTimeout;
  }
  return t;
}

base::Result<http::ListenerPtr> buildProxyProtocolListener(
    const configuration::EntryPoint& entryPoint, http::ListenerPtr listener) {
  const configuration::ProxyProtocol& pp = *entryPoint.ProxyProtocol;
  auto ip = whitelist::IP::NewIP(pp.TrustedIPs, pp.Insecure, false);
  if (!ip) {
    return base::Errorf("error creating whitelist: %s", ip.error());
  }
  auto trusted = std::make_shared<const whitelist::IP>(std::move(*ip));
  log::Infof("Enabling ProxyProtocol for trusted IPs %v", *trusted);
  if (pp.Insecure) {
    // Whatever the syntax the entry point came in: any peer may now claim any source address.
    log::Warn(
        "ProxyProtocol.Insecure:true is dangerous. Please use 'ProxyProtocol.TrustedIPs:IPs' "
        "and remove 'ProxyProtocol.Insecure:true'");
  }
  http::ProxyProtocolOptions options;
  // Three outcomes: an error for a peer that is not TCP, false for an address that does not parse
  // or is not in the list, true otherwise. The list is shared with the callback, which outlives
  // this function inside the listener.
  options.TrustedSource = [trusted](const http::NetAddr& peer) -> base::Result<bool> {
    if (peer.Network != "tcp") {
      return base::Errorf("type error %v", peer.String());
    }
    auto a = whitelist::parseIP(peer.IP);
    return a && trusted->ContainsIP(*a);
  };
  return http::ProxyProtocolListener(std::move(listener), std::move(options));
}

void hijackConnectionTracker::AddHijackedConnection(const http::ConnPtr& conn) {
  std::unique_lock guard(lock);
  // count_ follows the set only when the set really changes, so a connection reported twice counts
  // once. Whenever the write lock is free, count_ equals conns.size().
  if (conns.insert(conn).second) {
    count_.fetch_add(1, std::memory_order_release);
  }
}

void hijackConnectionTracker::RemoveHijackedConnection(const http::ConnPtr& conn) {
  // A connection was counted before it can be reported closed: both reports come from its own
  // routine, in that order.
  if (count_.load(std::memory_order_acquire) == 0) {
    return;
  }
  std::unique_lock guard(lock);
  // While something is tracked, closed reports of ordinary connections get this far too. They
  // erase nothing and must leave the count alone.
  if (conns.erase(conn) > 0) {
    count_.fetch_sub(1, std::memory_order_release);
  }
}

base::Status hijackConnectionTracker::Shutdown(const base::Context& ctx) {
  base::Ticker ticker(kTrackerTick);
  while (true) {
    {
      // The set is looked at before the first wait, so an empty tracker returns at once. The lock
      // is dropped before waiting, or no connection could be removed meanwhile. A last connection
      // that ends at 600 ms is noticed at the 1000 ms tick; if the context ends at 900 ms, its
      // error is returned although the set is empty by then.
      std::shared_lock guard(lock);
      if (conns.empty()) {
        return base::Ok();
      }
    }
    bool ended = false;
    base::Select()
        .Recv(ctx.Done(), [&](std::optional<base::Unit>) { ended = true; })
        .Recv(ticker.C(), [](std::optional<base::SteadyTime>) {})
        .Wait();
    if (ended) {
      return *ctx.Err();
    }
  }
}

void hijackConnectionTracker::Close() {
  std::unordered_set<http::ConnPtr> closing;
  {
    std::unique_lock guard(lock);
    // The swap and the zero count happen under one lock, so a report that arrives while the
    // connections close finds nothing left to remove.
    closing.swap(conns);
    count_.store(0, std::memory_order_release);
  }
  // Closed outside the lock: a connection may report its end while it closes.
  for (const auto& conn : closing) {
    conn->Close();
  }
}

void serverEntryPoint::Shutdown(const base::Context& ctx) {
  // Connections are closed by force only when the deadline has passed; a context that was
  // cancelled leaves them as they are.
  auto deadlineExceeded = [&ctx] {
    auto err = ctx.Err();
    return err && err->Is(base::ErrDeadlineExceeded);
  };
  base::WaitGroup wg;
  if (httpServer) {
    // Both routines capture locals by reference, ctx and wg among them, which holds only because
    // this function does not return before wg.Wait.
    goCounted(wg, [&] {
      auto st = httpServer->Shutdown(ctx);
      if (!st && deadlineExceeded()) {
        log::Debugf("Wait server shutdown is over due to: %s", st.error());
        if (auto closed = httpServer->Close(); !closed) {
          log::Error(closed.error());
        }
      }
    });
  }
  if (hijackConnectionTracker) {
    goCounted(wg, [&] {
      auto st = hijackConnectionTracker->Shutdown(ctx);
      if (!st && deadlineExceeded()) {
        log::Debugf("Wait hijack connection is over due to: %s", st.error());
        hijackConnectionTracker->Close();
      }
    });
  }
  wg.Wait();
}

}  // namespace korvane::server
