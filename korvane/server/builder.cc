// The build: a complete new handler tree for every entry point from the configurations of all
// providers, off the request path; the lifecycle puts it in force.
#include "korvane/server/builder.h"

#include <algorithm>
#include <chrono>

#include "korvane/cluster/leadership.h"
#include "korvane/hostresolver/hostresolver.h"
#include "korvane/log/log.h"
#include "korvane/metrics/metrics.h"
#include "korvane/middlewares/path_rewrite.h"
#include "korvane/middlewares/stats.h"
#include "korvane/router/internal_router.h"
#include "korvane/rules/rules.h"
#include "korvane/server/header.h"
#include "platform/base/strings.h"

namespace korvane::server {

namespace {

// Turns the provider configurations and one set of settings into a new group of handler trees, one
// per entry point, without touching the trees that are serving. The build first makes empty trees
// with their certificate stores, then wires each frontend into them, then runs the steps postponed
// until all backends exist, and last sorts routes and fills in dynamic certificates. A handler
// cache and a health check set live for one build and are passed by reference through the frontend
// wiring. Mistakes in one frontend or entry point are logged and passed over, so a build still
// returns trees. The functions at the end make the outer handler that an entry point's server
// calls.
constexpr std::string_view kKorvane = "Korvane";

}  // namespace

// Fills in the services that depend on the static configuration alone. The access log, tracing and
// leadership members stay null here, which the builder reads as switched off, so a caller that
// wants them sets them before building.
BuilderSettings NewBuilderSettings(configuration::GlobalConfiguration globalConfiguration,
                                   std::map<std::string, EntryPoint> entryPoints) {
  BuilderSettings settings;
  // Both parameters are moved from here on, so the code below must read the configuration through
  // settings and not through the parameter.
  settings.globalConfiguration = std::move(globalConfiguration);
  settings.entryPoints = std::move(entryPoints);
  settings.metricsRegistry = metrics::NewVoidRegistry();
  settings.bufferPool = newBufferPool();
  settings.BuildBalancerMiddlewares = &Builder::buildBalancerMiddlewares;
  // The section's own collector and recorder (made when unset): the API routes read them.
  if (auto& api = settings.globalConfiguration.API) {
    // Has to run before the recorder is copied on the next line, since it is the call that makes a
    // recorder when none was set.
    api->PrepareStatistics();
    settings.statsRecorder = api->StatsRecorder;
  }
  auto transport = createHTTPTransport(settings.globalConfiguration);
  if (!transport) {
    log::Errorf("failed to create HTTP transport: %v", transport.error());
    // Forwarders still need a transport: the process's default one (HTTP/1.1 and HTTP/2 over
    // TLS, proxies from the environment) stands in.
    settings.defaultForwardingRoundTripper = http::DefaultTransport();
  } else {
    settings.defaultForwardingRoundTripper = std::move(*transport);
  }
  return settings;
}

HandlerTrees BuildHandlerTrees(const types::Configurations& configurations,
                               const BuilderSettings& settings) {
  // The builder keeps only a reference to the settings, which is enough because it lives no longer
  // than this call.
  return Builder(settings).loadConfig(configurations);
}

// Works in a fixed order: empty trees, frontends, postponed steps, certificates, route sorting.
// The later stages depend on what the earlier ones left in the trees and in the handler cache, so
// they can't be swapped freely.
HandlerTrees Builder::loadConfig(const types::Configurations& configurations) const {
  const configuration::GlobalConfiguration& globalConfiguration = settings_.globalConfiguration;
  EntryPointTrees newServerEntryPoints = buildServerEntryPoints();

  // Shared by the frontends of all providers but dropped at the end of the build, so no handler is
  // carried over from one reload to the next through this cache.
  handlerCache backendsHandlers;
  healthCheckSet backendsHealthCheck;
  std::vector<handlerPostConfig> postConfigs;

  for (const auto& [providerName, config] : configurations) {
    if (!config) {
      continue;
    }
    for (const std::string& frontendName : sortedFrontendNamesForConfig(*config)) {
      auto frontendPostConfigs =
          loadFrontendConfig(providerName, frontendName, *config, newServerEntryPoints,
                             backendsHandlers, backendsHealthCheck);
      // A frontend that fails costs only itself: the error is logged and the remaining frontends
      // are still wired.
      if (!frontendPostConfigs) {
        log::Errorf("%v. Skipping frontend %s...", frontendPostConfigs.error(), frontendName);
        continue;
      }
      for (auto& step : *frontendPostConfigs) {
        postConfigs.push_back(std::move(step));
      }
    }
  }

  // Runs only after the last frontend, because a step such as connecting error pages looks up a
  // backend chain that a frontend later in the order may have put in the cache. A failing step is
  // logged and the others still run.
  for (const auto& postConfig : postConfigs) {
    if (auto st = postConfig(backendsHandlers); !st) {
      log::Errorf("middleware post configuration error: %v", st.error());
    }
  }

  tls::EntryPointCertificates entryPointsCertificates =
      loadHTTPSConfiguration(configurations, globalConfiguration.DefaultEntryPoints);

  for (const auto& [entryPointName, ep] : newServerEntryPoints) {
    // Sorting must wait until all frontends have appended their routes and set their priorities,
    // as a route added afterwards would sit at the end whatever its priority.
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
  // The health checks are returned unstarted. Starting them belongs to whoever puts the trees in
  // force, so a build that is thrown away leaves no checks running.
  return HandlerTrees{std::move(newServerEntryPoints), std::move(backendsHealthCheck)};
}

// Produces trees that can already answer: without any frontend, the default router replies not
// found.
EntryPointTrees Builder::buildServerEntryPoints() const {
  EntryPointTrees result;
  for (const auto& [entryPointName, entryPoint] : settings_.entryPoints) {
    auto ep = std::make_shared<EntryPointTree>();
    ep->httpRouter = middlewares::NewHandlerSwitcher(buildDefaultHTTPRouter());
    ep->onDemandListener = entryPoint.OnDemandListener;
    ep->tlsALPNGetter = entryPoint.TLSALPNGetter;
    // Registered before the TLS steps, so an entry point whose certificates fail to load below is
    // still in the result and frontends can still be wired to it.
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
    ep->certs->DefaultCertificate.Set(std::move(defaultCertificate));

    // Static certificates come from the entry point's own settings and are set here, while the
    // dynamic ones come from the providers and are set at the end of loadConfig. They are kept
    // apart so that a reload can replace the dynamic set alone.
    if (!tlsSettings->Certificates.empty()) {
      auto config = tlsSettings->Certificates.CreateTLSConfig(entryPointName);
      if (!config) {
        log::Errorf("Unable to load the certificates of entry point %s: %v", entryPointName,
                    config.error());
        continue;
      }
      ep->certs->StaticCerts.Set(buildNameOrIPToCertificate(config->Certificates));
    }
  }
  return result;
}

// KeepTrailingSlash is negated because strict slash makes the router redirect between the forms
// with and without a trailing slash. Path cleaning is off so that a path such as /a//b reaches the
// backend as the client sent it.
std::shared_ptr<mux::Router> Builder::buildDefaultHTTPRouter() const {
  auto router = mux::NewRouter();
  router->KeepContext = false;
  router->StrictSlash(!settings_.globalConfiguration.KeepTrailingSlash);
  router->SkipClean(true);
  // Requests that match no frontend have no backend either, so the recorders get these fixed names
  // in place of a frontend and a backend.
  router->NotFoundHandler =
      withRecorders(http::NotFoundHandler(), "backend not found", std::string(kKorvane));
  return router;
}

// Each of the three failures gets its own message, since the caller logs the error text as it
// stands.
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

// A stable order matters beyond the logs: it decides the order in which routes are appended, and
// which frontend is first to file the chain of a backend that several frontends share.
std::vector<std::string> sortedFrontendNamesForConfig(const types::Configuration& configuration) {
  std::vector<std::string> keys;
  keys.reserve(configuration.Frontends.size());
  for (const auto& [name, frontend] : configuration.Frontends) {
    keys.push_back(name);  // the map keeps its keys in ascending byte order
  }
  return keys;
}

// Checks the frontend as a whole, then for each of its entry points finds or builds the handler
// chain and attaches it to a new route. The chain is built from the inside out: forwarder,
// balancer, frontend middlewares, and finally the path modifiers of the route.
base::Result<std::vector<handlerPostConfig>> Builder::loadFrontendConfig(
    const std::string& providerName, const std::string& frontendName,
    const types::Configuration& config, EntryPointTrees& entryPointsMap,
    handlerCache& backendsHandlers, healthCheckSet& backendsHealthCheck) const {
  const std::optional<types::Frontend>& frontendEntry = config.Frontends.at(frontendName);
  if (!frontendEntry) {
    return base::Errorf("no settings for frontend %s", frontendName);
  }
  const types::Frontend& frontend = *frontendEntry;

  // Stays null without a HostResolver section. One resolver is made per frontend and shared by the
  // rules of all its entry points.
  std::shared_ptr<rules::CNAMEFlattener> hostResolver;
  if (const auto& hr = settings_.globalConfiguration.HostResolver) {
    auto resolver = std::make_shared<hostresolver::Resolver>();
    resolver->CnameFlattening = hr->CnameFlattening;
    resolver->ResolvConfig = hr->ResolvConfig;
    resolver->ResolvDepth = hr->ResolvDepth;
    hostResolver = rules::Flattener(std::move(resolver));
  }

  // This check and the ones down to the hash come before the loop, so a frontend that fails them
  // has added no route to any entry point.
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
    auto input = settings_.entryPoints.find(entryPointName);
    if (newEntryPoint == entryPointsMap.end() || input == settings_.entryPoints.end()) {
      return base::Errorf("undefined entry point '%s' for frontend %s", entryPointName,
                          frontendName);
    }
    const configuration::EntryPoint& entryPointSettings = input->second.Configuration;

    // The entry point is part of the key because middlewares and forwarder are built from its
    // settings, and the provider because backend names are resolved within one configuration.
    // Entry point http, provider file and hash abc give httpfileabc. Frontends with equal keys
    // share one chain, and a hit adds no second postponed step or health check.
    std::string key = entryPointName + providerName + *frontendHash;
    http::HandlerPtr handler;
    if (auto cached = backendsHandlers.find(key); cached != backendsHandlers.end()) {
      log::Debugf("Reusing backend %s [%s - %s - %s - %s]", frontend.Backend, entryPointName,
                  providerName, frontendName, *frontendHash);
      handler = cached->second;
    } else {
      log::Debugf("Creating backend %s", frontend.Backend);
      auto middle = buildMiddlewares(frontendName, frontend, config.Backends, entryPointName,
                                     entryPointSettings, providerName);
      if (!middle) {
        return middle.error();
      }
      if (middle->postConfig) {
        postConfigs.push_back(std::move(middle->postConfig));
      }

      // The response modifier goes into the forwarder, the innermost handler, so it sees the
      // backend's response before the balancer and the middlewares around it do.
      auto fwd = buildForwarder(entryPointName, entryPointSettings, frontendName, frontend,
                                std::move(middle->responseModifier), backend);
      if (!fwd) {
        return base::Errorf("failed to create the forwarder for frontend %s: %v", frontendName,
                            fwd.error());
      }

      // Called through the settings so that a replacement can supply the chain. It receives this
      // builder to reach the exported hooks.
      auto lb = settings_.BuildBalancerMiddlewares(*this, frontendName, frontend, backend,
                                                   std::move(*fwd));
      if (!lb) {
        return lb.error();
      }
      // Filed under the backend's name for the postponed steps. With try_emplace the first chain
      // stays when another frontend uses the same backend on this entry point. The handler must be
      // copied here, before it is moved into the frontend chain below.
      backendsHandlers.try_emplace(entryPointName + providerName + frontend.Backend, lb->handler);
      if (lb->healthCheck) {
        backendsHealthCheck[key] = std::move(lb->healthCheck);
      }
      handler = middlewares::NewChain(middle->handlers, std::move(lb->handler));
      // Stored before the path modifiers are added, because those belong to one route and must not
      // leak into another frontend that reuses the chain.
      backendsHandlers[key] = handler;
    }

    auto newServerRoute =
        buildServerRoute(*newEntryPoint->second, frontendName, frontend, hostResolver);
    if (!newServerRoute) {
      return newServerRoute.error();
    }
    handler = buildMatcherMiddlewares(*newServerRoute, std::move(handler));
    // Matchers can leave an error on the route even when parsing succeeded. Such a route gets no
    // handler, and the loop carries on with the next entry point.
    if (const auto& err = newServerRoute->Route->GetError()) {
      log::Errorf("Error building route: %s", *err);
    } else {
      newServerRoute->Route->Handler(std::move(handler));
    }
  }
  return postConfigs;
}

// Returns the route together with the path modifiers that parsing left in the same ServerRoute,
// which buildMatcherMiddlewares reads afterwards.
base::Result<types::ServerRoute> buildServerRoute(
    EntryPointTree& entryPoint, const std::string& frontendName, const types::Frontend& frontend,
    std::shared_ptr<rules::CNAMEFlattener> hostResolver) {
  types::ServerRoute serverRoute;
  std::shared_ptr<mux::Router> router = entryPoint.httpRouter->GetHandler();
  // Appended (and named) before any rule is parsed: a rule that fails leaves the route there
  // with the matchers added so far, no handler and priority 0.
  serverRoute.Route = router->NewRoute()->Name(frontendName);

  int32_t priority = 0;
  // The rules all work on one route, so a request has to satisfy every one of them. Parse also
  // gets a pointer to serverRoute, the only way its modifier fields are filled here.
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
    // Longer rules count as more specific. Host:a.com has 10 bytes and Path:/x has 7, so a
    // frontend with both gets priority 17, ahead of one that has the host rule alone.
    priority += static_cast<int32_t>(route.Rule.size());
  }
  // Zero and negative values count as unset and keep the computed sum.
  if (frontend.Priority > 0) {
    priority = frontend.Priority;
  }
  serverRoute.Route->Priority(priority);
  return serverRoute;
}

