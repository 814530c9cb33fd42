// The older ACME manager of the key-value cluster mode. Every engine answers challenges and
// chooses the ACME entry point's certificates from the shared account document; the leader
// alone creates and registers the account, obtains the configured and Host-rule certificates
// and renews, in jobs that run one after the other. Every copy of the ACME section reaches the
// same manager.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "korvane/acme/account.h"
#include "korvane/acme/challenge.h"
#include "korvane/cluster/datastore.h"
#include "korvane/cluster/leadership.h"
#include "korvane/tls/certificate_store.h"
#include "platform/base/atomic_shared_ptr.h"
#include "platform/http/server/tls.h"

namespace clients::acme {
class Client;
}  // namespace clients::acme
namespace mux {
class Router;
}  // namespace mux

namespace korvane::acme {

struct ACME;

// How long the manager waits; tests shorten them.
struct ManagerTimings {
  base::Duration RenewInterval = std::chrono::hours(24);
  // How long a Host-rule job waits for a client.
  base::Duration ClientWait = std::chrono::seconds(30);
  // How long storing a renewed certificate is tried.
  base::Duration StoreRenewedWait = std::chrono::seconds(60);
  base::Duration ChallengeLookupWait = kChallengeLookupWait;
  cluster::DatastoreTimings Datastore;
};

// Whether the entry point routes a request for the host with an empty path.
using OnDemandCheck = std::function<bool(const std::string& domain)>;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  Manager() = default;
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Takes over the certificate choice of `config` (the ACME entry point's), opens the account
  // datastore in the leadership pool's context, registers the renewal routine in that pool and
  // the leadership listener. "empty Store, please provide a key for certs storage".
  base::Status CreateClusterConfig(const ACME& settings,
                                   std::shared_ptr<cluster::Leadership> leadership,
                                   http::TLSOptions& config,
                                   std::shared_ptr<tls::CertificateStore> dynamicCerts,
                                   OnDemandCheck checkOnDemandDomain);

  // GET "/.well-known/acme-challenge/{token}", answered from the shared document.
  void AddRoutes(mux::Router& router);

  // Queues a Host-rule job for the names (the leader's proxy server calls it after reloads).
  void LoadCertificateForDomains(std::vector<std::string> domains);

  // The certificate callback of the ACME entry point.
  base::Result<http::CertificatePtr> getCertificate(const http::ClientHelloInfo& hello);

  // Queue the retrieval and the renewal job.
  void retrieveCertificates();
  void renewCertificates();
  // Starts the job runner once; later calls change nothing. The runner lasts as long as the
  // manager: a job that throws is logged and the next one runs.
  void runJobs();
  // Appends a job to the queue; it runs after those queued before it.
  void push(std::function<void()> job);

  // The listeners, open to the tests of this room.
  base::Status leadershipListener(bool elected);
  base::Status changeListener(std::shared_ptr<const Account> account);

  ManagerTimings Timings;

  // --- below: the manager's parts, open to the tests of this room ---
  // Takes the settings and the on-demand test (CreateClusterConfig's first step).
  void configure(const ACME& settings, OnDemandCheck checkOnDemandDomain = nullptr);
  base::Result<std::shared_ptr<clients::acme::Client>> buildACMEClient(const Account& account);
  base::Result<std::vector<std::string>> getValidDomains(const types::Domain& domain,
                                                         bool wildcardAllowed) const;
  base::Result<Certificate> getDomainsCertificates(std::vector<std::string> domains);
  std::vector<std::string> getUncheckedDomains(const std::vector<std::string>& domains,
                                               const std::shared_ptr<Account>& account);
  void deleteUnnecessaryDomains();
  // The settings as CreateClusterConfig took them.
  const ACME& settings() const { return *settings_; }
  std::shared_ptr<clients::acme::Client> client() const { return client_.Load(); }
  std::shared_ptr<cluster::Datastore<Account>> store() const { return store_; }
  // The account of the last change notice, its pairs loaded.
  std::shared_ptr<const Account> account() const { return loaded_.Load(); }

 private:
  void retrievalJob();
  void renewalJob();
  void hostRuleJob(const std::vector<std::string>& domains);
  void renewRoutine(const base::Context& ctx);
  base::Status storeRenewedCertificate(const DomainsCertificate& entry, const Certificate& cert);
  // The certificate of a handshake without a challenge certificate; `offWorker` when already
  // off the worker, where an on-demand certificate is obtained at once.
  base::Result<http::CertificatePtr> lookup(const std::string& name, bool offWorker);
  base::Result<http::CertificatePtr> loadCertificateOnDemand(const std::string& serverName);
  http::CertificatePtr getProvidedCertificate(const std::string& name) const;
  std::shared_ptr<Account> loadedCopy() const;

  std::unique_ptr<ACME> settings_;
  std::shared_ptr<cluster::Leadership> leadership_;
  std::shared_ptr<cluster::Datastore<Account>> store_;
  base::AtomicSharedPtr<clients::acme::Client> client_;
  // What a follower's client was built for: e-mail, registration URL, key, key type.
  using clientIdentity = std::tuple<std::string, std::string, reflect::Bytes, std::string>;
  std::mutex clientBuildMutex_;  // over builtFor_ and the follower's builds
  std::optional<clientIdentity> builtFor_;
  base::AtomicSharedPtr<challengeHTTPProvider> httpProvider_;
  base::AtomicSharedPtr<challengeTLSProvider> tlsProvider_;
  base::AtomicSharedPtr<const Account> loaded_;
  OnDemandCheck checkOnDemandDomain_;
  std::shared_ptr<tls::CertificateStore> dynamicCerts_;
  tls::CertificateMap providedCerts_;  // the entry point's own certificates by name

  std::shared_mutex resolvingDomainsMutex_;
  std::set<std::string, std::less<>> resolvingDomains_;

  // The job queue, unbounded, and its one runner.
  std::mutex jobsMutex_;
  std::condition_variable jobsReady_;
  std::deque<std::function<void()>> jobs_;
  bool runnerStarted_ = false;
  bool closing_ = false;
  std::thread runner_;

  // The renewal ticker: ticks at tickStart_ + k * RenewInterval; tickTaken_ is the last k queued.
  std::chrono::steady_clock::time_point tickStart_;
  int64_t tickTaken_ = 0;
};

// What every copy of the ACME section shares: equal whatever it holds, so that comparing two
// sections compares their settings only.
struct managerHandle {
  std::shared_ptr<Manager> manager = std::make_shared<Manager>();
  bool operator==(const managerHandle&) const { return true; }
};

// "{Email:...}": an account as the log shows it, never with its keys.
std::string describeAccount(const Account& account);

}  // namespace korvane::acme
