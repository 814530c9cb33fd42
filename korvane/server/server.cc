// The proxy server's life: construction with the services of the static configuration, start of
// the entry points and the background loops, the reload, the request-accept grace wait, the
// graceful stop, the release of everything else under a watchdog, and log reopening on SIGUSR1.
#include "korvane/server/server.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "korvane/cluster/leadership.h"
#include "korvane/log/log.h"
#include "korvane/metrics/datadog.h"
#include "korvane/metrics/influxdb.h"
#include "korvane/metrics/metrics.h"
#include "korvane/metrics/prometheus.h"
#include "korvane/metrics/statsd.h"
#include "korvane/middlewares/accesslog/logger.h"
#include "korvane/rules/rules.h"
#include "korvane/safe/routine.h"
#include "platform/base/signal.h"

namespace korvane::server {

namespace {

// Sets up the server's services from the static configuration, then runs the server as pool
// routines joined by channels. A provider's message passes through the intake to
// listenConfigurations, and loadConfiguration turns it into new handler trees, swaps them in and
// publishes the merged configurations. Start and Stop share lifecycleMutex_ and stopped_, so they
// exclude each other and a stopped server opens nothing. Stop ends the entry points and wakes
// Wait; Close then cleans up the pool before it closes the channels its loops read. Leadership and
// the access log may be absent from the settings, so their users test for null.
metrics::RegistryPtr registerMetricClients(const std::optional<types::Metrics>& metricsConfig) {
  if (!metricsConfig) {
    // A void registry stands in when no metrics are configured, so the reload can count without a
    // null test.
    return metrics::NewVoidRegistry();
  }
  std::vector<metrics::RegistryPtr> registries;
  if (metricsConfig->Prometheus) {
    // Registration may yield no registry; this back-end is then left out and the ones below are
    // still tried.
    if (auto registry = metrics::RegisterPrometheus(*metricsConfig->Prometheus)) {
      registries.push_back(std::move(registry));
      log::Debug("Configured Prometheus metrics");
    }
  }
  if (const auto& d = metricsConfig->Datadog) {
    registries.push_back(metrics::RegisterDatadog(*d));
    log::Debugf("Configured DataDog metrics pushing to %s once every %s", d->Address,
                d->PushInterval);
  }
  if (const auto& s = metricsConfig->StatsD) {
    registries.push_back(metrics::RegisterStatsd(*s));
    log::Debugf("Configured StatsD metrics pushing to %s once every %s", s->Address,
                s->PushInterval);
  }
  if (const auto& i = metricsConfig->InfluxDB) {
    registries.push_back(metrics::RegisterInfluxDB(*i));
    log::Debugf("Configured InfluxDB metrics pushing to %s once every %s", i->Address,
                i->PushInterval);
  }
  return metrics::NewMultiRegistry(std::move(registries));
}

// The health checks' view of the metrics registry: the backend-server-up gauge.
class healthCheckRegistry final : public healthcheck::metricsRegistry {
 public:
  explicit healthCheckRegistry(std::shared_ptr<metrics::Registry> registry)
      : registry_(std::move(registry)) {}
  void SetBackendServerUp(std::string_view backend, std::string_view url, double value) override {
    registry_->BackendServerUpGauge()->With({"backend", backend, "url", url})->Set(value);
  }

