// The control node's half of the road: the gate that drops repeats and lets each provider
// through at most once per period, and the publisher that cuts what passes into chunks, stores
// them in the cluster and announces them with the provider's config-message service.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvane/types/dynamic.h"
#include "pkg/api/core/cluster_client.h"
#include "pkg/channels/throttle.h"
#include "pkg/distribution/format.h"
#include "platform/base/chan.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"

namespace korvane::safe {
class Pool;
}

namespace quorvessa::distribution {

namespace v1 = qvorch::v1;

// Between the providers and the publisher, for one providers runner. A message equal to the
// provider's last released one, or one without backend, frontend and TLS collections, is
// dropped; the rest enter the provider's throttle, which releases the first at once and then
// at most one per period, the newest pending message winning. Released messages come out of
// Released(), unbuffered, one at a time.
class Gate {
 public:
  explicit Gate(base::Duration period) : period_(period) {}
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Called from one routine. A provider's first message makes its throttle, on `ctx`, and its
  // listener, in `pool`, which ends with the pool.
  void Offer(const base::Context& ctx, korvane::safe::Pool& pool,
             korvane::types::ConfigMessage msg);
  const base::Chan<korvane::types::ConfigMessage>& Released() const { return released_; }
  // Stops every provider's throttle.
  void Stop();

 private:
  struct ProviderRecord {
    std::optional<korvane::types::ConfigMessage> currentConfiguration;
    std::unique_ptr<channels::ThrottleChannel<korvane::types::ConfigMessage>> throttle;
  };
  std::shared_ptr<ProviderRecord> initConfigMessageListener(const base::Context& ctx,
                                                            korvane::safe::Pool& pool,
                                                            const std::string& providerName);

  const base::Duration period_;
  base::Chan<korvane::types::ConfigMessage> released_;
  std::mutex configurationsLock_;  // each single read or write of configurations_
  std::map<std::string, std::shared_ptr<ProviderRecord>> configurations_;
};

// Publishes provider configurations over the cluster client. Keeps nothing in memory: a
// publication finds the previous one by annotation names and labels. Its callers publish from
// one routine, one message at a time: the chunk-ID lists are read, changed and written without
// a lock.
class Publisher {
 public:
  explicit Publisher(std::shared_ptr<core::ClusterClient> client, ConfigChunker chunker = {100, 1})
      : client_(std::move(client)), chunker_(chunker) {}

  const ConfigChunker& chunker() const { return chunker_; }

  // Publishes the message to every node: its chunks as configs, its TLS configurations as
  // secrets, and a new config-message service of the provider that references them. The ID
  // of that service; empty, with nothing done, for an empty provider name.
  base::Result<std::string> UpdateDynamicConfiguration(const korvane::types::ConfigMessage& msg);
  // The chunk configs every chunk-ID list names, then the lists; failures are logged.
  base::Status RemoveConfigMessageConfigs();
  // Every provider's TLS secrets.
  base::Status RemoveConfigMessageSecrets();
  // Every provider's config-message service.
  base::Status RemoveConfigMessageServices();

 private:
  base::Status removeConfigMessage(const std::string& provider);
  base::Result<std::vector<std::string>> createConfigsFromChunks(
      const std::vector<ChunkedElement>& elements);
  void storeConfigForChunkIDs(const std::string& provider, std::vector<std::string> newIDs);
  base::Result<std::vector<std::string>> getChunkConfigList(const std::string& provider);
  base::Status storeChunkConfigList(const std::string& provider, std::string data);
  void removeConfigList(const std::vector<std::string>& ids);
  base::Result<std::vector<std::string>> createSecretsFromChunks(
      const std::string& provider, const std::vector<ChunkedElement>& elements);
  base::Result<std::vector<std::string>> getAllChunkConfigList();

  std::shared_ptr<core::ClusterClient> client_;
  ConfigChunker chunker_;
};

// Every occurrence of `id` dropped, the rest in order.
std::vector<std::string> removeIDFromConfigList(std::vector<std::string> ids,
                                                const std::string& id);
std::vector<v1::ResourceReference> initConfigMessageResourceReference(
    const std::vector<std::string>& configIDs, const std::vector<std::string>& secretIDs);

}  // namespace quorvessa::distribution
