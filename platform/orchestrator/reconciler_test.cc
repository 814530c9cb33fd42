// The reconciler over the real store on a one-member etcd, on a fake clock. The test plays the
// dispatcher: it reports heartbeats to the liveness and writes the task states a runner would.
#include "platform/orchestrator/reconciler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/base/fmt.h"
#include "platform/orchestrator/election.h"
#include "platform/orchestrator/rollout.h"
#include "platform/orchestrator/scheduler.h"
#include "platform/orchestrator/seal.h"
#include "platform/orchestrator/status.h"
#include "platform/testing/testing.h"
#include "test/etcd/etcd.h"

namespace qvorch {
namespace {

using namespace std::chrono_literals;

using test::Eventually;
using test::Timeout;

// A negative `replicas` makes the service global; zero or more makes it replicated with that
// count. The spec version is left unset here: AddService sets it just before the record is
// created.
v1::Service MakeService(std::string name, int64_t replicas,
                        v1::RestartPolicy::Condition restart = v1::RestartPolicy::ANY,
                        std::vector<std::string> constraints = {}) {
  v1::Service s;
  s.mutable_spec()->mutable_annotations()->set_name(std::move(name));
  if (replicas < 0) {
    s.mutable_spec()->mutable_global();
  } else {
    s.mutable_spec()->mutable_replicated()->set_replicas(replicas);
  }
  v1::TaskSpec& t = *s.mutable_spec()->mutable_task();
  t.mutable_runtime()->set_kind("sleep");
  t.mutable_runtime()->mutable_payload()->set_type_url("quorvessa");
  // The starting payload. The roll-out test later writes other values here, which changes the
  // template and so makes the running tasks outdated.
  t.mutable_runtime()->mutable_payload()->set_value("v1");
  t.mutable_restart()->set_condition(restart);
  for (auto& c : constraints) {
    t.mutable_placement()->add_constraints(std::move(c));
  }
  return s;
}

// Each test gets its own one-member etcd, store, liveness and fake clock. The test thread writes
// node, service and task records while the reconciler runs on `runner_`, so the two meet in the
// store, the liveness and the clock. What the reconciler does is therefore polled for with
// Eventually, and what it must not do is checked after Settle has given it time. Nodes are added
// before StartReconciler, so that the first pass already finds them.
class QvorchReconciler : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = test::etcd::Cluster::Start();
    ASSERT_TRUE(c) << c.error().Message();
    cluster_ = std::move(*c);
    auto client = clients::etcd::Client::New(cluster_->ClientConfig(0));
    ASSERT_OK(client);
    client_ = *client;
    // Store, liveness and reconciler share this one clock, and it stands still until a test
    // advances it. That is why tests can compare stored timestamps with clock_->Now() for
    // equality.
    clock_ = std::make_shared<base::FakeClock>(base::UnixTime(1700000000));
    // The test member keeps etcd's own limit on a transaction's operations.
    auto s = Store::New({.Client = client_, .DEK = NewDEK(), .Clock = clock_, .MaxTxnOps = 128});
    ASSERT_OK(s);
    store_ = std::move(*s);
    // Set before `tuning_` is handed to the liveness and the reconciler. With it, Settle sleeps 10
    // * 20 ms = 200 ms.
    tuning_.ReconcileInterval = 20ms;
    liveness_ = std::make_shared<Liveness>(clock_, tuning_);
  }

  // GoogleTest runs this after a failed ASSERT too. The thread must be joined before the fixture
  // goes, because it uses the members and because destroying a joinable std::thread terminates the
  // process.
  void TearDown() override { StopReconciler(); }

  // Wins the election as "m1" and reconciles under its leadership.
  void StartReconciler() {
    // The election outlives StopReconciler, so a second StartReconciler goes on in the term
    // already won, without a new campaign.
    if (!election_) {
      election_ = NewElection("m1");
      ASSERT_OK(election_->Campaign(Timeout(10s)));
    }
    // This replaces any earlier reconciler, so StopReconciler must have joined the earlier thread
    // first: that thread runs on the old object, and assigning to a joinable std::thread
    // terminates the process.
    reconciler_ = std::make_unique<Reconciler>(ReconcilerConfig{.store = store_.get(),
                                                                .liveness = liveness_,
                                                                .NodeID = "m1",
                                                                .Clock = clock_,
                                                                .tuning = tuning_});
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    Fence fence = FenceOf(*election_->Term());
    // The thread gets its own copies of the context and the fence, as the locals end with this
    // function. The status of Run is dropped; tests judge by what reaches the store.
    runner_ = std::thread([this, ctx = ctx, fence] { (void)reconciler_->Run(ctx, fence); });
  }

  // Ending the context makes Run return, which lets the join finish. Both checks make the call
  // harmless when no reconciler was started, as after a SetUp that failed.
  void StopReconciler() {
    if (cancel_) {
      cancel_();
    }
    if (runner_.joinable()) {
      runner_.join();
    }
  }

  // A candidate whose lease stretches with the build: a sanitizer's on a loaded machine cannot
  // renew 2 s ones in time, nor end a leader's work within the tenth of one that the leader
  // gives up early.
  std::unique_ptr<Election> NewElection(std::string value) {
    return std::make_unique<Election>(ElectionConfig{.Client = client_,
                                                     .Value = std::move(value),
                                                     .TTL = test::Scaled(Tuning{}.LeaderLeaseTTL)});
  }

