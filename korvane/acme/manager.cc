// The manager's set-up, its two listeners, its ACME client and the HTTP-01 challenge route.
#include "korvane/acme/manager.h"

#include "korvane/acme/acme.h"
#include "korvane/log/log.h"
#include "korvane/provider/acme/token_wait.h"
#include "korvane/types/kv_client.h"
#include "mux/mux.h"
#include "platform/clients/acme/client.h"
#include "platform/clients/acme/log.h"

namespace korvane::acme {

namespace providerACME = provider::acme;

std::string describeAccount(const Account& account) { return "{Email:" + account.Email + "}"; }

Manager::~Manager() {
  {
    std::lock_guard lock(jobsMutex_);
    // Set under the lock, so the runner cannot miss it between testing its predicate and going to
    // sleep. A job already running is finished before the join returns.
    closing_ = true;
  }
  jobsReady_.notify_all();
  if (runner_.joinable()) {
    if (runner_.get_id() == std::this_thread::get_id()) {
      runner_.detach();
    } else {
      runner_.join();
    }
  }
}

base::Status Manager::CreateClusterConfig(const ACME& settings,
                                          std::shared_ptr<cluster::Leadership> leadership,
                                          http::TLSOptions& config,
                                          std::shared_ptr<tls::CertificateStore> dynamicCerts,
                                          OnDemandCheck checkOnDemandDomain) {
  // Both branches set the logger, so a configuration without logging also clears one that an
  // earlier call installed.
  if (settings.ACMELogging) {
    clients::acme::SetLogger([](std::string_view line) { log::Infof("[acme-client] %s", line); });
  } else {
    clients::acme::SetLogger({});
  }
  if (settings.Storage.empty()) {
    return base::NewError("empty Store, please provide a key for certs storage");
  }
  if (!leadership || !leadership->Cluster.Store || !leadership->Cluster.Store->Client) {
    return base::NewError("the key-value cluster mode has no store");
  }
  // Settings and leadership_ must be in place before the datastore is opened, because its watch
  // may call changeListener while this function is still running, and that reads both.
  configure(settings, std::move(checkOnDemandDomain));
  leadership_ = leadership;
  dynamicCerts_ = std::move(dynamicCerts);
  for (const http::CertificatePtr& cert : config.Certificates) {
    std::vector<std::string> names = cert->Leaf().DNSNames;
    if (!cert->Leaf().CommonName.empty()) {
      names.push_back(cert->Leaf().CommonName);
    }
    for (const std::string& n : names) {
      providedCerts_[base::strings::ToLower(n)] = cert;
    }
  }
  // The callbacks below outlive this call in objects the manager does not control. A weak
  // reference lets the manager be destroyed while they remain; each callback then falls back to a
  // harmless answer. It requires that a shared_ptr already owns the manager.
  std::weak_ptr<Manager> weak = weak_from_this();
  // Without a certificate of the manager, the configuration's own first one answers.
  http::CertificatePtr fallback = config.Certificates.empty() ? nullptr : config.Certificates[0];
  config.GetCertificate =
      [weak, fallback](const http::ClientHelloInfo& hello) -> base::Result<http::CertificatePtr> {
    auto m = weak.lock();
    if (!m) {
      return fallback;
    }
    auto cert = m->getCertificate(hello);
    // Success with a null pointer means that no certificate was found, and only that brings in the
    // fallback. An error is passed on unchanged.
    if (cert && !*cert) {
      return fallback;
    }
    return cert;
  };

  auto store = cluster::Datastore<Account>::New(
      leadership->Ctx(),
      molven::KvSource(leadership->Cluster.Store->Client->Store, settings_->Storage), Account(),
      [weak](std::shared_ptr<const Account> account) -> base::Status {
        if (auto m = weak.lock()) {
          return m->changeListener(std::move(account));
        }
        return base::Ok();
      },
      Timings.Datastore);
  if (!store) {
    return store.error();
  }
  store_ = std::move(*store);
  auto challenges = std::make_shared<challengeTLSProvider>(store_);
  challenges->LookupWait = Timings.ChallengeLookupWait;
  // Changes that arrived before the provider existed were not shown to it by changeListener, so it
  // is brought up to date before being published.
  challenges->Refresh();
  tlsProvider_.Store(std::move(challenges));
  // The serving side of HTTP-01 reads the shared document only: a node answers the CA whether
  // or not it could build a client of its own.
  if (settings_->HTTPChallenge && !settings_->HTTPChallenge->EntryPoint.empty()) {
    auto http01 = std::make_shared<challengeHTTPProvider>(store_);
    http01->LookupWait = Timings.ChallengeLookupWait;
    httpProvider_.Store(std::move(http01));
  }

  // Must precede the registration below, since renewRoutine counts its ticks from here. The origin
  // is set once, so ticks keep their places across changes of leader.
  tickStart_ = std::chrono::steady_clock::now();
  leadership->AddGoCtx([weak](base::Context ctx) {
    if (auto m = weak.lock()) {
      m->renewRoutine(ctx);
    }
  });
  // Registered last, because on election the listener uses store_ and tlsProvider_ without testing
  // them for null.
  leadership->AddListener([weak](bool elected) -> base::Status {
    if (auto m = weak.lock()) {
      return m->leadershipListener(elected);
    }
    return base::Ok();
  });
  return base::Ok();
}

void Manager::configure(const ACME& settings, OnDemandCheck checkOnDemandDomain) {
  settings_ = std::make_unique<ACME>(settings);
  checkOnDemandDomain_ = std::move(checkOnDemandDomain);
  settings_->state.manager = nullptr;  // the manager's own copy must not keep it alive
}

base::Status Manager::changeListener(std::shared_ptr<const Account> account) {
  // The watch may bring a change before CreateClusterConfig has made the provider.
  if (auto challenges = tlsProvider_.Load()) {
    challenges->Refresh();
  }
  // The account received is const and may be shared, while Init changes what it is called on, so
  // the pairs are loaded in a copy. The copy is published before any client is built, so
  // handshakes need not wait for that.
  auto copy = std::make_shared<Account>(*account);
  (void)copy->Init();
  loaded_.Store(copy);
  if (leadership_ && !leadership_->IsLeader()) {
    // Most changes are challenges, which leave the client as it is. Building one reads the
    // CA's directory, and this routine, which brings the next change meanwhile, must not fall
    // behind: the CA may ask for a challenge certificate a moment after its commit.
    std::lock_guard lock(clientBuildMutex_);
    // What a client depends on. A commit that adds only a challenge leaves all four values equal
    // and returns early; one that moves the registration URI from "" to a real URL causes a new
    // build.
    clientIdentity identity{copy->Email, copy->Registration ? copy->Registration->URI : "",
                            copy->PrivateKey, copy->KeyType};
    // The client is tested as well as the identity, so after a failed build the next change tries
    // again.
    if (client_.Load() && builtFor_ == identity) {
      return base::Ok();
    }
    auto client = buildACMEClient(*copy);
    if (!client) {
      log::Errorf("Error building ACME client %+v: %s", describeAccount(*copy), client.error());
      // An old client would act for an account that is no longer current, so it is removed and the
      // jobs report that there is none.
      client_.Store(nullptr);
      builtFor_.reset();
    } else {
      client_.Store(std::move(*client));
      builtFor_ = std::move(identity);
    }
  }
  return base::Ok();
}

// On election this loads the document, settles the account, builds the client, registers if
// needed, commits, and only then queues jobs. An error at any step returns before the jobs are
// queued.
base::Status Manager::leadershipListener(bool elected) {
  if (!elected) {
    return base::Ok();
  }
  // Loads before beginning, so that the decisions below rest on what the previous leader left.
  if (auto loaded = store_->Load(); !loaded) {
    return loaded.error();
  }
  tlsProvider_.Load()->Refresh();
  auto begun = store_->Begin();
  if (!begun) {
    return begun.error();
  }
  Account& account = *begun->Object;
  (void)account.Init();
  // An empty setting means the default CA. buildACMEClient applies the same rule, and the two must
  // agree, or the account would be checked against one CA and used with another.
  std::string caServer = settings_->CAServer.empty() ? std::string(providerACME::kDefaultCAServer)
                                                     : settings_->CAServer;
  if (account.Registration &&
      !providerACME::isAccountMatchingCaServer(account.Registration->URI, caServer)) {
    log::Infof("Account URI does not match the current CAServer. The account will be reset");
    account.reset();
  }
  bool needRegister = false;
  // A non-empty e-mail marks an existing account, which is kept and given a key type only if it
  // has none. Otherwise a new account is made, and the stored certificates are handed to it so
  // that they are not lost.
  if (!account.Email.empty()) {
    if (account.KeyType.empty()) {
      account.KeyType = providerACME::GetKeyType(settings_->KeyType);
    }
  } else {
    auto fresh = NewAccount(settings_->Email, account.DomainsCertificate.Certs, settings_->KeyType);
    if (!fresh) {
      return fresh.error();
    }
    account = std::move(*fresh);
    needRegister = true;
  }
  auto client = buildACMEClient(account);
  client_.Store(client ? *client : nullptr);
  if (!client) {
    return client.error();
  }
  // Also covers a stored account that has no registration. It comes after the build because
  // registering goes through the client.
  if (needRegister || !account.Registration) {
    log::Debug("Register...");
    auto reg = (*client)->Register(true);
    if (!reg) {
      return reg.error();
    }
    account.Registration = providerACME::FromClientRegistration(*reg);
  }
  // One commit carries the account together with its registration, so other nodes do not see a new
  // account without one.
  if (auto st = begun->Tx->Commit(begun->Object); !st) {
    return st;
  }
  // Retrieval is queued ahead of renewal and runs first. On a later election the runner already
  // exists, and these two jobs alone wake it.
  retrieveCertificates();
  renewCertificates();
  runJobs();
  return base::Ok();
}

base::Result<std::shared_ptr<clients::acme::Client>> Manager::buildACMEClient(
    const Account& account) {
  log::Debug("Building ACME client...");
  std::string caServer = settings_->CAServer.empty() ? std::string(providerACME::kDefaultCAServer)
                                                     : settings_->CAServer;
  providerACME::Account user{account.Email, account.Registration, account.PrivateKey,
                             account.KeyType};
  auto config = providerACME::NewClientConfig(caServer, user);
  if (!config) {
    return config.error();
  }
  auto made = clients::acme::Client::New(std::move(*config));
  if (!made) {
    return made.error();
  }
  std::shared_ptr<clients::acme::Client> client(std::move(*made));
  const ACME& s = *settings_;
  // Only one challenge is installed, in the order DNS, HTTP, TLS. With both HTTP and TLS set, HTTP
  // is used; a DNS section with an empty provider counts as not set.
  if (s.DNSChallenge && !s.DNSChallenge->Provider.empty()) {
    base::Duration timeout{0}, interval{0};
    if (auto st = providerACME::InstallDNS01Solver(*client, *s.DNSChallenge, &timeout, &interval);
        !st) {
      return st.error();
    }
  } else if (s.HTTPChallenge && !s.HTTPChallenge->EntryPoint.empty()) {
    log::Debug("Using HTTP Challenge provider.");
    // The provider made by CreateClusterConfig is reused, so the client and the route of AddRoutes
    // work with the same object. One is made here only when none exists.
    auto provider = httpProvider_.Load();
    if (!provider) {
      provider = std::make_shared<challengeHTTPProvider>(store_);
      provider->LookupWait = Timings.ChallengeLookupWait;
      httpProvider_.Store(provider);
    }
    client->SetHTTP01Provider(std::move(provider));
  } else if (s.TLSChallenge) {
    log::Debug("Using TLS Challenge provider.");
    client->SetTLSALPN01Provider(tlsProvider_.Load());
  } else {
    return base::NewError(
        "ACME challenge not specified, please select TLS or HTTP or DNS Challenge");
  }
  return client;
}

void Manager::AddRoutes(mux::Router& router) {
  std::weak_ptr<Manager> weak = weak_from_this();
  router
      .HandleFunc("/.well-known/acme-challenge/{token}",
                  [weak](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
                    // The provider is looked up for each request, so the route may be added before
                    // CreateClusterConfig has made one. Until then ServeToken gets an empty
                    // function.
                    auto m = weak.lock();
                    std::shared_ptr<challengeHTTPProvider> provider =
                        m ? m->httpProvider_.Load() : nullptr;
                    providerACME::TokenValueFunc tokenValue;
                    if (provider) {
                      // The closure holds its own reference to the provider, which keeps it alive
                      // while the response is awaited.
                      tokenValue = [provider](std::string token, std::string domain) {
                        return provider->getTokenValue(std::move(token), std::move(domain));
                      };
                    }
                    co_await providerACME::ServeToken(w, r, tokenValue);
                  })
      ->Methods({"GET"});
}

}  // namespace korvane::acme
