// What routing costs per request as the number of frontends grows: one entry-point router with
// one route per frontend, built by the rule parser and sorted by priority as a reload does, and
// requests spread over all frontends. Prints ns/request per router size and rule kind.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "korvane/log/log.h"
#include "korvane/middlewares/request_host.h"
#include "korvane/rules/rules.h"
#include "mux/mux.h"

namespace {

enum class RuleKind { Host, PathPrefix };

std::string FrontendName(int i) { return "frontend-" + std::to_string(i); }

std::string RuleFor(RuleKind kind, int i) {
  if (kind == RuleKind::Host) {
    return "Host:" + FrontendName(i) + ".shop.test";
  }
  return "PathPrefix:/" + FrontendName(i) + "/";
}

// The reload's way: NewRoute, Name, Parse, Handler, Priority (the rule's length), SortRoutes.
std::shared_ptr<mux::Router> BuildRouter(RuleKind kind, int frontends,
                                         const http::HandlerPtr& handler) {
  auto router = mux::NewRouter();
  router->NotFoundHandler = handler;
  for (int i = 0; i < frontends; i++) {
    korvane::types::ServerRoute sr;
    sr.Route = router->NewRoute()->Name(FrontendName(i));
    korvane::rules::Rules rules{&sr, nullptr};
    std::string rule = RuleFor(kind, i);
    auto route = rules.Parse(rule);
    if (!route) {
      std::fprintf(stderr, "%s\n", route.error().Message().c_str());
      std::abort();
    }
    (*route)->Handler(handler)->Priority(static_cast<int32_t>(rule.size()));
  }
  router->SortRoutes();
  return router;
}

// Requests for frontends chosen at random, as the request-host normaliser leaves them.
std::vector<http::Request> Requests(RuleKind kind, int frontends) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> pick(0, frontends - 1);
  std::vector<http::Request> out;
  for (int n = 0; n < 1024; n++) {
    int i = pick(rng);
    http::Request r;
    r.SetHost(kind == RuleKind::Host ? FrontendName(i) + ".shop.test" : "shop.test");
    r.MutableURL().Path =
        kind == RuleKind::Host ? "/index.html" : "/" + FrontendName(i) + "/index.html";
    r.SetRequestURI(r.URL().Path);
    r.SetContext(base::WithValue(r.Context(), korvane::middlewares::RequestHostKey, r.Host()));
    out.push_back(std::move(r));
  }
  return out;
}

class NullWriter final : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int) override {}
  http::Task<base::Result<size_t>> Write(std::string_view data) override { co_return data.size(); }
  std::string_view TypeName() const override { return "*bench.nullWriter"; }

 private:
  http::Header header_;
};

http::HandlerPtr Empty() {
  return http::HandlerFunc::New(
      [](http::ResponseWriter&, http::Request&) -> http::Task<void> { co_return; });
}

// Router::Match alone: the scan that picks the frontend.
void BM_Match(benchmark::State& state, RuleKind kind) {
  int frontends = static_cast<int>(state.range(0));
  auto router = BuildRouter(kind, frontends, Empty());
  auto requests = Requests(kind, frontends);
  size_t n = 0;
  for (auto _ : state) {
    mux::RouteMatch m;
    bool ok = router->Match(requests[n++ & 1023], m);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m.Handler);
  }
}

// Router::ServeHTTP: the path check, the match, the routed request copy with its variables and
// route, and the call of an empty handler.
void BM_Serve(benchmark::State& state, RuleKind kind) {
  int frontends = static_cast<int>(state.range(0));
  auto router = BuildRouter(kind, frontends, Empty());
  auto requests = Requests(kind, frontends);
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> http::Task<void> {
        NullWriter w;
        size_t n = 0;
        for (auto _ : state) {
          co_await router->ServeHTTP(w, requests[n++ & 1023]);
        }
      },
      boost::asio::detached);
  io.run();
}

BENCHMARK_CAPTURE(BM_Match, host, RuleKind::Host)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK_CAPTURE(BM_Match, path_prefix, RuleKind::PathPrefix)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK_CAPTURE(BM_Serve, host, RuleKind::Host)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK_CAPTURE(BM_Serve, path_prefix, RuleKind::PathPrefix)->Arg(10)->Arg(1000)->Arg(10000);

// The console table, then one "ns/request" line per run.
class NsPerRequest final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      lines_.push_back(run.benchmark_name() + ": " + std::to_string(run.GetAdjustedRealTime()) +
                       " ns/request");
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& line : lines_) {
      std::printf("%s\n", line.c_str());
    }
  }

 private:
  std::vector<std::string> lines_;
};

}  // namespace

int main(int argc, char** argv) {
  korvane::log::SetLevel(korvane::log::Level::kError);
  benchmark::Initialize(&argc, argv);
  NsPerRequest reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
