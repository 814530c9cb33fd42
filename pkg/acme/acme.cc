/*
 * Keeps ACME accounts as JSON configs and certificates as JSON secrets in a cluster, and finds
 * them again by label. The selected account is marked by a separate reference config whose payload
 * is the ID of the account's config, so reading it takes two look-ups, and saving the selected
 * account must be followed by a rewrite of the reference. Certificates carry the account's name as
 * a label, which is how they are listed and purged per account. Their domains come from the PEM
 * chain when the caller gives none. The loaders at the end turn a path or literal text into a
 * certificate that is ready for an account name and storage.
 */
#include "pkg/acme/acme.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "korvane/log/log.h"
#include "pkg/api/core/quorvessa.h"
#include "pkg/types/configuration.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/clients/acme/keys.h"
#include "platform/reflect/json.h"

namespace quorvessa::acme {

namespace log = korvane::log;

namespace {

// AccountManager::Use tells "nothing selected" from a real failure through the error that carries
// this identity, so it must stay attached to ErrNoAccountSelected.
const base::ErrorIdentity kNoAccountSelected{"no ACME account selected"};

reflect::Bytes toBytes(std::string_view s) { return reflect::Bytes(s.begin(), s.end()); }
// The view points into `b`, so the bytes must outlive it and stay unchanged while it is used.
std::string_view fromBytes(const reflect::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The internal label is written as "false" too, not left out, because NonInternalAccountsFilter
// asks for that value.
core::Labels accountLabels(const std::string& name, bool internal) {
  return {{std::string(kNameLabel), name},
          {std::string(kInternalLabel), internal ? "true" : "false"}};
}

}  // namespace

const AccountFilter InternalAccountsFilter = {{std::string(kInternalLabel), "true"}};
const AccountFilter NonInternalAccountsFilter = {{std::string(kInternalLabel), "false"}};
// With no labels in it, this filter makes List ask by config name alone.
const AccountFilter AllAccountsFilter = {};
const base::Error ErrNoAccountSelected("no ACME account selected", &kNoAccountSelected);

base::Status validateAccountName(std::string_view name) {
  if (name.empty()) {
    return base::NewError("account name is mandatory");
  }
  // Compiled once, on the first call. The whole name must match: "my-account" passes, while
  // "acme2" and "Main" fail because digits and capitals are outside the set.
  static const std::regex kPattern("^[a-z-]+$");
  if (!std::regex_match(name.begin(), name.end(), kPattern)) {
    return base::NewError("account name contains invalid characters");
  }
  return base::Ok();
}

base::Status validate(const Account& a) {
  if (auto st = validateAccountName(a.Name); !st) {
    return st;
  }
  if (a.CAServer.empty()) {
    return base::NewError("missing CA server");
  }
  if (a.Email.empty()) {
    return base::NewError("missing account email");
  }
  if (a.KeyType.empty()) {
    return base::NewError("missing account key type");
  }
  // Inside a Registration, the URI and the private key must be both set or both empty. A key with
  // no Registration at all passes, since add can itself store an account in that state after
  // generating a key.
  if (a.Registration) {
    if (a.Registration->URI.empty() && !a.PrivateKey.empty()) {
      return base::NewError("missing registration URI");
    }
    if (!a.Registration->URI.empty() && a.PrivateKey.empty()) {
      return base::NewError("missing account private key");
    }
  }
  return base::Ok();
}

base::Status ValidateNewAccount(const Account& a) {
  // Stricter than validate: a key the caller brings along must come with its registration, while
  // an account with neither is accepted and gets its key in AccountManager::add.
  if (!a.PrivateKey.empty() && !a.Registration) {
    return base::NewError("missing registration URI");
  }
  return validate(a);
}

// --- the facade's calls over a cluster client ---

base::Result<std::string> ClientAdapter::CreateOrUpdateConfig(const std::string& annotation,
                                                              const core::Labels& labels,
                                                              std::string data) {
  return client_->createOrUpdateConfig(annotation, labels, std::move(data));
}
// The result has three outcomes: a failed call, an empty optional for no such config, and the
// config. Current reports the first two with different errors.
base::Result<std::optional<v1::Config>> ClientAdapter::GetConfigByID(const std::string& id) {
  return client_->getConfigByID(id);
}
base::Result<std::vector<v1::Config>> ClientAdapter::ListConfigs(const std::string& annotation,
                                                                 const core::Labels& labels) {
  return client_->listConfigs(annotation, labels);
}
base::Status ClientAdapter::RemoveConfig(const std::string& annotation,
                                         const core::Labels& labels) {
  return client_->removeConfig(annotation, labels);
}
base::Result<std::string> ClientAdapter::CreateSecret(const std::string& annotation,
                                                      const core::Labels& labels,
                                                      std::string data) {
  return client_->createSecret(annotation, labels, std::move(data));
}
base::Result<std::vector<v1::Secret>> ClientAdapter::ListSecrets(const std::string& annotation,
                                                                 const core::Labels& labels) {
  return client_->listSecrets(annotation, labels);
}
// Secrets are removed one at a time by ID, unlike configs, which are removed by name and labels.
// PurgeAccount therefore lists the secrets first.
base::Status ClientAdapter::RemoveSecretByID(const std::string& id) {
  return client_->removeSecretByID(id);
}
base::Result<std::optional<v1::Service>> ClientAdapter::GetService(const std::string& name) {
  return client_->getService(name);
}

// --- accounts ---

base::Result<Account> AccountManager::Current() {
  auto refs = cluster_->ListConfigs(std::string(kCurrentAccountConfigName), {});
  if (!refs) {
    return base::Errorf("unable to list ACME account references: %v", refs.error());
  }
  // An empty list is the one case reported as ErrNoAccountSelected. Use relies on this to know
  // that it may select an account.
  if (refs->empty()) {
    return ErrNoAccountSelected;
  }
  // With two references there is no telling which one counts, so neither is followed.
  if (refs->size() > 1) {
    return base::NewError("found multiple current ACME account references");
  }
  // The payload is a JSON string, as setReference writes it: the ID abc is stored with its quotes
  // and has to be decoded before it can be looked up.
  std::string id;
  if (auto st = reflect::UnmarshalJSON(refs->front().spec().data(), id); !st) {
    return base::Errorf("unable to unmarshal ACME account reference: %v", st.error());
  }
  auto config = cluster_->GetConfigByID(id);
  if (!config) {
    return base::Errorf("unable to get ACME account data: %v", config.error());
  }
  // A reference that leads to no config is a different error from ErrNoAccountSelected, so Use
  // stops on it instead of selecting another account.
  if (!*config) {
    return base::NewError("no current ACME account found");
  }
  Account account;
  // The payload can hold the account's private key, so the parse error goes through WithoutPayload
  // before it is quoted.
  if (auto st = reflect::UnmarshalJSON((*config)->spec().data(), account); !st) {
    return base::Errorf("unable to marshal ACME account data: %s",
                        core::WithoutPayload(st.error()));
  }
  return account;
}

// Returns every config with this name label and leaves the count to the caller: add wants none,
// Use and Find want exactly one, and Update needs at least one and reads the labels of the first.
base::Result<std::vector<v1::Config>> AccountManager::named(const std::string& name) {
  auto configs =
      cluster_->ListConfigs(std::string(kAccountConfigName), {{std::string(kNameLabel), name}});
  if (!configs) {
    return base::Errorf("unable to list ACME accounts: %v", configs.error());
  }
  return configs;
}

// Writes the config that Current reads, under the same name and without labels. The two texts are
// the error prefixes, so that Use and Update can each report the failure in their own words.
base::Status AccountManager::setReference(const std::string& configID,
                                          std::string_view marshalFailed,
                                          std::string_view updateFailed) {
  auto json = reflect::MarshalJSON(configID);
  if (!json) {
    return base::Errorf("%s: %v", marshalFailed, json.error());
  }
  if (auto id = cluster_->CreateOrUpdateConfig(std::string(kCurrentAccountConfigName), {},
                                               std::move(*json));
      !id) {
    return base::Errorf("%s: %v", updateFailed, id.error());
  }
  return base::Ok();
}

base::Status AccountManager::Use(const std::string& name) {
  if (auto st = validateAccountName(name); !st) {
    return base::Errorf("invalid account name: %v", st.error());
  }
  auto current = Current();
  // Only ErrNoAccountSelected lets the call go on. After any other error it is unknown whether an
  // account is selected.
  if (!current && !current.error().Is(ErrNoAccountSelected)) {
    return base::Errorf("unable to get the current account: %v", current.error());
  }
  // A selection is not replaced, not even by the same account: a second Use of one name ends here.
  if (current) {
    return base::NewError("ACME account already selected");
  }
  auto configs = named(name);
  if (!configs) {
    return configs.error();
  }
  if (configs->empty()) {
    return base::Errorf("ACME account %q does not exist", name);
  }
  if (configs->size() > 1) {
    return base::Errorf("found multiple ACME accounts named %q", name);
  }
  // The reference holds the config's ID and not the account's name, which is why Update has to
  // point it at the ID its own write returns.
  if (auto st =
          setReference(configs->front().meta().id(), "unable to marshal ACME account reference",
                       "unable to update the current ACME account reference");
      !st) {
    return st;
  }
  log::Debugf("Selected ACME account %q", name);
  return base::Ok();
}

// Both calls do the same work and differ only in the value of the internal label, which List
// filters on.
base::Status AccountManager::Add(Account& account) { return add(account, false); }
base::Status AccountManager::AddInternal(Account& account) { return add(account, true); }

// Fields such as the email and CA server are not checked here; ValidateNewAccount holds those
// checks.
base::Status AccountManager::add(Account& account, bool internal) {
  auto existing = named(account.Name);
  if (!existing) {
    return existing.error();
  }
  if (!existing->empty()) {
    return base::Errorf("an ACME account named %q already exist", account.Name);
  }
  // The new key and its type go into the caller's account, not just into the stored copy, so the
  // caller can use the key afterwards. They stay there even if the store call below fails. An
  // account that brings a key keeps both its key and its KeyType.
  if (account.PrivateKey.empty()) {
    auto key = generateRSA4096PrivateKey();
    if (!key) {
      return base::Errorf("unable to generate account private key: %v", key.error());
    }
    account.PrivateKey = std::move(*key);
    account.KeyType = "4096";
  }
  // Which account is selected is recorded only by the reference config. The flag is cleared on a
  // copy, so the stored data cannot contradict the reference and the caller's account keeps its
  // value.
  Account stored = account;
  stored.Current = false;
  auto json = reflect::MarshalJSON(stored);
  if (!json) {
    return base::Errorf("unable to marshal ACME account data: %v", json.error());
  }
  if (auto id = cluster_->CreateOrUpdateConfig(
          std::string(kAccountConfigName), accountLabels(account.Name, internal), std::move(*json));
      !id) {
    return base::Errorf("unable to create ACME account %q: %v", account.Name, id.error());
  }
  log::Debugf("Added new ACME account %q (internal=%t)", account.Name, internal);
  return base::Ok();
}

base::Status AccountManager::Update(const Account& account) {
  if (auto st = validate(account); !st) {
    return base::Errorf("invalid account: %v", st.error());
  }
  // Read before the write, because the write may give the config a new ID and the reference still
  // holds the earlier one. Some account must be selected even when a different one is being
  // updated.
  auto current = Current();
  if (!current) {
    return base::Errorf("unable to get current ACME account: %v", current.error());
  }
  auto configs = named(account.Name);
  if (!configs) {
    return configs.error();
  }
  if (configs->empty()) {
    return base::Errorf("no ACME account named %q found", account.Name);
  }
  Account stored = account;
  stored.Current = false;
  auto json = reflect::MarshalJSON(stored);
  if (!json) {
    return base::Errorf("unable to marshal ACME account data: %v", json.error());
  }
  // The labels are taken from the stored config because an Account passed in here does not say
  // whether it was added as internal. Building them anew could move it from one List filter to the
  // other.
  const auto& labels = configs->front().spec().annotations().labels();
  core::Labels keep(labels.begin(), labels.end());
  auto id = cluster_->CreateOrUpdateConfig(std::string(kAccountConfigName), keep, std::move(*json));
  if (!id) {
    return base::Errorf("unable to update ACME account %q: %v", account.Name, id.error());
  }
  log::Debugf("Updated ACME account %q", account.Name);
  // Only the selected account has a reference to move. With "main" selected, updating "spare" ends
  // here, while updating "main" goes on to store the new ID.
  if (account.Name != current->Name) {
    return base::Ok();
  }
  return setReference(*id, "unable to marshal current ACME account ID",
                      "unable to update current ACME account reference");
}

// Only the account's config is removed here; its certificates go through
// CertificateManager::PurgeAccount.
base::Status AccountManager::Remove(const std::string& name) {
  return cluster_->RemoveConfig(std::string(kAccountConfigName), {{std::string(kNameLabel), name}});
}

base::Result<std::vector<Account>> AccountManager::List(const AccountFilter& filter) {
  auto configs = cluster_->ListConfigs(std::string(kAccountConfigName),
                                       core::Labels(filter.begin(), filter.end()));
  if (!configs) {
    return base::Errorf("unable to list ACME accounts: %v", configs.error());
  }
  std::vector<Account> out;
  // One config that cannot be parsed fails the whole list, so a caller does not get a partial one.
  // The Current flag comes back as stored, and add and Update store it as false.
  for (const auto& c : *configs) {
    Account a;
    if (auto st = reflect::UnmarshalJSON(c.spec().data(), a); !st) {
      return base::NewError(core::WithoutPayload(st.error()));
    }
    out.push_back(std::move(a));
  }
  return out;
}

base::Result<Account> AccountManager::Find(const std::string& name) {
  auto configs = named(name);
  if (!configs) {
    return configs.error();
  }
  if (configs->empty()) {
    return base::Errorf("account %q not found", name);
  }
  if (configs->size() > 1) {
    return base::Errorf("multiple accounts found with name %q", name);
  }
  Account a;
  if (auto st = reflect::UnmarshalJSON(configs->front().spec().data(), a); !st) {
    return base::NewError(core::WithoutPayload(st.error()));
  }
  return a;
}

// The result is the binary PKCS#1 DER encoding, not PEM text. A change of key size must be matched
// by the "4096" that add records as KeyType.
base::Result<reflect::Bytes> generateRSA4096PrivateKey() {
  auto key = clients::acme::PrivateKey::Generate(clients::acme::KeyType::RSA4096);
  if (!key) {
    return key.error();
  }
  auto der = key->PKCS1DER();
  if (!der) {
    return der.error();
  }
  return toBytes(*der);
}

// --- certificates ---

namespace {

// OpenSSL allocates certificates itself, so they must be released with X509_free and not with
// delete.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The first PEM block of `pem`, parsed as a certificate.
base::Result<X509Ptr> firstCertificate(std::string_view pem) {
  // A memory BIO reads `pem` in place without copying it, so the text has to stay valid until the
  // block is read.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                &BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Text ahead of the first BEGIN line is skipped, and later blocks are left unread: for a chain
  // of three certificates only the first is parsed.
  if (bio == nullptr || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    return base::NewError("unable to decode certificate");
  }
  // d2i_X509 moves the pointer it is given past the bytes it has read. It gets a copy, so `data`
  // still points at the start of the buffer for OPENSSL_free. The buffers are freed before the
  // check on `x`, so that both outcomes release them.
  const unsigned char* p = data;
  X509Ptr x(d2i_X509(nullptr, &p, len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (!x) {
    return base::Errorf("unable to parse certificate: %s", "malformed DER certificate");
  }
  return x;
}

// Guards the conversion in domainOf: a subject value of another ASN.1 type, such as an octet
// string, is refused instead of being read as text.
bool isTextString(int type) {
  switch (type) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_T61STRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_UNIVERSALSTRING:
      return true;
    default:
      return false;
  }
}

base::Result<korvane::types::Domain> domainOf(X509* x) {
  const base::Error bad = base::NewError("unable to parse certificate DNS names");
  // The main domain is the first entry of the subject, whatever its attribute type. A certificate
  // with an empty subject therefore fails, even if it lists DNS names.
  X509_NAME* subject = X509_get_subject_name(x);
  if (subject == nullptr || X509_NAME_entry_count(subject) == 0) {
    return bad;
  }
  ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, 0));
  if (value == nullptr || !isTextString(ASN1_STRING_type(value))) {
    return bad;
  }
  // OpenSSL allocates the UTF-8 buffer and returns its length, or a negative number on failure.
  // The buffer is copied by that length and must be released with OPENSSL_free.
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, value);
  if (n < 0) {
    return bad;
  }
  korvane::types::Domain d;
  d.Main.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  // Null when the certificate has no such extension. The loop then does not run,
  // GENERAL_NAMES_free accepts null, and the domain has a main name and no SANs.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); i++) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type != GEN_DNS) {
      continue;
    }
    // An ASN.1 string need not end in a zero byte, so it is copied by its length.
    std::string dns(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                    static_cast<size_t>(ASN1_STRING_length(g->d.dNSName)));
    // The main name is commonly repeated among the alternative names and is left out here: main A
    // with names A, B, C gives the SANs B and C. Repeats among the others are kept.
    if (dns != d.Main) {
      d.SANs.push_back(std::move(dns));
    }
  }
  GENERAL_NAMES_free(names);
  return d;
}

}  // namespace

