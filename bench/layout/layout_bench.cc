// One build of the Rancher configuration for 1,000 labelled services of three containers: the
// segment split, the render through the shared layout and the TOML decoding, in ms per build on
// one core. The number to beat is 100 ms.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "korvane/log/log.h"
#include "korvane/provider/rancher/provider.h"
#include "platform/base/fmt.h"

namespace {

using korvane::provider::rancher::Provider;
using korvane::provider::rancher::rancherData;

std::vector<rancherData> Services() {
  std::vector<rancherData> out;
  for (int i = 0; i < 1000; ++i) {
    rancherData d;
    d.Name = base::Sprintf("web%04d/shop", i);
    d.Labels = {{"korvane.port", "8080"},
                {"korvane.frontend.entryPoints", "http,https"},
                {"korvane.frontend.priority", "10"}};
    if (i % 2 == 0) {
      d.Labels["korvane.backend.loadbalancer.method"] = "drr";
      d.Labels["korvane.frontend.headers.customRequestHeaders"] = "X-Frontend:web || X-Kind:a";
    }
    if (i % 5 == 0) {
      d.Labels["korvane.backend.healthcheck.path"] = "/health";
      d.Labels["korvane.frontend.redirect.entryPoint"] = "https";
    }
    for (int c = 0; c < 3; ++c) {
      d.Containers.push_back(base::Sprintf("10.%d.%d.%d", c, i / 250, i % 250));
    }
    d.Health = "healthy";
    d.State = "active";
    out.push_back(std::move(d));
  }
  return out;
}

void BM_RancherBuild(benchmark::State& state) {
  korvane::log::SetLevel(korvane::log::Level::kError);
  Provider p;
  p.ExposedByDefault = true;
  p.Domain = "example.com";
  const auto services = Services();
  for (auto _ : state) {
    auto configuration = p.buildConfiguration(services);
    if (!configuration || configuration->Backends.size() != 1000 ||
        configuration->Frontends.size() != 1000) {
      state.SkipWithError("unexpected configuration");
      return;
    }
    benchmark::DoNotOptimize(configuration);
  }
}
BENCHMARK(BM_RancherBuild)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
