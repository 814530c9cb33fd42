// PLACEHOLDER until the ACME subsystem lands: the static configuration's ACME set-up needs these
// two entry points to exist. The store keeps its data in memory and writes nothing; the format
// conversion does nothing. The ACME developer replaces the bodies.
#include "korvane/provider/acme/local_store.h"

#include <map>
#include <mutex>

namespace korvane::provider::acme {

namespace {

class MemoryStore final : public Store {
 public:
  base::Status AddTLSChallenge(std::string_view domain, const acme::Certificate& cert) override {
    std::lock_guard lock(mu_);
    data_.TLSChallenges[std::string(domain)] = cert;
    return base::Ok();
  }
  base::Result<std::optional<acme::Account>> GetAccount() override {
    std::lock_guard lock(mu_);
    return data_.Account;
  }
  base::Result<reflect::List<std::optional<acme::Certificate>>> GetCertificates() override {
    std::lock_guard lock(mu_);
    return data_.Certificates;
  }
  base::Result<reflect::Bytes> GetHTTPChallengeToken(std::string_view token,
                                                     std::string_view domain) override {
    std::lock_guard lock(mu_);
    auto t = data_.HTTPChallenges.find(token);
    if (t != data_.HTTPChallenges.end()) {
      auto d = t->second.find(domain);
      if (d != t->second.end()) {
        return d->second;
      }
    }
    return base::Errorf("cannot find challenge for token %v", token);
  }
  base::Result<std::optional<acme::Certificate>> GetTLSChallenge(std::string_view domain) override {
    std::lock_guard lock(mu_);
    auto it = data_.TLSChallenges.find(domain);
    if (it == data_.TLSChallenges.end()) {
      return std::optional<acme::Certificate>();
    }
    return it->second;
  }
  base::Status RemoveHTTPChallengeToken(std::string_view token, std::string_view domain) override {
    std::lock_guard lock(mu_);
    auto t = data_.HTTPChallenges.find(token);
    if (t != data_.HTTPChallenges.end()) {
      if (auto d = t->second.find(domain); d != t->second.end()) {
        t->second.erase(d);
      }
    }
    return base::Ok();
  }
  base::Status RemoveTLSChallenge(std::string_view domain) override {
    std::lock_guard lock(mu_);
    if (auto it = data_.TLSChallenges.find(domain); it != data_.TLSChallenges.end()) {
      data_.TLSChallenges.erase(it);
    }
    return base::Ok();
  }
  base::Status SaveAccount(const acme::Account& account) override {
    std::lock_guard lock(mu_);
    data_.Account = account;
    return base::Ok();
  }
  base::Status SaveCertificates(
      const reflect::List<std::optional<acme::Certificate>>& certs) override {
    std::lock_guard lock(mu_);
    data_.Certificates = certs;
    return base::Ok();
  }
  base::Status SetHTTPChallengeToken(std::string_view token, std::string_view domain,
                                     const reflect::Bytes& keyAuth) override {
    std::lock_guard lock(mu_);
    data_.HTTPChallenges[std::string(token)][std::string(domain)] = keyAuth;
    return base::Ok();
  }

 private:
  std::mutex mu_;
  StoredData data_;
};

}  // namespace

std::shared_ptr<Store> NewLocalStore(const std::string& /*path*/) {
  return std::make_shared<MemoryStore>();
}

void ConvertToNewFormat(const std::string& /*path*/) {}

}  // namespace korvane::provider::acme