base::Result<korvane::types::Domain> extractDomain(std::string_view certificatePEM) {
  auto x = firstCertificate(certificatePEM);
  if (!x) {
    return x.error();
  }
  return domainOf(x->get());
}

base::Status CertificateManager::Add(Certificate c) {
  // The chain is parsed even when the caller has set a domain, so text that holds no certificate
  // is refused before anything is stored.
  auto x = firstCertificate(fromBytes(ChainOf(c)));
  if (!x) {
    return x.error();
  }
  // A main domain set by the caller is kept as given. Without one, the whole Domain is replaced,
  // including any SANs the caller had set. `c` is the call's own copy, so the caller does not see
  // the change.
  if (c.Domain.Main.empty()) {
    auto d = domainOf(x->get());
    if (!d) {
      return base::Errorf("unable to extract domain from certificate: %v", d.error());
    }
    c.Domain = std::move(*d);
  }
  std::vector<std::string> domains;
  // The main name can still be empty here, when the subject's first entry is an empty string.
  // Adding it would put a stray comma at the start of the label.
  if (!c.Domain.Main.empty()) {
    domains.push_back(c.Domain.Main);
  }
  domains.insert(domains.end(), c.Domain.SANs.begin(), c.Domain.SANs.end());
  // Main A with SANs B and C gives the label "A,B,C". The account label is the one
  // ReferencesForAccount searches by, so the two must stay in step.
  core::Labels labels = {{std::string(kDomainsLabel), base::strings::Join(domains, ",")},
                         {std::string(kAccountNameLabel), c.AccountName}};
  auto json = reflect::MarshalJSON(c);
  if (!json) {
    return base::Errorf("unable to marshal an ACME certificate: %v", json.error());
  }
  if (auto id = store_->CreateSecret(std::string(kCertificateSecretName), labels, std::move(*json));
      !id) {
    return base::Errorf("unable to create an ACME certificate: %v", id.error());
  }
  return base::Ok();
}

