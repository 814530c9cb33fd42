// Where the reconciler puts new tasks of replicated services: on a node that is admitted,
// ready and active and satisfies the service's constraints, spreading each service first and
// all tasks second.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/orchestrator/constraint.h"
#include "platform/orchestrator/records.h"

namespace qvorch {

// The message of a task that no node can take.
inline constexpr std::string_view kNoSuitableNode = "no suitable node";

// Whether a node may take a new task: membership ACCEPTED, state READY, availability ACTIVE.
bool Schedulable(const v1::Node& node);

class Scheduler {
 public:
  // The nodes must outlive the scheduler.
  explicit Scheduler(std::span<const v1::Node* const> nodes);

  // Counts a task that holds its node: one whose desired state is RUNNING at most.
  void Count(const v1::Task& task);

  // The node for a new task of `serviceID`: among the schedulable nodes that satisfy every
  // constraint, the one with the fewest tasks of that service, then the fewest tasks, then
  // the lowest ID. The task is counted there. Null when no node is suitable.
  const v1::Node* Place(std::string_view serviceID, std::span<const Constraint> constraints);

 private:
  struct Load {
    const v1::Node* node;
    int total = 0;
  };
  std::vector<Load> nodes_;                                        // by ID
  std::map<std::pair<std::string, std::string>, int> perService_;  // by (node, service)
};

}  // namespace qvorch
