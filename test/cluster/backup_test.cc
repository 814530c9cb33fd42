// Backups on a loopback cluster (one control node, one data node, quorvessa-testnode
// processes): the control node runs the backup action for request files the test drops, its
// backup task builds the archive from the delivered secrets and the ACME accounts, and the
// archive or the error comes back as a file.
#include "pkg/backup/backup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "pkg/acme/acme.h"
#include "pkg/action/action.h"
#include "pkg/api/core/quorvessa.h"
#include "pkg/archive/archivereader/archivereader.h"
#include "pkg/restore/restore.h"
#include "pkg/types/configuration.h"
#include "platform/reflect/json.h"
#include "platform/testing/testing.h"
#include "test/cluster/testnode.h"
#include "test/tlsfixture/tls_fixture.h"

namespace test::cluster {
namespace {

using namespace std::chrono_literals;
namespace acme = quorvessa::acme;
namespace core = quorvessa::core;
namespace archivereader = quorvessa::archive::archivereader;

// Copies the characters of the view without a terminating zero.
reflect::Bytes B(std::string_view s) { return reflect::Bytes(s.begin(), s.end()); }

acme::Account Operator(const std::string& name) {
  acme::Account a;
  a.Name = name;
  a.CAServer = "https://ca.test/directory";
  a.Email = name + "@example.test";
  a.KeyType = "4096";
  a.PrivateKey = B("der of " + name);
  a.Registration =
      korvane::provider::acme::RegistrationResource{.URI = "https://ca.test/acct/" + name};
  return a;
}

// Makes a certificate for one domain with a freshly made key pair. Callers that compare it later
// must keep its JSON, since a second call is not a way to get the same certificate back.
acme::Certificate Cert(const std::string& domain, const std::string& account) {
  auto pem = test::tlsfixture::MakeCertificate({.CommonName = domain, .DNSNames = {domain}});
  acme::Certificate c;
  c.Domain.Main = domain;
  acme::ChainOf(c) = B(pem.Cert);
  c.Key = B(pem.Key);
  c.AccountName = account;
  return c;
}

// What a backup request gave: the archive, or the error's text.
struct Outcome {
  // Stays false with empty content when no answer arrives in time.
  bool ok = false;
  std::string content;
};

// Unpacks an archive into name and content pairs in archive order, keeping duplicates, so that two
// archives can be compared as a whole.
std::vector<std::pair<std::string, std::string>> Entries(const std::string& archive,
                                                         std::string_view type) {
  std::vector<std::pair<std::string, std::string>> out;
  auto r = archivereader::New(archive, type);
  EXPECT_OK(r);
  if (!r) {
    return out;
  }
  for (;;) {
    auto e = (*r)->ReadNext();
    if (!e) {
      // The end of the archive is reported as an error value. Another error also ends the loop,
      // but fails the test and leaves the entries read so far.
      EXPECT_TRUE(e.error().Is(archivereader::ErrEndOfArchive)) << e.error().Message();
      return out;
    }
    out.push_back(std::move(*e));
  }
}

// The cluster is started and seeded once per suite. RestoreOnCluster derives from this class and
// is a suite of its own, so the static setup runs again for it with a new cluster.
class Backups : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/qv-backup-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The statics are shared with the derived suite: without this, a failed setup of the first
    // would also fail the second.
    setupError_.clear();
    // The directory is named in the node's arguments below, so it is made before the cluster
    // starts.
    std::filesystem::create_directories(dir_ + "/requests");
    cluster_ = new LoopbackCluster;
    if (auto st = cluster_->Start(dir_, {}, {"--backup-requests=" + dir_ + "/requests"}); !st) {
      setupError_ = st.error().Message();
      return;
    }
    // Seeding goes through the facade and so needs the started cluster.
    if (auto st = Seed(); !st) {
      setupError_ = st.error().Message();
    }
  }
  static void TearDownTestSuite() {
    // The accounts hold the facade's client: it goes with the cluster, not with the process's
    // exit, where its threads would outlive the TLS library's cleanup.
    accounts_.reset();
    if (cluster_ != nullptr) {
      cluster_->Stop();
    }
    delete cluster_;
    // The static outlives this suite and is used again by the derived one, so it must not keep
    // pointing to the deleted cluster.
    cluster_ = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void SetUp() override { ASSERT_TRUE(setupError_.empty()) << setupError_; }

  // A deployed configuration, two operator accounts ("alpha" current), one internal account,
  // a certificate of each operator account and one without an account label.
  static base::Status Seed() {
    core::Quorvessa& q = *cluster_->facade;
    quorvessa::types::QuorvessaConfiguration deployed;
    deployed.LogLevel = "DEBUG";
    if (auto st = q.SaveDeployedConfiguration(&deployed); !st) {
      return st;
    }
    // Marshalled after the save, which takes the configuration by pointer, so the text shows the
    // object as the save left it.
    deployedJSON_ = *reflect::MarshalJSON(deployed);
    auto adapter = std::make_shared<acme::ClientAdapter>(q.client);
    accounts_ = std::make_shared<acme::AccountManager>(adapter);
    acme::CertificateManager certs(adapter);
    for (const char* name : {"alpha", "beta"}) {
      auto a = Operator(name);
      if (auto st = accounts_->Add(a); !st) {
        return st;
      }
    }
    // The archive must not contain this account; the tests list accounts with the filter for
    // non-internal ones.
    auto internal = Operator("internal");
    if (auto st = accounts_->AddInternal(internal); !st) {
      return st;
    }
    if (auto st = accounts_->Use("alpha"); !st) {
      return st;
    }
    for (auto [domain, account] : {std::pair{"a.example", "alpha"}, {"b.example", "beta"}}) {
      auto c = Cert(domain, account);
      // Recorded before the certificate is stored, as the expected archive content is looked up by
      // domain later.
      certificateJSON_[domain] = *reflect::MarshalJSON(c);
      if (auto st = certs.Add(c); !st) {
        return st;
      }
    }
    certificateJSON_["c.example"] = *reflect::MarshalJSON(Cert("c.example", ""));
    // Stored directly as a secret with just the domain label, not through the certificate manager.
    // This gives the tests a certificate that belongs to no account.
    auto id = q.CreateSecret(std::string(acme::kCertificateSecretName),
                             {{std::string(acme::kDomainsLabel), "c.example"}},
                             certificateJSON_["c.example"]);
    return id ? base::Ok() : base::Status(id.error());
  }

  // Writes under a temporary name and then renames, so the control node never finds a half-written
  // request. The unnamed stream is destroyed at the end of its statement, which flushes and closes
  // the file before the rename.
  static void Drop(const std::string& name, const std::string& lines) {
    std::string base = dir_ + "/requests/" + name;
    std::ofstream(base + ".tmp") << lines;
    std::filesystem::rename(base + ".tmp", base + ".req");
  }
  static Outcome Request(const std::string& name, const std::string& lines) {
    Drop(name, lines);
    return Answer(name);
  }
  // Waits for the file that answers a request: name.out holds the archive, name.err the text of
  // the error. Called apart from Drop, it lets a test have other requests handled in between.
  static Outcome Answer(const std::string& name) {
    std::string base = dir_ + "/requests/" + name;
    Outcome o;
    bool answered = Within(
        [&] {
          for (auto [ext, ok] : {std::pair{".out", true}, {".err", false}}) {
            if (std::filesystem::exists(base + ext)) {
              o.ok = ok;
              o.content = test::orchestrator::ReadText(base + ext);
              return true;
            }
          }
          return false;
        },
        180s);
    EXPECT_TRUE(answered) << name << " got no answer; " << cluster_->manager->Log();
    return o;
  }

  // Returns the ID of the current backup service, or an empty string when the lookup fails. A
  // changed ID shows that a forced backup replaced the service.
  static std::string BackupServiceID() {
    auto found =
        cluster_->facade->GetServiceIDAndVersion(std::string(quorvessa::backup::kServiceName));
    return found ? found->ID : "";
  }

  static inline std::string dir_;
  static inline LoopbackCluster* cluster_ = nullptr;
  static inline std::shared_ptr<acme::AccountManager> accounts_;
  // What was stored; the layer's listings never show secret data.
  static inline std::string deployedJSON_;
  static inline std::map<std::string, std::string> certificateJSON_;  // by domain
  static inline std::string setupError_;
};

// Builds the expected entries in order: version, configuration, certificates as listed, the
// current account's name, and then the operator accounts. Comparing the whole vector checks names,
// contents and order at once.
TEST_F(Backups, ArchiveHoldsTheDeployedStateInOrder) {
  core::Quorvessa& q = *cluster_->facade;
  auto configuration = q.ListSecrets(std::string(core::kConfigurationSecretName), {});
  ASSERT_OK(configuration);
  ASSERT_EQ(configuration->size(), 1u);
  std::vector<std::pair<std::string, std::string>> want = {{"version", "1"},
                                                           {"config.json", deployedJSON_}};
  auto certs = q.ListSecrets(std::string(acme::kCertificateSecretName), {});
  ASSERT_OK(certs);
  ASSERT_EQ(certs->size(), 3u);
  for (const auto& s : *certs) {
    auto& labels = s.spec().annotations().labels();
    auto account = labels.find(std::string(acme::kAccountNameLabel));
    // A certificate labelled "alpha" is expected as acme/alpha/certificates/<ID>.json, one without
    // the label as acme/certificates/<ID>.json.
    std::string dir = account == labels.end() ? "acme/" : "acme/" + account->second + "/";
    // The listing gives no secret data, so the content comes from what Seed recorded, found
    // through the domain label.
    want.emplace_back(dir + "certificates/" + s.meta().id() + ".json",
                      certificateJSON_[labels.at(std::string(acme::kDomainsLabel))]);
  }
  want.emplace_back("acme/default", "alpha");
  auto listed = accounts_->List(acme::NonInternalAccountsFilter);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& a : *listed) {
    want.emplace_back("acme/" + a.Name + "/account.json", *reflect::MarshalJSON(a));
  }

