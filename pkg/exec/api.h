// The cluster API task of control nodes: one plain HTTP server on the address of the cluster API
// settings, with the cluster dashboard's JSON routes, the dashboard's files and the engine's
// read-only REST API over the node's current configuration, served until the task ends.
#pragma once

#include <functional>
#include <memory>

#include "pkg/action/action.h"
#include "pkg/exec/controller.h"
#include "pkg/exec/dynamic_config.h"
#include "pkg/types/configuration.h"
#include "platform/base/chan.h"

namespace http {
class Server;
}
namespace mux {
class Router;
}

namespace quorvessa::exec {

class APIController final : public NoopController {
 public:
  // Waited for at most this long when the task ends: the requests being served may finish.
  static constexpr base::Duration kShutdownTimeout = std::chrono::seconds(10);
  // The one time-out of the server: a client that does not send its request header in time is
  // cut off.
  static constexpr base::Duration kReadHeaderTimeout = std::chrono::seconds(30);

  // `currentConfiguration` and `configGetter` belong to the node's executor, which outlives
  // the controller and the server it runs.
  APIController(v1::Task task, std::shared_ptr<CurrentConfiguration> currentConfiguration,
                std::shared_ptr<core::Quorvessa> korvaneCluster,
                const qvorch::exec::ConfigGetter* configGetter, action::ListNodes listNodes);
  ~APIController() override;

  // Reads the settings from the task's one config reference; logs what it cannot read and
  // succeeds all the same.
  base::Status Prepare(const base::Context& ctx) override;
  // Builds the routes and the server and serves in the background; an address that cannot be
  // bound is logged there and leaves the task running without serving.
  base::Status Start(const base::Context& ctx) override;
  // Until the context ends, then shuts the server down gracefully; fails without a Start.
  base::Status Wait(const base::Context& ctx) override;

  // The routes of the dashboard's files, added after the JSON routes and before the engine's;
  // none while unset.
  std::function<void(mux::Router&)> addDashboardRoutes;

  const types::BootstrapAPIConfiguration& configAPI() const { return configAPI_; }

 private:
  const v1::Task task_;
  std::shared_ptr<CurrentConfiguration> currentConfiguration_;
  types::BootstrapAPIConfiguration configAPI_;
  std::shared_ptr<http::Server> server_;
  std::shared_ptr<core::Quorvessa> korvaneCluster_;
  const qvorch::exec::ConfigGetter* configGetter_;
  action::ListNodes listNodes_;
  // Closed when the serving routine has ended.
  base::Chan<base::Unit> served_{0};
};

}  // namespace quorvessa::exec
