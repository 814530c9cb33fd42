/*
 * Pins down the replacement rules and the error text by comparing whole output strings, so a
 * change in how references expand or how empty matches are skipped shows up as a different string.
 */
#include "platform/regexp/regexp.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace regexp {
namespace {

TEST(ReplaceAllString, ExpandsReferencesAsTheConfigurationsExpect) {
  struct Case {
    std::string pattern, in, repl, want;
  };
  const Case cases[] = {
      {"^/api/(.*)$", "/api/users", "/v2/$1", "/v2/users"},
      {"^/(?P<ver>v[0-9])/(.*)$", "/v1/x", "/${ver}-${2}", "/v1-x"},
      // A name runs as long as name characters follow: "$1x" is the group called "1x".
      {"(a)", "a", "$1x", ""},
      {"(a)", "a", "${1}x", "ax"},
      {"(a)", "a", "$$1", "$1"},
      {"(a)", "a", "$", "$"},
      {"(a)", "a", "${1", "${1"},
      {"(a)", "a", "$9", ""},
      {"(a)", "a", "$01", ""},
      // No replacement for an empty match that follows a match.
      {"a*", "baaac", "-", "-b-c-"},
      {"x", "abc", "-", "abc"},
      {"", "ab", "-", "-a-b-"},
      {"é", "aéb", "e", "aeb"},
  };
  for (const Case& c : cases) {
    auto re = Compile(c.pattern);
    // Ends the whole test and not just this case, since re must hold a value before it is
    // dereferenced below.
    ASSERT_TRUE(re) << re.error().Message();
    EXPECT_EQ(ReplaceAllString(**re, c.in, c.repl), c.want) << c.pattern << " " << c.in;
  }
}

TEST(ReplaceAllFunc, GivesEveryMatchItsGroups) {
  auto re = Compile("([a-z])([0-9])?");
  ASSERT_TRUE(re);
  std::string got =
      ReplaceAllFunc(**re, "a1-b-", [](std::string& out, std::span<const std::string_view> g) {
        // Null data tells a group that took no part from one that matched empty text: "b" has no
        // digit after it, so its second group prints as "?".
        out += "<" + std::string(g[1]) + (g[2].data() == nullptr ? "?" : std::string(g[2])) + ">";
      });
  EXPECT_EQ(got, "<a1>-<b?>-");
  EXPECT_EQ(ReplaceAllLiteralString(**re, "a1", "$1"), "$1");
}

TEST(Compile, NamesTheExpressionInItsError) {
  auto re = Compile("(abc");
  ASSERT_FALSE(re);
  // Only the two ends are compared, because the reason between them is worded by RE2.
  EXPECT_TRUE(re.error().Message().starts_with("error parsing regexp: ")) << re.error().Message();
  EXPECT_TRUE(re.error().Message().ends_with(": `(abc`")) << re.error().Message();
}

}  // namespace
}  // namespace regexp
