/*
 * Tests the digest parser alone, then the full exchange between DigestAuth and a simulated client.
 * The fixture obtains a challenge through RequireAuth, and Check computes the client's response
 * independently and passes it to CheckAuth, which returns the user name or an empty string. Nonces
 * and their counts stay in auth_ for the length of a test, so the order of the checks matters.
 */
#include <gtest/gtest.h>

#include <map>

#include "korvane/middlewares/auth/httpauth.h"
#include "platform/base/fmt.h"
#include "platform/base/hash.h"
#include "platform/http/proxy/recorder.h"
#include "test/asynctest/asynctest.h"

namespace korvane::middlewares::auth {
namespace {

TEST(ParseDigestAuthorization, Parameters) {
  // One value mixes the forms the parser must take: a lower-case scheme, an escaped quote, bare
  // and quoted values, a comma without a space, empty list items, and an unknown parameter whose
  // quoted text holds a comma.
  auto c = ParseDigestAuthorization(
      R"(digest username="Mufasa", realm="test\"realm", nonce=abc,uri="/dir/index.html" ,)"
      R"( , qop=auth, nc=00000001, cnonce="0a4f113b", response="6629fa", opaque="5ccc",)"
      R"( algorithm=MD5, extra="ignored, really")");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Username, "Mufasa");
  EXPECT_EQ(c->Realm, "test\"realm");
  EXPECT_EQ(c->Nonce, "abc");
  EXPECT_EQ(c->URI, "/dir/index.html");
  EXPECT_EQ(c->Qop, "auth");
  EXPECT_EQ(c->Nc, "00000001");
  EXPECT_EQ(c->Cnonce, "0a4f113b");
  EXPECT_EQ(c->Response, "6629fa");
  EXPECT_EQ(c->Opaque, "5ccc");
  EXPECT_EQ(c->Algorithm, "MD5");

  // The entries fail at different stages: the scheme and the space after it, a missing name or
  // value, an unclosed quote, a backslash with nothing after it, text after a complete value, and
  // a name repeated in another letter case.
  const char* malformed[] = {
      "",
      "Digest",
      "Basic dXNlcjpwdw==",
      "Digestusername=\"a\"",
      "Digest username",
      "Digest username=",
      "Digest =x",
      "Digest username=\"a",
      "Digest username=\"a\\",
      "Digest username=\"a\"b",
      "Digest username=a b",
      "Digest username=a, USERNAME=b",
      "Digest username=\"a\"; realm=b",
  };
  for (const char* m : malformed) {
    EXPECT_FALSE(ParseDigestAuthorization(m)) << m;
  }
}

constexpr std::string_view kRealm = "korvane";

// Holds one DigestAuth with a small nonce table, so that a few challenges are enough to reach its
// limit. users_ is declared before auth_ because the lookup given to auth_ reads it and returns
// views of its strings.
class DigestAuthTest : public ::testing::Test {
 protected:
  DigestAuthTest()
      : users_{{"alice:korvane", base::Md5Hex("alice:korvane:wonderland")},
               {"bob:elsewhere", base::Md5Hex("bob:elsewhere:builder")}},
        auth_(
            std::string(kRealm),
            [this](std::string_view user, std::string_view realm) -> std::string_view {
              // The key joins user and realm, so bob, stored under "elsewhere", is not found for
              // "korvane". An unknown key gives an empty view, which CheckAuth takes as a refusal.
              auto it = users_.find(std::string(user) + ":" + std::string(realm));
              return it == users_.end() ? std::string_view() : std::string_view(it->second);
            },
            DigestAuth::Options{.ClientCacheSize = 10, .ClientCacheTolerance = 2}) {}

  // A challenge's parameters.
  DigestCredentials Challenge() {
    http::Recorder rec;
    asynctest::Run(auth_.RequireAuth(rec));
    EXPECT_EQ(rec.Code, 401);
    EXPECT_EQ(rec.Body, "401 Unauthorized\n");
    EXPECT_EQ(rec.HeaderMap.Get("Content-Type"), "text/plain");
    // The challenge has the same scheme and parameter syntax as an Authorization value, so the
    // same parser reads it.
    auto c = ParseDigestAuthorization(rec.HeaderMap.Get("WWW-Authenticate"));
    EXPECT_TRUE(c);
    return c.value_or(DigestCredentials{});
  }

  // What the client claims. The defaults match alice's stored secret, but nonce and opaque must
  // come from a challenge, as empty ones are refused.
  struct Answer {
    std::string user = "alice";
    std::string password = "wonderland";
    std::string realm = std::string(kRealm);
    std::string nonce;
    std::string opaque;
    std::string nc = "00000001";
    std::string method = "GET";
    std::string uri = "/dir/index.html?x=1";
  };

