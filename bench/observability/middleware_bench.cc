// The cost per request of the JSON access log and the metrics recorders alone, without the
// network: a request served by a fixed handler through the entry-point chain of each setup, the
// log written to /dev/null (or LOG_FILE). Complements run.sh, whose figures include the
// kernel's share.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <map>
#include <mutex>

#include "korvane/metrics/prometheus.h"
#include "korvane/middlewares/accesslog/logger.h"
#include "korvane/middlewares/chain/chain.h"
#include "korvane/middlewares/metrics.h"
#include "platform/http/proxy/recorder.h"

namespace {

namespace accesslog = korvane::middlewares::accesslog;

enum Setup { kOff, kLog, kMetrics, kOn };

http::HandlerPtr Build(Setup setup) {
  http::HandlerPtr last =
      http::HandlerFunc::New([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
        w.Header().Set("Content-Type", "text/plain");
        w.Header().Set("Content-Length", "1024");
        (void)co_await w.Write(std::string_view("x", 1));
      });
  std::vector<korvane::middlewares::ChainedHandlerPtr> entry;
  if (setup == kLog || setup == kOn) {
    last = std::make_shared<accesslog::SaveFrontend>(
        std::make_shared<accesslog::SaveBackend>(last, "backend"), "frontend-app");
    korvane::types::AccessLog config;
    config.Format = "json";
    // A real file, as the access log writes (LOG_FILE), else the null device.
    const char* file = std::getenv("LOG_FILE");
    config.FilePath = file != nullptr ? file : "/dev/null";
    // BUFFERING=N queues the lines for the writer routine: the figures are then the workers'.
    if (const char* b = std::getenv("BUFFERING")) {
      config.BufferingSize = std::atoll(b);
    }
    entry.push_back(*accesslog::NewLogHandler(config));
  }
  if (setup == kMetrics || setup == kOn) {
    static auto registry = korvane::metrics::RegisterPrometheus({});
    korvane::types::Configuration c;
    korvane::types::Frontend f;
    f.EntryPoints = reflect::List<std::string>(std::vector<std::string>{"http"});
    c.Frontends["app"] = f;
    c.Backends["backend"] = korvane::types::Backend{};
    korvane::types::Configurations all;
    all["bench"] = c;
    korvane::metrics::OnConfigurationUpdate(all);
    last = korvane::middlewares::NewChain(
        {korvane::middlewares::NewBackendMetricsMiddleware(*registry, "backend")}, last);
    entry.push_back(korvane::middlewares::NewEntryPointMetricsMiddleware(*registry, "http"));
  }
  return korvane::middlewares::NewChain(entry, last);
}

// One chain for all threads of a run, as one handler tree serves every worker.
http::HandlerPtr Shared(Setup setup) {
  static std::mutex mu;
  static std::map<int, http::HandlerPtr> built;
  std::lock_guard lock(mu);
  auto& h = built[setup];
  if (h == nullptr) {
    h = Build(setup);
  }
  return h;
}

void BM_Request(benchmark::State& state) {
  auto handler = Shared(static_cast<Setup>(state.range(0)));
  http::Request r;
  r.SetMethod("GET");
  r.SetURL(*http::ParseRequestURI("/1k.txt"));
  r.SetRequestURI("/1k.txt");
  r.SetHost("127.0.0.1:28281");
  r.RemoteAddr = "127.0.0.1:51234";
  r.Header.Set("User-Agent", "wrk");
  r.Header.Set("Accept", "*/*");
  boost::asio::io_context io;
  auto loop = [&]() -> http::Task<void> {
    for (auto _ : state) {
      http::Recorder w;
      co_await handler->ServeHTTP(w, r);
      benchmark::DoNotOptimize(w.Code);
    }
  };
  boost::asio::co_spawn(io, loop(), boost::asio::detached);
  io.run();
}
BENCHMARK(BM_Request)
    ->ArgName("off=0,log=1,metrics=2,on=3")
    ->DenseRange(kOff, kOn)
    ->Threads(1)
    ->Threads(2);

}  // namespace

BENCHMARK_MAIN();
