// The reload: each provider configuration that the intake lets through is merged with the others
// in force, a complete new handler tree is built for every entry point off the request path, and
// each running entry point takes its new router (one atomic store) and its new dynamic
// certificates while its listener stays open.
#include <algorithm>
#include <chrono>

#include "korvane/cluster/leadership.h"
#include "korvane/hostresolver/hostresolver.h"
#include "korvane/log/log.h"
#include "korvane/metrics/metrics.h"
#include "korvane/metrics/prometheus.h"
#include "korvane/middlewares/path_rewrite.h"
#include "korvane/router/internal_router.h"
#include "korvane/rules/rules.h"
#include "korvane/server/release.h"
#include "korvane/server/server.h"
#include "platform/base/strings.h"

namespace korvane::server {

namespace {

// Turns one provider message into new routers and certificates for the running entry points.
// loadConfig starts from empty entry points and takes each frontend through middlewares,
// forwarder, balancer and route, while a handler cache, a health-check set and a list of post
// steps are shared by the whole build. A frontend that fails is logged and skipped, so the rest
// still load. loadConfiguration then moves the results into the running entry points, publishes
// the merged map and calls the listeners. buildEntryPointHandler sets the outer layer, in which
// internal routes are tried before the switchable router.
constexpr std::string_view kKorvane = "Korvane";

// The health checks' view of the metrics registry: the backend-server-up gauge.
class healthCheckRegistry final : public healthcheck::metricsRegistry {
 public:
  explicit healthCheckRegistry(std::shared_ptr<metrics::Registry> registry)
      : registry_(std::move(registry)) {}
  // The labels go in as name and value pairs, so there is one gauge value for each backend and
  // server URL.
  void SetBackendServerUp(std::string_view backend, std::string_view url, double value) override {
    registry_->BackendServerUpGauge()->With({"backend", backend, "url", url})->Set(value);
  }

 private:
  std::shared_ptr<metrics::Registry> registry_;
};

std::shared_ptr<healthcheck::metricsRegistry> healthCheckMetrics(
    const std::shared_ptr<metrics::Registry>& registry) {
  // A null registry is passed on as null, which keeps the adapter's registry_ non-null for its
  // whole life.
  return registry ? std::make_shared<healthCheckRegistry>(registry) : nullptr;
}

}  // namespace

// Everything that can be slow happens in loadConfig, before any running entry point is touched. If
// the build throws, the old routers, certificates and configurations all stay in force.
void Server::loadConfiguration(const types::ConfigMessage& configMsg) {
  std::shared_ptr<const types::Configurations> current = currentConfigurations->Get();
  // The map is copied because others may be reading the shared one; a null pointer, before
  // anything was stored, counts as an empty map.
  types::Configurations newConfigurations = current ? *current : types::Configurations();
  if (configMsg.Configuration) {
    newConfigurations[configMsg.ProviderName] = *configMsg.Configuration;
  } else {
    // The provider keeps its key with an empty value, and the loops over the configurations skip
    // such entries, so its frontends vanish from the new build.
    newConfigurations[configMsg.ProviderName] = std::nullopt;
  }

  metricsRegistry->ConfigReloadsCounter()->Add(1);
  serverEntryPointMap newServerEntryPoints = loadConfig(newConfigurations, globalConfiguration);
  // Holds seconds since the Unix epoch. It is reached only when the build returned, though single
  // frontends may have been skipped on the way.
  metricsRegistry->LastConfigReloadSuccessGauge()->Set(
      static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count()));

  for (const auto& [newServerEntryPointName, newServerEntryPoint] : newServerEntryPoints) {
    auto running = serverEntryPoints.find(newServerEntryPointName);
    if (running == serverEntryPoints.end()) {
      continue;  // entry points are all set up at start; a build never adds one
    }
    serverEntryPoint& ep = *running->second;
    // From here on new requests of the entry point take the new tree; those in flight finish on
    // the one they hold.
    ep.httpRouter->UpdateHandler(
        releasedInBackground(newServerEntryPoint->httpRouter->GetHandler()));

    const configuration::EntryPoint& settings =
        entryPoints.at(newServerEntryPointName).Configuration;
    if (!settings.TLS) {
      // Certificates sent for an entry point without TLS are dropped with a debug line; its router
      // was still swapped above.
      if (newServerEntryPoint->certs->ContainsCertificates()) {
        log::Debugf("Certificates not added to non-TLS entryPoint %s.", newServerEntryPointName);
      }
    } else {
      ep.certs->DynamicCerts.Set(
          releasedInBackground(newServerEntryPoint->certs->DynamicCerts.Get()));
      // The cache is reset after the new map is in place. In the other order a handshake between
      // the two steps could fill it again from the old certificates.
      ep.certs->ResetCache();
    }
    log::Infof("Server configuration reloaded on %s", settings.Address);
  }

