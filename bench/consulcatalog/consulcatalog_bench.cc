// One change of a Consul catalog of 1,000 services of three instances: the catalog snapshot and
// the health map compared with the previous ones, then the version-2 configuration of every
// healthy instance built (server names, rule templates, the shared layout, the TOML decoding),
// in ms per change on one core. The number to beat is 150 ms.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "korvane/log/log.h"
#include "korvane/provider/consulcatalog/provider.h"
#include "platform/base/fmt.h"

namespace {

using namespace korvane::provider::consulcatalog;

struct Catalog {
  std::map<std::string, Service> snapshot;
  HealthMap health;
  std::vector<catalogUpdate> updates;
};

Catalog Make(int changed) {
  Catalog c;
  for (int i = 0; i < 1000; ++i) {
    std::string name = base::Sprintf("web%04d", i);
    std::vector<std::string> tags = {"korvane.frontend.entryPoints=http,https",
                                     "korvane.frontend.priority=10"};
    if (i % 2 == 0) {
      tags.push_back("korvane.backend.loadbalancer.method=drr");
    }
    if (i % 5 == 0) {
      tags.push_back("korvane.frontend.rule=Host:{{.ServiceName}}.shop.example");
      tags.push_back("korvane.backend.healthcheck.path=/health");
    }
    Service s{name, tags, {}, {}, {}};
    catalogUpdate u;
    for (int n = 0; n < 3; ++n) {
      ServiceEntry e;
      e.Node = {base::Sprintf("node%d", n), base::Sprintf("10.1.0.%d", n + 1)};
      // The changed service moves one instance to another address.
      int last = i == changed && n == 2 ? 99 : i % 250;
      e.Service = {name + "-" + std::to_string(n), name, tags,
                   base::Sprintf("10.%d.%d.%d", n, i / 250, last), 8080};
      e.Checks = {{e.Node.Node, "serfHealth", "passing", ""},
                  {e.Node.Node, "service:" + e.Service.ID, "passing", e.Service.ID}};
      s.Nodes.push_back(e.Service.ID);
      s.Addresses.push_back(e.Service.Address);
      s.Ports.push_back(e.Service.Port);
      c.health[e.Node.Node + "-" + e.Service.ID].push_back(e.Node.Node);
      u.Nodes.push_back(std::move(e));
    }
    u.Service = {name, "", tags, tagsToNeutralLabels(tags, "korvane")};
    c.snapshot[name] = std::move(s);
    c.updates.push_back(std::move(u));
  }
  return c;
}

void BM_ConsulCatalogChange(benchmark::State& state) {
  korvane::log::SetLevel(korvane::log::Level::kError);
  Provider p;
  p.Prefix = "korvane";
  p.ExposedByDefault = true;
  p.FrontEndRule = "Host:{{.ServiceName}}.{{.Domain}}";
  p.Domain = "example.com";
  p.setupFrontEndRuleTemplate();
  const Catalog before = Make(-1), after = Make(500);
  for (auto _ : state) {
    bool changed = hasChanged(after.snapshot, before.snapshot);
    auto [added, removed, moved] = getChangedHealth(after.health, before.health);
    auto configuration = p.buildConfiguration(after.updates);
    if (!changed || !configuration || configuration->Backends.size() != 1000 ||
        configuration->Frontends.size() != 1000) {
      state.SkipWithError("unexpected configuration");
      return;
    }
    benchmark::DoNotOptimize(added);
    benchmark::DoNotOptimize(configuration);
  }
}
BENCHMARK(BM_ConsulCatalogChange)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
