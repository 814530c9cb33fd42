#include "korvane/middlewares/auth/password.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "korvane/middlewares/auth/httpauth.h"
#include "korvane/middlewares/auth/testing.h"
#include "platform/base/encoding.h"
#include "platform/http/server/server_worker.h"
#include "test/asynctest/work_watch.h"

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

// bcrypt runs on a pool of its own and the request is resumed on its worker, where it may end at
// once and the worker's context go: the pool thread must never be the one to end the context's
// work.
TEST(BasicAuth, BcryptCheckEndsNoWorkOfTheWorkersContext) {
  auto line = testing::Htpasswd("B", "alice", "secret");
  ASSERT_TRUE(line) << line.error().Message();
  const std::string stored = line->substr(6);
  BasicAuth auth("korvane", [&](std::string_view user, std::string_view) {
    return user == "alice" ? std::string_view(stored) : std::string_view();
  });
  for (const auto& [password, want] : {std::pair{"secret", "alice"}, std::pair{"wrong", ""}}) {
    http::Request r;
    r.Header.Set("Authorization", "Basic " + base::base64::StdEncoding.EncodeToString(
                                                 std::string("alice:") + password));
    std::string user;
    auto check = [&]() -> http::Task<void> { user = co_await auth.CheckAuth(r); };
    EXPECT_EQ(asynctest::ForeignWorkReleases(check()), 0) << password;
    EXPECT_EQ(user, want) << password;
  }
}

// The checker and the hashes it reads may go (a reload drops the middleware) while a bcrypt
// check of theirs still runs on the pool: the pool must not read them.
TEST(BasicAuth, ABcryptCheckOutlivesItsChecker) {
  auto line = testing::RunTool({"htpasswd", "-nbB", "-C", "12", "alice", "secret"});
  ASSERT_TRUE(line) << line.error().Message();
  auto stored = std::make_shared<std::string>(base::strings::TrimSpace(*line).substr(6));
  auto auth =
      std::make_unique<BasicAuth>("korvane", [stored](std::string_view user, std::string_view) {
        return user == "alice" ? std::string_view(*stored) : std::string_view();
      });
  stored.reset();
  http::Request r;
  r.Header.Set("Authorization",
               "Basic " + base::base64::StdEncoding.EncodeToString(std::string("alice:secret")));
  boost::asio::io_context io;
  std::optional<std::string> user;
  boost::asio::co_spawn(
      io, [&]() -> http::Task<void> { user = co_await auth->CheckAuth(r); }, boost::asio::detached);
  io.poll();  // up to the hand-off to the pool
  ASSERT_FALSE(user.has_value()) << "the check did not go to the pool";
  auth.reset();
  r.Header.Set("Authorization", "Basic overwritten-while-the-check-runs");
  io.run();
  EXPECT_EQ(user, std::optional<std::string>("alice"));
}

// The worker's loop may go while a bcrypt check of its own is still on the pool (the process
// ends, a server with workers of its own goes): the answer must not be posted to a freed loop.
TEST(BasicAuth, TheWorkersGoWhileABcryptCheckRuns) {
  auto line = testing::RunTool({"htpasswd", "-nbB", "-C", "12", "alice", "secret"});
  ASSERT_TRUE(line) << line.error().Message();
  const std::string stored(base::strings::TrimSpace(*line).substr(6));
  std::atomic<bool> asked{false};
  BasicAuth auth("korvane", [&](std::string_view, std::string_view) {
    asked = true;
    return std::string_view(stored);
  });
  http::Request r;
  r.Header.Set("Authorization",
               "Basic " + base::base64::StdEncoding.EncodeToString(std::string("alice:secret")));
  {
    http::internal::WorkerPool workers(1);
    boost::asio::co_spawn(
        workers.Ctx(0), [&]() -> http::Task<void> { (void)co_await auth.CheckAuth(r); },
        boost::asio::detached);
    while (!asked) {
      std::this_thread::yield();
    }
  }
  // As long again as the check that was under way, so that a late answer shows here.
  EXPECT_TRUE(CheckPassword("secret", stored));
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
