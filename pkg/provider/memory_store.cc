/*
 * Keeps the ACME challenge tables, account and certificates in one in-process value behind the
 * acme::Store interface. HTTP challenges form a two-level table, token then domain, and TLS
 * challenges a flat table keyed by domain. Methods that change a challenge table take the lock
 * exclusively and look-ups take it shared, so readers can run side by side but not during a
 * change. A missing HTTP challenge is an error, while a missing TLS challenge is a successful,
 * empty result.
 */
#include "pkg/provider/memory_store.h"

#include <mutex>

#include "platform/base/fmt.h"

namespace quorvessa::provider {

base::Status MemoryStore::AddTLSChallenge(std::string_view domain, const acme::Certificate& cert) {
  std::unique_lock l(lock);
  storedData.TLSChallenges.insert_or_assign(std::string(domain), cert);
  return base::Ok();
}

base::Result<std::optional<acme::Account>> MemoryStore::GetAccount() { return storedData.Account; }

base::Result<reflect::List<std::optional<acme::Certificate>>> MemoryStore::GetCertificates() {
  return storedData.Certificates;
}

base::Result<reflect::Bytes> MemoryStore::GetHTTPChallengeToken(std::string_view token,
                                                                std::string_view domain) {
  // Held until the returned bytes have been copied out of the table, so a concurrent removal or
  // table swap cannot invalidate the iterators in between.
  std::shared_lock l(lock);
  auto t = storedData.HTTPChallenges.find(token);
  if (t == storedData.HTTPChallenges.end()) {
    // This message means the token itself is unknown; the one below means the token exists but not
    // for this domain.
    return base::Errorf("cannot find challenge for token %v", token);
  }
  auto d = t->second.find(domain);
  if (d == t->second.end()) {
    return base::Errorf("cannot find challenge for token %v and domain %q", token, domain);
  }
  return d->second;
}

base::Result<std::optional<acme::Certificate>> MemoryStore::GetTLSChallenge(
    std::string_view domain) {
  std::shared_lock l(lock);
  auto it = storedData.TLSChallenges.find(domain);
  if (it == storedData.TLSChallenges.end()) {
    // Success with nothing in it: callers must test both the result and the optional inside it.
    return std::optional<acme::Certificate>();
  }
  return it->second;
}

base::Status MemoryStore::RemoveHTTPChallengeToken(std::string_view token,
                                                   std::string_view domain) {
  std::unique_lock l(lock);
  auto t = storedData.HTTPChallenges.find(token);
  if (t == storedData.HTTPChallenges.end()) {
    // Removal is idempotent, so an unknown token or domain still gives Ok.
    return base::Ok();
  }
  if (auto d = t->second.find(domain); d != t->second.end()) {
    t->second.erase(d);
  }
  // An empty inner table must not stay behind, or a later look-up would blame the domain instead
  // of the token.
  if (t->second.empty()) {
    storedData.HTTPChallenges.erase(t);
  }
  return base::Ok();
}

base::Status MemoryStore::RemoveTLSChallenge(std::string_view domain) {
  std::unique_lock l(lock);
  if (auto it = storedData.TLSChallenges.find(domain); it != storedData.TLSChallenges.end()) {
    storedData.TLSChallenges.erase(it);
  }
  return base::Ok();
}

base::Status MemoryStore::SaveAccount(const acme::Account& account) {
  storedData.Account = account;
  return base::Ok();
}

base::Status MemoryStore::SaveCertificates(
    const reflect::List<std::optional<acme::Certificate>>& certs) {
  storedData.Certificates = certs;
  return base::Ok();
}

base::Status MemoryStore::SetHTTPChallengeToken(std::string_view token, std::string_view domain,
                                                const reflect::Bytes& keyAuth) {
  std::unique_lock l(lock);
  // The subscript creates the inner table on a token's first domain; setting the same pair again
  // overwrites the key.
  storedData.HTTPChallenges[std::string(token)].insert_or_assign(std::string(domain), keyAuth);
  return base::Ok();
}

void MemoryStore::SetAllHTTPChallengeTokens(reflect::Map<reflect::Map<reflect::Bytes>> tokens) {
  std::unique_lock l(lock);
  // Swapping the table under one exclusive lock means a reader sees the old set or the new one,
  // not a mixture.
  storedData.HTTPChallenges = std::move(tokens);
}

void MemoryStore::SetAllTLSALPNChallenge(
    reflect::Map<std::optional<acme::Certificate>> challenges) {
  std::unique_lock l(lock);
  storedData.TLSChallenges = std::move(challenges);
}

}  // namespace quorvessa::provider
