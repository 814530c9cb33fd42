#include "platform/orchestrator/task_runner.h"

#include <set>
#include <thread>
#include <vector>

#include "platform/base/fmt.h"
#include "platform/orchestrator/log.h"
#include "platform/orchestrator/records.h"

namespace qvorch {

struct TaskRunner::Worker {
  v1::Task task;  // the latest record the set holds
  // Tasks of one slot replace one another: the service and the slot, or the node for the
  // tasks of global services.
  std::string slot;
  uint64_t sequence = 0;
  base::Context ctx;  // ends when the task is to stop
  base::CancelFunc cancel;
  bool done = true;   // holds no slot: its thread ended, or it never had one
  bool gone = false;  // no longer in the set
  v1::TaskStatus last;
};

namespace {

std::string SlotOf(const v1::Task& t) {
  return t.service_id() + "/" + (t.slot() == 0 ? t.node_id() : std::to_string(t.slot()));
}

// The end of a controller's Wait, which runs on a thread of its own: a Wait that ignores its
// context must not keep its task from being terminated.
struct Waited {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  base::Status status = base::Ok();

  void Set(base::Status st) {
    std::lock_guard lock(mutex);
    done = true;
    status = std::move(st);
    cv.notify_all();
  }
  // Until Wait ended or `ctx` did; whether Wait ended.
  bool Until(const base::Context& ctx) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mutex);
      cv.notify_all();
    });
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done || ctx.Ended(); });
    return done;
  }
  bool For(base::Duration d) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, d, [&] { return done; });
  }
};

base::Context Limited(base::Duration d) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), d);
  (void)cancel;  // ends at its deadline
  return ctx;
}

}  // namespace

TaskRunner::TaskRunner(TaskRunnerConfig config) : config_(std::move(config)) {
  if (!config_.Clock) {
    config_.Clock = base::RealClock();
  }
}

TaskRunner::~TaskRunner() {
  (void)Stop(Limited(config_.tuning.TaskShutdownTimeout * 2));
  // The threads use this runner: whatever still runs is waited for.
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return threads_ == 0; });
}

size_t TaskRunner::Active() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(active_);
}

void TaskRunner::Apply(const v1::Assignments& a) {
  exec::Executor& ex = *config_.executor;
  for (const auto& c : a.configs()) {
    ex.Configs().Add(c);
  }
  for (const auto& s : a.secrets()) {
    ex.Secrets().Add(s);
  }
  std::vector<std::pair<std::string, v1::TaskStatus>> again;
  std::vector<base::CancelFunc> stops;
  {
    std::lock_guard lock(mutex_);
    std::set<std::string> inSet;
    if (a.full()) {
      for (const auto& t : a.tasks()) {
        inSet.insert(t.meta().id());
      }
    }
    auto forget = [&](const std::string& id) {
      auto it = tasks_.find(id);
      if (it == tasks_.end()) {
        return;
      }
      Worker& w = *it->second;
      w.gone = true;
      stops.push_back(w.cancel);
      if (w.done) {
        tasks_.erase(it);
      }
    };
    if (a.full()) {
      std::vector<std::string> stale;
      for (const auto& [id, w] : tasks_) {
        if (!inSet.contains(id)) {
          stale.push_back(id);
        }
      }
      for (const auto& id : stale) {
        forget(id);
      }
    }
    for (const auto& id : a.remove_tasks()) {
      forget(id);
    }
    for (const auto& t : a.tasks()) {
      // What this process reported and the cluster has not stored (the link was down) is
      // said again.
      auto it = tasks_.find(t.meta().id());
      if (a.full() && it != tasks_.end() && it->second->last.state() != v1::NEW &&
          it->second->last.state() != t.status().state()) {
        again.emplace_back(t.meta().id(), it->second->last);
      }
      Handle(t, stops);
    }
  }
  Cancel(stops);
  if (a.full()) {
    // The managers hold what the set references and nothing else.
    std::set<std::string> configs, secrets;
    for (const auto& c : a.configs()) {
      configs.insert(c.meta().id());
    }
    for (const auto& s : a.secrets()) {
      secrets.insert(s.meta().id());
    }
    std::lock_guard lock(mutex_);
    for (const auto& id : heldConfigs_) {
      if (!configs.contains(id)) {
        ex.Configs().Remove(id);
      }
    }
    for (const auto& id : heldSecrets_) {
      if (!secrets.contains(id)) {
        ex.Secrets().Remove(id);
      }
    }
    heldConfigs_ = std::move(configs);
    heldSecrets_ = std::move(secrets);
  } else {
    std::lock_guard lock(mutex_);
    for (const auto& c : a.configs()) {
      heldConfigs_.insert(c.meta().id());
    }
    for (const auto& s : a.secrets()) {
      heldSecrets_.insert(s.meta().id());
    }
    for (const auto& id : a.remove_configs()) {
      ex.Configs().Remove(id);
      heldConfigs_.erase(id);
    }
    for (const auto& id : a.remove_secrets()) {
      ex.Secrets().Remove(id);
      heldSecrets_.erase(id);
    }
  }
  for (const auto& [id, status] : again) {
    config_.Report(id, status);
  }
}

