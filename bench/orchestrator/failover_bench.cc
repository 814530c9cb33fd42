// Failover at the default timings, on three managers and a worker run as qvorch-testnode
// processes on loopback (127.0.0.1 to .3): the leader is killed (SIGKILL) again and again, and
// each time the bench takes how long until another manager leads, until the dead one is DOWN,
// and, when the singleton task (placed on managers) ran on it, until that task is RUNNING on
// another manager. The killed manager starts again from its state before the next round.
// Prints p50 and p99 of each.
//
//   bench_orchestrator_failover [kills, default 10]
#include <google/protobuf/util/json_util.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/orchestrator/records.h"
#include "test/orchestrator/testnode.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace v1 = qvorch::v1;
using test::orchestrator::CtlRun;
using test::orchestrator::ManagerPorts;
using test::orchestrator::TestNode;

// One manager across its restarts: name, socket and ports stay the same, while `node` is replaced
// after each kill. The ID is what ties a record in the node list back to this entry.
struct Manager {
  std::string name;
  std::string id;
  std::string sock;
  ManagerPorts ports;
  std::unique_ptr<TestNode> node;
};

// Start builds its paths from this, so main sets it before starting the first process.
std::string dir;

// State and log paths depend only on the name, so a second Start with the same name picks up the
// state the killed process left. Any failure ends the bench.
std::unique_ptr<TestNode> Start(const std::string& name, std::vector<std::string> args) {
  args.push_back("--state=" + dir + "/" + name);
  args.push_back("--runtime-dir=" + dir);
  args.push_back("--hostname=" + name + ".bench");
  auto n = TestNode::Start(std::move(args), dir + "/" + name + ".log");
  if (!n) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), n.error().Message().c_str());
    std::exit(1);
  }
  if (auto st = (*n)->WaitReady(60s); !st) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), st.error().Message().c_str());
    std::exit(1);
  }
  return std::move(*n);
}

std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs the control tool against one manager's socket and reads one JSON record per output line.
// Lines that do not parse are dropped and the exit status is not looked at, so a failed call that
// prints nothing gives an empty list; the polling callers just try again.
template <class T>
std::vector<T> List(const Manager& via, std::vector<std::string> args) {
  args.insert(args.begin(), {"-s", via.sock});
  CtlRun r = test::orchestrator::RunCtl(args, {}, 5s);
  std::vector<T> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    T rec;
    if (google::protobuf::util::JsonStringToMessage(line, &rec).ok()) {
      out.push_back(std::move(rec));
    }
  }
  return out;
}

// The node the singleton runs on; empty when none.
std::string SingletonNode(const Manager& via, const std::string& service) {
  for (const auto& t : List<v1::Task>(via, {"tasks", "--service=" + service})) {
    // The desired state is checked as well, so a task still recorded as RUNNING but already meant
    // to stop does not count.
    if (t.status().state() == v1::RUNNING && t.desired_state() == v1::RUNNING) {
      return t.node_id();
    }
  }
  return "";
}

// The condition is tried at least once, and the deadline is checked only between tries, so a slow
// condition can run past the 60 s.
void Await(const std::string& what, const std::function<bool()>& done) {
  auto deadline = Clock::now() + 60s;
  while (!done()) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "gave up waiting for %s\n", what.c_str());
      std::exit(1);
    }
    std::this_thread::sleep_for(50ms);
  }
}

