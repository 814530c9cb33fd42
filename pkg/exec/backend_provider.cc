/*
 * Turns a task's payload into running providers and carries their messages to the cluster. Start
 * decodes the payload, checks the certificate secrets, clears what earlier runs left and then
 * creates the pool, the channel and the gate. Wait moves messages from the channel into the gate
 * and from the gate into publish, which writes them through ProvidersCluster and may pass them on
 * to the ACME provider. Whether configurationChan_ holds a value decides if the runner is idle,
 * and both Wait and stopProviders branch on it. Start must come before Wait; shutdown goes through
 * stopProviders whether Wait or Close asks for it.
 */
#include "pkg/exec/backend_provider.h"

#include "korvane/acme/acme.h"
#include "korvane/anonymize/anonymize.h"
#include "korvane/configuration/configuration.h"
#include "korvane/configuration/provider_aggregator.h"
#include "korvane/log/log.h"
#include "korvane/provider/acme/provider.h"
#include "korvane/safe/pool.h"
#include "korvane/server/server_entrypoint_tls.h"
#include "korvane/tls/certificate_store.h"
#include "pkg/api/platform/dockeree/dockeree.h"
#include "pkg/exec/acme.h"
#include "pkg/types/configuration.h"
#include "platform/base/fmt.h"
#include "platform/reflect/json.h"

namespace quorvessa::exec {

namespace log = korvane::log;
using korvane::types::ConfigMessage;

namespace {

class facadeProvidersCluster final : public ProvidersCluster {
 public:
  // The later initialisers read q_ because q has already been moved from, so q_ must stay declared
  // before publisher_ and accounts_. Without a facade both get a null client; the calls that
  // forward to q_ itself need a real one.
  explicit facadeProvidersCluster(std::shared_ptr<core::Quorvessa> q)
      : q_(std::move(q)),
        publisher_(q_ ? q_->client : nullptr),
        accounts_(std::make_shared<acme::ClientAdapter>(q_ ? q_->client : nullptr)) {}
  base::Result<std::string> UpdateDynamicConfiguration(const ConfigMessage& msg) override {
    return publisher_.UpdateDynamicConfiguration(msg);
  }
  base::Status RemoveConfigMessageConfigs() override {
    return publisher_.RemoveConfigMessageConfigs();
  }
  base::Status RemoveConfigMessageSecrets() override {
    return publisher_.RemoveConfigMessageSecrets();
  }
  base::Status RemoveConfigMessageServices() override {
    return publisher_.RemoveConfigMessageServices();
  }
  base::Status RemoveACMEAccountServices() override { return q_->RemoveACMEAccountServices(); }
  base::Status removeService(const std::string& name) override { return q_->removeService(name); }
  void EnableACMEChallenge(std::string_view kind) override { q_->EnableACMEChallenge(kind); }
  void DisableACMEChallenge(std::string_view kind) override { q_->DisableACMEChallenge(kind); }
  base::Result<acme::Account> CurrentACMEAccount() override { return accounts_.Current(); }