 private:
  std::shared_ptr<metrics::Registry> registry_;
};

// Without a registry the result is null, not an adapter around null that would fail at its first
// SetBackendServerUp.
std::shared_ptr<healthcheck::metricsRegistry> healthCheckMetrics(
    const std::shared_ptr<metrics::Registry>& registry) {
  return registry ? std::make_shared<healthCheckRegistry>(registry) : nullptr;
}

// The configurations' holder of a server: the API section's when it has one (shared by every
// copy of the section, the one its routes were built from included, so the server reloads into
// that one), else a new one that the API section, if any, takes.
std::shared_ptr<safe::Safe<types::Configurations>> configurationsHolder(
    configuration::GlobalConfiguration& global) {
  if (global.API && global.API->CurrentConfigurations) {
    return global.API->CurrentConfigurations.Shared();
  }
  auto holder = std::make_shared<safe::Safe<types::Configurations>>(types::Configurations());
  if (global.API) {
    global.API->CurrentConfigurations = holder;
  }
  return holder;
}

}  // namespace

// The initializers rely on the declaration order of the members: configurationsHolder may write a
// new holder into the API section of settings_, and only after that does the intake receive the
// settings, the pool and the holder.
Server::Server(BuilderSettings settings, std::shared_ptr<provider::Provider> provider)
    : settings_(std::move(settings)),
      provider_(std::move(provider)),
      currentConfigurations_(configurationsHolder(settings_.globalConfiguration)),
      routinesPool_(safe::NewPool(base::Background())),
      intake_(settings_, routinesPool_, currentConfigurations_) {}

Server::Server(configuration::GlobalConfiguration globalConfiguration,
               std::shared_ptr<provider::Provider> provider,
               std::map<std::string, EntryPoint> entryPoints)
    : Server(NewBuilderSettings(std::move(globalConfiguration), std::move(entryPoints)),
             std::move(provider)) {}

Server::~Server() {
  // The stop sequence of StartWithContext uses the server to the end.
  stopSequence_.Wait();
  // The pool's loops reach the intake and the signal channel through this, so the pool is cleaned
  // up before either of them goes.
  routinesPool_->Cleanup();
  intake_.Close();
  base::StopNotifySignals(signals_);
}

std::unique_ptr<Server> NewServer(configuration::GlobalConfiguration globalConfiguration,
                                  std::shared_ptr<provider::Provider> provider,
                                  std::map<std::string, EntryPoint> entryPoints) {
  return NewServer(NewBuilderSettings(std::move(globalConfiguration), std::move(entryPoints)),
                   std::move(provider));
}

// Fills in the settings held by the new server, since the caller's were moved into it. The
// server's loops start only in Start, so these writes need no lock.
std::unique_ptr<Server> NewServer(BuilderSettings builderSettings,
                                  std::shared_ptr<provider::Provider> provider) {
  auto s = std::make_unique<Server>(std::move(builderSettings), std::move(provider));
  BuilderSettings& settings = s->settings_;
  const configuration::GlobalConfiguration& config = settings.globalConfiguration;
  // The default action of SIGUSR1 ends the process, so the signal is claimed before the rest of
  // the set-up; it is acted on once Start runs listenSignals.
  base::NotifySignals(s->signals_, {SIGUSR1});

  if (config.Tracing) {
    settings.tracingMiddleware = std::make_shared<middlewares::tracing::Tracing>(*config.Tracing);
    // The tracing middleware exists as soon as the section does, but it is set up only when the
    // section names a back-end.
    if (!config.Tracing->Backend.empty()) {
      settings.tracingMiddleware->Setup();
    }
  }

  settings.metricsRegistry = registerMetricClients(config.Metrics);

  if (config.Cluster) {
    if (config.Cluster->Store && config.Cluster->Store->Client) {
      settings.leadership = cluster::NewLeadership(s->routinesPool_->Ctx(), *config.Cluster);
    } else {
      log::Errorf("The cluster section of node %s has no key-value store: no leadership",
                  config.Cluster->Node);
    }
  }

  std::optional<types::AccessLog> accessLog = config.AccessLog;
  // AccessLogsFile wins over the AccessLog section and replaces it whole: with both set, only the
  // file path and the "common" format count, and the other fields take their defaults.
  if (!config.AccessLogsFile.empty()) {
    types::AccessLog deprecated;
    deprecated.FilePath = config.AccessLogsFile;
    deprecated.Format = "common";
    accessLog = std::move(deprecated);
  }
  if (accessLog) {
    auto handler = middlewares::accesslog::NewLogHandler(*accessLog);
    if (!handler) {
      log::Warnf("Unable to create log handler: %s", handler.error());
    } else {
      settings.accessLoggerMiddleware = std::move(*handler);
    }
  }
  return s;
}

void Server::Start() { Start(nullptr); }

// Holds lifecycleMutex_ to the end, so a Stop from another thread waits until the start is
// complete, and a Start that finds stopped_ set returns without opening a listener.
void Server::Start(const std::function<void()>& beforeServing) {
  std::lock_guard lifecycle(lifecycleMutex_);
  if (stopped_) {
    return;
  }
  if (!beforeServing) {
    if (!entryPoints_.Start(settings_, entryPointWorkers_)) {
      return;
    }
  } else if (!entryPoints_.Listen(settings_, entryPointWorkers_)) {
    return;
  }
  if (settings_.leadership) {
    settings_.leadership->Participate(*routinesPool_);
  }
  // Both loops are started before the provider, so that its first message finds readers along the
  // whole path from the intake to the reload.
  routinesPool_->Go([this](base::Chan<bool> stop) { intake_.listenProviders(stop); });
  routinesPool_->Go([this](base::Chan<bool> stop) { listenConfigurations(stop); });
  intake_.StartProvider(provider_);
  routinesPool_->Go([this](base::Chan<bool> stop) { listenSignals(stop); });
  if (beforeServing) {
    // The callback runs with lifecycleMutex_ held. It must not call Start or Stop on this server,
    // because the mutex is not recursive, and a callback that never returns blocks every Stop.
    beforeServing();
    entryPoints_.Serve();
  }
}

void Server::StartWithContext(const base::Context& ctx) {
  // Launched before Start, so a context that ends during the start is noticed. If Stop takes the
  // mutex first, the Start below opens nothing. The lambda keeps its own copy of ctx.
  goCounted(stopSequence_, [this, ctx] {
    ctx.Wait();
    log::Info("I have to go...");
    if (const auto& lifeCycle = settings_.globalConfiguration.LifeCycle) {
      base::Duration reqAcceptGraceTimeOut = lifeCycle->RequestAcceptGraceTimeout.Std();
      // The entry points still accept during this sleep. It comes on top of the grace time-out in
      // Stop: 5 s here and 10 s there allow about 15 s before Close begins.
      if (reqAcceptGraceTimeOut > base::Duration(0)) {
        log::Infof("Waiting %s for incoming requests to cease", reqAcceptGraceTimeOut);
        std::this_thread::sleep_for(reqAcceptGraceTimeOut);
      }
    }
    log::Info("Stopping server gracefully");
    // A panic in Stop is caught here so that Close still runs.
    safe::RunProtected([this] { Stop(); }, safe::defaultRecoverRoutine);
    Close();
  });
  Start();
}

// Stop leaves a single token in the channel, which wakes one waiter; further waiters return when
// Close closes the channel.
void Server::Wait() { (void)stopChan_.Recv(); }

void Server::Stop() {
  // Declared before the lock guard, so it is destroyed after it: the line is logged on an
  // exception too, and with the mutex already released.
  struct stoppedLine {
    ~stoppedLine() { log::Info("Server stopped"); }
  } onEveryWayOut;

  std::lock_guard lifecycle(lifecycleMutex_);
  stopped_ = true;
  // Without a LifeCycle section the grace time stays zero.
  base::Duration graceTimeOut(0);
  if (const auto& lifeCycle = settings_.globalConfiguration.LifeCycle) {
    graceTimeOut = lifeCycle->GraceTimeOut.Std();
  }
  entryPoints_.Shutdown(graceTimeOut);
  // TrySend does not block when an earlier token was never received, so Stop returns even if
  // nobody calls Wait.
  stopChan_.TrySend(true);
}

void Server::Close() {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), closeWatchdogTimeout_);
  // The watchdog has a thread of its own rather than a pool routine, because the pool's cleanup is
  // one of the steps that may hang.
  safe::StartThread([ctx] {
    ctx.Wait();
    auto err = ctx.Err();
    if (err && err->Is(base::ErrDeadlineExceeded)) {
      // Other routines may be stuck with locks held: no destructor, no log, just the message.
      static constexpr char kMessage[] = "Timeout while stopping korvane, killing instance ✝\n";
      (void)!::write(STDERR_FILENO, kMessage, sizeof(kMessage) - 1);
      ::_exit(1);
    }
  });

  metrics::StopDatadog();
  metrics::StopStatsd();
  metrics::StopInfluxDB();

  if (settings_.leadership) {
    settings_.leadership->Stop();
  }

  // The loops select on the intake's and the signal channel, so they are ended before those
  // channels are closed below.
  routinesPool_->Cleanup();

  intake_.Close();
  base::StopNotifySignals(signals_);
  signals_.Close();
  stopChan_.Close();

  if (const auto& accessLog = settings_.accessLoggerMiddleware) {
    if (auto st = accessLog->Close(); !st) {
      log::Errorf("Error closing access log file: %s", st.error());
    }
  }
  // Ends the watchdog's wait with a cancellation instead of an exceeded deadline, so its thread
  // finishes without touching the process.
  cancel();
}

