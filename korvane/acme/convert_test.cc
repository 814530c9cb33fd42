// The conversion of an older-format ACME file into the JSON file store's format.
#include "korvane/acme/convert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "korvane/provider/acme/local_store.h"
#include "platform/base/file.h"
#include "platform/reflect/json.h"
#include "test/peerprocess/peer_process.h"

namespace korvane::acme {
namespace {

namespace newer = provider::acme;

reflect::Bytes Bytes(const std::string& s) {
  return reflect::Bytes(std::vector<uint8_t>(s.begin(), s.end()));
}

// Permission bits alone, without the file type. A failed stat gives 0, which cannot equal the
// expected 0600.
unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return 0;
  }
  return st.st_mode & 0777;
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// Each test gets its own directory, in which acme.json does not exist until the test or the
// conversion writes it.
class ConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Make("/tmp/qv-convert-"));
    path_ = dir_.Path() + "/acme.json";
  }
  // A failed read or decode is recorded and an empty record returned, so the caller can go on
  // without dereferencing an error.
  newer::StoredData Read() {
    auto text = base::ReadFile(path_);
    EXPECT_TRUE(text);
    auto data = newer::DecodeStoredData(text ? *text : "");
    EXPECT_TRUE(data);
    return data ? *data : newer::StoredData();
  }
  // Returns void because the ASSERT macros leave the function with a plain return.
  void WriteOld(const Account& old) {
    auto text = reflect::MarshalJSON(old);
    ASSERT_TRUE(text);
    ASSERT_TRUE(test::peerprocess::WriteFile(path_, *text));
  }
  // The URI is the one part that varies: with /acme/acct/7 the account survives the conversion,
  // with /acme/reg/42 its values are cleared.
  static Account OldAccount(const std::string& registrationURI) {
    Account old;
    old.Email = "old@example.com";
    old.Registration = Registration{};
    old.Registration->URI = registrationURI;
    old.Registration->Body.Status = "valid";
    old.PrivateKey = Bytes("der-key");
    old.KeyType = "P384";
    // Not in alphabetical order, so a conversion that sorted the certificates would fail the
    // checks by index.
    for (const char* main : {"b.example", "a.example"}) {
      DomainsCertificate c;
      c.Domains.Main = main;
      c.Certificate =
          Certificate{main, "https://ca/cert", "https://ca/stable",
                      Bytes(std::string("key of ") + main), Bytes(std::string("chain of ") + main)};
      old.DomainsCertificate.Certs.push_back(std::move(c));
    }
    return old;
  }

  test::peerprocess::TempDir dir_;
  std::string path_;
};

// The older reader gives an empty account for the newly created file, so its empty email takes the
// branch that makes no backup, while the written record still holds an account.
TEST_F(ConvertTest, AMissingFileBecomesAnEmptyRecordWithoutBackup) {
  ConvertToNewFormat(path_);
  EXPECT_EQ(Mode(path_), 0600u);
  newer::StoredData data = Read();
  ASSERT_TRUE(data.Account);
  EXPECT_EQ(*data.Account, newer::Account());
  EXPECT_TRUE(data.Certificates.empty());
  EXPECT_FALSE(Exists(path_ + ".bak"));
}

TEST_F(ConvertTest, AnOlderFileKeepsItsAccountAndCertificatesAndLeavesAPrivateBackup) {
  Account old = OldAccount("https://ca.example/acme/acct/7");
  WriteOld(old);
  // A backup left world-readable by an earlier run is narrowed.
  ASSERT_TRUE(test::peerprocess::WriteFile(path_ + ".bak", "stale"));
  ::chmod((path_ + ".bak").c_str(), 0644);

  ConvertToNewFormat(path_);
  EXPECT_EQ(Mode(path_ + ".bak"), 0600u);
  auto backup = base::ReadFile(path_ + ".bak");
  ASSERT_TRUE(backup);
  // Checks the indented encoding: the backup is made from the decoded account, not from the file's
  // bytes.
  EXPECT_THAT(*backup, ::testing::StartsWith("{\n  \"Email\": \"old@example.com\","));
  Account fromBackup;
  ASSERT_TRUE(reflect::UnmarshalJSON(*backup, fromBackup));
  EXPECT_EQ(fromBackup, old);

  newer::StoredData data = Read();
  ASSERT_TRUE(data.Account);
  EXPECT_EQ(data.Account->Email, "old@example.com");
  EXPECT_EQ(data.Account->PrivateKey, Bytes("der-key"));
  EXPECT_EQ(data.Account->KeyType, "P384");
  EXPECT_EQ(data.Account->Registration, old.Registration);
  ASSERT_EQ(data.Certificates.size(), 2u);
  EXPECT_EQ(data.Certificates[0]->Domain.Main, "b.example");
  EXPECT_EQ(data.Certificates[0]->Certificate, Bytes("chain of b.example"));
  EXPECT_EQ(data.Certificates[0]->Key, Bytes("key of b.example"));
  EXPECT_EQ(data.Certificates[1]->Domain.Main, "a.example");
}

// RemoveAccountV1Values empties the account's values before they are copied, and the certificate
// loop runs afterwards on the same account, so both certificates arrive. The backup was written
// before the clearing and so still has the registration URI.
TEST_F(ConvertTest, AVersion1AccountIsClearedButItsCertificatesStay) {
  WriteOld(OldAccount("https://ca.example/acme/reg/42"));
  ConvertToNewFormat(path_);
  newer::StoredData data = Read();
  ASSERT_TRUE(data.Account);
  EXPECT_TRUE(data.Account->Email.empty());
  EXPECT_TRUE(data.Account->PrivateKey.empty());
  EXPECT_FALSE(data.Account->Registration);
  EXPECT_EQ(data.Certificates.size(), 2u);
  auto backup = base::ReadFile(path_ + ".bak");
  ASSERT_TRUE(backup);
  EXPECT_THAT(*backup, ::testing::HasSubstr("/acme/reg/42"));
}

TEST_F(ConvertTest, AFileInTheNewerFormatIsLeftAlone) {
  newer::StoredData data;
  // The account's presence is what makes the conversion return early; the certificates can stay
  // empty.
  data.Account = newer::Account{"new@example.com", std::nullopt, Bytes("k"), "4096"};
  ASSERT_TRUE(newer::WriteStoredData(path_, data));
  auto before = base::ReadFile(path_);
  ConvertToNewFormat(path_);
  // Compares the whole text, so even a rewrite with the same data but other formatting would show.
  EXPECT_EQ(base::ReadFile(path_), before);
  EXPECT_FALSE(Exists(path_ + ".bak"));
}

}  // namespace
}  // namespace korvane::acme
