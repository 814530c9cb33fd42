// The manager's jobs: the queue and its runner, the retrieval of the configured domains with
// their pruning and validation, the obtaining of one certificate, the renewal routine and job.
#include "korvane/acme/acme.h"
#include "korvane/acme/manager.h"
#include "korvane/log/log.h"
#include "korvane/provider/acme/domains.h"
#include "korvane/safe/routine.h"
#include "platform/base/backoff.h"
#include "platform/base/strings.h"
#include "platform/base/timer.h"
#include "platform/clients/acme/client.h"

namespace korvane::acme {

namespace {

// The aggregate is filled by position, so the arguments must keep the field order of Certificate.
// Key and certificate go from strings to bytes unchanged, and toResource turns them back for a
// renewal.
Certificate fromResource(const clients::acme::Resource& r) {
  auto bytes = [](const std::string& s) {
    return reflect::Bytes(std::vector<uint8_t>(s.begin(), s.end()));
  };
  return Certificate{r.Domain, r.CertURL, r.CertStableURL, bytes(r.PrivateKey),
                     bytes(r.Certificate)};
}

// Sets only the fields that a stored Certificate has; whatever else the resource holds keeps its
// default. renewalJob passes the result to the client's Renew.
clients::acme::Resource toResource(const Certificate& c) {
  clients::acme::Resource r;
  r.Domain = c.Domain;
  r.CertURL = c.CertURL;
  r.CertStableURL = c.CertStableURL;
  r.PrivateKey.assign(c.PrivateKey.begin(), c.PrivateKey.end());
  r.Certificate.assign(c.Certificate.begin(), c.Certificate.end());
  return r;
}

// The names of a domain, each quoted, as the log shows a domain list.
std::string quotedNames(const types::Domain& d) {
  std::vector<std::string> quoted;
  for (const auto& n : d.ToStrArray()) {
    quoted.push_back(base::Sprintf("%q", n));
  }
  return "[" + base::strings::Join(quoted, " ") + "]";
}

}  // namespace

// Jobs pushed before runJobs wait in jobs_, since only the runner takes them out. The notice goes
// out after the lock is released, so that the woken runner does not block at once on jobsMutex_.
void Manager::push(std::function<void()> job) {
  {
    std::lock_guard lock(jobsMutex_);
    jobs_.push_back(std::move(job));
  }
  jobsReady_.notify_one();
}

void Manager::retrieveCertificates() {
  push([this] { retrievalJob(); });
}

void Manager::renewCertificates() {
  push([this] { renewalJob(); });
}

void Manager::LoadCertificateForDomains(std::vector<std::string> domains) {
  // The closure owns the names, because the job may run long after the call has returned.
  push([this, domains = std::move(domains)] { hostRuleJob(domains); });
}

void Manager::runJobs() {
  std::lock_guard lock(jobsMutex_);
  if (runnerStarted_) {
    return;  // one runner: the jobs rely on running one at a time
  }
  runnerStarted_ = true;
  // The thread needs jobsMutex_ for its first look at the queue, so it reaches no job until this
  // call has assigned runner_ and released the lock.
  runner_ = std::thread([this] {
    base::BlockDispatchedSignals();
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(jobsMutex_);
        // The predicate is tested before sleeping, so jobs queued before the runner started are
        // found without a notice, and a spurious wake-up only leads back to waiting.
        jobsReady_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
        // Tested before the queue is read: on closing, jobs still queued are dropped, not drained.
        if (closing_) {
          return;
        }
        // The job leaves the queue and the lock is released before it runs. A job can therefore
        // push another one; with the non-recursive mutex still held, that would deadlock.
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // A job that throws ends with its error and stack in the log; the runner goes on with
      // the next one, or nothing would be obtained or renewed again until a restart.
      safe::RunProtected(job, safe::defaultRecoverRoutine);
    }
  });
}

void Manager::deleteUnnecessaryDomains() {
  // The pruned list replaces the one in settings_, so later readers of the settings see it too.
  // For example, {b.example} goes when {a.example, b.example} is listed, and {x.w.example} goes
  // when {*.w.example} is.
  settings_->Domains =
      types::Domains(provider::acme::deleteUnnecessaryDomains(settings_->Domains, "ACME"));
}

