#include "pkg/channels/throttle.h"

#include "platform/base/panic.h"

namespace quorvessa::channels::internal {

void PanicNegativeDuration() {
  throw base::Panic("channels: invalid negative duration in NewThrottleChannel");
}

}  // namespace quorvessa::channels::internal