  // Forced, so the request also works when another test has left its backup service behind.
  auto got = Request("in-order", "type=tar\nforce=1\n");
  ASSERT_TRUE(got.ok) << got.content;
  EXPECT_EQ(Entries(got.content, "tar"), want);
  // The certificate without an account label sits directly under acme/certificates/.
  EXPECT_EQ(std::count_if(want.begin(), want.end(),
                          [](const auto& e) { return e.first.starts_with("acme/certificates/"); }),
            1);
}

TEST_F(Backups, OneAtATimeUnlessForcedAndOfTheAskedKind) {
  auto first = Request("first", "type=tar\nforce=1\n");
  ASSERT_TRUE(first.ok) << first.content;
  // The first request has already been answered, yet without force its service still blocks a
  // second one.
  auto refused = Request("refused", "type=tar\n");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.content,
            "unable to create backup service: unable to start backup service: backup already in "
            "progress");

  auto zip = Request("zip", "type=zip\nforce=1\n");
  ASSERT_TRUE(zip.ok) << zip.content;
  // These four bytes start a ZIP local file header, so the archive really is of the asked kind.
  EXPECT_TRUE(zip.content.starts_with("PK\x03\x04"));
  auto entries = Entries(zip.content, "zip");
  // Version, configuration, three certificates, the current account's name and two accounts make
  // 8.
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries.front(), (std::pair<std::string, std::string>{"version", "1"}));
  // The stored state did not change between the two requests, so both formats must hold the same
  // entries in the same order.
  EXPECT_EQ(entries, Entries(first.content, "tar"));
}