base::Result<std::vector<std::string>> Manager::getValidDomains(const types::Domain& domain,
                                                                bool wildcardAllowed) const {
  std::vector<std::string> names = domain.ToStrArray();
  if (names.empty() || (names.size() == 1 && names[0].empty())) {
    return base::NewError("unable to generate a certificate when no domain is given");
  }
  if (names[0].starts_with("*")) {
    std::string joined = base::strings::Join(names, ",");
    if (!wildcardAllowed) {
      return base::Errorf(
          "unable to generate a wildcard certificate for domain %q from a 'Host' rule", joined);
    }
    // Either setting is enough to let a wildcard through: with DNSProvider "exec" and no
    // DNSChallenge, "*.a.example" passes. Wildcards need DNS validation because the HTTP and TLS
    // challenges cannot prove control of a whole zone.
    if (!settings_->DNSChallenge && settings_->DNSProvider.empty()) {
      return base::Errorf(
          "unable to generate a wildcard certificate for domain %q : ACME needs a DNSChallenge",
          joined);
    }
    if (names[0].starts_with("*.*")) {
      return base::Errorf(
          "unable to generate a wildcard certificate for domain %q : ACME does not allow '*.*' "
          "wildcard domain",
          joined);
    }
  }
  // Done after the checks, so that their messages show the names as configured. "A.Example."
  // becomes "a.example."; the trailing dot stays until getDomainsCertificates removes it.
  for (auto& n : names) {
    n = types::CanonicalDomain(n);
  }
  return names;
}

base::Result<Certificate> Manager::getDomainsCertificates(std::vector<std::string> domains) {
  // The vector came by value, so these edits stay local. The request carries "a.example" for an
  // incoming "a.example.", whether or not the caller went through getValidDomains.
  for (auto& n : domains) {
    n = types::CanonicalDomain(n);
    if (n.ends_with('.')) {
      log::Warnf("FQDN detected, please remove the trailing dot: %s", n);
      n.pop_back();
    }
  }
  log::Debugf("Loading ACME certificates %s...", domains);
  // Holding our own reference keeps this client alive through the slow exchange with the CA, even
  // if a listener replaces client_ meanwhile. It is null after a failed build, and that becomes an
  // ordinary error here.
  auto client = client_.Load();
  if (!client) {
    return base::Errorf("cannot obtain certificates: %+v", "no ACME client");
  }
  clients::acme::ObtainRequest request;
  request.Domains = domains;
  request.Bundle = true;
  auto obtained = client->Obtain(request);
  if (!obtained) {
    return base::Errorf("cannot obtain certificates: %+v", obtained.error());
  }
  log::Debugf("Loaded ACME certificates %s", domains);
  return fromResource(*obtained);
}

void Manager::retrievalJob() {
  log::Info("Retrieving ACME certificates...");
  deleteUnnecessaryDomains();
  for (const types::Domain& domain : settings_->Domains) {
    // Read anew for each domain, so the test works on the account as it stands now and not as it
    // stood when the job began. A failure in any step below is logged and costs only this domain;
    // the loop goes on.
    std::shared_ptr<const Account> account = store_->Get();
    if (account->DomainsCertificate.exists(domain)) {
      continue;
    }
    std::vector<std::string> names = domain.ToStrArray();
    auto valid = getValidDomains(domain, true);
    if (!valid) {
      log::Errorf("Error validating ACME certificate for domain %q: %s", names, valid.error());
      continue;
    }
    auto cert = getDomainsCertificates(*valid);
    if (!cert) {
      log::Errorf("Error getting ACME certificate for domain %q: %s", *valid, cert.error());
      continue;
    }
    // Opened only once the certificate is in hand, so that no transaction stays open while the CA
    // is validating names.
    auto begun = store_->Begin();
    if (!begun) {
      log::Errorf("Error creating ACME store transaction from domain %s: %s", quotedNames(domain),
                  begun.error());
      continue;
    }
    // Stored under the domain as configured, not under the canonical names in valid, because the
    // exists test above looks it up by that same value on the next run.
    if (auto added = begun->Object->DomainsCertificate.addCertificateForDomains(*cert, domain);
        !added) {
      log::Errorf("Error adding ACME certificate for domain %q: %s", *valid, added.error());
      continue;
    }
    if (auto st = begun->Tx->Commit(begun->Object); !st) {
      log::Errorf("Error Saving ACME account %+v: %s", describeAccount(*begun->Object), st.error());
    }
  }
  log::Info("Retrieved ACME certificates");
}