base::Result<std::vector<v1::ResourceReference>> CertificateManager::ReferencesForAccount(
    const std::string& name) {
  auto secrets = store_->ListSecrets(std::string(kCertificateSecretName),
                                     {{std::string(kAccountNameLabel), name}});
  if (!secrets) {
    return base::Errorf("unable to list ACME certificates: %v", secrets.error());
  }
  std::vector<v1::ResourceReference> refs;
  // Only the ID is taken from each secret and the payload is not parsed, so a certificate with
  // unreadable data can still be referenced and purged.
  for (const auto& s : *secrets) {
    v1::ResourceReference r;
    r.set_id(s.meta().id());
    r.set_type(v1::ResourceReference::SECRET);
    refs.push_back(std::move(r));
  }
  return refs;
}

base::Status CertificateManager::PurgeAccount(const std::string& name) {
  auto refs = ReferencesForAccount(name);
  if (!refs) {
    return base::Errorf("unable to get ACME certificate references: %v", refs.error());
  }
  // Stops at the first failure, and secrets removed before it stay removed. A later call lists
  // again and so goes on with what is left. An account without certificates succeeds at once.
  for (const auto& r : *refs) {
    if (auto st = store_->RemoveSecretByID(r.id()); !st) {
      return base::Errorf("unable to remove ACME certificate: %v", st.error());
    }
  }
  return base::Ok();
}

