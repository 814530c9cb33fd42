// Where the scheduler puts a new task, and where it cannot.
#include "platform/orchestrator/scheduler.h"

#include <gtest/gtest.h>

namespace qvorch {
namespace {

// The defaults describe a worker that can take tasks, so a case spells out only the fields it
// varies.
struct NodeSpec {
  std::string id;
  v1::NodeRole role = v1::WORKER;
  v1::NodeStatus::State state = v1::NodeStatus::READY;
  v1::NodeSpec::Availability availability = v1::NodeSpec::ACTIVE;
  v1::NodeSpec::Membership membership = v1::NodeSpec::ACCEPTED;
};

// Sets just the fields that Schedulable and the constraints in these cases look at, plus the ID.
v1::Node MakeNode(const NodeSpec& s) {
  v1::Node n;
  n.mutable_meta()->set_id(s.id);
  n.set_role(s.role);
  n.mutable_status()->set_state(s.state);
  n.mutable_spec()->set_availability(s.availability);
  n.mutable_spec()->set_membership(s.membership);
  return n;
}

// A task of `service` on `node`; `desired` beyond RUNNING no longer holds the node.
v1::Task MakeTask(std::string service, std::string node, v1::TaskState desired = v1::RUNNING) {
  v1::Task t;
  t.set_service_id(std::move(service));
  t.set_node_id(std::move(node));
  t.set_desired_state(desired);
  return t;
}

// Each case counts its tasks, then places one new task of "web" and compares the node's ID.
TEST(QvorchScheduler, PicksFewestOfServiceThenFewestThenLowestID) {
  using S = v1::NodeStatus;
  using A = v1::NodeSpec;
  struct Case {
    std::string name;
    std::vector<NodeSpec> nodes;
    std::vector<v1::Task> tasks;
    std::vector<std::string> constraints;
    std::string want;  // empty: no suitable node
  };
  // In the second case n1 has one "web" task and one task in all, n2 has none of "web" but three
  // in all: n2 wins, as the service's count is compared first. In the third, n3 drops out for its
  // "web" task, and n2 with one task beats n1 with two. The first case lists n2 before n1 to show
  // that the order given does not matter.
  const Case cases[] = {
      {"lowest ID among equals", {{"n2"}, {"n1"}, {"n3"}}, {}, {}, "n1"},
      {"fewest tasks of the service beats fewest tasks",
       {{"n1"}, {"n2"}},
       {MakeTask("web", "n1"), MakeTask("a", "n2"), MakeTask("b", "n2"), MakeTask("c", "n2")},
       {},
       "n2"},
      {"then fewest tasks overall",
       {{"n1"}, {"n2"}, {"n3"}},
       {MakeTask("a", "n1"), MakeTask("b", "n1"), MakeTask("a", "n2"), MakeTask("web", "n3")},
       {},
       "n2"},
      {"tasks meant to stop do not count",
       {{"n1"}, {"n2"}},
       {MakeTask("web", "n1", v1::SHUTDOWN), MakeTask("web", "n1", v1::REMOVE),
        MakeTask("a", "n2")},
       {},
       "n1"},
      {"only ready, active, accepted nodes",
       {{"n1", v1::WORKER, S::DOWN},
        {"n2", v1::WORKER, S::DISCONNECTED},
        {"n3", v1::WORKER, S::UNKNOWN},
        {"n4", v1::WORKER, S::READY, A::DRAIN},
        {"n5", v1::WORKER, S::READY, A::PAUSE},
        {"n6", v1::WORKER, S::READY, A::ACTIVE, A::PENDING},
        {"n7"}},
       {},
       {},
       "n7"},
      {"constraints", {{"n1"}, {"n2", v1::MANAGER}}, {}, {"node.role==manager"}, "n2"},
      {"a constraint no node meets", {{"n1"}, {"n2"}}, {}, {"node.id==n9"}, ""},
      {"no node at all", {}, {}, {}, ""},
      {"no eligible node", {{"n1", v1::WORKER, S::READY, A::DRAIN}}, {}, {}, ""},
  };
  for (const auto& c : cases) {
    std::vector<v1::Node> nodes;
    for (const auto& n : c.nodes) {
      nodes.push_back(MakeNode(n));
    }
    // Pointers are taken only once `nodes` is full, since a growing vector moves its elements and
    // would leave them dangling.
    std::vector<const v1::Node*> ptrs;
    for (const auto& n : nodes) {
      ptrs.push_back(&n);
    }
    Scheduler s(ptrs);
    for (const auto& t : c.tasks) {
      s.Count(t);
    }
    auto constraints = ParseConstraints(c.constraints);
    // A fatal check, because the constraints are dereferenced below.
    ASSERT_TRUE(constraints) << c.name;
    const v1::Node* got = s.Place("web", *constraints);
    // No node reads as an empty ID, which is how a case says that none is suitable.
    EXPECT_EQ(got == nullptr ? "" : got->meta().id(), c.want) << c.name;
  }
}

// Nothing but Place changes the counts between the five placements, so this shows that it counts
// what it places.
TEST(QvorchScheduler, SpreadsTheTasksItPlaces) {
  std::vector<v1::Node> nodes{MakeNode({"n1"}), MakeNode({"n2"}), MakeNode({"n3"})};
  std::vector<const v1::Node*> ptrs{&nodes[0], &nodes[1], &nodes[2]};
  Scheduler s(ptrs);
  s.Count(MakeTask("other", "n1"));
  std::vector<std::string> placed;
  for (int i = 0; i < 5; i++) {
    // The result is dereferenced unchecked: three schedulable nodes and no constraints leave a
    // choice every time. The totals start at 1, 0, 0, so n2 and n3 go first; n1 follows as the
    // only node without a "web" task. Then each has one, the totals are 2, 1, 1, and n2 and n3 are
    // next again.
    placed.push_back(s.Place("web", {})->meta().id());
  }
  // n1 holds another service's task, so it comes last among equals of "web".
  EXPECT_EQ(placed, (std::vector<std::string>{"n2", "n3", "n1", "n2", "n3"}));
}

}  // namespace
}  // namespace qvorch
