/*
 * Chooses the certificate for a TLS handshake and remembers the choice by name. GetBestCertificate
 * normalises the name, asks the cache, and on a miss scans the dynamic and then the static map
 * before handing its choice to the cache together with the generation it read beforehand. One
 * shared mutex covers the cache's entries, purge time and generation, and the functions ending in
 * Locked expect their caller to hold it exclusively. A reload has to replace the maps first and
 * flush afterwards, or a choice from the old maps could be remembered under the new generation.
 */
#include "korvane/tls/certificate_store.h"

#include <mutex>

#include "korvane/log/log.h"
#include "korvane/tls/certificate.h"
#include "korvane/tls/generate/generate.h"
#include "platform/base/net.h"
#include "platform/base/strings.h"

namespace korvane::tls {

namespace {

// Calls fn(piece, cert) for every comma-separated piece of every key of `certs`.
template <class Fn>
void ForEachDomain(const CertificateMap& certs, Fn&& fn) {
  for (const auto& [key, cert] : certs) {
    std::string_view rest = key;
    // Runs at least once, so an empty key yields one empty piece and "a,b" yields "a" and "b". The
    // break must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and
    // loop forever.
    while (true) {
      size_t comma = rest.find(',');
      fn(rest.substr(0, comma), cert);
      if (comma == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(comma + 1);
    }
  }
}

}  // namespace

// Members are initialised in declaration order, so clock_ is already set when nextPurge_ reads it;
// the parameter itself has been moved from by then.
CertificateCache::CertificateCache(base::Duration expiry, base::Duration purgeInterval,
                                   std::shared_ptr<base::Clock> clock, size_t capacity)
    : expiry_(expiry),
      purgeInterval_(purgeInterval),
      clock_(std::move(clock)),
      capacity_(capacity),
      nextPurge_(clock_->Now() + purgeInterval) {}

http::CertificatePtr CertificateCache::Get(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto it = items_.find(name);
  // The bound is inclusive: with a one-hour expiry an entry is gone at exactly 60 minutes. It
  // stays in the map, since the shared lock held here does not permit erasing.
  if (it == items_.end() || clock_->Now() >= it->second.expires) {
    return nullptr;
  }
  return it->second.cert;
}

uint64_t CertificateCache::Generation() const {
  std::shared_lock lock(mutex_);
  return generation_;
}

void CertificateCache::Set(std::string name, http::CertificatePtr cert, uint64_t generation) {
  // Read before the lock is taken, so a clock that itself triggers a Flush, as the store test's
  // does, cannot deadlock on mutex_.
  base::Time now = clock_->Now();
  std::unique_lock lock(mutex_);
  if (generation != generation_) {
    return;  // read from certificates that a reload has replaced since
  }
  SetLocked(std::move(name), std::move(cert), now);
}

void CertificateCache::Set(std::string name, http::CertificatePtr cert) {
  base::Time now = clock_->Now();
  std::unique_lock lock(mutex_);
  SetLocked(std::move(name), std::move(cert), now);
}

void CertificateCache::SetLocked(std::string name, http::CertificatePtr cert, base::Time now) {
  if (now >= nextPurge_) {
    PurgeLocked(now);
  }
  // A name already held may be refreshed even when the cache is full, as that adds no entry. For a
  // new name an early purge first tries to make room from expired entries.
  if (items_.size() >= capacity_ && !items_.contains(name)) {
    PurgeLocked(now);
    if (items_.size() >= capacity_) {
      return;
    }
  }
  items_.insert_or_assign(std::move(name), Item{std::move(cert), now + expiry_});
}

void CertificateCache::PurgeLocked(base::Time now) {
  std::erase_if(items_, [&](const auto& item) { return now >= item.second.expires; });
  nextPurge_ = now + purgeInterval_;
}

void CertificateCache::Flush() {
  std::unique_lock lock(mutex_);
  items_.clear();
  // Raised under the same lock that empties the map, so no Set can slip in between the two steps.
  generation_++;
}

size_t CertificateCache::ItemCount() const {
  std::shared_lock lock(mutex_);
  return items_.size();
}

http::CertificatePtr CertificateStore::GetBestCertificate(
    const http::ClientHelloInfo& hello) const {
  std::string domain = base::strings::ToLower(base::strings::TrimSpace(hello.ServerName));
  if (domain.empty()) {
    std::string_view host;
    if (auto hp = base::net::SplitHostPort(hello.LocalAddr)) {
      host = hp->first;
    } else {
      log::Debugf("Could not split host/port: %v", hp.error());
    }
    domain = std::string(base::strings::TrimSpace(host));
  }
  uint64_t generation = 0;
  if (CertCache) {
    if (auto cached = CertCache->Get(domain)) {
      return cached;
    }
    // Reading this after the maps would let a reload finish in between, and the old certificate
    // would then be stored as current for up to the full expiry.
    generation = CertCache->Generation();
  }
  // Of all matching domains the greatest wins: "*" sorts before every character of a name, so
  // an exact name beats any wildcard and "*.b.c" beats "*.*.c". For an equal domain the later
  // one wins, and static certificates come after dynamic ones.
  std::string_view best;
  http::CertificatePtr chosen;
  auto consider = [&](std::string_view piece, const http::CertificatePtr& cert) {
    if (MatchDomain(domain, piece) && (!chosen || piece >= best)) {
      best = piece;
      chosen = cert;
    }
  };
  auto dynamicCerts = DynamicCerts.Get();
  if (dynamicCerts) {
    ForEachDomain(*dynamicCerts, consider);
  }
  auto staticCerts = StaticCerts.Get();
  if (staticCerts) {
    ForEachDomain(*staticCerts, consider);
  }
  if (chosen && CertCache) {
    CertCache->Set(std::move(domain), chosen, generation);
  }
  return chosen;
}

std::vector<std::string> CertificateStore::GetAllDomains() const {
  std::vector<std::string> domains;
  for (const auto& holder : {&StaticCerts, &DynamicCerts}) {
    if (auto certs = holder->Get()) {
      for (const auto& [key, cert] : *certs) {
        // Keys go in whole and duplicates stay: "*.*.d.e,x.d.e" is one element, and a name in both
        // maps appears twice.
        domains.push_back(key);
      }
    }
  }
  if (auto def = DefaultCertificate.Get()) {
    const auto& leaf = def->Leaf();
    if (!leaf.CommonName.empty()) {
      domains.push_back(leaf.CommonName);
    }
    domains.insert(domains.end(), leaf.DNSNames.begin(), leaf.DNSNames.end());
  }
  return domains;
}

bool CertificateStore::ContainsCertificates() const {
  return StaticCerts.Get() != nullptr || DynamicCerts.Get() != nullptr;
}

void CertificateStore::ResetCache() {
  if (CertCache) {
    CertCache->Flush();
  }
}

std::shared_ptr<CertificateStore> NewCertificateStore(std::shared_ptr<base::Clock> clock) {
  auto store = std::make_shared<CertificateStore>();
  store->CertCache = std::make_shared<CertificateCache>(std::chrono::hours(1),
                                                        std::chrono::minutes(10), std::move(clock));
  return store;
}

base::Result<http::CertificatePtr> EntryPointDefaultCertificate(std::string_view entryPoint) {
  static std::mutex mu;
  static std::map<std::string, http::CertificatePtr, std::less<>> generated;
  // Held during generation too, so two first calls for one entry point cannot end up with
  // different certificates; calls for other entry points wait as well.
  std::lock_guard lock(mu);
  if (auto it = generated.find(entryPoint); it != generated.end()) {
    return it->second;
  }
  auto cert = generate::DefaultCertificate();
  if (!cert) {
    return cert.error();
  }
  generated.emplace(std::string(entryPoint), *cert);
  return *cert;
}

}  // namespace korvane::tls
