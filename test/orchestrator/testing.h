// What the orchestration layer's tests share: the helpers of every room's tests (ASSERT_OK,
// Timeout, Eventually) and the names of records.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "platform/testing/testing.h"

namespace test::orchestrator {

using test::Eventually;
using test::Timeout;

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
