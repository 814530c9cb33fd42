// What the tests of every room share: checks that a result holds a value (printing its error
// otherwise), a context that ends after a while, and a wait for a condition to come true.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/base/context.h"

// The result is evaluated once, so a call with side effects is not made again to print its error.
#define QV_CHECK_OK_(result, fail)                                   \
  switch (0)                                                         \
  case 0:                                                            \
  default:                                                           \
    if (const auto& qv_result_ = (result); qv_result_.has_value()) { \
    } else                                                           \
      fail() << #result << ": " << qv_result_.error().Message()
#define ASSERT_OK(result) QV_CHECK_OK_(result, FAIL)
#define EXPECT_OK(result) QV_CHECK_OK_(result, ADD_FAILURE)

namespace test {

// A context that ends at its deadline (its cancel function is dropped).
inline base::Context Timeout(base::Duration d) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), d);
  (void)cancel;
  return ctx;
}

// Polls `done` until it holds; false when `limit` passes first. For waits on other threads and
// processes, whose pace a loaded machine changes: a bound, never a pause of a guessed length.
inline bool Eventually(const std::function<bool()>& done,
                       base::Duration limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace test
