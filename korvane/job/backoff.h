// The back-off of every provider's connection retry loop and of other retried start-up steps:
// an exponential back-off that never gives up and starts its schedule over once the job has
// been going for MinJobInterval.
#pragma once

#include <chrono>

#include "platform/base/backoff.h"

namespace korvane::job {

inline constexpr base::Duration defaultMinJobInterval = std::chrono::seconds(30);

class BackOff final : public base::ExponentialBackOff {
 public:
  explicit BackOff(base::ExponentialBackOff backOff) : ExponentialBackOff(std::move(backOff)) {}

  base::Duration MinJobInterval = defaultMinJobInterval;

  // When GetElapsedTime() ≥ MinJobInterval, resets first (interval back to the initial one,
  // start time now); then the exponential back-off's next wait.
  base::Duration NextBackOff() override;
};

// Sets the maximum elapsed time of `backOff` to zero (never give up); MinJobInterval 30 s.
BackOff NewBackOff(base::ExponentialBackOff backOff);

}  // namespace korvane::job
