/*
 * Checks how NewAuthenticator turns auth settings into an authenticator: which method wins when
 * two are set, how a digest secret is looked up, and which message comes back when the settings
 * cannot be used. No request is involved, as the checks read the returned object or its error.
 */
#include "korvane/middlewares/auth/auth.h"

#include <gtest/gtest.h>

namespace korvane::middlewares::auth {
namespace {

TEST(NewAuthenticator, MethodChoiceAndBuildErrors) {
  types::Auth both;
  both.Basic = types::Basic{.Users = {"alice:{SHA}x"}};
  both.Digest = types::Digest{.Users = {"bob:korvane:00"}};
  auto a = NewAuthenticator(&both);
  ASSERT_TRUE(a) << a.error().Message();
  // Only the basic user is present: basic wins over digest when both are set.
  EXPECT_EQ((*a)->users(), (Users{{"alice", "{SHA}x"}}));

  types::Auth digest;
  digest.Digest = types::Digest{.Users = {"bob:korvane:00"}};
  a = NewAuthenticator(&digest);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ((*a)->secretDigest("bob", "korvane"), "00");
  // The secret belongs to user and realm together, so bob in another realm gives an empty string.
  EXPECT_EQ((*a)->secretDigest("bob", "other"), "");

  struct Case {
    std::string name;
    const types::Auth* auth;
    std::string want;
  };
  types::Auth none;
  none.HeaderField = "X-User";
  types::Auth badUser;
  badUser.Basic = types::Basic{.Users = {"alice"}};
  const Case cases[] = {
      {"no settings", nullptr, "error creating Authenticator: auth is nil"},
      {"no method: refused rather than letting requests through", &none,
       "error creating Authenticator: no authentication method (basic, digest or forward) is set"},
      {"a users error", &badUser, "error parsing Authenticator user: alice"},
  };
  for (const auto& c : cases) {
    auto failed = NewAuthenticator(c.auth);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().Message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace korvane::middlewares::auth
