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
#include "platform/reflect/json.h"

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

// The aggregator of every provider section present, in this order whatever the order in the
// source: Docker, Marathon, File, Rest, Consul, ConsulCatalog, Etcd, Zookeeper, Boltdb,
// Kubernetes, Mesos, Eureka, ECS, Rancher, DynamoDB, ServiceFabric. A provider whose Init fails
// is logged ("Error initializing provider %T: %v") and left out.
std::shared_ptr<ProviderAggregator> NewProviderAggregator(
    const GlobalConfiguration& globalConfiguration);

// A provider section as a provider: Init appends the constraints of the template-driven
// providers, Provide is the record's own where it has one, TypeName and MaskedSettings come from
// the section's record.
template <class Settings>
class SectionProvider final : public provider::Provider {
 public:
  explicit SectionProvider(Settings settings) : settings_(std::move(settings)) {}
  base::Status Init(const types::Constraints& constraints) override {
    if constexpr (std::is_base_of_v<provider::BaseProvider, Settings>) {
      return settings_.Init(constraints);
    } else {
      return base::Ok();
    }
  }
  // SEAM: the watch of the providers without a Provide of their own (korvane/provider/<name>)
  // is not built yet; starting such a section reports that, and the server runs on without its
  // configurations.
  base::Status Provide(base::Chan<types::ConfigMessage> configurationChan,
                       safe::Pool& pool) override {
    if constexpr (requires { settings_.Provide(configurationChan, pool); }) {
      return settings_.Provide(std::move(configurationChan), pool);
    } else {
      return base::Errorf("provider %s is not available in this build", TypeName());
    }
  }
  std::string TypeName() const override { return base::TypeName<Settings>::Get(); }
  base::Result<std::string> MaskedSettings() const override {
    return reflect::MarshalJSON(settings_, reflect::JSONOptions{.maskCredentials = true});
  }
  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
};

// How the start line of every provider is written: the masked settings ("Unable to marshal
// provider conf %T with error: %v" at debug level and no text when they cannot be rendered),
// then "Starting provider %T %s".
void logProviderStart(const provider::Provider& p);

}  // namespace korvane::configuration
