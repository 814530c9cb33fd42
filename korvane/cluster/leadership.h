// The leadership of the key-value cluster mode: the engines that share a store elect one leader
// on a lock of the key P + "/leader" (the cluster store's prefix P), whose value is the leader's
// node name. Routines of its pool run only while this node leads; listeners hear every result;
// GET "/api/cluster/leader" tells who leads. The proxy server makes it with a Cluster section.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvane/safe/pool.h"
#include "korvane/safe/safe.h"
#include "korvane/types/dynamic.h"
#include "korvane/types/static.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/reflect/reflect.h"

namespace clients::kv {
class Candidate;
class Store;
}  // namespace clients::kv

namespace korvane::cluster {

// Called with each election result (true: this node was elected).
using LeaderListener = std::function<base::Status(bool elected)>;

// The answer of the leader route.
struct leaderResponse {
  bool Leader = false;
  std::string LeaderNode;
  bool operator==(const leaderResponse&) const = default;
};
REFLECT(leaderResponse, "cluster.leaderResponse", REFLECT_FIELD(Leader).Json("leader"),
        REFLECT_FIELD(LeaderNode).Json("leader_node"));

struct LeadershipTimings {
  base::Duration LockTTL = std::chrono::seconds(20);
  // Participation ends when the election has failed without a break for this long.
  base::Duration RetryLimit = std::chrono::minutes(15);
  // An attempt that ran this long starts that count again.
  base::Duration StableRun = std::chrono::seconds(30);
};

class Leadership : public safe::Pool, public types::InternalRouter {
 public:
  // The routine pool on `ctx` and the candidate on the section's store; starts nothing. The
  // section must hold an opened store (types::KVClient).
  Leadership(const base::Context& ctx, types::Cluster cluster, LeadershipTimings timings = {});
  ~Leadership() override;

  types::Cluster Cluster;

  // Runs for election as a context routine of `pool` (the server's own), until its context
  // ends: then the node resigns.
  void Participate(safe::Pool& pool);
  // Listeners are added before Participate and called in the order added.
  void AddListener(LeaderListener listener);
  // Drops the lock when held; the next election decides again.
  void Resign();
  bool IsLeader() const;
  // GET "/api/cluster/leader".
  void AddRoutes(mux::Router& router) override;

 private:
  void participate(const base::Context& ctx);
  base::Status run(const base::Context& ctx);
  void onElection(bool elected);
  std::string leaderNode() const;

  LeadershipTimings timings_;
  std::shared_ptr<clients::kv::Store> store_;
  std::string key_;
  std::unique_ptr<clients::kv::Candidate> candidate_;
  // Shared with the leader route's handler.
  std::shared_ptr<safe::Safe<bool>> leader_ = std::make_shared<safe::Safe<bool>>(false);
  std::vector<LeaderListener> listeners_;
};

std::shared_ptr<Leadership> NewLeadership(const base::Context& ctx, types::Cluster cluster,
                                          LeadershipTimings timings = {});

}  // namespace korvane::cluster