  // A node record, heard from at once.
  void AddNode(std::string id, v1::NodeRole role = v1::WORKER) {
    v1::Node n;
    n.mutable_meta()->set_id(id);
    n.mutable_spec()->set_desired_role(role);
    // ACCEPTED and ACTIVE make the node eligible for tasks; a test takes that away by changing the
    // availability to DRAIN.
    n.mutable_spec()->set_membership(v1::NodeSpec::ACCEPTED);
    n.mutable_spec()->set_availability(v1::NodeSpec::ACTIVE);
    n.mutable_description()->set_hostname(id);
    n.set_role(role);
    // A manager needs this part of the record: the leader flag and the reachability are kept in
    // it, and a demotion is expected to drop it.
    if (role == v1::MANAGER) {
      n.mutable_manager_status()->set_addr("127.0.0.1:4242");
    }
    ASSERT_OK(store_->Create(Timeout(10s), std::move(n)));
    liveness_->HeartbeatSeen(id);
    // Advance beats for the nodes in this list. A node deleted from the store stays in it.
    nodes_.push_back(id);
  }

  // Moves the fake clock on; every node beats again.
  void Advance(base::Duration d) {
    // The clock moves first so that the beats count at the new time. A pass that falls in between
    // sees a silence of `d`, so large steps can make nodes look silent for a moment.
    clock_->Advance(d);
    for (const auto& id : nodes_) {
      liveness_->HeartbeatSeen(id);
    }
  }

  v1::Service AddService(v1::Service s) {
    // There is no earlier record to compare with, hence the null. On a failed create the caller
    // gets an empty service, whose ID is empty.
    SetSpecVersion(nullptr, s);
    auto created = store_->Create(Timeout(10s), std::move(s));
    EXPECT_TRUE(created) << created.error().Message();
    return created ? *created : v1::Service();
  }

  // Read, change, write again until no other write comes between.
  template <class T>
  T Modify(const std::string& id, const std::function<void(T&)>& change) {
    // The reconciler writes the same records, so an update can lose the race and be refused. Each
    // attempt reads afresh and applies `change` again, so `change` may run up to 20 times and must
    // not depend on running once.
    for (int attempt = 0; attempt < 20; attempt++) {
      auto got = store_->Get<T>(Timeout(10s), id);
      EXPECT_TRUE(got) << got.error().Message();
      if (!got) {
        return T();
      }
      T next = *got;
      change(next);
      // Services carry a template version, set on each attempt from the record read and the
      // changed one. Tests compare a task's spec_version with it to tell which tasks carry the
      // current template.
      if constexpr (std::is_same_v<T, v1::Service>) {
        SetSpecVersion(&*got, next);
      }
      auto updated = store_->Update(Timeout(10s), next);
      if (updated) {
        return *updated;
      }
      // A lost race is the one expected refusal. Another error fails the test here, yet the loop
      // still goes on to its next attempt.
      EXPECT_EQ(CodeOf(updated.error()), Code::kFailedPrecondition) << updated.error().Message();
    }
    ADD_FAILURE() << "kept conflicting: " << id;
    return T();
  }

  // What a runner reports, at the fake clock's time.
  v1::Task Report(const std::string& taskID, v1::TaskState state) {
    // The timestamp matters as much as the state: a replacement's not_before is measured from the
    // moment the old task ended.
    return Modify<v1::Task>(taskID, [&](v1::Task& t) {
      t.mutable_status()->set_state(state);
      *t.mutable_status()->mutable_timestamp() = ToTimestamp(clock_->Now());
    });
  }

  std::vector<v1::Task> Tasks(const std::string& serviceID) {
    v1::TaskFilter f;
    f.add_service_ids(serviceID);
    auto r = store_->ListTasks(Timeout(10s), f);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::vector<v1::Task>();
  }

  // The tasks meant to run, by slot and node.
  std::vector<v1::Task> Running(const std::string& serviceID) {
    std::vector<v1::Task> out;
    for (auto& t : Tasks(serviceID)) {
      // This looks at the desired state, not the reported one. A task that has failed but is not
      // to be replaced keeps desired RUNNING and is still returned; a retired one is left out even
      // while its node runs it.
      if (t.desired_state() == v1::RUNNING) {
        out.push_back(std::move(t));
      }
    }
    // Replicated tasks come out by slot, and tasks that share a slot by node. The expected node
    // lists in the tests rely on this order.
    std::sort(out.begin(), out.end(), [](const v1::Task& a, const v1::Task& b) {
      return std::pair(a.slot(), a.node_id()) < std::pair(b.slot(), b.node_id());
    });
    return out;
  }

  // Waits until the service's tasks meant to run are placed on `nodes` (in slot, node order).
  std::vector<v1::Task> WaitPlaced(const std::string& serviceID,
                                   const std::vector<std::string>& nodes) {
    std::vector<v1::Task> got;
    std::string on;
    bool ok = Eventually([&] {
      got = Running(serviceID);
      std::vector<std::string> placed;
      for (const auto& t : got) {
        placed.push_back(t.node_id());
      }
      on = base::Sprintf("%v", placed);
      // The match is exact in number and order. A task that is not placed yet has an empty node
      // ID, so it matches only an expected "".
      return placed == nodes;
    });
    EXPECT_TRUE(ok) << "tasks of " << serviceID << " are on " << on;
    // After a timeout this is the list of the last poll, which may be empty. Callers that use
    // at(0) then get an exception instead of reading past the end.
    return got;
  }

  v1::Task GetTask(const std::string& id) {
    auto t = store_->Get<v1::Task>(Timeout(10s), id);
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : v1::Task();
  }

  v1::Node GetNode(const std::string& id) {
    auto n = store_->Get<v1::Node>(Timeout(10s), id);
    EXPECT_TRUE(n) << n.error().Message();
    return n ? *n : v1::Node();
  }

  v1::UpdateStatus::State UpdateState(const std::string& serviceID) {
    auto s = store_->Get<v1::Service>(Timeout(10s), serviceID);
    // A failed read gives UNKNOWN without failing the test, so the loops that wait for another
    // state simply poll again. A service that has had no roll-out reads the same.
    return s ? s->update_status().state() : v1::UpdateStatus::UNKNOWN;
  }

  // Lets the reconciler go round several times.
  void Settle() { std::this_thread::sleep_for(10 * tuning_.ReconcileInterval); }

