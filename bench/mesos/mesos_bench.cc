// One refresh of the Mesos provider for a state document of 5,000 running tasks (1,000
// applications of five tasks on 100 slaves, each with an entry-point and a load-balancer label,
// two discovery ports and a running status), plus 1,000 finished tasks the records leave out:
// the task records (slave addresses, the running filter), then the version-2 build (segments,
// filter, groups, names, hosts and ports, the stored template through the decoder). The number to
// beat is 150 ms per refresh.
#include <benchmark/benchmark.h>

#include <string>

#include "korvane/log/log.h"
#include "korvane/provider/mesos/provider.h"

namespace {

::mesos::State Document() {
  ::mesos::State s;
  s.Leader = "master@10.0.0.1:5050";
  for (int i = 0; i < 100; ++i) {
    s.Slaves.push_back(
        {"slave-" + std::to_string(i),
         "slave(1)@10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":5051"});
  }
  ::mesos::Framework f;
  for (int i = 0; i < 6000; ++i) {
    ::mesos::Task t;
    std::string app = "app" + std::to_string(i % 1000);
    t.ID = app + "." + std::to_string(i);
    t.Name = app;
    t.SlaveID = "slave-" + std::to_string(i % 100);
    t.State = i < 5000 ? "TASK_RUNNING" : "TASK_FINISHED";
    t.Discovery.Name = "/prod/" + app;
    t.Discovery.Ports = {{"tcp", 31000 + i % 1000, "http"}, {"tcp", 32000 + i % 1000, "admin"}};
    t.Labels = {{"korvane.frontend.entryPoints", "http,https"},
                {"korvane.backend.loadbalancer.method", "drr"},
                {"korvane.portName", "http"}};
    ::mesos::Status running;
    running.Timestamp = 1.0 + i;
    running.State = "TASK_RUNNING";
    running.Healthy = true;
    t.Statuses = {running};
    f.Tasks.push_back(std::move(t));
  }
  s.Frameworks.push_back(std::move(f));
  return s;
}

void BM_Refresh(benchmark::State& state) {
  korvane::log::SetLevel(korvane::log::Level::kError);
  korvane::provider::mesos::Provider p;
  p.ExposedByDefault = true;
  p.Domain = "mesos.localhost";
  p.IPSources = "host";
  const ::mesos::State document = Document();
  for (auto _ : state) {
    auto tasks = korvane::provider::mesos::taskRecords(document);
    auto c = p.buildConfiguration(tasks);
    if (tasks.size() != 5000 || !c || c->Frontends.size() != 1000 || c->Backends.size() != 1000) {
      state.SkipWithError("unexpected configuration");
      return;
    }
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_Refresh)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