// A request whose task cannot be placed ends with the time-out; the forced backup that replaces
// its service gets its own archive, and the stale request never takes it.
TEST_F(Backups, UnplacedTaskTimesOutAndNeverTakesTheNewerArchive) {
  // Leaves a backup service with a known ID, against which the arrival of the stale request's
  // service can be seen.
  auto before = Request("before", "type=tar\nforce=1\n");
  ASSERT_TRUE(before.ok) << before.content;
  std::string replaced = BackupServiceID();
  // No node has this name, so the task is never placed. Drop is used instead of Request because
  // the test must go on while this one is pending.
  Drop("stale", "type=tar\nforce=1\nnode=nowhere\ntimeout=20s\n");
  // Waits until the stale request's service has replaced the earlier one. Otherwise the newer
  // request could be handled first and there would be nothing for it to replace.
  ASSERT_TRUE(Within([&] {
    std::string id = BackupServiceID();
    return !id.empty() && id != replaced;
  }));

  // Asks for a zip where the stale request asked for a tar, so the content shows which request the
  // archive belongs to.
  auto newer = Request("newer", "type=zip\nforce=1\n");
  ASSERT_TRUE(newer.ok) << newer.content;
  EXPECT_TRUE(newer.content.starts_with("PK\x03\x04"));
  auto stale = Answer("stale");
  EXPECT_FALSE(stale.ok);
  EXPECT_EQ(stale.content, "backup timed out");
}