  // Members are destroyed in reverse order, so the etcd member declared first goes last, after the
  // client, store, election and reconciler that use it. The reconciler holds a bare pointer to the
  // store, which must outlive it.
  std::unique_ptr<test::etcd::Cluster> cluster_;
  std::shared_ptr<clients::etcd::Client> client_;
  std::shared_ptr<base::FakeClock> clock_;
  std::unique_ptr<Store> store_;
  Tuning tuning_;
  std::shared_ptr<Liveness> liveness_;
  std::vector<std::string> nodes_;
  std::unique_ptr<Election> election_;
  std::unique_ptr<Reconciler> reconciler_;
  base::CancelFunc cancel_;
  std::thread runner_;
};

// Five services with one task each see that task end under a different policy. ON_FAILURE takes
// REJECTED as a failure but leaves COMPLETE alone, and ANY replaces even a completed task. A
// replaced task turns to desired SHUTDOWN, while one left alone keeps desired RUNNING.
TEST_F(QvorchReconciler, RestartPoliciesReplaceInTheBatchThatRetires) {
  AddNode("m1", v1::MANAGER);
  AddNode("w1");
  StartReconciler();
  using R = v1::RestartPolicy;
  struct Case {
    std::string name;
    R::Condition restart;
    v1::TaskState outcome;
    bool replaced;
  };
  // Those left alone first: once the last replacement is there, every outcome has been seen.
  const Case cases[] = {
      {"none-complete", R::NONE, v1::COMPLETE, false},
      {"none-failed", R::NONE, v1::FAILED, false},
      {"onfailure-complete", R::ON_FAILURE, v1::COMPLETE, false},
      {"onfailure-rejected", R::ON_FAILURE, v1::REJECTED, true},
      {"any-complete", R::ANY, v1::COMPLETE, true},
  };
  std::vector<std::string> ids;
  std::vector<v1::Task> first;
  for (const auto& c : cases) {
    // The constraint keeps the tasks off m1, so w1 is the one node they can go to and the expected
    // placement is certain.
    ids.push_back(AddService(MakeService(c.name, 1, c.restart, {"node.role==worker"})).meta().id());
    first.push_back(WaitPlaced(ids.back(), {"w1"}).at(0));
    EXPECT_EQ(first.back().status().state(), v1::ASSIGNED);
    Report(first.back().meta().id(), v1::RUNNING);
  }
  // The fake clock is not advanced in this test, so every outcome below is stamped with this very
  // instant.
  const base::Time ended = clock_->Now();
  for (size_t i = 0; i < std::size(cases); i++) {
    Report(first[i].meta().id(), cases[i].outcome);
  }
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    if (!c.replaced) {
      continue;
    }
    std::vector<v1::Task> now;
    ASSERT_TRUE(Eventually([&] {
      now = Running(ids[i]);
      // A count of one is not enough, since the old task also satisfies it until it is retired;
      // the ID must differ as well.
      return now.size() == 1 && now[0].meta().id() != first[i].meta().id();
    })) << c.name;
    const v1::Task& replacement = now[0];
    const v1::Task old = GetTask(first[i].meta().id());
    EXPECT_EQ(old.desired_state(), v1::SHUTDOWN) << c.name;
    EXPECT_EQ(old.status().state(), c.outcome) << c.name;
    // One committed batch: both carry its revision.
    EXPECT_EQ(old.meta().version(), replacement.meta().version()) << c.name;
    EXPECT_EQ(replacement.slot(), 1u);
    EXPECT_EQ(replacement.node_id(), "w1");
    // The replacement exists and is placed at once; the delay is carried in not_before. These
    // policies set no delay of their own, so the default applies.
    EXPECT_EQ(FromTimestamp(replacement.not_before()), ended + tuning_.DefaultRestartDelay);
  }
  for (size_t i = 0; i < std::size(cases); i++) {
    if (cases[i].replaced) {
      continue;
    }
    std::vector<v1::Task> all = Tasks(ids[i]);
    ASSERT_EQ(all.size(), 1u) << cases[i].name;
    EXPECT_EQ(all[0].status().state(), cases[i].outcome) << cases[i].name;
    // Staying at desired RUNNING is what keeps the slot taken: the ended task still counts as the
    // slot's current one, so no new task is created for it.
    EXPECT_EQ(all[0].desired_state(), v1::RUNNING) << cases[i].name;
  }
}

// A policy's max_attempts bounds its restarts of a slot: past it, the failed task stays.
TEST_F(QvorchReconciler, RestartsStopAtThePolicysMaximum) {
  AddNode("m1", v1::MANAGER);
  AddNode("w1");
  StartReconciler();
  v1::Service s = MakeService("flaky", 1, v1::RestartPolicy::ON_FAILURE, {"node.role==worker"});
  s.mutable_spec()->mutable_task()->mutable_restart()->set_max_attempts(2);
  const std::string id = AddService(s).meta().id();
  std::string last = WaitPlaced(id, {"w1"}).at(0).meta().id();
  // The first task has 0 restarts. Its failure brings a task with 1, that one's failure a task
  // with 2, and then the maximum of 2 is used up.
  for (uint64_t restart = 1; restart <= 2; restart++) {
    Report(last, v1::RUNNING);
    Report(last, v1::FAILED);
    ASSERT_TRUE(Eventually([&] {
      auto now = Running(id);
      // `last` is updated in the same poll that returns true, so the expectation on the restart
      // count is checked once per replacement.
      if (now.size() == 1 && now[0].meta().id() != last) {
        EXPECT_EQ(now[0].restarts(), restart);
        last = now[0].meta().id();
        return true;
      }
      return false;
    })) << "restart "
        << restart;
  }
  Report(last, v1::RUNNING);
  Report(last, v1::FAILED);
  // A pass that placed a later service has seen the last failure too.
  const std::string later =
      AddService(MakeService("later", 1, v1::RestartPolicy::ANY, {"node.role==worker"}))
          .meta()
          .id();
  ASSERT_FALSE(WaitPlaced(later, {"w1"}).empty());
  auto all = Tasks(id);
  // The first task and its two replacements; a third replacement would make four.
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(GetTask(last).status().state(), v1::FAILED);
  EXPECT_EQ(GetTask(last).desired_state(), v1::RUNNING);
}

