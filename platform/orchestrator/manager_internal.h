// Between the manager and the join service: how a manager is started once its state is known,
// and the join service that every manager's cluster port carries.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/orchestrator/manager.h"

namespace qvorch::manager_internal {

struct Access {
  static Manager::Impl& Of(Manager& m) { return *m.impl_; }
};

struct LaunchSpec {
  NodeOptions options;
  v1::NodeState state;  // IDs, role, addresses and ports, all filled
  NodeCredentials credentials;
  std::string dek;
  // A joining member: the cluster it joins ("name=url,..."); empty for an existing member or a
  // new cluster.
  std::string initialCluster;
  bool forceNewCluster = false;
  // Runs once the member is up and the store is open, before the election and the cluster
  // port start: bootstrap writes its records here, a joiner waits to be a voter.
  std::function<base::Status(Manager&)> afterMember;
};

base::Result<std::unique_ptr<Manager>> Launch(const base::Context& ctx, LaunchSpec spec);

// Fills the state's listen and advertise addresses and member ports from the options, keeping
// what the state held for what the options leave out.
base::Status ResolveAddresses(const NodeOptions& options, v1::NodeState& state);

std::string HostnameOf(const NodeOptions& options);

// A node's credentials from its state directory; the key must open and match the certificate.
base::Result<NodeCredentials> LoadCredentials(const StateDir& dir, const v1::NodeState& state,
                                              std::string_view unlockKey);

std::unique_ptr<grpc::Service> NewJoinService(Manager& manager);

}  // namespace qvorch::manager_internal
