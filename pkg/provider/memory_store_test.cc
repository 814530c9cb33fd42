// The data node's ACME store: look-up failures, replaced tables, removal of the last domain.
#include "pkg/provider/memory_store.h"

#include <gtest/gtest.h>

namespace quorvessa::provider {
namespace {

// Builds a byte value from text, without a terminating zero.
reflect::Bytes B(std::string_view s) { return reflect::Bytes(s.begin(), s.end()); }

// Walks one token through its life: unknown, known for another domain, found, then removed. The
// two error texts are compared in full because they tell a missing token from a missing domain.
TEST(MemoryStore, HTTPChallengeLookUps) {
  MemoryStore s;
  auto fresh = s.GetHTTPChallengeToken("tok", "a.example");
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().Message(), "cannot find challenge for token tok");

  ASSERT_TRUE(s.SetHTTPChallengeToken("tok", "a.example", B("key-a")));
  auto other = s.GetHTTPChallengeToken("tok", "b.example");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(),
            "cannot find challenge for token tok and domain \"b.example\"");
  auto found = s.GetHTTPChallengeToken("tok", "a.example");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, B("key-a"));

  // Removing the only domain drops the token.
  ASSERT_TRUE(s.RemoveHTTPChallengeToken("tok", "a.example"));
  EXPECT_EQ(s.GetHTTPChallengeToken("tok", "a.example").error().Message(),
            "cannot find challenge for token tok");
}

// Checks that the bulk setters drop what was there before, and that a TLS look-up signals absence
// through an empty optional.
TEST(MemoryStore, SetAllReplacesTheTables) {
  MemoryStore s;
  ASSERT_TRUE(s.SetHTTPChallengeToken("old", "a.example", B("k")));
  reflect::Map<reflect::Map<reflect::Bytes>> tokens;
  tokens["new"]["b.example"] = B("k2");
  s.SetAllHTTPChallengeTokens(tokens);
  // "old" was set singly before the swap, so finding it here would mean the tables were merged.
  EXPECT_FALSE(s.GetHTTPChallengeToken("old", "a.example"));
  EXPECT_EQ(*s.GetHTTPChallengeToken("new", "b.example"), B("k2"));
  // An empty map is a valid replacement and clears the table.
  s.SetAllHTTPChallengeTokens({});
  EXPECT_EQ(s.GetHTTPChallengeToken("new", "b.example").error().Message(),
            "cannot find challenge for token new");

  auto none = s.GetTLSChallenge("a.example");
  // The result itself succeeds; the next check looks at the optional inside it.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  reflect::Map<std::optional<acme::Certificate>> certs;
  // A default-constructed certificate still fills the optional, so the look-up below counts it as
  // present.
  certs["a.example"] = acme::Certificate{};
  s.SetAllTLSALPNChallenge(certs);
  EXPECT_TRUE(*s.GetTLSChallenge("a.example"));
  ASSERT_TRUE(s.RemoveTLSChallenge("a.example"));
  EXPECT_FALSE(*s.GetTLSChallenge("a.example"));
}

}  // namespace
}  // namespace quorvessa::provider
