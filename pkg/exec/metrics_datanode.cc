// The data node's side of the cluster metrics: GET "/metrics" of the process's registry, which
// the proxy server's Prometheus back-end fills.
#include "korvane/log/log.h"
#include "korvane/safe/routine.h"
#include "mux/mux.h"
#include "pkg/exec/metrics.h"
#include "platform/clients/prometheus/handler.h"
#include "platform/http/server/server.h"
#include "platform/reflect/json.h"

namespace quorvessa::exec {

namespace log = korvane::log;

MetricsDatanodeController::MetricsDatanodeController(v1::Task task,
                                                     const qvorch::exec::ConfigGetter* configGetter)
    : task_(std::move(task)), configGetter_(configGetter) {}

// Also covers a controller that is destroyed without Wait having run; the status is dropped
// because a destructor has no caller to hand it to.
MetricsDatanodeController::~MetricsDatanodeController() {
  if (server != nullptr) {
    static_cast<void>(server->Close());
  }
}

base::Status MetricsDatanodeController::Prepare(const base::Context&) {
  // The task must name exactly one resource, the config to read. Each failure here still returns
  // Ok and leaves configured_ false, so the caller learns of it only from Wait.
  if (task_.spec().resources_size() != 1 || configGetter_ == nullptr) {
    log::Error("Unable to get metrics data node configuration");
    return base::Ok();
  }
  const std::string& id = task_.spec().resources(0).id();
  auto config = configGetter_->Get(id);
  if (!config || *config == nullptr) {
    log::Errorf("Unable to get metrics data node configuration: %v",
                config ? base::Errorf("config %s not found", id) : config.error());
    return base::Ok();
  }
  if (auto st = reflect::UnmarshalJSON((*config)->spec().data(), configAPI); !st) {
    log::Errorf("Unable to unmarshal configuration %v", st.error());
    return base::Ok();
  }
  // Set only after a full decode, so Start never acts on a partly filled configAPI.
  configured_ = true;
  return base::Ok();
}

base::Status MetricsDatanodeController::Start(const base::Context&) {
  if (!configured_ || !configAPI.Metrics || configAPI.Metrics->Address.empty()) {
    log::Error("Unable to start the metrics server: no metrics address configured");
    return base::Ok();
  }
  auto router = mux::NewRouter();
  router->Methods({"GET"})
      ->Path("/metrics")
      ->Handler(clients::prometheus::HandlerFor(clients::prometheus::DefaultRegistry()));
  server = std::make_shared<http::Server>();
  server->Addr = configAPI.Metrics->Address;
  server->Handler = router;
  // ListenAndServe blocks, hence the routine, which holds its own reference to the server. A
  // failed listen is only logged: `server` stays set and Wait still waits for the context.
  korvane::safe::Go([srv = server] {
    // ErrServerClosed is the normal end after Shutdown or Close.
    if (auto st = srv->ListenAndServe(); !st && !st.error().Is(http::ErrServerClosed)) {
      log::Error(st.error());
    }
  });
  return base::Ok();
}

base::Status MetricsDatanodeController::Wait(const base::Context& ctx) {
  if (server == nullptr) {
    return base::NewError("server is not started");
  }
  ctx.Wait();
  // The deadline starts from Background because ctx has already ended; one derived from ctx would
  // expire at once and leave open requests no time.
  auto [deadline, cancel] = base::WithTimeout(base::Background(), kShutdownTimeout);
  if (auto st = server->Shutdown(deadline); !st) {
    log::Errorf("Could not shut metrics server down properly: %v", st.error());
  }
  cancel();
  return base::Ok();
}

}  // namespace quorvessa::exec
