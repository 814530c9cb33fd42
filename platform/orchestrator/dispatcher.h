// The dispatcher: the leader's end of the node links (qvorch.v1.Dispatcher/Link on the cluster
// port). Every node's task runner holds one link with mutual TLS. Over it the dispatcher sends
// the node its tasks, with the configs and secrets those tasks reference and nothing else (the
// whole set when the link opens, changes afterwards) and the list of managers; it takes the
// task states the node reports, gathered over a short window into one store batch, and its
// heartbeats and its leaving, which it hands to the liveness that the reconciler judges by.
// Every manager carries the service; only the leader serves links, while it leads: the others
// answer with a redirect to the leader. Its writes are fenced by the leadership.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/orchestrator/liveness.h"
#include "platform/orchestrator/store.h"
#include "platform/orchestrator/tuning.h"

namespace grpc {
class Service;
}  // namespace grpc

namespace qvorch {

struct DispatcherConfig {
  Store* store = nullptr;
  // Fed with what the links show. Its term is started by whoever starts the leader's work.
  std::shared_ptr<Liveness> liveness;
  // The leader's cluster port address, waiting a while for a leader (Manager::LeaderAddr);
  // and this manager's own.
  std::function<base::Result<std::string>(const base::Context&)> LeaderAddr;
  std::string SelfAddr;
  Tuning tuning;
};

class Dispatcher {
 public:
  explicit Dispatcher(DispatcherConfig config);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // The link service for the cluster port; it must not outlive the dispatcher.
  std::unique_ptr<grpc::Service> NewService();

  // Serves links until `leading` ends, then ends them all. `fence` is the leadership's.
  base::Status Run(const base::Context& leading, const Fence& fence);

  // The nodes linked now.
  std::vector<std::string> Linked() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qvorch
