/*
 * Stands in for a real task executor by running nothing and recording each controller call as a
 * line of text. Controllers handed out by the executor write their calls back into its one event
 * list, which is also appended to a file when a path was given. A task's runtime kind selects the
 * behaviour in Start and Wait. Tests read the list back whole or filtered by task, and a mutex
 * guards it together with the stored credentials.
 */
#include "test/orchestrator/fake_executor.h"

#include <fcntl.h>
#include <unistd.h>

#include <set>

#include "platform/base/duration.h"
#include "platform/base/fmt.h"
#include "platform/orchestrator/ca.h"

namespace test::orchestrator {

namespace v1 = qvorch::v1;

namespace {

class FakeController final : public qvorch::exec::Controller {
 public:
  FakeController(FakeExecutor& ex, v1::Task task) : ex_(ex), task_(std::move(task)) {}

  base::Status Close() override { return Note("close"); }
  base::Status Prepare(const base::Context&) override { return Note("prepare"); }
  base::Status Remove(const base::Context&) override { return Note("remove"); }
  base::Status Shutdown(const base::Context&) override { return Note("shutdown"); }
  base::Status Terminate(const base::Context&) override { return Note("terminate"); }
  base::Status Update(const base::Context&, const v1::Task&) override { return Note("update"); }

  base::Status Start(const base::Context&) override {
    Note("start");
    const std::string& kind = Kind();
    // The start event is already recorded here, so a failed start still shows up in the task's
    // events.
    if (kind == "fail-start") {
      return base::NewError(std::string(kFailStartError));
    }
    if (kind == "dump-deps") {
      for (const auto& r : task_.spec().resources()) {
        Dump(r);
      }
    }
    return base::Ok();
  }

  base::Status Wait(const base::Context& ctx) override {
    Note("wait");
    if (Kind() == "exit-after") {
      // The payload holds the duration text. If it does not parse, Wait returns that error and no
      // "wait-end" is recorded.
      auto d = base::ParseDuration(task_.spec().runtime().payload().value());
      if (!d) {
        return d.error();
      }
      ctx.WaitFor(*d);
    } else {
      ctx.Wait();
    }
    return Note("wait-end");
  }

 private:
  const std::string& Kind() const { return task_.spec().runtime().kind(); }

  // Prefixes the task ID, which EventsOf later matches on, and always returns Ok so that callers
  // can return it directly.
  base::Status Note(const std::string& call) {
    ex_.Event(task_.meta().id() + " " + call);
    return base::Ok();
  }

  void Dump(const v1::ResourceReference& r) {
    auto line = [&](const char* what, const auto& got) {
      // A failed lookup and a null object are both recorded as "absent".
      if (!got || !*got) {
        Note(base::Sprintf("absent %s", r.id()));
        return;
      }
      const auto& obj = **got;
      Note(base::Sprintf("%s %s %s %q", what, r.id(), obj.spec().annotations().name(),
                         obj.spec().data()));
    };
    if (r.type() == v1::ResourceReference::SECRET) {
      line("secret", ex_.Secrets().Get(r.id()));
    } else {
      // Every reference type other than SECRET is looked up as a config.
      line("config", ex_.Configs().Get(r.id()));
    }
  }

  // Held by reference, so the executor must outlive its controllers.
  FakeExecutor& ex_;
  v1::Task task_;
};

}  // namespace

FakeExecutor::FakeExecutor(std::string eventsPath) : path_(std::move(eventsPath)) {}

base::Status FakeExecutor::Configure(const base::Context&, const v1::Node& node) {
  Event("configure " + node.meta().id());
  return base::Ok();
}

base::Result<std::unique_ptr<qvorch::exec::Controller>> FakeExecutor::Controller(
    const v1::Task& task) {
  static const std::set<std::string> kKinds = {"sleep", "fail-start", "exit-after", "dump-deps"};
  const std::string& kind = task.spec().runtime().kind();
  // An unknown kind is rejected before any event is recorded.
  if (!kKinds.contains(kind)) {
    return base::Errorf("unknown task %q scheduled on the test executor", kind);
  }
  Event(task.meta().id() + " controller " + kind);
  return std::make_unique<FakeController>(*this, task);
}

base::Result<v1::NodeDescription> FakeExecutor::Describe(const base::Context&) {
  return v1::NodeDescription();
}

base::Status FakeExecutor::SetNetworkBootstrapKeys(std::span<const qvorch::exec::EncryptionKey>) {
  return base::Ok();
}

void FakeExecutor::SetNodeCredentials(std::shared_ptr<const qvorch::NodeCredentials> c) {
  // Event locks mutex_ itself, so it must run before the lock below is taken, and before c is
  // moved from.
  Event(base::Sprintf("credentials %s %s", c->NodeID, qvorch::RoleName(c->Role)));
  std::lock_guard lock(mutex_);
  credentials_ = std::move(c);
}

void FakeExecutor::Event(const std::string& line) {
  std::lock_guard lock(mutex_);
  events_.push_back(line);
  if (!path_.empty()) {
    // Private like everything else in a state directory: secrets are written here.
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // If the file can't be opened, the event is still kept in memory.
    if (fd >= 0) {
      std::string text = line + "\n";
      (void)!write(fd, text.data(), text.size());
      close(fd);
    }
  }
}

std::vector<std::string> FakeExecutor::Events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> FakeExecutor::EventsOf(const std::string& taskID) const {
  std::vector<std::string> out;
  for (const auto& e : Events()) {
    // The trailing space keeps IDs that share a prefix apart: for "t1", "t1 start" yields "start",
    // while "t10 start" is skipped.
    if (e.starts_with(taskID + " ")) {
      out.push_back(e.substr(taskID.size() + 1));
    }
  }
  return out;
}

std::shared_ptr<const qvorch::NodeCredentials> FakeExecutor::NodeCredentials() const {
  std::lock_guard lock(mutex_);
  return credentials_;
}

}  // namespace test::orchestrator