// Each step wraps the handler made so far, so the one added last sees the request first. With
// strip prefix /api and add prefix /v1, a request for /api/users becomes /users and then
// /v1/users. Changing the order of the blocks changes the path that the backend receives.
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
    // The value must split into exactly two parts, so ^/a/(.*) /b/$1 is accepted, but a pattern
    // that itself contains a space gives three. In that case the handler is left unwrapped and the
    // route works without the replacement.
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

// Collects into one result across all providers, so certificates that different providers give for
// the same entry point end up in the same map.
tls::EntryPointCertificates Builder::loadHTTPSConfiguration(
    const types::Configurations& configurations,
    const configuration::DefaultEntryPoints& defaultEntryPoints) const {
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

// Makes a new router on each call. An entry point unknown to the settings, or one without an
// internal router, simply gets no routes from its input.
std::shared_ptr<mux::Router> Builder::buildInternalRouter(const std::string& entryPointName) const {
  const configuration::GlobalConfiguration& globalConfiguration = settings_.globalConfiguration;
  auto internalMuxRouter = mux::NewRouter();
  internalMuxRouter->StrictSlash(!globalConfiguration.KeepTrailingSlash);
  internalMuxRouter->SkipClean(true);
  if (auto input = settings_.entryPoints.find(entryPointName);
      input != settings_.entryPoints.end() && input->second.InternalRouter) {
    input->second.InternalRouter->AddRoutes(*internalMuxRouter);
  }
  const auto& api = globalConfiguration.API;
  const auto& leadership = settings_.leadership;
  // Leadership routes are served only on the API's entry point. With a Web path of /admin they are
  // registered under /admin, otherwise at their own paths.
  if (leadership && api && api->EntryPoint == entryPointName) {
    const auto& web = globalConfiguration.Web;
    if (web && !web->Path.empty()) {
      configuration::router::WithPrefix(leadership, web->Path).AddRoutes(*internalMuxRouter);
    } else {
      leadership->AddRoutes(*internalMuxRouter);
    }
  }
  return internalMuxRouter;
}

// Joins the internal routes and the proxied traffic in one handler. When httpRouter is the tree's
// switcher, a reload can swap the router beneath it while this handler and its middlewares stay as
// they are.
http::HandlerPtr Builder::buildEntryPointHandler(
    const std::string& entryPointName, http::HandlerPtr httpRouter,
    const std::vector<middlewares::ChainedHandlerPtr>& serverMiddlewares) const {
  std::shared_ptr<mux::Router> internalMuxRouter = buildInternalRouter(entryPointName);
  // Using the not-found handler gives internal routes precedence over frontends: a request goes on
  // to the middlewares and the frontend router only after no internal route has matched.
  internalMuxRouter->NotFoundHandler =
      middlewares::NewChain(serverMiddlewares, std::move(httpRouter));
  return internalMuxRouter;
}

}  // namespace korvane::server
