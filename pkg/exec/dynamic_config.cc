/*
 * Keeps the shared configuration map in step with the parts that reach the node. Wait runs a
 * provider over the part channel and hands each message to updateConfiguration, which copies the
 * held map, changes one provider's entry and sets the copy in its place.
 */
#include "pkg/exec/dynamic_config.h"

#include "korvane/log/log.h"
#include "korvane/safe/pool.h"

namespace quorvessa::exec {

namespace log = korvane::log;
using korvane::types::ConfigMessage;

base::Status DynamicConfigController::Wait(const base::Context& ctx) {
  distribution::Provider p(parts_);
  base::Chan<ConfigMessage> messages;
  auto pool = korvane::safe::NewPool(ctx);
  if (auto st = p.Provide(messages, *pool); !st) {
    log::Errorf("Could not start provider configuration: %v", st.error());
    pool->Cleanup();
    // A provider that cannot start is logged, and the task still ends without an error.
    return base::Ok();
  }
  for (bool done = false; !done;) {
    base::Select()
        .Recv(ctx.Done(), [&](std::optional<base::Unit>) { done = true; })
        .Recv(messages,
              [&](std::optional<ConfigMessage> m) {
                if (m) {
                  updateConfiguration(m->ProviderName, m->Configuration);
                }
              })
        .Wait();
  }
  pool->Cleanup();
  return base::Ok();
}

void DynamicConfigController::updateConfiguration(
    const std::string& providerName,
    const std::shared_ptr<korvane::types::Configuration>& configuration) {
  // Held from Get to Set: two updates working from the same map would otherwise lose one of the
  // two entries.
  std::lock_guard lock(currentConfigurationLock_);
  korvane::types::Configurations next;
  if (auto held = currentConfiguration_.Get()) {
    next = *held;
  } else {
    log::Errorf("Unable to get current configuration in Dynamic Config controller");
    next.MakeEmpty();
  }
  if (configuration != nullptr &&
      (!configuration->Backends.empty() || !configuration->Frontends.empty() ||
       !configuration->TLS.empty())) {
    next.insert_or_assign(providerName, *configuration);
  } else {
    next.erase(providerName);
  }
  currentConfiguration_.Set(std::move(next));
}

}  // namespace quorvessa::exec
