#include "korvane/router/internal_router.h"

#include "korvane/log/log.h"
#include "korvane/metrics/prometheus.h"
#include "korvane/middlewares/auth/auth.h"
#include "korvane/middlewares/ip_whitelister.h"
#include "korvane/whitelist/ip.h"

namespace korvane::configuration::router {

namespace {

// The engine API (korvane/api) over a copy of the section: its configurations holder,
// statistics collector and recorder are those of the section the server is built from, so the
// routes show what the server reloads into and counts.
class apiRoutes final : public types::InternalRouter {
 public:
  explicit apiRoutes(api::Handler api) : api_(std::move(api)) {}
  void AddRoutes(mux::Router& router) override { api_.AddRoutes(router); }

 private:
  api::Handler api_;
};

// "/.well-known/acme-challenge/{token}" of the key-value cluster ACME manager (korvane/acme);
// without a cluster the section is gone by now and the ACME provider serves the route.
std::shared_ptr<types::InternalRouter> acmeRoutes(const acme::ACME& acme) {
  return acme.ChallengeRouter();
}

// The entry point's white list. Its X-Forwarded-For entries count only for the peers that the
// entry point's forwarded-header settings trust.
base::Result<middlewares::ChainedHandlerPtr> newIPWhiteLister(const EntryPoint& entryPoint) {
  const types::WhiteList& list = *entryPoint.WhiteList;
  whitelist::TrustedPeers trusted;
  if (list.UseXForwardedFor) {
    const auto& fh = entryPoint.ForwardedHeaders;
    auto peers = fh ? whitelist::NewTrustedPeers(fh->Insecure, fh->TrustedIPs)
                    : whitelist::NewTrustedPeers(false, {});
    if (!peers) {
      return peers.error();
    }
    trusted = std::move(*peers);
  }
  auto lister =
      middlewares::NewIPWhiteLister(list.SourceRange, list.UseXForwardedFor, std::move(trusted));
  if (!lister) {
    return lister.error();
  }
  return middlewares::ChainedHandlerPtr(std::move(*lister));
}

void addIfAny(InternalRouterAggregator& group, std::shared_ptr<types::InternalRouter> router) {
  if (router) {
    group.AddRouter(std::move(router));
  }
}

}  // namespace

void InternalRouterAggregator::AddRouter(std::shared_ptr<types::InternalRouter> router) {
  internalRouters.push_back(std::move(router));
}

void InternalRouterAggregator::AddRoutes(mux::Router& systemRouter) {
  for (const auto& r : internalRouters) {
    r->AddRoutes(systemRouter);
  }
}

void WithPrefix::AddRoutes(mux::Router& systemRouter) {
  if (PathPrefix.empty()) {
    Router->AddRoutes(*systemRouter.PathPrefix("/")->Subrouter());
    return;
  }
  mux::Router* sub = systemRouter.PathPrefix(PathPrefix)->Subrouter();
  sub->StrictSlash(true)->SkipClean(true);
  Router->AddRoutes(*sub);
}

void WithMiddleware::AddRoutes(mux::Router& systemRouter) {
  mux::Router* sub = systemRouter.PathPrefix("/")->Subrouter();
  router->AddRoutes(*sub);
  if (routerMiddlewares.empty()) {
    return;
  }
  // The walk visits a route before descending into it, so a router used as a route's handler
  // is wrapped as a whole and its own routes are not wrapped a second time. A route that only
  // holds a sub-router has no handler of its own to guard.
  (void)sub->Walk([this](mux::Route* route, mux::Router*, std::span<mux::Route* const>) {
    if (http::HandlerPtr h = route->GetHandler()) {
      route->Handler(middlewares::NewChain(routerMiddlewares, std::move(h)));
    }
    return base::Status();
  });
}

std::shared_ptr<InternalRouterAggregator> NewInternalRouterAggregator(
    GlobalConfiguration& globalConfiguration, const std::string& entryPointName,
    const ProviderAggregator* providers) {
  GlobalConfiguration& c = globalConfiguration;
  std::vector<middlewares::ChainedHandlerPtr> serverMiddlewares;
  auto ep = c.EntryPoints.find(entryPointName);
  if (ep != c.EntryPoints.end() && ep->second) {
    const EntryPoint& entryPoint = *ep->second;
    if (entryPoint.WhiteList) {
      auto ipWhitelistMiddleware = newIPWhiteLister(entryPoint);
      if (!ipWhitelistMiddleware) {
        log::Fatalf("Error creating whitelist middleware: %s", ipWhitelistMiddleware.error());
      } else {
        serverMiddlewares.push_back(std::move(*ipWhitelistMiddleware));
      }
    }
    if (entryPoint.Auth) {
      auto authMiddleware = middlewares::auth::NewAuthenticator(&*entryPoint.Auth, nullptr);
      if (!authMiddleware) {
        log::Fatalf("Error creating authenticator middleware: %s", authMiddleware.error());
      } else {
        serverMiddlewares.push_back(std::move(*authMiddleware));
      }
    }
  }

  auto router = std::make_shared<InternalRouterAggregator>();
  auto routerWithPrefix = std::make_shared<InternalRouterAggregator>();
  auto routerWithPrefixAndMiddleware = std::make_shared<InternalRouterAggregator>();

  if (c.Metrics && c.Metrics->Prometheus && c.Metrics->Prometheus->EntryPoint == entryPointName) {
    routerWithPrefixAndMiddleware->AddRouter(std::make_shared<metrics::PrometheusHandler>());
  }
  // PUT "/api/providers/{provider}": the route of the running REST provider itself.
  if (c.Rest && c.Rest->EntryPoint == entryPointName && providers != nullptr) {
    addIfAny(*routerWithPrefixAndMiddleware, providers->RestProvider());
  }
  if (c.API && c.API->EntryPoint == entryPointName) {
    c.API->PrepareStatistics();
    routerWithPrefixAndMiddleware->AddRouter(std::make_shared<apiRoutes>(*c.API));
  }
  if (c.Ping && c.Ping->EntryPoint == entryPointName) {
    // A copy shares the handler's state: it still answers 503 once the process terminates.
    routerWithPrefix->AddRouter(std::make_shared<ping::Handler>(*c.Ping));
  }
  if (c.ACME && c.ACME->HTTPChallenge && c.ACME->HTTPChallenge->EntryPoint == entryPointName) {
    addIfAny(*router, acmeRoutes(*c.ACME));
  }

  auto realRouterWithMiddleware = std::make_shared<WithMiddleware>(
      std::move(routerWithPrefixAndMiddleware), std::move(serverMiddlewares));
  if (c.Web && !c.Web->Path.empty()) {
    router->AddRouter(std::make_shared<WithPrefix>(std::move(routerWithPrefix), c.Web->Path));
    router->AddRouter(
        std::make_shared<WithPrefix>(std::move(realRouterWithMiddleware), c.Web->Path));
  } else {
    router->AddRouter(std::move(routerWithPrefix));
    router->AddRouter(std::move(realRouterWithMiddleware));
  }
  return router;
}

}  // namespace korvane::configuration::router
