#include "pkg/exec/api.h"

#include "korvane/api/handler.h"
#include "korvane/api/stats.h"
#include "korvane/log/log.h"
#include "korvane/safe/routine.h"
#include "mux/mux.h"
#include "pkg/api/ui/ui.h"
#include "platform/http/server/server.h"
#include "platform/reflect/json.h"

namespace quorvessa::exec {

namespace log = korvane::log;

APIController::APIController(v1::Task task,
                             std::shared_ptr<CurrentConfiguration> currentConfiguration,
                             std::shared_ptr<core::Quorvessa> korvaneCluster,
                             const qvorch::exec::ConfigGetter* configGetter,
                             action::ListNodes listNodes)
    : task_(std::move(task)),
      currentConfiguration_(std::move(currentConfiguration)),
      korvaneCluster_(std::move(korvaneCluster)),
      configGetter_(configGetter),
      listNodes_(std::move(listNodes)) {}

APIController::~APIController() {
  // A task ended without Wait: the server must not outlive its controller's task.
  if (server_ && !server_->ShuttingDown()) {
    (void)server_->Close();
    served_.Recv();
  }
}

base::Status APIController::Prepare(const base::Context&) {
  if (task_.spec().resources_size() != 1) {
    log::Error("Unable to get api configuration");
    return base::Ok();
  }
  const v1::ResourceReference& ref = task_.spec().resources(0);
  if (ref.type() != v1::ResourceReference::CONFIG) {
    return base::Ok();
  }
  auto config =
      configGetter_ != nullptr
          ? configGetter_->Get(ref.id())
          : base::Result<std::shared_ptr<const v1::Config>>(base::NewError("no config getter"));
  if (config && *config == nullptr) {
    config = base::Errorf("config %s not found", ref.id());
  }
  if (!config) {
    log::Errorf("Unable to get api configuration: %v", config.error());
    return base::Ok();
  }
  if (auto st = reflect::UnmarshalJSON((*config)->spec().data(), configAPI_); !st) {
    log::Errorf("Unable to unmarshal api configuration: %v", st.error());
  }
  return base::Ok();
}

base::Status APIController::Start(const base::Context&) {
  auto router = mux::NewRouter();
  api::ui::Handler{korvaneCluster_, listNodes_, configAPI_.Metrics.has_value()}.AddRoutes(*router);
  if (addDashboardRoutes) {
    addDashboardRoutes(*router);
  }
  korvane::api::Handler engine;
  engine.CurrentConfigurations = currentConfiguration_;
  // Nothing feeds it here: it only gives GET /health its answer.
  engine.Stats = korvane::api::NewStats();
  engine.AddRoutes(*router);

  // The address is bound here, not in the serving routine: a task whose address is taken (by a
  // bootstrap node still holding it, or another control node of the same host) fails, and its
  // restart policy starts it again, instead of running on with nothing listening.
  auto listener = http::Listen(configAPI_.Address.empty() ? ":http" : configAPI_.Address);
  if (!listener) {
    log::Error(listener.error());
    return listener.error();
  }
  auto server = std::make_shared<http::Server>();
  server->Handler = router;
  // Plain HTTP without read, write or idle limits; only a slow request header is cut off.
  server->ReadHeaderTimeout = kReadHeaderTimeout;
  server->ReadTimeout = base::Duration(0);
  server->WriteTimeout = base::Duration(0);
  server->IdleTimeout = base::Duration(0);
  server_ = server;
  korvane::safe::Go([server, listener = std::move(*listener), served = served_] {
    struct closeOnExit {
      base::Chan<base::Unit> c;
      ~closeOnExit() { c.Close(); }
    } done{served};
    if (auto st = server->Serve(listener); !st && !st.error().Is(http::ErrServerClosed)) {
      log::Error(st.error());
    }
  });
  return base::Ok();
}

base::Status APIController::Wait(const base::Context& ctx) {
  if (!server_) {
    return base::NewError("server is not started");
  }
  ctx.Wait();
  log::Debug("API Controller is shutting down");
  auto [shutdownCtx, cancel] = base::WithTimeout(base::Background(), kShutdownTimeout);
  if (auto st = server_->Shutdown(shutdownCtx); !st) {
    log::Errorf("Could not shut API server down properly: %v", st.error());
    (void)server_->Close();
  }
  cancel();
  served_.Recv();
  return base::Ok();
}

}  // namespace quorvessa::exec
