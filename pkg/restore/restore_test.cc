// Restores over stand-ins of the ACME managers, the facade and the deploy action that record
// every call in order, with archives of both kinds: made by the backup task, of the older
// layout, and damaged.
#include "pkg/restore/restore.h"

#include <gtest/gtest.h>

#include "pkg/action/action.h"
#include "pkg/archive/archiver/archiver.h"
#include "pkg/archive/archivereader/archivereader.h"
#include "pkg/backup/backup.h"
#include "pkg/types/configuration.h"
#include "platform/base/strings.h"
#include "platform/reflect/json.h"
#include "platform/testing/testing.h"

namespace quorvessa::restore {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;
using Calls = std::vector<std::string>;

// Copies by length rather than up to a terminator, so zero bytes inside the view are kept.
reflect::Bytes B(std::string_view s) { return reflect::Bytes(s.begin(), s.end()); }

// Only the name and the registration URI differ between the accounts made here. CAServer is filled
// in as well, so the older-layout test has to clear it before the URI becomes the sole source of
// the CA address.
acme::Account Operator(const std::string& name, const std::string& uri) {
  acme::Account a;
  a.Name = name;
  a.CAServer = "https://ca.test/directory";
  a.Email = "ops@example.test";
  a.KeyType = "4096";
  a.PrivateKey = B("der");
  a.Registration = korvane::provider::acme::RegistrationResource{.URI = uri};
  return a;
}

// An empty account yields a certificate that names no owner. The older-layout test relies on this:
// the owner seen after the restore can then only come from the upgrade.
std::string CertJSON(const std::string& domain, const std::string& account) {
  acme::Certificate c;
  c.Domain.Main = domain;
  acme::ChainOf(c) = B("chain of " + domain);
  c.Key = B("key");
  c.AccountName = account;
  return *reflect::MarshalJSON(c);
}

// Sets the entry points through the provider half alone. Both halves use the JSON key
// "DefaultEntryPoints" for them, so the document written here fills the server half too when it is
// read back, which the first test checks on the deployed configuration.
std::string ConfigJSON() {
  types::QuorvessaConfiguration c;
  types::ProviderConfiguration& providers = c;
  providers.DefaultEntryPointsConfig.assign({"http", "https"});
  return *reflect::MarshalJSON(c);
}

// Writes the entries in the order listed, which lets a test place a damaged or odd entry exactly
// where it wants it. Close has to come before `out` is returned, because an archive is complete
// only once its archiver is closed.
std::string Archive(std::string_view type, const Entries& entries) {
  std::string out;
  auto a = archive::archiver::New(out, type);
  EXPECT_OK(a);
  for (const auto& [name, content] : entries) {
    EXPECT_OK((*a)->AddFile(name, content));
  }
  EXPECT_OK((*a)->Close());
  return out;
}

// One object plays all three managers, so a single `calls` list shows the order of steps across
// them; three separate recorders could not show that an account came before a certificate.
// Accounts and certificates are also kept whole for checks on their fields.
struct Fake final : restorer, acmeAccountManager, acmeCertificateManager {
  base::Status Add(acme::Account& a) override {
    calls.push_back("account " + a.Name);
    accounts.push_back(a);
    return base::Ok();
  }
  base::Status Use(const std::string& name) override {
    // A second selection fails and is not recorded. A test that presets `current` therefore gets
    // through a restore only if the archive names no default account.
    if (!current.empty()) {
      return base::NewError("ACME account already selected");
    }
    calls.push_back("use " + name);
    current = name;
    return base::Ok();
  }
  // Only the name is filled in, the part that ReferencesForAccount matches on. With nothing
  // selected the result is ErrNoAccountSelected, not an account with an empty name.
  base::Result<acme::Account> Current() override {
    if (current.empty()) {
      return acme::ErrNoAccountSelected;
    }
    acme::Account a;
    a.Name = current;
    return a;
  }
  base::Status Add(acme::Certificate c) override {
    calls.push_back("certificate " + c.Domain.Main + " of " + c.AccountName);
    certificates.push_back(std::move(c));
    return base::Ok();
  }
  // The id of a reference is the position of its certificate in restore order, counted over all
  // accounts. With certificates of alpha and then beta, alpha gets cert-0 and beta cert-1. An
  // account that owns none gets an empty list, not an error.
  base::Result<std::vector<v1::ResourceReference>> ReferencesForAccount(
      const std::string& name) override {
    std::vector<v1::ResourceReference> refs;
    for (size_t i = 0; i < certificates.size(); ++i) {
      if (certificates[i].AccountName == name) {
        refs.emplace_back().set_id("cert-" + std::to_string(i));
      }
    }
    return refs;
  }
  base::Status PropagateACMECertificates(std::vector<v1::ResourceReference> refs) override {
    std::vector<std::string> ids;
    for (const auto& r : refs) {
      ids.push_back(r.id());
    }
    // Joined into one entry, so the expected calls show which certificates were chosen and in what
    // order. An empty list leaves "propagate " with its trailing space.
    calls.push_back("propagate " + base::strings::Join(ids, ","));
    return base::Ok();
  }

