/*
 * Puts a restart check ahead of the exponential schedule, which has no maximum elapsed time and so
 * never ends.
 */
#include "korvane/job/backoff.h"

namespace korvane::job {

base::Duration BackOff::NextBackOff() {
  if (GetElapsedTime() >= MinJobInterval) {
    Reset();
  }
  return ExponentialBackOff::NextBackOff();
}

BackOff NewBackOff(base::ExponentialBackOff backOff) {
  backOff.MaxElapsedTime = base::Duration::zero();
  return BackOff(std::move(backOff));
}

}  // namespace korvane::job
