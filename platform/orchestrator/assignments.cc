/*
 * Cuts a set of assignments into messages of bounded size, merges them again, and queues responses
 * up to a byte limit. The two halves agree through `more`: the splitter sets it on each part but
 * the last, and the joiner accumulates until a part comes without it, so parts must be taken in
 * the order they were made.
 */
#include "platform/orchestrator/assignments.h"

#include <utility>

namespace qvorch {

namespace {

// Per item of a repeated field: its tag and length besides its body.
constexpr size_t kItemOverhead = 8;

}  // namespace

std::vector<v1::Assignments> SplitAssignments(v1::Assignments a, size_t maxBytes) {
  if (a.ByteSizeLong() <= maxBytes) {
    std::vector<v1::Assignments> one;
    one.push_back(std::move(a));
    return one;
  }
  std::vector<v1::Assignments> parts;
  size_t size = 0;
  // Returns the part that takes the next item of `n` bytes, opening a new one when the item would
  // not fit. The test for `size > 0` keeps an oversized item from leaving an empty part before it.
  // The reference is used at once, since a later call may move the vector's elements.
  auto room = [&](size_t n) -> v1::Assignments& {
    if (parts.empty() || (size > 0 && size + n > maxBytes)) {
      parts.emplace_back();
      parts.back().set_generation(a.generation());
      parts.back().set_full(a.full());
      size = 0;
    }
    size += n + kItemOverhead;
    return parts.back();
  };
  for (auto& t : *a.mutable_tasks()) {
    *room(t.ByteSizeLong()).add_tasks() = std::move(t);
  }
  for (auto& c : *a.mutable_configs()) {
    *room(c.ByteSizeLong()).add_configs() = std::move(c);
  }
  for (auto& s : *a.mutable_secrets()) {
    *room(s.ByteSizeLong()).add_secrets() = std::move(s);
  }
  for (auto& id : *a.mutable_remove_tasks()) {
    room(id.size()).add_remove_tasks(std::move(id));
  }
  for (auto& id : *a.mutable_remove_configs()) {
    room(id.size()).add_remove_configs(std::move(id));
  }
  for (auto& id : *a.mutable_remove_secrets()) {
    room(id.size()).add_remove_secrets(std::move(id));
  }
  // Which part is last is known only now. Writing `i + 1` avoids the wrap of `size() - 1` when
  // there are no parts.
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    parts[i].set_more(true);
  }
  return parts;
}

std::optional<v1::Assignments> AssignmentsJoiner::Take(const v1::Assignments& part) {
  if (pending_ && (pending_->generation() != part.generation())) {
    pending_.reset();  // the rest of an older set never came: a new link sends a new one
  }
  if (!pending_) {
    if (!part.more()) {
      return part;
    }
    pending_ = part;
    return std::nullopt;
  }
  pending_->MergeFrom(part);
  if (part.more()) {
    return std::nullopt;
  }
  std::optional<v1::Assignments> whole = std::move(pending_);
  // A moved-from optional still holds a value, so without this the next set would merge into the
  // remains.
  pending_.reset();
  // The last part leaves `more` unset and merging does not clear it, so the earlier true is still
  // there.
  whole->set_more(false);
  return whole;
}

bool LinkQueue::Push(v1::LinkResponse r) {
  const size_t n = r.ByteSizeLong();
  if (bytes_ + n > maxBytes_ && !out_.empty()) {
    return false;
  }
  bytes_ += n;
  out_.emplace_back(std::move(r), n);
  return true;
}

std::optional<v1::LinkResponse> LinkQueue::Pop() {
  if (out_.empty()) {
    return std::nullopt;
  }
  auto [r, n] = std::move(out_.front());
  out_.pop_front();
  // Subtracts the size recorded by Push, so the total returns to exactly what it was.
  bytes_ -= n;
  return std::move(r);
}

}  // namespace qvorch
