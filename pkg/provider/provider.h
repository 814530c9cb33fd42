// The cluster provider: the proxy engine's provider of a node in the cluster. Configuration
// parts arrive on its part channel from the node's configuration-delivery tasks; parts of one
// creation time are gathered until all of them are there, turned back into the provider's
// message and sent on. The last message of every provider is kept as a deep copy and sent again
// first by every new Provide, so a proxy server that starts anew finds what its predecessor
// had.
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
#include "pkg/api/core/quorvessa.h"
#include "platform/base/chan.h"

namespace quorvessa::provider {

// One delivered part of a configuration message; not changed once handed over.
struct ChunkedElementsPart {
  std::vector<core::ChunkedElement> Chunks;
  int64_t CreatedAt = 0;  // Unix nanoseconds, shared by the parts of one message
  int64_t NbParts = 1;
};

// Written by the delivery tasks, read by one provider loop at a time.
using PartChan = base::Chan<std::shared_ptr<const ChunkedElementsPart>>;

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

}  // namespace quorvessa::provider
