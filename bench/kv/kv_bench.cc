// The key-value provider's full build against a local etcd (API version 3): 1,000 frontends
// with a route, entry points and a backend of one server each. Prints the store requests one
// build makes and the best wall time of a few builds: the numbers to beat.
//
//   bench_kv [frontends, default 1000] [builds, default 3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "korvane/log/log.h"
#include "korvane/provider/kv/provider.h"
#include "korvane/provider/kv/provider_testing.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/clients/etcdv3/etcdv3.h"
#include "test/etcd/etcd.h"

// Writes the tree through the provider's own store, then swaps a counting wrapper in front of that
// same store, so the requests printed at the end belong to the builds and not to the setup. Each
// step that can fail is checked and ends the run with exit code 1.
int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  const int frontends = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int builds = argc > 2 ? std::atoi(argv[2]) : 3;
  korvane::log::SetLevel(korvane::log::Level::kError);

  auto cluster = test::etcd::Cluster::Start();
  if (!cluster) {
    std::fprintf(stderr, "%s\n", cluster.error().Message().c_str());
    return 1;
  }
  clients::etcdv3::Register();
  korvane::provider::kv::Provider p;
  p.Prefix = "/korvane";
  p.Endpoint = base::strings::Join((*cluster)->Endpoints(), ",");
  p.SetStoreType("etcdv3");
  auto store = p.CreateStore();
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().Message().c_str());
    return 1;
  }
  for (int i = 0; i < frontends; i++) {
    const std::string b = base::Sprintf("/korvane/backends/b%04d", i);
    const std::string f = base::Sprintf("/korvane/frontends/f%04d", i);
    // Four keys per frontend, so 4,000 by default. The && chain stops at the first write that
    // fails.
    bool ok = (*store)->Put(b + "/servers/s1/url",
                            base::Sprintf("http://10.0.%d.%d:80", i / 256, i % 256)) &&
              (*store)->Put(f + "/backend", base::Sprintf("b%04d", i)) &&
              (*store)->Put(f + "/entrypoints", "http, https") &&
              (*store)->Put(f + "/routes/r1/rule", base::Sprintf("Host:f%04d.example", i));
    if (!ok) {
      std::fprintf(stderr, "cannot write the tree\n");
      return 1;
    }
  }
  auto counting = std::make_shared<korvane::provider::kv::testing::WatchableStore>(*store);
  p.SetKVClient(counting);

  double best = 1e300;
  int64_t requests = 0;
  for (int i = 0; i < builds; i++) {
    // Reset for each build, so the figure is the requests of one build and not a running sum.
    counting->requests = 0;
    auto start = Clock::now();
    auto configuration = p.buildConfiguration();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // Checked after the clock has been read, so the check costs no measured time, and a build that
    // lost frontends fails the run instead of passing for a fast one.
    if (!configuration || static_cast<int>(configuration->Frontends.size()) != frontends) {
      std::fprintf(stderr, "build failed: %s\n",
                   configuration ? "frontends missing" : configuration.error().Message().c_str());
      return 1;
    }
    best = std::min(best, ms);
    requests = counting->requests.load();
  }
  // The request count is that of the last build, the time that of the fastest. As an example, 200
  // ms over 4,000 requests prints as 50.0 us per request.
  std::printf(
      "kv full build, %d frontends and backends on etcd v3: %lld store requests, "
      "best of %d: %.0f ms (%.1f us per request)\n",
      frontends, static_cast<long long>(requests), builds, best,
      best * 1000.0 / static_cast<double>(requests));
  return 0;
}
