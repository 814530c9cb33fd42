#include "korvane/acme/account.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "korvane/log/log.h"
#include "korvane/provider/acme/local_store.h"
#include "korvane/types/dynamic.h"
#include "platform/base/clock.h"
#include "platform/base/strings.h"

namespace korvane::acme {

namespace {

// The view points into the bytes without copying them, so it must not outlive `b`.
std::string_view textOf(const reflect::Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// The end of validity of one PEM certificate; none when it does not parse.
std::optional<std::chrono::system_clock::time_point> notAfter(std::string_view pem) {
  // The BIO reads straight from `pem`, which has to stay alive until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) {
    return std::nullopt;
  }
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) {
    return std::nullopt;
  }
  std::tm tm{};
  // X509_get0_notAfter returns a pointer owned by the certificate, so the time is converted before
  // X509_free.
  int ok = ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm);
  X509_free(cert);
  if (ok != 1) {
    return std::nullopt;
  }
  // The broken-down time is in UTC; timegm reads it as such, where mktime would shift it by the
  // local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// The sort key of an entry's domains.
std::string sanText(const types::Domain& d) { return base::strings::Join(d.SANs, ","); }

// SANs are compared in order, so [x, y] and [y, x] count as different domains. The size test has
// to come before std::equal, which reads as many elements from `b` as `a` has.
bool sameDomains(const types::Domain& a, const types::Domain& b) {
  return a.Main == b.Main && a.SANs.size() == b.SANs.size() &&
         std::equal(a.SANs.begin(), a.SANs.end(), b.SANs.begin());
}

std::chrono::system_clock::time_point expiry(const DomainsCertificate& c) {
  // An entry without a loaded pair sorts as expiring first: a loaded duplicate is kept.
  return c.tlsCert ? c.tlsCert->Leaf().NotAfter : std::chrono::system_clock::time_point::min();
}

base::Time asTime(std::chrono::system_clock::time_point t) {
  return base::Time(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()));
}

}  // namespace

base::Result<http::CertificatePtr> loadPair(const reflect::Bytes& cert, const reflect::Bytes& key) {
  return http::Certificate::FromPEM(textOf(cert), textOf(key));
}

bool DomainsCertificate::needRenew() const {
  if (!tlsCert || !Certificate) {
    return true;
  }
  auto blocks = clients::acme::SplitPEMChain(textOf(Certificate->Certificate));
  if (!blocks || blocks->empty()) {
    return true;
  }
  // 720 hours are the 30 days of the renewal window.
  auto limit = std::chrono::system_clock::now() + std::chrono::hours(720);
  for (const std::string& pem : *blocks) {
    auto end = notAfter(pem);
    // One short-lived link is enough: a leaf with 80 days left under an issuer with 10 days left
    // makes the entry due.
    if (!end || *end < limit) {
      return true;
    }
  }
  return false;
}

void DomainsCertificates::removeEmpty() {
  // Init dereferences Certificate on each entry that remains, so this has to run before its
  // loading loop.
  std::erase_if(Certs, [](const DomainsCertificate& c) {
    return !c.Certificate || c.Certificate->Certificate.empty() ||
           c.Certificate->PrivateKey.empty();
  });
}

bool DomainsCertificates::Less(size_t i, size_t j) const {
  const DomainsCertificate& a = Certs[i];
  const DomainsCertificate& b = Certs[j];
  if (!sameDomains(a.Domains, b.Domains)) {
    if (a.Domains.Main != b.Domains.Main) {
      return a.Domains.Main < b.Domains.Main;
    }
    return sanText(a.Domains) < sanText(b.Domains);
  }
  // The later expiry sorts first: of two equal domains with 80 and 10 days left, the 80-day entry
  // leads and is the one removeDuplicates keeps.
  return expiry(a) > expiry(b);
}

