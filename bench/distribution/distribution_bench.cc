// The road of a provider's configuration to the nodes at 10,000 backends and 10,000 frontends:
//   1. Chunk plus Unchunk in process (median and best of the rounds);
//   2. on a loopback cluster (one manager, one worker, quorvessa-testnode processes), the time
//      from UpdateDynamicConfiguration to the worker's cluster provider sending the message
//      (p50, p99 of the rounds);
//   3. the configs written by a publication in which one backend changed.
//
//   bench_distribution [rounds, default 10]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "pkg/api/core/cluster_client.h"
#include "pkg/api/core/quorvessa.h"
#include "pkg/api/core/testing.h"
#include "pkg/distribution/publisher.h"
#include "test/cluster/testnode.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quorvessa::core::testing::TestMessage;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy, so the caller's samples keep their order. The index is p times the size, cut
// to a whole number and capped at the last element: with 10 samples 0.5 takes index 5 (the sixth
// smallest), 0.99 takes index 9 (the largest) and 0 takes the smallest. No samples give 0.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// Numbers from 0, so "backend0", which main changes later, is one of the names.
std::vector<std::string> Names(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) {
    out.push_back(prefix + std::to_string(i));
  }
  return out;
}

// The size of the events file up to its last whole line: it grows by one line per message.
uintmax_t WholeLines(const std::string& path) {
  std::error_code ec;
  uintmax_t size = std::filesystem::file_size(path, ec);
  // A file that does not exist yet counts as empty, so waiting can begin before the worker has
  // written its first event.
  if (ec || size == 0) {
    return 0;
  }
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(size - 1));
  // Looks at the last byte only. Without a closing newline the result is 0, so the waiting loop
  // does not take a half-written line for a delivered message and looks again.
  return in.get() == '\n' ? size : 0;
}

