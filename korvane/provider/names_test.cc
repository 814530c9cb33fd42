/*
 * Checks the three text helpers against tables and single calls: which characters Normalize keeps
 * or treats as separators, the empty pieces split must preserve, and reversal of lists of odd,
 * even and zero length.
 */
#include <gtest/gtest.h>

#include "korvane/provider/provider.h"

namespace korvane::provider {
namespace {

TEST(Normalize, JoinsLettersAndNumbersWithDashes) {
  struct Case {
    std::string_view name;
    std::string_view want;
  };
  // Non-ASCII text is spelled as UTF-8 bytes. The literal with \xFF is closed before its b, which
  // would otherwise be read as a further hex digit of the escape.
  const Case cases[] = {
      {"foo_bar.baz", "foo-bar-baz"},
      {"/app//web/", "app-web"},
      {"\xC3\x89t\xC3\xA9 2", "\xC3\x89t\xC3\xA9-2"},  // "Été 2": letters of any script stay
      {"a--b", "a-b"},
      {"my_app.v2", "my-app-v2"},
      {"10.0.0.5-8080", "10-0-0-5-8080"},
      {"MiXeD.Case", "MiXeD-Case"},
      {"--._/", ""},
      {"", ""},
      {"\xE4\xB8\xAD\xE6\x96\x87.svc", "\xE4\xB8\xAD\xE6\x96\x87-svc"},  // CJK letters
      {"x\xC2\xB2", "x\xC2\xB2"},    // a superscript is a number
      {"\xD9\xA3:7", "\xD9\xA3-7"},  // an Arabic-Indic digit is a number
      {"cafe\xCC\x81s", "cafe-s"},   // a combining accent is neither
      {"a\xFF"
       "b",
       "a-b"},  // invalid UTF-8 separates
      {"emoji\xF0\x9F\x98\x80ok", "emoji-ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Normalize(c.name), c.want) << c.name;
  }
}

TEST(Split, KeepsEveryPiece) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split(",", "a,,b"), (V{"a", "", "b"}));
  EXPECT_EQ(split(",", ",a,"), (V{"", "a", ""}));
  EXPECT_EQ(split(",", ""), (V{""}));
  EXPECT_EQ(split(",", "abc"), (V{"abc"}));
  EXPECT_EQ(split("::", "a::b:c"), (V{"a", "b:c"}));
  // An empty separator cuts between characters, not bytes, so the two-byte letter stays whole.
  EXPECT_EQ(split("", "h\xC3\xA9!"), (V{"h", "\xC3\xA9", "!"}));
}

TEST(ReverseStringSlice, SwapsAroundTheMiddle) {
  using V = std::vector<std::string>;
  const std::pair<V, V> cases[] = {
      {{}, {}},
      {{"a"}, {"a"}},
      {{"a", "b"}, {"b", "a"}},
      {{"com", "example", "app"}, {"app", "example", "com"}},
      {{"1", "2", "3", "4"}, {"4", "3", "2", "1"}},
  };
  // The pair is copied because the reversal works in place and the table is const.
  for (auto [in, want] : cases) {
    ReverseStringSlice(in);
    EXPECT_EQ(in, want);
  }
}

}  // namespace
}  // namespace korvane::provider
