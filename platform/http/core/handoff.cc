/*
 * Keeps one process-wide count of hand-offs under way, raised by construction and lowered by
 * destruction, so that a caller can sleep until it is zero.
 */
#include "platform/http/core/handoff.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace http {

namespace {

struct handOffs {
  std::mutex mu;
  std::condition_variable idle;
  int64_t pending = 0;
};

// Never destroyed: pools that outlive static destruction still count.
handOffs& counted() {
  static auto* h = new handOffs();
  return *h;
}

}  // namespace

HandOff::HandOff() {
  handOffs& h = counted();
  std::lock_guard lock(h.mu);
  h.pending++;
}

HandOff::~HandOff() {
  handOffs& h = counted();
  std::lock_guard lock(h.mu);
  // Changed under the mutex, so a waiter cannot miss zero.
  if (--h.pending == 0) {
    h.idle.notify_all();
  }
}

void WaitForHandOffs() {
  handOffs& h = counted();
  std::unique_lock lock(h.mu);
  h.idle.wait(lock, [&] { return h.pending == 0; });
}

}  // namespace http
