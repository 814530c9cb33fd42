/*
 * Exercises the option types of the static configuration: how command-line text becomes values,
 * how those values print back, how tag constraints parse and match, and how access log settings
 * pick a mode. Set adds to what the object already holds, so the order of the calls inside a test
 * is part of what it checks. The constraint tests go from single expressions to lists and then
 * through JSON, where the same text form is used in both directions. The access log test changes
 * one settings object step by step, so each expectation depends on the assignments above it.
 */
#include "korvane/types/static.h"

#include <gtest/gtest.h>

#include "platform/reflect/json.h"
#include "platform/reflect/toml.h"

namespace korvane::types {
namespace {

TEST(ListOptions, SetAndString) {
  DNSResolvers resolvers;
  // An empty text still counts as one resolver and the next Set appends to it, which is why the
  // printed list below begins with a comma.
  ASSERT_TRUE(resolvers.Set(""));
  EXPECT_EQ(resolvers.size(), 1u);
  ASSERT_TRUE(resolvers.Set("1.1.1.1,8.8.8.8:53"));
  EXPECT_EQ(resolvers.String(), ",1.1.1.1,8.8.8.8:53");
  EXPECT_EQ(DNSResolvers::Type(), "dnsresolvers");

  StatusCodes codes;
  // Separators alone give no codes and yet succeed, whereas Domains below refuses a text made only
  // of separators.
  ASSERT_TRUE(codes.Set(",;;,"));
  EXPECT_TRUE(codes.empty());
  ASSERT_TRUE(codes.Set("200,300-302;404"));
  EXPECT_EQ(codes.String(), "[200 300-302 404]");

  Domains domains;
  auto bad = domains.Set(",;");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "parse error ACME.Domain. Unable to parse ,;");
  // One Set call adds one domain: the first name becomes Main and the others become SANs, with
  // comma and semicolon separating alike.
  ASSERT_TRUE(domains.Set("a.com,b.com;c.com"));
  ASSERT_EQ(domains.size(), 1u);
  EXPECT_EQ(domains[0].Main, "a.com");
  EXPECT_EQ(domains[0].SANs, (reflect::List<std::string>{"b.com", "c.com"}));
  EXPECT_EQ(domains.String(), "[{Main:a.com SANs:[b.com c.com]}]");
  EXPECT_EQ(domains[0].ToStrArray(), (std::vector<std::string>{"a.com", "b.com", "c.com"}));

  FieldNames names;
  // The surrounding quotes are stripped, a run of spaces separates like one, and ClientHost2 is
  // left out without an error because it has no "=".
  ASSERT_TRUE(names.Set("\"ClientHost=drop  StartUTC=keep ClientHost2\""));
  EXPECT_EQ(names.String(), "map[ClientHost:drop StartUTC:keep]");
  FieldHeaderNames headers;
  ASSERT_TRUE(headers.Set("User-Agent=redact Authorization"));
  EXPECT_EQ(headers.String(), "map[User-Agent:redact]");

