// The certificate store of one TLS entry point: static certificates (the entry point's own),
// dynamic ones (from the providers, replaced whole on every reload), the default certificate
// and a cache of past choices. Every handshake asks it which certificate best serves the
// client's server name; certificates are parsed once when loaded and shared by all workers.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korvane/safe/safe.h"
#include "platform/base/clock.h"
#include "platform/base/duration.h"
#include "platform/http/server/tls.h"

namespace korvane::tls {

// Domain or domain list ("a.example,b.example") -> certificate.
using CertificateMap = std::map<std::string, http::CertificatePtr>;

// Past certificate choices by server name, each kept for `expiry`; expired entries are purged
// every `purgeInterval` (on the next insertion after it has passed). At most `capacity` entries
// are held: a choice that finds the cache full of live entries is simply not remembered, so
// that handshakes for endless names under a wildcard cannot grow it without bound.
//
// Every Flush starts a new generation. A choice is remembered only with the generation that was
// current when its certificates were read: a handshake that read the certificates before a
// reload cannot put its choice back after the reload's Flush.
class CertificateCache {
 public:
  CertificateCache(base::Duration expiry, base::Duration purgeInterval,
                   std::shared_ptr<base::Clock> clock, size_t capacity = 100000);

  http::CertificatePtr Get(std::string_view name) const;
  // The current generation: read it before the certificates the choice comes from.
  uint64_t Generation() const;
  // Remembers the choice when `generation` is still the current one; dropped otherwise.
  void Set(std::string name, http::CertificatePtr cert, uint64_t generation);
  // Set with the current generation.
  void Set(std::string name, http::CertificatePtr cert);
  // Forgets every choice and starts a new generation.
  void Flush();
  size_t ItemCount() const;

 private:
  struct Item {
    http::CertificatePtr cert;
    base::Time expires;
  };
  void SetLocked(std::string name, http::CertificatePtr cert, base::Time now);
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  void PurgeLocked(base::Time now);

  const base::Duration expiry_;
  const base::Duration purgeInterval_;
  const std::shared_ptr<base::Clock> clock_;
  const size_t capacity_;
  mutable std::shared_mutex mutex_;  // guards items_ and nextPurge_
  std::unordered_map<std::string, Item, NameHash, std::equal_to<>> items_;
  base::Time nextPurge_;
  uint64_t generation_ = 0;  // under mutex_
};

struct CertificateStore {
  // Keyed by the certificate's comma-separated domain list (AppendCertificate).
  safe::Safe<CertificateMap> DynamicCerts;
  // Keyed by one lower-cased name or address.
  safe::Safe<CertificateMap> StaticCerts;
  safe::Safe<http::Certificate> DefaultCertificate;
  std::shared_ptr<CertificateCache> CertCache;  // may be null: no cache
  std::atomic<bool> SniStrict{false};

  // The certificate whose domain best matches the hello's server name (trimmed, lower-cased),
  // or, without a server name, the local address the client connected to: an exact name beats
  // a wildcard, a wildcard with more literal labels beats one with fewer, a static certificate
  // beats a dynamic one for the same domain. Null when nothing matches (not remembered then).
  http::CertificatePtr GetBestCertificate(const http::ClientHelloInfo& hello) const;
  // The keys of the static map, those of the dynamic map, then the default certificate's
  // common name and DNS names.
  std::vector<std::string> GetAllDomains() const;
  // Whether either map has been set (an empty map counts).
  bool ContainsCertificates() const;
  // Forgets every past choice; the reload calls it after replacing the dynamic certificates.
  void ResetCache();
};

// An empty store with a cache keeping choices for an hour, purged every ten minutes.
std::shared_ptr<CertificateStore> NewCertificateStore(
    std::shared_ptr<base::Clock> clock = base::RealClock());

// The generated default certificate of an entry point: made on first use, then the same one for
// the life of the process, so that reloads pay for no new key and clients always see the same
// fallback. A failed generation is returned and tried again on the next call.
base::Result<http::CertificatePtr> EntryPointDefaultCertificate(std::string_view entryPoint);

}  // namespace korvane::tls
