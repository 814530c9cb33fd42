// From a key written to the store to the new route answering on the data node: a plain etcd
// member, a loopback cluster (one control node, one data node) whose providers runner watches
// the etcd prefix, and Debian's nginx as the backend. Each round renames the frontend's host
// rule once the previous publication's throttle period has passed, then asks the data node
// every 5 ms until the new host answers. Prints p50, p99 and the worst time; the p99 to beat
// is 3 s.
//
//   bench_kvroute [rounds, default 20]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "pkg/api/core/quorvessa.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/clients/etcdv3/etcdv3.h"
#include "test/cluster/testnode.h"
#include "test/etcd/etcd.h"
#include "test/httptest/httptest.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int Fail(const std::string& what) {
  std::fprintf(stderr, "bench_kvroute: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  auto etcd = test::etcd::Cluster::Start();
  if (!etcd) {
    return Fail(etcd.error().Message());
  }
  httptest::Nginx nginx(R"(server { listen 127.0.0.1:{PORT};
      location / { return 200 "from nginx\n"; } })");
  if (!nginx.Ok()) {
    return Fail(nginx.Error());
  }
  clients::etcdv3::Register();
  auto store = clients::etcdv3::New((*etcd)->Endpoints(), {});
  if (!store) {
    return Fail(store.error().Message());
  }
  char tmpl[] = "/tmp/qv-bench-kvroute-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  test::cluster::LoopbackCluster cluster;
  auto done = [&](int code) {
    cluster.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return code;
  };
  if (auto st = cluster.Start(dir, {"--hostname=localhost", "--serve"}); !st) {
    return done(Fail(st.error().Message()));
  }
  if (auto st = cluster.DeployServer("{}"); !st) {
    return done(Fail(st.error().Message()));
  }
  auto id = cluster.facade->CreateBackendProviderService(
      base::Sprintf(R"({"Etcd":{"Endpoint":"%s","Prefix":"/qv","Watch":true,"UseAPIV3":true}})",
                    base::strings::Join((*etcd)->Endpoints(), ",")),
      {});
  if (!id) {
    return done(Fail(id.error().Message()));
  }
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"/qv/backends/web/servers/s1/url", base::Sprintf("http://127.0.0.1:%d", nginx.Port())},
           {"/qv/frontends/front/backend", "web"},
           {"/qv/frontends/front/routes/r/rule", "Host:h0.test"}}) {
    if (auto st = (*store)->Put(k, v); !st) {
      return done(Fail(st.error().Message()));
    }
  }
  auto answers = [](const std::string& host) {
    return test::cluster::Get(80, "/", host).body == "from nginx\n";
  };
  if (!test::cluster::Within([&] { return answers("h0.test"); }, 120s)) {
    return done(Fail("the first route never answered"));
  }
  std::vector<double> seconds;
  for (int i = 1; i <= rounds; i++) {
    std::this_thread::sleep_for(5500ms);  // past the provider's throttle period
    const std::string host = base::Sprintf("h%d.test", i);
    const auto start = Clock::now();
    if (auto st = (*store)->Put("/qv/frontends/front/routes/r/rule", "Host:" + host); !st) {
      return done(Fail(st.error().Message()));
    }
    while (!answers(host)) {
      if (Clock::now() - start > 60s) {
        return done(Fail("round " + std::to_string(i) + " never answered"));
      }
      std::this_thread::sleep_for(5ms);
    }
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  auto at = [&](double q) {
    return seconds[std::min(seconds.size() - 1, static_cast<size_t>(q * seconds.size()))];
  };
  std::printf(
      "key written -> route answering, %d rounds: p50 %.3f s, p99 %.3f s, max %.3f s "
      "(p99 to beat: 3 s)\n",
      rounds, at(0.5), at(0.99), seconds.back());
  return done(0);
}
