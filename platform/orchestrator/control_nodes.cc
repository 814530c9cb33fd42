// Demotion and removal of nodes. A manager is an etcd voter: taking it out removes its member,
// which must leave a manager and a quorum of reachable voters behind. Reachable are this
// manager (its member answers the call) and the managers whose record the leader marks
// REACHABLE. The member of another manager goes first, so that a refused removal changes
// nothing; this manager's own member goes last, since the store is gone with it.
#include <algorithm>

#include "platform/base/fmt.h"
#include "platform/orchestrator/control_internal.h"
#include "platform/orchestrator/log.h"
#include "platform/orchestrator/status.h"

namespace qvorch::control_internal {

namespace etcd = clients::etcd;

namespace {

// Tasks of a force-removed node are deleted in batches of this many.
constexpr int kTaskDeletesPerBatch = 256;
// Writes that race other writers (the leader's liveness updates) are tried this often.
constexpr int kAttempts = 5;

base::Error Precondition(std::string message) {
  return StatusError(Code::kFailedPrecondition, std::move(message));
}

base::Status CheckNodeSpec(const v1::NodeSpec& spec) {
  if (!v1::NodeRole_IsValid(spec.desired_role()) ||
      !v1::NodeSpec::Membership_IsValid(spec.membership()) ||
      !v1::NodeSpec::Availability_IsValid(spec.availability())) {
    return StatusError(Code::kInvalidArgument,
                       "the node spec holds an unknown role, membership or availability");
  }
  if (const std::string& name = spec.annotations().name(); !name.empty()) {
    return ValidateName(name);
  }
  return base::Ok();
}

base::Result<v1::Node> ReadNode(const base::Context& ctx, Manager& m, const std::string& id) {
  if (id.empty()) {
    return StatusError(Code::kInvalidArgument, "a node ID is required");
  }
  if (!ValidateID(id)) {
    return StatusError(Code::kNotFound, base::Sprintf("node %s not found", id));
  }
  return m.store().Get<v1::Node>(ctx, id);
}

base::Result<etcd::MemberListResponse> Members(const base::Context& caller, Manager& m) {
  auto [ctx, cancel] = base::WithTimeout(caller, m.Options().tuning.LeaderWait);
  auto list = m.member().Client()->MemberList(ctx);
  cancel();
  if (!list) {
    return StatusError(Code::kUnavailable, std::string(kNoLeader)).WithCause(list.error());
  }
  return list;
}

// Whether `mem` is the node's etcd member: named after it once started, and known by the raft
// ID its record holds.
bool MemberIs(const etcd::Member& mem, const v1::Node& n) {
  return mem.Name == n.meta().id() ||
         (n.manager_status().raft_id() != 0 && mem.ID == n.manager_status().raft_id());
}

const etcd::Member* MemberOf(const etcd::MemberListResponse& list, const v1::Node& n) {
  for (const auto& mem : list.Members) {
    if (MemberIs(mem, n)) {
      return &mem;
    }
  }
  return nullptr;
}

base::Status GuardManagers(const base::Context& ctx, Manager& m, const v1::Node& target,
                           const etcd::MemberListResponse& list) {
  auto nodes = m.store().ListNodes(ctx);
  if (!nodes) {
    return nodes.error();
  }
  const std::string& id = target.meta().id();
  const bool otherManager = std::any_of(nodes->begin(), nodes->end(), [&](const v1::Node& n) {
    return n.meta().id() != id && n.role() == v1::MANAGER && n.spec().desired_role() == v1::MANAGER;
  });
  if (!otherManager) {
    return Precondition(base::Sprintf("node %s is the last manager of the cluster", id));
  }
  const etcd::Member* own = MemberOf(list, target);
  int remaining = 0;
  int reachable = 0;
  for (const auto& mem : list.Members) {
    if (mem.IsLearner || (own != nullptr && mem.ID == own->ID)) {
      continue;
    }
    remaining++;
    auto node = std::find_if(nodes->begin(), nodes->end(),
                             [&](const v1::Node& n) { return MemberIs(mem, n); });
    const bool self = mem.Name == m.NodeID();
    if (self || (node != nodes->end() &&
                 node->manager_status().reachability() == v1::ManagerStatus::REACHABLE)) {
      reachable++;
    }
  }
  const int quorum = remaining / 2 + 1;
  if (reachable < quorum) {
    return Precondition(base::Sprintf(
        "taking node %s out of the managers would lose the quorum: %d of the %d remaining "
        "managers are reachable, %d are needed",
        id, reachable, remaining, quorum));
  }
  return base::Ok();
}

base::Status RemoveMember(const base::Context& caller, Manager& m, const v1::Node& node,
                          uint64_t memberID) {
  auto [ctx, cancel] = base::WithTimeout(caller, m.Options().tuning.LeaderWait);
  auto st = m.member().Remove(ctx, memberID);
  cancel();
  if (st || st.error().Is(&etcd::kMemberNotFound)) {
    Logf(LogLevel::kInfo, "the etcd member of node %s is removed", node.meta().id());
    return base::Ok();
  }
  const base::Error& err = st.error();
  if (err.Is(&etcd::kUnhealthy) || err.Is(&etcd::kNotEnoughStartedMembers)) {
    return Precondition(err.Message()).WithCause(err);
  }
  return StatusError(Code::kUnavailable, err.Message()).WithCause(err);
}

// What a demoted manager's record says.
void MakeWorker(v1::Node& n, const v1::NodeSpec& spec) {
  n.mutable_meta()->set_spec_changed_after(n.meta().version());
  *n.mutable_spec() = spec;
  n.set_role(v1::WORKER);
  n.clear_manager_status();
}

// Writes the demoted record. Once the member is gone, a record that changed meanwhile is read
// again: the demotion has happened and the record must say so.
base::Result<v1::Node> WriteDemoted(const base::Context& ctx, Manager& m, v1::Node node,
                                    const v1::NodeSpec& spec, bool memberGone) {
  for (int attempt = 0;; attempt++) {
    MakeWorker(node, spec);
    auto written = m.store().Update(ctx, node);
    if (written || !memberGone || CodeOf(written.error()) != Code::kFailedPrecondition ||
        attempt + 1 >= kAttempts) {
      return written;
    }
    auto again = m.store().Get<v1::Node>(ctx, node.meta().id());
    if (!again) {
      return again.error();
    }
    node = std::move(*again);
  }
}

base::Status DeleteTasksOf(const base::Context& ctx, Manager& m, const std::string& nodeID) {
  v1::TaskFilter f;
  f.add_node_ids(nodeID);
  for (int failures = 0;;) {
    auto tasks = m.store().ListTasks(ctx, f);
    if (!tasks) {
      return tasks.error();
    }
    if (tasks->empty()) {
      return base::Ok();
    }
    v1::StoreBatch batch;
    for (size_t i = 0; i < tasks->size() && i < kTaskDeletesPerBatch; i++) {
      auto* op = batch.add_ops();
      op->set_action(v1::StoreOp::DELETE);
      op->set_table(v1::TASKS);
      op->set_id((*tasks)[i].meta().id());
    }
    auto done = m.store().Commit(ctx, std::move(batch));
    // A task deleted meanwhile (pruned by the leader): list again.
    if (!done && (CodeOf(done.error()) != Code::kNotFound || ++failures >= kAttempts)) {
      return done.error();
    }
  }
}

// Puts the node's certificate on the cluster's revoked list: the etcd members' peer ports
// refuse it from then on.
base::Status RevokeCertificate(const base::Context& ctx, Manager& m, const v1::Node& node) {
  for (int attempt = 0;; attempt++) {
    auto cluster = m.Cluster(ctx);
    if (!cluster) {
      return cluster.error();
    }
    if (!RevokeCertificates(*cluster, node)) {
      return base::Ok();
    }
    auto done = m.store().Update(ctx, std::move(*cluster));
    if (done) {
      return base::Ok();
    }
    if (CodeOf(done.error()) != Code::kFailedPrecondition || attempt + 1 >= kAttempts) {
      return done.error();
    }
  }
}

// Deletes the record, and puts the ID on the cluster's removed list and the certificate on its
// revoked list, in one batch.
base::Status DeleteRecord(const base::Context& ctx, Manager& m, const v1::Node& node) {
  const std::string& id = node.meta().id();
  for (int attempt = 0;; attempt++) {
    auto cluster = m.Cluster(ctx);
    if (!cluster) {
      return cluster.error();
    }
    const auto& removed = cluster->removed_nodes();
    if (std::find(removed.begin(), removed.end(), id) == removed.end()) {
      cluster->add_removed_nodes(id);
    }
    RevokeCertificates(*cluster, node);
    v1::StoreBatch batch;
    auto* del = batch.add_ops();
    del->set_action(v1::StoreOp::DELETE);
    del->set_table(v1::NODES);
    del->set_id(id);
    auto* upd = batch.add_ops();
    upd->set_action(v1::StoreOp::UPDATE);
    *upd->mutable_object() = Wrap(std::move(*cluster));
    auto done = m.store().Commit(ctx, std::move(batch));
    if (done) {
      return base::Ok();
    }
    if (CodeOf(done.error()) != Code::kFailedPrecondition || attempt + 1 >= kAttempts) {
      return done.error();
    }
  }
}

}  // namespace

base::Result<v1::Node> UpdateNode(const base::Context& ctx, Manager& m,
                                  const v1::UpdateNodeRequest& req) {
  if (auto st = CheckNodeSpec(req.spec()); !st) {
    return st.error();
  }
  auto node = ReadNode(ctx, m, req.id());
  if (!node) {
    return node.error();
  }
  if (req.version() <= 0) {
    return StatusError(Code::kInvalidArgument, "an update must carry the version that was read");
  }
  if (!SpecInSequence(node->meta(), req.version())) {
    return Precondition(std::string(kOutOfSequence));
  }
  const v1::NodeSpec& spec = req.spec();
  if (spec.desired_role() == v1::MANAGER && node->role() == v1::WORKER) {
    return Precondition(
        base::Sprintf("node %s is a worker: managers join with the manager token", req.id()));
  }
  auto list = Members(ctx, m);
  if (!list) {
    return list.error();
  }
  const etcd::Member* member = MemberOf(*list, *node);
  if (spec.desired_role() == v1::MANAGER || (node->role() != v1::MANAGER && member == nullptr)) {
    // The leader writes the record too (liveness, description): the node spec goes on the record
    // as it is now, as long as its spec has not changed since the caller read it.
    for (int attempt = 0;; attempt++) {
      node->mutable_meta()->set_spec_changed_after(node->meta().version());
      *node->mutable_spec() = spec;
      auto written = m.store().Update(ctx, *node);
      if (written || CodeOf(written.error()) != Code::kFailedPrecondition ||
          attempt + 1 >= kAttempts) {
        return written;
      }
      node = ReadNode(ctx, m, req.id());
      if (!node) {
        return node.error();
      }
      if (!SpecInSequence(node->meta(), req.version())) {
        return Precondition(std::string(kOutOfSequence));
      }
    }
  }

  if (auto st = GuardManagers(ctx, m, *node, *list); !st) {
    return st.error();
  }
  if (auto st = RevokeCertificate(ctx, m, *node); !st) {
    return st.error();
  }
  const bool self = req.id() == m.NodeID();
  if (member != nullptr && !self) {
    if (auto st = RemoveMember(ctx, m, *node, member->ID); !st) {
      return st.error();
    }
  }
  auto written = WriteDemoted(ctx, m, std::move(*node), spec, member != nullptr && !self);
  if (!written) {
    return written.error();
  }
  if (member != nullptr && self) {
    if (auto st = RemoveMember(ctx, m, *written, member->ID); !st) {
      return st.error();
    }
  }
  Logf(LogLevel::kInfo, "node %s is demoted to a worker", req.id());
  return written;
}

base::Status RemoveNode(const base::Context& ctx, Manager& m, const v1::RemoveNodeRequest& req) {
  auto node = ReadNode(ctx, m, req.id());
  if (!node) {
    return node.error();
  }
  auto list = Members(ctx, m);
  if (!list) {
    return list.error();
  }
  const etcd::Member* member = MemberOf(*list, *node);
  const bool voting = node->role() == v1::MANAGER || (member != nullptr && !member->IsLearner);
  if (!req.force()) {
    if (node->status().state() == v1::NodeStatus::READY) {
      return Precondition(base::Sprintf(
          "node %s is ready: only a node that is down is removed without force", req.id()));
    }
    if (voting) {
      return Precondition(base::Sprintf(
          "node %s is a manager: demote it first, or remove it with force", req.id()));
    }
  }
  if (voting) {
    if (auto st = GuardManagers(ctx, m, *node, *list); !st) {
      return st;
    }
  }
  const bool self = req.id() == m.NodeID();
  if (member != nullptr && !self) {
    if (auto st = RemoveMember(ctx, m, *node, member->ID); !st) {
      return st;
    }
  }
  // Tasks that stayed on a removed node would never report again; deleted outright, they
  // leave their services for the reconciler to fill elsewhere.
  if (req.force()) {
    if (auto st = DeleteTasksOf(ctx, m, req.id()); !st) {
      return st;
    }
  }
  if (auto st = DeleteRecord(ctx, m, *node); !st) {
    return st;
  }
  if (member != nullptr && self) {
    if (auto st = RemoveMember(ctx, m, *node, member->ID); !st) {
      return st;
    }
  }
  Logf(LogLevel::kInfo, "node %s is removed from the cluster%s", req.id(),
       req.force() ? " by force" : "");
  return base::Ok();
}

base::Status RemoveStaleVoter(const base::Context& ctx, Manager& m, const etcd::Member& voter) {
  auto nodes = m.store().ListNodes(ctx);
  if (!nodes) {
    return nodes.error();
  }
  v1::Node target;
  auto owner = std::find_if(nodes->begin(), nodes->end(),
                            [&](const v1::Node& n) { return MemberIs(voter, n); });
  if (owner != nodes->end()) {
    if (owner->status().state() != v1::NodeStatus::DOWN) {
      return StatusError(
          Code::kAlreadyExists,
          base::Sprintf("%s is the member of node %s, which is not down",
                        voter.PeerURLs.empty() ? "" : voter.PeerURLs.front(), owner->meta().id()));
    }
    target = *owner;
  } else {
    target.mutable_meta()->set_id(voter.Name);
    target.mutable_manager_status()->set_raft_id(voter.ID);
  }
  auto list = Members(ctx, m);
  if (!list) {
    return list.error();
  }
  if (auto st = GuardManagers(ctx, m, target, *list); !st) {
    return st;
  }
  Logf(LogLevel::kInfo, "the etcd member %x of node %s, which is %s, makes way for a new one",
       voter.ID, target.meta().id(), owner == nodes->end() ? "gone" : "down");
  return RemoveMember(ctx, m, target, voter.ID);
}

}  // namespace qvorch::control_internal
