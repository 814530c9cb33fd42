// A control node: its etcd member, the cluster store on it, the election among the managers,
// the certificate authority (which signs while this manager leads) and the cluster port with
// the join service. Bootstrap makes a new cluster (or forces one from a manager's state), Open
// starts a manager again from its state directory, and JoinCluster (join.h) makes one from a
// join token. The control API, the reconciler, the dispatcher and the node facade stand on it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/orchestrator/ca.h"
#include "platform/orchestrator/clusterport.h"
#include "platform/orchestrator/election.h"
#include "platform/orchestrator/member.h"
#include "platform/orchestrator/proto/join.pb.h"
#include "platform/orchestrator/state.h"
#include "platform/orchestrator/store.h"
#include "platform/orchestrator/tuning.h"

namespace qvorch {

class Manager;
namespace manager_internal {
struct Access;
}  // namespace manager_internal

// Work that runs only while this manager leads: it is called on a thread of its own when the
// election is won, with a context that ends at once when the leadership does, and must return
// soon after. The manager campaigns again only once every task has returned.
using LeaderTask = std::function<void(const base::Context& leading)>;

// Further services of the cluster port, made once the manager's store and election run and
// registered before the port serves its first call.
using ServiceFactory = std::function<std::vector<std::unique_ptr<grpc::Service>>(Manager&)>;

// How a node runs; the fields under "managers" matter only to managers.
struct NodeOptions {
  std::string StateDir;
  std::string Hostname;  // empty: the machine's
  // The raw unlock key. It wraps the node key and the DEK; a locked state needs it.
  std::string UnlockKey;

  // Managers. The cluster port listens on ListenAddr ("ip:port") and is reached on
  // AdvertiseAddr (empty: ListenAddr), whose IP must be an address. The etcd member's ports
  // default to the cluster port + 1 (clients, loopback only) and + 2 (peers). A restart takes
  // what is not given here from the state directory.
  std::string ListenAddr;
  std::string AdvertiseAddr;
  int EtcdClientPort = 0;
  int EtcdPeerPort = 0;
  // Where a locked manager puts the clear copy of its key that etcd reads (state.h).
  std::string RuntimeDir;
  std::string EtcdBinary = "/usr/bin/etcd";
  ServiceFactory Services;
  std::vector<LeaderTask> LeaderTasks;

  Tuning tuning;
  std::shared_ptr<base::Clock> Clock;  // certificate times; the real clock when null
};

struct BootstrapOptions {
  // Make an unlock key and wrap the state with it.
  bool AutoLock = false;
  // Make a cluster of this manager alone from its existing state (the other members are gone):
  // services, configs and secrets survive. Any other state fails with kNotManagerState.
  bool ForceNewCluster = false;
};

inline constexpr std::string_view kNotManagerState =
    "state directory does not hold a control node's state";
inline constexpr std::string_view kStateExists = "the state directory already holds a node's state";

class Manager {
 public:
  static base::Result<std::unique_ptr<Manager>> Bootstrap(const base::Context& ctx,
                                                          NodeOptions options,
                                                          BootstrapOptions bootstrap = {});
  // A manager of an existing cluster, from its state directory.
  static base::Result<std::unique_ptr<Manager>> Open(const base::Context& ctx, NodeOptions options);
  ~Manager();  // Stop within the member's stop time-out
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Stops serving, gives up the leadership (and etcd's raft leadership) when held, and stops
  // the member. The state stays.
  base::Status Stop(const base::Context& ctx);

  const std::string& NodeID() const;
  const std::string& ClusterID() const;
  NodeCredentials Credentials() const;
  // What the manager presents from now on, after its certificate was renewed.
  void SetCredentials(NodeCredentials credentials);
  const v1::NodeState& State() const;
  const StateDir& Dir() const;
  const NodeOptions& Options() const;
  // The cluster port's advertised address and the port it listens on.
  std::string AdvertiseAddr() const;
  int ClusterPortPort() const;
  // The key file the member and the servers read with the certificate file (the state
  // directory's, or the runtime copy of a locked manager's).
  const std::string& KeyFile() const;

  Store& store();
  Member& member();
  Election& election();
  Authority& authority();
  std::shared_ptr<const RemovedNodes> Removed() const;
  // The DEK (the joining managers receive it).
  const std::string& DEK() const;

  base::Result<v1::Cluster> Cluster(const base::Context& ctx);
  // The managers' cluster port addresses, from their node records.
  base::Result<std::vector<v1::Peer>> Managers(const base::Context& ctx);
  // The leader's cluster port address; waits for a leader up to the tuning's LeaderWait.
  base::Result<std::string> LeaderAddr(const base::Context& ctx);

  struct Impl;
  explicit Manager(std::unique_ptr<Impl> impl);

 private:
  friend struct manager_internal::Access;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvorch
