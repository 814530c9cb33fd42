// The cluster store on a 3-member etcd cluster with mutual TLS, started on loopback: committed
// batches per second for batches of 1 and 100 operations, next to the same writes sent as
// plain etcd transactions (the peer's own cost, measured in the same run), and the change
// feed's latency from the start of a commit to the subscriber receiving the change.
//
//   bench_orchestrator [seconds per measurement, default 3] [committing threads, default 1]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/base/fmt.h"
#include "platform/orchestrator/records.h"
#include "platform/orchestrator/seal.h"
#include "platform/orchestrator/store.h"
#include "test/etcd/etcd.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qvorch::v1::Task;

base::Context Within(base::Duration d) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), d);
  (void)cancel;
  return ctx;
}

Task MakeTask(int i) {
  Task t;
  t.set_service_id("benchservice0000000000001");
  t.set_slot(static_cast<uint64_t>(i));
  t.set_node_id("benchnode00000000000000001");
  t.set_desired_state(qvorch::v1::RUNNING);
  t.mutable_status()->set_state(qvorch::v1::RUNNING);
  t.mutable_status()->set_message("started");
  t.mutable_spec()->mutable_runtime()->set_kind("quorvessa-server-task");
  t.mutable_spec()->mutable_runtime()->mutable_payload()->set_value(std::string(200, 'p'));
  return t;
}

// Runs `batch` from `threads` threads for `seconds`; batches per second.
template <class F>
double Rate(int threads, double seconds, F batch) {
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  auto until = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> ts;
  auto start = Clock::now();
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&, t] {
      int n = 0;
      while (Clock::now() < until && !failed) {
        if (!batch(t, n++)) {
          failed = true;
        }
        done++;
      }
    });
  }
  for (auto& t : ts) {
    t.join();
  }
  if (failed) {
    std::fprintf(stderr, "a batch failed\n");
    std::exit(1);
  }
  return done / std::chrono::duration<double>(Clock::now() - start).count();
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 1;
  auto cluster = test::etcd::Cluster::Start(
      {.Members = 3, .TLS = true, .EnableV2 = false, .ExtraFlags = {"--max-txn-ops=1024"}});
  if (!cluster) {
    std::fprintf(stderr, "%s\n", cluster.error().Message().c_str());
    return 1;
  }
  auto client = clients::etcd::Client::New((*cluster)->ClientConfig(0));
  auto store = qvorch::Store::New({.Client = *client, .DEK = qvorch::NewDEK()});
  if (!client || !store) {
    std::fprintf(stderr, "no client\n");
    return 1;
  }
  std::printf("3 etcd members (mutual TLS), %d committing thread(s), %.0f s per figure\n", threads,
              seconds);
  std::printf("%-10s %14s %14s %14s %8s\n", "batch", "store batch/s", "store ops/s", "etcd txn/s",
              "ratio");
  for (int size : {1, 100}) {
    // The store: creates of tasks, each guarded by its key's absence.
    double store_rate = Rate(threads, seconds, [&](int /*t*/, int /*n*/) {
      qvorch::v1::StoreBatch b;
      for (int i = 0; i < size; i++) {
        auto* op = b.add_ops();
        op->set_action(qvorch::v1::StoreOp::CREATE);
        *op->mutable_object()->mutable_task() = MakeTask(i);
      }
      return (*store)->Commit(Within(10s), std::move(b)).has_value();
    });
    // The peer: as many puts of the same size under random keys (as the store's IDs are), with
    // the same guards, as one Txn.
    std::string value;
    MakeTask(0).SerializeToString(&value);
    double etcd_rate = Rate(threads, seconds, [&](int /*t*/, int /*n*/) {
      clients::etcd::TxnRequest txn;
      for (int i = 0; i < size; i++) {
        std::string key = "/bench/raw/" + qvorch::NewID();
        txn.Compares.push_back(
            clients::etcd::Compare::CreateRevision(key, clients::etcd::CompareResult::kEqual, 0));
        txn.Success.push_back(clients::etcd::PutRequest{.Key = key, .Value = value});
      }
      return (*client)->Txn(Within(10s), txn).has_value();
    });
    std::printf("%-10d %14.0f %14.0f %14.0f %8.2f\n", size, store_rate, store_rate * size,
                etcd_rate, store_rate / etcd_rate);
  }

  // Change feed: one commit at a time, each timed from its start to its delivery.
  auto feed = (*store)->Subscribe(Within(10s));
  if (!feed || !(*feed)->Next(Within(10s))) {
    std::fprintf(stderr, "no change feed\n");
    return 1;
  }
  std::vector<double> commitMs, feedMs;
  auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    qvorch::v1::StoreBatch b;
    auto* op = b.add_ops();
    op->set_action(qvorch::v1::StoreOp::CREATE);
    *op->mutable_object()->mutable_task() = MakeTask(0);
    auto start = Clock::now();
    auto r = (*store)->Commit(Within(10s), std::move(b));
    auto committed = Clock::now();
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().Message().c_str());
      return 1;
    }
    for (;;) {
      auto item = (*feed)->Next(Within(10s));
      if (!item) {
        std::fprintf(stderr, "%s\n", item.error().Message().c_str());
        return 1;
      }
      if (!item->snapshot && item->change.revision == r->Revision) {
        break;
      }
    }
    auto delivered = Clock::now();
    commitMs.push_back(std::chrono::duration<double, std::milli>(committed - start).count());
    feedMs.push_back(std::chrono::duration<double, std::milli>(delivered - start).count());
  }
  (*feed)->Close();
  std::printf(
      "change feed over %zu commits: commit p50 %.2f ms p99 %.2f ms; delivered p50 %.2f "
      "ms p99 %.2f ms after the commit started\n",
      feedMs.size(), Percentile(commitMs, 0.5), Percentile(commitMs, 0.99), Percentile(feedMs, 0.5),
      Percentile(feedMs, 0.99));
  return 0;
}
