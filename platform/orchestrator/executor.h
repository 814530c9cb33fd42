// The executor interface: how a node's task runner hands its tasks to the program that runs
// them. The program gives each node one Executor; for every task assigned to the node the
// runner asks it for a Controller and drives that through Prepare, Start and Wait, and through
// Shutdown, Terminate, Remove and Close as the task stops. The configs and secrets a node's
// tasks reference are put into the executor's dependency managers before the task's controller
// is made, and taken out once no task of the node references them; controllers read them by ID.
// Secrets live only there, in memory.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/orchestrator/proto/records.pb.h"

namespace qvorch::exec {

// One task's controller, made for that task alone and never reused. Operations in slot order.
// The context of Wait ends when the task is to stop. An error from Prepare rejects the task, one
// from Start fails it before it runs; Wait ending with an error (or Close failing after a Wait
// that ended on its own) fails it, and Wait ending without one completes it.
class Controller {
 public:
  virtual ~Controller() = default;
  virtual base::Status Close() = 0;
  virtual base::Status Prepare(const base::Context& ctx) = 0;
  virtual base::Status Remove(const base::Context& ctx) = 0;
  virtual base::Status Shutdown(const base::Context& ctx) = 0;
  virtual base::Status Start(const base::Context& ctx) = 0;
  virtual base::Status Terminate(const base::Context& ctx) = 0;
  virtual base::Status Update(const base::Context& ctx, const v1::Task& task) = 0;
  virtual base::Status Wait(const base::Context& ctx) = 0;
};

// The read side of a dependency manager, which controllers get.
template <class T>
class DependencyGetter {
 public:
  virtual ~DependencyGetter() = default;
  // Null, without an error, for an ID that was never delivered to this node (or is no longer
  // referenced by its tasks); an error only for a fault of the getter itself.
  virtual base::Result<std::shared_ptr<const T>> Get(std::string_view id) const = 0;
  // Every object delivered to the node now, in ID order; none from a getter that cannot list.
  virtual std::vector<std::shared_ptr<const T>> List() const { return {}; }
};

using ConfigGetter = DependencyGetter<v1::Config>;
using SecretGetter = DependencyGetter<v1::Secret>;

// The configs (or secrets) delivered to a node, by ID. Safe for concurrent use.
template <class T>
class DependencyManager final : public DependencyGetter<T> {
 public:
  // Adds the object, or replaces the one of the same ID.
  void Add(T object) {
    auto p = std::make_shared<const T>(std::move(object));
    std::unique_lock lock(mutex_);
    objects_[p->meta().id()] = std::move(p);
  }
  base::Result<std::shared_ptr<const T>> Get(std::string_view id) const override {
    std::shared_lock lock(mutex_);
    auto it = objects_.find(id);
    if (it == objects_.end()) {
      return std::shared_ptr<const T>();
    }
    return it->second;
  }
  std::vector<std::shared_ptr<const T>> List() const override {
    std::shared_lock lock(mutex_);
    std::vector<std::shared_ptr<const T>> out;
    out.reserve(objects_.size());
    for (const auto& [id, object] : objects_) {
      out.push_back(object);
    }
    return out;
  }
  void Remove(std::string_view id) {
    std::unique_lock lock(mutex_);
    if (auto it = objects_.find(id); it != objects_.end()) {
      objects_.erase(it);
    }
  }
  void Reset() {
    std::unique_lock lock(mutex_);
    objects_.clear();
  }

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<const T>, std::less<>> objects_;
};

// A key of the overlay networks' bootstrap; this layer has none to give.
struct EncryptionKey {
  std::string Subsystem;
  std::string Key;
  uint64_t LamportTime = 0;
};

// One per node process. Controller may be called for several tasks at once.
class Executor {
 public:
  virtual ~Executor() = default;
  // Called once per link to the leader, with the node's record as the cluster holds it.
  virtual base::Status Configure(const base::Context& ctx, const v1::Node& node) = 0;
  // A new controller for the task; an error rejects the task.
  virtual base::Result<std::unique_ptr<exec::Controller>> Controller(const v1::Task& task) = 0;
  // What the node says of itself; an empty host name is filled with the node's own.
  virtual base::Result<v1::NodeDescription> Describe(const base::Context& ctx) = 0;
  // Called once per link, with no keys.
  virtual base::Status SetNetworkBootstrapKeys(std::span<const EncryptionKey> keys) = 0;
  virtual DependencyManager<v1::Config>& Configs() = 0;
  virtual DependencyManager<v1::Secret>& Secrets() = 0;
};

}  // namespace qvorch::exec