// Under the lock.
void TaskRunner::Handle(const v1::Task& task, std::vector<base::CancelFunc>& stops) {
  const std::string& id = task.meta().id();
  const bool stop = task.desired_state() > v1::RUNNING;
  if (auto it = tasks_.find(id); it != tasks_.end()) {
    Worker& w = *it->second;
    *w.task.mutable_meta() = task.meta();
    w.task.set_desired_state(task.desired_state());
    *w.task.mutable_not_before() = task.not_before();
    if (stop) {
      stops.push_back(w.cancel);
    }
    return;
  }
  const v1::TaskState state = task.status().state();
  if (state > v1::RUNNING) {
    return;  // it ended before this process heard of it
  }
  if (stop) {
    ReportNew(task, v1::SHUTDOWN, "stopped before it started", "");
    return;
  }
  if (state >= v1::ACCEPTED) {
    // Started by this node, yet not by this process.
    ReportNew(task, v1::FAILED, std::string(kTaskLost), std::string(kTaskLost));
    return;
  }
  if (stopping_) {
    return;
  }
  Launch(task);
}

// Under the lock: a task this process will not run, kept with its end until it leaves the set.
void TaskRunner::ReportNew(const v1::Task& task, v1::TaskState state, std::string message,
                           std::string err) {
  auto w = std::make_shared<Worker>();
  w->task = task;
  w->slot = SlotOf(task);
  w->sequence = ++sequence_;
  w->cancel = [] {};
  w->last.set_state(state);
  w->last.set_message(std::move(message));
  w->last.set_err(std::move(err));
  *w->last.mutable_timestamp() = ToTimestamp(config_.Clock->Now());
  tasks_[task.meta().id()] = w;
  config_.Report(task.meta().id(), w->last);
}

// Under the lock.
void TaskRunner::Launch(const v1::Task& task) {
  auto w = std::make_shared<Worker>();
  w->task = task;
  w->slot = SlotOf(task);
  w->sequence = ++sequence_;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  w->ctx = ctx;
  w->cancel = cancel;
  w->done = false;
  tasks_[task.meta().id()] = w;
  threads_++;
  std::thread([this, w] { Run(w); }).detach();
}

void TaskRunner::Report(Worker& w, v1::TaskState state, std::string message, std::string err) {
  v1::TaskStatus st;
  st.set_state(state);
  st.set_message(std::move(message));
  st.set_err(std::move(err));
  *st.mutable_timestamp() = ToTimestamp(config_.Clock->Now());
  std::string id;
  {
    std::lock_guard lock(mutex_);
    w.last = st;
    id = w.task.meta().id();
  }
  config_.Report(id, st);
}

bool TaskRunner::AwaitTurn(const std::shared_ptr<Worker>& w) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (w->ctx.Ended()) {
      return false;
    }
    bool blocked = false;
    for (const auto& [id, o] : tasks_) {
      if (o != w && o->slot == w->slot && o->sequence < w->sequence && !o->done) {
        blocked = true;
        break;
      }
    }
    if (blocked) {
      changed_.wait(lock);
      continue;
    }
    if (!w->task.has_not_before()) {
      return true;
    }
    const base::Duration left = FromTimestamp(w->task.not_before()) - config_.Clock->Now();
    if (left <= base::Duration::zero()) {
      return true;
    }
    changed_.wait_for(lock, std::min<base::Duration>(left, std::chrono::milliseconds(200)));
  }
}

void TaskRunner::Finish(const std::shared_ptr<Worker>& w) {
  std::lock_guard lock(mutex_);
  w->done = true;
  threads_--;
  if (w->gone) {
    auto it = tasks_.find(w->task.meta().id());
    if (it != tasks_.end() && it->second == w) {
      tasks_.erase(it);
    }
  }
  changed_.notify_all();
}

