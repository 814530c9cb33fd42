/*
 * Frees a thread's cached coroutine frames when that thread ends.
 */
#include "platform/asio_impl/frame_alloc.h"

namespace qv_frames {

namespace {
struct Guard {
  ~Guard() {
    Local& l = local;
    for (size_t k = 1; k <= kClasses; ++k) {
      while (l.head[k] != nullptr) {
        Free* n = l.head[k]->next;
        boost::asio::aligned_delete(l.head[k]);
        l.head[k] = n;
      }
      l.count[k] = 0;
    }
    // From here on Deallocate frees blocks at once, as this guard will not run again.
    l.dead = true;
  }
};
}  // namespace

void ArmThreadExit() {
  static thread_local Guard guard;
  (void)&guard;
}

}  // namespace qv_frames
