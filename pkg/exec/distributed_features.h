// The control node's side of the cluster-wide rate limit: the token buckets of every frontend
// and source, answered question by question on each data node's rate-limit stream.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "druvel/ratelimit/ratelimit.h"
#include "druvel/ratelimit/ttlmap.h"
#include "pkg/api/core/quorvessa.h"
#include "pkg/distributed/ratelimit/ratelimit.h"
#include "pkg/distributed/ratelimit/stream.h"
#include "pkg/exec/controller.h"
#include "pkg/exec/dynamic_config.h"
#include "platform/base/clock.h"
#include "platform/orchestrator/clusterport.h"

namespace quorvessa::exec {

// The control node's end of one stream: questions come in, verdicts go out. Close ends the
// stream and the connection under it, so that the data node's pump ends too.
using ConnectClient = ratelimit::ConnectStream;

// The port of every data node's rate-limit endpoint.
inline constexpr int kRatelimitPort = 8484;

class DistributedFeaturesController final : public NoopController {
 public:
  // Sources per frontend.
  static constexpr int kSourcesPerFrontend = 65536;

  // `current` and `lock` are the executor's; null `current`: every question fails. Null
  // `clock`: the real one.
  DistributedFeaturesController(CurrentConfiguration* current, std::mutex* lock,
                                std::shared_ptr<base::Clock> clock = nullptr);

  // Every 5 s, opens a stream to each data node that has none, until the context ends; then
  // closes them all. Needs `cluster` and `credentials`.
  base::Status Wait(const base::Context& ctx) override;

  // Serves one stream until it ends; one verdict per question, in order; then closes it.
  void HandleConnection(ConnectClient& stream, const std::string& nodeID);
  // The verdict of one question: empty to pass, else the refusal text; an error when the
  // frontend's bucket set cannot be built.
  base::Result<std::string> Verdict(const ratelimit::ConsumeRequest& req);
  // The live entries of one frontend's map of sources.
  size_t SourcesOf(const std::string& frontend);

 private:
  using SourceMap = druvel::ratelimit::TtlMap<druvel::ratelimit::TokenBucketSet>;
  // Called with bucketLock held.
  base::Result<druvel::ratelimit::TokenBucketSet*> getBucketSet(
      const ratelimit::ConsumeRequest& req);

  // Opens a stream to each listed data node that has none.
  void connectDataNodes(const base::Context& ctx);

 public:
  std::shared_ptr<core::Quorvessa> cluster;
  std::shared_ptr<const qvorch::NodeCredentials> credentials;
  base::Duration tickPeriod = std::chrono::seconds(5);

 private:
  struct connection {
    std::shared_ptr<ConnectClient> stream;
    std::shared_ptr<std::atomic<bool>> ended;
    std::thread handler;
  };
  std::vector<connection> connections_;  // the Wait routine's own

  CurrentConfiguration* currentConfiguration;
  std::mutex* currentConfigurationLock;
  std::shared_ptr<base::Clock> clock_;
  // Taken before currentConfigurationLock, never while holding it.
  std::mutex bucketLock;
  std::map<std::string, SourceMap, std::less<>> ttlmaps;  // under bucketLock
  std::mutex connectedLock;
  std::set<std::string, std::less<>> connectedClients;
};

// Serves the data node's rate-limit server on ":8484" to control nodes until the context ends.
class DistributedFeaturesDatanodeController final : public NoopController {
 public:
  DistributedFeaturesDatanodeController(std::shared_ptr<ratelimit::Server> server,
                                        std::shared_ptr<const qvorch::NodeCredentials> credentials)
      : ratelimitServer(std::move(server)), credentials_(std::move(credentials)) {}
  base::Status Wait(const base::Context& ctx) override;

  const std::shared_ptr<ratelimit::Server> ratelimitServer;
  std::string listenAddress = "[::]:8484";

 private:
  std::shared_ptr<const qvorch::NodeCredentials> credentials_;
};

}  // namespace quorvessa::exec
