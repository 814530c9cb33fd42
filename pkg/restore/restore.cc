/*
 * Turns the bytes of a backup archive into changes to the cluster's ACME state and configuration.
 * Restore reads the layout version, passes the bytes through the upgrader table until they reach
 * the current layout, and gathers the wanted entries in memory before it calls any manager.
 * restoreACME then applies accounts, the default account and certificates, and the deploy callback
 * runs last. Both the upgrade and the final read walk the archive through eachEntry. The view
 * classes forward to the real facade and managers, so Restorer itself depends on narrow interfaces
 * alone.
 */
#include "pkg/restore/restore.h"

#include <functional>
#include <optional>
#include <regex>

#include "korvane/log/log.h"
#include "pkg/api/core/quorvessa.h"
#include "pkg/archive/archiver/archiver.h"
#include "pkg/archive/archivereader/archivereader.h"
#include "pkg/types/configuration.h"
#include "platform/base/fmt.h"
#include "platform/base/strconv.h"
#include "platform/http/core/url.h"
#include "platform/reflect/json.h"

namespace quorvessa::restore {

namespace log = korvane::log;
namespace archivereader = archive::archivereader;

namespace {

// Version 0 has one unnamed account path, so this name is given to the account, its certificates,
// their paths and the default entry alike; they must agree for the certificates to be found again.
constexpr std::string_view kDefaultV0Account = "user-default";

// Certificate entries of the current layout; account names follow the account manager's rule.
const std::regex& certNameRE() {
  // Compiled once, on first use. "acme/user-default/certificates/ab12.json" matches, while the
  // version-0 path "acme/certificates/ab12.json" does not, as it lacks the account segment.
  static const std::regex re(R"(^acme/[a-z-]+/certificates/[a-z0-9]+\.json$)");
  return re;
}

// Adapts the cluster facade to the single call a restore needs, sharing ownership of it.
class facadeView final : public restorer {
 public:
  explicit facadeView(std::shared_ptr<core::Quorvessa> q) : q_(std::move(q)) {}
  base::Status PropagateACMECertificates(std::vector<v1::ResourceReference> references) override {
    return q_->PropagateACMECertificates(std::move(references));
  }

 private:
  std::shared_ptr<core::Quorvessa> q_;
};

// Forwards to the account manager. Add takes the account by reference, so the manager works on the
// caller's object.
class accountView final : public acmeAccountManager {
 public:
  explicit accountView(std::shared_ptr<acme::AccountManager> m) : m_(std::move(m)) {}
  base::Status Add(acme::Account& account) override { return m_->Add(account); }
  base::Status Use(const std::string& name) override { return m_->Use(name); }
  base::Result<acme::Account> Current() override { return m_->Current(); }

 private:
  std::shared_ptr<acme::AccountManager> m_;
};

// Forwards to the certificate manager; the certificate is taken by value and moved on.
class certificateView final : public acmeCertificateManager {
 public:
  explicit certificateView(std::shared_ptr<acme::CertificateManager> m) : m_(std::move(m)) {}
  base::Status Add(acme::Certificate certificate) override {
    return m_->Add(std::move(certificate));
  }
  base::Result<std::vector<v1::ResourceReference>> ReferencesForAccount(
      const std::string& name) override {
    return m_->ReferencesForAccount(name);
  }

 private:
  std::shared_ptr<acme::CertificateManager> m_;
};

// A decoder's error without the document it quotes, which may hold private keys.
template <class T>
base::Status decode(std::string_view content, T& out) {
  if (auto st = reflect::UnmarshalJSON(content, out); !st) {
    return base::NewError(core::WithoutPayload(st.error()));
  }
  return base::Ok();
}

// Calls `fn` with each entry in archive order; a read error other than the end of the archive,
// or an error of `fn`, ends the walk with that error.
base::Status eachEntry(
    archivereader::Reader& r,
    const std::function<base::Status(const std::string&, const std::string&)>& fn) {
  for (;;) {
    auto entry = r.ReadNext();
    if (!entry) {
      // Reaching the end is reported as an error by the reader, and it is the one error that means
      // success here.
      if (entry.error().Is(archivereader::ErrEndOfArchive)) {
        return base::Ok();
      }
      return entry.error();
    }
    if (auto st = fn(entry->first, entry->second); !st) {
      return st;
    }
  }
}

// What a restore reads from the entries of a current archive; the first matching rule takes
// an entry, and unreadable documents are logged and left out.
struct archived {
  std::optional<types::QuorvessaConfiguration> configuration;
  std::vector<acme::Account> accounts;
  std::vector<acme::Certificate> certificates;
  std::string defaultAccount;