// The list has no lock and the reload routine iterates over it, so listeners must be added before
// Start.
void Server::AddListener(std::function<void(const types::Configuration&)> listener) {
  configurationListeners_.push_back(std::move(listener));
}

void Server::listenSignals(const base::Chan<bool>& stop) {
  while (true) {
    std::optional<int> sig;
    base::Select()
        .Recv(stop, [](std::optional<bool>) {})
        .Recv(signals_, [&](std::optional<int> v) { sig = v; })
        .Wait();
    if (!sig) {
      return;  // stopped, or the channel closed
    }
    if (*sig != SIGUSR1) {
      continue;
    }
    // Go's %+v of the signal.
    log::Infof("Closing and re-opening log files for rotation: %+v", "user defined signal 1");
    // The two logs are rotated independently: a failure on the access log is reported and the
    // server's own log is still reopened.
    if (const auto& accessLog = settings_.accessLoggerMiddleware) {
      if (auto st = accessLog->Rotate(); !st) {
        log::Errorf("Error rotating access log: %v", st.error());
      }
    }
    if (auto st = log::RotateFile(); !st) {
      log::Errorf("Error rotating korvane log: %v", st.error());
    }
  }
}

void Server::listenConfigurations(const base::Chan<bool>& stop) {
  while (true) {
    std::optional<types::ConfigMessage> configMsg;
    base::Select()
        .Recv(stop, [](std::optional<bool>) {})
        .Recv(intake_.Validated(),
              [&](std::optional<types::ConfigMessage> v) { configMsg = std::move(v); })
        .Wait();
    // An empty configMsg means that stop was received or the intake's channel closed. A message
    // that carries no configuration ends the loop as well.
    if (!configMsg || !configMsg->Configuration) {
      return;
    }
    // A reload that panics is logged; the next message is still loaded.
    safe::RunProtected([&] { loadConfiguration(*configMsg); }, safe::defaultRecoverRoutine);
  }
}