// With the default 10 kills, 0.5 picks index 5, the sixth smallest, and 0.99 picks index 9, the
// largest. No samples give 0.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  const int kills = argc > 1 ? std::atoi(argv[1]) : 10;
  char tmpl[] = "/tmp/qv-failover-XXXXXX";
  dir = mkdtemp(tmpl);
  Manager m[3];
  static constexpr const char* kIPs[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  for (int i = 0; i < 3; i++) {
    m[i].name = "m" + std::to_string(i + 1);
    m[i].sock = dir + "/" + m[i].name + ".sock";
    m[i].ports = ManagerPorts::On(kIPs[i]);
  }
  m[0].node =
      Start("m1", With({"--bootstrap", "--control-socket=" + m[0].sock}, m[0].ports.Flags()));
  m[0].id = *m[0].node->Wait("node-id", 1s);
  test::orchestrator::WriteSecret(dir + "/manager.token", *m[0].node->Wait("manager-token", 1s));
  test::orchestrator::WriteSecret(dir + "/worker.token", *m[0].node->Wait("worker-token", 1s));
  // One replica, restarted under any condition and held to managers, so it can land on the leader
  // that is about to be killed but never on the worker.
  test::orchestrator::WriteSecret(dir + "/singleton.json", R"({"annotations": {"name": "singleton"},
      "replicated": {"replicas": 1},
      "task": {"runtime": {"kind": "sleep"}, "restart": {"condition": "ANY"},
               "placement": {"constraints": ["node.role==manager"]}}})");
  CtlRun created =
      test::orchestrator::RunCtl({"-s", m[0].sock, "create-service", dir + "/singleton.json"});
  // The service ID is the first line of the output; without a newline the whole output is taken.
  const std::string singleton(created.out.substr(0, created.out.find('\n')));
  for (int i = 1; i < 3; i++) {
    m[i].node = Start(m[i].name,
                      With({"--join=" + m[0].ports.Addr(), "--token-file=" + dir + "/manager.token",
                            "--control-socket=" + m[i].sock},
                           m[i].ports.Flags()));
    m[i].id = *m[i].node->Wait("node-id", 1s);
  }
  auto worker =
      Start("w1", {"--join=" + m[1].ports.Addr(), "--token-file=" + dir + "/worker.token"});

  std::vector<double> leader, down, moved;
  for (int round = 0; round < kills; round++) {
    // Settled: a leader, every manager READY, the singleton running.
    Manager* lead = nullptr;
    Await("a settled cluster", [&] {
      // Cleared on each try, so that a leader seen in an earlier poll is not kept when the current
      // answer names none.
      lead = nullptr;
      int ready = 0;
      // The manager asked changes with the round: m2 in the first, m3 in the second, m1 in the
      // third.
      for (const auto& n : List<v1::Node>(m[(round + 1) % 3], {"nodes"})) {
        ready += n.status().state() == v1::NodeStatus::READY;
        for (auto& x : m) {
          if (n.manager_status().leader() && n.meta().id() == x.id) {
            lead = &x;
          }
        }
      }
      // Four READY nodes are the three managers and the worker, so a manager restarted in the last
      // round must be back. The null check comes first because the singleton query goes through
      // the leader.
      return lead != nullptr && ready == 4 && !SingletonNode(*lead, singleton).empty();
    });
    // A manager that survives the kill, since the leader's own socket stops answering: m2 when m1
    // leads, otherwise m1.
    Manager& other = lead == &m[0] ? m[1] : m[0];
    // Has to be read before the kill; it decides whether this round waits for the task to move at
    // all.
    const bool singletonThere = SingletonNode(other, singleton) == lead->id;
    const auto killed = Clock::now();
    kill(lead->node->Pid(), SIGKILL);
    (void)lead->node->WaitExit(10s);
    // Each is set once, on the first poll that shows the event, and keeps that time while the
    // others are still awaited.
    std::optional<double> elected, isDown, runs;
    Await("the failover", [&] {
      // Taken once at the start of a poll, so events seen in the same poll get the same time. The
      // resolution is the 50 ms pause plus the time the queries take.
      const double t = std::chrono::duration<double>(Clock::now() - killed).count();
      for (const auto& n : List<v1::Node>(other, {"nodes"})) {
        // The records may still name the dead manager as leader for a while, so only another ID
        // counts as elected.
        if (!elected && n.manager_status().leader() && n.meta().id() != lead->id) {
          elected = t;
        }
        if (!isDown && n.meta().id() == lead->id && n.status().state() == v1::NodeStatus::DOWN) {
          isDown = t;
        }
      }
      if (singletonThere && !runs) {
        const std::string on = SingletonNode(other, singleton);
        // The same holds for the task: a RUNNING record on the killed node is the old one.
        if (!on.empty() && on != lead->id) {
          runs = t;
        }
      }
      return elected && isDown && (runs || !singletonThere);
    });
    // Await returns only when its condition held and otherwise exits, so both values are set here.
    leader.push_back(*elected);
    down.push_back(*isDown);
    if (runs) {
      moved.push_back(*runs);
    }
    std::printf("kill %d: new leader %.2f s, dead manager DOWN %.2f s", round + 1, *elected,
                *isDown);
    if (runs) {
      std::printf(", singleton RUNNING elsewhere %.2f s", *runs);
    }
    std::printf("\n");
    std::fflush(stdout);
    // The killed manager comes back from its state.
    lead->node.reset();
    // Neither --bootstrap nor --join is passed: the manager finds its membership in its saved
    // state.
    lead->node = Start(lead->name, With({"--control-socket=" + lead->sock}, lead->ports.Flags()));
  }
  std::printf("over %d kills:\n", kills);
  std::printf("  new leader            p50 %.2f s  p99 %.2f s\n", Percentile(leader, 0.5),
              Percentile(leader, 0.99));
  std::printf("  dead manager DOWN     p50 %.2f s  p99 %.2f s\n", Percentile(down, 0.5),
              Percentile(down, 0.99));
  // This line may rest on fewer samples than the others. If the singleton was on the leader in 4
  // of 10 kills, the percentiles cover those 4; with none they print as 0.00.
  std::printf(
      "  task RUNNING again    p50 %.2f s  p99 %.2f s  (%zu kills where it ran on the "
      "leader)\n",
      Percentile(moved, 0.5), Percentile(moved, 0.99), moved.size());
  // The worker goes before the managers, and the directory is removed only after all processes
  // have been told to stop.
  worker.reset();
  for (auto& x : m) {
    if (x.node) {
      x.node->Stop(30s);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
