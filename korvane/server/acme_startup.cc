/*
 * Builds the server's entry points and connects the ACME provider to them. AddACMEProvider yields
 * the provider or null, and the two Wire functions accept null and then do nothing, so callers
 * need no check of their own. NewEntryPoints calls a wiring hook for each entry point, whose
 * parameters match those of WireACMEEntryPoint after the provider.
 */
#include "korvane/server/acme_startup.h"

#include "korvane/log/log.h"
#include "mux/mux.h"

namespace korvane::server {

namespace {

// The provider's HTTP-01 route as an internal router of the challenge entry point.
struct ChallengeRouter final : types::InternalRouter {
  explicit ChallengeRouter(std::shared_ptr<provider::acme::Provider> p) : acme(std::move(p)) {}
  void AddRoutes(mux::Router& router) override { acme->AddRoutes(router); }
  // Shared ownership keeps the provider alive for as long as the router exists.
  std::shared_ptr<provider::acme::Provider> acme;
};

}  // namespace

std::map<std::string, EntryPoint> NewEntryPoints(configuration::GlobalConfiguration& global,
                                                 const configuration::ProviderAggregator* providers,
                                                 const EntryPointWiring& wire) {
  std::map<std::string, EntryPoint> entryPoints;
  for (const auto& [name, configured] : global.EntryPoints) {
    EntryPoint input;
    // An entry point listed without a configuration gets a default one.
    input.Configuration = configured.value_or(configuration::EntryPoint());
    auto internalRouter =
        configuration::router::NewInternalRouterAggregator(global, name, providers);
    // Runs before the aggregator is moved into input, while the hook can still add routers to it
    // and change the entry point.
    wire(name, input, *internalRouter);
    input.InternalRouter = std::move(internalRouter);
    entryPoints.emplace(name, std::move(input));
  }
  return entryPoints;
}

std::shared_ptr<types::InternalRouter> NewChallengeRouter(
    std::shared_ptr<provider::acme::Provider> acme) {
  return std::make_shared<ChallengeRouter>(std::move(acme));
}

std::shared_ptr<provider::acme::Provider> AddACMEProvider(
    configuration::GlobalConfiguration& global, configuration::ProviderAggregator& providers) {
  auto acme = global.InitACMEProvider();
  if (!acme) {
    log::Errorf("Unable to initialize ACME provider: %v", acme.error().Message());
    return nullptr;
  }
  // Success with a null pointer means there is no provider to add, which is not an error and is
  // not logged.
  if (!*acme) {
    return nullptr;
  }
  if (auto st = providers.AddProvider(*acme); !st) {
    log::Errorf("Error initializing provider %s: %v", (*acme)->TypeName(), st.error().Message());
    return nullptr;
  }
  return *acme;
}

void WireACMEEntryPoint(const std::shared_ptr<provider::acme::Provider>& acme,
                        const std::string& name, EntryPoint& entryPoint,
                        configuration::router::InternalRouterAggregator& internalRouter) {
  if (!acme) {
    return;
  }
  // Tested before the provider's own entry point, because the two may differ. With EntryPoint
  // "https" and the HTTP challenge on "http", "http" gets the router and leaves at the next check,
  // while "https" skips the router and gets the rest.
  if (acme->HTTPChallenge && acme->HTTPChallenge->EntryPoint == name) {
    log::Debugf("Add acme router on %s", name);
    internalRouter.AddRouter(NewChallengeRouter(acme));
  }
  if (name != acme->EntryPoint) {
    return;
  }
  // The getter is installed only when TLS is the sole challenge configured; an HTTP or DNS
  // challenge takes precedence.
  if (acme->TLSChallenge && !acme->HTTPChallenge && !acme->DNSChallenge) {
    entryPoint.TLSALPNGetter = [acme](const std::string& domain) {
      return acme->GetTLSALPNCertificate(domain);
    };
  }
  if (acme->OnDemand) {
    entryPoint.OnDemandListener = [acme](const std::string& domain) {
      return acme->ListenRequest(domain);
    };
  }
  // A store that is already set is kept. Either way the entry point and the provider end up
  // sharing one store.
  if (!entryPoint.CertificateStore) {
    entryPoint.CertificateStore = std::make_shared<tls::CertificateStore>();
  }
  acme->SetCertificateStore(entryPoint.CertificateStore);
}

void WireACMEServer(const std::shared_ptr<provider::acme::Provider>& acme, Server& server) {
  if (!acme || !acme->OnHostRule) {
    return;
  }
  // Set before the listener is registered, so no configuration reaches the provider through it
  // before the channel is in place.
  acme->SetConfigListenerChan(base::Chan<types::Configuration>());
  server.AddListener(
      [acme](const types::Configuration& config) { acme->ListenConfiguration(config); });
}

}  // namespace korvane::server