  base::Status Restore(std::string archive, std::string_view type) {
    // The Fake lives on the test's stack, so the shared pointer gets a deleter that does nothing;
    // the default one would delete an object that was never allocated with new. The same pointer
    // then serves as each of the three managers.
    auto self = std::shared_ptr<Fake>(this, [](Fake*) {});
    // The deploy action records its call and keeps a copy of the configuration, so the test can
    // examine it after the Restorer is gone.
    Restorer r(self, self, self, [this](types::QuorvessaConfiguration& c) {
      calls.push_back("deploy");
      deployed = c;
      return base::Ok();
    });
    return r.Restore(std::move(archive), type);
  }

  Calls calls;
  std::vector<acme::Account> accounts;
  std::vector<acme::Certificate> certificates;
  // Empty means that no account is selected.
  std::string current;
  // Stays without a value unless the deploy action ran, which tells "not deployed" from "deployed
  // with default settings".
  std::optional<types::QuorvessaConfiguration> deployed;
};

// The archive of a backup task over a deployed configuration, two certificates and two
// accounts, "alpha" current.
std::string BackupArchive(std::string_view type) {
  qvorch::exec::DependencyManager<v1::Secret> secrets;
  v1::Task task;
  task.set_service_id("svc");
  // The payload value is the only place where the task carries the archive type, so it decides
  // whether a tar or a zip is built.
  task.mutable_spec()->mutable_runtime()->mutable_payload()->set_value(std::string(type));
  // Stores a secret and adds a reference with the same id to the task. Both are needed: the task
  // lists only ids, and the contents are looked up in `secrets`. The account label is left out for
  // the configuration, which belongs to no account.
  auto add = [&](const std::string& id, const std::string& name, const std::string& account,
                 std::string data) {
    v1::Secret s;
    s.mutable_meta()->set_id(id);
    s.mutable_spec()->mutable_annotations()->set_name(name);
    if (!account.empty()) {
      (*s.mutable_spec()->mutable_annotations()->mutable_labels())["quorvessa/account-name"] =
          account;
    }
    s.mutable_spec()->set_data(std::move(data));
    secrets.Add(s);
    auto* ref = task.mutable_spec()->add_resources();
    ref->set_id(id);
    ref->set_type(v1::ResourceReference::SECRET);
  };
  add("cfg", "quorvessa-configuration-secret-1", "", ConfigJSON());
  add("certa1", "quorvessa-acme-certificate-secret-1", "alpha", CertJSON("a.example", "alpha"));
  add("certb2", "quorvessa-acme-certificate-secret-2", "beta", CertJSON("b.example", "beta"));

  struct Accounts final : action::acmeAccountManager {
    // The first account of the list is the current one, which is why the restore later reports
    // "use alpha".
    base::Result<acme::Account> Current() override { return list[0]; }
    base::Result<std::vector<acme::Account>> List(const acme::AccountFilter&) override {
      return list;
    }
    std::vector<acme::Account> list = {Operator("alpha", "https://ca.test/acct/1"),
                                       Operator("beta", "https://ca.test/acct/2")};
  };
  backup::Controller c(task, secrets, std::make_shared<backup::Handoff>(),
                       std::make_shared<Accounts>());
  auto archive = c.build();
  EXPECT_OK(archive);
  // After a failed build the caller gets an empty string instead of reading a missing value.
  // Restoring that fails in turn with "archive is invalid".
  return archive.value_or("");
}

TEST(Restore, ArchiveOfTheBackupTask) {
  for (std::string_view type : {"tar", "zip"}) {
    SCOPED_TRACE(type);
    Fake f;
    ASSERT_OK(f.Restore(BackupArchive(type), type));
    // Accounts come first, then the selection, then the certificates, and the deployment last.
    // Both certificates are restored, but only cert-0 is propagated, because it alone belongs to
    // the selected account alpha.
    EXPECT_EQ(f.calls,
              (Calls{"account alpha", "account beta", "use alpha", "certificate a.example of alpha",
                     "certificate b.example of beta", "propagate cert-0", "deploy"}));
    ASSERT_TRUE(f.deployed);
    // The entry points travel under the provider half's keys and reach the server half too.
    const types::ServerConfiguration& server = *f.deployed;
    EXPECT_EQ(server.DefaultEntryPoints, (std::vector<std::string>{"http", "https"}));
  }
}

TEST(Restore, OlderLayoutBelongsToTheDefaultUser) {
  acme::Account old = Operator("", "https://acme.test:14000/my-account/1");
  // With the server cleared, the upgrade has to work it out from the registration URI.
  old.CAServer.clear();
  const Entries v0 = {{"config.json", ConfigJSON()},
                      {"acme/account.json", *reflect::MarshalJSON(old)},
                      {"acme/certificates/abc1.json", CertJSON("a.example", "")},
                      {"acme/certificates/def2.json", CertJSON("b.example", "")},
                      {"notes.txt", "dropped"}};
  for (std::string_view type : {"tar", "zip"}) {
    SCOPED_TRACE(type);
    std::string archive = Archive(type, v0);
    // These entries hold no "version" entry, and an archive without one counts as version 0.
    EXPECT_EQ(*archiveVersion(archive, type), 0);
    Fake f;
    ASSERT_OK(f.Restore(archive, type));
    EXPECT_EQ(
        f.calls,
        (Calls{"account user-default", "use user-default", "certificate a.example of user-default",
               "certificate b.example of user-default", "propagate cert-0,cert-1", "deploy"}));
    ASSERT_EQ(f.accounts.size(), 1u);
    EXPECT_EQ(f.accounts[0].CAServer, "https://acme.test:14000/directory");

    // Runs the upgrade by itself to see the archive it writes. The entries move below
    // "acme/user-default/", "notes.txt" disappears, and the default account and the version are
    // added at the end.
    auto upgraded = v0ToV1(archive, type);
    ASSERT_OK(upgraded);
    auto r = archive::archivereader::New(*upgraded, type);
    ASSERT_OK(r);
    std::vector<std::string> names;
    // ReadNext also reports the end of the archive as a result without a value, so the loop stops
    // there. Comparing the complete list of names afterwards reveals an early stop.
    for (auto e = (*r)->ReadNext(); e; e = (*r)->ReadNext()) {
      names.push_back(e->first);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"config.json", "acme/user-default/account.json",
                                               "acme/user-default/certificates/abc1.json",
                                               "acme/user-default/certificates/def2.json",
                                               "acme/default", "version"}));
  }

  // Without a registration there is no CA to take: the upgrade fails before any change.
  old.Registration.reset();
  Fake f;
  auto st = f.Restore(Archive("tar", {{"acme/account.json", *reflect::MarshalJSON(old)}}), "tar");
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().Message().starts_with("unable to upgrade backup archive from version 0 to 1: "))
      << st.error().Message();
  EXPECT_TRUE(f.calls.empty());
}

