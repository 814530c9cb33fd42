// Sets of assignments on a node link: split into messages of a bounded size by the dispatcher,
// joined again by the node, and the bounded queue of a link's unsent messages.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "platform/orchestrator/proto/dispatcher.pb.h"

namespace qvorch {

// `a` in parts of about `maxBytes` each (one item larger than that goes alone); every part
// but the last has `more` set, and each carries the set's generation and `full`.
std::vector<v1::Assignments> SplitAssignments(v1::Assignments a, size_t maxBytes);

// Joins the parts of a set as they come; a whole set comes out with the last part.
class AssignmentsJoiner {
 public:
  std::optional<v1::Assignments> Take(const v1::Assignments& part);

 private:
  std::optional<v1::Assignments> pending_;
};

// A link's messages on their way, bounded by their size.
class LinkQueue {
 public:
  explicit LinkQueue(size_t maxBytes) : maxBytes_(maxBytes) {}
  // False when the message would pass the bound: it is not queued.
  bool Push(v1::LinkResponse r);
  std::optional<v1::LinkResponse> Pop();
  bool Empty() const { return out_.empty(); }
  size_t Bytes() const { return bytes_; }

 private:
  size_t maxBytes_;
  size_t bytes_ = 0;
  std::deque<std::pair<v1::LinkResponse, size_t>> out_;
};

}  // namespace qvorch