// With parallelism 1 and a delay of 2 s, each node's task is replaced only after the previous new
// task runs and the delay has passed. The test first holds back the running report, then the
// clock, to show that each of them blocks the next step. It then checks a change outside the
// template, a failure that pauses the roll-out, and a newer update that starts it again.
TEST_F(QvorchReconciler, GlobalRollOutGoesNodeByNodeAndPausesOnAFailure) {
  AddNode("m1", v1::MANAGER);
  AddNode("w1");
  AddNode("w2");
  StartReconciler();
  // With NONE the failed task further down is not restarted, so it remains the one task of its
  // template and the count stays readable.
  v1::Service svc = MakeService("edge", -1, v1::RestartPolicy::NONE);
  svc.mutable_spec()->mutable_update()->set_parallelism(1);
  svc.mutable_spec()->mutable_update()->set_delay_ns(std::chrono::nanoseconds(2s).count());
  const std::string id = AddService(svc).meta().id();
  const std::vector<std::string> nodes{"m1", "w1", "w2"};
  for (const auto& t : WaitPlaced(id, nodes)) {
    EXPECT_EQ(t.status().state(), v1::ASSIGNED);
    Report(t.meta().id(), v1::RUNNING);
  }
  EXPECT_EQ(UpdateState(id), v1::UpdateStatus::UNKNOWN) << "no roll-out after creation";

  auto setPayload = [&](std::string value) {
    Modify<v1::Service>(id, [&](v1::Service& s) {
      s.mutable_spec()->mutable_task()->mutable_runtime()->mutable_payload()->set_value(value);
    });
  };
  // The tasks meant to run that carry the current template.
  auto current = [&] {
    // The service is read anew on each call because every template change moves its version. Tasks
    // counted as current for "v3" therefore stop counting once "v4" is written.
    auto s = store_->Get<v1::Service>(Timeout(10s), id);
    std::vector<v1::Task> out;
    for (auto& t : Running(id)) {
      if (s && t.spec_version() == s->spec_version()) {
        out.push_back(std::move(t));
      }
    }
    return out;
  };
  setPayload("v2");
  // With three nodes the number of current tasks goes 1, 2, 3, while the number meant to run stays
  // 3, because each old task is retired together with the creation of its replacement.
  for (size_t done = 1; done <= nodes.size(); done++) {
    std::vector<v1::Task> fresh;
    ASSERT_TRUE(Eventually([&] {
      fresh = current();
      return fresh.size() == done;
    })) << "batch "
        << done;
    EXPECT_EQ(UpdateState(id), v1::UpdateStatus::UPDATING);
    ASSERT_EQ(Running(id).size(), nodes.size());
    // The new task is still only ASSIGNED here, so the roll-out has to hold however many passes go
    // by.
    Settle();
    EXPECT_EQ(current().size(), done) << "the next node waits for the new task to run";
    for (const auto& t : fresh) {
      // Tasks of earlier rounds run already. Reporting them again would stamp their status with a
      // later time.
      if (t.status().state() != v1::RUNNING) {
        Report(t.meta().id(), v1::RUNNING);
      }
    }
    if (done < nodes.size()) {
      // The new task now runs, but the fake clock stands still, so the delay cannot pass. After
      // the last node there is nothing left to wait for, hence the condition.
      Settle();
      EXPECT_EQ(current().size(), done) << "and then for the delay";
    }
    // Exactly the delay of the update. Advance also beats for the nodes, so none of them falls
    // silent over the rounds.
    Advance(2s);
  }
  ASSERT_TRUE(Eventually([&] { return UpdateState(id) == v1::UpdateStatus::COMPLETED; }));
  // Three retired tasks and three new ones: one replacement per node.
  EXPECT_EQ(Tasks(id).size(), 2 * nodes.size());

  // Nothing of the template changes: no task is replaced.
  Modify<v1::Service>(id, [](v1::Service& s) {
    (*s.mutable_spec()->mutable_annotations()->mutable_labels())["team"] = "edge";
  });
  Settle();
  EXPECT_EQ(Tasks(id).size(), 2 * nodes.size());
  EXPECT_EQ(UpdateState(id), v1::UpdateStatus::COMPLETED);

  // A new task that fails pauses the roll-out where it stands.
  setPayload("v3");
  std::vector<v1::Task> fresh;
  ASSERT_TRUE(Eventually([&] {
    fresh = current();
    return fresh.size() == 1;
  }));
  Report(fresh[0].meta().id(), v1::FAILED);
  ASSERT_TRUE(Eventually([&] { return UpdateState(id) == v1::UpdateStatus::PAUSED; }));
  auto paused = store_->Get<v1::Service>(Timeout(10s), id);
  ASSERT_OK(paused);
  EXPECT_EQ(paused->update_status().message(),
            "update paused due to failure or early termination of task " + fresh[0].meta().id());
  // Five steps of 2 s make 10 s, well past the delay, so it is the pause and not the delay that
  // holds the roll-out back.
  for (int i = 0; i < 5; i++) {
    Advance(2s);
  }
  Settle();
  EXPECT_EQ(current().size(), 1u) << "a paused roll-out replaces nothing more";

  // A newer update goes on from there.
  setPayload("v4");
  // The count restarts with the new template: the failed "v3" task no longer counts, and one "v4"
  // task means the first step was taken.
  ASSERT_TRUE(Eventually(
      [&] { return UpdateState(id) == v1::UpdateStatus::UPDATING && current().size() == 1; }));
}