// Works on a copy, because readers may still hold the current map through its shared pointer. Only
// the sender's entry changes: with providers a and b in force, a message from b leaves a's
// configuration as it was.
void Server::loadConfiguration(const types::ConfigMessage& configMsg) {
  std::shared_ptr<const types::Configurations> current = currentConfigurations_->Get();
  types::Configurations newConfigurations = current ? *current : types::Configurations();
  if (configMsg.Configuration) {
    newConfigurations[configMsg.ProviderName] = *configMsg.Configuration;
  } else {
    newConfigurations[configMsg.ProviderName] = std::nullopt;
  }

  const auto& metricsRegistry = settings_.metricsRegistry;
  // Counts attempts, since it is raised before the build. The success gauge is set after it, so a
  // build that panics raises the counter and leaves the old time.
  metricsRegistry->ConfigReloadsCounter()->Add(1);
  HandlerTrees trees = BuildHandlerTrees(newConfigurations, settings_);
  healthcheck::GetHealthCheck(healthCheckMetrics(metricsRegistry))
      .SetBackendsConfiguration(routinesPool_->Ctx(),
                                {trees.healthChecks.begin(), trees.healthChecks.end()});
  metricsRegistry->LastConfigReloadSuccessGauge()->Set(
      static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count()));

  entryPoints_.Apply(trees.entryPoints, settings_);

  // Published after the swap, so whoever sees the new configurations here can rely on the routers
  // already serving them.
  currentConfigurations_->Set(std::move(newConfigurations));

  if (configMsg.Configuration) {
    for (const auto& listener : configurationListeners_) {
      listener(*configMsg.Configuration);
    }
  }

  postLoadConfiguration();
}

void Server::postLoadConfiguration() {
  const configuration::GlobalConfiguration& globalConfiguration = settings_.globalConfiguration;
  if (settings_.metricsRegistry->IsEnabled()) {
    if (auto current = currentConfigurations_->Get()) {
      metrics::OnConfigurationUpdate(*current);
    }
  }
  const auto& acme = globalConfiguration.ACME;
  const auto& leadership = settings_.leadership;
  // Certificates are requested ahead only by the cluster's leader; a server without leadership
  // returns here too.
  if (!acme || !leadership || !leadership->IsLeader() || !acme->OnHostRule) {
    return;
  }
  auto ep = globalConfiguration.EntryPoints.find(acme->EntryPoint);
  if (ep == globalConfiguration.EntryPoints.end() || !ep->second || !ep->second->TLS) {
    return;
  }
  auto current = currentConfigurations_->Get();
  if (!current) {
    return;
  }
  for (const auto& [providerName, config] : *current) {
    if (!config) {
      continue;
    }
    for (const auto& [frontendName, frontend] : config->Frontends) {
      if (!frontend || std::find(frontend->EntryPoints.begin(), frontend->EntryPoints.end(),
                                 acme->EntryPoint) == frontend->EntryPoints.end()) {
        continue;
      }
      // Each rule is parsed on its own, so one that fails is logged and the domains of the other
      // routes are still loaded.
      for (const auto& [routeName, route] : frontend->Routes) {
        rules::Rules parser;
        auto domains = parser.ParseDomains(route.Rule);
        if (!domains) {
          log::Errorf("Error parsing domains: %v", domains.error());
        } else if (domains->empty()) {
          log::Debugf("No domain parsed in rule %q", route.Rule);
        } else {
          acme->LoadCertificateForDomains(std::move(*domains));
        }
      }
    }
  }
}

}  // namespace korvane::server
