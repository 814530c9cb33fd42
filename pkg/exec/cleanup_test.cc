// Clean-up passes on a fake clock over a stand-in of the cluster.
#include "pkg/exec/cleanup.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/testing/testing.h"
#include "test/tlsfixture/log_capture.h"

namespace quorvessa::exec {
namespace {

using namespace std::chrono_literals;

// A cluster in memory. Removing nodes and tasks changes the lists, so a later listing, even within
// the same pass, shows the result; removing a service is just recorded.
struct FakeCluster final : CleanupCluster {
  base::Result<std::vector<v1::Node>> listNodes() override {
    calls.push_back("listNodes");
    // Runs in the middle of the call, before the list is returned, so a test can make something
    // happen while a pass is waiting on the cluster.
    if (duringListNodes) {
      duringListNodes();
    }
    return nodes;
  }
  void removeNodes(const std::vector<std::string>& ids) override {
    removedNodes.insert(removedNodes.end(), ids.begin(), ids.end());
    std::erase_if(nodes, [&](const v1::Node& n) {
      return std::find(ids.begin(), ids.end(), n.meta().id()) != ids.end();
    });
  }
  base::Result<std::vector<v1::Task>> listTasks() override {
    calls.push_back("listTasks");
    return tasks;
  }
  base::Status removeTaskByID(const std::string& id) override {
    std::erase_if(tasks, [&](const v1::Task& t) { return t.meta().id() == id; });
    return base::Ok();
  }
  base::Result<core::ServiceIDAndVersion> getServiceIDAndVersion(const std::string& name) override {
    if (auto failing = lookupFailures.find(name); failing != lookupFailures.end()) {
      return base::NewError(failing->second);
    }
    auto it = services.find(name);
    // A service the test did not set up is a successful look-up with a blank result, not an error.
    // This lets a pass get through the whole list of standing services when a test names just one
    // or two.
    return it == services.end() ? core::ServiceIDAndVersion{}
                                : core::ServiceIDAndVersion{it->second, 1};
  }
  base::Status removeServiceByID(const std::string& id) override {
    removedServices.push_back(id);
    return base::Ok();
  }

  // Adds the node or replaces the one with the same ID, which is how a test changes a node's state
  // between passes. Leaving out `updated` leaves the field unset, not set to zero.
  void Node(const std::string& id, v1::NodeRole role, v1::NodeStatus::State state,
            base::Time updated = {}) {
    v1::Node n;
    n.mutable_meta()->set_id(id);
    n.set_role(role);
    n.mutable_status()->set_state(state);
    if (updated != base::Time{}) {
      n.mutable_meta()->mutable_updated_at()->set_seconds(base::Unix(updated));
    }
    std::erase_if(nodes, [&](const v1::Node& o) { return o.meta().id() == id; });
    nodes.push_back(std::move(n));
  }
  void Task(const std::string& id, const std::string& service, v1::TaskState desired) {
    v1::Task t;
    t.mutable_meta()->set_id(id);
    t.set_service_id(service);
    t.set_desired_state(desired);
    tasks.push_back(std::move(t));
  }