  Buckets buckets;
  ASSERT_TRUE(buckets.Set("0.1,0.3;1.2"));
  EXPECT_EQ(buckets.size(), 3u);
  // A failed Set keeps the items read before the bad one, here 0.1, so failure does not mean an
  // unchanged list.
  Buckets partial;
  EXPECT_FALSE(partial.Set("0.1,x"));
  EXPECT_EQ(partial.String(), "[0.1]");
  EXPECT_EQ((Buckets{0.1, 5}).String(), "[0.1 5]");
}

TEST(Constraint, ParsesAndMatches) {
  struct Case {
    std::string text;
    bool ok;
    bool mustMatch;
    std::string regex;
    std::string error;
  };
  // The first operator splits the text, so "tag==a==b" has the pattern "a==b". Spaces are not
  // trimmed: " tag==x" fails because its key is not exactly "tag".
  const Case cases[] = {
      {"tag==us-*", true, true, "us-*", ""},
      {"tag!=eu-*", true, false, "eu-*", ""},
      {"tag==a==b", true, true, "a==b", ""},
      {"tag = x", false, false, "", "constraint expression missing valid operator: '==' or '!='"},
      {"name==x", false, false, "", "constraint must be tag-based. Syntax: tag==us-*"},
      {" tag==x", false, false, "", "constraint must be tag-based. Syntax: tag==us-*"},
  };
  for (const auto& c : cases) {
    auto got = NewConstraint(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got->MustMatch, c.mustMatch);
      EXPECT_EQ(got->Regex, c.regex);
      EXPECT_EQ(got->String(), c.text);
    } else {
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  struct Match {
    std::string pattern;
    std::string tag;
    bool want;
  };
  // A star stands for any run of characters, the empty one included, so "us-*" accepts "us-". The
  // rest of the pattern is tied to both ends of the tag, so "eu-us-east" and "exactly" fail.
  const Match matches[] = {
      {"us-*", "us-east", true}, {"us-*", "us-", true},      {"us-*", "eu-us-east", false},
      {"*-east", "us-east", true}, {"a*b*c", "abc", true},    {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},  {"", "", true},           {"", "x", false},
      {"*", "anything", true},     {"exact", "exact", true}, {"exact", "exactly", false},
  };
  for (const auto& m : matches) {
    Constraint c{"tag", true, m.pattern};
    // One matching tag among several is enough; "other" matches none of the patterns except "*".
    EXPECT_EQ(c.MatchConstraintWithAtLeastOneTag({"other", m.tag}), m.want)
        << m.pattern << " " << m.tag;
  }
}

TEST(Constraints, TextFormInJSONAndTOML) {
  Constraints cs;
  ASSERT_TRUE(cs.Set("tag==api,tag!=internal"));
  EXPECT_EQ(cs.String(), "[tag==api tag!=internal]");
  Constraints partial;
  EXPECT_FALSE(partial.Set("tag==a,bad"));
  EXPECT_EQ(partial.size(), 1u);

  auto json = reflect::MarshalJSON(cs);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"(["tag==api","tag!=internal"])");
  Constraints back;
  ASSERT_TRUE(reflect::UnmarshalJSON(*json, back));
  EXPECT_EQ(back, cs);
  // The error names the position in the array and the element type, then carries the constraint
  // parser's own message.
  auto bad = reflect::UnmarshalJSON(R"(["nope"])", back);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "json: invalid value for field \"[0]\" of type types.Constraint: constraint "
            "expression missing valid operator: '==' or '!='");
}

TEST(AccessLogFields, KeepAndKeepHeader) {
  EXPECT_TRUE(Keep(nullptr, "ClientHost"));
  EXPECT_EQ(KeepHeader(nullptr, "X"), "keep");
  AccessLogFields fields;
  fields.DefaultMode = "DROP";  // only the exact text drops
  fields.Names["Dropped"] = "drop";
  fields.Names["Kept"] = "keep";
  // A mode that is neither "keep" nor "drop" defers to DefaultMode: "Odd" is kept while that is
  // "DROP" and dropped once it is "drop".
  fields.Names["Odd"] = "maybe";
  EXPECT_TRUE(Keep(&fields, "Other"));
  EXPECT_FALSE(Keep(&fields, "Dropped"));
  EXPECT_TRUE(Keep(&fields, "Odd"));
  fields.DefaultMode = "drop";
  EXPECT_FALSE(Keep(&fields, "Odd"));
  EXPECT_TRUE(Keep(&fields, "Kept"));

  // Without Headers the answer is "keep", even though DefaultMode of the fields is "drop" by now.
  EXPECT_EQ(KeepHeader(&fields, "X"), "keep");
  fields.Headers = FieldHeaders{.DefaultMode = "redact"};
  // Modes are case-sensitive, so "Keep" is not recognized and the header falls back to the
  // default, "redact".
  fields.Headers->Names["Keep-Me"] = "Keep";
  fields.Headers->Names["Drop-Me"] = "drop";
  EXPECT_EQ(KeepHeader(&fields, "Keep-Me"), "redact");
  EXPECT_EQ(KeepHeader(&fields, "Drop-Me"), "drop");
  fields.Headers->DefaultMode = "nonsense";
  EXPECT_EQ(KeepHeader(&fields, "Other"), "keep");
}

}  // namespace
}  // namespace korvane::types
