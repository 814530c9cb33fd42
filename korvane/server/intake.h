// korvane/server intake: the way of a provider's configuration into the server. The provider's
// start, the intake loop, the pre-load step (defaults, empty and unchanged configurations
// dropped), one throttle per provider (an unbuffered input, a ring of one where the newest
// message wins, at most one publication per interval), whose publications go to the reload loop
// of the lifecycle. Owned by the lifecycle.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvane/provider/provider.h"
#include "korvane/safe/pool.h"
#include "korvane/safe/safe.h"
#include "korvane/server/builder.h"
#include "platform/base/chan.h"
#include "platform/base/duration.h"
#include "platform/base/waitgroup.h"

namespace korvane::server {

// Waits out one throttle interval; false when `stop` fired first.
using throttleWaitFunc = std::function<bool(base::Duration interval, const base::Chan<bool>& stop)>;
bool waitThrottleInterval(base::Duration interval, const base::Chan<bool>& stop);

// The defaults of every backend's balancer: an invalid method becomes "wrr" (keeping its
// stickiness), the deprecated Sticky becomes a Stickiness with the cookie "_KORVANE_BACKEND".
void configureBackends(reflect::Map<std::optional<types::Backend>>& backends);

// The intake of one server. The settings, the pool and the configurations in force are the
// lifecycle's; they outlive it.
class ProviderIntake {
 public:
  ProviderIntake(const BuilderSettings& settings, std::shared_ptr<safe::Pool> routinesPool,
                 std::shared_ptr<safe::Safe<types::Configurations>> currentConfigurations);
  ProviderIntake(const ProviderIntake&) = delete;
  ProviderIntake& operator=(const ProviderIntake&) = delete;

  // Where the provider sends its configurations.
  const base::Chan<types::ConfigMessage>& Input() const { return configurationChan_; }
  // What the throttles publish, for the reload loop.
  const base::Chan<types::ConfigMessage>& Validated() const { return configurationValidatedChan_; }

  // Starts `provider` (none: nothing) on a routine outside the pool: Provide starts its lasting
  // work in the pool itself. Joined by Close.
  void StartProvider(std::shared_ptr<provider::Provider> provider);
  // Closes both channels and waits for the provider's Provide. The pool must have stopped.
  void Close();

  // How a throttle waits out its interval; tests drive it by hand. Set before any message.
  void SetThrottleWait(throttleWaitFunc wait) { throttleWait_ = std::move(wait); }

  // --- the steps, each run on a routine of the pool ---
  void listenProviders(const base::Chan<bool>& stop);
  void preLoadConfiguration(const types::ConfigMessage& configMsg);
  void defaultConfigurationValues(types::Configuration* configuration) const;
  void configureFrontends(reflect::Map<std::optional<types::Frontend>>& frontends) const;
  // The names that are entry points of the server and those that are not, in input order.
  std::pair<std::vector<std::string>, std::vector<std::string>> filterEntryPoints(
      const std::vector<std::string>& entryPoints) const;
  void throttleProviderConfigReload(base::Duration throttle,
                                    base::Chan<types::ConfigMessage> publish,
                                    base::Chan<types::ConfigMessage> in,
                                    const base::Chan<bool>& stop);

 private:
  const BuilderSettings& settings_;
  std::shared_ptr<safe::Pool> routinesPool_;
  std::shared_ptr<safe::Safe<types::Configurations>> currentConfigurations_;
  base::Chan<types::ConfigMessage> configurationChan_{100};
  base::Chan<types::ConfigMessage> configurationValidatedChan_{100};
  // Per provider, the input of its throttle; on the intake routine only.
  std::map<std::string, base::Chan<types::ConfigMessage>> providerConfigUpdateMap_;
  // Per provider, the configuration of the newest message that entered its throttle: a
  // message equal to it is dropped before the throttle.
  std::map<std::string, std::shared_ptr<const types::Configuration>> lastThrottled_;
  throttleWaitFunc throttleWait_ = waitThrottleInterval;
  base::WaitGroup providerRoutine_;  // the provider's Provide
};

}  // namespace korvane::server
