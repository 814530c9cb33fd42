// The proxy side of the observability benchmark, assembled as an entry point assembles it when
// the JSON access log and the Prometheus metrics are on: access log and entry-point recorder in
// front of the router, the backend recorder in the frontend's chain, the frontend and backend
// record steps between the round robin and the forwarder, and the "/metrics" route. With MODE
// "off" the same router, round robin and forwarder without any of them; "log" and "metrics" have
// one of the two. TARGET "fixed" answers every request itself instead of forwarding (the
// recorders' cost alone).
// Usage: observability_server PORT WORKERS on|off|log|metrics LOG_FILE fixed|BACKEND_URL
// The environment varies the access log: BUFFERING=N queues its lines, FORMAT=common writes the
// common format, HEADERS=drop|redact sets the default header mode.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "druvel/forward/forward.h"
#include "druvel/roundrobin/round_robin.h"
#include "korvane/metrics/prometheus.h"
#include "korvane/middlewares/accesslog/logger.h"
#include "korvane/middlewares/chain/chain.h"
#include "korvane/middlewares/metrics.h"
#include "mux/mux.h"
#include "platform/http/server/server.h"

namespace {

int Fail(const base::Error& e) {
  std::fprintf(stderr, "%s\n", e.Message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s PORT WORKERS on|off|log|metrics LOG_FILE fixed|BACKEND_URL\n",
                 argv[0]);
    return 2;
  }
  namespace accesslog = korvane::middlewares::accesslog;
  const std::string mode = argv[3];
  const bool withLog = mode == "on" || mode == "log";
  const bool withMetrics = mode == "on" || mode == "metrics";
  const std::string target = argv[5];

  http::HandlerPtr last;
  if (target == "fixed") {
    last = http::HandlerFunc::New([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
      w.Header().Set("Content-Type", "text/plain");
      (void)co_await w.Write(std::string(1024, 'x'));
    });
  } else {
    http::TransportOptions to;
    to.MaxIdleConnsPerHost = 200;
    auto transport = http::Transport::New(to);
    if (!transport) {
      return Fail(transport.error());
    }
    auto fwd = druvel::forward::Forwarder::New({
        druvel::forward::Stream(true),
        druvel::forward::PassHostHeader(true),
        druvel::forward::RoundTripper(*transport),
        druvel::forward::Rewriter(
            std::make_shared<druvel::forward::HeaderRewriter>(false, druvel::forward::Hostname())),
        druvel::forward::BufferPool(http::NewBufferPool()),
        druvel::forward::StreamingFlushInterval(base::Duration::zero()),
    });
    if (!fwd) {
      return Fail(fwd.error());
    }
    last = *fwd;
  }
  if (withLog) {
    last = std::make_shared<accesslog::SaveFrontend>(
        std::make_shared<accesslog::SaveBackend>(last, "backend"), "frontend-app");
  }
  if (target != "fixed") {
    auto rr = druvel::roundrobin::RoundRobin::New(last);
    auto u = http::Parse(target);
    if (!u) {
      return Fail(u.error());
    }
    if (auto st = (*rr)->UpsertServer(*u, {druvel::roundrobin::Weight(1)}); !st) {
      return Fail(st.error());
    }
    last = *rr;
  }

  auto router = mux::NewRouter();
  korvane::metrics::RegistryPtr registry;
  std::vector<korvane::middlewares::ChainedHandlerPtr> entryPoint;
  if (withMetrics) {
    registry = korvane::metrics::NewMultiRegistry({korvane::metrics::RegisterPrometheus({})});
    korvane::types::Configuration c;
    korvane::types::Frontend f;
    f.EntryPoints = reflect::List<std::string>(std::vector<std::string>{"http"});
    c.Frontends["app"] = f;
    korvane::types::Backend b;
    b.Servers["s"] = korvane::types::Server{target, 1};
    c.Backends["backend"] = b;
    korvane::types::Configurations all;
    all["bench"] = c;
    korvane::metrics::OnConfigurationUpdate(all);
    korvane::metrics::PrometheusHandler().AddRoutes(*router);
    last = korvane::middlewares::NewChain(
        {korvane::middlewares::NewBackendMetricsMiddleware(*registry, "backend")}, last);
  }
  if (withLog) {
    korvane::types::AccessLog config;
    config.Format = "json";
    config.FilePath = argv[4];
    if (const char* m = std::getenv("HEADERS")) {
      config.Fields = korvane::types::AccessLogFields{};
      config.Fields->Headers = korvane::types::FieldHeaders{m, {}};
    }
    if (const char* f = std::getenv("FORMAT")) {
      config.Format = f;
    }
    if (const char* b = std::getenv("BUFFERING")) {
      config.BufferingSize = std::atoll(b);
    }
    auto h = accesslog::NewLogHandler(config);
    if (!h) {
      return Fail(h.error());
    }
    entryPoint.push_back(*h);
  }
  if (withMetrics) {
    entryPoint.push_back(korvane::middlewares::NewEntryPointMetricsMiddleware(*registry, "http"));
  }
  router->NewRoute()->PathPrefix("/")->Handler(last);

  http::Server srv;
  srv.Workers = std::atoi(argv[2]);
  srv.Handler = entryPoint.empty() ? http::HandlerPtr(router)
                                   : korvane::middlewares::NewChain(entryPoint, router);
  srv.IdleTimeout = std::chrono::seconds(180);
  auto l = http::Listen(std::string("127.0.0.1:") + argv[1]);
  if (!l) {
    return Fail(l.error());
  }
  auto st = srv.Serve(http::KeepAliveListener(*l, std::chrono::seconds(180)));
  std::fprintf(stderr, "%s\n", st ? "stopped" : st.error().Message().c_str());
  return 0;
}
