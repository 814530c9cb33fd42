// A key-value provider section (Consul, etcd, ZooKeeper, BoltDB) as a running provider: the
// aggregator initialises and starts it like any other; Init and Provide are the section's own.
// The store that Init opens outlives Provide (the watch routine reads it): its owner closes it
// once the pool that ran the provider has stopped.
#pragma once

#include <string>
#include <utility>

#include "korvane/provider/provider.h"
#include "platform/clients/kv/store.h"
#include "platform/reflect/json.h"

namespace korvane::provider::kv {

// A provider that keeps a store open until it is told to close it.
class StoreHolder {
 public:
  virtual ~StoreHolder() = default;
  // Closes the store (ending its watches and waiting for their threads); a provider whose Init
  // opened none has nothing to close.
  virtual void CloseStore() = 0;
};

template <class Settings>
class StoreProvider final : public ::korvane::provider::Provider, public StoreHolder {
 public:
  explicit StoreProvider(Settings settings) : settings_(std::move(settings)) {}

  base::Status Init(const types::Constraints& constraints) override {
    return settings_.Init(constraints);
  }
  base::Status Provide(base::Chan<types::ConfigMessage> configurationChan,
                       safe::Pool& pool) override {
    return settings_.Provide(std::move(configurationChan), pool);
  }
  std::string TypeName() const override { return base::TypeName<Settings>::Get(); }
  base::Result<std::string> MaskedSettings() const override {
    return reflect::MarshalJSON(settings_, reflect::JSONOptions{.maskCredentials = true});
  }
  void CloseStore() override {
    if (settings_.kvClient) {
      settings_.kvClient->Close();
    }
  }
  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
};

}  // namespace korvane::provider::kv
