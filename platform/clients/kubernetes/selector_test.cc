/*
 * Parses selector texts and checks them three ways: the match result against a label set, the
 * refusal of malformed text, and the canonical string that a parsed selector gives back.
 */
#include "platform/clients/kubernetes/selector.h"

#include <gtest/gtest.h>

namespace kubernetes {
namespace {

TEST(SelectorTest, MatchesEachOperator) {
  struct Case {
    std::string text;
    Labels labels;
    bool want;
  };
  // A missing key satisfies "!=" but not "in", and a key that is present with an empty value
  // satisfies both "app" and "app=".
  const Case cases[] = {
      {"", {}, true},
      {"app=web", {{"app", "web"}}, true},
      {"app==web", {{"app", "api"}}, false},
      {"app!=web", {}, true},
      {"app!=web", {{"app", "web"}}, false},
      {"tier in (a, b)", {{"tier", "b"}}, true},
      {"tier in (a,b)", {}, false},
      {"tier notin (a,b)", {{"tier", "c"}}, true},
      {"tier notin (a,b)", {{"tier", "a"}}, false},
      {"app", {{"app", ""}}, true},
      {"app", {}, false},
      {"!app", {{"app", "x"}}, false},
      {"!app", {{"other", "x"}}, true},
      {"app=web,!canary", {{"app", "web"}, {"canary", "1"}}, false},
      {"example.com/role=edge , app", {{"example.com/role", "edge"}, {"app", "x"}}, true},
      {"app=", {{"app", ""}}, true},
  };
  for (const auto& c : cases) {
    auto sel = Selector::Parse(c.text);
    ASSERT_TRUE(sel) << c.text << ": " << sel.error().Message();
    EXPECT_EQ(sel->Matches(c.labels), c.want) << c.text;
  }
}

TEST(SelectorTest, RejectsBadText) {
  for (const char* text : {"=web", "app in a", "app in (a", "app=web,", "a b", "app=w@b", "-app",
                           "app in (a,,b", "!", "app=web)"}) {
    EXPECT_FALSE(Selector::Parse(text)) << text;
  }
}

TEST(SelectorTest, CanonicalForm) {
  auto sel = Selector::Parse("z notin (b,a), app==web,!x,k");
  ASSERT_TRUE(sel);
  // The "!" takes no part in the sort, so "!x" stands between "k" and "z", and "==" comes back as
  // "=".
  EXPECT_EQ(sel->String(), "app=web,k,!x,z notin (a,b)");
  EXPECT_EQ(Selector().String(), "");
}

}  // namespace
}  // namespace kubernetes
