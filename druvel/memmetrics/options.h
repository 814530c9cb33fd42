// Applying functional options to an object under construction; internal to memmetrics.
#pragma once

#include <vector>

#include "platform/base/error.h"

namespace druvel::memmetrics {

// Runs the options in order and stops at the first that fails.
template <class T, class Option>
base::Status applyOptions(T& target, const std::vector<Option>& options) {
  for (const auto& o : options) {
    if (auto st = o(target); !st) {
      return st;
    }
  }
  return base::Ok();
}

}  // namespace druvel::memmetrics
