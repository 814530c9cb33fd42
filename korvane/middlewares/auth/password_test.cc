#include "korvane/middlewares/auth/password.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <cstring>

#include "korvane/middlewares/auth/testing.h"

namespace korvane::middlewares::auth {
namespace {

TEST(CheckPassword, HashesMadeByHtpasswd) {
  struct Case {
    std::string flag;
    HashKind kind;
    std::string password;
  };
  const Case cases[] = {
      {"B", HashKind::kBcrypt, "s3cret word"},
      {"m", HashKind::kMD5Crypt, "s3cret w\xc3\xb6rd with a long tail to pass 16 and 32 bytes"},
      {"s", HashKind::kSHA, "s3cret:word"},
      // DES crypt reads 8 characters at most: shorter, so that one more character counts.
      {"d", HashKind::kDESCrypt, "s3cr:t"},
      {"p", HashKind::kPlain, "s3cret word"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    auto line = testing::Htpasswd(c.flag, "alice", c.password);
    ASSERT_TRUE(line) << line.error().Message();
    ASSERT_TRUE(line->starts_with("alice:"));
    const std::string stored = line->substr(6);
    EXPECT_EQ(KindOf(stored), c.kind);
    EXPECT_TRUE(CheckPassword(c.password, stored));
    EXPECT_FALSE(CheckPassword(c.password + "x", stored));
    EXPECT_FALSE(CheckPassword(c.password.substr(0, c.password.size() - 1), stored));
    EXPECT_FALSE(CheckPassword("", stored));
    if (c.kind != HashKind::kPlain) {
      EXPECT_FALSE(CheckPassword(stored, stored)) << "the hash text itself logs in";
    }
  }
}

// An entry is compared as plain text only where it cannot be a DES crypt hash.
TEST(CheckPassword, PlainTextWhereNoCryptHashFits) {
  const std::string plain[] = {"abcdefghijkl", "abcdefghijklmn", "abcdefghijk-m", "abc defghijkl"};
  for (const auto& p : plain) {
    EXPECT_EQ(KindOf(p), HashKind::kPlain) << p;
    EXPECT_TRUE(CheckPassword(p, p)) << p;
  }
  EXPECT_EQ(KindOf("abcdefghijklm"), HashKind::kDESCrypt);
  EXPECT_FALSE(CheckPassword("abcdefghijklm", "abcdefghijklm"));
}

TEST(CheckPassword, EveryBcryptPrefix) {
  auto line = testing::Htpasswd("B", "alice", "secret");
  ASSERT_TRUE(line) << line.error().Message();
  const std::string stored = line->substr(6);  // "$2y$..."
  for (std::string prefix : {"$2a$", "$2b$", "$2x$", "$2y$"}) {
    const std::string variant = prefix + stored.substr(4);
    EXPECT_EQ(KindOf(variant), HashKind::kBcrypt) << prefix;
    EXPECT_TRUE(CheckPassword("secret", variant)) << prefix;
    EXPECT_FALSE(CheckPassword("Secret", variant)) << prefix;
  }
}

// MD5-crypt under the magic word "1" is what the system's crypt(3) computes for "$1$".
TEST(MD5Crypt, AgreesWithTheSystemCrypt) {
  const std::string passwords[] = {
      "", "a", "fifteen-chars!!", "sixteen-chars!!!", "seventeen-chars!!", std::string(100, 'p')};
  const std::string salts[] = {"s", "saltsalt", "saltsaltandmore", "./09AZaz"};
  crypt_data data;
  for (const auto& pw : passwords) {
    for (const auto& salt : salts) {
      std::memset(&data, 0, sizeof data);
      const std::string setting = "$1$" + salt + "$";
      const char* want = crypt_r(pw.c_str(), setting.c_str(), &data);
      ASSERT_NE(want, nullptr);
      EXPECT_EQ(MD5Crypt(pw, "1", salt), want) << pw << " " << salt;
    }
  }
}

TEST(CheckPassword, MalformedHashesMatchNothing) {
  const std::string stored[] = {"",           "$",          "$apr1$", "$apr1$salt", "$2y$05$",
                                "$2y$05$abc", "$2q$05$abc", "{SHA}",  "{SHA}!!!",   "$apr1$$"};
  for (const auto& s : stored) {
    EXPECT_FALSE(CheckPassword("", s)) << s;
    EXPECT_FALSE(CheckPassword("x", s)) << s;
  }
}

}  // namespace
}  // namespace korvane::middlewares::auth
