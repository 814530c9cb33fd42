// The provider aggregator: the provider sections of the static configuration as one provider.
// Every configured provider is initialised with the global constraints and, when started, runs
// in a protected routine of its own on the shared configuration channel. The engine's command
// and the providers runner of a control node build it and hand it on as their provider.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "korvane/configuration/configuration.h"
#include "korvane/provider/provider.h"
#include "korvane/provider/rest/provider.h"
#include "korvane/provider/section_provider.h"

namespace korvane::configuration {

class ProviderAggregator final : public provider::Provider {
 public:
  // Initialises `p` with the aggregator's constraints and appends it; an Init error is returned
  // and the list stays as it was.
  base::Status AddProvider(std::shared_ptr<provider::Provider> p);

  base::Status Init(const types::Constraints& constraints) override;
  // Logs each provider's start line and starts its Provide in a recovering routine of its own,
  // in list order; returns once every one of them has returned (a Provide that retries ends
  // when the pool's context ends or the channel closes). A provider that fails to start is
  // logged and the others go on.
  base::Status Provide(base::Chan<types::ConfigMessage> configurationChan,
                       safe::Pool& pool) override;
  std::string TypeName() const override { return "configuration.ProviderAggregator"; }
  // Closes what the providers keep open past their Provide: the stores of the key-value
  // providers, whose watch threads end and are waited for. Called once the pool that ran the
  // providers has stopped; they are not started again.
  void Close();

  const std::vector<std::shared_ptr<provider::Provider>>& Providers() const { return providers; }
  // The running REST provider, which is also the internal router of its entry point; null
  // without a Rest section.
  const std::shared_ptr<provider::rest::LiveProvider>& RestProvider() const { return rest; }

 private:
  friend std::shared_ptr<ProviderAggregator> NewProviderAggregator(
      const GlobalConfiguration& globalConfiguration);

  std::vector<std::shared_ptr<provider::Provider>> providers;
  std::shared_ptr<provider::rest::LiveProvider> rest;
  types::Constraints constraints;
};

// The aggregator of every provider section present, in the order of the registered providers
// (providers.h) whatever the order in the source: Docker, Marathon, File, Rest, Consul,
// ConsulCatalog, Etcd, Zookeeper, Boltdb, Kubernetes, Mesos, Eureka, ECS, Rancher, DynamoDB,
// ServiceFabric. A provider whose Init fails is logged ("Error initializing provider %T: %v")
// and left out.
std::shared_ptr<ProviderAggregator> NewProviderAggregator(
    const GlobalConfiguration& globalConfiguration);

// The section adapter the providers' rooms register their sections with.
using provider::SectionProvider;

// How the start line of every provider is written: the masked settings ("Unable to marshal
// provider conf %T with error: %v" at debug level and no text when they cannot be rendered),
// then "Starting provider %T %s".
void logProviderStart(const provider::Provider& p);

}  // namespace korvane::configuration
