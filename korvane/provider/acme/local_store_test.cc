#include "korvane/provider/acme/local_store.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/base/file.h"
#include "platform/testing/testing.h"

namespace korvane::provider::acme {
namespace {

reflect::Bytes bytes(std::string_view s) { return reflect::Bytes(s.begin(), s.end()); }

Certificate cert(std::vector<std::string> names, std::string_view chain, std::string_view key) {
  Certificate c;
  c.Domain.Main = names[0];
  for (size_t i = 1; i < names.size(); i++) {
    c.Domain.SANs.push_back(names[i]);
  }
  c.Certificate = bytes(chain);
  c.Key = bytes(key);
  return c;
}

reflect::List<std::optional<Certificate>> certs(std::vector<Certificate> cs) {
  reflect::List<std::optional<Certificate>> out;
  out.SetNil(false);
  for (auto& c : cs) {
    out.emplace_back(std::move(c));
  }
  return out;
}

// Started again by the crash test: saves changing records in a loop until killed.
[[maybe_unused]] const bool kSaveLoopChild = [] {
  const char* path = std::getenv("QV_ACME_SAVE_LOOP");
  if (path == nullptr) {
    return false;
  }
  auto store = NewLocalStore(path);
  for (int i = 0;; i++) {
    std::vector<Certificate> cs;
    for (int j = 0; j <= i % 7; j++) {
      cs.push_back(cert({"n" + std::to_string(j) + ".example"}, std::string(4096, 'c'), "key"));
    }
    (void)store->SaveCertificates(certs(std::move(cs)));
  }
}();

class LocalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/acmestoreXXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/acme.json";
  }
  void TearDown() override {
    std::error_code ec;  // a save loop may still be replacing the file
    std::filesystem::remove_all(dir_, ec);
  }

