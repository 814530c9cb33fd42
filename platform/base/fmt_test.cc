/*
 * Compares the text produced by the Go-style formatter, and by the duration printer and parser,
 * with the exact output Go gives. Calls pass through the variadic templates, which erase each
 * argument and pick its formatting branch at compile time, so the local types here exist to reach
 * particular branches. Table rows hold finished strings: the formatting is done while the table is
 * built, and the loops only compare. The Errorf tests also follow the cause chain and the
 * conversion to a Result.
 */
#include "platform/base/fmt.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <unordered_map>
#include <vector>

#include "platform/base/duration.h"

namespace {

struct Point {
  int X;
  std::string Name;
};

// Found by argument lookup, so it must stay in the namespace of Point. Field formats each value
// through a nested Formatter with its own first-field flag, so a record inside a record would not
// upset the spacing here.
void GoFormat(base::Formatter& f, const Point& p) {
  f.BeginRecord();
  f.Field("X", p.X);
  f.Field("Name", p.Name);
  f.EndRecord();
}

// Has neither GoFormat nor an extension, so FormatAny falls through to the String() branch.
struct Named {
  std::string String() const { return "named"; }
};

}  // namespace

// Must stand at global scope, since it specialises a template of base, and ahead of the first %T
// of Point, which would otherwise instantiate the general TypeName.
BASE_TYPE_NAME(Point, "*docker.Provider");

