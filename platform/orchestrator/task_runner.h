// The task runner of a node: it keeps the node's tasks as the dispatcher assigns them, runs
// each through the executor and its controller, and reports every change of a task's state.
// The node link feeds it (node_link.h); it knows nothing of the network, so losing the link
// never stops a task, and the whole set sent when the link comes back reconciles what changed.
//
// Life cycle of a task, one thread per task: ACCEPTED, the controller made (an error:
// REJECTED), PREPARING, Prepare (an error: REJECTED), READY, STARTING, Start (an error: FAILED),
// RUNNING, Wait. When the task is to stop (its desired state beyond RUNNING, or gone from the
// set), Wait's context ends; Shutdown then has the task shutdown time-out before Terminate, the
// task is SHUTDOWN, and Remove and Close follow. A Wait that ends on its own is followed by
// Close at once: FAILED when either failed, else COMPLETE. Within a slot, a new task starts
// only once the one before it has stopped; a restarted task waits for its not-before time.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/orchestrator/executor.h"
#include "platform/orchestrator/proto/dispatcher.pb.h"
#include "platform/orchestrator/tuning.h"

namespace qvorch {

// The error of a task the set shows started while this process does not know it: the node
// restarted under it.
inline constexpr std::string_view kTaskLost = "task lost on node restart";

struct TaskRunnerConfig {
  std::shared_ptr<exec::Executor> executor;
  // Told of every new state of a task, from the task's thread; must not block for long.
  std::function<void(const std::string& taskID, const v1::TaskStatus& status)> Report;
  std::shared_ptr<base::Clock> Clock;  // status times and not-before; the real clock when null
  Tuning tuning;
};

class TaskRunner {
 public:
  explicit TaskRunner(TaskRunnerConfig config);
  // Stops what still runs (as Stop, within the shutdown time-out).
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Takes a change of the node's set, or the whole set. Dependencies go into the executor's
  // managers before any task that needs them starts.
  void Apply(const v1::Assignments& assignments);

  // Stops every task and takes no new ones; returns once all have stopped, or with the
  // context's error when it ends first.
  base::Status Stop(const base::Context& ctx);

  // The tasks whose controller is live (made and not yet closed).
  size_t Active() const;

  struct Worker;

 private:
  void Handle(const v1::Task& task, std::vector<base::CancelFunc>& stops);
  void Cancel(const std::vector<base::CancelFunc>& stops);
  void Launch(const v1::Task& task);
  void Run(const std::shared_ptr<Worker>& w);
  void Report(Worker& w, v1::TaskState state, std::string message = "", std::string err = "");
  void ReportNew(const v1::Task& task, v1::TaskState state, std::string message, std::string err);
  bool AwaitTurn(const std::shared_ptr<Worker>& w);
  void Finish(const std::shared_ptr<Worker>& w);

  TaskRunnerConfig config_;
  mutable std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  // Every task of the set this process knows, running or not, until it leaves the set.
  std::map<std::string, std::shared_ptr<Worker>> tasks_;
  // The IDs of the configs and secrets put into the executor's managers.
  std::set<std::string> heldConfigs_;
  std::set<std::string> heldSecrets_;
  uint64_t sequence_ = 0;
  int threads_ = 0;  // worker threads still running
  int active_ = 0;
  bool stopping_ = false;
};

}  // namespace qvorch
