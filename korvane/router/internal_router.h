// korvane/router: which internal routes an entry point carries (metrics, the REST
// provider, the API, ping, the ACME HTTP-01 challenge), in which order, under which path prefix,
// and which of them sit behind the entry point's white list and authentication. The caller of
// the proxy server builds one aggregator per entry point and hands it over as the entry point's
// InternalRouter; the server lets it add its routes to the entry point's internal router once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "korvane/configuration/configuration.h"
#include "korvane/configuration/provider_aggregator.h"
#include "korvane/middlewares/chain/chain.h"
#include "korvane/types/dynamic.h"
#include "mux/mux.h"

namespace korvane::configuration::router {

// A list of internal routers that add their routes to one router, in list order.
class InternalRouterAggregator final : public types::InternalRouter {
 public:
  // Appends `router` at the end of the list.
  void AddRouter(std::shared_ptr<types::InternalRouter> router);
  void AddRoutes(mux::Router& systemRouter) override;

  const std::vector<std::shared_ptr<types::InternalRouter>>& Routers() const {
    return internalRouters;
  }

 private:
  std::vector<std::shared_ptr<types::InternalRouter>> internalRouters;
};

// Mounts `Router` on a sub-router for "/" or, with a prefix, for that path prefix with strict
// slash on and path cleaning off: the routes' own paths are then relative to the prefix.
struct WithPrefix final : types::InternalRouter {
  WithPrefix(std::shared_ptr<types::InternalRouter> router, std::string pathPrefix)
      : Router(std::move(router)), PathPrefix(std::move(pathPrefix)) {}
  void AddRoutes(mux::Router& systemRouter) override;

  std::shared_ptr<types::InternalRouter> Router;
  std::string PathPrefix;  // empty: none
};

// Mounts `router` on a sub-router for "/" and puts the middlewares, in order, in front of every
// route it added (those of nested sub-routers included), each route once. A route in error keeps
// its handler.
class WithMiddleware final : public types::InternalRouter {
 public:
  WithMiddleware(std::shared_ptr<types::InternalRouter> router,
                 std::vector<middlewares::ChainedHandlerPtr> routerMiddlewares)
      : router(std::move(router)), routerMiddlewares(std::move(routerMiddlewares)) {}
  void AddRoutes(mux::Router& systemRouter) override;

 private:
  std::shared_ptr<types::InternalRouter> router;
  std::vector<middlewares::ChainedHandlerPtr> routerMiddlewares;
};

// The internal routes of `entryPointName`, which must be one of the configuration's entry
// points: the ACME challenge (never prefixed or guarded), then ping (under the web path when one
// is set), then metrics, the REST provider and the API (under the web path, guarded by the entry
// point's white list and authentication). A white list or authenticator that cannot be built is
// reported at the fatal level ("Error creating whitelist middleware: %s", "Error creating
// authenticator middleware: %s"). The REST provider's route is that of the running provider in
// `providers`, the aggregator built from the same configuration (null: no REST route). The API
// routes read the section's statistics collector and recorder, which are made here in the
// caller's configuration when unset: the server built from it afterwards feeds the same ones.
std::shared_ptr<InternalRouterAggregator> NewInternalRouterAggregator(
    GlobalConfiguration& globalConfiguration, const std::string& entryPointName,
    const ProviderAggregator* providers = nullptr);

}  // namespace korvane::configuration::router
