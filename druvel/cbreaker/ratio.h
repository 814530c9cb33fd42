// The recovery throttle of a breaker: lets through a share of requests that grows linearly
// from 0 to one half over the recovery duration.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/clock.h"

namespace druvel::cbreaker {

// Not locked: the breaker uses it under its write lock.
class ratioController {
 public:
  ratioController(std::shared_ptr<base::Clock> tm, base::Duration duration);

  // Allows the request when letting it through keeps the share of allowed requests below the
  // target ratio of this moment.
  bool allowRequest();
  // 0 at the start of recovery, 0.5 at its planned end.
  double targetRatio() const;
  // "RatioController(target=%f, current=%f, allowed=%d, denied=%d)"
  std::string String() const;

  int64_t allowed() const { return allowed_; }
  int64_t denied() const { return denied_; }

 private:
  base::Duration duration_;
  base::Time start_;
  std::shared_ptr<base::Clock> tm_;
  int64_t allowed_ = 0;
  int64_t denied_ = 0;
};

}  // namespace druvel::cbreaker