base::Result<bool> StatusChecker::IsEnabled() {
  auto svc = services_->GetService(std::string(core::kServerServiceName));
  if (!svc) {
    return base::Errorf("unable to retrieve current static configuration: %v", svc.error());
  }
  // A server service that does not exist counts as ACME being off, not as an error.
  if (!*svc) {
    return false;
  }
  // Protobuf getters return defaults for unset messages, so the chain of calls is valid on an
  // incomplete spec. Without this check a missing payload would reach the parser as empty text.
  if (!(*svc)->spec().task().runtime().has_payload()) {
    return base::NewError("unable to unmarshal static configuration: the service has no payload");
  }
  types::ServerConfiguration config;
  if (auto st = reflect::UnmarshalJSON((*svc)->spec().task().runtime().payload().value(), config);
      !st) {
    return base::Errorf("unable to unmarshal static configuration: %s",
                        core::WithoutPayload(st.error()));
  }
  // The presence of the ACME section is what counts; nothing inside it is looked at.
  return config.ACME.has_value();
}

// --- loading what an operator hands in ---

namespace {

// Whether `path` names an existing entry; an entry that cannot be examined counts as none.
bool exists(const std::string& path) {
  // The error_code overload reports failure without throwing. This matters because callers pass
  // literal PEM or JSON text too: a name too long for the file system becomes "no such entry", and
  // the text is then used as the value.
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

base::Result<std::string> readFile(const std::string& path) {
  // Binary mode keeps the bytes as they are on platforms that translate line ends.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return base::Errorf("open %s: %s", path, std::strerror(errno));
  }
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) {
    return base::Errorf("read %s: input/output error", path);
  }
  return out.str();
}

}  // namespace

