// Lists and caches Services and Endpoints (10 addresses each) served by the in-process fake
// API server, one cache per kind for all namespaces. Prints the best time of a few runs as
// objects per second and the heap the filled cache holds per object: the numbers to beat are
// 50,000 objects/s and 2 KiB per Endpoints object.
//
//   bench_kubernetes [objects per kind, default 10000] [runs, default 3]
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/base/fmt.h"
#include "platform/clients/kubernetes/client.h"
#include "test/fakek8s/fake_k8s.h"

namespace {

using kubernetes::Kind;

size_t HeapInUse() { return mallinfo2().uordblks; }

std::string Addresses(int i) {
  std::string out = R"("subsets":[{"addresses":[)";
  for (int a = 0; a < 10; ++a) {
    out += base::Sprintf(R"(%s{"ip":"10.%d.%d.%d","nodeName":"node-%d"})", a ? "," : "", i / 65536,
                         (i / 256) % 256, (i + a) % 256, a);
  }
  return out + R"(],"ports":[{"name":"http","port":8080,"protocol":"TCP"}]}])";
}

}  // namespace

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  auto fake = test::fakek8s::FakeK8s::Start();
  if (!fake) {
    std::fprintf(stderr, "%s\n", fake.error().Message().c_str());
    return 1;
  }
  std::vector<std::string> services, endpoints;
  for (int i = 0; i < n; ++i) {
    std::string ns = base::Sprintf("ns%d", i % 50), name = base::Sprintf("svc-%05d", i);
    services.push_back(test::fakek8s::Object(
        ns, name, std::to_string(i + 1), R"({"app":"web"})",
        R"("spec":{"type":"ClusterIP","clusterIP":"10.96.0.1","ports":[{"name":"http","port":80,"targetPort":8080}]})"));
    endpoints.push_back(test::fakek8s::Object(ns, name, std::to_string(n + i + 1),
                                              R"({"app":"web"})", Addresses(i)));
  }
  (*fake)->SetList(Kind::Service, "", services, std::to_string(n));
  (*fake)->SetList(Kind::Endpoints, "", endpoints, std::to_string(2 * n));
  services.clear();
  endpoints.clear();

  apiclient::Options opts;
  opts.Endpoints = {(*fake)->URL()};
  opts.Auth.BearerToken = "s3cret";
  auto api = apiclient::Client::New(opts);
  if (!api) {
    std::fprintf(stderr, "%s\n", api.error().Message().c_str());
    return 1;
  }
  auto rest = std::make_shared<kubernetes::RESTClient>(*api);
  for (Kind kind : {Kind::Service, Kind::Endpoints}) {
    double best = 1e300;
    size_t perObject = 0;
    for (int r = 0; r < runs; ++r) {
      malloc_trim(0);
      size_t before = HeapInUse();
      auto start = Clock::now();
      auto inf = std::make_unique<kubernetes::Informer>(rest, kind, "", base::Duration(0),
                                                        kubernetes::Backoff{});
      inf->Start(base::Background());
      inf->WaitForSync(base::Background());
      double secs = std::chrono::duration<double>(Clock::now() - start).count();
      if (inf->List().size() != static_cast<size_t>(n)) {
        std::fprintf(stderr, "cached %zu of %d\n", inf->List().size(), n);
        return 1;
      }
      // Let the list's buffers go before weighing what the cache keeps.
      (*fake)->WaitForWatchers(kind, "", 1);
      malloc_trim(0);
      perObject = (HeapInUse() - before) / n;
      best = std::min(best, secs);
      inf.reset();
    }
    std::printf("%-9s %d objects: %.0f objects/s, %zu bytes per cached object\n",
                std::string(kubernetes::KindName(kind)).c_str(), n, n / best, perObject);
  }
  return 0;
}