  void take(const std::string& name, const std::string& content) {
    if (name == "config.json") {
      // The last config.json wins. Resetting first means that an unreadable later one leaves no
      // configuration, rather than silently keeping the earlier one.
      configuration.reset();
      types::QuorvessaConfiguration c;
      if (auto st = decode(content, c); !st) {
        log::Errorf("Unable to parse your backup configuration: %v", st.error());
        return;
      }
      // The document carries the entry points once, under the provider half's keys.
      types::ServerConfiguration& server = c;
      types::ProviderConfiguration& providers = c;
      server.DefaultEntryPoints = providers.DefaultEntryPointsConfig;
      server.EntryPoints = providers.EntryPointsConfig;
      configuration = std::move(c);
    } else if (name.ends_with("account.json")) {
      acme::Account account;
      if (auto st = decode(content, account); !st) {
        log::Errorf("Unable to unmarshal ACME account: %v", st.error());
        return;
      }
      accounts.push_back(std::move(account));
    } else if (std::regex_match(name, certNameRE())) {
      acme::Certificate certificate;
      if (auto st = decode(content, certificate); !st) {
        log::Errorf("Unable to unmarshal certificate %q: %v", name, st.error());
        return;
      }
      certificates.push_back(std::move(certificate));
    } else if (name == "acme/default") {
      defaultAccount = content;
    }
  }
};

using Upgrader = base::Result<std::string> (*)(const std::string&, std::string_view);
// Indexed by the version they upgrade from.
constexpr Upgrader kUpgraders[] = {v0ToV1};
// Raising kCurrentVersion to 2 without adding a second upgrader stops the build here, instead of
// letting Restore index past the table.
static_assert(std::size(kUpgraders) == kCurrentVersion);

// The upgraded account of a version-0 archive: named "user-default", with the CA directory of
// its registration's host.
base::Result<std::string> processAcmeAccountFilePath(std::string_view content) {
  acme::Account account;
  if (auto st = decode(content, account); !st) {
    return st.error();
  }
  // The CA server is derived from the registration URI alone, so an account without one cannot be
  // converted.
  if (!account.Registration || account.Registration->URI.empty()) {
    return base::NewError("ACME account has no registration to take its CA server from");
  }
  auto u = http::Parse(account.Registration->URI);
  if (!u) {
    return u.error();
  }
  account.Name = std::string(kDefaultV0Account);
  account.CAServer = base::Sprintf("%s://%s/directory", u->Scheme, u->Host);
  return reflect::MarshalJSON(account);
}

// Rewrites the certificate document with its owner set, since certificates are later looked up by
// account name.
base::Result<std::string> processAcmeCertificateFile(std::string_view content) {
  acme::Certificate certificate;
  if (auto st = decode(content, certificate); !st) {
    return st.error();
  }
  certificate.AccountName = std::string(kDefaultV0Account);
  return reflect::MarshalJSON(certificate);
}

// Copies, converts or drops one entry of a version-0 archive.
base::Status processArchiveFile(archive::archiver::Archiver& out, const std::string& name,
                                const std::string& content, bool& hasAccount) {
  constexpr std::string_view kCertificates = "acme/certificates/";
  if (name == "config.json") {
    return out.AddFile(name, content);
  }
  if (name == "acme/account.json") {
    auto account = processAcmeAccountFilePath(content);
    if (!account) {
      return account.error();
    }
    // Set after the conversion succeeded; v0ToV1 uses it to decide whether to write a default
    // account.
    hasAccount = true;
    return out.AddFile(base::Sprintf("acme/%s/account.json", kDefaultV0Account), *account);
  }
  if (name.starts_with(kCertificates)) {
    auto certificate = processAcmeCertificateFile(content);
    if (!certificate) {
      return certificate.error();
    }
    std::string_view file = name;
    // For "acme/certificates/ab12.json" the last slash is at index 17, so 18 characters go and
    // "ab12.json" remains. The prefix test above guarantees that a slash is found.
    file.remove_prefix(file.rfind('/') + 1);
    return out.AddFile(base::Sprintf("acme/%s/certificates/%s", kDefaultV0Account, file),
                       *certificate);
  }
  // Other entries are left out of the upgraded archive without an error.
  return base::Ok();
}

}  // namespace

std::shared_ptr<restorer> NewFacadeView(std::shared_ptr<core::Quorvessa> q) {
  return std::make_shared<facadeView>(std::move(q));
}
std::shared_ptr<acmeAccountManager> NewAccountView(std::shared_ptr<acme::AccountManager> m) {
  return std::make_shared<accountView>(std::move(m));
}
std::shared_ptr<acmeCertificateManager> NewCertificateView(
    std::shared_ptr<acme::CertificateManager> m) {
  return std::make_shared<certificateView>(std::move(m));
}

// Opens its own reader on the archive and closes it again, so the caller's bytes stay available
// for the upgrade or the final read.
base::Result<int64_t> archiveVersion(const std::string& archive, std::string_view type) {
  auto r = archivereader::New(archive, type);
  if (!r) {
    return base::Errorf("unable to create reader: %v", r.error());
  }
  auto content = (*r)->ReadFile("version");
  (void)(*r)->Close();
  if (!content) {
    // Just the absence of the entry means version 0. Any other read error is passed on, so that a
    // damaged archive is not mistaken for an old one.
    if (content.error().Is(archivereader::ErrFileNotFound)) {
      return int64_t{0};
    }
    return base::Errorf("unable to read version file: %v", content.error());
  }
  auto version = base::Atoi(*content);
  if (!version) {
    return base::Errorf("unable to parse version: %v", version.error());
  }
  // A negative version would pass the upper limit check in Restore and then be used as an index
  // into kUpgraders.
  if (*version < 0) {
    return base::Errorf("unable to parse version: no layout has version %d", *version);
  }
  return *version;
}

// Streams the old archive entry by entry into a new one built in `upgraded`, then adds the entries
// the old layout did not have. On an error the partial output is discarded with the function's
// locals.
base::Result<std::string> v0ToV1(const std::string& archive, std::string_view type) {
  auto r = archivereader::New(archive, type);
  if (!r) {
    return base::Errorf("unable to create reader: %v", r.error());
  }
  std::string upgraded;
  // The archiver writes into `upgraded`, which therefore has to outlive it and stay in place until
  // Close.
  auto out = archive::archiver::New(upgraded, type);
  if (!out) {
    return base::Errorf("unable to create archiver: %v", out.error());
  }
  bool hasAccount = false;
  if (auto st = eachEntry(**r,
                          [&](const std::string& name, const std::string& content) {
                            return processArchiveFile(**out, name, content, hasAccount);
                          });
      !st) {
    return st.error();
  }
  // Without an account there is nothing for the default to name, and restoreACME would otherwise
  // try to select an account the archive did not bring.
  if (hasAccount) {
    if (auto st = (*out)->AddFile("acme/default", kDefaultV0Account); !st) {
      return st.error();
    }
  }
  if (auto st = (*out)->AddFile("version", std::to_string(kCurrentVersion)); !st) {
    return st.error();
  }
  // Must precede the return: tar and zip both end in closing records, so the bytes are not a
  // complete archive until then.
  if (auto st = (*out)->Close(); !st) {
    return st.error();
  }
  return upgraded;
}

Restorer::Restorer(std::shared_ptr<restorer> client,
                   std::shared_ptr<acmeAccountManager> acmeAccounts,
                   std::shared_ptr<acmeCertificateManager> acmeCerts, Deployer deploy)
    : client_(std::move(client)),
      acmeAccounts_(std::move(acmeAccounts)),
      acmeCerts_(std::move(acmeCerts)),
      deploy_(std::move(deploy)) {}

// The archive is taken by value because the upgrades replace it and the final reader takes it
// over.
base::Status Restorer::Restore(std::string archive, std::string_view type) {
  if (archive.empty()) {
    return base::NewError("archive is invalid");
  }
  auto version = archiveVersion(archive, type);
  if (!version) {
    return base::Errorf("unable to get archive version: %v", version.error());
  }
  // A newer layout is refused before any entry is interpreted, as there is no upgrader that goes
  // backwards.
  if (*version > kCurrentVersion) {
    return base::Errorf(
        "unable to restore backup: expected archive of version %d maximum; got version %d",
        kCurrentVersion, *version);
  }
  // Each round feeds on the output of the one before. With kCurrentVersion at 1, a version-0
  // archive goes through v0ToV1 once and a version-1 archive skips the loop.
  for (int64_t v = *version; v < kCurrentVersion; ++v) {
    auto upgraded = kUpgraders[v](archive, type);
    if (!upgraded) {
      return base::Errorf("unable to upgrade backup archive from version %d to %d: %v", v, v + 1,
                          upgraded.error());
    }
    log::Debugf("Upgraded backup from version %d to %d", v, v + 1);
    archive = std::move(*upgraded);
  }

  // From here on the bytes belong to the reader; `archive` must not be read again.
  auto r = archivereader::New(std::move(archive), type);
  if (!r) {
    return base::Errorf("unable to create reader: %v", r.error());
  }
  archived found;
  // The callback always returns Ok, so the walk can fail here only through the reader.
  if (auto st = eachEntry(**r,
                          [&](const std::string& name, const std::string& content) {
                            found.take(name, content);
                            return base::Ok();
                          });
      !st) {
    return st;
  }
  (void)(*r)->Close();

  // ACME state goes in before the configuration is deployed, and a failure here means the
  // deployment is not attempted.
  if (auto st = restoreACME(found.accounts, found.certificates, found.defaultAccount); !st) {
    return base::Errorf("unable to restore backup: %v", st.error());
  }
  // Reached when config.json is absent or could not be decoded; the ACME part alone then counts as
  // a successful restore.
  if (!found.configuration) {
    return base::Ok();
  }
  if (auto st = deploy_(*found.configuration); !st) {
    return base::Errorf("unable to restore configuration: %v", st.error());
  }
  return base::Ok();
}

// Applies accounts, then the default, then certificates, and stops at the first error without
// undoing earlier steps. Both vectors are taken by mutable reference: Add may alter an account,
// and the certificates are moved out.
base::Status Restorer::restoreACME(std::vector<acme::Account>& accounts,
                                   std::vector<acme::Certificate>& certificates,
                                   const std::string& defaultAccount) {
  for (acme::Account& account : accounts) {
    if (auto st = acme::validate(account); !st) {
      return base::Errorf("invalid ACME account found in backup: %v", st.error());
    }
    if (auto st = acmeAccounts_->Add(account); !st) {
      return base::Errorf("unable to add ACME account: %v", st.error());
    }
  }
  // Comes after the accounts are added, since the archived default may name one of them. An empty
  // name leaves the current selection alone.
  if (!defaultAccount.empty()) {
    if (auto st = acmeAccounts_->Use(defaultAccount); !st) {
      return base::Errorf("unable to select default ACME account :%v", st.error());
    }
  }
  // With no certificates added, the control nodes are not updated, even if the default account has
  // just changed.
  if (certificates.empty()) {
    return base::Ok();
  }
  for (acme::Certificate& certificate : certificates) {
    if (auto st = acmeCerts_->Add(std::move(certificate)); !st) {
      return base::Errorf("unable to restore ACME certificate: %v", st.error());
    }
  }
  // The control nodes carry the current account's certificates: without an archived default,
  // that is the account that was current already, and with none current there is nothing to
  // carry.
  std::string current = defaultAccount;
  if (current.empty()) {
    auto selected = acmeAccounts_->Current();
    if (!selected) {
      // Having no account selected is a normal state and ends in success; the certificates added
      // above stay stored.
      if (selected.error().Is(acme::ErrNoAccountSelected)) {
        return base::Ok();
      }
      return base::Errorf("unable to fetch ACME certificates references: %v", selected.error());
    }
    current = selected->Name;
  }
  // Asked for after the certificates were added, so that the new ones can be among the references.
  // These cover the current account, not every account in the archive.
  auto references = acmeCerts_->ReferencesForAccount(current);
  if (!references) {
    return base::Errorf("unable to fetch ACME certificates references: %v", references.error());
  }
  if (auto st = client_->PropagateACMECertificates(std::move(*references)); !st) {
    return base::Errorf("unable to propagate ACME certificates: %v", st.error());
  }
  return base::Ok();
}

}  // namespace quorvessa::restore
