/*
 * Checks the label readers by their return values and, where logging matters, by the exact lines
 * they write. Most tests walk a table of cases, and those for a single label build their input
 * with With, which can leave the label out, set it empty or give it text. LogCapture::Start comes
 * before the calls being checked, so that Lines holds only what they logged. The last test repeats
 * the main outcomes through the bound readers.
 */
#include "korvane/provider/label/label.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/fmt.h"
#include "test/tlsfixture/log_capture.h"

namespace korvane::provider::label {
namespace {

using test::tlsfixture::LogCapture;
using Lines = std::vector<std::string>;
using List = reflect::List<std::string>;

// One name serves the tables of all types, since the readers never derive a type from the name.
constexpr std::string_view kName = "korvane.frontend.passHostHeader";

// nullopt leaves kName out, while "" stores it with an empty value; the typed readers treat these
// two differently. The unrelated label means that even the absent case searches a map with
// something in it.
Labels With(std::optional<std::string> value) {
  Labels labels{{"korvane.other", "x"}};
  if (value) {
    labels.emplace(kName, *value);
  }
  return labels;
}

TEST(GetBoolValue, AcceptsGoBoolTextsAndFallsBackWithTheReason) {
  struct Case {
    std::optional<std::string> value;
    bool defaultValue;
    bool want;
    Lines logs;
  };
  // Rows with readable text pass the opposite of the wanted result as default, so a reader that
  // merely returned its default would fail. The unreadable rows use both defaults, because the
  // message prints the one used.
  const Case cases[] = {
      {std::nullopt, true, true, {}},
      {"TRUE", false, true, {}},
      {"t", false, true, {}},
      {"1", false, true, {}},
      {"False", true, false, {}},
      {"0", true, false, {}},
      {"yes",
       false,
       false,
       {"error: Unable to parse \"korvane.frontend.passHostHeader\": \"yes\", falling back to "
        "false. strconv.ParseBool: parsing \"yes\": invalid syntax"}},
      {"on",
       true,
       true,
       {"error: Unable to parse \"korvane.frontend.passHostHeader\": \"on\", falling back to "
        "true. strconv.ParseBool: parsing \"on\": invalid syntax"}},
      // An empty value is present: it is reported, unlike for the text reader.
      {"",
       true,
       true,
       {"error: Unable to parse \"korvane.frontend.passHostHeader\": \"\", falling back to true. "
        "strconv.ParseBool: parsing \"\": invalid syntax"}},
  };
  for (const auto& c : cases) {
    auto& log = LogCapture::Start();
    EXPECT_EQ(GetBoolValue(With(c.value), kName, c.defaultValue), c.want) << c.value.value_or("-");
    EXPECT_EQ(log.Lines(), c.logs) << c.value.value_or("-");
  }
}

TEST(GetIntValue, DecimalOnlyWithinTheWidth) {
  // The fall-back is 7 in both widths; an empty error means the value was read.
  struct Case {
    std::string value;
    int32_t want32;
    // Holds just the strconv part of the line; message puts the label, the value and the fall-back
    // in front.
    std::string error32;
    int64_t want64;
    std::string error64;
  };
  auto syntax = [](std::string_view v) {
    return base::Sprintf("strconv.ParseInt: parsing %q: invalid syntax", v);
  };
  auto range = [](std::string_view v) {
    return base::Sprintf("strconv.ParseInt: parsing %q: value out of range", v);
  };
  // The limits are tried from both sides: 2147483648 is 2^31, one too many for 32 signed bits but
  // fine for 64, and 9223372036854775808 is 2^63, too many for both. "08" gives 8 because base 10
  // is fixed and a leading zero does not mean octal. In the last two rows 2147483648 still fits 32
  // unsigned bits, so the "x" is reached and reported as syntax, whereas 4294967296 is 2^32 and
  // overflows before it. The 64-bit reader has room for both and stops at the "x".
  const Case cases[] = {
      {"08", 8, "", 8, ""},
      {"+42", 42, "", 42, ""},
      {"-2147483648", INT32_MIN, "", INT32_MIN, ""},
      {"2147483648", 7, range("2147483648"), 2147483648, ""},
      {"-9223372036854775808", 7, range("-9223372036854775808"), INT64_MIN, ""},
      {"9223372036854775808", 7, range("9223372036854775808"), 7, range("9223372036854775808")},
      {"18446744073709551616", 7, range("18446744073709551616"), 7, range("18446744073709551616")},
      {" 8", 7, syntax(" 8"), 7, syntax(" 8")},
      {"8.0", 7, syntax("8.0"), 7, syntax("8.0")},
      {"0x10", 7, syntax("0x10"), 7, syntax("0x10")},
      {"1_000", 7, syntax("1_000"), 7, syntax("1_000")},
      {"-", 7, syntax("-"), 7, syntax("-")},
      {"+-1", 7, syntax("+-1"), 7, syntax("+-1")},
      {"", 7, syntax(""), 7, syntax("")},
      // An overflow met before the bad character is what gets reported.
      {"2147483648x", 7, syntax("2147483648x"), 7, syntax("2147483648x")},
      {"4294967296x", 7, range("4294967296x"), 7, syntax("4294967296x")},
  };
  // The 7 is written into the text, so it must stay equal to the default passed in the loop below.
  auto message = [](const std::string& value, const std::string& err) {
    return base::Sprintf("error: Unable to parse %q: %q, falling back to 7. %s", kName, value, err);
  };
  for (const auto& c : cases) {
    auto& log = LogCapture::Start();
    EXPECT_EQ(GetIntValue(With(c.value), kName, 7), c.want32) << c.value;
    EXPECT_EQ(log.Lines(), c.error32.empty() ? Lines{} : Lines{message(c.value, c.error32)})
        << c.value;
    // A fresh capture drops the 32-bit reader's line. log is still the reference from the first
    // Start, so the check below relies on both calls giving the same object.
    LogCapture::Start();
    EXPECT_EQ(GetInt64Value(With(c.value), kName, 7), c.want64) << c.value;
    EXPECT_EQ(log.Lines(), c.error64.empty() ? Lines{} : Lines{message(c.value, c.error64)})
        << c.value;
  }
  // A negative default shows that it comes back unchanged when there is nothing to parse.
  auto& log = LogCapture::Start();
  EXPECT_EQ(GetIntValue(With(std::nullopt), kName, -3), -3);
  EXPECT_EQ(GetInt64Value(With(std::nullopt), kName, -3), -3);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(GetStringValue, EmptyMeansAbsent) {
  auto& log = LogCapture::Start();
  EXPECT_EQ(GetStringValue(With("v"), kName, "d"), "v");
  EXPECT_EQ(GetStringValue(With(""), kName, "d"), "d");
  EXPECT_EQ(GetStringValue(With(std::nullopt), kName, "d"), "d");
  // Keys are case-sensitive.
  EXPECT_EQ(GetStringValue(With("v"), "korvane.frontend.passhostheader", "d"), "d");
  // One capture spans all four reads: the text reader stays silent even for the empty value that
  // the typed readers report.
  EXPECT_TRUE(log.Lines().empty());
}

TEST(SplitAndTrimString, DropsBlankPieces) {
  struct Case {
    std::string_view text, sep;
    std::vector<std::string> want;
  };
  // Only the ends of a piece are trimmed, so "a b " becomes "a b" with its inner blank kept. The
  // separator may be longer than one character, and the empty piece after a final "||" is dropped.
  const Case cases[] = {
      {"a, b,,c ", ",", {"a", "b", "c"}},
      {" , ,, ", ",", {}},
      {"", ",", {}},
      {"\xE3\x80\x80x\xC2\xA0,\ty\n", ",", {"x", "y"}},  // Unicode white space is trimmed
      {"a b || c||", "||", {"a b", "c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitAndTrimString(c.text, c.sep), c.want) << c.text;
  }
}

TEST(GetSliceStringValue, AbsentIsNilAndEmptyIsReported) {
  struct Case {
    std::optional<std::string> value;
    List want;
    Lines logs;
  };
  // List() is nil and List::Empty() is present without elements. Blank pieces and an empty value
  // both lead to the second, with a debug line.
  const Case cases[] = {
      {std::nullopt, List(), {}},
      {" a, b,,c ", List({"a", "b", "c"}), {}},
      {" , ,, ", List::Empty(), {"debug: Could not load \"korvane.frontend.passHostHeader\"."}},
      {"", List::Empty(), {"debug: Could not load \"korvane.frontend.passHostHeader\"."}},
  };
  for (const auto& c : cases) {
    auto& log = LogCapture::Start();
    List got = GetSliceStringValue(With(c.value), kName);
    EXPECT_EQ(got, c.want) << c.value.value_or("-");
    // Nil is checked on its own, so the test does not depend on whether list equality tells nil
    // from empty.
    EXPECT_EQ(got.IsNil(), !c.value.has_value());
    EXPECT_EQ(log.Lines(), c.logs) << c.value.value_or("-");
  }
}

TEST(GetMapValue, HeaderPairs) {
  using Map = reflect::Map<std::string>;
  struct Case {
    std::optional<std::string> value;
    Map want;  // nil for none
    Lines logs;
  };
  // In the first row the piece without a colon costs a warning but the pairs around it survive.
  // With no usable piece at all, a warning for each is followed by one error, in that order.
  const Case cases[] = {
      {"x-custom-header:a:b||bad||X-OTHER : v",
       Map{{"X-Custom-Header", "a:b"}, {"X-Other", "v"}},
       {"warning: Could not load \"korvane.frontend.passHostHeader\": \"bad\", skipping..."}},
      {"bad||worse",
       Map(),
       {"warning: Could not load \"korvane.frontend.passHostHeader\": \"bad\", skipping...",
        "warning: Could not load \"korvane.frontend.passHostHeader\": \"worse\", skipping...",
        "error: Could not load \"korvane.frontend.passHostHeader\", skipping..."}},
      {"", Map(), {"error: Missing value for \"korvane.frontend.passHostHeader\", skipping..."}},
      {std::nullopt, Map(), {}},
      {"a:1||A:2", Map{{"A", "2"}}, {}},  // the later piece wins
      {" content-TYPE : text/plain ", Map{{"Content-Type", "text/plain"}}, {}},
      {"x header:v||k:", Map{{"x header", "v"}, {"K", ""}}, {}},  // a blank keeps the name as is
  };
  for (const auto& c : cases) {
    auto& log = LogCapture::Start();
    Map got = GetMapValue(With(c.value), kName);
    EXPECT_EQ(got, c.want) << c.value.value_or("-");
    // Whenever no pairs are expected the map must be nil, never present and empty.
    EXPECT_EQ(got.IsNil(), c.want.empty());
    EXPECT_EQ(log.Lines(), c.logs) << c.value.value_or("-");
  }
}

TEST(GetStringMultipleStrict, FailsOnTheFirstMissingName) {
  // "b" is present but empty, which the strict reader treats like a missing name.
  const Labels labels{{"a", "1"}, {"b", ""}, {"c", "3"}};
  auto got = GetStringMultipleStrict(labels, {"a", "c"});
  // ASSERT stops the test here on failure, since the next check dereferences the result.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Labels{{"a", "1"}, {"c", "3"}}));

  auto empty = GetStringMultipleStrict(labels, {"a", "b", "c"});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "label not found: b");

  // Both "x" and "y" are absent; naming "x" shows that the search ends at the first miss.
  auto absent = GetStringMultipleStrict(labels, {"a", "x", "y"});
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().Message(), "label not found: x");
}

TEST(HasPrefix, NeedsANonEmptyValue) {
  struct Case {
    Labels labels;
    bool want;
  };
  // A name equal to the prefix counts, and an empty value does not hide a filled one later in the
  // run. "korvane.frontend.aut" sorts before the prefix and "korvane.frontend.b" after its run, so
  // neither matches.
  const Case cases[] = {
      {{{"korvane.frontend.auth.basic", ""}}, false},
      {{{"korvane.frontend.auth.basic", ""}, {"korvane.frontend.auth.digest.users", "u"}}, true},
      {{{"korvane.frontend.auth", "x"}}, true},
      {{{"korvane.frontend.aut", "x"}, {"korvane.frontend.b", "x"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasPrefix(c.labels, "korvane.frontend.auth"), c.want)
        << base::Sprintf("%v", c.labels);
  }
}

TEST(GetFunc, BoundReadersBehaveAsTheReaders) {
  // The readers are bound once and then called with several label sets, which shows that they keep
  // only the name and default, not a result.
  auto priority = GetFuncInt("korvane.frontend.priority", 0);
  auto rule = GetFuncString("korvane.frontend.rule", "Host:default");
  auto passHost = GetFuncBool("korvane.frontend.passHostHeader", true);
  auto entryPoints = GetFuncSliceString("korvane.frontend.entryPoints");

  const Labels set{{"korvane.frontend.priority", "12"},
                   {"korvane.frontend.rule", "Host:a"},
                   {"korvane.frontend.passHostHeader", "false"},
                   {"korvane.frontend.entryPoints", "http, https"}};
  auto& log = LogCapture::Start();
  EXPECT_EQ(priority(set), 12);
  EXPECT_EQ(rule(set), "Host:a");
  EXPECT_FALSE(passHost(set));
  EXPECT_EQ(entryPoints(set), List({"http", "https"}));
  EXPECT_EQ(priority({}), 0);
  EXPECT_EQ(rule({}), "Host:default");
  EXPECT_TRUE(passHost({}));
  EXPECT_TRUE(entryPoints({}).IsNil());
  EXPECT_TRUE(log.Lines().empty());

  // The same capture is still running. It was empty just above, so the single line expected next
  // comes from this call.
  EXPECT_EQ(priority({{"korvane.frontend.priority", "high"}}), 0);
  EXPECT_EQ(log.Lines(),
            Lines{"error: Unable to parse \"korvane.frontend.priority\": \"high\", falling back to "
                  "0. strconv.ParseInt: parsing \"high\": invalid syntax"});
}

}  // namespace
}  // namespace korvane::provider::label
