// What tracing costs a request on its way through a proxy chain: the chain of one entry point
// (two stand-in entry middlewares), a frontend with three wrapped middlewares and the backend
// step, built as the proxy server builds it
//   - none: without a tracing section;
//   - off:  with a tracing section whose back-end did not start (the wrappers hand back the
//           wrapped handler, and no entry-point or forwarder middleware is built);
//   - on:   with a tracer that records every span and drops it when finished.
// Prints ns/request for each and the ratios off/none and on/none; also the span functions'
// cost on a request without a span, which every middleware may call.
#include <benchmark/benchmark.h>
#include <opentracing/noop.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "korvane/log/log.h"
#include "korvane/middlewares/chain/chain.h"
#include "korvane/middlewares/tracing/span.h"
#include "korvane/middlewares/tracing/tracing.h"
#include "platform/http/proxy/recorder.h"

namespace {

namespace tracing = korvane::middlewares::tracing;
using korvane::middlewares::ChainedHandler;
using korvane::middlewares::ChainedHandlerPtr;

enum class Mode { kNone, kOff, kOn };

struct PassOn final : ChainedHandler {
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r,
                             http::Handler& next) override {
    return next.ServeHTTP(w, r);
  }
};

// Records spans as a real tracer does and drops them when finished.
class DropReporter final : public clients::tracer::Reporter {
 public:
  void Report(clients::tracer::FinishedSpan span) override { benchmark::DoNotOptimize(span); }
  void Close() override {}
};

class NoPropagation final : public clients::tracer::Propagator {
 public:
  opentracing::expected<void> Inject(const clients::tracer::ContextData&,
                                     const opentracing::TextMapWriter& w, bool) const override {
    return w.Set("x-trace", "1");
  }
  opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(
      const opentracing::TextMapReader&, bool) const override {
    return std::unique_ptr<opentracing::SpanContext>();
  }
};

tracing::Tracing TracingFor(Mode m) {
  tracing::Tracing t{{.Backend = "none", .ServiceName = "korvane"}};
  t.Setup();  // an unknown back-end: tracing stays off
  if (m == Mode::kOn) {
    t.tracer = clients::tracer::NewTracer(
        clients::tracer::Options{.SpanReporter = std::make_shared<DropReporter>(),
                                 .TextPropagator = std::make_shared<NoPropagation>()});
    clients::tracer::InstallGlobal(t.tracer);
  }
  return t;
}

// The proxy server's way: tracing middlewares only when enabled, wrappers always asked for.
http::HandlerPtr BuildChain(Mode m, const tracing::Tracing& t) {
  auto pass = std::make_shared<PassOn>();
  const tracing::Tracing* section = m == Mode::kNone ? nullptr : &t;
  auto forwarder =
      http::HandlerFunc::New([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
        w.WriteHeader(200);
        co_return;
      });
  std::vector<ChainedHandlerPtr> toServer;
  if (section != nullptr && section->IsEnabled()) {
    toServer.push_back(section->NewForwarderMiddleware("frontend-shop", "backend-shop"));
  }
  auto backend = korvane::middlewares::NewChain(toServer, forwarder);
  std::vector<ChainedHandlerPtr> frontend;
  for (const char* name : {"Retry", "Circuit breaker", "Rate limit"}) {
    frontend.push_back(tracing::NewChainHandlerWrapper(section, name, pass, false));
  }
  auto front = korvane::middlewares::NewChain(frontend, backend);
  std::vector<ChainedHandlerPtr> entry = {pass};
  if (section != nullptr && section->IsEnabled()) {
    entry.push_back(section->NewEntryPoint("http"));
  }
  entry.push_back(pass);
  return korvane::middlewares::NewChain(entry, front);
}

http::Request NewRequest() {
  http::Request r;
  r.SetHost("shop.example");
  r.SetRequestURI("/item?id=7");
  r.SetURL(*http::ParseRequestURI("/item?id=7"));
  r.Header.Set("Accept", "*/*");
  r.Header.Set("User-Agent", "bench");
  return r;
}

void BM_Chain(benchmark::State& state, Mode m) {
  const tracing::Tracing t = TracingFor(m);
  auto chain = BuildChain(m, t);
  http::Request r = NewRequest();
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> http::Task<void> {
        http::Recorder w;
        for (auto _ : state) {
          co_await chain->ServeHTTP(w, r);
        }
      },
      boost::asio::detached);
  io.run();
  clients::tracer::InstallGlobal(opentracing::MakeNoopTracer());
}

// What a middleware's failure path pays for telling a span that is not there.
void BM_SpanFunctionsWithoutSpan(benchmark::State& state) {
  http::Request r = NewRequest();
  for (auto _ : state) {
    tracing::SetError(r);
    tracing::LogEventf(r, "blocked by circuit-breaker (%q)", "NetworkErrorRatio() > 0.5");
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK_CAPTURE(BM_Chain, none, Mode::kNone);
BENCHMARK_CAPTURE(BM_Chain, off, Mode::kOff);
BENCHMARK_CAPTURE(BM_Chain, on, Mode::kOn);
BENCHMARK(BM_SpanFunctionsWithoutSpan);

// The console table, then ns/request per run and the ratios to the chain without tracing.
class Ratios final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // One figure per benchmark: the median when repeated.
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") {
        continue;
      }
      ns_[run.run_name.str()] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, ns] : ns_) {
      std::printf("%s: %.1f ns/request\n", name.c_str(), ns);
    }
    const double none = ns_["BM_Chain/none"];
    if (none > 0) {
      std::printf("tracing off / no tracing: %.3f\n", ns_["BM_Chain/off"] / none);
      std::printf("tracing on / no tracing: %.3f\n", ns_["BM_Chain/on"] / none);
    }
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  korvane::log::SetLevel(korvane::log::Level::kError);
  benchmark::Initialize(&argc, argv);
  Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
