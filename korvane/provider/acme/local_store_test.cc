/*
 * Runs the JSON file store on real files: loading, permissions, clean-up, saving, challenge
 * entries, the exact text written and failed writes. A store reads its file once and then answers
 * from memory, so what was persisted is checked by reading the file or by opening a second store
 * on the same path. Two tests need a separate process and start this same binary again with an
 * environment variable set; a static initializer finds the variable, does the child's work before
 * the tests would start and does not return. In an ordinary run both initializers return false at
 * once.
 */
#include "korvane/provider/acme/local_store.h"

#include <gmock/gmock.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/base/file.h"
#include "platform/clients/acme/client.h"
#include "platform/testing/testing.h"

namespace korvane::provider::acme {
namespace {

reflect::Bytes bytes(std::string_view s) { return reflect::Bytes(s.begin(), s.end()); }

// The first name becomes the main name and the others the SANs, so `names` must not be empty.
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
  // Clears the nil mark, so that an empty `cs` gives a present, empty list and not an absent one,
  // which the file would show as null.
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
  // There is no way out of this loop; the parent ends the process with SIGKILL.
  for (int i = 0;; i++) {
    std::vector<Certificate> cs;
    // The list grows from one to seven certificates and falls back to one: i = 6 writes seven, i =
    // 7 writes one. With 4096 chain bytes each, the length of the file changes strongly between
    // saves, so a mix of an old and a new record would not parse.
    for (int j = 0; j <= i % 7; j++) {
      cs.push_back(cert({"n" + std::to_string(j) + ".example"}, std::string(4096, 'c'), "key"));
    }
    (void)store->SaveCertificates(certs(std::move(cs)));
  }
}();

// Exit status of the bind-mount child when the system refuses it a mount namespace.
constexpr int kNamespaceRefused = 77;

// Started again by the bind-mount test, single-threaded as namespaces require: in a mount
// namespace of its own it binds one file over another, the way a container gets its acme.json,
// saves an account through a store on the mount point and writes what the save gave to the
// outcome file.
[[maybe_unused]] const bool kBindMountChild = [] {
  const char* spec = std::getenv("QV_ACME_BIND_MOUNT");
  if (spec == nullptr) {
    return false;
  }
  std::string dir = spec;
  std::string source = dir + "/source.json", target = dir + "/acme.json";
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // `_exit`, which runs no destructors.
  auto outcome = [&](const std::string& text) { std::ofstream(dir + "/outcome") << text; };
  auto refused = [&](const std::string& step) {
    // The error number is turned into text before `outcome` opens its file, which could change
    // errno.
    outcome(step + ": " + std::strerror(errno));
    ::_exit(kNamespaceRefused);
  };
  // Both ids are read before `unshare`: inside a new user namespace without a mapping they would
  // come back as the overflow id, and the maps below would be wrong.
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) {
      refused("unshare(CLONE_NEWNS)");
    }
  } else {
    // Without root, a mount namespace can be had only together with a user namespace, which grants
    // the needed capability inside it.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      refused("unshare(CLONE_NEWUSER|CLONE_NEWNS)");
    }
    // The kernel lets an unprivileged process write gid_map only after setgroups is denied, so
    // this line has to precede it. Each map gives id 0 inside to one id outside: for uid 1000 the
    // text is "0 1000 1".
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  // Makes all mounts private first, so that the bind below does not spread to the namespace the
  // tests run in.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    refused("mount --make-rprivate /");
  }
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    refused("mount --bind");
  }
  {
    // The block destroys the store before `_exit`, so its save loop has drained by the time the
    // process ends.
    auto store = NewLocalStore(target);
    Account a{.Email = "bound@example.com", .PrivateKey = bytes("key"), .KeyType = "4096"};
    auto st = store->SaveAccount(a);
    outcome(st ? "saved" : st.error().Message());
  }
  ::_exit(0);
}();

