// What the orchestration layer's tests share: a context that ends after a while, a check that
// a result holds a value, printing its error otherwise, and the names of records.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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

// The annotation names of records, sorted.
template <class T>
std::vector<std::string> Names(const std::vector<T>& objs) {
  std::vector<std::string> out;
  for (const auto& o : objs) {
    out.push_back(o.spec().annotations().name());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace test::orchestrator