  // Set after the loop, so a reader who finds the new configurations here can expect the entry
  // points to serve them already.
  currentConfigurations->Set(std::move(newConfigurations));

  if (configMsg.Configuration) {
    for (const auto& listener : configurationListeners) {
      listener(*configMsg.Configuration);
    }
  }

  postLoadConfiguration();
}

// Builds all entry points from all providers each time, not just from the one that sent the
// message, since the new routers start empty. The caller gets trees that no request has used yet.
serverEntryPointMap Server::loadConfig(
    const types::Configurations& configurations,
    const configuration::GlobalConfiguration& globalConfiguration) {
  serverEntryPointMap newServerEntryPoints = buildServerEntryPoints();

  // These three live for one build and span all providers and entry points, which is why the cache
  // keys carry both names.
  handlerCache backendsHandlers;
  healthCheckSet backendsHealthCheck;
  std::vector<handlerPostConfig> postConfigs;

  for (const auto& [providerName, config] : configurations) {
    if (!config) {
      continue;
    }
    // The fixed order makes builds repeatable: of several frontends with the same settings, the
    // first by name creates the shared handler and the later ones reuse it.
    for (const std::string& frontendName : sortedFrontendNamesForConfig(*config)) {
      auto frontendPostConfigs =
          loadFrontendConfig(providerName, frontendName, *config, newServerEntryPoints,
                             backendsHandlers, backendsHealthCheck);
      if (!frontendPostConfigs) {
        log::Errorf("%v. Skipping frontend %s...", frontendPostConfigs.error(), frontendName);
        continue;
      }
      // Post steps are only collected here, because each one receives the handler cache and must
      // find it complete, with the backends of frontends loaded later.
      for (auto& step : *frontendPostConfigs) {
        postConfigs.push_back(std::move(step));
      }
    }
  }

  for (const auto& postConfig : postConfigs) {
    // A failing post step is logged, and the remaining ones still run.
    if (auto st = postConfig(backendsHandlers); !st) {
      log::Errorf("middleware post configuration error: %v", st.error());
    }
  }

  // Passes on the complete set of this build's checks, including an empty one, under the context
  // of the routine pool.
  healthcheck::GetHealthCheck(healthCheckMetrics(metricsRegistry))
      .SetBackendsConfiguration(routinesPool->Ctx(),
                                {backendsHealthCheck.begin(), backendsHealthCheck.end()});

  tls::EntryPointCertificates entryPointsCertificates =
      loadHTTPSConfiguration(configurations, globalConfiguration.DefaultEntryPoints);

  for (const auto& [entryPointName, ep] : newServerEntryPoints) {
    // Sorting waits until the last frontend has added its route and priority; routes added
    // afterwards would not be in order.
    ep->httpRouter->GetHandler()->SortRoutes();
    if (auto certs = entryPointsCertificates.find(entryPointName);
        certs != entryPointsCertificates.end()) {
      ep->certs->DynamicCerts.Set(std::move(certs->second));
    } else {
      // A store of the caller's is the one in force: the certificates the last build put there
      // are gone.
      ep->certs->DynamicCerts.Set(std::shared_ptr<const tls::CertificateMap>());
    }
  }
  return newServerEntryPoints;
}

