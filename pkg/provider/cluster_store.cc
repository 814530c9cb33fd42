/*
 * Keeps ACME data in two places: the account and saved certificates go through managers built on
 * the cluster client, while pending challenges and the installed certificate list sit in
 * storedData. A challenge change edits its map, then publishes the whole map as a service and
 * waits for the roll-out in publishAndWait. The mutex guards storedData and stays locked during
 * those waits, so the other locking methods queue behind a roll-out; GetAccount and SaveAccount do
 * not take it.
 */
#include "pkg/provider/cluster_store.h"

#include "korvane/log/log.h"
#include "platform/base/fmt.h"

namespace quorvessa::provider {

namespace log = korvane::log;

// Members are initialized in the order the class declares them, so `quorvessa` is set before
// adapter_ reads its client, and adapter_ before the two managers. `q` is empty after the move and
// must not be used here.
ClusterStore::ClusterStore(std::shared_ptr<core::Quorvessa> q)
    : quorvessa(std::move(q)),
      adapter_(std::make_shared<quorvessa::acme::ClientAdapter>(quorvessa->client)),
      acmeAccounts(adapter_),
      acmeCerts(adapter_) {}

base::Result<std::optional<acme::Account>> ClusterStore::GetAccount() {
  auto current = acmeAccounts.Current();
  if (!current) {
    return current.error();
  }
  // The cast copies only the engine's account part out of the cluster's wider account type.
  return std::optional<acme::Account>(static_cast<const acme::Account&>(*current));
}

base::Status ClusterStore::SaveAccount(const acme::Account& account) {
  auto current = acmeAccounts.Current();
  if (!current) {
    return base::Errorf("unable to get current ACME account: %v", current.error());
  }
  // Only the engine's part is compared, so an unchanged account causes no write to the cluster.
  if (static_cast<const acme::Account&>(*current) == account) {
    log::Debugf("ACME account %q is already up to date", current->Name);
    return base::Ok();
  }
  // Assigns the engine's part alone; the fields that the cluster type adds keep the values just
  // read, and Update sends both together.
  static_cast<acme::Account&>(*current) = account;
  if (auto st = acmeAccounts.Update(*current); !st) {
    return base::Errorf("unable to update ACME account: %v", st.error());
  }
  return base::Ok();
}

// Returns what SetCertificates last stored. SaveCertificates writes to the cluster and does not
// change this list.
base::Result<reflect::List<std::optional<acme::Certificate>>> ClusterStore::GetCertificates() {
  std::lock_guard l(lock);
  return storedData.Certificates;
}

void ClusterStore::SetCertificates(reflect::List<std::optional<acme::Certificate>> certs) {
  std::lock_guard l(lock);
  storedData.Certificates = std::move(certs);
}

// Replaces the account's certificates: purge, add each one, then propagate the references. An
// error returns at once and the steps already done are not undone.
base::Status ClusterStore::SaveCertificates(
    const reflect::List<std::optional<acme::Certificate>>& certs) {
  std::lock_guard l(lock);
  auto current = acmeAccounts.Current();
  if (!current) {
    return base::Errorf("unable to get current ACME account: %v", current.error());
  }
  if (auto st = acmeCerts.PurgeAccount(current->Name); !st) {
    return base::Errorf("unable to purge ACME certificates: %v", st.error());
  }
  for (const auto& cert : certs) {
    // Empty slots in the list are skipped and do not count as errors.
    if (!cert) {
      continue;
    }
    quorvessa::acme::Certificate c;
    static_cast<acme::Certificate&>(c) = *cert;
    // Each certificate carries the same account name that the purge above and the reference lookup
    // below use.
    c.AccountName = current->Name;
    if (auto st = acmeCerts.Add(std::move(c)); !st) {
      return base::Errorf("unable to add ACME certificate: %v", st.error());
    }
  }
  auto refs = acmeCerts.ReferencesForAccount(current->Name);
  if (!refs) {
    return base::Errorf("unable to fetch ACME certificate references: %v", refs.error());
  }
  if (auto st = quorvessa->PropagateACMECertificates(std::move(*refs)); !st) {
    return base::Errorf("unable to propagate ACME certificates: %v", st.error());
  }
  return base::Ok();
}

// The caller must hold `lock`, because the publish callbacks read storedData. The mutex is not
// recursive, so a callback must not call a method that locks it.
base::Status ClusterStore::publishAndWait(
    const std::function<base::Status()>& publish, std::string_view publishFailed,
    std::vector<std::pair<std::string_view, std::string_view>> waits) {
  if (auto st = publish(); !st) {
    return base::Errorf("%s: %v", publishFailed, st.error());
  }
  // Each wait has the full timeout to itself: with the default of 600 seconds, two services can
  // take up to 1200 seconds. The first failure ends the sequence.
  for (const auto& [service, failed] : waits) {
    if (auto st = quorvessa->WaitForServiceUpdate(std::string(service), rolloutTimeout); !st) {
      return base::Errorf("%s: %v", failed, st.error());
    }
  }
  return base::Ok();
}

base::Status ClusterStore::SetHTTPChallengeToken(std::string_view token, std::string_view domain,
                                                 const reflect::Bytes& keyAuth) {
  std::lock_guard l(lock);
  // Stored by token, then domain; the same pair again overwrites the key authorization. If
  // publishing or waiting fails, the entry stays in the map and goes out with the next
  // publication.
  storedData.HTTPChallenges[std::string(token)][std::string(domain)] = keyAuth;
  return publishAndWait(
      [&] { return quorvessa->CreateOrUpdateHTTPChallengeService(storedData.HTTPChallenges); },
      "unable to set HTTP challenge token",
      {{core::kHTTPChallengeServiceName, "unable to deploy acme HTTP challenge"},
       {core::kServerServiceName, "unable update server service"}});
}

// Fails for every token and domain; the stored values leave this class only through the published
// service.
base::Result<reflect::Bytes> ClusterStore::GetHTTPChallengeToken(std::string_view,
                                                                 std::string_view) {
  return base::NewError("http challenge resolver not implemented in Quorvessa");
}

base::Status ClusterStore::RemoveHTTPChallengeToken(std::string_view token,
                                                    std::string_view domain) {
  std::lock_guard l(lock);
  // With no challenge pending there is nothing to withdraw, so the publication and its wait are
  // skipped.
  if (storedData.HTTPChallenges.empty()) {
    return base::Ok();
  }
  if (auto it = storedData.HTTPChallenges.find(std::string(token));
      it != storedData.HTTPChallenges.end()) {
    it->second.erase(std::string(domain));
    // Drops a token with its last domain, so that the map becomes truly empty and the early return
    // above can apply. With domains "a" and "b" under one token, removing "a" keeps the token and
    // removing "b" erases it.
    if (it->second.empty()) {
      storedData.HTTPChallenges.erase(it);
    }
  }
  return publishAndWait(
      [&] { return quorvessa->CreateOrUpdateHTTPChallengeService(storedData.HTTPChallenges); },
      "unable to remove HTTP challenge token",
      {{core::kHTTPChallengeServiceName, "unable to remove acme HTTP challenge"}});
}

base::Status ClusterStore::AddTLSChallenge(std::string_view domain, const acme::Certificate& cert) {
  std::lock_guard l(lock);
  // One certificate is kept per domain, so a second challenge for the same domain replaces the
  // first.
  storedData.TLSChallenges[std::string(domain)] = cert;
  return publishAndWait(
      [&] { return quorvessa->CreateOrUpdateTLSALPNChallengeService(storedData.TLSChallenges); },
      "unable to set TLS challenge",
      {{core::kTLSALPNChallengeServiceName, "unable to deploy acme TLS challenge"},
       {core::kServerServiceName, "unable update server service"}});
}

// An unknown domain gives an empty optional, not an error. The call can block while another method
// waits for a roll-out.
base::Result<std::optional<acme::Certificate>> ClusterStore::GetTLSChallenge(
    std::string_view domain) {
  std::lock_guard l(lock);
  auto it = storedData.TLSChallenges.find(std::string(domain));
  if (it == storedData.TLSChallenges.end()) {
    return std::optional<acme::Certificate>();
  }
  return it->second;
}

base::Status ClusterStore::RemoveTLSChallenge(std::string_view domain) {
  std::lock_guard l(lock);
  if (storedData.TLSChallenges.empty()) {
    return base::Ok();
  }
  // Erasing an unknown domain changes nothing, but the remaining challenges are still published
  // again and waited for.
  storedData.TLSChallenges.erase(std::string(domain));
  return publishAndWait(
      [&] { return quorvessa->CreateOrUpdateTLSALPNChallengeService(storedData.TLSChallenges); },
      "unable to set TLS challenge",
      {{core::kTLSALPNChallengeServiceName, "unable to remove acme TLS challenge"}});
}

}  // namespace quorvessa::provider