  std::vector<v1::Node> nodes;
  std::vector<v1::Task> tasks;
  std::map<std::string, std::string> services;        // name -> ID
  std::map<std::string, std::string> lookupFailures;  // name -> error of its look-up
  std::vector<std::string> removedNodes;
  std::vector<std::string> removedServices;
  std::vector<std::string> calls;  // the listings, in order
  std::function<void()> duringListNodes;
};

v1::Task WithPayload(const std::string& payload) {
  v1::Task t;
  t.mutable_spec()->mutable_runtime()->mutable_payload()->set_value(payload);
  return t;
}

// The controller is declared last because its initializer uses the cluster and the clock, and
// members are built in order of declaration. The clock starts at 1,000,000 seconds, so a node
// without an update time looks that old.
struct Fixture {
  std::shared_ptr<FakeCluster> cluster = std::make_shared<FakeCluster>();
  std::shared_ptr<base::FakeClock> clock =
      std::make_shared<base::FakeClock>(base::UnixTime(1'000'000));
  CleanUpController c{WithPayload(R"({"CleanupPeriod":5000000000,"GracePeriod":5000000000})"),
                      cluster, clock};
  Fixture() { EXPECT_OK(c.Start(base::Background())); }
};

// The age at the pass decides, not the number of passes: w1 is 4s old at the first and 9s at the
// second, against a grace period of 5s. w2 shows that age alone does not remove a node that is
// ready.
TEST(Cleanup, DataNodesGoAfterTheGracePeriod) {
  Fixture f;
  auto& logs = test::tlsfixture::LogCapture::Start();
  f.cluster->Node("w1", v1::WORKER, v1::NodeStatus::DOWN, f.clock->Now() - 4s);
  f.cluster->Node("w2", v1::WORKER, v1::NodeStatus::READY, f.clock->Now() - 100s);
  f.cluster->Node("w3", v1::WORKER, v1::NodeStatus::DOWN);  // no update time
  f.c.Pass();
  EXPECT_EQ(f.cluster->removedNodes, std::vector<std::string>{"w3"});
  f.clock->Advance(5s);
  f.c.Pass();
  EXPECT_EQ(f.cluster->removedNodes, (std::vector<std::string>{"w3", "w1"}));
  // The message gives the grace period, 5s, not the 9s that have really passed.
  EXPECT_TRUE(logs.Has("Data Node \"w1\" removed from the cluster after being down for 5s"));
}

// The fake clock stands still here, as control nodes are judged by passes and not by time. "lost"
// is bad in five passes in a row; "flaky" has three, then a good one, and must start over.
TEST(Cleanup, ControlNodes) {
  Fixture f;
  f.cluster->Node("down", v1::MANAGER, v1::NodeStatus::DOWN);
  f.cluster->Node("lost", v1::MANAGER, v1::NodeStatus::UNKNOWN);
  f.cluster->Node("flaky", v1::MANAGER, v1::NodeStatus::UNKNOWN);
  f.c.Pass();
  EXPECT_EQ(f.cluster->removedNodes, std::vector<std::string>{"down"}) << "at its first pass";
  for (int pass = 2; pass <= 4; pass++) {
    if (pass == 4) {
      // The fourth pass sees "flaky" ready, which drops its count of 3.
      f.cluster->Node("flaky", v1::MANAGER, v1::NodeStatus::READY);
    }
    f.c.Pass();
  }
  f.cluster->Node("flaky", v1::MANAGER, v1::NodeStatus::UNKNOWN);
  f.c.Pass();  // the fifth for "lost"; the first again for "flaky"
  EXPECT_EQ(f.cluster->removedNodes, (std::vector<std::string>{"down", "lost"}));
  // These bring "flaky" from 1 to 4, one short of removal.
  for (int pass = 2; pass <= 4; pass++) {
    f.c.Pass();
  }
  EXPECT_EQ(f.cluster->removedNodes.size(), 2u);
  f.c.Pass();
  EXPECT_EQ(f.cluster->removedNodes, (std::vector<std::string>{"down", "lost", "flaky"}));
}

// The finished tasks put old, srv, dfd and mixed up for removal. The look-ups strike out srv and
// dfd, the second listing strikes out mixed because of t6, and old is left. live was never a
// candidate, having no finished task.
TEST(Cleanup, FinishedTasksAndTheServicesTheyLeave) {
  Fixture f;
  f.cluster->services = {{"quorvessa-server-service", "srv"},
                         {"quorvessa-distributed-features-datanode-service", "dfd"}};
  f.cluster->Task("t1", "old", v1::SHUTDOWN);
  f.cluster->Task("t2", "old", v1::SHUTDOWN);
  f.cluster->Task("t3", "srv", v1::SHUTDOWN);
  f.cluster->Task("t4", "dfd", v1::SHUTDOWN);
  f.cluster->Task("t5", "mixed", v1::SHUTDOWN);
  f.cluster->Task("t6", "mixed", v1::RUNNING);
  f.cluster->Task("t7", "live", v1::RUNNING);
  f.c.Pass();
  std::vector<std::string> left;
  for (const auto& t : f.cluster->tasks) {
    left.push_back(t.meta().id());
  }
  EXPECT_EQ(left, (std::vector<std::string>{"t6", "t7"}));
  EXPECT_EQ(f.cluster->removedServices, std::vector<std::string>{"old"})
      << "standing services stay without tasks";
}

// The cases sit at different places in the list of standing services, so the look-ups before the
// failing one succeed. They also pin the label in the message, which differs from the service's
// name.
TEST(Cleanup, AFailedLookUpOfAStandingServiceRemovesNoService) {
  struct Case {
    std::string service;
    std::string error;
  };
  for (const Case& c : {
           Case{"quorvessa-server-service", "unable to get the server service ID: timed out"},
           Case{"quorvessa-metrics-datanode-service",
                "unable to get the datanode service ID: timed out"},
           Case{"quorvessa-distributed-features-datanode-service",
                "unable to get the datanode distributed features service ID: timed out"},
       }) {
    Fixture f;
    auto& logs = test::tlsfixture::LogCapture::Start();
    f.cluster->lookupFailures[c.service] = "timed out";
    f.cluster->Task("t1", "old", v1::SHUTDOWN);
    f.c.Pass();
    // The finished task is gone all the same, since tasks are removed before the look-ups begin.
    EXPECT_TRUE(f.cluster->tasks.empty()) << c.service;
    EXPECT_TRUE(f.cluster->removedServices.empty()) << c.service;
    EXPECT_TRUE(logs.Has("Unable to clean up the cluster: " + c.error)) << c.service;
  }
}

// A call made while the cluster has no leader waits for the store's limit: once the task is to
// stop, its pass makes no further call, and no pass starts on a tick that is already due.
TEST(Cleanup, AStoppedTaskMakesNoFurtherCall) {
  Fixture f;
  // Set after Start, which would overwrite it, and before Wait, which reads it when it makes its
  // ticker.
  f.c.period = 1ms;
  f.cluster->Task("t1", "old", v1::SHUTDOWN);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  f.cluster->duringListNodes = [&, cancel = cancel] {
    // The stop comes while the first call of the pass is under way, and the sleep outlasts the 1ms
    // period many times over, so a tick and the stop are both waiting when the loop selects again.
    cancel();
    std::this_thread::sleep_for(20ms);  // more ticks come due meanwhile
  };
  ASSERT_OK(f.c.Wait(ctx));
  // One entry proves two things: the pass did not go on to the tasks, and no second pass began.
  EXPECT_EQ(f.cluster->calls, std::vector<std::string>{"listNodes"});
  EXPECT_EQ(f.cluster->tasks.size(), 1u);
}

// Wait is tried before Start in each case and must fail without blocking. An undecodable payload
// gives both defaults; otherwise the period alone falls back when it is not positive, and a grace
// period of 0 is kept.
TEST(Cleanup, Payload) {
  auto cluster = std::make_shared<FakeCluster>();
  auto& logs = test::tlsfixture::LogCapture::Start();
  struct Case {
    std::string payload;
    base::Duration period, grace;
  };
  for (const Case& c : {
           Case{"not json", 5s, 5s},
           Case{R"({"CleanupPeriod":2000000000,"GracePeriod":7000000000})", 2s, 7s},
           Case{R"({"CleanupPeriod":0,"GracePeriod":1000000000})", 5s, 1s},
           Case{R"({"CleanupPeriod":-3,"GracePeriod":0})", 5s, 0s},
       }) {
    CleanUpController ctl(WithPayload(c.payload), cluster);
    auto waited = ctl.Wait(base::Background());
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().Message(), "cleanup manager is not initialized");
    ASSERT_OK(ctl.Start(base::Background()));
    EXPECT_EQ(ctl.period, c.period) << c.payload;
    EXPECT_EQ(ctl.gracePeriod, c.grace) << c.payload;
  }
  // The log shows the default as a plain count of nanoseconds, the unit of the payload.
  EXPECT_TRUE(logs.Has(
      "Unable to get cleanup period from user option, default value will be used (5000000000): "));
}

}  // namespace
}  // namespace quorvessa::exec