// Takes no lock itself; Init calls it with the write lock held.
void DomainsCertificates::removeDuplicates() {
  std::vector<size_t> order(Certs.size());
  for (size_t i = 0; i < order.size(); i++) {
    order[i] = i;
  }
  // Less takes positions in Certs, so the indices are sorted while the entries stay put, and the
  // entries are moved afterwards.
  std::stable_sort(order.begin(), order.end(), [this](size_t i, size_t j) { return Less(i, j); });
  reflect::List<DomainsCertificate> sorted;
  // Carries the nil mark over, so that sorting does not turn an unset list into an empty one.
  sorted.SetNil(Certs.IsNil());
  for (size_t i : order) {
    sorted.push_back(std::move(Certs[i]));
  }
  Certs = std::move(sorted);
  for (size_t i = 0; i < Certs.size(); i++) {
    for (size_t j = i + 1; j < Certs.size();) {
      if (!sameDomains(Certs[i].Domains, Certs[j].Domains)) {
        j++;
        continue;
      }
      log::Warnf("Remove duplicate cert: %+v, expiration :%s", Certs[j].Domains,
                 Certs[j].tlsCert ? base::FormatTime(asTime(Certs[j].tlsCert->Leaf().NotAfter))
                                  : std::string("unknown"));
      // The next entry slides into position j, so j is not advanced after an erase.
      Certs.erase(Certs.begin() + static_cast<std::ptrdiff_t>(j));
    }
  }
}

base::Status DomainsCertificates::Init() {
  std::unique_lock guard(lock.mutex);
  removeEmpty();
  std::optional<base::Error> first;
  for (DomainsCertificate& c : Certs) {
    auto pair = loadPair(c.Certificate->Certificate, c.Certificate->PrivateKey);
    if (!pair) {
      log::Errorf("Unable to load the certificate of the domains %+v: %v", c.Domains, pair.error());
      // Drops a pair left from an earlier load, so the entry does not go on serving a certificate
      // that differs from its bytes.
      c.tlsCert = nullptr;
      if (!first) {
        first = pair.error();
      }
      continue;
    }
    c.tlsCert = std::move(*pair);
  }
  // Runs after loading because the expiry is read from the loaded leaf; before that, duplicates
  // without pairs would all tie.
  removeDuplicates();
  if (first) {
    return *first;
  }
  return base::Ok();
}

base::Status DomainsCertificates::renewCertificates(const acme::Certificate& cert,
                                                    const types::Domain& domain) {
  std::unique_lock guard(lock.mutex);
  for (DomainsCertificate& c : Certs) {
    if (!sameDomains(c.Domains, domain)) {
      continue;
    }
    // The new pair is loaded before the entry is touched, so a failure leaves the old certificate
    // in use.
    auto pair = loadPair(cert.Certificate, cert.PrivateKey);
    if (!pair) {
      return pair.error();
    }
    c.Certificate = cert;
    c.tlsCert = std::move(*pair);
    return base::Ok();
  }
  return base::Errorf("certificate to renew not found for domain %s", domain.Main);
}

base::Result<DomainsCertificate*> DomainsCertificates::addCertificateForDomains(
    const acme::Certificate& cert, const types::Domain& domain) {
  std::unique_lock guard(lock.mutex);
  auto pair = loadPair(cert.Certificate, cert.PrivateKey);
  if (!pair) {
    return pair.error();
  }
  // Marks the list as set before the first entry goes in.
  Certs.SetNil(false);
  Certs.push_back(DomainsCertificate{domain, cert, std::move(*pair)});
  // Points at the entry inside Certs, not at a copy.
  return &Certs.back();
}

http::CertificatePtr DomainsCertificates::getCertificateForDomain(
    std::string_view serverName) const {
  std::shared_lock guard(lock.mutex);
  // Names starting with "*." go through MatchDomain, and any name also matches when it equals the
  // server name byte for byte.
  auto matches = [serverName](std::string_view name) {
    return (name.starts_with("*.") && types::MatchDomain(serverName, name)) || name == serverName;
  };
  // List order decides: an earlier wildcard entry is returned before a later entry with the exact
  // name.
  for (const DomainsCertificate& c : Certs) {
    if (!c.tlsCert) {
      continue;
    }
    if (!c.Domains.Main.empty() && matches(c.Domains.Main)) {
      return c.tlsCert;
    }
    for (const std::string& san : c.Domains.SANs) {
      if (matches(san)) {
        return c.tlsCert;
      }
    }
  }
  return nullptr;
}

