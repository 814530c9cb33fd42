// The control node's side of the cluster-wide rate limit: the token buckets of every frontend
// and source, answered question by question on each data node's rate-limit stream.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "druvel/ratelimit/ratelimit.h"
#include "druvel/ratelimit/ttlmap.h"
#include "pkg/distributed/ratelimit/ratelimit.h"
#include "pkg/exec/controller.h"
#include "pkg/exec/dynamic_config.h"
#include "platform/base/clock.h"

namespace quorvessa::exec {

// The control node's end of one stream: questions come in, verdicts go out. Close ends the
// stream and the connection under it, so that the data node's pump ends too.
class ConnectClient {
 public:
  virtual ~ConnectClient() = default;
  virtual base::Result<ratelimit::ConsumeRequest> Recv() = 0;
  virtual base::Status Send(const ratelimit::ConsumeResponse& resp) = 0;
  virtual void Close() = 0;
};

class DistributedFeaturesController final : public NoopController {
 public:
  // Sources per frontend.
  static constexpr int kSourcesPerFrontend = 65536;

  // `current` and `lock` are the executor's; null `current`: every question fails. Null
  // `clock`: the real one.
  DistributedFeaturesController(CurrentConfiguration* current, std::mutex* lock,
                                std::shared_ptr<base::Clock> clock = nullptr);

  // Serves one stream until it ends; one verdict per question, in order.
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

  CurrentConfiguration* currentConfiguration;
  std::mutex* currentConfigurationLock;
  std::shared_ptr<base::Clock> clock_;
  // Taken before currentConfigurationLock, never while holding it.
  std::mutex bucketLock;
  std::map<std::string, SourceMap, std::less<>> ttlmaps;  // under bucketLock
  std::mutex connectedLock;
  std::set<std::string, std::less<>> connectedClients;
};

}  // namespace quorvessa::exec
