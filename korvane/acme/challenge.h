// The HTTP-01 and TLS-ALPN-01 challenge providers of the key-value cluster mode: they keep the
// challenge data in the shared account document, so that every node that shares the store can
// answer the CA, whichever node asked for the certificate.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "korvane/acme/account.h"
#include "korvane/cluster/datastore.h"
#include "platform/base/duration.h"
#include "platform/clients/acme/challenge.h"
#include "platform/http/core/handler.h"

namespace korvane::acme {

// How long a look-up waits for a challenge that is not there yet.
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
  // again from the store, has no challenge map at all.
  http::Task<reflect::Bytes> getTokenValue(std::string token, std::string domain);

  base::Duration LookupWait = kChallengeLookupWait;

 private:
  std::shared_ptr<cluster::Store<Account>> store_;
  std::shared_mutex lock_;  // orders this node's Present and CleanUp
};

class challengeTLSProvider final : public clients::acme::ChallengeProvider {
 public:
  explicit challengeTLSProvider(std::shared_ptr<cluster::Store<Account>> store)
      : store_(std::move(store)) {}

  base::Status Present(const std::string& domain, const std::string& token,
                       const std::string& keyAuthorization) override;
  base::Status CleanUp(const std::string& domain, const std::string& token,
                       const std::string& keyAuthorization) override;

  // The challenge certificate one of whose DNS names is `serverName` (the handshake's, in
  // canonical form), looked for again with back-off until `LookupWait` has passed; null when
  // none came, at once when the account (read again from the store) has no challenge
  // certificates at all or the name is
  // one of the "*.acme.invalid" ones, which no stored certificate carries. It blocks: the
  // handshake calls it off its worker, and only when the client offers "acme-tls/1".
  http::CertificatePtr getCertificate(std::string_view serverName);

  base::Duration LookupWait = kChallengeLookupWait;

 private:
  std::shared_ptr<cluster::Store<Account>> store_;
  std::shared_mutex lock_;  // orders this node's Present and CleanUp against its look-ups
};

// The RFC 8737 certificate of a TLS-ALPN-01 challenge, with its loaded pair.
base::Result<ChallengeCert> tlsALPN01ChallengeCert(std::string_view domain,
                                                   std::string_view keyAuthorization);

}  // namespace korvane::acme