void TaskRunner::Run(const std::shared_ptr<Worker>& w) {
  const base::Duration grace = config_.tuning.TaskShutdownTimeout;
  if (!AwaitTurn(w)) {
    Report(*w, v1::SHUTDOWN, "stopped before it started");
    Finish(w);
    return;
  }
  v1::Task task;
  {
    std::lock_guard lock(mutex_);
    task = w->task;
  }
  Report(*w, v1::ACCEPTED, "accepted");
  auto made = config_.executor->Controller(task);
  if (!made) {
    Report(*w, v1::REJECTED, made.error().Message(), made.error().Message());
    Finish(w);
    return;
  }
  std::shared_ptr<exec::Controller> c = std::move(*made);
  {
    std::lock_guard lock(mutex_);
    active_++;
  }
  const std::string& id = task.meta().id();
  auto close = [&] {
    if (auto st = c->Close(); !st) {
      Logf(LogLevel::kWarning, "task %s: %v", id, st.error());
    }
    std::lock_guard lock(mutex_);
    active_--;
  };
  // The task is to stop: Shutdown, and Terminate when that fails or the task has not ended
  // in time; then Remove and Close. A controller may serve until it is closed (its Wait ends
  // with Close only): the task has ended once Wait has returned after Close.
  auto shutDown = [&](const std::shared_ptr<Waited>& waited) {
    auto [sctx, scancel] = base::WithTimeout(base::Background(), grace);
    base::Status st = c->Shutdown(sctx);
    bool ended = waited == nullptr || waited->Until(sctx);
    scancel();
    if (!st || !ended) {
      if (!st) {
        Logf(LogLevel::kWarning, "task %s: %v", id, st.error());
      }
      if (auto t = c->Terminate(Limited(grace)); !t) {
        Logf(LogLevel::kWarning, "task %s: %v", id, t.error());
      }
    }
    Report(*w, v1::SHUTDOWN, "shut down");
    if (auto r = c->Remove(Limited(grace)); !r) {
      Logf(LogLevel::kWarning, "task %s: %v", id, r.error());
    }
    close();
    if (!ended && !waited->For(grace)) {
      Logf(LogLevel::kError, "task %s did not stop after it was terminated and closed", id);
    }
  };
  // Prepare, then Start: a failure rejects the task, or fails it; a stop asked meanwhile is
  // its stop.
  struct Step {
    v1::TaskState before;
    const char* doing;
    base::Status (exec::Controller::*call)(const base::Context&);
    v1::TaskState failed;
    v1::TaskState after;
    const char* done;
  };
  static constexpr Step kSteps[] = {
      {v1::PREPARING, "preparing", &exec::Controller::Prepare, v1::REJECTED, v1::READY, "prepared"},
      {v1::STARTING, "starting", &exec::Controller::Start, v1::FAILED, v1::RUNNING, "started"},
  };
  for (const Step& step : kSteps) {
    Report(*w, step.before, step.doing);
    base::Status st = ((*c).*step.call)(w->ctx);
    if (w->ctx.Ended()) {
      shutDown(nullptr);
      Finish(w);
      return;
    }
    if (!st) {
      Report(*w, step.failed, st.error().Message(), st.error().Message());
      close();
      Finish(w);
      return;
    }
    Report(*w, step.after, step.done);
  }
  auto waited = std::make_shared<Waited>();
  std::thread([c, waited, ctx = w->ctx] { waited->Set(c->Wait(ctx)); }).detach();
  if (waited->Until(w->ctx) && !w->ctx.Ended()) {
    base::Status result = waited->status;
    base::Status closed = c->Close();
    {
      std::lock_guard lock(mutex_);
      active_--;
    }
    if (!result) {
      Report(*w, v1::FAILED, result.error().Message(), result.error().Message());
    } else if (!closed) {
      Report(*w, v1::FAILED, closed.error().Message(), closed.error().Message());
    } else {
      Report(*w, v1::COMPLETE, "finished");
    }
  } else {
    shutDown(waited);
  }
  Finish(w);
}

// Ends the tasks' contexts outside the lock: ending one runs what its controller registered.
void TaskRunner::Cancel(const std::vector<base::CancelFunc>& stops) {
  for (const auto& stop : stops) {
    stop();
  }
  // Taken once, so that a thread between its check of its context and its wait gets the signal.
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

base::Status TaskRunner::Stop(const base::Context& ctx) {
  std::vector<base::CancelFunc> stops;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [id, w] : tasks_) {
      stops.push_back(w->cancel);
    }
  }
  Cancel(stops);
  std::unique_lock lock(mutex_);
  while (threads_ > 0) {
    if (ctx.Ended()) {
      return *ctx.Err();
    }
    changed_.wait_for(lock, std::chrono::milliseconds(50));
  }
  return base::Ok();
}

}  // namespace qvorch