base::Result<reflect::Bytes> fileContentOrValue(const std::string& value) {
  // An existing path wins over the literal reading. A mistyped certificate path is therefore
  // returned as its own bytes and is refused only when CertificateManager::Add tries to decode it.
  if (!exists(value)) {
    return toBytes(value);
  }
  auto content = readFile(value);
  if (!content) {
    return base::Errorf("unable to read file %q: %v", value, content.error());
  }
  return toBytes(*content);
}

base::Result<Certificate> LoadCertificate(const std::string& certificate, const std::string& key) {
  auto cert = fileContentOrValue(certificate);
  if (!cert) {
    return base::Errorf("unable to read certificate %q: %v", certificate, cert.error());
  }
  auto k = fileContentOrValue(key);
  // Reading fails only for a value that exists as a path, so the error quotes a file name and not
  // the text of a key.
  if (!k) {
    return base::Errorf("unable to read key %q: %v", key, k.error());
  }
  // Only the chain and the key are filled in, and neither is parsed. The domain can stay empty
  // because CertificateManager::Add reads it from the chain, but the account name has to be set by
  // the caller for the certificate to be found by account.
  Certificate out;
  ChainOf(out) = std::move(*cert);
  out.Key = std::move(*k);
  return out;
}

namespace {

// The two members of a backup file's certificate entry; JSON names match in any case.
struct backupCertificate {
  reflect::Bytes Certificate;
  reflect::Bytes Key;
  bool operator==(const backupCertificate&) const = default;
};
// Ties the members to the JSON names that LoadCertificateFromBackupFile reads; a renamed member
// has to be changed here as well.
REFLECT(backupCertificate, "acme.backupCertificate", REFLECT_FIELD(Certificate).Json("certificate"),
        REFLECT_FIELD(Key).Json("key"));

}  // namespace

base::Result<Certificate> LoadCertificateFromBackupFile(const std::string& source) {
  // The source is either a path or the JSON itself. It is taken as JSON unless an entry of that
  // name exists.
  std::string text = source;
  if (exists(source)) {
    auto content = readFile(source);
    if (!content) {
      return base::Errorf("unable to read backup file %q: %v", source, content.error());
    }
    text = std::move(*content);
  }
  backupCertificate b;
  // The text includes a private key, so the parser's message is passed through WithoutPayload
  // before it is reported.
  if (auto st = reflect::UnmarshalJSON(text, b); !st) {
    return base::Errorf("unable to parse backup file contents: %s",
                        core::WithoutPayload(st.error()));
  }
  Certificate out;
  ChainOf(out) = std::move(b.Certificate);
  out.Key = std::move(b.Key);
  return out;
}

}  // namespace quorvessa::acme