  void Write(const std::string& content, mode_t mode = 0600) {
    std::ofstream(path_) << content;
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
  }
  std::string Read() const { return base::ReadFile(path_).value_or(""); }
  mode_t Mode() const {
    struct stat st {};
    return ::stat(path_.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
  // Waits until the file's text satisfies `ok`: saves are written by the store's save loop.
  bool FileBecomes(const std::function<bool(const std::string&)>& ok) const {
    return test::Eventually([&] { return ok(Read()); });
  }

  std::string dir_, path_;
};

TEST_F(LocalStoreTest, MissingFileIsCreatedPrivateAndEmptyUntilASave) {
  auto store = NewLocalStore(path_);
  EXPECT_FALSE(std::filesystem::exists(path_)) << "the store touches nothing before a load";
  auto account = store->GetAccount();
  ASSERT_OK(account);
  EXPECT_FALSE(account->has_value());
  EXPECT_EQ(Mode(), 0600u);
  ASSERT_OK(store->SetHTTPChallengeToken("t", "a.example", bytes("ka")));
  EXPECT_EQ(Read(), "") << "challenge entries ask for no save";

  Account a{.Email = "a@example.com", .PrivateKey = bytes("k"), .KeyType = "4096"};
  ASSERT_OK(store->SaveAccount(a));
  EXPECT_TRUE(FileBecomes([](const std::string& t) { return t.find("a@example.com") != t.npos; }));
  EXPECT_EQ(Mode(), 0600u);
}

TEST_F(LocalStoreTest, PermissionsAndEmptyFile) {
  struct Case {
    mode_t mode;
    std::string content;
    std::string error;  // empty: loads an empty record
  } cases[] = {
      {0644, "{}", "permissions 644 for " + path_ + " are too open, please use 600"},
      {0640, "{}", "permissions 640 for " + path_ + " are too open, please use 600"},
      {0400, "{}", ""},
      {0600, "", ""},
      {0600, "{\"Account\": ", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content + " " + std::to_string(c.mode));
    std::filesystem::remove(path_);
    Write(c.content, c.mode);
    auto store = NewLocalStore(path_);
    auto got = store->GetCertificates();
    if (c.error.empty()) {
      ASSERT_OK(got);
      EXPECT_TRUE(got->empty());
    } else {
      ASSERT_FALSE(got);
      if (c.error != "*") {
        EXPECT_EQ(got.error().Message(), c.error);
      }
      EXPECT_EQ(Read(), c.content) << "a failed load leaves the file as it was";
      EXPECT_FALSE(store->GetAccount()) << "and the next call reads it again";
    }
  }
}

TEST_F(LocalStoreTest, LoadDropsV1AccountAndEmptyCertificatesAndRewrites) {
  struct Case {
    std::string uri;
    bool kept;
  } cases[] = {{"https://ca.example/acme/reg/123", false},
               {"https://ca.example/acme/acct/123", true},
               {"https://ca.example/acme/reg/12x", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    std::filesystem::remove(path_);
    Write(R"({"Account":{"Email":"a@x","Registration":{"body":{"status":"valid"},"uri":")" + c.uri +
          R"("},"PrivateKey":"AQI=","KeyType":"4096"},
      "Certificates":[{"Domain":{"Main":"a.example"},"Certificate":"Yw==","Key":"aw=="},
                      {"Domain":{"Main":"b.example"},"Certificate":"Yw==","Key":null},
                      {"Domain":{"Main":"c.example"},"Certificate":"Yw==","Key":"aw=="}]})");
    auto store = NewLocalStore(path_);
    auto account = store->GetAccount();
    ASSERT_OK(account);
    EXPECT_EQ(account->has_value(), c.kept);
    if (c.kept) {
      EXPECT_EQ((*account)->Registration->URI, c.uri);
      EXPECT_EQ((*account)->PrivateKey, bytes("\x01\x02"));
    }
    auto got = store->GetCertificates();
    ASSERT_OK(got);
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0]->Domain.Main, "a.example");
    EXPECT_EQ((*got)[1]->Domain.Main, "c.example");
    ASSERT_TRUE(FileBecomes([](const std::string& t) { return t.find("b.example") == t.npos; }));
    auto again = NewLocalStore(path_);
    auto reloaded = again->GetAccount();
    ASSERT_OK(reloaded);
    EXPECT_EQ(reloaded->has_value(), c.kept);
    EXPECT_EQ(again->GetCertificates()->size(), 2u);
  }
}

TEST_F(LocalStoreTest, SavedRecordLoadsIntoANewStore) {
  Account a{.Email = "a@x", .PrivateKey = bytes("key"), .KeyType = "4096"};
  a.Registration = RegistrationResource{.Body = {.Status = "valid"}, .URI = "https://ca/acct/1"};
  auto list =
      certs({cert({"a.example"}, "c1", "k1"), cert({"b.example", "c.example"}, "c2", "k2")});
  {
    auto store = NewLocalStore(path_);
    ASSERT_OK(store->SaveAccount(a));
    ASSERT_OK(store->SaveCertificates(list));
    ASSERT_TRUE(FileBecomes([](const std::string& t) { return t.find("c.example") != t.npos; }));
  }
  auto again = NewLocalStore(path_);
  auto account = again->GetAccount();
  ASSERT_OK(account);
  EXPECT_EQ(account->value(), a);
  auto got = again->GetCertificates();
  ASSERT_OK(got);
  EXPECT_EQ(*got, list);
}

