// Internal to platform/tmpl: a bound on the stack that parsing and executing one template may
// use. Both recurse with the nesting of the text (and execution with the calls between
// templates), so a hostile or runaway text is stopped by this guard instead of overflowing the
// thread's stack; the nesting and depth counters give the messages.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tmpl::internal {

// Well inside the smallest thread stack the system runs templates on (1 MiB), also in
// sanitizer builds whose frames are several times larger.
constexpr size_t kStackBudget = 512 * 1024;

class StackGuard {
 public:
  StackGuard() : base_(Here()) {}
  // True once the current frame is further from the one that made the guard than the budget.
  [[gnu::noinline]] bool Exceeded() const {
    uintptr_t here = Here();
    uintptr_t used = base_ > here ? base_ - here : here - base_;
    return used > kStackBudget;
  }

 private:
  [[gnu::always_inline]] static uintptr_t Here() {
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  }
  uintptr_t base_;
};

}  // namespace tmpl::internal
