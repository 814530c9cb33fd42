// The ACME store of control nodes: the account is the cluster's current account, the
// certificates are that account's certificate secrets, and every pending challenge is published
// to the data nodes as a challenge service, the store waiting until the layer has rolled it out
// before the engine's provider tells the CA to validate.
#pragma once

#include <memory>
#include <mutex>

#include "korvane/provider/acme/provider.h"
#include "pkg/acme/acme.h"
#include "pkg/api/core/quorvessa.h"

namespace quorvessa::provider {

namespace acme = korvane::provider::acme;

class ClusterStore final : public acme::Store {
 public:
  explicit ClusterStore(std::shared_ptr<core::Quorvessa> q);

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

  // Replaces the installed certificate list.
  void SetCertificates(reflect::List<std::optional<acme::Certificate>> certs);

  // How long each roll-out is waited for.
  base::Duration rolloutTimeout = std::chrono::seconds(600);

 private:
  // Publishes, then waits for the listed services in order; the messages name each step.
  base::Status publishAndWait(const std::function<base::Status()>& publish,
                              std::string_view publishFailed,
                              std::vector<std::pair<std::string_view, std::string_view>> waits);

  std::shared_ptr<core::Quorvessa> quorvessa;
  acme::StoredData storedData;
  // Held across every publication and its waits; taken before the facade's lock.
  std::mutex lock;
  std::shared_ptr<quorvessa::acme::ClientAdapter> adapter_;
  quorvessa::acme::AccountManager acmeAccounts;
  quorvessa::acme::CertificateManager acmeCerts;
};

}  // namespace quorvessa::provider