std::optional<DomainsCertificate> DomainsCertificates::exists(const types::Domain& domain) const {
  std::shared_lock guard(lock.mutex);
  for (const DomainsCertificate& c : Certs) {
    if (sameDomains(c.Domains, domain)) {
      // Returns a copy, which the caller can read after the lock is released.
      return c;
    }
  }
  return std::nullopt;
}

std::map<std::string, http::CertificatePtr> DomainsCertificates::toDomainsMap() {
  // Exclusive although it looks like a read, because the SANs are sorted in place. Later calls to
  // exists or renewCertificates compare against the sorted order.
  std::unique_lock guard(lock.mutex);
  std::map<std::string, http::CertificatePtr> out;
  for (DomainsCertificate& c : Certs) {
    std::string key = c.Domains.Main;
    if (!c.Domains.SANs.empty()) {
      std::sort(c.Domains.SANs.begin(), c.Domains.SANs.end());
      for (const std::string& san : c.Domains.SANs) {
        // Main "a" with SANs c, a, b gives the key "a,b,c"; the SAN equal to the main name is not
        // repeated.
        if (san != c.Domains.Main) {
          key += "," + san;
        }
      }
    }
    if (c.tlsCert) {
      // Entries whose SANs differ just in order share a key, and the last of them in the list
      // wins.
      out[key] = c.tlsCert;
    }
  }
  return out;
}

base::Status Account::Init() {
  // A load error in the list ends Init here, before the registration check and the challenge
  // certificates.
  if (auto st = DomainsCertificate.Init(); !st) {
    return st;
  }
  if (auto st = RemoveAccountV1Values(); !st) {
    log::Errorf("Unable to remove ACME Account V1 values during account initialization: %v",
                st.error());
  }
  for (auto& [domain, cert] : ChallengeCerts) {
    // Pairs already in memory are kept, so a repeated Init loads just the missing ones.
    if (cert.certificate) {
      continue;
    }
    auto pair = loadPair(cert.Certificate, cert.PrivateKey);
    if (!pair) {
      return pair.error();
    }
    cert.certificate = std::move(*pair);
  }
  return base::Ok();
}

clients::acme::PrivateKey Account::GetPrivateKey() const {
  auto key = clients::acme::PrivateKey::FromPKCS1DER(textOf(PrivateKey));
  if (!key) {
    log::Errorf("Cannot unmarshall private key %+v", key.error());
    return {};
  }
  return *key;
}

base::Status Account::RemoveAccountV1Values() {
  if (Registration && provider::acme::IsV1AccountURI(Registration->URI)) {
    reset();
  }
  return base::Ok();
}

void Account::reset() {
  log::Debug("Reset ACME account object.");
  Email.clear();
  Registration.reset();
  PrivateKey = reflect::Bytes();
}

base::Result<Account> NewAccount(std::string_view email, reflect::List<DomainsCertificate> certs,
                                 std::string_view keyType) {
  auto fresh = provider::acme::NewAccount(email, keyType);
  if (!fresh) {
    return fresh.error();
  }
  Account a;
  a.Email = std::string(email);
  a.PrivateKey = std::move(fresh->PrivateKey);
  a.KeyType = std::move(fresh->KeyType);
  a.DomainsCertificate.Certs = std::move(certs);
  // One given certificate that does not load makes the whole creation fail, although the list's
  // Init goes on past it.
  if (auto st = a.DomainsCertificate.Init(); !st) {
    return st.error();
  }
  // An empty map is encoded as {}, an unset one as null; HTTPChallenge stays unset.
  a.ChallengeCerts = reflect::Map<ChallengeCert>::Empty();
  return a;
}

}  // namespace korvane::acme
