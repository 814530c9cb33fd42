#include "druvel/cbreaker/ratio.h"

#include "platform/base/fmt.h"
#include "platform/logging/process.h"

namespace druvel::cbreaker {

namespace {

double computeRatio(int64_t allowed, int64_t denied) {
  if (denied + allowed == 0) {
    return 0;
  }
  return static_cast<double>(allowed) / static_cast<double>(denied + allowed);
}

}  // namespace

ratioController::ratioController(std::shared_ptr<base::Clock> tm, base::Duration duration)
    : duration_(duration), start_(tm->Now()), tm_(std::move(tm)) {}

bool ratioController::allowRequest() {
  logging::process::Debugf("%v", *this);
  const double t = targetRatio();
  // Would the share of allowed requests still be below the target if this one passed?
  const double e = computeRatio(allowed_ + 1, denied_);
  if (e < t) {
    allowed_++;
    logging::process::Debugf("%v allowed", *this);
    return true;
  }
  denied_++;
  logging::process::Debugf("%v denied", *this);
  return false;
}

double ratioController::targetRatio() const {
  // At one half as many requests pass as are refused; recovery ends there and the breaker
  // returns to standby.
  const double multiplier = 0.5 / static_cast<double>(duration_.count());
  return multiplier * static_cast<double>((tm_->Now() - start_).count());
}

std::string ratioController::String() const {
  return base::Sprintf("RatioController(target=%f, current=%f, allowed=%d, denied=%d)",
                       targetRatio(), computeRatio(allowed_, denied_), allowed_, denied_);
}

}  // namespace druvel::cbreaker
