// The current dynamic configuration of a control node: the task of the dynamic-configuration
// service reassembles the parts that reach the node with a cluster provider of its own and
// keeps each provider's last non-empty configuration in the executor's holder, which the
// cluster API and the distributed features read.
#pragma once

#include <mutex>
#include <string>

#include "korvane/safe/safe.h"
#include "korvane/types/dynamic.h"
#include "pkg/distribution/receiver.h"
#include "pkg/exec/controller.h"

namespace quorvessa::exec {

using CurrentConfiguration = korvane::safe::Safe<korvane::types::Configurations>;

class DynamicConfigController final : public NoopController {
 public:
  DynamicConfigController(CurrentConfiguration& current, std::mutex& lock,
                          distribution::PartChan parts)
      : currentConfiguration_(current), currentConfigurationLock_(lock), parts_(std::move(parts)) {}

  // Applies every message the node's parts make until the task is to stop.
  base::Status Wait(const base::Context& ctx) override;

  // Sets the provider's entry to a configuration with at least one backend, frontend or TLS
  // configuration, and removes it otherwise. Readers keep the map they took unchanged.
  void updateConfiguration(const std::string& providerName,
                           const std::shared_ptr<korvane::types::Configuration>& configuration);

 private:
  CurrentConfiguration& currentConfiguration_;
  std::mutex& currentConfigurationLock_;
  distribution::PartChan parts_;
};

}  // namespace quorvessa::exec