// Gives each configured entry point a new router and switcher, so that building never alters the
// ones in service. Only the certificate store may be shared with the caller.
serverEntryPointMap Server::buildServerEntryPoints() {
  serverEntryPointMap result;
  for (const auto& [entryPointName, entryPoint] : entryPoints) {
    auto ep = std::make_shared<serverEntryPoint>();
    ep->httpRouter = middlewares::NewHandlerSwitcher(buildDefaultHTTPRouter());
    ep->onDemandListener = entryPoint.OnDemandListener;
    ep->tlsALPNGetter = entryPoint.TLSALPNGetter;
    // Stored before the TLS work, so each continue below leaves the entry point in the result,
    // with its router but without the certificates that failed.
    result[entryPointName] = ep;

    ep->certs =
        entryPoint.CertificateStore ? entryPoint.CertificateStore : tls::NewCertificateStore();
    const auto& tlsSettings = entryPoint.Configuration.TLS;
    if (!tlsSettings) {
      continue;
    }
    ep->certs->SniStrict = tlsSettings->SniStrict;

    http::CertificatePtr defaultCertificate;
    if (tlsSettings->DefaultCertificate) {
      auto cert = buildDefaultCertificate(*tlsSettings->DefaultCertificate);
      if (!cert) {
        log::Error(cert.error().Message());
        continue;
      }
      defaultCertificate = std::move(*cert);
    } else {
      // Generated once per entry point and kept: reloads pay for no new key.
      auto cert = tls::EntryPointDefaultCertificate(entryPointName);
      if (!cert) {
        log::Errorf("failed to generate default certificate: %v", cert.error());
        continue;
      }
      defaultCertificate = std::move(*cert);
    }
    // Reached only with a certificate in hand: both failing branches above skip to the next entry
    // point and leave the store's default as it was.
    ep->certs->DefaultCertificate.Set(std::move(defaultCertificate));

    if (!tlsSettings->Certificates.empty()) {
      auto config = tlsSettings->Certificates.CreateTLSConfig(entryPointName);
      if (!config) {
        log::Errorf("Unable to load the certificates of entry point %s: %v", entryPointName,
                    config.error());
        continue;
      }
      // Indexes the static certificates by name or IP address. They come from the entry point's
      // own settings, while the dynamic ones are set by loadConfig from the providers.
      ep->certs->StaticCerts.Set(buildNameOrIPToCertificate(config->Certificates));
    }
  }
  return result;
}

// The default router matches nothing until frontends are added, so before the first reload each
// request ends in the not-found handler.
std::shared_ptr<mux::Router> Server::buildDefaultHTTPRouter() const {
  auto router = mux::NewRouter();
  router->KeepContext = false;
  // The two options are opposites: KeepTrailingSlash false turns StrictSlash on, and true turns it
  // off.
  router->StrictSlash(!globalConfiguration.KeepTrailingSlash);
  router->SkipClean(true);
  // Requests without a matching route still pass the recorders, under the name "backend not
  // found".
  router->NotFoundHandler =
      withRecorders(http::NotFoundHandler(), "backend not found", std::string(kKorvane));
  return router;
}

// Reads the certificate first, then the key, and joins them into a pair. The first step that fails
// decides the error, and its prefix tells which one it was.
base::Result<http::CertificatePtr> buildDefaultCertificate(
    const tls::Certificate& defaultCertificate) {
  auto certFile = defaultCertificate.CertFile.Read();
  if (!certFile) {
    return base::Errorf("failed to get cert file content: %v", certFile.error());
  }
  auto keyFile = defaultCertificate.KeyFile.Read();
  if (!keyFile) {
    return base::Errorf("failed to get key file content: %v", keyFile.error());
  }
  auto cert = http::Certificate::FromPEM(*certFile, *keyFile);
  if (!cert) {
    return base::Errorf("failed to load X509 key pair: %v", cert.error());
  }
  return std::move(*cert);
}

// Byte order puts capitals first: the names b, a and B come out as B, a, b.
std::vector<std::string> sortedFrontendNamesForConfig(const types::Configuration& configuration) {
  std::vector<std::string> keys;
  keys.reserve(configuration.Frontends.size());
  for (const auto& [name, frontend] : configuration.Frontends) {
    keys.push_back(name);  // the map keeps its keys in ascending byte order
  }
  return keys;
}

