// One build of the Kubernetes provider's configuration from 1,000 Ingresses of two paths each,
// every path on a Service of its own with 5 ready endpoints: the Ingress walk (annotations,
// routes, servers) and the render through the stored template with its TOML decoding, in ms per
// build on one core. The number to beat is 200 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "korvane/log/log.h"
#include "korvane/provider/kubernetes/memory_client_test_util.h"
#include "korvane/provider/kubernetes/provider.h"
#include "platform/base/fmt.h"

namespace {

namespace k = korvane::provider::kubernetes;
using k::testutil::MemoryClient;

MemoryClient Cluster() {
  MemoryClient c;
  for (int i = 0; i < 1000; ++i) {
    std::string paths;
    for (int p = 0; p < 2; ++p) {
      std::string svc = base::Sprintf("svc-%04d-%d", i, p);
      paths += base::Sprintf(R"(%s{"path":"/p%d","backend":{"serviceName":"%s","servicePort":80}})",
                             p ? "," : "", p, svc);
      c.Service(k::testutil::ServiceJSON("shop", svc,
                                         R"({"ingress.kubernetes.io/load-balancer-method":"drr"})",
                                         R"({"ports":[{"name":"http","port":80}]})"));
      std::string addresses;
      for (int a = 0; a < 5; ++a) {
        addresses += base::Sprintf(R"(%s{"ip":"10.%d.%d.%d","targetRef":{"name":"%s-%d"}})",
                                   a ? "," : "", p, i / 250, (i % 250) + a, svc, a);
      }
      c.Endpoints(k::testutil::EndpointsJSON(
          "shop", svc,
          R"([{"addresses":[)" + addresses + R"(],"ports":[{"name":"http","port":8080}]}])"));
    }
    c.Ingress(k::testutil::IngressJSON(
        "shop", base::Sprintf("web-%04d", i),
        R"({"ingress.kubernetes.io/frontend-entry-points":"http,https",
            "ingress.kubernetes.io/custom-request-headers":"X-Shop:web"})",
        base::Sprintf(R"({"rules":[{"host":"web%04d.example.com","http":{"paths":[%s]}}]})", i,
                      paths)));
  }
  return c;
}

void BM_KubernetesBuild(benchmark::State& state) {
  korvane::log::SetLevel(korvane::log::Level::kError);
  MemoryClient client = Cluster();
  k::Provider p;
  for (auto _ : state) {
    auto built = p.loadIngresses(client);
    if (!built) {
      state.SkipWithError("build failed");
      return;
    }
    auto configuration = p.loadConfig(*built);
    if (!configuration || configuration->Backends.size() != 2000 ||
        configuration->Frontends.size() != 2000 ||
        configuration->Backends.begin()->second->Servers.size() != 5) {
      state.SkipWithError("unexpected configuration");
      return;
    }
    benchmark::DoNotOptimize(configuration);
  }
}
BENCHMARK(BM_KubernetesBuild)->Unit(benchmark::kMillisecond);

// The Ingress walk alone, without the render.
void BM_KubernetesIngressWalk(benchmark::State& state) {
  korvane::log::SetLevel(korvane::log::Level::kError);
  MemoryClient client = Cluster();
  k::Provider p;
  for (auto _ : state) {
    auto built = p.loadIngresses(client);
    benchmark::DoNotOptimize(built);
  }
}
BENCHMARK(BM_KubernetesIngressWalk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
