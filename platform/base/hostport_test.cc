#include "platform/base/hostport.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(SplitHostPort, GoCasesAndErrors) {
  struct Case {
    std::string_view in;
    std::string_view host, port;  // or the error
    std::string_view err;
  };
  const Case cases[] = {
      {"localhost:80", "localhost", "80", ""},
      {"127.0.0.1:0", "127.0.0.1", "0", ""},
      {"[::1]:443", "::1", "443", ""},
      {"[fe80::1%lo0]:80", "fe80::1%lo0", "80", ""},
      {":8080", "", "8080", ""},
      {"host:", "host", "", ""},
      {"[::1]:", "::1", "", ""},
      {"localhost", "", "", "address localhost: missing port in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"a:b:c", "", "", "address a:b:c: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    auto got = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(got->first, c.host) << c.in;
      EXPECT_EQ(got->second, c.port) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("example.com", "443"), "example.com:443");
}

}  // namespace
}  // namespace base
