// The proxy server of a data node, run as the task of the server service: the engine's server
// built from the task's payload with the settings the cluster imposes, the internal ping entry
// point, the ACME challenge routes answered from the node's memory store, the node's cluster
// provider as its only provider and the cluster's backend chain. It serves while the task runs
// and stops gracefully when the task ends.
//
// A starting server listens at once, but accepts only once the node's configuration is in its
// routers (or kConfigurationWait has passed): what the cluster provider replays from the node's
// last server, and the configuration of every provider whose chunks the cluster delivered to
// the node. A node that restarts, or gets a new deployment, thus never answers 404 for a route
// it has, while a load balancer's connections wait in the backlog.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "pkg/distributed/ratelimit/ratelimit.h"
#include "pkg/exec/controller.h"
#include "pkg/provider/memory_store.h"
#include "platform/base/duration.h"
#include "platform/base/waitgroup.h"

namespace korvane::server {
class Server;
}  // namespace korvane::server
namespace korvane::tls {
struct CertificateStore;
}  // namespace korvane::tls
namespace korvane::provider {
class Provider;
}  // namespace korvane::provider

namespace quorvessa::exec {

// The entry point that every data node's server adds for the cluster's health checks.
inline constexpr std::string_view kInternalPingEntryPoint = "quorvessa-internal-ping";
inline constexpr std::string_view kInternalPingAddress = ":4545";

// How long a starting server holds the connections to its entry points, at most, for the node's
// configuration to be in force.
inline constexpr base::Duration kConfigurationWait = std::chrono::seconds(5);

// What a server task shares with the node's executor, which owns it all.
struct ServerDependencies {
  std::shared_ptr<provider::MemoryStore> store;
  const qvorch::exec::ConfigGetter* configGetter = nullptr;
  std::shared_ptr<korvane::tls::CertificateStore> certificateStore;
  std::shared_ptr<korvane::provider::Provider> provider;
  std::shared_ptr<ratelimit::Server> ratelimitServer;
  // Counts the routines that finish a stopped server (its Close), so the owner can wait for
  // them before it goes.
  base::WaitGroup* closing = nullptr;
  // Run in Wait just before the server starts; empty in production.
  std::function<void()> beforeStart;
  base::Duration configurationWait = kConfigurationWait;
};

class ServerController final : public NoopController {
 public:
  ServerController(v1::Task task, ServerDependencies deps);
  ~ServerController() override;

  // Builds the configuration and the server; always succeeds (without a server when the
  // payload or the cluster API configuration cannot be read).
  base::Status Prepare(const base::Context& ctx) override;
  // Serves until the context ends, then stops the server; a panic meanwhile is caught and
  // classified. Fails only when Prepare built no server.
  base::Status Wait(const base::Context& ctx) override;
  // "error detected, restart server" after a panic that did not come from the fatal log level.
  base::Status Close() override;

  const v1::Task task;
  // Null until Prepare succeeds. Shared with the routine that closes it after Wait.
  std::shared_ptr<korvane::server::Server> server;
  base::Duration requestAcceptGraceTimeout{0};

 private:
  // Runs when Wait ends; `panicked` holds the text of the panic that ended it.
  void stop(const std::optional<std::string>& panicked);
  // Between the server's start and its first accept: returns once the configurations in force
  // hold every provider the node has a configuration of, or the wait's limit passed, or `ctx`
  // ended. `reloaded` is notified after every reload.
  struct reloads;
  void awaitConfiguration(const base::Context& ctx, reloads& reloaded);
  std::set<std::string> knownProviders() const;

  ServerDependencies deps_;
  std::atomic<bool> closeInError_{false};
};

}  // namespace quorvessa::exec
