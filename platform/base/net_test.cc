#include "platform/base/net.h"

#include <gtest/gtest.h>

namespace base::net {
namespace {

TEST(SplitHostPort, FormsAndErrors) {
  struct Case {
    std::string in, host, port, err;
  };
  const Case cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80", ""},
      {"[::1]:443", "::1", "443", ""},
      {"example.com:", "example.com", "", ""},
      {":8080", "", "8080", ""},
      {"[fe80::1%eth0]:5", "fe80::1%eth0", "5", ""},
      {"10.0.0.1", "", "", "address 10.0.0.1: missing port in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:1", "", "", "address [::1]x:1: missing port in address"},
      {"[::1]:1:2", "", "", "address [::1]:1:2: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    auto got = SplitHostPort(c.in);
    EXPECT_EQ(TrySplitHostPort(c.in).has_value(), got.has_value()) << c.in;
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->first, c.host) << c.in;
    EXPECT_EQ(got->second, c.port) << c.in;
  }
}

TEST(SplitHostPortOr, CompletesWhatDoesNotSplit) {
  struct Case {
    std::string_view in, host, port;
  };
  const Case cases[] = {
      {"example.com:8080", "example.com", "8080"},
      {"example.com", "example.com", "80"},
      {"example.com:", "example.com", "80"},
      {"[::1]:443", "::1", "443"},
      {"[::1]:", "::1", "80"},
      {"[::1]", "::1", "80"},
      {"[fe80::1%eth0]:5", "fe80::1%eth0", "5"},
      {"::1", "::1", "80"},
      {"fe80::1%eth0", "fe80::1%eth0", "80"},
      {"a:b:c", "a:b:c", "80"},
      {"", "", "80"},
      {":8080", "", "8080"},
      {"[]:1", "", "1"},
      {"[::1]x", "::1", "80"},
      {"[::1:80", "[::1:80", "80"},
  };
  for (const Case& c : cases) {
    const auto [host, port] = SplitHostPortOr(c.in, "80");
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
  EXPECT_EQ(SplitHostPortOr("example.com", "").second, "");
}

TEST(JoinHostPort, BracketsOnlyHostsWithColons) {
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("fe80::1%lo0", "80"), "[fe80::1%lo0]:80");
  EXPECT_EQ(JoinHostPort("example.com", "443"), "example.com:443");
  EXPECT_EQ(JoinHostPort("", "8080"), ":8080");
}

}  // namespace
}  // namespace base::net