TEST(Restore, ArchiveFaultsChangeNothing) {
  // Large enough that the cut at 40 KiB falls inside the contents of this last entry, leaving the
  // version and the account before it readable.
  std::string big(64 * 1024, 'x');
  std::string whole = Archive("tar", {{"version", "1"},
                                      {"acme/alpha/account.json", "{}"},
                                      {"acme/alpha/certificates/ab1.json", big}});
  std::string truncated = whole.substr(0, 40 * 1024);
  auto reader = archive::archivereader::New(truncated, "tar");
  ASSERT_OK(reader);
  std::string readerError;
  // Takes the expected message from the reader itself. A failed read still enters the body while
  // readerError is empty, so its message is stored; the next failed read then ends the loop.
  for (auto e = (*reader)->ReadNext(); e || readerError.empty(); e = (*reader)->ReadNext()) {
    if (!e) {
      readerError = e.error().Message();
    }
  }

  struct Case {
    std::string archive;
    std::string type;
    std::string want;  // the whole message, or its start when it ends with "..."
  };
  const Case cases[] = {
      {"", "tar", "archive is invalid"},
      {Archive("tar", {{"version", "2"}}), "tar",
       "unable to restore backup: expected archive of version 1 maximum; got version 2"},
      {Archive("zip", {{"version", "2"}}), "zip",
       "unable to restore backup: expected archive of version 1 maximum; got version 2"},
      {Archive("tar", {{"version", "one"}}), "tar",
       "unable to get archive version: unable to parse version: ..."},
      {Archive("zip", {{"version", "one"}}), "zip",
       "unable to get archive version: unable to parse version: ..."},
      {Archive("zip", {{"version", "-1"}}), "zip",
       "unable to get archive version: unable to parse version: no layout has version -1"},
      {Archive("tar", {{"version", "1"}}), "tgz",
       "unable to get archive version: unable to create reader: unknown archive type \"tgz\""},
      {"no zip at all", "zip", "unable to get archive version: unable to create reader: ..."},
      {truncated, "tar", readerError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Fake f;
    auto st = f.Restore(c.archive, c.type);
    ASSERT_FALSE(st);
    if (c.want.ends_with("...")) {
      // Drops the three dots and compares the rest as a prefix, for messages whose tail comes from
      // a lower layer.
      EXPECT_TRUE(st.error().Message().starts_with(c.want.substr(0, c.want.size() - 3)))
          << st.error().Message();
    } else {
      EXPECT_EQ(st.error().Message(), c.want);
    }
    // This matters most for the truncated archive: a readable account stands before the cut, and
    // still it must not have been added when the error is returned.
    EXPECT_TRUE(f.calls.empty());
  }
}

TEST(Restore, EntryRules) {
  // The entry "a.b.json" holds a perfectly readable certificate, yet the calls expected below
  // leave it out: the extra dot in its name keeps it from being restored.
  const Entries entries = {
      {"version", "1"},
      {"config.json", "{not json"},
      {"acme/alpha/account.json", *reflect::MarshalJSON(Operator("alpha", "https://ca.test/a"))},
      {"acme/broken/account.json", "{\"Email\": 3"},
      {"acme/alpha/certificates/ab1.json", CertJSON("a.example", "alpha")},
      {"acme/alpha/certificates/a.b.json", CertJSON("dotted.example", "alpha")},
      {"acme/alpha/certificates/bad1.json", "[]"},
      {"acme/default", ""},
  };
  for (std::string_view type : {"tar", "zip"}) {
    SCOPED_TRACE(type);
    // An empty default leaves "beta" current; its certificates are the ones carried. The
    // unreadable documents are skipped, and without a configuration nothing is deployed.
    Fake f;
    // Selected before the restore. Were the default entry not empty, Use would fail here because
    // an account is already current.
    f.current = "beta";
    ASSERT_OK(f.Restore(Archive(type, entries), type));
    // Nothing follows "propagate " because beta, the current account, owns none of the restored
    // certificates.
    EXPECT_EQ(f.calls, (Calls{"account alpha", "certificate a.example of alpha", "propagate "}));
    EXPECT_EQ(f.current, "beta");
  }
}

}  // namespace
}  // namespace quorvessa::restore
