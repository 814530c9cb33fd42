// A loopback cluster for bench/datanode/run.sh: one control node and one data node
// (quorvessa-testnode processes), the server service deployed with the default entry point
// (":80") and one frontend for every path to the backend on BACKEND_PORT. With --ratelimit the
// frontend carries a cluster-wide rate limit far too high to refuse anything, and the
// distributed-features services run, so every request asks the control node. Prints "ready"
// once the data node answers 200 for PATH through the frontend (and, with the limit, once the
// answers no longer wait for the time-out of an unconnected stream), then runs until SIGINT or
// SIGTERM.
//
//   bench_datanode_cluster BACKEND_PORT PATH [--ratelimit]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "platform/base/chan.h"
#include "platform/base/fmt.h"
#include "platform/base/signal.h"
#include "platform/reflect/json.h"
#include "test/cluster/testnode.h"

namespace {

using namespace std::chrono_literals;

int Fail(const std::string& what) {
  std::fprintf(stderr, "bench_datanode_cluster: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  base::SetupSignals();
  if (argc < 3) {
    return Fail("usage: bench_datanode_cluster BACKEND_PORT PATH [--ratelimit]");
  }
  const int backend = std::atoi(argv[1]);
  const std::string path = argv[2];
  const bool limited = argc > 3 && std::string(argv[3]) == "--ratelimit";
  base::Chan<int> signals(1);
  base::NotifySignals(signals, {SIGTERM, SIGINT});

  char tmpl[] = "/tmp/qv-bench-datanode-XXXXXX";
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
  auto& q = *cluster.facade;
  std::string limit;
  if (limited) {
    limit = R"(,"rateLimit":{"extractorFunc":"client.ip",
                "rateset":{"r":{"period":1000000000,"average":1000000000,"burst":1000000000}}})";
  }
  auto config = std::make_shared<korvane::types::Configuration>();
  auto st = reflect::UnmarshalJSON(
      base::Sprintf(
          R"({"backends":{"b":{"servers":{"s1":{"url":"http://127.0.0.1:%d","weight":1}}}},
              "frontends":{"f":{"backend":"b","passHostHeader":true,
                                "routes":{"r":{"rule":"PathPrefix:/"}}%s}}})",
          backend, limit),
      *config);
  if (!st) {
    return done(Fail(st.error().Message()));
  }
  for (auto step : {+[](quorvessa::core::Quorvessa& f) { return f.CreateDynamicConfigService(); },
                    +[](quorvessa::core::Quorvessa& f) { return f.CreateServerService("{}"); }}) {
    if (auto id = step(q); !id) {
      return done(Fail(id.error().Message()));
    }
  }
  if (limited) {
    if (auto id = q.CreateDistributedFeaturesDataNodeService(); !id) {
      return done(Fail(id.error().Message()));
    }
    if (auto id = q.CreateDistributedFeaturesService(); !id) {
      return done(Fail(id.error().Message()));
    }
  }
  if (auto id = cluster.publisher->UpdateDynamicConfiguration({"bench", config}); !id) {
    return done(Fail(id.error().Message()));
  }
  bool stopped = false;
  bool ready = test::cluster::Within(
      [&] {
        if (signals.TryRecv()) {
          stopped = true;
          return true;
        }
        auto start = std::chrono::steady_clock::now();
        bool ok = test::cluster::Get(80, path).status == 200;
        return ok && std::chrono::steady_clock::now() - start < 100ms;
      },
      120s);
  if (stopped) {
    return done(0);
  }
  if (!ready) {
    return done(Fail("the data node never answered through the frontend; its log:\n" +
                     cluster.worker->Stdout() + cluster.worker->Log()));
  }
  std::cout << "ready" << std::endl;
  (void)signals.Recv();
  return done(0);
}
