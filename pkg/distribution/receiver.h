// The node's half of the road. The delivery helpers turn a config-message task into one part
// and hand it over on the part channel; the receiver, the cluster provider, is the proxy
// engine's provider of a node in the cluster: parts of one creation time are gathered until all
// of them are there, turned back into the provider's message and sent on. The last message of
// every provider is kept as a deep copy and sent again first by every new Provide, so a proxy
// server that starts anew finds what its predecessor had.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "korvane/provider/base_provider.h"
#include "korvane/provider/provider.h"
#include "pkg/distribution/format.h"
#include "platform/base/chan.h"
#include "platform/base/context.h"
#include "platform/orchestrator/executor.h"

namespace quorvessa::distribution {

namespace v1 = qvorch::v1;

// The part of a config-message task: its header from the task's own labels ("created-at",
// "number-of-parts"; now and one part when absent or unreadable, with a warning), its chunks
// read from the referenced secrets and configs in reference order; without references, one
// element naming the provider at the end of the service's name. None, after logging why, when
// a reference cannot be read or decoded.
ChunkedElementsPart initConfigMessage(const v1::Task& task);
std::shared_ptr<ChunkedElementsPart> ReadPart(const v1::Task& task,
                                              const qvorch::exec::ConfigGetter& configs,
                                              const qvorch::exec::SecretGetter& secrets);
// The part that makes nodes forget a provider: one element of chunk number 1 naming it.
std::shared_ptr<ChunkedElementsPart> CleanPart(const std::string& provider);

// Waits until the node's reader takes the part or `ctx` ends; false when it ended first.
bool HandOver(const PartChan& parts, std::shared_ptr<const ChunkedElementsPart> part,
              const base::Context& ctx);

class Provider final : public korvane::provider::Provider {
 public:
  explicit Provider(PartChan parts) : ConfigPartsChan(std::move(parts)) {}

  base::Status Init(const korvane::types::Constraints& constraints) override;
  // Waits for the loop of an earlier call to return, sends every saved message, then starts
  // the loop in `pool`. Never fails.
  base::Status Provide(base::Chan<korvane::types::ConfigMessage> configurationChan,
                       korvane::safe::Pool& pool) override;
  std::string TypeName() const override { return "*provider.Provider"; }
  // The providers whose last message holds a configuration (backends, frontends or TLS): what a
  // new Provide replays for the server to take into force. Safe from any thread.
  std::set<std::string> ConfiguredProviders() const;
  base::Result<std::string> MaskedSettings() const override;

  korvane::provider::BaseProvider BaseProvider;
  PartChan ConfigPartsChan;

 private:
  void loop(const base::Chan<korvane::types::ConfigMessage>& out, const base::Chan<bool>& stop);
  void storeMessage(const korvane::types::ConfigMessage& msg);
  base::Result<korvane::types::ConfigMessage> createConfigMessage(
      const std::vector<std::shared_ptr<const ChunkedElementsPart>>& parts) const;

  // Touched by one loop, or by the replay of the Provide that precedes it.
  std::map<int64_t, std::vector<std::shared_ptr<const ChunkedElementsPart>>> configs;
  std::optional<std::map<std::string, korvane::types::ConfigMessage>> savedConfigs;

  mutable std::mutex mutex_;
  std::condition_variable loopEnded_;
  bool loopRunning_ = false;          // guarded by mutex_
  std::set<std::string> configured_;  // guarded by mutex_
};

}  // namespace quorvessa::distribution
