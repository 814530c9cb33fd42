// What the orchestration layer's tests share: a context that ends after a while, and a check
// that a result holds a value, printing its error otherwise.
#pragma once

#include <gtest/gtest.h>

#include "platform/base/context.h"

#define ASSERT_OK(r) ASSERT_TRUE((r)) << (r).error().Message()
#define EXPECT_OK(r) EXPECT_TRUE((r)) << (r).error().Message()

namespace test::orchestrator {

// The context's cancel function is dropped: it ends at its deadline.
inline base::Context Timeout(base::Duration d) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), d);
  (void)cancel;
  return ctx;
}

}  // namespace test::orchestrator