// Checks the frontend as a whole, then wires it to each of its entry points in turn. The results
// go into the three maps passed in; only the post steps are returned. An error makes the caller
// skip the frontend.
base::Result<std::vector<handlerPostConfig>> Server::loadFrontendConfig(
    const std::string& providerName, const std::string& frontendName,
    const types::Configuration& config, serverEntryPointMap& entryPointsMap,
    handlerCache& backendsHandlers, healthCheckSet& backendsHealthCheck) {
  // The name must come from this configuration's Frontends, since at throws for an unknown key; an
  // entry without settings is an ordinary error.
  const std::optional<types::Frontend>& frontendEntry = config.Frontends.at(frontendName);
  if (!frontendEntry) {
    return base::Errorf("no settings for frontend %s", frontendName);
  }
  const types::Frontend& frontend = *frontendEntry;

  // Stays null when no HostResolver section exists, and is handed to the rule parser in that
  // state.
  std::shared_ptr<rules::CNAMEFlattener> hostResolver;
  if (const auto& hr = globalConfiguration.HostResolver) {
    auto resolver = std::make_shared<hostresolver::Resolver>();
    resolver->CnameFlattening = hr->CnameFlattening;
    resolver->ResolvConfig = hr->ResolvConfig;
    resolver->ResolvDepth = hr->ResolvDepth;
    hostResolver = rules::Flattener(std::move(resolver));
  }

  if (frontend.EntryPoints.empty()) {
    return base::Errorf("no entrypoint defined for frontend %s", frontendName);
  }
  auto backendEntry = config.Backends.find(frontend.Backend);
  if (backendEntry == config.Backends.end() || !backendEntry->second) {
    return base::Errorf("undefined backend '%s' for frontend %s", frontend.Backend, frontendName);
  }
  const types::Backend& backend = *backendEntry->second;

  auto frontendHash = frontend.Hash();
  if (!frontendHash) {
    return base::Errorf("error calculating hash value for frontend %s: %v", frontendName,
                        frontendHash.error());
  }

  std::vector<handlerPostConfig> postConfigs;
  for (const std::string& entryPointName : frontend.EntryPoints) {
    log::Debugf("Wiring frontend %s to entryPoint %s", frontendName, entryPointName);
    auto newEntryPoint = entryPointsMap.find(entryPointName);
    auto input = entryPoints.find(entryPointName);
    if (newEntryPoint == entryPointsMap.end() || input == entryPoints.end()) {
      return base::Errorf("undefined entry point '%s' for frontend %s", entryPointName,
                          frontendName);
    }
    const configuration::EntryPoint& entryPointSettings = input->second.Configuration;

    // Two frontends share a handler only when entry point, provider and hash all agree. The hash
    // stands for the frontend's settings, so frontends that use the same backend with different
    // settings get separate handlers.
    std::string key = entryPointName + providerName + *frontendHash;
    http::HandlerPtr handler;
    if (auto cached = backendsHandlers.find(key); cached != backendsHandlers.end()) {
      log::Debugf("Reusing backend %s [%s - %s - %s - %s]", frontend.Backend, entryPointName,
                  providerName, frontendName, *frontendHash);
      handler = cached->second;
    } else {
      log::Debugf("Creating backend %s", frontend.Backend);
      // The middlewares come before the forwarder because they also produce the response modifier
      // that the forwarder takes over.
      auto middle = buildMiddlewares(frontendName, frontend, config.Backends, entryPointName,
                                     entryPointSettings, providerName);
      if (!middle) {
        return middle.error();
      }
      if (middle->postConfig) {
        postConfigs.push_back(std::move(middle->postConfig));
      }

      auto fwd = buildForwarder(entryPointName, entryPointSettings, frontendName, frontend,
                                std::move(middle->responseModifier), backend);
      if (!fwd) {
        return base::Errorf("failed to create the forwarder for frontend %s: %v", frontendName,
                            fwd.error());
      }

      auto lb = BuildBalancerMiddlewares(*this, frontendName, frontend, backend, std::move(*fwd));
      if (!lb) {
        return lb.error();
      }
      // Also files the bare balancer under the backend's name, for lookups that know no hash.
      // try_emplace keeps the first one when several frontends use the same backend on this entry
      // point.
      backendsHandlers.try_emplace(entryPointName + providerName + frontend.Backend, lb->handler);
      if (lb->healthCheck) {
        // Uses the same key as the handler, so a reused handler does not register a second health
        // check.
        backendsHealthCheck[key] = std::move(lb->healthCheck);
      }
      handler = middlewares::NewChain(middle->handlers, std::move(lb->handler));
      // Cached before the path rewrites are put around it, since those belong to the route of one
      // frontend and must not reach others that share the handler.
      backendsHandlers[key] = handler;
    }

    auto newServerRoute =
        buildServerRoute(*newEntryPoint->second, frontendName, frontend, hostResolver);
    if (!newServerRoute) {
      return newServerRoute.error();
    }
    handler = buildMatcherMiddlewares(*newServerRoute, std::move(handler));
    // A route that carries an error is logged and gets no handler; the loop goes on with the next
    // entry point.
    if (const auto& err = newServerRoute->Route->GetError()) {
      log::Errorf("Error building route: %s", *err);
    } else {
      newServerRoute->Route->Handler(std::move(handler));
    }
  }
  return postConfigs;
}