TEST_F(QvorchReconciler, ParallelismZeroReplacesEverySlotAtOnce) {
  AddNode("m1", v1::MANAGER);
  AddNode("w1");
  AddNode("w2");
  StartReconciler();
  v1::Service svc = MakeService("challenge", 3, v1::RestartPolicy::ANY, {"node.role==worker"});
  svc.mutable_spec()->mutable_update();  // all zero: every slot at once, no delay
  const std::string id = AddService(svc).meta().id();
  std::vector<std::string> old;
  // Slots fill the least loaded node, and w1 wins a tie: slot 1 goes to w1, slot 2 to w2, and slot
  // 3 to w1 again.
  for (const auto& t : WaitPlaced(id, {"w1", "w2", "w1"})) {
    old.push_back(t.meta().id());
    Report(t.meta().id(), v1::RUNNING);
  }
  Modify<v1::Service>(id, [](v1::Service& s) {
    s.mutable_spec()->mutable_task()->mutable_runtime()->set_kind("sleep-longer");
  });
  std::vector<v1::Task> fresh;
  ASSERT_TRUE(Eventually([&] {
    fresh = Running(id);
    return fresh.size() == 3 && std::none_of(fresh.begin(), fresh.end(), [&](const v1::Task& t) {
             return std::find(old.begin(), old.end(), t.meta().id()) != old.end();
           });
  }));
  EXPECT_EQ(fresh[0].meta().version(), fresh[2].meta().version()) << "one batch";
  // The roll-out is complete only once its new tasks run, so the reports must come before the wait
  // for COMPLETED.
  for (const auto& t : fresh) {
    Report(t.meta().id(), v1::RUNNING);
  }
  ASSERT_TRUE(Eventually([&] { return UpdateState(id) == v1::UpdateStatus::COMPLETED; }));
}

TEST_F(QvorchReconciler, DrainDemotionAndRemovalMoveTasks) {
  AddNode("m1", v1::MANAGER);
  AddNode("m2", v1::MANAGER);
  AddNode("w1");
  AddNode("w2");
  AddNode("w3");
  StartReconciler();
  auto add = [&](std::string name, int64_t replicas, std::string constraint) {
    return AddService(MakeService(std::move(name), replicas, v1::RestartPolicy::ANY,
                                  {std::move(constraint)}))
        .meta()
        .id();
  };
  const std::string web = add("web", 2, "node.role==worker");
  const std::string agent = add("agent", -1, "node.role==worker");
  const std::string ctl = add("ctl", 2, "node.role==manager");
  // Two replicas on three workers leave w3 without a task of "web", which makes it the least
  // loaded choice when w1 is drained.
  const std::vector<v1::Task> before = WaitPlaced(web, {"w1", "w2"});
  WaitPlaced(agent, {"w1", "w2", "w3"});
  WaitPlaced(ctl, {"m1", "m2"});

  // Drained: its replicated task goes where there is least (w3 runs only an agent) in the
  // batch that retires it; its global task stops.
  Modify<v1::Node>("w1",
                   [](v1::Node& n) { n.mutable_spec()->set_availability(v1::NodeSpec::DRAIN); });
  std::vector<v1::Task> after = WaitPlaced(web, {"w3", "w2"});
  WaitPlaced(agent, {"w2", "w3"});
  const v1::Task old = GetTask(before[0].meta().id());
  EXPECT_EQ(old.desired_state(), v1::SHUTDOWN);
  EXPECT_EQ(after[0].slot(), old.slot());
  EXPECT_EQ(after[0].meta().version(), old.meta().version()) << "moved in one batch";
  EXPECT_EQ(after[1].meta().id(), before[1].meta().id()) << "the other slot stays";

  // Demoted: a worker from now on, for the managers' service and the workers' alike.
  Modify<v1::Node>("m2", [](v1::Node& n) { n.mutable_spec()->set_desired_role(v1::WORKER); });
  // m1 is now the one manager left, and a replicated service may have both of its slots on one
  // node.
  WaitPlaced(ctl, {"m1", "m1"});
  // m2 has become a worker and gets an agent. w1 is still drained, so it has none.
  WaitPlaced(agent, {"m2", "w2", "w3"});
  const v1::Node demoted = GetNode("m2");
  EXPECT_EQ(demoted.role(), v1::WORKER);
  EXPECT_FALSE(demoted.has_manager_status());

  // Removed: its tasks are deleted, the replicated one in the batch that replaces it.
  ASSERT_OK(store_->Delete(Timeout(10s), v1::NODES, "w2"));
  // Slot 2 has to leave w2. w1 is drained and w3 already runs a "web" task and an agent, while m2
  // runs just its agent, so m2 is chosen.
  WaitPlaced(web, {"w3", "m2"});
  WaitPlaced(agent, {"m2", "w3"});
  // Unlike the task on the drained node, this one is deleted and not marked SHUTDOWN.
  auto gone = store_->Get<v1::Task>(Timeout(10s), before[1].meta().id());
  ASSERT_FALSE(gone);
  EXPECT_EQ(CodeOf(gone.error()), Code::kNotFound);
}