 private:
  std::shared_ptr<core::Quorvessa> q_;
  // Keeps nothing of its own: every publication reads the previous one from the cluster.
  distribution::Publisher publisher_;
  acme::AccountManager accounts_;
};

// Frontends that name no entry point get the runner's default ones.
korvane::types::Configuration withDefaultEntryPoints(const korvane::types::Configuration& c,
                                                     const std::vector<std::string>& defaults) {
  korvane::types::Configuration out = c;
  for (auto& [name, frontend] : out.Frontends) {
    // Null entries are skipped, and a frontend that lists its own entry points keeps them. With
    // defaults {http, https}, an empty list becomes {http, https} while {admin} stays {admin}.
    if (frontend && frontend->EntryPoints.empty()) {
      frontend->EntryPoints.assign(defaults.begin(), defaults.end());
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<ProvidersCluster> NewProvidersCluster(std::shared_ptr<core::Quorvessa> q) {
  return std::make_shared<facadeProvidersCluster>(std::move(q));
}

BackendProviderController::BackendProviderController(
    v1::Task task, std::shared_ptr<ProvidersCluster> cluster,
    std::shared_ptr<provider::ClusterStore> acmeStore, const qvorch::exec::SecretGetter& secrets,
    std::shared_ptr<korvane::tls::CertificateStore> certificateStore)
    : task_(std::move(task)),
      cluster_(std::move(cluster)),
      acmeStore_(std::move(acmeStore)),
      secretGetter_(secrets),
      certificateStore_(std::move(certificateStore)) {}

BackendProviderController::~BackendProviderController() {
  // An idle or never started runner has no pool.
  if (pool_) {
    pool_->Cleanup();
  }
}

base::Status BackendProviderController::Start(const base::Context&) {
  // Set before any step that can end Start early, so that a Wait after such a Start idles until
  // its context ends instead of failing as uninitialized.
  init_ = true;
  const std::string& payload = task_.spec().runtime().payload().value();
  korvane::configuration::GlobalConfiguration global;
  // The result is kept and examined only after the debug output, so the configuration is logged
  // even when decoding failed. It passes through anonymize first and is not logged as received.
  auto decoded = reflect::UnmarshalJSON(payload, global);
  if (auto shown = korvane::anonymize::Do(global, false)) {
    log::Debugf("Received configuration: %s", *shown);
  }
  // A decoding failure does not end Start: the steps below run on whatever global holds at this
  // point.
  if (!decoded) {
    log::Errorf("Unable to unmarshal korvane configuration: %v",
                core::WithoutPayload(decoded.error()));
  }
  // Copied into a member because global ends with Start while publish needs the defaults later.
  // The copy is taken before SetEffectiveConfiguration, so it holds the entry points as the
  // payload gave them.
  defaultEntryPoints_.assign(global.DefaultEntryPoints.begin(), global.DefaultEntryPoints.end());
  global.SetEffectiveConfiguration("");
  // The payload is decoded a second time, into another type, because the bundle path is read from
  // types::ProviderConfiguration and not from global. A failure here or in applying the bundle is
  // logged, and the providers still start.
  if (auto path = fetchUCPBundlePath(payload); !path) {
    log::Errorf("unable to get UCP bundle path: %v", path.error());
  } else if (!path->empty() && global.Docker) {
    if (auto st = configureDockerProviderWithUCP(*global.Docker, *path,
                                                 platform::dockeree::DefaultBundleDir());
        !st) {
      log::Errorf("Unable to configure docker provider with bundle information: %v", st.error());
    }
  }

  // Both branches read the certificate secrets, so an unreadable one ends Start early with or
  // without an ACME store. Without a store, the call serves only to find that error.
  if (acmeStore_) {
    if (auto st = installCertificates(secretGetter_, task_.spec().resources(), *acmeStore_); !st) {
      log::Errorf("Unable to set ACME certificates: %v", st.error());
      // Returns Ok with configurationChan_ still empty, which makes Wait sit idle until its
      // context ends rather than fail the task.
      return base::Ok();
    }
  } else if (auto certificates = getCertificates(secretGetter_, task_.spec().resources());
             !certificates) {
    log::Errorf("Unable to set ACME certificates: %v", certificates.error());
    return base::Ok();
  }

  // Placed after the certificate check, so a runner that ends up idle removes nothing from the
  // cluster, and before the providers start, so it cannot delete what this run publishes.
  removeUnusedServices(global);
  auto aggregator = korvane::configuration::NewProviderAggregator(global);
  aggregator_ = aggregator;
  if (global.ACME) {
    // A failure here does not skip the provider set-up below; the two errors are logged separately
    // and neither stops the other providers.
    if (auto st = initCertificateStore(global.EntryPoints, global.ACME->EntryPoint); !st) {
      log::Errorf("Unable to setup the ACME certificate store: %v", st.error());
    }
    auto acmeProvider = setupACMEProvider(*global.ACME);
    if (!acmeProvider) {
      log::Errorf("Unable to setup the ACME provider: %v", acmeProvider.error());
    } else {
      log::Debug("ACME provider is enabled");
      // Has to happen before the pool task calls Provide, so that the ACME provider is started
      // together with the rest.
      if (auto st = aggregator->AddProvider(*acmeProvider); !st) {
        log::Errorf("Unable to add ACME provider: %v", st.error());
      }
    }
  }
  // The providers' lasting context (their retries run under it) ends when they are stopped.
  auto [providersCtx, cancelProviders] = base::WithCancel(base::Background());
  // The context derives from Background and not from Start's argument, so this function is what
  // stopProviders uses to end it.
  cancelProviders_ = cancelProviders;
  pool_ = korvane::safe::NewPool(providersCtx);
  // From here on the runner counts as started: Wait enters its main loop and stopProviders has
  // something to stop. The channel must exist before the pool task below, which copies it.
  configurationChan_.emplace();
  gate_ = std::make_unique<distribution::Gate>(kThrottle);
  // The aggregator returns once every provider's first attempt has: a provider may hand over
  // its first message in it, which only the main loop of Wait takes.
  pool_->GoCtx([aggregator, out = *configurationChan_, pool = pool_.get()](base::Context) {
    // An error is only logged. The channel and the gate already exist, so Wait keeps serving
    // whatever providers did start.
    if (auto st = aggregator->Provide(out, *pool); !st) {
      log::Errorf("Unable to start backends provider: %v", st.error());
    }
  });
  return base::Ok();
}

base::Result<std::string> BackendProviderController::fetchUCPBundlePath(
    const std::string& payload) {
  // For example, {"Docker":{"UCPBundlePath":"/b/ucp.zip"}} gives /b/ucp.zip, {"Consul":{}} gives
  // an empty path, and a Docker section that is an array gives the error.
  types::ProviderConfiguration configuration;
  if (auto st = reflect::UnmarshalJSON(payload, configuration); !st) {
    return base::Errorf("unable to unmarshal quorvessa configuration: %v",
                        core::WithoutPayload(st.error()));
  }
  return configuration.Docker ? configuration.Docker->UCPBundlePath : std::string();
}

base::Status BackendProviderController::configureDockerProviderWithUCP(
    korvane::provider::docker::Provider& docker, const std::string& path,
    const std::string& bundleDir) {
  // The bundle has to be in place first, since the host and the TLS paths below are taken from
  // bundleDir.
  if (auto st = platform::dockeree::EnsureBundle(path, bundleDir); !st) {
    return base::Errorf("unable to unzip client bundle: %v", st.error());
  }
  log::Infof("Using UCP bundle from %q", bundleDir);
  auto host = platform::dockeree::ExtractHost(bundleDir);
  // Assigned before the error check on purpose of order: when no host is found the endpoint is
  // cleared and the earlier one is not kept, while docker.TLS stays as it was.
  docker.Endpoint = host ? *host : std::string();
  if (!host) {
    return base::Errorf("unable to extract host: %v", host.error());
  }
  docker.TLS = korvane::types::ClientTLS{
      .CA = bundleDir + "/ca.pem", .Cert = bundleDir + "/cert.pem", .Key = bundleDir + "/key.pem"};
  return base::Ok();
}

// Each removal runs even if the one before it failed; a failure leaves a warning and never reaches
// the caller.
void BackendProviderController::removeConfigMessageStorage() {
  if (auto st = cluster_->RemoveConfigMessageConfigs(); !st) {
    log::Warnf("Unable to remove all backends and frontends: %v", st.error());
  }
  if (auto st = cluster_->RemoveConfigMessageSecrets(); !st) {
    log::Warnf("Unable to remove all TLS certificates: %v", st.error());
  }
  if (auto st = cluster_->RemoveConfigMessageServices(); !st) {
    log::Warnf("Unable to remove all providers: %v", st.error());
  }
}

void BackendProviderController::removeUnusedServices(
    const korvane::configuration::GlobalConfiguration& configuration) {
  removeConfigMessageStorage();
  // Disables the challenge kind even when its service could not be removed. The format needs
  // exactly one %v, for the error.
  auto removeKind = [&](std::string_view service, std::string_view kind, const char* format) {
    if (auto st = cluster_->removeService(std::string(service)); !st) {
      log::Warnf(format, st.error());
    }
    cluster_->DisableACMEChallenge(kind);
  };
  const auto& section = configuration.ACME;
  // At most one branch of this chain runs. Without an ACME section the account services go first,
  // then both challenge managers; with both challenges configured nothing more is removed.
  if (!section) {
    if (auto st = cluster_->RemoveACMEAccountServices(); !st) {
      log::Warnf("Unable to remove ACME provider: %v", st.error());
    }
    removeKind(core::kHTTPChallengeServiceName, core::kHTTPChallenge,
               "Unable to remove ACME provider: HTTP challenges manager not removed: %v");
    removeKind(core::kTLSALPNChallengeServiceName, core::kTLSALPNChallenge,
               "Unable to remove ACME provider: TLS-ALPN challenges manager not removed: %v");
  } else if (!section->HTTPChallenge) {
    removeKind(core::kHTTPChallengeServiceName, core::kHTTPChallenge,
               "Unable to remove ACME HTTP challenge manager: %v");
  } else if (!section->TLSChallenge) {
    // Reached only when an HTTP challenge is configured, so its manager stays and the TLS-ALPN one
    // goes.
    removeKind(core::kTLSALPNChallengeServiceName, core::kTLSALPNChallenge,
               "Unable to remove ACME TLS ALPN manager: %v");
  }
}

base::Status BackendProviderController::initCertificateStore(
    const korvane::configuration::EntryPoints& entryPoints, const std::string& name) {
  auto it = entryPoints.find(name);
  // An empty or unknown name is not an error: the call succeeds and leaves the store untouched.
  if (entryPoints.empty() || name.empty() || it == entryPoints.end()) {
    return base::Ok();
  }
  // Unlike an unknown name, an entry point that exists without a TLS section is reported, because
  // the ACME section points at it.
  if (!it->second || !it->second->TLS) {
    return base::Errorf("entrypoint %s is not a TLS entrypoint", name);
  }
  const auto& tlsSection = *it->second->TLS;
  auto built = tlsSection.Certificates.CreateTLSConfig(name);
  if (!built) {
    return built.error();
  }
  // Checked only after the certificates were built, so bad certificates are reported even when
  // there is no store to fill.
  if (!certificateStore_) {
    return base::Ok();
  }
  certificateStore_->StaticCerts.Set(
      korvane::server::buildNameOrIPToCertificate(built->Certificates));
  // Cleared first, so no earlier default survives when the section names none or when building the
  // new one fails below.
  certificateStore_->DefaultCertificate.Set(std::shared_ptr<const http::Certificate>());
  if (tlsSection.DefaultCertificate) {
    // The single certificate is wrapped in a list to reuse CreateTLSConfig; the first certificate
    // it yields becomes the default.
    korvane::tls::Certificates one;
    one.push_back(*tlsSection.DefaultCertificate);
    auto def = one.CreateTLSConfig(name);
    if (!def) {
      return def.error();
    }
    if (!def->Certificates.empty()) {
      certificateStore_->DefaultCertificate.Set(def->Certificates.front());
    }
  }
  return base::Ok();
}

base::Result<std::shared_ptr<korvane::provider::Provider>>
BackendProviderController::setupACMEProvider(const korvane::acme::ACME& section) {
  // Comes before any side effect: without a current account no challenge is enabled and no
  // listener channel is created.
  auto account = cluster_->CurrentACMEAccount();
  if (!account) {
    return base::Errorf("unable to retrieve current ACME account: %v", account.error());
  }
  auto p = std::make_shared<korvane::provider::acme::Provider>();
  // Email, key type and CA server come from the cluster's current account; the remaining settings
  // come from the section.
  p->Email = account->Email;
  p->KeyType = account->KeyType;
  p->CAServer = account->CAServer;
  p->ACMELogging = section.ACMELogging;
  p->EntryPoint = section.EntryPoint;
  p->OnHostRule = section.OnHostRule;
  p->DNSChallenge = section.DNSChallenge;
  p->HTTPChallenge = section.HTTPChallenge;
  p->TLSChallenge = section.TLSChallenge;
  p->Domains = section.Domains;
  // Enables at most one kind, HTTP first. An HTTP challenge with an empty entry point falls
  // through, so together with a TLS challenge it enables TLS-ALPN; a section with only a DNS
  // challenge enables neither.
  if (section.HTTPChallenge && !section.HTTPChallenge->EntryPoint.empty()) {
    cluster_->EnableACMEChallenge(core::kHTTPChallenge);
  } else if (section.TLSChallenge) {
    cluster_->EnableACMEChallenge(core::kTLSALPNChallenge);
  }
  p->Store = acmeStore_;
  p->SetCertificateStore(certificateStore_);
  // publish takes the presence of acmeChan_ as the sign that the ACME provider wants
  // configurations, so it is created only for on-host-rule.
  if (section.OnHostRule) {
    acmeChan_.emplace();
    p->SetConfigListenerChan(*acmeChan_);
  }
  return std::shared_ptr<korvane::provider::Provider>(std::move(p));
}

void BackendProviderController::publish(const ConfigMessage& msg) {
  auto id = cluster_->UpdateDynamicConfiguration(msg);
  // A failed publication ends here, so the ACME provider hears only of configurations that the
  // cluster call accepted.
  if (!id) {
    log::Errorf("Cannot update configuration with id %q for provider %s: %v", "", msg.ProviderName,
                id.error());
    return;
  }
  if (acmeChan_ && msg.Configuration) {
    // The defaults are filled in for the ACME provider alone; the cluster call above has already
    // had the message as it came.
    acmeChan_->Send(withDefaultEntryPoints(*msg.Configuration, defaultEntryPoints_));
  }
}

void BackendProviderController::stopProviders() {
  // Wait and Close may both get here, on different threads. The later caller blocks until the
  // first has finished, so both return with the providers stopped.
  std::call_once(providersStopped_, [this] {
    // Without a channel, Start never got as far as the pool or the cancel function, and there is
    // nothing to stop.
    if (!configurationChan_) {
      return;
    }
    // A provider still handing over a message gets the closed channel's refusal, one still
    // retrying its first attempt the end of its context.
    configurationChan_->Close();
    cancelProviders_();
    // Follows the close and the cancel because those are what let a blocked or retrying task
    // return.
    pool_->Stop();
    // The stores that the providers keep open: their threads have ended once the task has.
    aggregator_->Close();
  });
}

base::Status BackendProviderController::Close() {
  // Leaves gate_ alone, since Wait may still be selecting on it and stops it at its own end.
  stopProviders();
  return base::Ok();
}

base::Status BackendProviderController::Wait(const base::Context& ctx) {
  if (!init_) {
    return base::NewError("providers manager is not initialized");
  }
  // An idle runner still has to last as long as its task, so it blocks here instead of returning
  // at once.
  if (!configurationChan_) {
    ctx.Wait();
    return base::Ok();
  }
  // One thread both takes messages and handles releases, so publish calls never overlap and
  // acmeChan_ needs no lock. Only the end of ctx leaves the loop.
  for (bool done = false; !done;) {
    base::Select()
        .Recv(ctx.Done(), [&](std::optional<base::Unit>) { done = true; })
        .Recv(*configurationChan_,
              [&](std::optional<ConfigMessage> m) {
                // Close can shut the channel while this loop runs; a receive without a message is
                // ignored.
                if (m) {
                  // Offering does not publish. What the gate lets through comes back on Released:
                  // of "one", "two" and "three" sent within one period, "one" comes at once and
                  // "three" when the period is over.
                  gate_->Offer(ctx, *pool_, std::move(*m));
                }
              })
        .Recv(gate_->Released(),
              [&](std::optional<ConfigMessage> m) {
                if (m) {
                  publish(*m);
                }
              })
        .Wait();
  }
  // The pool that Offer was given stops before the gate does.
  stopProviders();
  gate_->Stop();
  return base::Ok();
}

}  // namespace quorvessa::exec
