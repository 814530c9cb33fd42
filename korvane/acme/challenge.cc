#include "korvane/acme/challenge.h"

#include <algorithm>
#include <mutex>

#include "korvane/log/log.h"
#include "korvane/provider/acme/token_wait.h"
#include "korvane/safe/routine.h"
#include "platform/base/backoff.h"
#include "platform/clients/acme/keys.h"

namespace korvane::acme {

namespace {

// Begins a transaction, lets `change` change the account, commits.
base::Status inTransaction(cluster::Store<Account>& store,
                           const std::function<void(Account&)>& change) {
  auto begun = store.Begin();
  if (!begun) {
    return begun.error();
  }
  change(*begun->Object);
  return begun->Tx->Commit(std::move(begun->Object));
}

// The live document, read again from the store when it lacks what `has` asks for: the CA may
// ask this node before the watch has brought another node's first challenge.
std::shared_ptr<const Account> latest(cluster::Store<Account>& store,
                                      const std::function<bool(const Account&)>& has) {
  std::shared_ptr<const Account> account = store.Get();
  if (account && has(*account)) {
    return account;
  }
  auto loaded = store.Load();
  return loaded ? *loaded : account;
}

reflect::Bytes bytesOf(std::string_view s) {
  return reflect::Bytes(std::vector<uint8_t>(s.begin(), s.end()));
}

}  // namespace

base::Status challengeHTTPProvider::Present(const std::string& domain, const std::string& token,
                                            const std::string& keyAuthorization) {
  log::Debugf("Challenge Present %s", domain);
  std::unique_lock guard(lock_);
  return inTransaction(*store_, [&](Account& account) {
    account.HTTPChallenge.SetNil(false);
    auto& domains = account.HTTPChallenge[token];
    domains.SetNil(false);
    domains[domain] = bytesOf(keyAuthorization);
  });
}

base::Status challengeHTTPProvider::CleanUp(const std::string& domain, const std::string& token,
                                            const std::string& /*keyAuthorization*/) {
  log::Debugf("Challenge CleanUp %s", domain);
  std::unique_lock guard(lock_);
  return inTransaction(*store_, [&](Account& account) {
    auto t = account.HTTPChallenge.find(token);
    if (t == account.HTTPChallenge.end()) {
      return;
    }
    t->second.erase(domain);
    if (t->second.empty()) {
      account.HTTPChallenge.erase(t);
    }
  });
}

http::Task<reflect::Bytes> challengeHTTPProvider::getTokenValue(std::string token,
                                                                std::string domain) {
  log::Debugf("Looking for an existing ACME challenge for token %v...", token);
  // Each look reads the datastore's snapshot of the moment; no lock is held across the waits.
  provider::acme::TokenLookup lookup = [&]() -> base::Result<std::optional<reflect::Bytes>> {
    std::shared_ptr<const Account> account =
        latest(*store_, [](const Account& a) { return !a.HTTPChallenge.IsNil(); });
    if (!account || account->HTTPChallenge.IsNil()) {
      return std::optional<reflect::Bytes>();
    }
    if (auto t = account->HTTPChallenge.find(token); t != account->HTTPChallenge.end()) {
      if (auto d = t->second.find(domain); d != t->second.end()) {
        return std::optional<reflect::Bytes>(d->second);
      }
    }
    return base::Errorf("cannot find challenge for token %v", token);
  };
  reflect::Bytes value = co_await provider::acme::WaitForTokenValue(std::move(lookup), LookupWait);
  co_return value;
}

base::Result<ChallengeCert> tlsALPN01ChallengeCert(std::string_view domain,
                                                   std::string_view keyAuthorization) {
  auto made = clients::acme::TLSALPN01ChallengeCert(domain, keyAuthorization);
  if (!made) {
    return made.error();
  }
  ChallengeCert cert;
  cert.Certificate = bytesOf(made->CertPEM);
  cert.PrivateKey = bytesOf(made->KeyPEM);
  auto pair = loadPair(cert.Certificate, cert.PrivateKey);
  if (!pair) {
    return pair.error();
  }
  cert.certificate = std::move(*pair);
  return cert;
}

base::Status challengeTLSProvider::Present(const std::string& domain, const std::string& token,
                                           const std::string& keyAuthorization) {
  log::Debugf("Challenge Present %s", domain);
  auto cert = tlsALPN01ChallengeCert(domain, keyAuthorization);
  if (!cert) {
    return cert.error();
  }
  std::unique_lock guard(lock_);
  return inTransaction(*store_, [&](Account& account) {
    account.ChallengeCerts.SetNil(false);
    account.ChallengeCerts[domain] = std::move(*cert);
  });
}

base::Status challengeTLSProvider::CleanUp(const std::string& domain, const std::string& token,
                                           const std::string& keyAuthorization) {
  log::Debugf("Challenge CleanUp %s", domain);
  std::unique_lock guard(lock_);
  return inTransaction(*store_, [&](Account& account) { account.ChallengeCerts.erase(domain); });
}

http::CertificatePtr challengeTLSProvider::getCertificate(std::string_view serverName) {
  log::Debugf("Looking for an existing ACME challenge for %s...", serverName);
  if (serverName.ends_with(".acme.invalid")) {
    return nullptr;
  }
  std::shared_lock guard(lock_);
  if (auto account = latest(*store_, [](const Account& a) { return !a.ChallengeCerts.IsNil(); });
      !account || account->ChallengeCerts.IsNil()) {
    return nullptr;
  }
  http::CertificatePtr found;
  auto attempt = [&]() -> base::Status {
    // The snapshot of the moment, which the watch replaces when another node commits. Its
    // certificates are parsed here: the shared snapshot itself is never changed.
    std::shared_ptr<const Account> account = store_->Get();
    for (const auto& [domain, cert] : account->ChallengeCerts) {
      http::CertificatePtr pair = cert.certificate;
      if (!pair) {
        auto loaded = loadPair(cert.Certificate, cert.PrivateKey);
        if (!loaded) {
          continue;
        }
        pair = std::move(*loaded);
      }
      const auto& names = pair->Leaf().DNSNames;
      if (std::find(names.begin(), names.end(), serverName) != names.end()) {
        found = std::move(pair);
        return base::Ok();
      }
    }
    return base::Errorf("cannot find challenge cert for domain %s", serverName);
  };
  auto backOff = base::NewExponentialBackOff();
  backOff.MaxElapsedTime = LookupWait;
  auto st = base::RetryNotify(
      safe::OperationWithRecover(attempt), backOff,
      [](const base::Error& err, base::Duration wait) {
        log::Errorf("Error getting cert: %v, retrying in %s", err, base::FormatDuration(wait));
      },
      base::Background());
  if (!st) {
    log::Errorf("Error getting cert: %v", st.error());
    return nullptr;
  }
  return found;
}

}  // namespace korvane::acme
