// The ACME store of a data node: everything in memory. The challenge controllers fill its
// challenge tables wholesale; the node's challenge route and TLS-ALPN certificate getter read
// them.
#pragma once

#include <shared_mutex>

#include "korvane/provider/acme/provider.h"

namespace quorvessa::provider {

namespace acme = korvane::provider::acme;

class MemoryStore final : public acme::Store {
 public:
  base::Status AddTLSChallenge(std::string_view domain, const acme::Certificate& cert) override;
  base::Result<std::optional<acme::Account>> GetAccount() override;
  base::Result<reflect::List<std::optional<acme::Certificate>>> GetCertificates() override;
  base::Result<reflect::Bytes> GetHTTPChallengeToken(std::string_view token,
                                                     std::string_view domain) override;
  base::Result<std::optional<acme::Certificate>> GetTLSChallenge(std::string_view domain) override;
  base::Status RemoveHTTPChallengeToken(std::string_view token, std::string_view domain) override;
  base::Status RemoveTLSChallenge(std::string_view domain) override;
  base::Status SaveAccount(const acme::Account& account) override;
  base::Status SaveCertificates(
      const reflect::List<std::optional<acme::Certificate>>& certs) override;
  base::Status SetHTTPChallengeToken(std::string_view token, std::string_view domain,
                                     const reflect::Bytes& keyAuth) override;

  // Replace the whole token table (token -> domain -> key authorisation) or domain table.
  void SetAllHTTPChallengeTokens(reflect::Map<reflect::Map<reflect::Bytes>> tokens);
  void SetAllTLSALPNChallenge(reflect::Map<std::optional<acme::Certificate>> challenges);

 private:
  acme::StoredData storedData;
  // Guards the two challenge tables; the account and certificates are not used on data nodes
  // and go without it.
  std::shared_mutex lock;
};

}  // namespace quorvessa::provider
