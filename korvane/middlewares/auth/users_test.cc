#include "korvane/middlewares/auth/users.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace korvane::middlewares::auth {
namespace {

class UsersFile {
 public:
  explicit UsersFile(const std::string& content) {
    char tmpl[] = "/tmp/users-XXXXXX";
    int fd = ::mkstemp(tmpl);
    path_ = tmpl;
    ::close(fd);
    std::ofstream(path_) << content;
  }
  ~UsersFile() { ::unlink(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

TEST(ParseUsers, InlineEntriesThenFileLines) {
  UsersFile file(
      "# made by htpasswd\n"
      "\n"
      "   bob:$apr1$file$hash  \r\n"
      "\t# indented comment\n"
      "carol:{SHA}abc\n");
  types::Basic basic;
  basic.Users = {"alice:$apr1$inline$hash", "bob:$apr1$inline$hash"};
  basic.UsersFile = file.Path();
  auto users = parserBasicUsers(basic);
  ASSERT_TRUE(users) << users.error().Message();
  const Users want = {
      {"alice", "$apr1$inline$hash"}, {"bob", "$apr1$file$hash"}, {"carol", "{SHA}abc"}};
  EXPECT_EQ(*users, want);

  UsersFile digestFile("dave:korvane:0123\ndave:other:4567\n");
  types::Digest digest;
  digest.Users = {"erin:korvane:89ab"};
  digest.UsersFile = digestFile.Path();
  auto digestUsers = parserDigestUsers(digest);
  ASSERT_TRUE(digestUsers) << digestUsers.error().Message();
  const Users wantDigest = {
      {"dave:korvane", "0123"}, {"dave:other", "4567"}, {"erin:korvane", "89ab"}};
  EXPECT_EQ(*digestUsers, wantDigest);
}

TEST(ParseUsers, ErrorsNeverShowTheStoredHash) {
  struct Case {
    std::vector<std::string> inlineUsers;
    std::string file;  // content; empty: no file
    bool digest;
    std::string want;  // error text; {FILE} stands for the file's path
  };
  const Case cases[] = {
      {{"alice:secrethash:extra"}, "", false, "error parsing Authenticator user: alice"},
      {{"alicesecrethash"}, "", false, "error parsing Authenticator user: alicesecrethash"},
      {{"alice:secrethash"}, "", true, "error parsing Authenticator user: alice"},
      {{},
       "# ok\nbob:h1\n\nsecret-without-user\n",
       false,
       "error parsing Authenticator user: {FILE}, line 4"},
      {{}, "bob:korvane:h1:more\n", true, "error parsing Authenticator user: {FILE}, line 1"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<UsersFile> file;
    std::string fileName;
    if (!c.file.empty()) {
      file = std::make_unique<UsersFile>(c.file);
      fileName = file->Path();
    }
    base::Result<Users> users;
    if (c.digest) {
      users = parserDigestUsers(types::Digest{.Users = c.inlineUsers, .UsersFile = fileName});
    } else {
      users = parserBasicUsers(types::Basic{.Users = c.inlineUsers, .UsersFile = fileName});
    }
    ASSERT_FALSE(users);
    std::string want = c.want;
    if (auto at = want.find("{FILE}"); at != std::string::npos) {
      want.replace(at, 6, fileName);
    }
    EXPECT_EQ(users.error().Message(), want);
  }
}

TEST(ParseUsers, UnreadableFileFailsWithTheSystemError) {
  auto users = parserBasicUsers(types::Basic{.UsersFile = "/nonexistent/users"});
  ASSERT_FALSE(users);
  EXPECT_EQ(users.error().Message(), "open /nonexistent/users: " + std::string(strerror(ENOENT)));
}

}  // namespace
}  // namespace korvane::middlewares::auth