TEST_F(QvorchReconciler, ConstraintsPinTasks) {
  AddNode("m1", v1::MANAGER);
  AddNode("w1");
  AddNode("w2");
  StartReconciler();
  struct Case {
    std::string name;
    int64_t replicas;  // -1: global
    std::vector<std::string> constraints;
    std::vector<std::string> nodes;
  };
  const Case cases[] = {
      {"managers", 1, {"node.role==manager"}, {"m1"}},
      {"workers", 2, {"node.role==worker"}, {"w1", "w2"}},
      {"one-node", 2, {"node.id==w2"}, {"w2", "w2"}},
      {"everywhere", -1, {}, {"m1", "w1", "w2"}},
      {"global-workers", -1, {"node.role==worker"}, {"w1", "w2"}},
      {"nowhere", 1, {"node.id==w9"}, {""}},
  };
  // The services of earlier cases stay in place, so load builds up from case to case. The expected
  // placements depend on the order of the table.
  for (const auto& c : cases) {
    const std::string id =
        AddService(MakeService(c.name, c.replicas, v1::RestartPolicy::ANY, c.constraints))
            .meta()
            .id();
    auto tasks = WaitPlaced(id, c.nodes);
    if (c.name == "nowhere") {
      // WaitPlaced already accepts the task while it is merely unplaced. The reason is looked for
      // in a poll of its own, as the scheduler may write it later.
      ASSERT_TRUE(Eventually([&] {
        tasks = Running(id);
        return tasks.size() == 1 && tasks[0].status().message() == kNoSuitableNode;
      }));
      EXPECT_EQ(tasks[0].status().state(), v1::PENDING);
    }
  }
}

TEST_F(QvorchReconciler, LivenessIsWrittenOnlyWhenItChanges) {
  AddNode("m1", v1::MANAGER);
  AddNode("m2", v1::MANAGER);
  AddNode("w1");
  AddNode("w2");
  // The record of a manager that led before: its flag goes.
  Modify<v1::Node>("m2", [](v1::Node& n) { n.mutable_manager_status()->set_leader(true); });
  StartReconciler();
  auto is = [&](const std::string& id, v1::NodeStatus::State state,
                v1::ManagerStatus::Reachability reach = v1::ManagerStatus::UNKNOWN) {
    v1::Node n = GetNode(id);
    // Reachability is compared for managers only, so for a worker the default argument has no
    // effect.
    return n.status().state() == state &&
           (n.role() != v1::MANAGER || n.manager_status().reachability() == reach);
  };
  ASSERT_TRUE(Eventually([&] {
    return is("m1", v1::NodeStatus::READY, v1::ManagerStatus::REACHABLE) &&
           is("m2", v1::NodeStatus::READY, v1::ManagerStatus::REACHABLE) &&
           is("w1", v1::NodeStatus::READY) && is("w2", v1::NodeStatus::READY);
  }));
  EXPECT_TRUE(GetNode("m1").manager_status().leader());
  EXPECT_FALSE(GetNode("m2").manager_status().leader());
  const std::string svc =
      AddService(MakeService("singleton", 1, v1::RestartPolicy::NONE, {"node.role==worker"}))
          .meta()
          .id();
  const v1::Task first = WaitPlaced(svc, {"w1"}).at(0);
  Report(first.meta().id(), v1::RUNNING);

  // w1 falls silent; the others keep beating.
  clock_->Advance(2900ms);
  liveness_->HeartbeatSeen("m2");
  liveness_->HeartbeatSeen("w2");
  clock_->Advance(600ms);
  ASSERT_TRUE(Eventually([&] { return is("w1", v1::NodeStatus::DISCONNECTED); }));
  const v1::Node disconnected = GetNode("w1");
  EXPECT_EQ(FromTimestamp(disconnected.meta().updated_at()), clock_->Now());
  const int64_t m2Version = GetNode("m2").meta().version();
  // Every write raises a record's version, so equal versions after several passes prove that
  // nothing was written.
  Settle();
  EXPECT_EQ(GetNode("w1").meta().version(), disconnected.meta().version());
  EXPECT_EQ(GetNode("m2").meta().version(), m2Version) << "heartbeats write nothing";
  EXPECT_EQ(Running(svc).at(0).meta().id(), first.meta().id()) << "a disconnected node keeps";

  // Down: its replicated task is orphaned and runs elsewhere, in one batch.
  clock_->Advance(1500ms);
  ASSERT_TRUE(Eventually([&] { return is("w1", v1::NodeStatus::DOWN); }));
  const v1::Task moved = WaitPlaced(svc, {"w2"}).at(0);
  const v1::Task orphan = GetTask(first.meta().id());
  // No runner reported this state; the reconciler wrote it when it gave up on the node.
  EXPECT_EQ(orphan.status().state(), v1::ORPHANED);
  EXPECT_EQ(orphan.desired_state(), v1::SHUTDOWN);
  EXPECT_EQ(orphan.meta().version(), moved.meta().version());

  // A manager that falls silent is unreachable; one that says it leaves is down at once.
  liveness_->HeartbeatSeen("w2");
  // Two steps of 2 s with a beat between them keep w2 from a silence of 4 s, longer than what made
  // w1 disconnected. m2, last heard at 2.9 s, has been silent for 6.1 s at the end.
  clock_->Advance(2s);
  liveness_->HeartbeatSeen("w2");
  clock_->Advance(2s);
  ASSERT_TRUE(
      Eventually([&] { return is("m2", v1::NodeStatus::DOWN, v1::ManagerStatus::UNREACHABLE); }));
  liveness_->NodeLeaving("w2");
  ASSERT_TRUE(Eventually([&] { return is("w2", v1::NodeStatus::DOWN); }));
  liveness_->HeartbeatSeen("w1");
  ASSERT_TRUE(Eventually([&] { return is("w1", v1::NodeStatus::READY); }));

  // A new leadership knows nothing yet: unknown, but what was down stays down.
  StopReconciler();
  // The old reconciler must be stopped first, or it would itself judge by the emptied liveness.
  // The restarted one then begins with nothing heard from any node.
  liveness_->StartTerm();
  StartReconciler();
  ASSERT_TRUE(Eventually([&] { return is("w1", v1::NodeStatus::UNKNOWN); }));
  EXPECT_TRUE(is("m2", v1::NodeStatus::DOWN, v1::ManagerStatus::UNREACHABLE));
  // m1 has not beaten since it was added, yet it is READY: the leader's own node does not depend
  // on heartbeats.
  EXPECT_TRUE(is("m1", v1::NodeStatus::READY, v1::ManagerStatus::REACHABLE));
  liveness_->HeartbeatSeen("w1");
  ASSERT_TRUE(Eventually([&] { return is("w1", v1::NodeStatus::READY); }));
}

TEST_F(QvorchReconciler, PrunesEndedTasksAndRemovesWhatIsGone) {
  AddNode("m1", v1::MANAGER);
  AddNode("w1");
  AddNode("w2");
  StartReconciler();
  // A task that keeps ending leaves at most the history behind.
  const std::string flappy =
      AddService(MakeService("flappy", 1, v1::RestartPolicy::ANY, {"node.id==w1"})).meta().id();
  std::string last;
  // This makes the task fail three times more often than the history keeps, so three ended tasks
  // have to be pruned.
  for (int i = 0; i < tuning_.TaskHistory + 3; i++) {
    std::vector<v1::Task> now;
    ASSERT_TRUE(Eventually([&] {
      now = Running(flappy);
      // Waiting for a new ID that is already placed makes sure each round fails a different task,
      // and one that a node holds.
      return now.size() == 1 && now[0].meta().id() != last && !now[0].node_id().empty();
    }));
    last = now[0].meta().id();
    Report(last, v1::FAILED);
  }
  ASSERT_TRUE(Eventually([&] { return Running(flappy).at(0).meta().id() != last; }));
  // The kept history plus the one task now meant to run.
  ASSERT_TRUE(Eventually(
      [&] { return Tasks(flappy).size() == static_cast<size_t>(tuning_.TaskHistory) + 1; }));
  EXPECT_EQ(GetTask(last).desired_state(), v1::SHUTDOWN) << "the newest ended ones stay";

  // Scaling down and removing a service mark tasks REMOVE; they go once their node has
  // stopped them, or at once when the node is down.
  const std::string web =
      AddService(MakeService("web", 2, v1::RestartPolicy::ANY, {"node.role==worker"})).meta().id();
  // w1 holds flappy's task: the first slot goes to w2.
  std::vector<v1::Task> tasks = WaitPlaced(web, {"w2", "w1"});
  Modify<v1::Service>(
      web, [](v1::Service& s) { s.mutable_spec()->mutable_replicated()->set_replicas(1); });
  ASSERT_TRUE(
      Eventually([&] { return GetTask(tasks[1].meta().id()).desired_state() == v1::REMOVE; }));
  // The node's report that it stopped the task is what lets the record go; until then it stays,
  // marked REMOVE.
  Report(tasks[1].meta().id(), v1::SHUTDOWN);
  ASSERT_TRUE(Eventually([&] { return Tasks(web).size() == 1; }));

  const std::string agent =
      AddService(MakeService("agent", -1, v1::RestartPolicy::ANY, {"node.role==worker"}))
          .meta()
          .id();
  std::vector<v1::Task> agents = WaitPlaced(agent, {"w1", "w2"});
  Report(agents[0].meta().id(), v1::RUNNING);
  Report(agents[1].meta().id(), v1::RUNNING);
  ASSERT_OK(store_->Delete(Timeout(10s), v1::SERVICES, agent));
  ASSERT_TRUE(Eventually([&] {
    auto all = Tasks(agent);
    // Both records must still be there: deleting the service marks its tasks but does not delete
    // them while they run.
    return all.size() == 2 && std::all_of(all.begin(), all.end(), [](const v1::Task& t) {
             return t.desired_state() == v1::REMOVE;
           });
  }));
  liveness_->NodeLeaving("w2");
  ASSERT_TRUE(Eventually([&] {
    auto all = Tasks(agent);
    // The task of w2 goes without any report, since a node that is down cannot send one. The task
    // of w1 still waits for its node.
    return all.size() == 1 && all[0].node_id() == "w1";
  })) << "the down node's task goes at once";
  Settle();
  ASSERT_EQ(Tasks(agent).size(), 1u) << "a running task stays until its node stops it";
  Report(agents[0].meta().id(), v1::SHUTDOWN);
  ASSERT_TRUE(Eventually([&] { return Tasks(agent).empty(); }));
}

// A pass whose writes do not fit in one transaction of the member goes in several.
TEST_F(QvorchReconciler, APassPastTheTransactionLimitIsSplit) {
  AddNode("m1", v1::MANAGER);
  AddNode("w1");
  StartReconciler();
  // 150 creations alone exceed the 128 operations that SetUp allows per transaction, so at least
  // two batches are needed.
  const std::string wide =
      AddService(MakeService("wide", 150, v1::RestartPolicy::ANY, {"node.id==w1"})).meta().id();
  ASSERT_TRUE(Eventually([&] {
    auto all = Running(wide);
    return all.size() == 150 && std::all_of(all.begin(), all.end(),
                                            [](const v1::Task& t) { return t.node_id() == "w1"; });
  }));
}

// Two managers campaign on one member; the leader's keep-alive is held back, its lease lapses
// and the other one takes over. Their writes never overlap: every write of the first comes
// before every write of the second, and the first stopped before the second began.
TEST_F(QvorchReconciler, ALeaderThatLosesItsLeaseStopsBeforeTheNextOneStarts) {
  AddNode("a1", v1::MANAGER);
  AddNode("b1", v1::MANAGER);
  AddNode("w1");
  using SteadyClock = std::chrono::steady_clock;
  // `mutex` guards `revisions`, which the test reads while the reconciler still adds to them. The
  // other results are written by the candidate's own threads and read after those are joined, or
  // after a locked read of the commits that followed them.
  struct Candidate {
    std::string name;
    std::unique_ptr<Election> election;
    std::unique_ptr<Reconciler> reconciler;
    std::mutex mutex;
    std::vector<int64_t> revisions;
    SteadyClock::time_point started{}, stopped{}, lost{};
    std::optional<Fence> fence;
    std::thread thread;
  };
  base::Context all;
  base::CancelFunc endAll;
  std::tie(all, endAll) = base::WithCancel(base::Background());
  std::array<Candidate, 2> cands;
  cands[0].name = "a1";
  cands[1].name = "b1";
  for (Candidate& c : cands) {
    // Each candidate has its own election, liveness and reconciler, as two managers would; the
    // store and the clock are shared.
    c.election = NewElection(c.name);
    auto live = std::make_shared<Liveness>(clock_, tuning_);
    live->HeartbeatSeen("w1");
    c.reconciler = std::make_unique<Reconciler>(ReconcilerConfig{
        .store = store_.get(),
        .liveness = live,
        .NodeID = c.name,
        .Clock = clock_,
        .tuning = tuning_,
        .OnCommit =
            [&c](const Committed& done) {
              std::lock_guard lock(c.mutex);
              c.revisions.push_back(done.Revision);
            },
    });
  }
  // As a manager runs its leader's work: from the won campaign until the lease is lost.
  auto lead = [&](Candidate& c) {
    // This waits until the election is won, or fails when `all` ends. In the latter case the time
    // points stay unset.
    if (!c.election->Campaign(all)) {
      return;
    }
    c.fence = FenceOf(*c.election->Term());
    // Derived from `all`, so the leadership's work ends either with the lost lease or with the
    // test.
    auto [leading, stop] = base::WithCancel(all);
    base::Chan<base::Unit> lost = c.election->Lost();
    // It waits on both channels so that it also ends when Run returns for another reason. The time
    // of the loss is taken before stop(), so it cannot be later than the time Run returned.
    std::thread watch([&c, lost, stop = stop, leading = leading] {
      base::Select()
          .Recv(lost, [&](std::optional<base::Unit>) { c.lost = SteadyClock::now(); })
          .Recv(leading.Done(), [](std::optional<base::Unit>) {})
          .Wait();
      stop();
    });
    c.started = SteadyClock::now();
    (void)c.reconciler->Run(leading, *c.fence);
    c.stopped = SteadyClock::now();
    // Needed when Run ends by itself: without it the watcher would go on waiting and the join
    // would hang.
    stop();
    watch.join();
  };
  auto commits = [](Candidate& c) {
    std::lock_guard lock(c.mutex);
    return c.revisions.size();
  };
  std::atomic<bool> working{true};
  std::thread runner;
  // Whatever fails below, every thread ends before the test does.
  struct Joiner {
    std::function<void()> fn;
    ~Joiner() { fn(); }
  } joiner{[&] {
    // Everything is told to end before any thread is joined, or the first join could wait forever.
    // The joinable check covers threads never started and those the test has joined already.
    working = false;
    endAll();
    for (auto* t : {&runner, &cands[0].thread, &cands[1].thread}) {
      if (t->joinable()) {
        t->join();
      }
    }
  }};
  cands[0].thread = std::thread(lead, std::ref(cands[0]));
  // The second candidate starts only after this, so a1 is certain to be the first leader.
  ASSERT_TRUE(Eventually([&] { return cands[0].election->Leading(); }));
  cands[1].thread = std::thread(lead, std::ref(cands[1]));

  // Work for whoever leads: a task that keeps completing and being replaced.
  const std::string svc =
      AddService(MakeService("busy", 1, v1::RestartPolicy::ANY, {"node.id==w1"})).meta().id();
  runner = std::thread([&] {
    while (working) {
      for (const auto& t : Running(svc)) {
        // A task not yet placed is skipped. The result of the update is ignored: if the reconciler
        // wrote the task in between, the next round tries again.
        if (!t.node_id().empty()) {
          (void)store_->Update(Timeout(5s), [&] {
            v1::Task done = t;
            done.mutable_status()->set_state(v1::COMPLETE);
            return done;
          }());
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  ASSERT_TRUE(Eventually([&] { return commits(cands[0]) >= 5; }));
  // The lease is left to lapse instead of being given up, as with a manager that has lost touch
  // with etcd.
  cands[0].election->PauseRenewals(true);
  // The second leader cannot begin before the first lease has run out, hence the longer wait.
  ASSERT_TRUE(Eventually([&] { return commits(cands[1]) >= 5; }, 20s));
  working = false;
  runner.join();
  cands[0].thread.join();  // it does not campaign again

  Candidate& a = cands[0];
  Candidate& b = cands[1];
  // The default time point means that Run never returned.
  ASSERT_NE(a.stopped, SteadyClock::time_point{}) << "the first leader stopped";
  EXPECT_LE(a.lost, a.stopped);
  EXPECT_LT(a.stopped - a.lost, test::Scaled(1s)) << "it stopped at once";
  // Together with the checks above this gives the order: lease lost, first leader stopped, second
  // one started.
  EXPECT_LT(a.stopped, b.started);
  {
    std::lock_guard la(a.mutex);
    std::lock_guard lb(b.mutex);
    // etcd numbers revisions across the whole store, so those of the two leaders can be compared.
    // The first one's highest must lie below the second one's lowest.
    EXPECT_LT(*std::max_element(a.revisions.begin(), a.revisions.end()),
              *std::min_element(b.revisions.begin(), b.revisions.end()));
  }
  // A write of the lapsed leader is refused by the store, whatever it believes.
  v1::StoreBatch late;
  v1::StoreOp& op = *late.add_ops();
  op.set_action(v1::StoreOp::CREATE);
  *op.mutable_object() = Wrap(MakeService("late", 1));
  // The batch is a plain creation that conflicts with nothing, so the fence alone decides. The
  // same batch is accepted below under the second leader's fence.
  auto refused = store_->Commit(Timeout(10s), late, nullptr, &*a.fence);
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), Code::kUnavailable);
  EXPECT_EQ(refused.error().Message(), kLeadershipLost);
  EXPECT_TRUE(store_->Commit(Timeout(10s), late, nullptr, &*b.fence));
}

}  // namespace
}  // namespace qvorch
