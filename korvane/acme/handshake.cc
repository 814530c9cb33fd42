// The manager in TLS handshakes (challenge, provided, stored and on-demand certificates) and the
// Host-rule job with its choice of the names no certificate covers yet.
#include <algorithm>

#include "korvane/acme/acme.h"
#include "korvane/acme/manager.h"
#include "korvane/log/log.h"
#include "korvane/provider/acme/domains.h"
#include "korvane/types/dynamic.h"
#include "platform/base/backoff.h"
#include "platform/base/strings.h"
#include "platform/clients/acme/challenge.h"

namespace korvane::acme {

namespace {

bool offers(const http::ClientHelloInfo& hello, std::string_view proto) {
  return std::find(hello.SupportedProtos.begin(), hello.SupportedProtos.end(), proto) !=
         hello.SupportedProtos.end();
}

// The certificate of the first key of `certs` one of whose names covers `name`.
http::CertificatePtr searchProvidedCertificateForDomains(const std::string& name,
                                                         const tls::CertificateMap& certs) {
  // A key can list several names, split at commas: with the key "a.example,b.example", a request
  // for b.example fails on the first part, matches the second and returns that key's certificate.
  for (const auto& [key, cert] : certs) {
    for (const auto& part : base::strings::Split(key, ",")) {
      if (types::MatchDomain(name, part)) {
        log::Debugf("Domain %q checked by provided certificate %q", name, key);
        return cert;
      }
    }
  }
  return nullptr;
}

}  // namespace

// Tries the challenge certificates first, then falls back to lookup with the name in canonical
// form. Work that can block is handed to SuspendHandshake instead of being done here.
base::Result<http::CertificatePtr> Manager::getCertificate(const http::ClientHelloInfo& hello) {
  std::string name = types::CanonicalDomain(hello.ServerName);
  // Only the validator, which offers nothing but "acme-tls/1" (RFC 8737 section 3), gets a
  // challenge certificate. Any client can offer it with any name: the look-up is a read of
  // memory, and it waits (off the worker) only while this node presents that very name.
  std::shared_ptr<challengeTLSProvider> challenges;
  if (offers(hello, clients::acme::ACMETLS1Protocol)) {
    challenges = tlsProvider_.Load();
  }
  if (challenges) {
    if (auto cert = challenges->Find(name)) {
      log::Debugf("ACME got challenge %s", name);
      return cert;
    }
    if (challenges->Presenting(name)) {
      // The suspended handshake holds the manager weakly, so it does not prolong its life; a
      // manager gone by then means no certificate. The provider is held strongly and stays usable
      // while the callback waits.
      std::weak_ptr<Manager> weak = weak_from_this();
      return http::SuspendHandshake(
          [weak, challenges, name]() -> base::Result<http::CertificatePtr> {
            auto m = weak.lock();
            if (!m) {
              return http::CertificatePtr();
            }
            if (auto cert = challenges->getCertificate(name)) {
              log::Debugf("ACME got challenge %s", name);
              return cert;
            }
            // The callback already runs off the worker, so lookup is told to load on demand
            // directly and not suspend a second time.
            return m->lookup(name, true);
          });
    }
  }
  return lookup(name, false);
}

// Searches from cheapest to dearest: provided certificates, the loaded account, then an on-demand
// request. A null certificate without an error means that none was found or the name was refused.
base::Result<http::CertificatePtr> Manager::lookup(const std::string& name, bool offWorker) {
  if (auto provided = getProvidedCertificate(name)) {
    return provided;
  }
  if (auto account = loaded_.Load()) {
    if (auto cert = account->DomainsCertificate.getCertificateForDomain(name)) {
      log::Debugf("ACME got domain cert %s", name);
      return cert;
    }
  }
  if (settings_->OnDemand) {
    // Runs before a request is started, so a refused name costs no ACME exchange. With no check
    // set, each name passes.
    if (checkOnDemandDomain_ && !checkOnDemandDomain_(name)) {
      return http::CertificatePtr();
    }
    if (offWorker) {
      return loadCertificateOnDemand(name);
    }
    std::weak_ptr<Manager> weak = weak_from_this();
    return http::SuspendHandshake([weak, name]() -> base::Result<http::CertificatePtr> {
      if (auto m = weak.lock()) {
        return m->loadCertificateOnDemand(name);
      }
      return http::CertificatePtr();
    });
  }
  log::Debugf("No certificate found or generated for %s", name);
  return http::CertificatePtr();
}

// A match in providedCerts_ wins over the dynamic certificates, which are searched when it has
// none.
http::CertificatePtr Manager::getProvidedCertificate(const std::string& name) const {
  log::Debugf("Looking for provided certificate to validate %s...", name);
  http::CertificatePtr cert = searchProvidedCertificateForDomains(name, providedCerts_);
  if (!cert && dynamicCerts_) {
    if (auto dynamic = dynamicCerts_->DynamicCerts.Get()) {
      cert = searchProvidedCertificateForDomains(name, *dynamic);
    }
  }
  if (!cert) {
    log::Debugf("No provided certificate found for domains %s, get ACME certificate.", name);
  }
  return cert;
}

base::Result<http::CertificatePtr> Manager::loadCertificateOnDemand(const std::string& serverName) {
  std::string name = types::CanonicalDomain(serverName);
  // Looked up again because the certificate may have been loaded between the first look-up and the
  // start of this callback.
  if (auto account = loaded_.Load()) {
    if (auto cert = account->DomainsCertificate.getCertificateForDomain(name)) {
      return cert;
    }
  }
  auto cert = getDomainsCertificates({name});
  if (!cert) {
    return cert.error();
  }
  log::Debugf("Got certificate on demand for domain %s", name);
  // Begun after the certificate has been obtained, so the transaction is not open during the ACME
  // exchange. A failure before Commit leaves the addition uncommitted.
  auto begun = store_->Begin();
  if (!begun) {
    return begun.error();
  }
  types::Domain domain;
  domain.Main = name;
  auto added = begun->Object->DomainsCertificate.addCertificateForDomains(*cert, domain);
  if (!added) {
    return added.error();
  }
  http::CertificatePtr pair = (*added)->tlsCert;
  if (auto st = begun->Tx->Commit(begun->Object); !st) {
    return st.error();
  }
  return pair;
}

// Runs in a fixed order: validate the names, wait for the client, drop covered names, mark the
// rest as in progress, obtain one certificate for them and commit it. A failure is logged and ends
// the job, since nothing is returned to the caller.
void Manager::hostRuleJob(const std::vector<std::string>& domains) {
  log::Debugf("LoadCertificateForDomains %v...", domains);
  types::Domain asked;
  asked.Set(domains);
  auto valid = getValidDomains(asked, false);
  if (!valid) {
    log::Errorf("Error getting valid domain: %v", valid.error());
    return;
  }
  auto backOff = base::NewExponentialBackOff();
  // Bounds the wait: once ClientWait has passed without a client, the job gives up.
  backOff.MaxElapsedTime = Timings.ClientWait;
  auto waited = base::RetryNotify(
      [this]() -> base::Status {
        if (!client_.Load()) {
          return base::NewError("ACME client still not built");
        }
        return base::Ok();
      },
      backOff,
      [](const base::Error& err, base::Duration wait) {
        log::Errorf("Error getting ACME client: %v, retrying in %s", err,
                    base::FormatDuration(wait));
      },
      base::Background());
  if (!waited) {
    log::Errorf("Error getting ACME client: %v", waited.error());
    return;
  }
  // The datastore's own copy: it holds what the previous job committed, which the change
  // notice may not have brought yet.
  auto current = std::make_shared<Account>(*store_->Get());
  (void)current->Init();
  std::vector<std::string> unchecked = getUncheckedDomains(*valid, current);
  if (unchecked.empty()) {
    return;
  }
  {
    // Marks the names so that getUncheckedDomains treats them as covered for other jobs. The lock
    // ends with this block, before the long request, because holding it would block those jobs.
    std::unique_lock lock(resolvingDomainsMutex_);
    resolvingDomains_.insert(unchecked.begin(), unchecked.end());
  }
  // Unmarks the names on each return below, failed or not; a name left behind would be skipped by
  // later jobs. On success this comes after the commit. It refers to `unchecked`, which is
  // declared earlier and so destroyed later.
  struct release {
    ~release() {
      std::unique_lock lock(m.resolvingDomainsMutex_);
      for (const auto& n : names) {
        m.resolvingDomains_.erase(n);
      }
    }
    Manager& m;
    const std::vector<std::string>& names;
  } onExit{*this, unchecked};

  auto cert = getDomainsCertificates(unchecked);
  if (!cert) {
    log::Errorf("Error getting ACME certificates %+v : %v", unchecked, cert.error());
    return;
  }
  log::Debugf("Got certificate for domains %+v", unchecked);
  auto begun = store_->Begin();
  if (!begun) {
    log::Errorf("Error creating transaction %+v : %v", unchecked, begun.error());
    return;
  }
  types::Domain domain;
  domain.Set(unchecked);
  if (auto added = begun->Object->DomainsCertificate.addCertificateForDomains(*cert, domain);
      !added) {
    log::Errorf("Error adding ACME certificates %+v : %v", unchecked, added.error());
    return;
  }
  if (auto st = begun->Tx->Commit(begun->Object); !st) {
    log::Errorf("Error Saving ACME account %+v: %v", describeAccount(*begun->Object), st.error());
  }
}

// Gathers the names already covered, in progress or configured, and returns the rest in the order
// given. It takes resolvingDomainsMutex_ itself, so the caller must not hold it.
std::vector<std::string> Manager::getUncheckedDomains(const std::vector<std::string>& domains,
                                                      const std::shared_ptr<Account>& account) {
  std::shared_lock lock(resolvingDomainsMutex_);
  log::Debugf("Looking for provided certificate to validate %s...", domains);
  // Just the keys matter in the end, so a null value serves as well as a certificate.
  std::map<std::string, http::CertificatePtr> known(providedCerts_.begin(), providedCerts_.end());
  if (dynamicCerts_) {
    if (auto dynamic = dynamicCerts_->DynamicCerts.Get()) {
      known.insert(dynamic->begin(), dynamic->end());
    }
  }
  if (account) {
    for (auto& [key, cert] : account->DomainsCertificate.toDomainsMap()) {
      known[key] = cert;
    }
  }
  for (const auto& n : resolvingDomains_) {
    known.emplace(n, nullptr);
  }
  // Names from the settings count as covered even before they have a certificate, so a Host-rule
  // job does not request them.
  for (const types::Domain& d : settings_->Domains) {
    for (const auto& n : d.ToStrArray()) {
      known[n] = nullptr;
    }
  }
  std::vector<std::string> keys;
  keys.reserve(known.size());
  for (const auto& [key, cert] : known) {
    keys.push_back(key);
  }
  std::vector<std::string> out;
  // With a.example known and b.example not, asking for both returns b.example alone.
  for (const auto& d : domains) {
    if (!provider::acme::isDomainAlreadyChecked(d, keys)) {
      out.push_back(d);
    }
  }
  if (!out.empty()) {
    log::Debugf("Domains %q need ACME certificates generation for domains %q.", domains,
                base::strings::Join(out, ","));
  } else {
    log::Debugf("No ACME certificate to generate for domains %q.", domains);
  }
  return out;
}

}  // namespace korvane::acme
