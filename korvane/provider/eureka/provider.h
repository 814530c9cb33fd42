// The Eureka provider: every application of the service registry becomes a backend with one
// server per instance and a frontend routing the application's lower-cased name as a host,
// rendered through the stored template "templates/eureka.tmpl" (or the operator's file). The
// registry is read once before Provide returns, then again every RefreshSeconds. Its settings are
// in settings/settings.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvane/provider/base_provider.h"
#include "korvane/provider/eureka/settings/settings.h"
#include "korvane/types/dynamic.h"
#include "platform/base/chan.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/clients/eureka/registry.h"

namespace korvane::safe {
class Pool;
}  // namespace korvane::safe

namespace korvane::provider {
class LoopClock;
}  // namespace korvane::provider

namespace korvane::provider::eureka {

// The template functions, each of one instance.
std::string getPort(const ::eureka::InstanceInfo& instance);
std::string getProtocol(const ::eureka::InstanceInfo& instance);
int32_t getWeight(const ::eureka::InstanceInfo& instance);
std::string getInstanceID(const ::eureka::InstanceInfo& instance);

// The provider at work on its settings.
struct LiveProvider : Provider {
  // Retries reading the registry (with the job back-off) until one read has been sent, then
  // starts the refresh routine in `pool` and returns.
  base::Status Provide(base::Chan<types::ConfigMessage> configurationChan, safe::Pool& pool) const;
  base::Status provide(base::Chan<types::ConfigMessage> configurationChan, safe::Pool& pool,
                       LoopClock& clock) const;

  // The template's rendering of `applications`; a render or decoding failure is logged and
  // gives no configuration (nullopt) and no error.
  base::Result<std::optional<types::Configuration>> buildConfiguration(
      const std::vector<::eureka::Application>& applications) const;

  // The retry's notification.
  static void notify(const base::Error& err, base::Duration wait);
};

}  // namespace korvane::provider::eureka
