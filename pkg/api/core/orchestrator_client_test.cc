// The rules of the cluster client and the facade that a one-manager cluster cannot show: the
// layer's answers are chosen by a fake of its control client.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "pkg/api/core/cluster_client.h"
#include "pkg/api/core/quorvessa.h"
#include "pkg/api/core/testing.h"
#include "platform/orchestrator/control_client.h"
#include "platform/orchestrator/status.h"

namespace quorvessa::core {
namespace {

using qvorch::Code;
using qvorch::StatusError;
using testing::Level;
using testing::LogLines;

// Stands in for the calls no test here relies on. It is an ordinary error with a status code, so
// it converts to any base::Result, and a client method that reaches such a call by surprise sees a
// failed call instead of made-up data.
base::Error Unimplemented() { return StatusError(Code::kUnimplemented, "not in this test"); }

// Answers what a test sets and records the calls that change something.
class FakeControl final : public qvorch::ControlClient {
 public:
  // Empty until a test sets it, and calling an empty std::function throws. A test whose path reads
  // a node by ID must therefore fill it first; the listing tests go through nodes instead.
  std::function<base::Result<v1::Node>(const std::string&)> getNode;
  // Shared by the node, service, task, config and secret removals below, so one lambda sets the
  // answer for each of them. It must be set before a removal is tried.
  std::function<base::Status(const std::string&)> remove;  // any kind of object
  // An error here makes UpdateNode fail, but only after the attempt has been recorded.
  base::Status updateNodeAnswer = base::Ok();
  std::vector<v1::Node> nodes;
  std::vector<v1::Cluster> clusters;
  // Succeeds by default, so GetTokens gets past its key step unless a test puts an error here.
  base::Result<std::string> unlockKey = std::string();
  // Filled by UpdateNode and RemoveNode only, in call order. The other removals leave no entry, so
  // tests of those judge the returned status and the log.
  std::vector<std::string> calls;