TEST_F(LocalStoreTest, ChallengeLookups) {
  auto store = NewLocalStore(path_);
  ASSERT_OK(store->SetHTTPChallengeToken("t", "a.example", bytes("ka")));
  EXPECT_EQ(*store->GetHTTPChallengeToken("t", "a.example"), bytes("ka"));
  auto other = store->GetHTTPChallengeToken("t", "b.example");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "cannot find challenge for token t");
  EXPECT_EQ(store->GetHTTPChallengeToken("u", "a.example").error().Message(),
            "cannot find challenge for token u");
  ASSERT_OK(store->RemoveHTTPChallengeToken("t", "b.example"));
  ASSERT_OK(store->RemoveHTTPChallengeToken("t", "a.example"));
  EXPECT_FALSE(store->GetHTTPChallengeToken("t", "a.example"));

  auto none = store->GetTLSChallenge("a.example");
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  ASSERT_OK(store->AddTLSChallenge("a.example", cert({"TEMP-a.example"}, "c1", "k1")));
  ASSERT_OK(store->AddTLSChallenge("a.example", cert({"TEMP-a.example"}, "c2", "k2")));
  EXPECT_EQ((*store->GetTLSChallenge("a.example"))->Certificate, bytes("c2"));
  ASSERT_OK(store->RemoveTLSChallenge("a.example"));
  ASSERT_OK(store->RemoveTLSChallenge("a.example"));
  EXPECT_FALSE(store->GetTLSChallenge("a.example")->has_value());

  // The token map is written without the removed token once a save writes the record.
  ASSERT_OK(store->SetHTTPChallengeToken("z", "a.example", bytes("kz")));
  ASSERT_OK(store->SaveCertificates(certs({})));
  ASSERT_TRUE(FileBecomes([](const std::string& t) { return t.find("\"z\"") != t.npos; }));
  EXPECT_EQ(Read().find("\"t\""), std::string::npos);
  auto again = NewLocalStore(path_);
  auto list = again->GetCertificates();
  ASSERT_OK(list);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(*again->GetHTTPChallengeToken("z", "a.example"), bytes("kz"));
}

TEST_F(LocalStoreTest, SavedFileFollowsTheWritingRules) {
  auto store = NewLocalStore(path_);
  ASSERT_OK(store->SetHTTPChallengeToken("tb", "a.example", bytes("<&>")));
  ASSERT_OK(store->SetHTTPChallengeToken("ta", "b.example", bytes("x")));
  ASSERT_OK(store->SaveCertificates(
      certs({cert({"a.example", "<b>.example", "c&d.example"}, "chain", "key"),
             cert({"one.example"}, "chain", "key")})));
  ASSERT_TRUE(FileBecomes([](const std::string& t) { return !t.empty(); }));
  EXPECT_EQ(Read(), R"({
  "Account": null,
  "Certificates": [
    {
      "Domain": {
        "Main": "a.example",
        "SANs": [
          "\u003cb\u003e.example",
          "c\u0026d.example"
        ]
      },
      "Certificate": "Y2hhaW4=",
      "Key": "a2V5"
    },
    {
      "Domain": {
        "Main": "one.example",
        "SANs": null
      },
      "Certificate": "Y2hhaW4=",
      "Key": "a2V5"
    }
  ],
  "HTTPChallenges": {
    "ta": {
      "b.example": "eA=="
    },
    "tb": {
      "a.example": "PCY+"
    }
  },
  "TLSChallenges": {}
})");
  // Reading ignores unknown keys and the case of names.
  auto read = DecodeStoredData(
      R"({"account":{"EMAIL":"a@x","Unknown":1},"certificates":null,"Other":[1,2]})");
  ASSERT_OK(read);
  ASSERT_TRUE(read->Account);
  EXPECT_EQ(read->Account->Email, "a@x");
  EXPECT_TRUE(read->Certificates.empty());
}

TEST_F(LocalStoreTest, KillDuringSavesAlwaysLeavesALoadableFile) {
  for (int round = 0; round < 8; round++) {
    SCOPED_TRACE(round);
    std::filesystem::remove(path_);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("QV_ACME_SAVE_LOOP", path_.c_str(), 1);
      ::execl("/proc/self/exe", "local_store_child", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Let the child replace the file a few times, then kill it wherever it is.
    int changes = 0;
    std::string last;
    ASSERT_TRUE(test::Eventually([&] {
      std::string now = Read();
      if (!now.empty() && now != last) {
        changes++;
        last = now;
      }
      return changes > round % 4;
    }));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto store = NewLocalStore(path_);
    auto got = store->GetCertificates();
    ASSERT_OK(got);
    EXPECT_FALSE(got->empty());
  }
}

}  // namespace
}  // namespace korvane::provider::acme