// Each entry is the config's ID, a space and its "configuration-element" label, so one string
// serves both to compare two listings and to tell the kind of config by its ending. A failed
// listing gives an empty set.
std::set<std::string> ConfigIDs(quorvessa::core::Quorvessa& q, const std::string& provider) {
  std::set<std::string> ids;
  if (auto configs = q.ListConfigs(
          std::string(quorvessa::distribution::kConfigMessageConfigPrefix) + provider, {})) {
    for (const auto& c : *configs) {
      ids.insert(c.meta().id() + " " + c.spec().annotations().labels().at("configuration-element"));
    }
  }
  return ids;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "bench_distribution: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  auto msg = TestMessage("bench", Names("backend", 10000), Names("frontend", 10000), 0);
  quorvessa::distribution::ConfigChunker chunker{100, 1};

  std::vector<double> inProcess;
  for (int r = 0; r < rounds; r++) {
    auto start = Clock::now();
    auto elements = chunker.Chunk(msg);
    // A failed Chunk is turned into a failed result of Unchunk's type, so the one check below
    // covers both steps.
    auto back = elements ? chunker.Unchunk(*elements)
                         : base::Result<korvane::types::ConfigMessage>(elements.error());
    // The clock stops before the comparison with the original, which is therefore not part of the
    // figure.
    inProcess.push_back(Ms(Clock::now() - start));
    if (!back || !(*back == msg)) {
      return Fail("the rebuilt message differs");
    }
  }
  std::printf(
      "Chunk+Unchunk of 10000 backends and 10000 frontends: median %.1f ms, best %.1f ms "
      "(goal 200 ms)\n",
      Percentile(inProcess, 0.5), Percentile(inProcess, 0));

  char tmpl[] = "/tmp/qv-bench-dist-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string sock = dir + "/m1.sock";
  auto ports = test::orchestrator::ManagerPorts::On("127.0.0.1");
  std::vector<std::string> args = {"--manager",
                                   "--bootstrap",
                                   "--state=" + dir + "/m1",
                                   "--runtime-dir=" + dir,
                                   "--control-socket=" + sock,
                                   "--events=" + dir + "/m1.events"};
  for (auto& f : ports.Flags()) {
    args.push_back(f);
  }
  auto manager = test::cluster::StartNode(args, dir + "/m1.log");
  if (!manager) {
    return Fail(manager.error().Message());
  }
  // The worker can join only with the token the manager reports, so the manager has to be up
  // before the worker is started.
  auto token = (*manager)->Wait("worker-token", 90s);
  if (!token || !(*manager)->WaitReady(60s)) {
    return Fail("the manager did not start");
  }
  // The token reaches the worker through this file, named by --token-file, and not on its command
  // line.
  test::orchestrator::WriteSecret(dir + "/worker.token", *token);
  auto worker = test::cluster::StartNode(
      {"--worker", "--join=" + ports.Addr(), "--token-file=" + dir + "/worker.token",
       "--state=" + dir + "/w1", "--runtime-dir=" + dir, "--events=" + dir + "/w1.events"},
      dir + "/w1.log");
  if (!worker || !(*worker)->WaitReady(60s)) {
    return Fail("the worker did not start");
  }
  auto client = quorvessa::core::NewOrchestratorClient(sock);
  if (!client) {
    return Fail(client.error().Message());
  }
  // The publisher and q share one client, so ConfigIDs lists the configs of the same cluster the
  // publisher writes to.
  quorvessa::core::Quorvessa q;
  q.client = *client;
  quorvessa::distribution::Publisher publisher(q.client);

  std::vector<double> delivery;
  std::vector<double> publish;
  const std::string events = dir + "/w1.events";
  for (int r = 0; r < rounds; r++) {
    // A different first backend every round, so every round delivers a new message.
    msg.Configuration->Backends["backend0"] =
        quorvessa::core::testing::TestBackend("http://127.0.0.1:" + std::to_string(1000 + r));
    // Measured before publishing: a line the worker writes while UpdateDynamicConfiguration is
    // still running then counts as growth too.
    uintmax_t before = WholeLines(events);
    auto start = Clock::now();
    auto published = publisher.UpdateDynamicConfiguration(msg);
    if (!published) {
      return Fail(published.error().Message());
    }
    // Shares its start with the delivery time below, so this figure is a part of that one and not
    // an addition to it.
    publish.push_back(Ms(Clock::now() - start));
    // Polls every 5 ms, which bounds how finely the delivery time is resolved. The 120 s limit
    // runs from the start of the publication, not from its return.
    while (WholeLines(events) <= before) {
      if (Clock::now() - start > 120s) {
        return Fail("the worker sent no message within 120 s");
      }
      std::this_thread::sleep_for(5ms);
    }
    delivery.push_back(Ms(Clock::now() - start));
  }
  std::printf(
      "UpdateDynamicConfiguration to the worker's message at 10000: p50 %.0f ms, p99 %.0f "
      "ms over %d rounds (goal p99 5000 ms)\n",
      Percentile(delivery, 0.5), Percentile(delivery, 0.99), rounds);
  std::printf("  of which UpdateDynamicConfiguration itself: p50 %.0f ms, p99 %.0f ms\n",
              Percentile(publish, 0.5), Percentile(publish, 0.99));

  // Taken after the last round, so the difference to the later listing comes from the one
  // publication that follows.
  auto before = ConfigIDs(q, "bench");
  // The rounds used URLs with a port from 1000 upwards, so this value differs from the last one
  // published, while the other backends and frontends stay as they were.
  msg.Configuration->Backends["backend0"] = quorvessa::core::testing::TestBackend("http://changed");
  if (auto published = publisher.UpdateDynamicConfiguration(msg); !published) {
    return Fail(published.error().Message());
  }
  int chunks = 0;
  int lists = 0;
  for (const auto& id : ConfigIDs(q, "bench")) {
    // An ID not seen before is a config written by this publication; configs that disappeared are
    // not counted. The ending separates the chunk-ID list from the chunks, so an entry "abc
    // global-config" adds to lists.
    if (!before.contains(id)) {
      (id.ends_with(" global-config") ? lists : chunks)++;
    }
  }
  std::printf(
      "configs written when one backend changes: %d chunk config (goal 1), %d chunk-ID "
      "list config\n",
      chunks, lists);

  (*worker)->Stop(30s);
  (*manager)->Stop(30s);
  // The nodes are stopped first because their state, logs and events lie in this directory. With
  // an error code the removal does not throw, so leftovers do not change the exit status.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
