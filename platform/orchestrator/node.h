// A node of the orchestration layer, as the program's node start-up uses it: a manager that
// makes a new cluster (or forces one from its own state), joins one or starts again from its
// state directory, or a worker that joins or starts again. Every node runs a task runner that
// links to the leader and runs the node's tasks through the program's executor; a manager also
// runs its etcd member, the cluster port, the control socket and, while it leads, node
// liveness, the dispatcher and the reconciler. Certificates are renewed at two thirds of their
// life; an executor that is a CredentialsConsumer gets them before the first task and after
// each renewal. SetLogSink (log.h) routes the layer's messages, and gRPC's.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/orchestrator/executor.h"
#include "platform/orchestrator/log.h"
#include "platform/orchestrator/manager.h"
#include "platform/orchestrator/tuning.h"

namespace qvorch {

// The settings of a node. How it starts follows from them and from its state directory:
// - a state directory that holds a node's state: that node starts again (a join token, if
//   any, is not used); with ForceNewCluster, a manager makes a cluster of itself alone;
// - otherwise, with JoinAddr: it joins with JoinToken, whose secret decides the role;
// - otherwise: a manager bootstraps a new cluster.
struct NodeConfig {
  std::string Hostname;  // empty: the machine's
  std::string JoinAddr;  // a manager's cluster port, "host:port"
  std::string StateDir;
  std::string JoinToken;
  bool ForceNewCluster = false;
  std::string ControlSocket;  // managers: the control API's unix socket; empty: none
  // Managers: the cluster port, and the address others reach it on (empty: ListenAddr).
  std::string ListenAddr;
  std::string AdvertiseAddr;
  std::shared_ptr<exec::Executor> Executor;
  // A new cluster wraps the managers' state with an unlock key.
  bool AutoLockManagers = false;
  std::string UnlockKey;  // raw bytes (ParseUnlockKey)
  Tuning tuning;

  // Managers: the etcd member (ports default to the cluster port + 1 and + 2).
  int EtcdClientPort = 0;
  int EtcdPeerPort = 0;
  std::string EtcdBinary = "/usr/bin/etcd";
  std::string RuntimeDir;              // state.h, RuntimeKey
  std::shared_ptr<base::Clock> Clock;  // certificate times; the real clock when null
};

class Node {
 public:
  // Checks the settings; nothing starts yet. INVALID_ARGUMENT for settings that cannot work.
  static base::Result<std::unique_ptr<Node>> Create(NodeConfig config);
  // Stops the node (within the task shutdown time-out twice) if it still runs.
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Launches the node and returns: joining, starting the member and linking go on after it.
  // An error only for a node that was started before.
  base::Status Start(const base::Context& ctx);
  // Whether the node became ready (its manager serves, its link got its first whole set of
  // tasks) before `ctx` ended; false at once when the node ended.
  bool WaitReady(const base::Context& ctx);
  // Blocks until the node has ended; the error it ended with (none after Stop).
  base::Status Wait(const base::Context& ctx);
  // Tells the leader the node is leaving, stops every task, then the manager (its state is
  // kept), within `ctx`.
  base::Status Stop(const base::Context& ctx);

  // Empty until the node knows (a new node: once it has joined or bootstrapped).
  std::string NodeID() const;
  // The managers as the cluster last listed them.
  std::vector<v1::Peer> RemoteManagers() const;
  // The node's manager; null on a worker and until it runs.
  Manager* manager();
  // The node's credentials now; empty until it has them.
  NodeCredentials Credentials() const;

  struct Impl;

 private:
  explicit Node(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvorch
