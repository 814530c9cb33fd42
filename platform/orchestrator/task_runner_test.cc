// The task runner over a scripted executor: the outcome of each step of a task's life, how a
// task stops, the order within a slot, tasks a restarted node finds, and the dependencies the
// controllers read. No network: the test plays the node link.
#include "platform/orchestrator/task_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/orchestrator/log.h"
#include "platform/orchestrator/records.h"
#include "platform/orchestrator/status.h"
#include "platform/testing/testing.h"

namespace qvorch {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// What a controller of the scripted executor does, by the task's kind.
struct Script {
  // Makes the executor return an error instead of a controller, so nothing is ever logged for the
  // task: its expected call list is empty.
  bool controllerFails = false;
  bool prepareFails = false;
  bool startFails = false;
  // Wait: blocks until its context ends, unless it ends on its own after `waitFor`.
  std::optional<base::Duration> waitFor;
  // Read once Wait has ended, whatever ended it. The runner looks at Wait's status only when Wait
  // ended before the task's context did, so a case that wants FAILED sets `waitFor` too.
  bool waitFails = false;
  bool waitIgnoresContext = false;  // then it ends only once terminated
  bool waitEndsOnClose = false;     // or only once closed, as a server that serves until then
  bool shutdownFails = false;
  bool closeFails = false;
};

// Every call, as "<task> <operation>", in order.
class CallLog {
 public:
  // Calls arrive from each task's worker thread and from the separate threads that run Wait, hence
  // the lock.
  void Add(std::string s) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(s));
  }
  std::vector<std::string> Of(const std::string& task) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : calls_) {
      // The space belongs to the prefix: without it, a task "bad" would also collect the calls of
      // "bad-start".
      if (c.starts_with(task + " ")) {
        // For "old close" and task "old" this skips 3 + 1 characters and leaves "close".
        out.push_back(c.substr(task.size() + 1));
      }
    }
    return out;
  }
  std::vector<std::string> All() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Whether `task` made `count` calls within 5 s.
  bool Await(const std::string& task, size_t count) const {
    // 500 rounds of 10 ms make the 5 s. Of takes the lock for each look, so it must not be held
    // here, and callers can keep adding during the sleep.
    for (int i = 0; i < 500 && Of(task).size() < count; i++) {
      std::this_thread::sleep_for(10ms);
    }
    return Of(task).size() >= count;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Used by two threads at once: the task's worker calls the steps while another thread sits in
// Wait. The two channels let Terminate and Close on the worker release that Wait. The log belongs
// to the executor, which must therefore outlive its controllers.
class ScriptedController final : public exec::Controller {
 public:
  ScriptedController(std::string id, Script s, CallLog& log) : id_(id), s_(s), log_(log) {}

  base::Status Close() override {
    // Comes before the step's result, so a Close scripted to fail still releases a Wait that is
    // blocked on it.
    closed_.Close();
    return Step("close", s_.closeFails);
  }
  base::Status Prepare(const base::Context&) override { return Step("prepare", s_.prepareFails); }
  base::Status Remove(const base::Context&) override { return Step("remove", false); }
  base::Status Shutdown(const base::Context&) override {
    return Step("shutdown", s_.shutdownFails);
  }
  base::Status Start(const base::Context&) override { return Step("start", s_.startFails); }
  base::Status Terminate(const base::Context&) override {
    terminated_.Close();
    return Step("terminate", false);
  }
  base::Status Update(const base::Context&, const v1::Task&) override {
    return Step("update", false);
  }
  base::Status Wait(const base::Context& ctx) override {
    // Logged before blocking, so a test that sees this entry knows that Wait has been entered.
    log_.Add(id_ + " wait");
    // The first flag that is set wins: a script that ignores its context never gets to `waitFor`.
    if (s_.waitIgnoresContext) {
      (void)terminated_.Recv();
    } else if (s_.waitEndsOnClose) {
      (void)closed_.Recv();
    } else if (s_.waitFor) {
      ctx.WaitFor(*s_.waitFor);
    } else {
      ctx.Wait();
    }
    return s_.waitFails ? base::Status(base::NewError("wait failed")) : base::Ok();
  }

 private:
  // Logs the call before deciding its result, so failed calls show up in the expected order as
  // well. The error text is built from the operation: "close" gives "close failed".
  base::Status Step(const char* op, bool fail) {
    log_.Add(id_ + " " + op);
    if (fail) {
      return base::NewError(std::string(op) + " failed");
    }
    return base::Ok();
  }

  std::string id_;
  Script s_;
  CallLog& log_;
  base::Chan<base::Unit> terminated_;
  base::Chan<base::Unit> closed_;
};

class ScriptedExecutor final : public exec::Executor {
 public:
  // Keyed by the task's kind, not its ID. A kind with no entry gets the default Script: every step
  // succeeds and Wait lasts until its context ends, which is how the "sleep" tasks run.
  std::map<std::string, Script> scripts;
  CallLog log;
  // For each controller made: whether every config and secret its task references was there.
  std::map<std::string, bool> depsPresent;

  base::Status Configure(const base::Context&, const v1::Node&) override { return base::Ok(); }
  base::Result<std::unique_ptr<exec::Controller>> Controller(const v1::Task& task) override {
    // Starts true, so a task without references counts as having all of them; a single missing one
    // makes it false for good.
    bool present = true;
    for (const auto& r : task.spec().resources()) {
      // The star unwraps the result of Get, which holds null for an ID the manager does not have.
      // A reference of another type than CONFIG is looked up among the secrets.
      bool found = r.type() == v1::ResourceReference::CONFIG ? *configs_.Get(r.id()) != nullptr
                                                             : *secrets_.Get(r.id()) != nullptr;
      present = present && found;
    }
    {
      std::lock_guard lock(mutex_);
      // Recorded when the controller is asked for, so it shows what was present at that moment and
      // not what arrived later.
      depsPresent[task.meta().id()] = present;
    }
    const Script s = scripts[task.spec().runtime().kind()];
    if (s.controllerFails) {
      return base::NewError("unknown kind");
    }
    // The controller logs under the task's ID while its script came from the kind, so "old" and
    // "other-slot" can share "slow-stop" and still be told apart.
    return std::make_unique<ScriptedController>(task.meta().id(), s, log);
  }
  base::Result<v1::NodeDescription> Describe(const base::Context&) override {
    return v1::NodeDescription();
  }
  base::Status SetNetworkBootstrapKeys(std::span<const exec::EncryptionKey>) override {
    return base::Ok();
  }
  exec::DependencyManager<v1::Config>& Configs() override { return configs_; }
  exec::DependencyManager<v1::Secret>& Secrets() override { return secrets_; }

  bool DepsPresent(const std::string& id) {
    std::lock_guard lock(mutex_);
    // Also false for a task whose controller was never asked for, since the lookup then creates an
    // empty entry.
    return depsPresent[id];
  }

 private:
  std::mutex mutex_;
  exec::DependencyManager<v1::Config> configs_;
  exec::DependencyManager<v1::Secret> secrets_;
};

// The states reported per task.
class Reports {
 public:
  // Runs on a task's worker thread, but also on the thread inside Apply, where the runner may hold
  // its own lock. It must not call back into the runner.
  void Add(const std::string& id, const v1::TaskStatus& st) {
    std::lock_guard lock(mutex_);
    states_[id].push_back(st);
    cv_.notify_all();
  }
  std::vector<v1::TaskState> States(const std::string& id) const {
    std::lock_guard lock(mutex_);
    std::vector<v1::TaskState> out;
    if (auto it = states_.find(id); it != states_.end()) {
      for (const auto& st : it->second) {
        out.push_back(st.state());
      }
    }
    return out;
  }
  // The last status once a state at least `state` was reported; none after 5 s.
  std::optional<v1::TaskStatus> Await(const std::string& id, v1::TaskState state) {
    std::unique_lock lock(mutex_);
    std::optional<v1::TaskStatus> got;
    // Looks at the latest status only and compares by the order of the states, so a state that was
    // passed quickly is not missed: waiting for RUNNING also succeeds with a task that is already
    // COMPLETE. Callers that need one exact state check it afterwards.
    cv_.wait_for(lock, 5s, [&] {
      auto it = states_.find(id);
      if (it != states_.end() && !it->second.empty() && it->second.back().state() >= state) {
        got = it->second.back();
      }
      return got.has_value();
    });
    return got;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<v1::TaskStatus>> states_;
};

// ASSIGNED with a desired state of RUNNING is what makes the runner launch a task it does not
// know. All tasks share one service, so the slot number alone decides which ones replace one
// another: slot 1 becomes "svc/1".
v1::Task MakeTask(std::string id, std::string kind, uint64_t slot = 1) {
  v1::Task t;
  t.mutable_meta()->set_id(std::move(id));
  t.set_service_id("svc");
  t.set_slot(slot);
  t.set_node_id("n1");
  t.mutable_spec()->mutable_runtime()->set_kind(std::move(kind));
  t.set_desired_state(v1::RUNNING);
  t.mutable_status()->set_state(v1::ASSIGNED);
  return t;
}

// With `full` set, the runner stops every task that is not listed and drops the configs and
// secrets that are not listed; otherwise what is not mentioned stays as it is.
v1::Assignments Upsert(std::vector<v1::Task> tasks, bool full = false) {
  v1::Assignments a;
  a.set_full(full);
  for (auto& t : tasks) {
    *a.add_tasks() = std::move(t);
  }
  return a;
}

class QvorchTaskRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    executor_ = std::make_shared<ScriptedExecutor>();
    // Short, because the cases whose Wait outlasts Shutdown use up this whole time before
    // Terminate is called.
    tuning_.TaskShutdownTimeout = 200ms;
  }
  // Apart from SetUp because the runner copies the tuning when it is made: a test changes
  // `tuning_` first, then calls this.
  void Start(std::shared_ptr<base::Clock> clock = nullptr) {
    runner_ = std::make_unique<TaskRunner>(TaskRunnerConfig{
        .executor = executor_,
        .Report = [this](const std::string& id, const v1::TaskStatus& st) { reports_.Add(id, st); },
        .Clock = std::move(clock),
        .tuning = tuning_});
  }

  std::shared_ptr<ScriptedExecutor> executor_;
  Tuning tuning_;
  Reports reports_;
  // Declared last so that it is destroyed first: its destructor waits for the worker threads,
  // which still use the executor and the reports.
  std::unique_ptr<TaskRunner> runner_;
};

TEST_F(QvorchTaskRunner, EachStepDecidesTheOutcome) {
  struct Case {
    std::string kind;
    Script script;
    v1::TaskState want;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"no-controller", {.controllerFails = true}, v1::REJECTED, {}},
      {"bad-prepare", {.prepareFails = true}, v1::REJECTED, {"prepare", "close"}},
      {"bad-start", {.startFails = true}, v1::FAILED, {"prepare", "start", "close"}},
      {"bad-wait",
       {.waitFor = 10ms, .waitFails = true},
       v1::FAILED,
       {"prepare", "start", "wait", "close"}},
      {"bad-close",
       {.waitFor = 10ms, .closeFails = true},
       v1::FAILED,
       {"prepare", "start", "wait", "close"}},
      {"ends", {.waitFor = 10ms}, v1::COMPLETE, {"prepare", "start", "wait", "close"}},
  };
  for (const auto& c : cases) {
    executor_->scripts[c.kind] = c.script;
  }
  Start();
  std::vector<v1::Task> tasks;
  for (const auto& c : cases) {
    // Slots 1 to 6, one for each case, so no task waits for another.
    tasks.push_back(MakeTask(c.kind, c.kind, tasks.size() + 1));
  }
  runner_->Apply(Upsert(tasks, true));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // COMPLETE is the lowest of the end states wanted here, so this wait is also met by FAILED and
    // REJECTED.
    auto st = reports_.Await(c.kind, v1::COMPLETE);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->state(), c.want);
    EXPECT_EQ(st->err().empty(), c.want == v1::COMPLETE) << st->err();
    // A failed step's Close comes after its status.
    executor_->log.Await(c.kind, c.calls.size());
    EXPECT_EQ(executor_->log.Of(c.kind), c.calls);
  }
  EXPECT_THAT(reports_.States("ends"), ElementsAre(v1::ACCEPTED, v1::PREPARING, v1::READY,
                                                   v1::STARTING, v1::RUNNING, v1::COMPLETE));
  // Wait went well here; the failed Close alone turns the outcome into FAILED.
  EXPECT_EQ(reports_.Await("bad-close", v1::FAILED)->err(), "close failed");
  // The count drops once Close has returned, on the task's own thread.
  EXPECT_TRUE(test::Eventually([&] { return runner_->Active() == 0; })) << runner_->Active();
}

TEST_F(QvorchTaskRunner, StopsATaskThatIsToStop) {
  struct Case {
    std::string name;
    Script script;
    bool byRemoval;  // else by its desired state
    std::vector<std::string> calls;
  };
  // In "bad-shutdown" Wait ends with its context, yet the failed Shutdown alone leads to
  // Terminate. In "stuck" and "serving" Shutdown succeeds but Wait is still running after 200 ms;
  // Terminate then ends the first, and only Close ends the second.
  const Case cases[] = {
      {"desired", {}, false, {"prepare", "start", "wait", "shutdown", "remove", "close"}},
      {"removed", {}, true, {"prepare", "start", "wait", "shutdown", "remove", "close"}},
      {"bad-shutdown",
       {.shutdownFails = true},
       false,
       {"prepare", "start", "wait", "shutdown", "terminate", "remove", "close"}},
      {"stuck",
       {.waitIgnoresContext = true},
       false,
       {"prepare", "start", "wait", "shutdown", "terminate", "remove", "close"}},
      {"serving",
       {.waitEndsOnClose = true},
       true,
       {"prepare", "start", "wait", "shutdown", "terminate", "remove", "close"}},
  };
  // Every task stops: none is said to outlive its stop.
  std::mutex errorsMutex;
  std::vector<std::string> errors;
  // Only errors are kept, as the failed Shutdown is logged as a warning and is expected.
  SetLogSink([&](LogLevel level, std::string_view line) {
    if (level == LogLevel::kError) {
      std::lock_guard lock(errorsMutex);
      errors.emplace_back(line);
    }
  });
  std::vector<v1::Task> tasks;
  for (const auto& c : cases) {
    executor_->scripts[c.name] = c.script;
    tasks.push_back(MakeTask(c.name, c.name, tasks.size() + 1));
  }
  Start();
  runner_->Apply(Upsert(tasks, true));
  for (const auto& c : cases) {
    ASSERT_TRUE(reports_.Await(c.name, v1::RUNNING)) << c.name;
    // RUNNING is reported before the thread that calls Wait is started, so the status alone does
    // not prove that "wait" is logged. A stop sent too early could put "shutdown" ahead of it.
    ASSERT_TRUE(executor_->log.Await(c.name, 3)) << c.name << ": prepare, start, wait";
  }
  EXPECT_EQ(runner_->Active(), std::size(cases));
  v1::Assignments change;
  for (size_t i = 0; i < std::size(cases); i++) {
    if (cases[i].byRemoval) {
      change.add_remove_tasks(cases[i].name);
    } else {
      v1::Task t = tasks[i];
      t.set_desired_state(v1::SHUTDOWN);
      // What the cluster would have stored by now. For a task it already knows, the runner takes
      // over the meta, the desired state and the not-before time, not this status.
      t.mutable_status()->set_state(v1::RUNNING);
      *change.add_tasks() = t;
    }
  }
  runner_->Apply(change);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = reports_.Await(c.name, v1::SHUTDOWN);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->state(), v1::SHUTDOWN);
    // Close comes last, after the status.
    executor_->log.Await(c.name, c.calls.size());
    EXPECT_EQ(executor_->log.Of(c.name), c.calls);
  }
  EXPECT_TRUE(test::Eventually([&] { return runner_->Active() == 0; })) << runner_->Active();
  // The error about a task that outlives its stop is logged on its worker thread, and the
  // destructor waits for those threads. After this, `errors` can be read without the lock.
  runner_.reset();
  SetLogSink(nullptr);
  EXPECT_THAT(errors, ::testing::IsEmpty());
}

TEST_F(QvorchTaskRunner, ANewTaskOfASlotStartsOnceTheOldOneStopped) {
  // Also the time "old" keeps its slot, during which "other-slot" has to get as far as Prepare.
  tuning_.TaskShutdownTimeout = 300ms;
  // Its Wait ends only once terminated, after the shutdown time-out.
  executor_->scripts["slow-stop"] = {.waitIgnoresContext = true};
  Start();
  v1::Task old = MakeTask("old", "slow-stop", 1);
  runner_->Apply(Upsert({old}, true));
  ASSERT_TRUE(reports_.Await("old", v1::RUNNING));
  // The roll-out's one change: the old task retired and its replacement made.
  old.set_desired_state(v1::SHUTDOWN);
  v1::Task other = MakeTask("other-slot", "slow-stop", 2);
  // "new" stands before "old" on purpose: the order within a change does not matter. "old" was
  // launched first and has sequence 1, "new" gets 2 in the same slot, and so waits until "old" is
  // done.
  runner_->Apply(Upsert({MakeTask("new", "sleep", 1), old, other}));
  ASSERT_TRUE(reports_.Await("new", v1::RUNNING));
  ASSERT_TRUE(reports_.Await("other-slot", v1::RUNNING));
  auto calls = executor_->log.All();
  // A call that was never made gets the index past the end, so a missing call on the left of
  // EXPECT_LT fails the check.
  auto at = [&](const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) - calls.begin();
  };
  EXPECT_LT(at("old close"), at("new prepare"));
  // Another slot does not wait.
  EXPECT_LT(at("other-slot prepare"), at("old terminate"));
}

