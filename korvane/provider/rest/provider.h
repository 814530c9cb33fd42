// The REST provider: a client PUTs a whole dynamic configuration as JSON on
// "/api/providers/rest" (or the deprecated "/api/providers/web") and the proxy server takes it
// as the configuration of the provider "web". One LiveProvider object is at the same time the
// provider that the aggregator starts and the internal router that the entry point named by its
// settings mounts, so the route sends on the channel that Provide kept. Its settings are in
// settings/settings.h.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "korvane/provider/provider.h"
#include "korvane/provider/rest/settings/settings.h"
#include "korvane/types/dynamic.h"
#include "platform/reflect/reflect.h"

namespace korvane::provider::rest {

// A request body larger than this is refused (413) and nothing is sent.
inline constexpr size_t kMaxBodyBytes = 16 << 20;

class LiveProvider final : public provider::Provider,
                           public types::InternalRouter,
                           public std::enable_shared_from_this<LiveProvider> {
 public:
  explicit LiveProvider(rest::Provider settings) : settings_(std::move(settings)) {}

  // The global constraints are not used.
  base::Status Init(const types::Constraints& constraints) override;
  // Keeps the channel and returns at once. Until then the route answers 503.
  base::Status Provide(base::Chan<types::ConfigMessage> configurationChan,
                       safe::Pool& pool) override;
  std::string TypeName() const override;
  base::Result<std::string> MaskedSettings() const override;

  // PUT "/api/providers/{provider}". The provider must be exactly "rest" or "web" (400 with a
  // fixed text otherwise); the body is decoded as a Configuration (400 with the error), sent
  // under "web" once the proxy server takes it, and echoed as JSON with 200.
  void AddRoutes(mux::Router& router) override;

  const rest::Provider& settings() const { return settings_; }

 private:
  std::optional<base::Chan<types::ConfigMessage>> channel() const;

  const rest::Provider settings_;
  mutable std::mutex mutex_;  // guards configurationChan_
  std::optional<base::Chan<types::ConfigMessage>> configurationChan_;
};

}  // namespace korvane::provider::rest
