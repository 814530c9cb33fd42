// Joining a cluster with a join token, on the joiner's side. The joiner takes the root CA from
// the manager at the join address without trusting it, pins it by the token's digest, asks for
// a certificate with the token's secret (the secret decides the role), and keeps the state in
// its state directory. A manager then joins the etcd cluster: it is added as a learner, starts
// its member and returns once promoted to a voter. The node facade calls this; the server side
// is the join service of every manager's cluster port.
#pragma once

#include <memory>
#include <string>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/orchestrator/clusterport.h"
#include "platform/orchestrator/manager.h"

namespace qvorch {

inline constexpr std::string_view kCAMismatch = "root CA does not match the join token";
inline constexpr std::string_view kUnknownSecret = "the join token is not valid for this cluster";
inline constexpr std::string_view kUnlockKeyMismatch =
    "the unlock key does not match the cluster's unlock key";

struct JoinOptions {
  // The joiner's own settings; the manager fields matter only when the token makes it one.
  // A worker's AdvertiseAddr, when given, is the address its record shows.
  NodeOptions Node;
  std::string JoinAddr;  // a manager's cluster port, "host:port"
  std::string Token;
};

struct Joined {
  v1::NodeState State;
  NodeCredentials Credentials;
  std::unique_ptr<Manager> manager;  // managers only
};

// Errors: kCAMismatch; PERMISSION_DENIED kUnknownSecret for a secret the cluster does not
// know; PERMISSION_DENIED kUnlockKeyMismatch for a manager whose unlock key is not the
// cluster's; FAILED_PRECONDITION kStateExists when the state directory has a node already.
base::Result<Joined> JoinCluster(const base::Context& ctx, JoinOptions options);

// A worker's identity from its state directory, after a restart.
base::Result<Joined> OpenWorker(NodeOptions options);

// A new certificate for the node's own key from the leader, for the role its record holds
// now. The caller writes it to the state directory.
base::Result<std::string> RenewCertificate(const base::Context& ctx, const std::string& addr,
                                           const NodeCredentials& self);

}  // namespace qvorch
