// The configuration-delivery tasks of every node. A config-message task reads the chunks its
// task references and hands them to the node's reader as one part; the cleaner hands over an
// empty part for each provider the deployed configuration does not enable, so that nodes forget
// the configurations of providers that were switched off.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "pkg/distribution/receiver.h"
#include "pkg/exec/controller.h"

namespace quorvessa::exec {

using distribution::ChunkedElementsPart;
using distribution::HandOver;
using distribution::PartChan;

class ConfigurationMessageController final : public NoopController {
 public:
  ConfigurationMessageController(v1::Task task, PartChan parts,
                                 const qvorch::exec::ConfigGetter& configs,
                                 const qvorch::exec::SecretGetter& secrets)
      : task_(std::move(task)), parts_(std::move(parts)), configs_(configs), secrets_(secrets) {}

  // Builds one part and hands it over; a reference it cannot read or decode is logged and
  // nothing is handed over. Always succeeds.
  base::Status Start(const base::Context& ctx) override;
  // Until the task is to stop.
  base::Status Wait(const base::Context& ctx) override;

  // The part's header: now and one part, unless the task's own labels say otherwise.
  ChunkedElementsPart initConfigMessage() const;

 private:
  v1::Task task_;
  PartChan parts_;
  const qvorch::exec::ConfigGetter& configs_;
  const qvorch::exec::SecretGetter& secrets_;
  std::atomic<bool> init_ = false;
};

class ConfigurationMessageCleanerController final : public NoopController {
 public:
  ConfigurationMessageCleanerController(v1::Task task, PartChan parts)
      : task_(std::move(task)), parts_(std::move(parts)) {}

  base::Status Start(const base::Context& ctx) override;
  // Returns at once: the task completes.
  base::Status Wait(const base::Context& ctx) override;

 private:
  v1::Task task_;
  PartChan parts_;
  std::atomic<bool> init_ = false;
};

// The providers whose configuration the payload (the JSON of the deployed provider
// configuration) does not enable; an undecodable payload enables none.
std::vector<std::string> DisabledProviders(std::string_view payload);

}  // namespace quorvessa::exec
