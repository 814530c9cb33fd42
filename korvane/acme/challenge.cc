/*
 * Publishes ACME challenge answers through the shared account document and looks them up again
 * when the CA connects. Writes on both sides go through one begin, change, commit helper,
 * serialised within a provider by its own lock. The HTTP side reads the document at each look-up
 * and retries until the token shows up. The TLS side turns the document into an in-memory index by
 * DNS name, which Refresh must rebuild after a change before a handshake can see it. A set of
 * names being presented tells a handshake whether waiting is worthwhile.
 */
#include "korvane/acme/challenge.h"

#include <algorithm>
#include <mutex>

#include "korvane/log/log.h"
#include "korvane/provider/acme/token_wait.h"
#include "platform/clients/acme/keys.h"

namespace korvane::acme {

namespace {

// Begins a transaction, lets `change` change the account, commits.
base::Status inTransaction(cluster::Store<Account>& store,
                           const std::function<void(Account&)>& change) {
  // If the transaction cannot begin, `change` never runs; otherwise it runs exactly once, which
  // lets a caller move captured data into the account.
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
  // A failed load falls back to the snapshot, which may be null or still lack what was asked for,
  // so the caller has to check again.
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
    // A nil map means no challenge was ever stored, and getTokenValue gives up at once on it;
    // clearing the mark makes look-ups retry instead.
    account.HTTPChallenge.SetNil(false);
    // One token can serve several domains: presenting "tok" for a.example and then c.example
    // leaves one token entry with two domains, each with its own key authorization.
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
    // A token that is already gone is not an error: the unchanged account is committed.
    if (t == account.HTTPChallenge.end()) {
      return;
    }
    t->second.erase(domain);
    // The token goes with its last domain. With a.example and c.example under "tok", the first
    // clean-up leaves c.example and the second removes "tok"; the outer map stays non-nil.
    if (t->second.empty()) {
      account.HTTPChallenge.erase(t);
    }
  });
}

