// One rebuild of the Marathon configuration for 1,000 labelled applications of three running
// tasks (the application listing decoded, filtered, split into segments, rendered through the
// shared layout and decoded as TOML), in ms per build on one core. The number to beat is 100 ms.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "korvane/log/log.h"
#include "korvane/provider/marathon/provider.h"
#include "platform/base/fmt.h"
#include "platform/clients/marathon/marathon.h"

namespace {

using korvane::provider::marathon::Provider;

// The listing as the scheduler answers it.
std::string Listing() {
  nlohmann::json apps = nlohmann::json::array();
  for (int i = 0; i < 1000; ++i) {
    // Labels that each application carries; the two conditions below add more to some, so that the
    // build meets different label sets.
    nlohmann::json labels = {{"korvane.frontend.entryPoints", "http,https"},
                             {"korvane.frontend.priority", "10"}};
    // Half of the applications, the even ones, get these two labels.
    if (i % 2 == 0) {
      labels["korvane.backend.loadbalancer.method"] = "drr";
      labels["korvane.frontend.headers.customRequestHeaders"] = "X-Frontend:web || X-Kind:a";
    }
    // Every fifth application, 200 in all. Multiples of 10 match both conditions, so 100
    // applications carry all six labels.
    if (i % 5 == 0) {
      labels["korvane.backend.healthcheck.path"] = "/health";
      labels["korvane.frontend.redirect.entryPoint"] = "https";
    }
    nlohmann::json tasks = nlohmann::json::array();
    // The task number is the second octet and i fills the last two, so no two tasks share an
    // address: task 2 of application 999 runs at 10.2.3.249.
    for (int t = 0; t < 3; ++t) {
      tasks.push_back({{"id", base::Sprintf("shop_web%04d.task%d", i, t)},
                       {"host", base::Sprintf("10.%d.%d.%d", t, i / 250, i % 250)},
                       {"state", "TASK_RUNNING"},
                       {"ports", {31000 + t}},
                       {"startedAt", "2026-01-01T00:00:00.000Z"}});
    }
    // The braces decide the JSON shape: the extra pair around portDefinitions makes it an array
    // holding one object, where one pair fewer would give a bare object. Ports run from 10000 to
    // 10999.
    apps.push_back({{"id", base::Sprintf("/shop/web%04d", i)},
                    {"labels", labels},
                    {"tasks", tasks},
                    {"deployments", nlohmann::json::array()},
                    {"portDefinitions", {{{"port", 10000 + i}}}}});
  }
  return nlohmann::json{{"apps", apps}}.dump();
}

// Times decoding and build together. The listing text is made once before the loop, so generating
// it is not measured.
void BM_MarathonRebuild(benchmark::State& state) {
  korvane::log::SetLevel(korvane::log::Level::kError);
  Provider p;
  p.ExposedByDefault = true;
  p.Domain = "example.com";
  const std::string listing = Listing();
  for (auto _ : state) {
    auto apps = marathon::DecodeApplications(listing);
    if (!apps) {
      state.SkipWithError("the listing does not decode");
      return;
    }
    auto configuration = p.buildConfiguration(*apps, nullptr);
    // The order matters: begin() is reached only once the map is known to hold 1,000 backends.
    // Three servers in the first one show that none of its running tasks was dropped.
    if (!configuration || configuration->Backends.size() != 1000 ||
        configuration->Frontends.size() != 1000 ||
        configuration->Backends.begin()->second->Servers.size() != 3) {
      state.SkipWithError("unexpected configuration");
      return;
    }
    benchmark::DoNotOptimize(configuration);
  }
}
BENCHMARK(BM_MarathonRebuild)->Unit(benchmark::kMillisecond);

// The parts of it: the decoding alone, the build alone.
void BM_MarathonDecode(benchmark::State& state) {
  const std::string listing = Listing();
  for (auto _ : state) {
    auto apps = marathon::DecodeApplications(listing);
    benchmark::DoNotOptimize(apps);
  }
}
BENCHMARK(BM_MarathonDecode)->Unit(benchmark::kMillisecond);

// Decodes once before the loop and hands the same applications to each iteration, so the time is
// that of buildConfiguration alone. Set next to BM_MarathonDecode, it shows which half of
// BM_MarathonRebuild a change has moved.
void BM_MarathonBuild(benchmark::State& state) {
  korvane::log::SetLevel(korvane::log::Level::kError);
  Provider p;
  p.ExposedByDefault = true;
  p.Domain = "example.com";
  const auto apps = marathon::DecodeApplications(Listing());
  for (auto _ : state) {
    auto configuration = p.buildConfiguration(*apps, nullptr);
    benchmark::DoNotOptimize(configuration);
  }
}
BENCHMARK(BM_MarathonBuild)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
