// korvane/server: the proxy server, the engine's top object. Its lifecycle owns the three other
// parts of the room: the entry points' servers and listeners (entrypoints.h), the provider intake
// with its throttle (intake.h) and the builder's settings (builder.h). At every reload it builds
// one handler tree per entry point with the builder, a pure function of the configurations and
// the settings, and swaps each entry point's router in with one atomic store, while the entry
// points' listeners stay open. The engine harness and the proxy task of a data node build it from
// the builder's settings (the task with its own backend chain, composed from the builder's
// exported hooks) and run it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvane/configuration/configuration.h"
#include "korvane/provider/provider.h"
#include "korvane/safe/pool.h"
#include "korvane/safe/safe.h"
#include "korvane/server/builder.h"
#include "korvane/server/entrypoints.h"
#include "korvane/server/intake.h"
#include "korvane/types/dynamic.h"
#include "platform/base/chan.h"
#include "platform/base/context.h"
#include "platform/base/waitgroup.h"

namespace korvane::server {

class Server {
 public:
  // The server in its created state over `settings` (NewBuilderSettings and what the caller set
  // on them): channels, the configurations in force (the API section's holder when it has one,
  // which then every copy of the section shares) and the routine pool.
  Server(BuilderSettings settings, std::shared_ptr<provider::Provider> provider);
  // Over NewBuilderSettings(globalConfiguration, entryPoints).
  Server(configuration::GlobalConfiguration globalConfiguration,
         std::shared_ptr<provider::Provider> provider,
         std::map<std::string, EntryPoint> entryPoints);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // --- set-up, before Start ---
  // Worker threads of each entry point's HTTP server; 0 (the default) shares the process's
  // workers (one per core).
  void SetEntryPointWorkers(int workers) { entryPointWorkers_ = workers; }
  // How long Close may take before the watchdog ends the process (10 s by default).
  void SetCloseWatchdogTimeout(base::Duration timeout) { closeWatchdogTimeout_ = timeout; }
  // `listener` runs after every reload with the message's configuration.
  void AddListener(std::function<void(const types::Configuration&)> listener);

  // --- lifecycle: NewServer, then Start (or StartWithContext), Stop, Close ---
  // Opens every entry point (all listeners are bound when it returns), then starts the intake
  // and reload loops, the provider and the signal loop. A failing entry point is reported at
  // the fatal level ("Error preparing server: ..."); the ones before it keep serving and the
  // rest of the start is abandoned.
  void Start();
  // Start with a pause before the entry points accept: every entry point listens (a client's
  // connection waits in its backlog) and exists for the reloads, the intake and reload loops and
  // the provider run, and nothing is accepted until `beforeServing` has returned. A caller that
  // must not serve without its provider's configuration waits there until it is in force.
  void Start(const std::function<void()>& beforeServing);
  // Starts a routine that, once `ctx` ends, waits the request-accept grace time, then runs Stop
  // and Close; then Start. The server must not be destroyed before that routine has finished.
  void StartWithContext(const base::Context& ctx);
  // Blocks until Stop has finished; at once after Close.
  void Wait();
  // Shuts every entry point down gracefully and in parallel, each within the grace time-out,
  // then signals Wait. A Start under way is finished first; a Start that comes after it opens
  // nothing.
  void Stop();
  // Releases everything else: push metrics, the routine pool with every loop and provider
  // routine, the channels, then waits for the provider's Provide; the access log last. A Close
  // that takes longer than the watchdog time-out ends the process.
  void Close();

  // --- reload (on the reload routine, one at a time) ---
  // Merges the message into the configurations in force, builds every entry point's new tree
  // and swaps it in, starts the build's health checks, then replaces the configurations and
  // calls the listeners.
  void loadConfiguration(const types::ConfigMessage& configMsg);
  // The reload loop over what the intake lets through; a reload that panics is logged.
  void listenConfigurations(const base::Chan<bool>& stop);

  // --- the parts, for the callers that drive them one by one ---
  const BuilderSettings& Settings() const { return settings_; }
  ProviderIntake& Intake() { return intake_; }
  EntryPointServers& EntryPoints() { return entryPoints_; }
  const EntryPointServers& EntryPoints() const { return entryPoints_; }
  // The configurations in force, per provider.
  const std::shared_ptr<safe::Safe<types::Configurations>>& CurrentConfigurations() const {
    return currentConfigurations_;
  }
  // Shared with the provider's routine, which may still use it while the server goes.
  const std::shared_ptr<safe::Pool>& RoutinesPool() const { return routinesPool_; }

 private:
  friend std::unique_ptr<Server> NewServer(BuilderSettings settings,
                                           std::shared_ptr<provider::Provider> provider);

  void postLoadConfiguration();
  void listenSignals(const base::Chan<bool>& stop);

  // Declared first: the entry points' TLS set-up and the intake read them to the end.
  BuilderSettings settings_;
  std::shared_ptr<provider::Provider> provider_;
  std::shared_ptr<safe::Safe<types::Configurations>> currentConfigurations_;
  std::shared_ptr<safe::Pool> routinesPool_;
  ProviderIntake intake_;
  EntryPointServers entryPoints_;
  std::vector<std::function<void(const types::Configuration&)>> configurationListeners_;
  base::Chan<int> signals_{1};
  base::Chan<bool> stopChan_{1};
  int entryPointWorkers_ = 0;
  base::Duration closeWatchdogTimeout_ = std::chrono::seconds(10);
  // Start and Stop one at a time: a stop (an ended context, a signal) may come while the entry
  // points are still being opened.
  std::mutex lifecycleMutex_;
  bool stopped_ = false;          // under lifecycleMutex_
  base::WaitGroup stopSequence_;  // the routine of StartWithContext
};

// NewServer in its full form: the server over `settings` (NewBuilderSettings, with what the caller
// set on them, such as its own backend-chain builder), then SIGUSR1 delivered to its signal loop,
// tracing, the metrics back-ends (Prometheus, Datadog, StatsD, InfluxDB, each when configured),
// the key-value leadership, the access log. Never fails: a part that cannot be set up is logged
// and left out.
std::unique_ptr<Server> NewServer(BuilderSettings settings,
                                  std::shared_ptr<provider::Provider> provider);
// Over NewBuilderSettings(globalConfiguration, entryPoints).
std::unique_ptr<Server> NewServer(configuration::GlobalConfiguration globalConfiguration,
                                  std::shared_ptr<provider::Provider> provider,
                                  std::map<std::string, EntryPoint> entryPoints);

}  // namespace korvane::server
