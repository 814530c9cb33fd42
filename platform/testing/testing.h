// What the tests of every room share: checks that a result holds a value (printing its error
// otherwise), a context that ends after a while, and a wait for a condition to come true.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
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

// How many times slower than a plain build this build's tests run: the bounds that tests put on
// the work of other threads and processes stretch by it, as their ctest time-outs do (the same
// figures in the top CMakeLists.txt). QV_TEST_TIME_SCALE, when set, overrides it. Never a pause:
// a wait whose condition holds ends as soon as it does.
// g++ names the sanitizer with a macro, clang through __has_feature.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_TEST_SANITIZE_THREAD_ 1
#elif __has_feature(address_sanitizer)
#define QV_TEST_SANITIZE_ADDRESS_ 1
#endif
#endif
inline int TimeScale() {
#if defined(__SANITIZE_THREAD__) || defined(QV_TEST_SANITIZE_THREAD_)
  constexpr int kBuild = 4;
#elif defined(__SANITIZE_ADDRESS__) || defined(QV_TEST_SANITIZE_ADDRESS_)
  constexpr int kBuild = 2;
#else
  constexpr int kBuild = 1;
#endif
  static const int scale = [] {
    const char* v = std::getenv("QV_TEST_TIME_SCALE");
    int n = v != nullptr ? std::atoi(v) : kBuild;
    return n >= 1 ? n : kBuild;
  }();
  return scale;
}

// `d` stretched by TimeScale().
inline base::Duration Scaled(base::Duration d) { return d * TimeScale(); }

// A context that ends at its deadline, scaled (its cancel function is dropped).
inline base::Context Timeout(base::Duration d) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), Scaled(d));
  (void)cancel;
  return ctx;
}

// Polls `done` until it holds; false when `limit` (scaled) passes first. For waits on other
// threads and processes, whose pace a loaded machine changes: a bound, never a pause of a
// guessed length.
inline bool Eventually(const std::function<bool()>& done,
                       base::Duration limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + Scaled(limit);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace test
