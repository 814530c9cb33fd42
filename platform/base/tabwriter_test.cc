#include "platform/base/tabwriter.h"

#include <gtest/gtest.h>

namespace base::tabwriter {
namespace {

TEST(TabWriter, AlignsColumnBlocks) {
  struct Case {
    std::string name;
    int padding;
    char padChar;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"columns", 1, ' ', "a\tb\tc\naaa\tbbbb\tc\n", "a   b    c\naaa bbbb c\n"},
      {"padding", 2, ' ', "x\ty\nxx\ty\n", "x   y\nxx  y\n"},
      // A line of one cell ends the block: the columns after it are sized anew.
      {"one-cell line", 1, ' ', "a\tb\nline\naaaa\tb\n", "a b\nline\naaaa b\n"},
      // Column 1 is a last cell on the second line, so the first and third lines size it apart.
      {"nested blocks", 1, ' ', "a\tb\tc\naa\tb\nx\tyyyy\tz\n", "a  b c\naa b\nx  yyyy z\n"},
      {"runes", 1, ' ', "\xc3\xa9\tb\nab\tc\n", "\xc3\xa9  b\nab c\n"},
      {"empty cells", 1, ' ', "\t\tx\t\n-a,\t--all\ty\t\n", "          x \n-a, --all y \n"},
      {"unterminated", 1, ' ', "a\tb", "a b"},
      {"tabs", 1, '\t', "a\tb\nabcdefghij\tc\n", "a\t\tb\nabcdefghij\tc\n"},
  };
  for (const auto& c : cases) {
    Writer w(0, 8, c.padding, c.padChar);
    w.Write(c.in);
    EXPECT_EQ(w.Flush(), c.want) << c.name;
  }
}

TEST(TabWriter, WritesInPiecesAndStartsAfreshAfterFlush) {
  Writer w(0, 4, 1, ' ');
  w.Write("na");
  w.Write("me\tvalue\n");
  w.Write("n\tv\n");
  EXPECT_EQ(w.Flush(), "name value\nn    v\n");
  w.Write("a\tb\n");
  EXPECT_EQ(w.Flush(), "a b\n");
}

}  // namespace
}  // namespace base::tabwriter
