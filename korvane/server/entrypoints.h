// korvane/server entry points: one listening socket and one HTTP server per entry point, opened
// at start and never rebuilt (a reload only swaps the router inside each entry point's switcher
// and its dynamic certificates), the connections taken over from them, and their graceful
// shutdown. Owned by the lifecycle.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "korvane/server/builder.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/waitgroup.h"
#include "platform/http/server/server.h"

namespace korvane::server {

// The connections taken over from an entry point's HTTP server (websockets, cleartext HTTP/2 and
// other upgrades): changed under the write lock, counted under the read lock. No other lock is
// taken while it is held.
struct hijackConnectionTracker {
  std::unordered_set<http::ConnPtr> conns;
  std::shared_mutex lock;

  void AddHijackedConnection(const http::ConnPtr& conn);
  void RemoveHijackedConnection(const http::ConnPtr& conn);
  // Returns once no taken-over connection is left (looking again every 500 ms), or the context's
  // error when it ends first.
  base::Status Shutdown(const base::Context& ctx);
  // Closes and forgets every tracked connection.
  void Close();

 private:
  // How many are tracked: the closed report of every ordinary connection skips the lock.
  std::atomic<size_t> count_{0};
};

// A running entry point: the tree of the start-up, whose certificate side every TLS handshake
// consults and whose switcher every reload swaps, with the HTTP server, the listener and the
// tracker of the entry-point set-up.
struct serverEntryPoint : EntryPointTree {
  // The standard HTTP server; its cleartext-HTTP/2 wrapper (korvane/h2c) is a view over it made
  // when serving. Null until the set-up succeeded.
  std::unique_ptr<http::Server> httpServer;
  http::ListenerPtr listener;
  // Null until the set-up succeeded.
  std::shared_ptr<server::hijackConnectionTracker> hijackConnectionTracker;

  // Graceful shutdown within the context's deadline, the HTTP server and the taken-over
  // connections in parallel; what is still open at the deadline is closed. Parts that were
  // never set up are skipped.
  void Shutdown(const base::Context& ctx);
};

using serverEntryPointMap = std::map<std::string, std::shared_ptr<serverEntryPoint>>;

// An entry point's HTTP server and its listener, prepared but not yet serving.
struct preparedServer {
  std::unique_ptr<http::Server> server;
  http::ListenerPtr listener;
};

// The three time-outs of every entry point's HTTP server.
struct serverTimeouts {
  base::Duration readTimeout{0};
  base::Duration writeTimeout{0};
  base::Duration idleTimeout{0};
};

// The entry points of one server. The settings given to Start must outlive it.
class EntryPointServers {
 public:
  EntryPointServers() = default;
  // Closes the HTTP servers that were never shut down and waits for every serving routine.
  ~EntryPointServers();
  EntryPointServers(const EntryPointServers&) = delete;
  EntryPointServers& operator=(const EntryPointServers&) = delete;

  // Makes the running entry points from the start-up build of `settings`, opening nothing: the
  // first step of Start, and all a caller that serves the entry points itself needs.
  void Open(const BuilderSettings& settings);
  // Sets up and starts every entry point of `settings`, in map order, with `workers` threads
  // each (0: the process's); false when one failed (reported at the fatal level), the ones
  // before it serving.
  bool Start(const BuilderSettings& settings, int workers);
  // Start in two steps: Listen opens and sets up every entry point (a client's connection then
  // waits in the listener's backlog), Serve accepts on them. Listen's false is Start's; Serve
  // serves what Listen set up.
  bool Listen(const BuilderSettings& settings, int workers);
  void Serve();
  // Puts a build's trees in force: from here on new requests of each running entry point take
  // the new router, those in flight finish on the one they hold; a TLS entry point takes the
  // build's dynamic certificates.
  void Apply(const EntryPointTrees& trees, const BuilderSettings& settings);
  // Shuts every entry point down gracefully and in parallel, each within `graceTimeOut`.
  void Shutdown(base::Duration graceTimeOut);

  // The running entry points; empty before Start.
  const serverEntryPointMap& Running() const { return serverEntryPoints_; }

 private:
  // Prepares one entry point and installs its tracker; false when it failed (reported at the
  // fatal level).
  bool setupServerEntryPoint(const BuilderSettings& settings, const std::string& name,
                             const std::shared_ptr<serverEntryPoint>& newServerEntryPoint,
                             int workers);
  base::Result<preparedServer> prepareServer(
      const BuilderSettings& settings, const std::string& entryPointName,
      const configuration::EntryPoint& entryPoint,
      const std::shared_ptr<serverEntryPoint>& serverEntryPoint,
      const std::vector<middlewares::ChainedHandlerPtr>& serverMiddlewares, int workers);
  // Starts serving one set-up entry point on a routine of its own.
  void serve(const std::shared_ptr<serverEntryPoint>& ep);
  // Serves until the entry point's server is shut down; run on a routine of its own.
  static void startServer(const std::shared_ptr<serverEntryPoint>& serverEntryPoint);

  serverEntryPointMap serverEntryPoints_;
  base::WaitGroup servingRoutines_;  // one per entry point that serves
};

// Runs `fn` on a protected routine of its own counted by `wg` (on the calling thread when no
// thread can be made).
void goCounted(base::WaitGroup& wg, std::function<void()> fn);

// Read and write time-outs from RespondingTimeouts (none without it); the idle time-out from the
// deprecated top-level IdleTimeout when positive (with a warning), else from RespondingTimeouts
// (zero: none), else 180 s.
serverTimeouts buildServerTimeouts(const configuration::GlobalConfiguration& globalConfig);
// The PROXY protocol in front of `listener`, for the peers of TrustedIPs (all with Insecure).
base::Result<http::ListenerPtr> buildProxyProtocolListener(
    const configuration::EntryPoint& entryPoint, http::ListenerPtr listener);

}  // namespace korvane::server
