/*
 * Runs a table of addresses through SplitHostPort. A row with an empty error must split into its
 * host and port; the others must fail with exactly that message, address included.
 */
#include "platform/base/hostport.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(SplitHostPort, SplitsAsGoDoes) {
  struct Case {
    std::string_view in, host, port, error;
  };
  const Case cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80", ""},
      {"[::1]:443", "::1", "443", ""},
      {":8080", "", "8080", ""},
      {"host:", "host", "", ""},
      {"host", "", "", "address host: missing port in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:1", "", "", "address [::1]x:1: missing port in address"},
      {"[::1]:1:2", "", "", "address [::1]:1:2: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.error.empty()) {
      // ASSERT leaves the test on failure, so the pair below is never read from a failed result.
      // The streamed address tells which row broke.
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace base
