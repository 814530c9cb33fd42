// The account document of the key-value cluster mode's ACME manager: the account, its
// certificates with their sort, de-duplication, renewal test and look-ups, and the challenge
// state that every node answers from. The same JSON document is the older ACME file format.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "korvane/provider/acme/provider.h"
#include "korvane/types/static.h"
#include "platform/base/error.h"
#include "platform/clients/acme/keys.h"
#include "platform/http/server/tls.h"
#include "platform/reflect/reflect.h"

namespace korvane::acme {

// A certificate as the CA gave it.
struct Certificate {
  std::string Domain;  // the main domain as the ACME client reports it
  std::string CertURL;
  std::string CertStableURL;
  reflect::Bytes PrivateKey;   // PEM
  reflect::Bytes Certificate;  // PEM chain, leaf first
  bool operator==(const acme::Certificate&) const = default;
};
REFLECT(Certificate, "acme.Certificate", REFLECT_FIELD(Domain), REFLECT_FIELD(CertURL),
        REFLECT_FIELD(CertStableURL), REFLECT_FIELD(PrivateKey).Credential(),
        REFLECT_FIELD(Certificate));

// A TLS-ALPN-01 challenge certificate; the loaded pair is kept in memory only.
struct ChallengeCert {
  reflect::Bytes Certificate;  // PEM
  reflect::Bytes PrivateKey;   // PEM
  http::CertificatePtr certificate;
  bool operator==(const ChallengeCert& o) const {
    return Certificate == o.Certificate && PrivateKey == o.PrivateKey;
  }
};
REFLECT(ChallengeCert, "acme.ChallengeCert", REFLECT_FIELD(Certificate),
        REFLECT_FIELD(PrivateKey).Credential());

struct DomainsCertificate {
  types::Domain Domains;
  std::optional<acme::Certificate> Certificate;
  // The loaded pair; none until the list's Init, and none for good when it did not load.
  http::CertificatePtr tlsCert;
  bool operator==(const DomainsCertificate& o) const {
    return Domains == o.Domains && Certificate == o.Certificate;
  }

  // Whether some certificate of the chain, issuers included, expires within 30 days or does
  // not parse; an entry without a loaded pair is due as well.
  bool needRenew() const;
};
REFLECT(DomainsCertificate, "acme.DomainsCertificate", REFLECT_FIELD(Domains),
        REFLECT_FIELD(Certificate));

// A lock that a copy of its owner does not share.
struct listLock {
  listLock() = default;
  listLock(const listLock&) {}
  listLock& operator=(const listLock&) { return *this; }
  mutable std::shared_mutex mutex;
};

// The certificate list. The write lock orders Init, the renewal and additions against the
// look-ups, which TLS handshakes make concurrently.
struct DomainsCertificates {
  reflect::List<DomainsCertificate> Certs;
  listLock lock;
  bool operator==(const DomainsCertificates& o) const { return Certs == o.Certs; }

  // Drops entries without certificate or key bytes, loads every pair (an entry whose pair does
  // not load is logged and left without one), then drops duplicates, keeping the entry that
  // expires last. Returns the first load error; the other entries are loaded all the same.
  base::Status Init();
  // Sorted by main name, then the SANs joined with ","; equal domains latest expiry first.
  bool Less(size_t i, size_t j) const;
  void removeDuplicates();
  void removeEmpty();
  // Replaces the certificate of the entry with exactly these domains:
  // "certificate to renew not found for domain %s".
  base::Status renewCertificates(const acme::Certificate& cert, const types::Domain& domain);
  // Appends an entry with the loaded pair; a pair that does not load adds nothing.
  base::Result<DomainsCertificate*> addCertificateForDomains(const acme::Certificate& cert,
                                                             const types::Domain& domain);
  // The pair of the first entry with a loaded pair one of whose names (main, then SANs) is the
  // server name or a wildcard matching it; null when none is.
  http::CertificatePtr getCertificateForDomain(std::string_view serverName) const;
  // The first entry whose domains equal `domain` exactly.
  std::optional<DomainsCertificate> exists(const types::Domain& domain) const;
  // Domain key (main name, then the sorted SANs that differ from it, joined with ",") -> pair,
  // for the entries with a loaded pair. The SANs stay sorted in the entries.
  std::map<std::string, http::CertificatePtr> toDomainsMap();
};
REFLECT(DomainsCertificates, "acme.DomainsCertificates", REFLECT_FIELD(Certs));

using Registration = provider::acme::RegistrationResource;

struct Account {
  std::string Email;
  std::optional<acme::Registration> Registration;
  reflect::Bytes PrivateKey;  // PKCS#1 DER of the RSA account key
  std::string KeyType;
  DomainsCertificates DomainsCertificate;
  reflect::Map<ChallengeCert> ChallengeCerts;                // domain -> challenge certificate
  reflect::Map<reflect::Map<reflect::Bytes>> HTTPChallenge;  // token -> domain -> key auth
  bool operator==(const Account&) const = default;

  // Loads the certificate list (its error is returned), clears an ACME v1 registration (its
  // error logged), then loads the challenge certificates.
  base::Status Init();
  const std::string& GetEmail() const { return Email; }
  const std::optional<acme::Registration>& GetRegistration() const { return Registration; }
  // The parsed account key; an empty key, after an error line, when the bytes do not parse.
  clients::acme::PrivateKey GetPrivateKey() const;
  // With a registration at an ACME v1 URL ("/acme/reg/" and digits), resets the account.
  base::Status RemoveAccountV1Values();
  // Clears e-mail, registration and key; the key type and the certificates stay.
  void reset();
};
REFLECT(Account, "acme.Account", REFLECT_FIELD(Email), REFLECT_FIELD(Registration),
        REFLECT_FIELD(PrivateKey).Credential(), REFLECT_FIELD(KeyType),
        REFLECT_FIELD(DomainsCertificate), REFLECT_FIELD(ChallengeCerts),
        REFLECT_FIELD(HTTPChallenge));

// A new account for `email` with a fresh 4096-bit RSA key, the given certificates (loaded) and
// the key type mapped by GetKeyType.
base::Result<Account> NewAccount(std::string_view email, reflect::List<DomainsCertificate> certs,
                                 std::string_view keyType);

// The loaded pair of PEM texts, its leaf parsed.
base::Result<http::CertificatePtr> loadPair(const reflect::Bytes& cert, const reflect::Bytes& key);

}  // namespace korvane::acme