// Folds all rules of a frontend into a single route. Each Parse works on the same serverRoute,
// which also collects the path rewrites that buildMatcherMiddlewares applies afterwards.
base::Result<types::ServerRoute> buildServerRoute(
    serverEntryPoint& entryPoint, const std::string& frontendName, const types::Frontend& frontend,
    std::shared_ptr<rules::CNAMEFlattener> hostResolver) {
  types::ServerRoute serverRoute;
  std::shared_ptr<mux::Router> router = entryPoint.httpRouter->GetHandler();
  // Appended (and named) before any rule is parsed: a rule that fails leaves the route there
  // with the matchers added so far, no handler and priority 0.
  serverRoute.Route = router->NewRoute()->Name(frontendName);

  int32_t priority = 0;
  for (const auto& [routeName, route] : frontend.Routes) {
    rules::Rules rls;
    rls.Route = &serverRoute;
    rls.HostResolver = hostResolver;
    auto newRoute = rls.Parse(route.Rule);
    if (!newRoute) {
      return base::Errorf("error creating route for frontend %s: %v", frontendName,
                          newRoute.error());
    }
    serverRoute.Route = *newRoute;
    log::Debugf("Creating route %s %s", routeName, route.Rule);
    // Longer rules win by default: two rules of 14 and 15 bytes give priority 29. A frontend
    // priority of 50 replaces that sum, while zero or a negative value leaves it in place.
    priority += static_cast<int32_t>(route.Rule.size());
  }
  if (frontend.Priority > 0) {
    priority = frontend.Priority;
  }
  serverRoute.Route->Priority(priority);
  return serverRoute;
}

// Each step wraps the handler built so far, so the last one added sees the request first: prefixes
// are stripped, then one is added, then the path is replaced. Stripping /api and adding /v1 turns
// /api/users into /users and then /v1/users.
http::HandlerPtr buildMatcherMiddlewares(const types::ServerRoute& serverRoute,
                                         http::HandlerPtr handler) {
  if (!serverRoute.ReplacePath.empty()) {
    auto replace = std::make_shared<middlewares::ReplacePath>();
    replace->Path = serverRoute.ReplacePath;
    replace->Handler = std::move(handler);
    handler = std::move(replace);
  }
  if (!serverRoute.ReplacePathRegex.empty()) {
    std::vector<std::string> sp = base::strings::Split(serverRoute.ReplacePathRegex, " ");
    // Exactly one space is allowed: "^/old/(.*) /new/$1" splits into pattern and replacement. A
    // pattern that itself holds a space gives three parts, so the rewrite is left out with a
    // warning and the route still works.
    if (sp.size() == 2) {
      handler = middlewares::NewReplacePathRegexHandler(sp[0], sp[1], std::move(handler));
    } else {
      log::Warnf(
          "Invalid syntax for ReplacePathRegex: %s. Separate the regular expression and the "
          "replacement by a space.",
          serverRoute.ReplacePathRegex);
    }
  }
  if (!serverRoute.AddPrefix.empty()) {
    auto add = std::make_shared<middlewares::AddPrefix>();
    add->Prefix = serverRoute.AddPrefix;
    add->Handler = std::move(handler);
    handler = std::move(add);
  }
  if (!serverRoute.StripPrefixes.empty()) {
    auto strip = std::make_shared<middlewares::StripPrefix>();
    strip->Prefixes = serverRoute.StripPrefixes;
    strip->Handler = std::move(handler);
    handler = std::move(strip);
  }
  if (!serverRoute.StripPrefixesRegex.empty()) {
    handler = middlewares::NewStripPrefixRegex(std::move(handler), serverRoute.StripPrefixesRegex);
  }
  return handler;
}

