#include "korvane/server/cookie/cookie.h"

#include <gtest/gtest.h>

namespace korvane::server::cookie {
namespace {

TEST(GetName, GeneratedFromTheBackendName) {
  EXPECT_EQ(GetName("", "backend1"), "_fe9c0");
  EXPECT_EQ(GetName("", "backend1"), GenerateName("backend1"));
  EXPECT_EQ(GetName("", ""), "_4d395");  // the digest of the prefix alone
  EXPECT_NE(GenerateName("backend2"), GenerateName("backend1"));
}

TEST(GetName, ConfiguredNamesAreSanitized) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"my-Cookie_1!#$%&'*+-.^_`|~", "my-Cookie_1!#$%&'*+-.^_`|~"},
      {"a b:c=d/e", "a_b_c_d_e"},
      {"caf\xc3\xa9", "caf_"},       // a two-byte letter is one character
      {"x\xff\xfey", "x__y"},        // each invalid byte counts as one
      {"\xe2\x82\xac", "_"},         // a three-byte code point
      {"(\"),;<>?@[\\]{}", "______________"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetName(c.in, "ignored"), c.want) << c.in;
  }
}

}  // namespace
}  // namespace korvane::server::cookie
