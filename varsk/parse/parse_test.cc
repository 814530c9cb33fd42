/*
 * Pins down the accepted texts, the stored values and the exact error messages of the parsers,
 * mostly through tables of input, expected value and success flag. Failure cases matter as much as
 * successes, since several parsers store a defined value when they fail. The last test covers the
 * parser table: which objects are shared, which are new, and how a clone separates from its
 * source.
 */
#include "varsk/parse/parse.h"

#include <gtest/gtest.h>

#include <cmath>

namespace varsk::parse {
namespace {

using namespace std::chrono_literals;

TEST(Duration, SetReadsBareIntegersAsSeconds) {
  struct Case {
    std::string text;
    base::Duration want;
    bool ok;
  };
  // "1.5" fails because it is neither an integer nor a text with a unit. "99999999999" is a valid
  // integer but exceeds the 9223372036 seconds that fit in the nanosecond count.
  const Case cases[] = {
      {"10", 10s, true},     {"10s", 10s, true},      {"-5", -5s, true},
      {"1.5", 0s, false},    {"1h30m", 5400s, true},  {"300ms", 300ms, true},
      {"1µs", 1us, true},    {"2h45m", 165min, true}, {"-1.5h", -90min, true},
      {"0", 0s, true},       {"", 0s, false},         {"10x", 0s, false},
      {"+7", 7s, true},      {"99999999999", 0s, false},
  };
  for (const auto& c : cases) {
    Duration d;
    auto status = d.Set(c.text);
    EXPECT_EQ(status.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(d.Std(), c.want) << c.text;
    }
  }
}

TEST(Duration, TextAndJSONForms) {
  Duration d = 90s;
  EXPECT_EQ(d.MarshalText(), "1m30s");
  EXPECT_EQ(d.MarshalJSON(), "90000000000");
  EXPECT_EQ(Duration(2h + 45min).String(), "2h45m0s");
  EXPECT_EQ(Duration(1500us).String(), "1.5ms");
  EXPECT_EQ(Duration().String(), "0s");

  struct Case {
    std::string raw;
    base::Duration want;
    bool ok;
  };
  const Case cases[] = {
      {"10", 10ns, true},          {"\"10s\"", 10s, true},       {"\"10\"", 0s, false},
      {"1.5", 0s, false},          {"true", 0s, false},          {"{}", 0s, false},
      {"-3", -3ns, true},          {"\"1\\u0068\"", 1h, true},   {"\"\"", 0s, false},
  };
  for (const auto& c : cases) {
    Duration got;
    auto status = got.UnmarshalJSON(c.raw);
    EXPECT_EQ(status.has_value(), c.ok) << c.raw;
    if (c.ok) {
      EXPECT_EQ(got.Std(), c.want) << c.raw;
    }
  }
  // Each form is read back by its own counterpart, since a bare integer has different units in
  // JSON and in text.
  Duration back;
  ASSERT_TRUE(back.UnmarshalJSON(d.MarshalJSON()));
  EXPECT_EQ(back, d);
  ASSERT_TRUE(back.UnmarshalText(d.MarshalText()));
  EXPECT_EQ(back, d);
}

TEST(Duration, PrintsAsTextForStringVerbs) {
  Duration d = 1500ms;
  EXPECT_EQ(base::Sprintf("%v %s %d", d, d, d), "1.5s 1.5s 1500000000");
}

TEST(BasicParsers, BoolAndIntegers) {
  BoolValue b;
  EXPECT_FALSE(b.Set("yes"));
  EXPECT_FALSE(b.Value());
  EXPECT_EQ(b.Set("yes").error().Message(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
  EXPECT_TRUE(b.Set("True"));
  EXPECT_TRUE(b.Value());
  EXPECT_TRUE(b.IsBoolFlag());

  struct Case {
    std::string text;
    int64_t want;
    bool ok;
  };
  // "08" fails because the leading 0 selects octal, where 8 is no digit. The last two cases are
  // one step outside the 64-bit range: Set fails, yet the nearest limit is stored.
  const Case cases[] = {
      {"0x10", 16, true},  {"010", 8, true},  {"-12", -12, true}, {"1_000", 1000, true}, {"1__0", 0, false},
      {"0x_1F", 31, true}, {"0b101", 5, true}, {"0o17", 15, true}, {"08", 0, false},
      {"", 0, false},      {"abc", 0, false},
      {"9223372036854775808", INT64_MAX, false},
      {"-9223372036854775809", INT64_MIN, false},
  };
  // The value is compared for failing cases too, unlike in the Duration tables.
  for (const auto& c : cases) {
    Int64Value v;
    EXPECT_EQ(v.Set(c.text).has_value(), c.ok) << c.text;
    EXPECT_EQ(v.Value(), c.want) << c.text;
  }
  // 4294967297 is 2^32 + 1, so 1 remains.
  IntValue i;
  EXPECT_TRUE(i.Set("4294967297"));  // the low 32 bits are kept
  EXPECT_EQ(i.Value(), 1);
  Uint64Value u;
  EXPECT_FALSE(u.Set("-1"));
  EXPECT_EQ(u.Value(), 0u);
  EXPECT_EQ(Int64Value().Set("x").error().Message(),
            "strconv.ParseInt: parsing \"x\": invalid syntax");
}

TEST(BasicParsers, FloatsAndStrings) {
  Float64Value f;
  ASSERT_TRUE(f.Set("1e6"));
  EXPECT_EQ(f.String(), "1e+06");
  ASSERT_TRUE(f.Set("100000"));
  EXPECT_EQ(f.String(), "100000");
  ASSERT_TRUE(f.Set("0.0001"));
  EXPECT_EQ(f.String(), "0.0001");
  ASSERT_TRUE(f.Set("-Inf"));
  EXPECT_TRUE(std::isinf(f.Value()));
  ASSERT_TRUE(f.Set("0x1p-2"));
  // The mantissa 1 times 2^-2 is 0.25.
  EXPECT_EQ(f.Value(), 0.25);
  EXPECT_FALSE(f.Set("1e400"));
  EXPECT_FALSE(f.Set("1.2.3"));
  EXPECT_FALSE(f.Set("0x10"));  // a hexadecimal mantissa needs its p exponent

  StringValue s;
  EXPECT_TRUE(s.Set(""));
  EXPECT_TRUE(s.Set("a b"));
  EXPECT_EQ(s.String(), "a b");
}

TEST(BasicParsers, Time) {
  TimeValue t;
  ASSERT_TRUE(t.Set("2006-01-02T15:04:05.120-07:00"));
  // The fraction loses its trailing zero, and the offset appears twice because a numeric offset
  // has no zone name.
  EXPECT_EQ(t.String(), "2006-01-02 15:04:05.12 -0700 -0700");
  ASSERT_TRUE(t.Set("2021-03-04T05:06:07Z"));
  EXPECT_EQ(t.String(), "2021-03-04 05:06:07 +0000 UTC");
  // Seconds are missing, so Set fails and the good value from before is replaced by the zero time.
  EXPECT_FALSE(t.Set("2021-03-04T05:06Z"));
  EXPECT_EQ(t.String(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_FALSE(t.Set("2021-02-30T05:06:07Z"));
}

TEST(LoadParsers, CustomReplacesDefaultAndTablesAreFresh) {
  ParserTable custom;
  auto mine = std::make_shared<StringValue>("preset");
  custom[typeid(std::string)] = mine;
  auto a = LoadParsers(custom);
  auto b = LoadParsers({});
  ASSERT_TRUE(a && b);
  // Comparing pointers shows that the table holds the caller's own parser, not a copy.
  EXPECT_EQ(a->at(typeid(std::string)), mine);
  EXPECT_NE(b->at(typeid(std::string)), mine);
  EXPECT_NE(LoadParsers({})->at(typeid(bool)), b->at(typeid(bool)));
  // The custom string parser took the place of a default, so the count stays at the nine built-in
  // types.
  EXPECT_EQ(a->size(), 9u);

  // A flag's copy starts from the registered value and leaves the registered parser alone.
  auto copy = a->at(typeid(std::string))->Clone();
  ASSERT_TRUE(copy->Set("changed"));
  EXPECT_EQ(mine->String(), "preset");
  std::string field;
  copy->StoreTo(&field);
  EXPECT_EQ(field, "changed");

  auto d = a->at(typeid(Duration))->Clone();
  ASSERT_TRUE(d->Set("90"));
  // Get yields base::Duration because MethodParser forwards to Duration::Get, whereas SetValue
  // expects a Duration, the parser's field type.
  EXPECT_EQ(std::any_cast<base::Duration>(d->Get()), 90s);
  d->SetValue(Duration(5s));
  EXPECT_EQ(d->String(), "5s");
}

}  // namespace
}  // namespace varsk::parse
