// One version-2 configuration build of 1,000 running containers, each with the segments web and
// admin (their own ports and a shared entry-point label): filter, segments, grouping, server
// names and the stored template through the decoder. The number to beat is 100 ms per build.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "korvane/log/log.h"
#include "korvane/provider/docker/provider.h"

namespace {

using korvane::provider::docker::dockerData;
using korvane::provider::docker::networkData;

std::vector<dockerData> Containers() {
  std::vector<dockerData> list;
  for (int i = 0; i < 1000; ++i) {
    dockerData d;
    d.Name = "/app" + std::to_string(i);
    d.ServiceName = d.Name;
    d.Labels = {{"korvane.web.port", "8080"},
                {"korvane.admin.port", "9000"},
                {"korvane.frontend.entryPoints", "http,https"},
                {"korvane.admin.frontend.rule", "Host:admin" + std::to_string(i) + ".example"}};
    d.NetworkSettings.Networks["bridge"] =
        networkData{.Name = "bridge",
                    .Addr = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1),
                    .ID = "n1"};
    d.NetworkSettings.Ports["8080/tcp"] = {};
    list.push_back(std::move(d));
  }
  return list;
}

void BM_BuildConfiguration(benchmark::State& state) {
  korvane::log::SetLevel(korvane::log::Level::kError);
  korvane::provider::docker::Provider p;
  p.ExposedByDefault = true;
  p.Domain = "docker.localhost";
  auto containers = Containers();
  for (auto _ : state) {
    auto c = korvane::provider::docker::buildConfiguration(p, containers);
    if (!c || c->Frontends.size() != 2000) {
      state.SkipWithError("unexpected configuration");
      return;
    }
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_BuildConfiguration)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
