// The engine's start-up of the ACME provider: built from the static configuration's ACME
// section, it joins the provider aggregator, answers HTTP-01 on the challenge entry point,
// serves TLS-ALPN-01 and on-demand certificates on its own entry point, shares that entry
// point's certificate store and, with host rules on, hears every configuration the server
// applies. With it, the inputs of the entry points that a start-up hands the server.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "korvane/configuration/configuration.h"
#include "korvane/configuration/provider_aggregator.h"
#include "korvane/provider/acme/provider.h"
#include "korvane/router/internal_router.h"
#include "korvane/server/server.h"

namespace korvane::server {

// The ACME provider of `global` (whose ACME section it takes over), added to `providers`; null
// without a section, in cluster mode, or when it fails to build or initialise (logged).
std::shared_ptr<provider::acme::Provider> AddACMEProvider(
    configuration::GlobalConfiguration& global, configuration::ProviderAggregator& providers);

// Gives entry point `name` what a start-up serves there besides its configuration (ACME's
// route, getters and store).
using EntryPointWiring =
    std::function<void(const std::string& name, EntryPoint& entryPoint,
                       configuration::router::InternalRouterAggregator& internalRouter)>;

// The inputs of every entry point of `global`: its configuration (the defaults when it has
// none) and its internal router (the REST route over `providers`, none when null), each handed
// to `wire`.
std::map<std::string, EntryPoint> NewEntryPoints(configuration::GlobalConfiguration& global,
                                                 const configuration::ProviderAggregator* providers,
                                                 const EntryPointWiring& wire);

// The provider's HTTP-01 route ("/.well-known/acme-challenge/{token}", answered from its store)
// as an internal router of an entry point.
std::shared_ptr<types::InternalRouter> NewChallengeRouter(
    std::shared_ptr<provider::acme::Provider> acme);

// Gives entry point `name` what the provider serves there: the challenge route, and on the
// ACME entry point the TLS-ALPN-01 getter, the on-demand getter and the shared certificate store.
void WireACMEEntryPoint(const std::shared_ptr<provider::acme::Provider>& acme,
                        const std::string& name, EntryPoint& entryPoint,
                        configuration::router::InternalRouterAggregator& internalRouter);

// With host rules on, every configuration the server applies goes to the provider.
void WireACMEServer(const std::shared_ptr<provider::acme::Provider>& acme, Server& server);

}  // namespace korvane::server
