#include "platform/base/thread_shard.h"

#include <mutex>

namespace base::thread_shard_internal {

namespace {

std::mutex mu;
size_t holders[kThreadShards];  // guarded by mu
size_t next;                    // guarded by mu: where a search for the least held one starts

}  // namespace

Hold::Hold() {
  std::lock_guard lock(mu);
  size_t best = next % kThreadShards;
  for (size_t i = 0; i < kThreadShards; i++) {
    size_t s = (next + i) % kThreadShards;
    if (holders[s] < holders[best]) {
      best = s;
    }
  }
  shard = best;
  holders[shard]++;
  next = shard + 1;
}

Hold::~Hold() {
  std::lock_guard lock(mu);
  holders[shard]--;
}

}  // namespace base::thread_shard_internal