void Manager::renewRoutine(const base::Context& ctx) {
  log::Info("Starting ACME renew job...");
  auto interval = Timings.RenewInterval;
  // Counts the whole intervals since tickStart_; the division drops the remainder. With 24 hours,
  // 50 hours after the start gives 2.
  auto ticksSince = [&] {
    return static_cast<int64_t>((std::chrono::steady_clock::now() - tickStart_) / interval);
  };
  // At most one tick that fell while this node did not lead.
  if (ticksSince() > tickTaken_) {
    // However many ticks were missed, one job is queued. Gaining the lead at hour 50 with
    // tickTaken_ at 0 sets it to 2 and queues one renewal, and the next tick is due at hour 72.
    tickTaken_ = ticksSince();
    renewCertificates();
  }
  while (true) {
    // Computed from the fixed start and not from the last wake-up, so delays do not add up. If the
    // moment has already passed, the wait is raised to zero.
    auto next = tickStart_ + interval * (tickTaken_ + 1);
    auto wait = std::chrono::duration_cast<base::Duration>(next - std::chrono::steady_clock::now());
    if (ctx.WaitFor(std::max(wait, base::Duration::zero()))) {
      break;
    }
    // Counted from the clock again instead of adding one, so that a long delay takes all its ticks
    // together and does not queue a burst of renewals.
    tickTaken_ = ticksSince();
    renewCertificates();
  }
  log::Info("Stopped ACME renew job...");
}

void Manager::renewalJob() {
  log::Info("Testing certificate renew...");
  // The loop walks a private copy, so entries stay valid while storeRenewedCertificate commits
  // changes to the shared document.
  std::shared_ptr<Account> account = loadedCopy();
  for (const DomainsCertificate& entry : account->DomainsCertificate.Certs) {
    if (!entry.needRenew()) {
      continue;
    }
    log::Infof("Renewing certificate from LE : %+v", entry.Domains);
    auto client = client_.Load();
    if (!client || !entry.Certificate) {
      log::Errorf("Error renewing certificate from LE: %v", "no ACME client");
      continue;
    }
    auto renewed = client->Renew(toResource(*entry.Certificate), true);
    if (!renewed) {
      log::Errorf("Error renewing certificate from LE: %v", renewed.error());
      continue;
    }
    log::Infof("Renewed certificate from  LE: %+v", entry.Domains);
    Certificate cert = fromResource(*renewed);
    // Only the storing is retried. The renewed certificate is already in cert, so a failed commit
    // does not ask the CA for another one. A failure that outlasts the wait is logged and the next
    // entry follows.
    auto backOff = base::NewExponentialBackOff();
    backOff.MaxElapsedTime = Timings.StoreRenewedWait;
    auto st = base::RetryNotify(
        safe::OperationWithRecover([&] { return storeRenewedCertificate(entry, cert); }), backOff,
        [](const base::Error& err, base::Duration wait) {
          log::Warnf("Renewed certificate storage error: %v, retrying in %s", err,
                     base::FormatDuration(wait));
        },
        base::Background());
    if (!st) {
      log::Errorf("Datastore cannot sync: %v", st.error());
    }
  }
}

base::Status Manager::storeRenewedCertificate(const DomainsCertificate& entry,
                                              const Certificate& cert) {
  // Each attempt begins a new transaction, so a retry works on the document as it then stands and
  // not on the object of the failed attempt.
  auto begun = store_->Begin();
  if (!begun) {
    return base::Errorf("error during transaction initialization for renewing certificate: %v",
                        begun.error());
  }
  log::Infof("Renewing certificate in data store : %+v ", entry.Domains);
  if (auto st = begun->Object->DomainsCertificate.renewCertificates(cert, entry.Domains); !st) {
    return base::Errorf("error renewing certificate in datastore: %v ", st.error());
  }
  log::Infof("Commit certificate renewed in data store : %+v", entry.Domains);
  if (auto st = begun->Tx->Commit(begun->Object); !st) {
    return base::Errorf("error saving ACME account %+v: %v", describeAccount(*begun->Object),
                        st.error());
  }
  // Reads the account back after the commit. An entry with the same names but other certificate
  // bytes, or none, makes this an error, which sends the caller's retry round again.
  std::shared_ptr<const Account> now = store_->Get();
  // Joining makes the comparison depend on order: SANs b, c give "b,c", which does not match an
  // entry listing c, b.
  std::string sans = base::strings::Join(entry.Domains.SANs, ",");
  for (const DomainsCertificate& c : now->DomainsCertificate.Certs) {
    if (c.Domains.Main == entry.Domains.Main && base::strings::Join(c.Domains.SANs, ",") == sans &&
        (!c.Certificate || !(c.Certificate->Certificate == cert.Certificate))) {
      return base::Errorf("renewed certificate not stored: %+v", entry.Domains);
    }
  }
  log::Infof("Certificate successfully renewed in data store: %+v", entry.Domains);
  return base::Ok();
}

std::shared_ptr<Account> Manager::loadedCopy() const {
  std::shared_ptr<const Account> loaded = loaded_.Load();
  // No change notice has come yet, so the account is read from the store. Its pairs are then
  // loaded by Init, as changeListener does for loaded_.
  if (!loaded) {
    auto copy = std::make_shared<Account>(*store_->Get());
    (void)copy->Init();
    return copy;
  }
  return std::make_shared<Account>(*loaded);
}

}  // namespace korvane::acme