  base::Result<v1::Node> GetNode(const std::string& id) override { return getNode(id); }
  base::Result<std::vector<v1::Node>> ListNodes(const v1::NodeFilter& filter) override {
    std::vector<v1::Node> out;
    for (const auto& n : nodes) {
      // A filter without roles lets each node through. Roles are the only criterion honoured here,
      // so any narrowing by name or state that a test observes is done by the client.
      if (filter.roles().empty() || std::find(filter.roles().begin(), filter.roles().end(),
                                              n.role()) != filter.roles().end()) {
        out.push_back(n);
      }
    }
    return out;
  }
  base::Result<v1::Node> UpdateNode(const std::string& id, int64_t version,
                                    const v1::NodeSpec& spec) override {
    // Recorded before the answer is chosen, so a refused update still shows up. Version 7 with
    // role WORKER and availability DRAIN for m1 reads "UpdateNode m1 7 WORKER DRAIN", which lets
    // one string comparison check the whole request.
    calls.push_back("UpdateNode " + id + " " + std::to_string(version) + " " +
                    v1::NodeRole_Name(spec.desired_role()) + " " +
                    v1::NodeSpec::Availability_Name(spec.availability()));
    if (!updateNodeAnswer) {
      return updateNodeAnswer.error();
    }
    return v1::Node();
  }
  base::Status RemoveNode(const std::string& id, bool force) override {
    // The suffix makes the force flag visible to a test that compares the strings.
    calls.push_back("RemoveNode " + id + (force ? " force" : ""));
    return remove(id);
  }
  base::Result<v1::Service> CreateService(const v1::ServiceSpec&) override {
    return Unimplemented();
  }
  base::Result<v1::Service> GetService(const std::string&) override { return Unimplemented(); }
  base::Result<std::vector<v1::Service>> ListServices(const v1::ServiceFilter&) override {
    return Unimplemented();
  }
  base::Result<v1::Service> UpdateService(const std::string&, int64_t,
                                          const v1::ServiceSpec&) override {
    return Unimplemented();
  }
  base::Status RemoveService(const std::string& id) override { return remove(id); }
  base::Result<v1::Task> GetTask(const std::string&) override { return Unimplemented(); }
  base::Result<std::vector<v1::Task>> ListTasks(const v1::TaskFilter&) override {
    return Unimplemented();
  }
  base::Status RemoveTask(const std::string& id) override { return remove(id); }
  base::Result<v1::Config> CreateConfig(const v1::ConfigSpec&) override { return Unimplemented(); }
  base::Result<v1::Config> GetConfig(const std::string&) override { return Unimplemented(); }
  base::Result<std::vector<v1::Config>> ListConfigs(const v1::ConfigFilter&) override {
    return Unimplemented();
  }
  base::Status RemoveConfig(const std::string& id) override { return remove(id); }
  base::Result<v1::Secret> CreateSecret(const v1::SecretSpec&) override { return Unimplemented(); }
  base::Result<v1::Secret> GetSecret(const std::string&) override { return Unimplemented(); }
  base::Result<std::vector<v1::Secret>> ListSecrets(const v1::SecretFilter&) override {
    return Unimplemented();
  }
  base::Status RemoveSecret(const std::string& id) override { return remove(id); }
  base::Result<std::vector<v1::Cluster>> ListClusters() override { return clusters; }
  base::Result<v1::Cluster> GetCluster(const std::string& id) override {
    for (const auto& c : clusters) {
      if (c.meta().id() == id) {
        return c;
      }
    }
    return StatusError(Code::kNotFound, "no cluster");
  }
  base::Result<std::string> GetUnlockKey() override { return unlockKey; }
};

// The current role is always MANAGER and only the desired role varies, so a node can be one that
// still acts as manager while its demotion has already been asked for. The version is nonzero so
// that a test can see it handed on to UpdateNode.
v1::Node Manager(const std::string& id, v1::NodeRole desired) {
  v1::Node n;
  n.mutable_meta()->set_id(id);
  n.mutable_meta()->set_version(7);
  n.set_role(v1::MANAGER);
  n.mutable_spec()->set_desired_role(desired);
  return n;
}

// Runs each answer through four removal methods, which must all follow the same rule. NotFound and
// Internal count as removed and leave a debug line, while Unavailable and an error without a
// status code come back as failures.
TEST(RemovalRule, GoneObjectsAreRemovedOthersFail) {
  struct Case {
    base::Status answer;
    // The %s is filled with the kind, so for a task the fourth case expects: unable to remove the
    // task "x1": no leader.
    std::string want;  // the error; empty for success
    // The text that follows the object's name in the log line. When it is empty the log is not
    // examined, so such a case does not prove that nothing was logged.
    std::string debug;
  };
  const Case cases[] = {
      {base::Ok(), "", ""},
      {StatusError(Code::kNotFound, "gone"), "", "(code: NotFound) gone"},
      {StatusError(Code::kInternal, "unreadable"), "", "(code: Internal) unreadable"},
      {StatusError(Code::kUnavailable, "no leader"), "unable to remove the %s \"x1\": no leader",
       ""},
      {base::NewError("broken pipe"), "unable to remove the %s \"x1\": broken pipe", ""},
  };
  auto fake = std::make_shared<FakeControl>();
  OrchestratorClient client(fake);
  using Remove = base::Status (OrchestratorClient::*)(const std::string&);
  // The four methods share one signature, so member pointers let a single loop body test them. The
  // string is the word each method puts in its messages.
  const std::pair<std::string, Remove> kinds[] = {
      {"task", &OrchestratorClient::removeTaskByID},
      {"service", &OrchestratorClient::removeServiceByID},
      {"config", &OrchestratorClient::removeConfigByID},
      {"secret", &OrchestratorClient::removeSecretByID}};
  for (const auto& c : cases) {
    fake->remove = [&](const std::string&) { return c.answer; };
    for (const auto& [kind, remove] : kinds) {
      // The captured log is shared by the whole process. Clearing it before each call makes the
      // later count of one line speak for this call alone.
      LogLines::Get().Clear();
      auto got = (client.*remove)("x1");
      if (c.want.empty()) {
        EXPECT_TRUE(got) << kind << ": " << got.error().Message();
      } else {
        // Stops the test here on an unexpected success, because the next line reads an error that
        // a success does not hold.
        ASSERT_FALSE(got) << kind;
        EXPECT_EQ(got.error().Message(), base::Sprintf(c.want, kind));
      }
      if (!c.debug.empty()) {
        auto lines = LogLines::Get().With("Unable to remove the " + kind + " \"x1\": " + c.debug);
        ASSERT_EQ(lines.size(), 1u) << kind;
        EXPECT_EQ(lines[0].level, Level::kDebug);
      }
    }
  }
}

// A manager has to be turned into a drained worker before it is removed. The cases show which
// outcomes of that update still let the removal go ahead: success and an Internal status do, while
// FailedPrecondition or an error without a status ends the attempt.
TEST(RemoveNodes, ManagersAreDemotedFirst) {
  struct Case {
    std::string name;
    v1::Node node;
    base::Status update;
    // The complete sequence expected, compared in order. A list without a RemoveNode entry states
    // that the removal was never tried.
    std::vector<std::string> calls;
    std::string logged;  // the line about the node, or the error line
    // Not looked at when logged is empty, as in the demoted case.
    Level level;
  };
  const Case cases[] = {
      {"already a worker",
       Manager("m1", v1::WORKER),
       base::Ok(),
       {"RemoveNode m1 force"},
       "The state of node \"m1\" is already WORKER.",
       Level::kWarn},
      {"demoted",
       Manager("m1", v1::MANAGER),
       base::Ok(),
       {"UpdateNode m1 7 WORKER DRAIN", "RemoveNode m1 force"},
       "",
       Level::kWarn},
      {"unreadable",
       Manager("m1", v1::MANAGER),
       StatusError(Code::kInternal, "unreadable"),
       {"UpdateNode m1 7 WORKER DRAIN", "RemoveNode m1 force"},
       "Unable to demote the node m1, try to remove it from the cluster without demote it: "
       "unreadable (code: Internal)",
       Level::kWarn},
      {"last manager",
       Manager("m1", v1::MANAGER),
       StatusError(Code::kFailedPrecondition, "last manager"),
       {"UpdateNode m1 7 WORKER DRAIN"},
       "Unable to remove all the given nodes: unable to demote the node \"m1\" in order to remove "
       "it (unknown error code FailedPrecondition): last manager",
       Level::kError},
      {"no status",
       Manager("m1", v1::MANAGER),
       base::NewError("connection reset"),
       {"UpdateNode m1 7 WORKER DRAIN"},
       "Unable to remove all the given nodes: unable to demote the node \"m1\" in order to remove "
       "it: connection reset",
       Level::kError},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeControl>();
    fake->getNode = [&](const std::string&) -> base::Result<v1::Node> { return c.node; };
    // Removal itself succeeds throughout, so any failure a case sees stems from the demotion.
    fake->remove = [](const std::string&) { return base::Ok(); };
    fake->updateNodeAnswer = c.update;
    OrchestratorClient client(fake);
    LogLines::Get().Clear();
    // The outcome is judged from the recorded calls and the log alone, since the facade's
    // RemoveNodes gives its callers no result either.
    client.removeNodes({"m1"});
    EXPECT_EQ(fake->calls, c.calls) << c.name;
    if (!c.logged.empty()) {
      auto lines = LogLines::Get().With(c.logged);
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_EQ(lines[0].level, c.level) << c.name;
    }
  }
}

// Only m1 passes as a control node: m2 has the right name but is down, and m3 is ready but carries
// the bootstrap name. The disconnected w1 still counts as a data node, because that listing does
// not ask for a state.
TEST(NodeListings, ControlNodesAreReadyAndNamedQuorumNeedsALeader) {
  auto node = [](std::string id, v1::NodeRole role, std::string_view name,
                 v1::NodeStatus::State state) {
    v1::Node n;
    n.mutable_meta()->set_id(std::move(id));
    n.set_role(role);
    n.mutable_spec()->mutable_annotations()->set_name(std::string(name));
    n.mutable_status()->set_state(state);
    if (role == v1::MANAGER) {
      // Merely touching the mutable accessor creates the submessage. Managers thus have a manager
      // status with the leader flag unset, so the first quorum check fails on the flag and not on
      // a missing status.
      n.mutable_manager_status();
    }
    return n;
  };
  auto fake = std::make_shared<FakeControl>();
  fake->nodes = {node("m1", v1::MANAGER, kControlNodeName, v1::NodeStatus::READY),
                 node("m2", v1::MANAGER, kControlNodeName, v1::NodeStatus::DOWN),
                 node("m3", v1::MANAGER, kBootstrapNodeName, v1::NodeStatus::READY),
                 node("w1", v1::WORKER, "", v1::NodeStatus::DISCONNECTED)};
  Quorvessa q;
  // The facade's methods use this pointer without a check, so it has to be set before the first
  // call.
  q.client = std::make_shared<OrchestratorClient>(fake);
  auto control = q.ListControlNodes();
  ASSERT_TRUE(control) << control.error().Message();
  ASSERT_EQ(control->size(), 1u);
  EXPECT_EQ((*control)[0].meta().id(), "m1");
  auto data = q.ListDataNodes();
  ASSERT_TRUE(data) << data.error().Message();
  ASSERT_EQ(data->size(), 1u);
  // The pair holds control nodes first, then data nodes.
  EXPECT_EQ(q.GetNodeCounts(), std::make_pair(size_t{1}, size_t{1}));

  auto quorum = q.CheckForQuorum();
  ASSERT_TRUE(quorum) << quorum.error().Message();
  EXPECT_FALSE(*quorum);
  // This is m2, the manager that is down and absent from ListControlNodes. Quorum is reported all
  // the same, since only the role and the leader flag are considered.
  fake->nodes[1].mutable_manager_status()->set_leader(true);
  quorum = q.CheckForQuorum();
  ASSERT_TRUE(quorum) << quorum.error().Message();
  EXPECT_TRUE(*quorum);

  // Without managers, the control-node list fails; the counts take it as 0.
  fake->nodes = {node("w1", v1::WORKER, "", v1::NodeStatus::READY)};
  // The fake answers with a successful empty list here, so the error checked below is made by the
  // client when nothing matches.
  control = q.ListControlNodes();
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error().Message(), "no node found");
  EXPECT_EQ(q.GetNodeCounts(), std::make_pair(size_t{0}, size_t{1}));
}

// The failing cases follow the order of the steps in GetTokens: the cluster, then both join
// tokens, then the key. Each error text shows at which step it stopped.
TEST(GetTokens, MissingTokensAndKeys) {
  auto withTokens = [](std::string worker, std::string manager) {
    v1::Cluster c;
    c.mutable_meta()->set_id("c1");
    c.mutable_join_tokens()->set_worker(std::move(worker));
    c.mutable_join_tokens()->set_manager(std::move(manager));
    return std::vector<v1::Cluster>{c};
  };
  struct Case {
    std::vector<v1::Cluster> clusters;
    base::Result<std::string> key;
    std::string want;
  };
  // In the first three cases the key plays no part, because GetTokens returns before asking for
  // it. Only the last case has both tokens and so gets as far as the key.
  const Case cases[] = {
      {{}, "", "unable to get control-node and data-node tokens: cluster does not exist"},
      {withTokens("w", ""), "",
       "unable to get control-node and data-node tokens: following tokens do not exist: "
       "control-node"},
      {withTokens("", ""), "",
       "unable to get control-node and data-node tokens: following tokens do not exist: "
       "control-node data-node"},
      {withTokens("w", "m"), std::unexpected(StatusError(Code::kUnavailable, "no leader")),
       "unable to get encryption key: no leader"},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeControl>();
    fake->clusters = c.clusters;
    fake->unlockKey = c.key;
    Quorvessa q;
    q.client = std::make_shared<OrchestratorClient>(fake);
    auto got = q.GetTokens();
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }

  // Without auto-lock both tokens check, and neither carries a key.
  auto fake = std::make_shared<FakeControl>();
  // The two tokens differ, so handing them over in the wrong order would show in the ClusterToken
  // checks below.
  fake->clusters = withTokens("qvjoin1.w", "qvjoin1.m");
  Quorvessa q;
  q.client = std::make_shared<OrchestratorClient>(fake);
  auto tokens = q.GetTokens();
  ASSERT_TRUE(tokens) << tokens.error().Message();
  // The check is given the role the token is meant for, and its result exposes the cluster token
  // that was packed inside.
  auto control = token::CheckTokenHash(tokens->ControlNode, v1::MANAGER);
  ASSERT_TRUE(control) << control.error().Message();
  EXPECT_EQ(control->ClusterToken, "qvjoin1.m");
  EXPECT_EQ(control->EncryptionKey, "");
  auto data = token::CheckTokenHash(tokens->DataNode, v1::WORKER);
  ASSERT_TRUE(data) << data.error().Message();
  EXPECT_EQ(data->ClusterToken, "qvjoin1.w");
}

}  // namespace
}  // namespace quorvessa::core
