/*
 * Checks the string helpers against fixed expectations, mostly in tables whose results are
 * computed while the table is built, so a failure is reported by its row index. The rows lean on
 * the edges: empty texts and separators, limits, multi-byte runes and malformed bytes.
 */
#include "platform/base/strings.h"

#include <gtest/gtest.h>

namespace strings = base::strings;
using List = std::vector<std::string>;

TEST(Strings, SplitAndFields) {
  struct Case {
    List got;
    List want;
  };
  // The lone byte \xff is split off as a piece of its own and kept unchanged. The no-break space
  // U+00A0 and the wide space U+3000 separate fields just as ASCII blanks do.
  const Case cases[] = {
      {strings::Split("a,b,,c", ","), {"a", "b", "", "c"}},
      {strings::Split("", ","), {""}},
      {strings::Split("abc", ""), {"a", "b", "c"}},
      {strings::Split("h\u00e9\xff", ""), {"h", "\u00e9", "\xff"}},
      {strings::Split("a--b--", "--"), {"a", "b", ""}},
      {strings::SplitN("a,b,c", ",", 2), {"a", "b,c"}},
      {strings::SplitN("a,b,c", ",", 0), {}},
      {strings::SplitN("a,b,c", ",", -1), {"a", "b", "c"}},
      {strings::SplitN("abc", "", 2), {"a", "bc"}},
      {strings::Fields("  a \t b\u00a0c\n\u3000 "), {"a", "b", "c"}},
      {strings::Fields(" \t\n"), {}},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

TEST(Strings, TrimSearchAndReplace) {
  struct Case {
    // An owned string, so the views returned by trimming are copied into the table.
    std::string got;
    std::string want;
  };
  // Sharp s has no single-rune capital and stays as it is. Lowering "ABC\xff" replaces the bad
  // byte because the text is not pure ASCII, whereas \x7f is ASCII and passes through.
  const Case cases[] = {
      {std::string(strings::TrimSpace("\t x y \u2003\n")), "x y"},
      {std::string(strings::Trim("xx-a-yx", "xy")), "-a-"},
      {std::string(strings::Trim("\u00e9a\u00e9", "\u00e9")), "a"},
      {std::string(strings::TrimLeft("//a//", "/")), "a//"},
      {std::string(strings::TrimRight("//a//", "/")), "//a"},
      {std::string(strings::TrimRight("a\xff", "\ufffd")), "a"},
      {std::string(strings::Trim("abc", "")), "abc"},
      {std::string(strings::TrimPrefix("/api/x", "/api")), "/x"},
      {std::string(strings::TrimSuffix("file.toml", ".toml")), "file"},
      {std::string(strings::TrimSuffix("file", ".toml")), "file"},
      {strings::Join({"a", "b", "c"}, ", "), "a, b, c"},
      {strings::Join(std::vector<std::string>{}, ","), ""},
      {strings::ToLower("Hello \u00c9T\u00c9 \u03a3"), "hello \u00e9t\u00e9 \u03c3"},
      {strings::ToUpper("stra\u00dfe \u00e9"), "STRA\u00dfE \u00c9"},
      {strings::ToLower("ABC\xff"), "abc\ufffd"},
      {strings::ToLower("ASCII\x7f"), "ascii\x7f"},
      {strings::Replace("aaaa", "a", "b", 2), "bbaa"},
      {strings::ReplaceAll("a.b.c", ".", "::"), "a::b::c"},
      {strings::Replace("ab", "", "-", -1), "-a-b-"},
      {strings::Replace("\u00e9", "", "-", -1), "-\u00e9-"},
      {strings::ReplaceAll("abc", "x", "y"), "abc"},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
  EXPECT_EQ(strings::Index("chicken", "ken"), 4);
  EXPECT_EQ(strings::Index("chicken", "dmr"), -1);
  EXPECT_EQ(strings::Index("x", ""), 0);
  EXPECT_EQ(strings::LastIndex("go gopher", "go"), 3);
  EXPECT_EQ(strings::Count("cheese", "e"), 3);
  // Three runes plus one; counting the four bytes would give 5.
  EXPECT_EQ(strings::Count("fi\u00e9", ""), 4);
  EXPECT_TRUE(strings::ContainsAny("fa\u00e9l", "x\u00e9"));
  EXPECT_FALSE(strings::ContainsAny("fail", ""));
  EXPECT_TRUE(strings::HasPrefix("korvane.frontend", "korvane."));
  EXPECT_TRUE(strings::Contains("abc", ""));
  EXPECT_TRUE(strings::EqualFold("Go\u00c9", "gO\u00e9"));
  EXPECT_TRUE(strings::EqualFold("\u212a", "k")) << "Kelvin sign folds to k";
  // The shared part matches, but the second text has a rune left over.
  EXPECT_FALSE(strings::EqualFold("ab", "abc"));
  EXPECT_FALSE(strings::EqualFold("a", "b"));
}

TEST(Strings, HTMLEscape) {
  // The ampersands of inserted entities are not escaped again.
  EXPECT_EQ(strings::HTMLEscape(R"(<a href="/x?a=1&b='2'">)"),
            "&lt;a href=&#34;/x?a=1&amp;b=&#39;2&#39;&#34;&gt;");
  // The length is given because a plain literal would end at the NUL.
  EXPECT_EQ(strings::HTMLEscape(std::string_view("a\0b", 3)), "a\uFFFDb");
  EXPECT_EQ(strings::HTMLEscape("caf\u00e9 /p"), "caf\u00e9 /p");
}