  // The client side of RFC 2617 with qop "auth", asking for GET /dir/index.html?x=1.
  std::string Check(const Answer& a) {
    // Hashes what the answer claims, so a changed field still gives a response consistent with
    // itself. A refusal then comes from the server's own check of that field, not from a badly
    // built hash.
    const std::string ha1 = base::Md5Hex(a.user + ":" + a.realm + ":" + a.password);
    const std::string ha2 = base::Md5Hex(a.method + ":" + a.uri);
    const std::string cnonce = "0a4f113b";
    const std::string response =
        base::Md5Hex(ha1 + ":" + a.nonce + ":" + a.nc + ":" + cnonce + ":auth:" + ha2);
    http::Request r;
    // The target stays fixed whatever the answer says, so changing uri or method makes the answer
    // disagree with the request.
    r.SetRequestURI("/dir/index.html?x=1");
    r.Header.Set("Authorization",
                 base::Sprintf("Digest username=%q, realm=%q, nonce=%q, uri=%q, qop=auth, "
                               "nc=%s, cnonce=%q, response=%q, opaque=%q, algorithm=MD5",
                               a.user, a.realm, a.nonce, a.uri, a.nc, cnonce, response, a.opaque));
    return auth_.CheckAuth(r);
  }

  std::map<std::string, std::string> users_;
  DigestAuth auth_;
};

TEST_F(DigestAuthTest, ChallengeThenResponse) {
  DigestCredentials ch = Challenge();
  EXPECT_EQ(ch.Realm, "korvane");
  EXPECT_EQ(ch.Opaque, auth_.Opaque());
  EXPECT_EQ(ch.Algorithm, "MD5");
  EXPECT_EQ(ch.Qop, "auth");
  const Answer good{.nonce = ch.Nonce, .opaque = ch.Opaque};

  struct Case {
    std::string name;
    Answer answer;
  };
  // Copies the good answer and alters the copy, so each case differs from a passing one only in
  // what its name says.
  auto with = [&](auto change) {
    Answer a = good;
    change(a);
    return a;
  };
  const Case refused[] = {
      {"wrong password", with([](Answer& a) { a.password = "Wonderland"; })},
      {"unknown user", with([](Answer& a) { a.user = "mallory"; })},
      {"user of another realm", with([](Answer& a) {
         // User, password and realm all change, giving a hash that matches bob's stored secret;
         // the answer fails because its realm is not the one auth_ serves.
         a.user = "bob";
         a.password = "builder";
         a.realm = "elsewhere";
       })},
      {"another target", with([](Answer& a) { a.uri = "/other"; })},
      {"another method", with([](Answer& a) { a.method = "POST"; })},
      {"a nonce never issued", with([](Answer& a) { a.nonce = "forged"; })},
      {"another opaque", with([](Answer& a) { a.opaque = "forged"; })},
      {"a count that is not hex", with([](Answer& a) { a.nc = "0000000g"; })},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(Check(c.answer), "") << c.name;
  }

  // Passes with the nonce and count that most refused cases used, which shows that a refusal does
  // not consume a count.
  EXPECT_EQ(Check(good), "alice");
  // The same count again is a replay; a higher one is the client's next request.
  EXPECT_EQ(Check(good), "");
  // Count 3 passes although 2 was not seen, and it raises the mark so that 2 is now too late.
  EXPECT_EQ(Check(with([](Answer& a) { a.nc = "00000003"; })), "alice");
  EXPECT_EQ(Check(with([](Answer& a) { a.nc = "00000002"; })), "");
}

TEST_F(DigestAuthTest, LeastRecentlyUsedNoncesGoFirst) {
  std::vector<std::string> nonces;
  // Twelve nonces reach the limit of 10 + 2 without passing it, so nothing has been dropped yet.
  for (int i = 0; i < 12; i++) {
    nonces.push_back(Challenge().Nonce);
  }
  const std::string opaque = auth_.Opaque();
  // The oldest nonce, used now, becomes the most recent one.
  ASSERT_EQ(Check({.nonce = nonces[0], .opaque = opaque}), "alice");
  nonces.push_back(Challenge().Nonce);  // 13 kept: the limit is 10 + 2
  EXPECT_EQ(auth_.NonceCount(), 13u);
  nonces.push_back(Challenge().Nonce);  // over it: the 4 least recently used go first
  EXPECT_EQ(auth_.NonceCount(), 10u);

  // Its first count was spent above, so the surviving nonce needs count 2.
  EXPECT_EQ(Check({.nonce = nonces[0], .opaque = opaque, .nc = "00000002"}), "alice");
  for (int i = 1; i <= 4; i++) {
    EXPECT_EQ(Check({.nonce = nonces[i], .opaque = opaque}), "") << i;
  }
  // These nine and nonces[0] make up the ten counted above.
  for (int i = 5; i < 14; i++) {
    EXPECT_EQ(Check({.nonce = nonces[i], .opaque = opaque}), "alice") << i;
  }
}

}  // namespace
}  // namespace korvane::middlewares::auth