http::Task<reflect::Bytes> challengeHTTPProvider::getTokenValue(std::string token,
                                                                std::string domain) {
  log::Debugf("Looking for an existing ACME challenge for token %v...", token);
  // Each look reads the datastore's snapshot of the moment (or, before the first challenge, the
  // store itself, off the worker); no lock is held across the waits.
  provider::acme::TokenLookup lookup = [store = store_, token,
                                        domain]() -> base::Result<std::optional<reflect::Bytes>> {
    std::shared_ptr<const Account> account =
        latest(*store, [](const Account& a) { return !a.HTTPChallenge.IsNil(); });
    // An empty optional is a final answer that ends the wait, unlike the error below, which asks
    // for another try.
    if (!account || account->HTTPChallenge.IsNil()) {
      return std::optional<reflect::Bytes>();
    }
    if (auto t = account->HTTPChallenge.find(token); t != account->HTTPChallenge.end()) {
      if (auto d = t->second.find(domain); d != t->second.end()) {
        return std::optional<reflect::Bytes>(d->second);
      }
    }
    // Once the snapshot has a challenge map, a missing token does not trigger a reload; a later
    // try succeeds when the watch has updated the snapshot.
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
  // Parsing the pair here makes a bad certificate fail before anything is stored, and gives
  // Refresh a loaded pair it can use without parsing the PEM.
  auto pair = loadPair(cert.Certificate, cert.PrivateKey);
  if (!pair) {
    return pair.error();
  }
  cert.certificate = std::move(*pair);
  return cert;
}

base::Status challengeTLSProvider::Present(const std::string& domain, const std::string& /*token*/,
                                           const std::string& keyAuthorization) {
  log::Debugf("Challenge Present %s", domain);
  auto cert = tlsALPN01ChallengeCert(domain, keyAuthorization);
  if (!cert) {
    return cert.error();
  }
  {
    std::lock_guard presenting(presentingMutex_);
    // Registered only once the certificate exists, so a failure above leaves no entry behind, and
    // before taking lock_, so the name already counts as presenting while this call queues.
    presenting_.insert(domain);
  }
  // Declared before `guard`, so it is destroyed after it: the name is withdrawn on every exit,
  // once Refresh has run and lock_ is released. A woken waiter therefore finds the new index.
  struct done {
    ~done() {
      {
        std::lock_guard presenting(p.presentingMutex_);
        // Erasing by iterator removes one entry. If two calls present the same domain, erasing by
        // value would drop both and wake waiters while the second is still at work.
        p.presenting_.erase(p.presenting_.find(domain));
      }
      p.presented_.notify_all();
    }
    challengeTLSProvider& p;
    const std::string& domain;
  } onExit{*this, domain};
  std::unique_lock guard(lock_);
  auto st = inTransaction(*store_, [&](Account& account) {
    account.ChallengeCerts.SetNil(false);
    account.ChallengeCerts[domain] = std::move(*cert);
  });
  // Before the CA is told to look: this node's next handshake for the name finds it.
  Refresh();
  // The index is rebuilt even when the commit failed; the caller still gets the transaction's
  // status.
  return st;
}

base::Status challengeTLSProvider::CleanUp(const std::string& domain, const std::string& /*token*/,
                                           const std::string& /*keyAuthorization*/) {
  log::Debugf("Challenge CleanUp %s", domain);
  std::unique_lock guard(lock_);
  auto st = inTransaction(*store_, [&](Account& account) { account.ChallengeCerts.erase(domain); });
  Refresh();
  return st;
}

// Takes each pair from the cheapest source: the one already loaded in the document, then the last
// rebuild's if the certificate PEM is unchanged, and only then by parsing.
void challengeTLSProvider::Refresh() {
  std::lock_guard lock(refreshMutex_);
  // Read under the lock: of two rebuilds, the later one works from the later document.
  std::shared_ptr<const Account> account = store_->Get();
  auto index = std::make_shared<Index>();
  std::map<std::string, std::pair<reflect::Bytes, http::CertificatePtr>> parsed;
  if (account) {
    for (const auto& [domain, cert] : account->ChallengeCerts) {
      http::CertificatePtr pair = cert.certificate;
      if (!pair) {
        if (auto known = parsed_.find(domain);
            known != parsed_.end() && known->second.first == cert.Certificate) {
          pair = known->second.second;
        } else if (auto loaded = loadPair(cert.Certificate, cert.PrivateKey); loaded) {
          pair = std::move(*loaded);
        } else {
          log::Debugf("Unable to load the challenge certificate for %s: %v", domain,
                      loaded.error());
          // One unreadable entry is left out, so the other pending challenges still get indexed.
          continue;
        }
      }
      parsed.emplace(domain, std::make_pair(cert.Certificate, pair));
      for (const auto& name : pair->Leaf().DNSNames) {
        // emplace keeps the first pair when two entries carry the same DNS name.
        index->emplace(name, pair);
      }
    }
  }
  // Replacing the whole cache also forgets domains that have left the document; with no account,
  // both the cache and the index become empty.
  parsed_ = std::move(parsed);
  index_.Store(std::move(index));
}

http::CertificatePtr challengeTLSProvider::Find(std::string_view serverName) const {
  log::Debugf("Looking for an existing ACME challenge for %s...", serverName);
  // The local pointer keeps this index alive while it is searched, even if Refresh publishes a new
  // one meanwhile. The constructor stores an empty index, so there is one before the first
  // Refresh.
  std::shared_ptr<const Index> index = index_.Load();
  if (auto it = index->find(serverName); it != index->end()) {
    return it->second;
  }
  log::Debugf("cannot find challenge cert for domain %s", serverName);
  return nullptr;
}

// The answer can be outdated as soon as the lock is released, so getCertificate tests the set
// again for itself.
bool challengeTLSProvider::Presenting(std::string_view serverName) const {
  std::lock_guard lock(presentingMutex_);
  return presenting_.contains(serverName);
}

http::CertificatePtr challengeTLSProvider::getCertificate(std::string_view serverName) {
  if (auto found = Find(serverName)) {
    return found;
  }
  {
    std::unique_lock lock(presentingMutex_);
    // Returns at once for a name that is not being presented. The outcome is ignored because the
    // second Find decides: it gives null if the commit failed or the time ran out without a
    // certificate.
    presented_.wait_for(lock, LookupWait, [&] { return !presenting_.contains(serverName); });
  }
  return Find(serverName);
}

}  // namespace korvane::acme
