// The HTTP-01 and TLS-ALPN-01 challenge providers of the key-value cluster mode: they keep the
// challenge data in the shared account document, so that every node that shares the store can
// answer the CA, whichever node asked for the certificate.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "korvane/acme/account.h"
#include "korvane/cluster/datastore.h"
#include "platform/base/atomic_shared_ptr.h"
#include "platform/base/duration.h"
#include "platform/clients/acme/challenge.h"
#include "platform/http/core/handler.h"

namespace korvane::acme {

// How long a look-up waits for a challenge that is not there yet: an HTTP-01 token, or a
// TLS-ALPN-01 certificate this node is presenting.
inline constexpr base::Duration kChallengeLookupWait = std::chrono::seconds(60);

class challengeHTTPProvider final : public clients::acme::ChallengeProvider {
 public:
  explicit challengeHTTPProvider(std::shared_ptr<cluster::Store<Account>> store)
      : store_(std::move(store)) {}

  base::Status Present(const std::string& domain, const std::string& token,
                       const std::string& keyAuthorization) override;
  base::Status CleanUp(const std::string& domain, const std::string& token,
                       const std::string& keyAuthorization) override;

  // The key authorization stored for the token and domain, looked for again with back-off on
  // the calling coroutine's timers until `LookupWait` has passed (the datastore's watch brings
  // other nodes' writes meanwhile); empty bytes when none came, at once when the account, read
  // again from the store, has no challenge map at all. The reads run off the worker.
  http::Task<reflect::Bytes> getTokenValue(std::string token, std::string domain);

  base::Duration LookupWait = kChallengeLookupWait;

 private:
  std::shared_ptr<cluster::Store<Account>> store_;
  std::shared_mutex lock_;  // orders this node's Present and CleanUp
};

class challengeTLSProvider final : public clients::acme::ChallengeProvider {
 public:
  explicit challengeTLSProvider(std::shared_ptr<cluster::Store<Account>> store)
      : store_(std::move(store)), index_(std::make_shared<const Index>()) {}

  base::Status Present(const std::string& domain, const std::string& token,
                       const std::string& keyAuthorization) override;
  base::Status CleanUp(const std::string& domain, const std::string& token,
                       const std::string& keyAuthorization) override;

  // Rebuilds the index of challenge certificates from the datastore's live document. The
  // manager calls it after every change notice (another node's Present or CleanUp), Present
  // and CleanUp after their own commits.
  void Refresh();

  // The challenge certificate one of whose DNS names is `serverName` (the handshake's, in
  // canonical form), from the index: a read of memory, null for every name without a pending
  // challenge. Any client can offer "acme-tls/1" with any name, so a miss never waits.
  http::CertificatePtr Find(std::string_view serverName) const;
  // Whether this node is presenting the challenge of `serverName` right now: its certificate
  // is on the way to the store.
  bool Presenting(std::string_view serverName) const;
  // Find, after waiting (up to LookupWait) for a Present of this node for the name to commit.
  // It blocks: the handshake calls it off its worker, and only for a name that is Presenting.
  http::CertificatePtr getCertificate(std::string_view serverName);

  base::Duration LookupWait = kChallengeLookupWait;

 private:
  // DNS name -> the loaded challenge certificate that carries it.
  using Index = std::map<std::string, http::CertificatePtr, std::less<>>;

  std::shared_ptr<cluster::Store<Account>> store_;
  std::shared_mutex lock_;  // orders this node's Present and CleanUp

  std::mutex refreshMutex_;  // one rebuild at a time, each from the document of its moment
  // The pairs of the last rebuild by domain, with the PEM they were parsed from: a rebuild
  // parses only what changed.
  std::map<std::string, std::pair<reflect::Bytes, http::CertificatePtr>> parsed_;
  base::AtomicSharedPtr<const Index> index_;

  mutable std::mutex presentingMutex_;
  std::condition_variable presented_;
  std::multiset<std::string, std::less<>> presenting_;  // domains between Present and its commit
};

// The RFC 8737 certificate of a TLS-ALPN-01 challenge, with its loaded pair.
base::Result<ChallengeCert> tlsALPN01ChallengeCert(std::string_view domain,
                                                   std::string_view keyAuthorization);

}  // namespace korvane::acme