// Gives each test a directory of its own. `acme.json` is not created there, so a test that wants
// the file to exist before the store loads has to call `Write`.
class LocalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` writes the chosen name into its argument, hence a local array and not a literal.
    char tmpl[] = "/tmp/acmestoreXXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/acme.json";
  }
  void TearDown() override {
    std::error_code ec;  // a save loop may still be replacing the file
    std::filesystem::remove_all(dir_, ec);
  }

  // The mode is set after the stream has closed, so a read-only mode such as 0400 does not hinder
  // the write itself. Overwriting a file that already has such a mode can fail, so it has to be
  // removed first.
  void Write(const std::string& content, mode_t mode = 0600) {
    std::ofstream(path_) << content;
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
  }
  // A missing or unreadable file reads as "", the same as an empty one; conditions that wait for
  // content must allow for that.
  std::string Read() const { return base::ReadFile(path_).value_or(""); }
  // Gives 0 when the file cannot be examined, which matches none of the modes expected here.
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
  // The first call loads: `CheckFile` creates the missing file, and the store starts from an empty
  // record.
  auto account = store->GetAccount();
  ASSERT_OK(account);
  EXPECT_FALSE(account->has_value());
  EXPECT_EQ(Mode(), 0600u);
  // The token stays in memory until some later save writes the whole record.
  ASSERT_OK(store->SetHTTPChallengeToken("t", "a.example", bytes("ka")));
  EXPECT_EQ(Read(), "") << "challenge entries ask for no save";

  Account a{.Email = "a@example.com", .PrivateKey = bytes("k"), .KeyType = "4096"};
  ASSERT_OK(store->SaveAccount(a));
  EXPECT_TRUE(FileBecomes([](const std::string& t) { return t.find("a@example.com") != t.npos; }));
  // Checked again because a save puts a new file in place of the old one, so the mode now comes
  // from the temporary file and not from the one `CheckFile` created.
  EXPECT_EQ(Mode(), 0600u);
}

TEST_F(LocalStoreTest, PermissionsAndEmptyFile) {
  // What counts is the mode's group and other bits: 0640 & 077 is 040 and fails, 0400 & 077 is 0
  // and passes. The error "*" accepts whatever message the JSON reader gives for the truncated
  // text.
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
    // The file of the case before may be read-only, and then `Write` could not open it.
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
      // A failed load leaves the store without a record, so each call goes back to the file and
      // fails again. An empty record kept here instead would let the next save overwrite the
      // user's file.
      EXPECT_FALSE(store->GetAccount()) << "and the next call reads it again";
    }
  }
}

TEST_F(LocalStoreTest, LoadDropsV1AccountAndEmptyCertificatesAndRewrites) {
  // The digits are counted from the end of the URL. "reg/123" has three, preceded by "/acme/reg/",
  // and is dropped; "acct/123" has the digits but the wrong path; "reg/12x" ends in a letter, so
  // it has none.
  struct Case {
    std::string uri;
    bool kept;
  } cases[] = {{"https://ca.example/acme/reg/123", false},
               {"https://ca.example/acme/acct/123", true},
               {"https://ca.example/acme/reg/12x", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    std::filesystem::remove(path_);
    // b.example has a chain but no key. It is dropped in all three cases, so the file is rewritten
    // even when the account stays.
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
    // Loading queues this write without waiting for it, so the file may still hold the old text
    // when `GetCertificates` returns.
    ASSERT_TRUE(FileBecomes([](const std::string& t) { return t.find("b.example") == t.npos; }));
    // The first store is still open but shares nothing with this one, which can know the cleaned
    // record from the file alone.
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
    // Each save writes the whole record, so this one must carry the account saved before it.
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

// The CA's account object is kept as it came: the members this system does not read survive a
// load and a save of the file, and a registration taken from the ACME client keeps them too.
TEST_F(LocalStoreTest, ARegistrationKeepsTheMembersItDoesNotRead) {
  const std::string body =
      R"({"status":"valid","contact":["mailto:a@x"],"key":{"kty":"RSA","n":"AQAB","e":"AQAB"},)"
      R"("initialIp":"127.0.0.1","createdAt":"2026-12-18T00:00:00Z",)"
      R"("externalAccountBinding":{"protected":"e30","payload":"e30","signature":"c2ln"},)"
      R"("note":"<&>","weights":[1,2.5,null,true],"Orders":"https://ca/orders/1"})";
  Write(R"({"Account":{"Email":"a@x","Registration":{"body":)" + body +
        R"(,"uri":"https://ca/acct/1"},"PrivateKey":"AQI=","KeyType":"4096"}})");
  {
    auto store = NewLocalStore(path_);
    auto account = store->GetAccount();
    ASSERT_OK(account);
    ASSERT_TRUE(account->has_value());
    EXPECT_EQ((*account)->Registration->Body.Orders, "https://ca/orders/1");
    // Saves the account just as it was read, so a member that is missing afterwards was lost in
    // reading or writing.
    ASSERT_OK(store->SaveAccount(**account));
  }
  std::string text = Read();
  // Parsed values are compared, since the order of members and the spacing may differ from `body`.
  // The raw text is searched separately for the escaped note, because parsing would hide the
  // escapes.
  auto saved = nlohmann::json::parse(text);
  auto want = nlohmann::json::parse(body);
  want["orders"] = want["Orders"];  // read ignoring case, written under its own name
  want.erase("Orders");
  EXPECT_EQ(saved["Account"]["Registration"]["body"], want) << text;
  EXPECT_NE(text.find(R"("note": "\u003c\u0026\u003e")"), std::string::npos) << text;

  // The second way a body comes in: parsed by the ACME client and converted, with no file
  // involved.
  auto parsed = clients::acme::ParseAccount(want.dump());
  ASSERT_TRUE(parsed) << parsed.error().Message();
  RegistrationResource fromClient =
      FromClientRegistration(clients::acme::Registration{*parsed, "https://ca/acct/1"});
  EXPECT_EQ(nlohmann::json::parse(fromClient.Body.MarshalJSON()), want);
  EXPECT_EQ(fromClient.Body.Status, "valid");
  EXPECT_EQ(fromClient.URI, "https://ca/acct/1");
}

TEST_F(LocalStoreTest, ChallengeLookups) {
  auto store = NewLocalStore(path_);
  ASSERT_OK(store->SetHTTPChallengeToken("t", "a.example", bytes("ka")));
  EXPECT_EQ(*store->GetHTTPChallengeToken("t", "a.example"), bytes("ka"));
  // A known token with an unknown domain fails with the same message as an unknown token; the
  // domain is not named.
  auto other = store->GetHTTPChallengeToken("t", "b.example");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "cannot find challenge for token t");
  EXPECT_EQ(store->GetHTTPChallengeToken("u", "a.example").error().Message(),
            "cannot find challenge for token u");
  // Removing a domain the token does not have succeeds and changes nothing. The next line removes
  // the token's last domain, and with it the token's own entry, which the search for "t" in the
  // file relies on.
  ASSERT_OK(store->RemoveHTTPChallengeToken("t", "b.example"));
  ASSERT_OK(store->RemoveHTTPChallengeToken("t", "a.example"));
  EXPECT_FALSE(store->GetHTTPChallengeToken("t", "a.example"));

  // Unlike an HTTP token, a TLS challenge that is not there is a success without a value, so
  // callers must test both.
  auto none = store->GetTLSChallenge("a.example");
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  ASSERT_OK(store->AddTLSChallenge("a.example", cert({"TEMP-a.example"}, "c1", "k1")));
  // A second add for the same domain replaces the first certificate.
  ASSERT_OK(store->AddTLSChallenge("a.example", cert({"TEMP-a.example"}, "c2", "k2")));
  EXPECT_EQ((*store->GetTLSChallenge("a.example"))->Certificate, bytes("c2"));
  ASSERT_OK(store->RemoveTLSChallenge("a.example"));
  ASSERT_OK(store->RemoveTLSChallenge("a.example"));
  EXPECT_FALSE(store->GetTLSChallenge("a.example")->has_value());

  // The token map is written without the removed token once a save writes the record.
  ASSERT_OK(store->SetHTTPChallengeToken("z", "a.example", bytes("kz")));
  // Setting a token asks for no save; storing even an empty certificate list writes the record
  // with its challenge entries.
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
  // The full text is compared, so indentation, key order and the absence of a final newline all
  // count. `SANs` is null for one.example because nothing was ever added to its list.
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
  // A section that is null in the text reads as an empty list.
  EXPECT_TRUE(read->Certificates.empty());
}

// A container often gets acme.json as a single bind-mounted file: nothing can be renamed over
// that mount point, so the store writes the file in place, and the record reaches the file the
// mount shows.
TEST_F(LocalStoreTest, ASingleFileBindMountIsWrittenInPlace) {
  // This process stays outside the child's mount namespace: here `acme.json` remains the empty
  // file, and the saved record can be seen in `source.json` alone.
  std::string source = dir_ + "/source.json";
  Write("");
  std::ofstream(source).flush();
  // Through the mount the store sees the source's mode, and `CheckFile` would refuse anything open
  // to group or others.
  ASSERT_EQ(::chmod(source.c_str(), 0600), 0);
  // The variable is set after the fork, so it reaches the child alone and `kBindMountChild` takes
  // over there. Status 127 means that the binary could not be started.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("QV_ACME_BIND_MOUNT", dir_.c_str(), 1);
    ::execl("/proc/self/exe", "local_store_child", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  std::string outcome = base::ReadFile(dir_ + "/outcome").value_or("");
  // Some systems forbid such namespaces; that says nothing about the store, so the test is skipped
  // with the refused step as its reason.
  if (WEXITSTATUS(status) == kNamespaceRefused) {
    GTEST_SKIP() << "no private mount namespace here: " << outcome;
  }
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(outcome, "saved");
  // The mount's source is the file that was written.
  auto record = DecodeStoredData(base::ReadFile(source).value_or(""));
  ASSERT_OK(record);
  ASSERT_TRUE(record->Account);
  EXPECT_EQ(record->Account->Email, "bound@example.com");
  struct stat st {};
  ASSERT_EQ(::stat(source.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The store tries a temporary file and a rename first, and must delete that file when the mount
  // point refuses the rename.
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
        << entry.path() << " is left over";
  }
}

// A save that does not reach the file fails: the caller (the client build, the certificate
// loop) must not go on as if the account and certificates were kept.
TEST_F(LocalStoreTest, ASaveThatCannotBeWrittenFails) {
  auto store = NewLocalStore(path_);
  // Loads while the directory still exists. Otherwise the saves would already fail in loading,
  // with a message that lacks the expected beginning.
  ASSERT_OK(store->GetAccount());
  std::filesystem::remove_all(dir_);  // nowhere left to write
  auto account = store->SaveAccount(Account{.Email = "a@example.com"});
  // The failure before it must not end the save loop: this save needs an answer of its own.
  auto list = store->SaveCertificates(certs({cert({"a.example"}, "c", "k")}));
  for (const base::Status* st : {&account, &list}) {
    ASSERT_FALSE(*st);
    // The rest of the message holds a temporary file name and the system's error text, so the
    // beginning is all that is fixed.
    EXPECT_THAT(st->error().Message(),
                ::testing::StartsWith("unable to save the ACME data to " + path_));
  }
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
      // Before its first save the child has no file or an empty one; neither counts as a change.
      if (!now.empty() && now != last) {
        changes++;
        last = now;
      }
      // The kill comes after one to four observed changes, depending on the round: round 0 waits
      // for one, round 3 for four, round 4 for one again.
      return changes > round % 4;
    }));
    ::kill(pid, SIGKILL);
    // Waiting for the child makes sure that nothing writes to the path any more when the store
    // below reads it.
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto store = NewLocalStore(path_);
    auto got = store->GetCertificates();
    ASSERT_OK(got);
    // Each record the child saves has at least one certificate, so an empty list would mean that
    // the file had lost its content.
    EXPECT_FALSE(got->empty());
  }
}

}  // namespace
}  // namespace korvane::provider::acme
