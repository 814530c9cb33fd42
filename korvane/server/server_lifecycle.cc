// The proxy server's life: construction with the services of the static configuration, start of
// the entry points and the background loops, the request-accept grace wait, the graceful stop,
// the release of everything else under a watchdog, and log reopening on SIGUSR1.
#include <signal.h>
#include <unistd.h>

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
#include "korvane/safe/routine.h"
#include "korvane/server/server.h"
#include "platform/base/signal.h"

namespace korvane::server {

namespace {

// Collects a registry for each configured backend and joins them in one. Without a metrics section
// the void registry stands in; an empty section still gives a multi-registry, over an empty list.
metrics::RegistryPtr registerMetricClients(const std::optional<types::Metrics>& metricsConfig) {
  if (!metricsConfig) {
    return metrics::NewVoidRegistry();
  }
  std::vector<metrics::RegistryPtr> registries;
  if (metricsConfig->Prometheus) {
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

}  // namespace

// Counts before the thread starts, so a Wait that follows can't miss it, and Done comes after the
// protected run. wg is held by reference and must outlive the thread. If no thread can be started,
// fn runs on the caller's, and the count still returns to zero.
void goCounted(base::WaitGroup& wg, std::function<void()> fn) {
  wg.Add(1);
  auto body = [&wg, fn = std::move(fn)] {
    safe::RunProtected(fn, safe::defaultRecoverRoutine);
    wg.Done();
  };
  if (!safe::StartThread(body)) {
    body();
  }
}

std::unique_ptr<Server> NewServer(configuration::GlobalConfiguration globalConfiguration,
                                  std::shared_ptr<provider::Provider> provider,
                                  std::map<std::string, EntryPoint> entryPoints) {
  auto s = std::make_unique<Server>(std::move(globalConfiguration), std::move(provider),
                                    std::move(entryPoints));
  // The argument has been moved from by now, so the settings are read from the server's own copy.
  const configuration::GlobalConfiguration& config = s->globalConfiguration;
  base::NotifySignals(s->signals, {SIGUSR1});

  // The API section's holder is shared by every copy of the section, the one its routes were
  // built from included: the server reloads into that one.
  if (s->globalConfiguration.API && s->globalConfiguration.API->CurrentConfigurations) {
    s->currentConfigurations = s->globalConfiguration.API->CurrentConfigurations.Shared();
  } else if (s->globalConfiguration.API) {
    s->globalConfiguration.API->CurrentConfigurations = s->currentConfigurations;
  }

  if (config.Tracing) {
    s->tracingMiddleware = std::make_shared<middlewares::tracing::Tracing>(*config.Tracing);
    if (!config.Tracing->Backend.empty()) {
      s->tracingMiddleware->Setup();
    }
  }

  s->metricsRegistry = registerMetricClients(config.Metrics);

  if (config.Cluster) {
    // Without a store, leadership stays null, which is why Start and Close test it before use.
    if (config.Cluster->Store && config.Cluster->Store->Client) {
      s->leadership = cluster::NewLeadership(s->routinesPool->Ctx(), *config.Cluster);
    } else {
      log::Errorf("The cluster section of node %s has no key-value store: no leadership",
                  config.Cluster->Node);
    }
  }

  std::optional<types::AccessLog> accessLog = config.AccessLog;
  // The deprecated file setting replaces the whole access log section: nothing of that section is
  // merged in, and the format becomes common.
  if (!config.AccessLogsFile.empty()) {
    types::AccessLog deprecated;
    deprecated.FilePath = config.AccessLogsFile;
    deprecated.Format = "common";
    accessLog = std::move(deprecated);
  }
  if (accessLog) {
    auto handler = middlewares::accesslog::NewLogHandler(*accessLog);
    // A handler that can't be built, for an unsupported format for instance, costs only the access
    // log: the pointer stays null and the server is still returned.
    if (!handler) {
      log::Warnf("Unable to create log handler: %s", handler.error());
    } else {
      s->accessLoggerMiddleware = std::move(*handler);
    }
  }
  return s;
}

// Holds the lifecycle lock throughout, so a Stop from another thread comes either before it, and
// nothing is opened, or after it, when the entry points can be shut down.
void Server::Start() {
  std::lock_guard lifecycle(lifecycleMutex_);
  if (stopped_) {
    return;
  }
  if (!startHTTPServers()) {
    return;
  }
  if (leadership) {
    leadership->Participate(*routinesPool);
  }
  // Both configuration loops are handed to the pool before the provider starts, so its messages
  // have a reader.
  routinesPool->Go([this](base::Chan<bool> stop) { listenProviders(stop); });
  routinesPool->Go([this](base::Chan<bool> stop) { listenConfigurations(stop); });
  startProvider();
  routinesPool->Go([this](base::Chan<bool> stop) { listenSignals(stop); });
}

// Sets up the stop sequence before starting, so a context that ends during Start is still noticed;
// Stop then waits for the lifecycle lock.
void Server::StartWithContext(const base::Context& ctx) {
  goCounted(stopSequence_, [this, ctx] {
    ctx.Wait();
    log::Info("I have to go...");
    if (globalConfiguration.LifeCycle) {
      base::Duration reqAcceptGraceTimeOut =
          globalConfiguration.LifeCycle->RequestAcceptGraceTimeout.Std();
      if (reqAcceptGraceTimeOut > base::Duration(0)) {
        log::Infof("Waiting %s for incoming requests to cease", reqAcceptGraceTimeOut);
        // Entry points go on serving during this wait, because Stop has not been called yet. A
        // zero timeout skips it.
        std::this_thread::sleep_for(reqAcceptGraceTimeOut);
      }
    }
    log::Info("Stopping server gracefully");
    // Protected, so that a failure in Stop doesn't keep Close from running.
    safe::RunProtected([this] { Stop(); }, safe::defaultRecoverRoutine);
    Close();
  });
  Start();
}

// Returns on the value Stop sends or, once Close has closed the channel, at once.
void Server::Wait() { (void)stopChan.Recv(); }

void Server::Stop() {
  struct stoppedLine {
    // Declared before the lock guard and so destroyed after it: the line is logged with the lock
    // already released, also when an exception leaves Stop.
    ~stoppedLine() { log::Info("Server stopped"); }
  } onEveryWayOut;

  std::lock_guard lifecycle(lifecycleMutex_);
  stopped_ = true;
  // Without a lifecycle section the grace is zero, and the contexts below have expired from the
  // start.
  base::Duration graceTimeOut(0);
  if (globalConfiguration.LifeCycle) {
    graceTimeOut = globalConfiguration.LifeCycle->GraceTimeOut.Std();
  }
  base::WaitGroup wg;
  for (const auto& [serverEntryPointName, serverEntryPoint] : serverEntryPoints) {
    // One thread for each entry point lets the grace periods overlap: three entry points with 5s
    // each share about 5s, not 15s. The threads use the local wg, so Stop must wait for them
    // before it returns.
    goCounted(wg, [graceTimeOut, name = serverEntryPointName, ep = serverEntryPoint] {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), graceTimeOut);
      log::Debugf("Waiting %s seconds before killing connections on entrypoint %s...", graceTimeOut,
                  name);
      ep->Shutdown(ctx);
      cancel();
      log::Debugf("Entrypoint %s closed", name);
    });
  }
  wg.Wait();
  // TrySend doesn't block when nobody is waiting.
  stopChan.TrySend(true);
}

void Server::Close() {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), closeWatchdogTimeout);
  // The watchdog captures only its context, not the server, so it may outlive the server. The
  // cancel at the end of Close wakes it with an error other than the deadline, and it ends
  // quietly.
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

  if (leadership) {
    leadership->Stop();
  }

  // Ends the pool's context, which retrying providers watch, and waits for its routines. It comes
  // before the channels are closed because the listening loops run in this pool.
  routinesPool->Cleanup();

  configurationChan.Close();
  configurationValidatedChan.Close();
  // The provider may use the pool until it returns, so the server must not go away before that.
  providerRoutine_.Wait();
  // Signal delivery is detached first, so that no signal is sent into a closed channel.
  base::StopNotifySignals(signals);
  signals.Close();
  stopChan.Close();

  // Closed after the pool's routines have ended, since listenSignals may rotate this log.
  if (accessLoggerMiddleware) {
    if (auto st = accessLoggerMiddleware->Close(); !st) {
      log::Errorf("Error closing access log file: %s", st.error());
    }
  }
  cancel();
}

void Server::AddListener(std::function<void(const types::Configuration&)> listener) {
  configurationListeners.push_back(std::move(listener));
}

void Server::listenSignals(const base::Chan<bool>& stop) {
  while (true) {
    std::optional<int> sig;
    base::Select()
        .Recv(stop, [](std::optional<bool>) {})
        .Recv(signals, [&](std::optional<int> v) { sig = v; })
        .Wait();
    // The stop branch leaves sig unset, as a closed signals channel does, so one test covers both
    // ends.
    if (!sig) {
      return;  // stopped, or the channel closed
    }
    if (*sig != SIGUSR1) {
      continue;
    }
    // Go's %+v of the signal.
    log::Infof("Closing and re-opening log files for rotation: %+v", "user defined signal 1");
    // The two logs rotate independently: an error in one is logged and doesn't hold back the
    // other.
    if (accessLoggerMiddleware) {
      if (auto st = accessLoggerMiddleware->Rotate(); !st) {
        log::Errorf("Error rotating access log: %v", st.error());
      }
    }
    if (auto st = log::RotateFile(); !st) {
      log::Errorf("Error rotating korvane log: %v", st.error());
    }
  }
}

}  // namespace korvane::server