TEST_F(QvorchTaskRunner, TasksStartedBeforeARestartAreLost) {
  Start();
  v1::Task running = MakeTask("running", "sleep", 1);
  running.mutable_status()->set_state(v1::RUNNING);
  v1::Task retired = MakeTask("retired", "sleep", 2);
  retired.set_desired_state(v1::SHUTDOWN);
  v1::Task ended = MakeTask("ended", "sleep", 3);
  ended.mutable_status()->set_state(v1::COMPLETE);
  runner_->Apply(Upsert({running, retired, ended}, true));
  auto lost = reports_.Await("running", v1::FAILED);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->state(), v1::FAILED);
  EXPECT_EQ(lost->err(), kTaskLost);
  EXPECT_EQ(reports_.Await("retired", v1::SHUTDOWN)->state(), v1::SHUTDOWN);
  // Apply reports such tasks on the calling thread, so an empty list here is final and not just
  // early. A task that had already ended is not kept either, so the second Apply has nothing to
  // repeat for it.
  EXPECT_THAT(reports_.States("ended"), ::testing::IsEmpty());
  EXPECT_THAT(executor_->log.All(), ::testing::IsEmpty());
  // The same set again (the cluster has not stored the reports yet): they are said again,
  // and still no controller is made.
  runner_->Apply(Upsert({running, retired, ended}, true));
  // The runner's last state, FAILED, differs from the RUNNING in the set, which is what makes a
  // full set repeat it.
  EXPECT_THAT(reports_.States("running"), ElementsAre(v1::FAILED, v1::FAILED));
  EXPECT_THAT(executor_->log.All(), ::testing::IsEmpty());
}

TEST_F(QvorchTaskRunner, DependenciesAreThereBeforeTheController) {
  Start();
  v1::Config config;
  config.mutable_meta()->set_id("c1");
  config.mutable_spec()->set_data("config data");
  v1::Secret secret;
  secret.mutable_meta()->set_id("s1");
  secret.mutable_spec()->set_data("secret data");
  v1::Task t = MakeTask("t1", "sleep");
  auto* r = t.mutable_spec()->add_resources();
  r->set_id("c1");
  r->set_type(v1::ResourceReference::CONFIG);
  r = t.mutable_spec()->add_resources();
  r->set_id("s1");
  r->set_type(v1::ResourceReference::SECRET);
  v1::Assignments a = Upsert({t}, true);
  *a.add_configs() = config;
  *a.add_secrets() = secret;
  runner_->Apply(a);
  ASSERT_TRUE(reports_.Await("t1", v1::RUNNING));
  EXPECT_TRUE(executor_->DepsPresent("t1"));
  auto got = executor_->Secrets().Get("s1");
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->spec().data(), "secret data");
  // An unknown ID is not an error: the result is good and holds null.
  auto never = executor_->Configs().Get("never-delivered");
  ASSERT_TRUE(never);
  EXPECT_EQ(*never, nullptr);

  // A diff takes the config away; a full set without the secret takes that away too.
  v1::Assignments diff;
  diff.add_remove_configs("c1");
  runner_->Apply(diff);
  EXPECT_EQ(*executor_->Configs().Get("c1"), nullptr);
  EXPECT_NE(*executor_->Secrets().Get("s1"), nullptr);
  // The task is listed again and keeps running; only the secret is gone from the set. The removal
  // is done by the time Apply returns.
  runner_->Apply(Upsert({t}, true));
  EXPECT_EQ(*executor_->Secrets().Get("s1"), nullptr);
  ASSERT_TRUE(runner_->Stop(base::Background()));
}

TEST_F(QvorchTaskRunner, ARestartedTaskWaitsForItsTime) {
  auto clock = std::make_shared<base::FakeClock>(base::UnixTime(1700000000));
  Start(clock);
  v1::Task t = MakeTask("t1", "sleep");
  *t.mutable_not_before() = ToTimestamp(clock->Now() + 1h);
  runner_->Apply(Upsert({t}, true));
  // The worker looks at the clock again at least every 200 ms of real time, so 300 ms covers
  // another look while the fake clock stands still. Not even ACCEPTED may be reported before the
  // task's turn.
  std::this_thread::sleep_for(300ms);
  EXPECT_THAT(reports_.States("t1"), ::testing::IsEmpty());
  // The not-before time is now an hour in the past; the worker notices at its next look, without
  // being signalled.
  clock->Advance(2h);
  EXPECT_TRUE(reports_.Await("t1", v1::RUNNING));
  // Returns once the worker thread has finished, and SHUTDOWN is reported before that, so the last
  // state can be read without waiting.
  ASSERT_TRUE(runner_->Stop(base::Background()));
  EXPECT_EQ(reports_.States("t1").back(), v1::SHUTDOWN);
}

}  // namespace
}  // namespace qvorch