TEST(Sprintf, GoVerbs) {
  struct Case {
    std::string got;
    std::string want;
  };
  std::vector<std::string> list{"a", "b"};
  std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  // Has no key_compare, so FormatMap renders the keys to text and sorts that text; this makes the
  // output independent of hash order.
  std::unordered_map<std::string, int> um{{"z", 26}, {"c", 3}};
  std::vector<std::vector<int>> nested{{1, 2}, {3}};
  std::optional<int> none;
  // Widths count the sign, so %05d of -42 is -0042. 2.25 is an exact tie and rounds to the even
  // digit, 2.2. Sprint puts a space only between 1 and 2, the one adjacent pair without text.
  const Case cases[] = {
      {base::Sprintf("%d|%5d|%-5d|%05d|%+d|%x|%X|%#x|%o|%b", 42, 42, 42, -42, 42, 255, 255, 255,
                     8, 5),
       "42|   42|42   |-0042|+42|ff|FF|0xff|10|101"},
      {base::Sprintf("%s|%q|%v|%10s|%-4s|%.2s", "hi", "a\"b\n\x01\xff\u00e9", "v", "r", "l",
                     "abc"),
       "hi|\"a\\\"b\\n\\x01\\xffé\"|v|         r|l   |ab"},
      {base::Sprintf("%t %v", true, false), "true false"},
      {base::Sprintf("%v %v %v %v", 1.0, 1e6, 0.0001, 1.5e-5), "1 1e+06 0.0001 1.5e-05"},
      {base::Sprintf("%f %.2f %e %g %6.1f", 3.14159, 3.14159, 1234.5678, 100000.0, 2.25),
       "3.141590 3.14 1.234568e+03 100000    2.2"},
      {base::Sprintf("%v %v", list, m), "[a b] map[a:1 b:2]"},
      {base::Sprintf("%v %q", um, list), "map[c:3 z:26] [\"a\" \"b\"]"},
      {base::Sprintf("%v", nested), "[[1 2] [3]]"},
      {base::Sprintf("%v %+v", Point{1, "x"}, Point{2, "y"}), "{1 x} {X:2 Name:y}"},
      {base::Sprintf("%T %T %T %T", Point{}, 1, std::string(), list),
       "*docker.Provider int string []string"},
      {base::Sprintf("%v %s", Named{}, base::NewError("boom")), "named boom"},
      {base::Sprintf("%v %v %s", none, std::optional<int>(3), nullptr), "<nil> 3 %!s(<nil>)"},
      {base::Sprintf("%T|%6T", nullptr, nullptr), "<nil>| <nil>"},
      {base::Sprintf("%d %s", "str", 5), "%!d(string=str) %!s(int=5)"},
      {base::Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {base::Sprintf("%d", 1, "x"), "1%!(EXTRA string=x)"},
      {base::Sprintf("%[2]d %[1]d", 1, 2), "2 1"},
      {base::Sprintf("100%% %c %U", 'A', 0x1F600), "100% A U+1F600"},
      {base::Sprintf("%v %v", std::chrono::milliseconds(1500), std::chrono::seconds(0)),
       "1.5s 0s"},
      {base::Sprintf("%x % x %X", std::string("hi"), std::string("hi"), "\xff"), "6869 68 69 FF"},
      {base::Sprintf("%*d|%-*d", 4, 7, 3, 7), "   7|7  "},
      {base::Sprint("a", 1, 2, "b", "c", 3.5), "a1 2bc3.5"},
      {base::Sprintln("a", 1, 2), "a 1 2\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
  }
}

// A width or precision beyond a million cannot be meant: it would overflow the count or build
// gigabytes of padding, so the directive ends the format as one without a verb.
TEST(Sprintf, CountsBeyondAMillion) {
  struct Case {
    std::string got;
    std::string want;
  };
  // An oversized literal count leaves its argument unused, hence EXTRA, except after an explicit
  // index, which turns that report off. 4294967297 is 2^32+1 and would wrap to 1 in 32 bits. A bad
  // '*' count is consumed and dropped, and the value still prints.
  const Case cases[] = {
      {base::Sprintf("a%1000001d b", 1), "a%!(NOVERB)%!(EXTRA int=1)"},
      {base::Sprintf("a%99999999999999999999d", 1), "a%!(NOVERB)%!(EXTRA int=1)"},
      {base::Sprintf("%.1000001f|", 1.5), "%!(NOVERB)%!(EXTRA float64=1.5)"},
      {base::Sprintf("%[1]4294967297d", 1), "%!(NOVERB)"},
      {base::Sprintf("%*d", 1000001, 1), "%!(BADWIDTH)1"},
      {base::Sprintf("%*d", std::numeric_limits<int64_t>::min(), 1), "%!(BADWIDTH)1"},
      {base::Sprintf("%.*d", -1, 1), "%!(BADPREC)1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
  }
  // The limit itself is accepted. For an integer, precision is the minimum number of digits, so
  // zeros fill it.
  EXPECT_EQ(base::Sprintf("%1000000d", 1).size(), 1000000u);
  EXPECT_EQ(base::Sprintf("%.1000000d", 1).size(), 1000000u);
}

TEST(Errorf, WrapsTheFirstErrorArgument) {
  base::Error err = base::Errorf("unable to start control-node: %v", base::ErrCanceled);
  EXPECT_EQ(err.Message(), "unable to start control-node: context canceled");
  EXPECT_TRUE(err.Is(base::ErrCanceled));
  EXPECT_FALSE(err.Is(base::ErrEOF));
}

TEST(Errorf, ConvertsToResult) {
  auto f = [](bool fail) -> base::Result<int> {
    if (fail) {
      // Relies on Error converting implicitly to a failed Result, just as 7 converts to a
      // successful one.
      return base::Errorf("failed %d", 1);
    }
    return 7;
  };
  EXPECT_EQ(*f(false), 7);
  EXPECT_EQ(f(true).error().Message(), "failed 1");
}

TEST(Duration, FormatsAsGo) {
  using namespace std::chrono;
  EXPECT_EQ(base::FormatDuration(hours(2) + minutes(45)), "2h45m0s");
  EXPECT_EQ(base::FormatDuration(microseconds(1500)), "1.5ms");
  EXPECT_EQ(base::FormatDuration(nanoseconds(0)), "0s");
  // 3500 ms carries into the seconds as 3.5s.
  EXPECT_EQ(base::FormatDuration(hours(1) + minutes(2) + milliseconds(3500)), "1h2m3.5s");
  EXPECT_EQ(base::FormatDuration(microseconds(1)), "1\u00b5s");
  EXPECT_EQ(base::FormatDuration(nanoseconds(-1500)), "-1.5\u00b5s");
}

TEST(Duration, ParsesAsGo) {
  using namespace std::chrono;
  struct Case {
    std::string text;
    base::Duration want;
  };
  // Only zero may omit its unit; "10" is rejected below.
  const Case ok[] = {{"300ms", milliseconds(300)},   {"-1.5h", -minutes(90)},
                     {"1\u00b5s", microseconds(1)},  {"2h45m", hours(2) + minutes(45)},
                     {"0", nanoseconds(0)},          {"1.5s", milliseconds(1500)},
                     {"+5s", seconds(5)},            {".5m", seconds(30)}};
  for (const auto& c : ok) {
    auto got = base::ParseDuration(c.text);
    // ASSERT leaves the test here, so a failed parse is never dereferenced.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  EXPECT_EQ(base::ParseDuration("10").error().Message(), "time: missing unit in duration \"10\"");
  EXPECT_EQ(base::ParseDuration("1d").error().Message(),
            "time: unknown unit \"d\" in duration \"1d\"");
  EXPECT_EQ(base::ParseDuration("").error().Message(), "time: invalid duration \"\"");
  // About 3.6e23 nanoseconds, past the 9.2e18 of a signed 64-bit count, so it must be an error and
  // not wrap.
  EXPECT_EQ(base::ParseDuration("99999999999h").error().Message(),
            "time: invalid duration \"99999999999h\"");
}
