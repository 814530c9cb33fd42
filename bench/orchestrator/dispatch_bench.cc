// The orchestration layer end to end, on three managers and two workers started in this
// process over real etcd members on loopback: the time from a service created to its tasks
// RUNNING on both workers (reconciler, dispatcher, task runner, reported states), and from a
// config published (the config and a global service referencing it) to the config in the
// executor of every node. Next to them, measured in the same run, the floor the layer stands
// on: one store commit until the change feed delivers it.
//
//   bench_orchestrator_dispatch [rounds, default 30]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "platform/orchestrator/node.h"
#include "test/etcd/etcd.h"
#include "test/orchestrator/fake_executor.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace v1 = qvorch::v1;
using test::orchestrator::FakeExecutor;

// The deadline starts at the call, so each step of a round that calls Within gets its own full
// time, while a loop that reuses one returned context shares that time across its passes.
base::Context Within(base::Duration d) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), d);
  (void)cancel;
  return ctx;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the samples by copy, so the sort leaves the caller's order alone. The index is p times the
// count, cut to a whole number and held to the last element: with 30 samples, 0.5 gives index 15
// and 0.99 gives 29, the largest. No samples give 0.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// std::exit does not unwind main, so the nodes are not stopped through Stop and the directory
// under /tmp stays on disk.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The executor is shared with the node, which lets the bench look directly at the configs that a
// node has received.
struct Running {
  std::unique_ptr<qvorch::Node> node;
  std::shared_ptr<FakeExecutor> executor;
};

// Returns only once the node is ready, so nodes started in a row come up one after another and a
// later one can join an earlier one.
Running Start(qvorch::NodeConfig c) {
  auto ex = std::make_shared<FakeExecutor>();
  c.Executor = ex;
  auto n = qvorch::Node::Create(std::move(c));
  if (!n) {
    Die(n.error().Message());
  }
  if (auto st = (*n)->Start(base::Background()); !st) {
    Die(st.error().Message());
  }
  if (!(*n)->WaitReady(Within(60s))) {
    // A node that failed to get ready may have stopped with an error; this short wait fetches that
    // error for the message.
    auto st = (*n)->Wait(Within(1s));
    Die("a node did not get ready: " + (st ? std::string("in time") : st.error().Message()));
  }
  return {std::move(*n), ex};
}

v1::Service Global(const std::string& name, const std::string& constraint,
                   const std::string& configID) {
  v1::Service s;
  s.mutable_spec()->mutable_annotations()->set_name(name);
  // Touching the field is enough: it marks the service as global without any setting inside it. An
  // empty constraint below leaves placement open to every node, and an empty configID adds no
  // resource.
  s.mutable_spec()->mutable_global();
  auto* t = s.mutable_spec()->mutable_task();
  t->mutable_runtime()->set_kind("sleep");
  if (!constraint.empty()) {
    t->mutable_placement()->add_constraints(constraint);
  }
  if (!configID.empty()) {
    auto* r = t->add_resources();
    r->set_id(configID);
    r->set_type(v1::ResourceReference::CONFIG);
  }
  s.set_spec_version(1);
  return s;
}

// Reads the feed until `done` says so for a change; fails after 30 s.
template <class F>
void Until(qvorch::Feed& feed, F done) {
  // One deadline covers the whole wait, however many changes pass. Every change read here is
  // consumed, so a later Until does not see it again.
  auto ctx = Within(30s);
  for (;;) {
    auto item = feed.Next(ctx);
    if (!item) {
      Die("change feed: " + item.error().Message());
    }
    // Snapshot items are not changes made during a round, so they never reach `done`. The callback
    // may gather state from call to call, as the rounds below do with their sets.
    if (!item->snapshot && done(item->change)) {
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  char tmpl[] = "/tmp/qv-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  qvorch::SetLogSink(nullptr);

  std::vector<Running> nodes;
  static constexpr const char* kIPs[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  std::string managerToken;
  std::string workerToken;
  // The first manager has no join address and founds the cluster; the other two join through it.
  // Each has its own loopback address and its own three ports, for the listener, etcd clients and
  // etcd peers.
  for (int i = 0; i < 3; i++) {
    qvorch::NodeConfig c;
    c.StateDir = dir + "/m" + std::to_string(i + 1);
    c.RuntimeDir = dir;
    auto ports = test::etcd::FreePorts(3);
    c.ListenAddr = std::string(kIPs[i]) + ":" + std::to_string(ports[0]);
    c.EtcdClientPort = ports[1];
    c.EtcdPeerPort = ports[2];
    if (i > 0) {
      c.JoinAddr = nodes[0].node->manager()->AdvertiseAddr();
      c.JoinToken = managerToken;
    }
    nodes.push_back(Start(std::move(c)));
    // The tokens exist only once the first manager is up, and the next pass already needs the
    // manager token, so they are read here and not after the loop.
    if (i == 0) {
      auto cluster = nodes[0].node->manager()->Cluster(Within(10s));
      if (!cluster) {
        Die(cluster.error().Message());
      }
      managerToken = cluster->join_tokens().manager();
      workerToken = cluster->join_tokens().worker();
    }
  }
  // Workers are appended after the three managers, which puts them at indexes 3 and 4; the set of
  // worker IDs below relies on that order.
  for (int i = 0; i < 2; i++) {
    qvorch::NodeConfig c;
    c.StateDir = dir + "/w" + std::to_string(i + 1);
    c.JoinAddr = nodes[0].node->manager()->AdvertiseAddr();
    c.JoinToken = workerToken;
    nodes.push_back(Start(std::move(c)));
  }
  std::set<std::string> workers = {nodes[3].node->NodeID(), nodes[4].node->NodeID()};
  qvorch::Store& store = nodes[0].node->manager()->store();
  // Subscribing before the first Create means that no change of a round can come before the feed.
  // The first item is awaited here, outside the timed part.
  auto subscribed = store.Subscribe(Within(10s));
  if (!subscribed || !(*subscribed)->Next(Within(10s))) {
    Die("no change feed");
  }
  qvorch::Feed& feed = **subscribed;

  // Service created -> its tasks RUNNING on both workers, as the store says.
  std::vector<double> serviceMs;
  for (int i = 0; i < rounds; i++) {
    auto start = Clock::now();
    auto svc =
        store.Create(Within(10s), Global("bench-" + std::to_string(i), "node.role==worker", ""));
    if (!svc) {
      Die(svc.error().Message());
    }
    const std::string id = svc->meta().id();
    // Holds node IDs, not tasks, so repeated RUNNING updates from one worker count once. The sets
    // must match exactly: a task on a manager would keep them unequal until the deadline, which is
    // why the service is constrained to workers.
    std::set<std::string> running;
    Until(feed, [&](const qvorch::Change& c) {
      if (c.after && c.after->has_task() && c.after->task().service_id() == id &&
          c.after->task().status().state() == v1::RUNNING) {
        running.insert(c.after->task().node_id());
      }
      return running == workers;
    });
    serviceMs.push_back(Ms(Clock::now() - start));
    // Gone before the next round: its tasks stopped and pruned.
    v1::TaskFilter filter;
    filter.add_service_ids(id);
    // The task IDs are collected before the delete, because the wait that follows recognises the
    // tasks by ID as their delete changes arrive. Deletes of other tasks erase nothing.
    auto listed = store.ListTasks(Within(10s), filter);
    if (!listed) {
      Die(listed.error().Message());
    }
    std::set<std::string> tasks;
    for (const auto& t : *listed) {
      tasks.insert(t.meta().id());
    }
    if (auto st = store.Delete(Within(10s), v1::SERVICES, id); !st) {
      Die(st.error().Message());
    }
    Until(feed, [&](const qvorch::Change& c) {
      if (c.kind == qvorch::Change::Kind::kDelete && c.table == v1::TASKS) {
        tasks.erase(c.id);
      }
      return tasks.empty();
    });
  }

  // Config published -> in the executor of every node.
  std::vector<double> configMs;
  for (int i = 0; i < rounds; i++) {
    v1::Config config;
    config.mutable_spec()->mutable_annotations()->set_name("bench-config-" + std::to_string(i));
    config.mutable_spec()->set_data(std::string(4096, 'c'));
    // The clock covers both commits, the config and the service that refers to it, as well as the
    // delivery.
    auto start = Clock::now();
    auto created = store.Create(Within(10s), config);
    if (!created) {
      Die(created.error().Message());
    }
    const std::string id = created->meta().id();
    // With no constraint the service runs on managers too, so all five executors must receive the
    // config.
    auto svc = store.Create(Within(10s), Global("bench-message-" + std::to_string(i), "", id));
    if (!svc) {
      Die(svc.error().Message());
    }
    // True when all nodes agree: with `want` true every executor has the config, with false none
    // has it. A mixed state fails both ways.
    auto delivered = [&](bool want) {
      return std::all_of(nodes.begin(), nodes.end(), [&](const Running& n) {
        return (*n.executor->Configs().Get(id) != nullptr) == want;
      });
    };
    // Shared by both waits: if delivery takes 10 s, about 20 s are left for the config to be taken
    // back.
    auto limit = Clock::now() + 30s;
    while (!delivered(true)) {
      if (Clock::now() > limit) {
        Die("a config was not delivered");
      }
      // The executors are polled, so a measured time can include up to about one such pause after
      // the last delivery.
      std::this_thread::sleep_for(200us);
    }
    configMs.push_back(Ms(Clock::now() - start));
    (void)store.Delete(Within(10s), v1::SERVICES, svc->meta().id());
    // The service is deleted first and the config only after every executor has let go of it, so
    // the next round starts with none of this one's work running.
    while (!delivered(false)) {
      if (Clock::now() > limit) {
        Die("a config was not taken back");
      }
      std::this_thread::sleep_for(1ms);
    }
    (void)store.Delete(Within(10s), v1::CONFIGS, id);
  }

  // The floor: one commit until the feed delivers it.
  std::vector<double> floorMs;
  for (int i = 0; i < rounds; i++) {
    v1::Config config;
    config.mutable_spec()->mutable_annotations()->set_name("bench-floor-" + std::to_string(i));
    auto start = Clock::now();
    auto created = store.Create(Within(10s), config);
    if (!created) {
      Die(created.error().Message());
    }
    // Matching on the ID passes over changes of other records, such as the delete that ended the
    // previous round.
    Until(feed, [&](const qvorch::Change& c) { return c.id == created->meta().id(); });
    floorMs.push_back(Ms(Clock::now() - start));
    (void)store.Delete(Within(10s), v1::CONFIGS, created->meta().id());
  }
  feed.Close();

  // The median commit time is the divisor of the last column: a p50 of 50 ms over a floor of 5 ms
  // prints 10.0.
  const double floor = Percentile(floorMs, 0.5);
  std::printf("3 managers and 2 workers in one process, etcd with mutual TLS, %d rounds\n", rounds);
  std::printf("%-44s %10s %10s %12s\n", "", "p50 ms", "p99 ms", "p50/floor");
  std::printf("%-44s %10.1f %10.1f %12.1f\n", "service created -> RUNNING on 2 workers",
              Percentile(serviceMs, 0.5), Percentile(serviceMs, 0.99),
              Percentile(serviceMs, 0.5) / floor);
  std::printf("%-44s %10.1f %10.1f %12.1f\n", "config published -> delivered on 5 nodes",
              Percentile(configMs, 0.5), Percentile(configMs, 0.99),
              Percentile(configMs, 0.5) / floor);
  std::printf("%-44s %10.1f %10.1f %12.1f\n", "floor: store commit -> change feed", floor,
              Percentile(floorMs, 0.99), 1.0);

  // Reverse order stops the workers first and the first manager, through which the others joined,
  // last.
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    (void)it->node->Stop(Within(30s));
  }
  // The nodes are destroyed before their state directories are removed. The error_code overload
  // keeps a failed removal from throwing, and its result is ignored.
  nodes.clear();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