// The same seeded state, on a cluster of its own: backed up, removed, and restored from the
// archive through the real managers, facade and deploy action.
class RestoreOnCluster : public Backups {};

TEST_F(RestoreOnCluster, BackupArchiveRebuildsTheState) {
  auto archive = Request("to-restore", "type=zip\nforce=1\n");
  ASSERT_TRUE(archive.ok) << archive.content;

  // The cluster owns the facade, so the shared pointer gets a deleter that does nothing; a normal
  // one would delete the facade twice.
  auto q = std::shared_ptr<core::Quorvessa>(cluster_->facade.get(), [](core::Quorvessa*) {});
  core::ClusterClient& client = *q->client;
  // Accounts, the current selection, certificates and the configuration are all removed, so
  // whatever is found after the restore has to come from the archive.
  ASSERT_OK(client.removeConfigs(std::string(acme::kAccountConfigName), {}));
  ASSERT_OK(client.removeConfigs(std::string(acme::kCurrentAccountConfigName), {}));
  ASSERT_OK(client.removeSecrets(std::string(acme::kCertificateSecretName), {}));
  ASSERT_OK(client.removeSecrets(std::string(core::kConfigurationSecretName), {}));

  auto adapter = std::make_shared<acme::ClientAdapter>(q->client);
  auto certs = std::make_shared<acme::CertificateManager>(adapter);
  // The restorer's callback captures this object by reference, so it has to live until Restore has
  // returned.
  quorvessa::action::Deploy deploy{quorvessa::action::NewDeployer(q),
                                   quorvessa::action::NewAccountView(accounts_),
                                   quorvessa::action::NewCertificateView(certs)};
  namespace restore = quorvessa::restore;
  restore::Restorer r(restore::NewFacadeView(q), restore::NewAccountView(accounts_),
                      restore::NewCertificateView(certs),
                      [&](quorvessa::types::QuorvessaConfiguration& c) { return deploy.Do(c); });
  // The archive goes in as the bytes of the answer, with the same type that was requested.
  ASSERT_OK(r.Restore(archive.content, "zip"));

  auto listed = accounts_->List(acme::NonInternalAccountsFilter);
  ASSERT_OK(listed);
  // A set, because the order in which the restored accounts are listed is not part of the check.
  std::set<std::string> names;
  for (const auto& a : *listed) {
    names.insert(a.Name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"alpha", "beta"}));
  auto current = accounts_->Current();
  ASSERT_OK(current);
  EXPECT_EQ(current->Name, "alpha");
  for (const char* account : {"alpha", "beta"}) {
    auto refs = certs->ReferencesForAccount(account);
    ASSERT_OK(refs);
    // One each, so the certificate without an account has not been given to either of them.
    EXPECT_EQ(refs->size(), 1u) << account;
  }
  // The control nodes carry the current account's certificate.
  auto alpha = certs->ReferencesForAccount("alpha");
  auto carried = q->GetService(std::string(core::kACMECertificatesServiceName));
  ASSERT_OK(carried);
  ASSERT_TRUE(*carried);
  // A single resource although three certificates were seeded: those of "beta" and of no account
  // are not carried.
  ASSERT_EQ((*carried)->spec().task().resources_size(), 1);
  EXPECT_EQ((*carried)->spec().task().resources(0).id(), alpha->front().id());
  // Deployed again: the server service and the stored configuration.
  auto server = q->GetService(std::string(core::kServerServiceName));
  ASSERT_OK(server);
  // The call succeeding is not enough: the optional inside must hold a service.
  EXPECT_TRUE(*server);
  auto stored = q->ListSecrets(std::string(core::kConfigurationSecretName), {});
  ASSERT_OK(stored);
  EXPECT_EQ(stored->size(), 1u);
}

}  // namespace
}  // namespace test::cluster