// Gathers the certificates of all providers into one map keyed by entry point. Each call of the
// sort adds to the same map, and an entry point that receives none has no key in it.
tls::EntryPointCertificates Server::loadHTTPSConfiguration(
    const types::Configurations& configurations,
    const configuration::DefaultEntryPoints& defaultEntryPoints) {
  tls::EntryPointCertificates newEPCertificates;
  for (const auto& [providerName, config] : configurations) {
    if (!config || config->TLS.empty()) {
      continue;
    }
    // The stored configuration is shared read-only: the sort writes the default entry points
    // into certificates that name none, so it works on a copy of the list.
    auto tlsConfigurations = config->TLS;
    tls::SortTLSPerEntryPoints(
        tlsConfigurations, newEPCertificates,
        std::vector<std::string>(defaultEntryPoints.begin(), defaultEntryPoints.end()));
  }
  return newEPCertificates;
}

// Runs after the new configurations are published, because both the metrics and the domain search
// read them back from the holder.
void Server::postLoadConfiguration() {
  if (metricsEnabled()) {
    if (auto current = currentConfigurations->Get()) {
      metrics::OnConfigurationUpdate(*current);
    }
  }
  const auto& acme = globalConfiguration.ACME;
  // All four conditions must hold before domains are collected; in a cluster this leaves the work
  // to the leader alone.
  if (!acme || !leadership || !leadership->IsLeader() || !acme->OnHostRule) {
    return;
  }
  auto ep = globalConfiguration.EntryPoints.find(acme->EntryPoint);
  // The ACME entry point must be configured and have TLS, otherwise there is nothing to load
  // certificates for.
  if (ep == globalConfiguration.EntryPoints.end() || !ep->second || !ep->second->TLS) {
    return;
  }
  auto current = currentConfigurations->Get();
  if (!current) {
    return;
  }
  for (const auto& [providerName, config] : *current) {
    if (!config) {
      continue;
    }
    for (const auto& [frontendName, frontend] : config->Frontends) {
      // Only frontends attached to the ACME entry point count; the same rule on another entry
      // point requests no certificate.
      if (!frontend || std::find(frontend->EntryPoints.begin(), frontend->EntryPoints.end(),
                                 acme->EntryPoint) == frontend->EntryPoints.end()) {
        continue;
      }
      for (const auto& [routeName, route] : frontend->Routes) {
        rules::Rules parser;
        auto domains = parser.ParseDomains(route.Rule);
        if (!domains) {
          // An unreadable rule costs only its own domains, and the loop moves on to the next
          // route.
          log::Errorf("Error parsing domains: %v", domains.error());
        } else if (domains->empty()) {
          log::Debugf("No domain parsed in rule %q", route.Rule);
        } else {
          acme->LoadCertificateForDomains(std::move(*domains));
        }
      }
    }
  }
}

// Collects the routes the server answers itself: those the caller gave for this entry point and,
// on the API's entry point, those of the leadership. With neither, the router is empty and every
// request falls through to its NotFoundHandler.
std::shared_ptr<mux::Router> Server::buildInternalRouter(const std::string& entryPointName) {
  auto internalMuxRouter = mux::NewRouter();
  internalMuxRouter->StrictSlash(!globalConfiguration.KeepTrailingSlash);
  internalMuxRouter->SkipClean(true);
  if (auto input = entryPoints.find(entryPointName);
      input != entryPoints.end() && input->second.InternalRouter) {
    input->second.InternalRouter->AddRoutes(*internalMuxRouter);
  }
  const auto& api = globalConfiguration.API;
  if (leadership && api && api->EntryPoint == entryPointName) {
    const auto& web = globalConfiguration.Web;
    // With a Web path of /admin the leadership's routes are served below /admin; without one they
    // sit at the root.
    if (web && !web->Path.empty()) {
      configuration::router::WithPrefix(leadership, web->Path).AddRoutes(*internalMuxRouter);
    } else {
      leadership->AddRoutes(*internalMuxRouter);
    }
  }
  return internalMuxRouter;
}

// Hangs the frontends' router behind the internal one as its NotFoundHandler, so an internal route
// wins over a frontend with the same path and does not pass the server middlewares. The chain
// holds the switcher, not the current router, which is why a later UpdateHandler takes effect
// without building this handler again.
http::HandlerPtr Server::buildEntryPointHandler(
    const std::string& entryPointName, const serverEntryPoint& entryPoint,
    const std::vector<middlewares::ChainedHandlerPtr>& serverMiddlewares) {
  std::shared_ptr<mux::Router> internalMuxRouter = buildInternalRouter(entryPointName);
  internalMuxRouter->NotFoundHandler =
      middlewares::NewChain(serverMiddlewares, entryPoint.httpRouter);
  return internalMuxRouter;
}

}  // namespace korvane::server
