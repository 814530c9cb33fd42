// qvorch-testnode: one node of the orchestration layer from flags, for the multi-process tests.
// It bootstraps a cluster, joins one with a token, or starts again from its state directory;
// runs its tasks with the fake executor, which writes what they do to <state>/events.log. Once
// ready (linked, with its first set of tasks) it prints "node-id <id>", "role <role>" and, on
// bootstrap, "worker-token <t>", "manager-token <t>" and "unlock-key <k>" on stdout, then
// "ready"; and runs until SIGTERM or SIGINT. A manager given --control-socket serves the control
// API there. Secrets come from files, never from the command line, which every local user can
// read. Logs go to stderr.
#include <signal.h>

#include <any>
#include <cstdio>
#include <iostream>
#include <thread>

#include "platform/base/duration.h"
#include "platform/base/signal.h"
#include "platform/base/strings.h"
#include "platform/orchestrator/node.h"
#include "platform/orchestrator/state.h"
#include "platform/orchestrator/token.h"
#include "test/orchestrator/fake_executor.h"
#include "varsk/flagset/flagset.h"

namespace {

using namespace std::chrono_literals;
namespace parse = varsk::parse;

// Keeps the flag parser and the help text in step. Values are stored type-erased in the set, so a
// flag must be read back through Get with the type its adder stored.
struct Flags {
  varsk::flagset::FlagSet set;

  // Every flag as --help lists it: "--name value", and what it does.
  std::vector<std::pair<std::string, std::string>> usages;

  void String(const char* name, const char* usage) {
    Add(name, " text", usage, std::make_unique<parse::StringValue>());
  }
  void Bool(const char* name, const char* usage) {
    Add(name, "", usage, std::make_unique<parse::BoolValue>());
  }
  void Int(const char* name, const char* usage) {
    Add(name, " n", usage, std::make_unique<parse::IntValue>());
  }
  // Registers the parser and the help entry together, so --help lists the flags in the order Run
  // adds them. `arg` is the placeholder with its leading blank, or empty for a switch that takes
  // no value.
  void Add(const char* name, const char* arg, const char* usage,
           std::unique_ptr<parse::Parser> value) {
    (void)set.Add(name, 0, usage, std::move(value));
    usages.emplace_back(std::string("--") + name + arg, usage);
  }
  std::string Usage() const {
    std::string out = "usage: qvorch-testnode --state dir [flags]\n";
    for (const auto& [flag, usage] : usages) {
      // Pads the flag to 28 columns: "--listen text" has 13 characters and gets 15 blanks. A flag
      // of 28 or more still gets one blank, which also keeps the unsigned subtraction from
      // wrapping.
      out += "  " + flag + std::string(flag.size() < 28 ? 28 - flag.size() : 1, ' ') + usage + "\n";
    }
    return out;
  }
  // The name must have been added before, as the lookup result is dereferenced. T must match
  // exactly: std::string for String, bool for Bool, int for Int; any_cast throws on another type.
  template <class T>
  T Get(const char* name) const {
    return std::any_cast<T>(set.Lookup(name)->Get());
  }
};

// Gives back the exit status, so that Run can report and leave in one return statement.
int Fail(const std::string& message) {
  std::fprintf(stderr, "qvorch-testnode: %s\n", message.c_str());
  return 1;
}

// Trims the text because a file written by an editor or echo ends in a newline, which would
// otherwise become part of the token or key.
base::Result<std::string> ReadSecretFile(const std::string& path) {
  auto text = qvorch::ReadFile(path);
  if (!text) {
    return text.error();
  }
  return std::string(base::strings::TrimSpace(*text));
}

// std::endl flushes every line. A test reads stdout through a pipe, where buffered lines would
// stay unseen while the node runs.
void Print(const std::string& key, const std::string& value) {
  std::cout << key << " " << value << std::endl;
}

// Exit status 0 means help was printed or a signal led to a clean stop; all other ends go through
// Fail and give 1.
int Run(int argc, char** argv) {
  Flags f;
  f.String("state", "the state directory (required)");
  f.Bool("bootstrap", "make a new cluster");
  f.Bool("force-new-cluster", "with --bootstrap: a cluster of this manager alone, from its state");
  f.Bool("autolock", "with --bootstrap: wrap the managers' state with an unlock key");
  f.String("join", "join the cluster of the manager at this address");
  f.String("token-file", "the file holding the join token");
  f.String("unlock-key-file", "the file holding the unlock key");
  f.String("listen", "managers: the cluster port, ip:port");
  f.String("advertise", "managers: the address others reach the cluster port on");
  f.Int("etcd-client-port", "managers: the etcd member's client port");
  f.Int("etcd-peer-port", "managers: the etcd member's peer port");
  f.String("hostname", "the host name the node reports");
  f.String("runtime-dir", "where a locked manager keeps the key copy etcd reads");
  f.String("control-socket", "managers: serve the control API on this unix socket");
  // Time-outs that tests shorten; durations as "1.5s".
  static const std::pair<const char*, base::Duration qvorch::Tuning::*> kDurations[] = {
      {"leader-lease-ttl", &qvorch::Tuning::LeaderLeaseTTL},
      {"leader-keepalive", &qvorch::Tuning::LeaderKeepAlive},
      {"leader-change-grace", &qvorch::Tuning::LeaderChangeGrace},
      {"store-timeout", &qvorch::Tuning::StoreTimeout},
  };
  // The same table registers the flags here and fills the tuning below, so a further time-out
  // takes one new entry.
  for (const auto& [name, field] : kDurations) {
    f.String(name, "a time-out of the layer's tuning");
  }
  f.Int("etcd-election-ms", "the etcd members' election time-out");
  std::vector<std::string> args(argv + 1, argv + argc);
  // Parse reports --help as an error of its own kind; it is told apart here so that the usage goes
  // to stdout with status 0.
  if (auto st = f.set.Parse(args); !st) {
    if (st.error().Is(&varsk::flagset::kHelp)) {
      std::cout << f.Usage();
      return 0;
    }
    return Fail(st.error().Message());
  }
  qvorch::NodeConfig c;
  c.StateDir = f.Get<std::string>("state");
  c.ListenAddr = f.Get<std::string>("listen");
  c.AdvertiseAddr = f.Get<std::string>("advertise");
  c.EtcdClientPort = f.Get<int>("etcd-client-port");
  c.EtcdPeerPort = f.Get<int>("etcd-peer-port");
  c.Hostname = f.Get<std::string>("hostname");
  c.RuntimeDir = f.Get<std::string>("runtime-dir");
  c.ControlSocket = f.Get<std::string>("control-socket");
  for (const auto& [name, field] : kDurations) {
    // An empty text means the flag was not given and leaves the default of the tuning in place.
    if (std::string text = f.Get<std::string>(name); !text.empty()) {
      auto d = base::ParseDuration(text);
      if (!d) {
        return Fail(d.error().Message());
      }
      // `field` is a pointer to member, so "--store-timeout 1.5s" lands in StoreTimeout without a
      // branch per name.
      c.tuning.*field = *d;
    }
  }
  if (int ms = f.Get<int>("etcd-election-ms"); ms > 0) {
    c.tuning.EtcdElectionMs = ms;
  }
  c.AutoLockManagers = f.Get<bool>("autolock");
  c.ForceNewCluster = f.Get<bool>("force-new-cluster");
  // Checked before the directory is used, both to look for earlier state and to build the path of
  // events.log.
  if (c.StateDir.empty()) {
    return Fail("--state is required");
  }
  const bool bootstrap = f.Get<bool>("bootstrap");
  // A new cluster must not replace the state of an existing node. Forcing a new cluster is exempt,
  // since it starts from that very state.
  if (bootstrap && !c.ForceNewCluster && qvorch::StateDir(c.StateDir).HasNodeState()) {
    return Fail(std::string(qvorch::kStateExists));
  }
  if (auto path = f.Get<std::string>("unlock-key-file"); !path.empty()) {
    auto text = ReadSecretFile(path);
    if (!text) {
      return Fail(text.error().Message());
    }
    auto key = qvorch::ParseUnlockKey(*text);
    if (!key) {
      return Fail(key.error().Message());
    }
    c.UnlockKey = std::move(*key);
  }
  // With --bootstrap the join address stays empty, so --join and --token-file have no effect. With
  // neither --bootstrap nor --join the node starts from its state directory.
  if (!bootstrap) {
    c.JoinAddr = f.Get<std::string>("join");
  }
  if (!c.JoinAddr.empty()) {
    auto token = ReadSecretFile(f.Get<std::string>("token-file"));
    if (!token) {
      return Fail(token.error().Message());
    }
    c.JoinToken = std::move(*token);
  }
  c.Executor = std::make_shared<test::orchestrator::FakeExecutor>(c.StateDir + "/events.log");

  auto node = qvorch::Node::Create(std::move(c));
  if (!node) {
    return Fail(node.error().Message());
  }
  // One limit of 120 s covers the start, the wait for readiness and the reading of the cluster's
  // secrets together, not each of them.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 120s);
  if (auto st = (*node)->Start(ctx); !st) {
    return Fail(st.error().Message());
  }
  if (!(*node)->WaitReady(ctx)) {
    auto st = (*node)->Wait(base::Background());
    return Fail(st ? "the node did not become ready in time" : st.error().Message());
  }
  // Collected before anything is printed, so a failure to read the cluster leaves stdout empty
  // rather than half filled.
  std::vector<std::pair<std::string, std::string>> secrets;
  qvorch::Manager* manager = (*node)->manager();
  if (bootstrap && manager != nullptr) {
    auto cluster = manager->Cluster(ctx);
    if (!cluster) {
      return Fail(cluster.error().Message());
    }
    secrets.emplace_back("worker-token", cluster->join_tokens().worker());
    secrets.emplace_back("manager-token", cluster->join_tokens().manager());
    // A cluster without an unlock key gets no such line, so a test should wait for it only when it
    // asked for locking.
    if (!cluster->unlock_key().empty()) {
      secrets.emplace_back("unlock-key", qvorch::FormatUnlockKey(cluster->unlock_key()));
    }
  }
  cancel();
  Print("node-id", (*node)->NodeID());
  Print("role", manager != nullptr ? "manager" : "worker");
  for (const auto& [key, value] : secrets) {
    Print(key, value);
  }
  // Has to come last: a test that has seen it can rely on the lines above being there already.
  Print("ready", "");

  // Until a signal, or the node ends by itself.
  base::Chan<int> signals(1);
  base::NotifySignals(signals, {SIGTERM, SIGINT});
  base::Chan<base::Unit> ended;
  // Turns the blocking Wait into a channel that closes, so that the select below can watch for the
  // node's end and a signal at once. The thread uses locals of Run by reference and must be joined
  // before Run returns.
  std::thread waiter([&] {
    (void)(*node)->Wait(base::Background());
    ended.Close();
  });
  bool stopped = false;
  base::Select()
      .Recv(signals, [&](std::optional<int>) { stopped = true; })
      .Recv(ended, [](std::optional<base::Unit>) {})
      .Wait();
  // A limit of its own, as the start-up context was cancelled above.
  auto [stopCtx, stopCancel] = base::WithTimeout(base::Background(), 30s);
  // Runs in both cases, also when the node ended by itself. It comes before the join because the
  // waiter stays in Wait for as long as the node runs.
  auto st = (*node)->Stop(stopCtx);
  stopCancel();
  waiter.join();
  // Looked at only after the join: returning with the thread still joinable would terminate the
  // program.
  if (!st) {
    return Fail(st.error().Message());
  }
  // A node that ends without a signal counts as a failure even when Stop succeeds, so a test sees
  // status 1.
  return stopped ? 0 : Fail("the node ended by itself");
}

}  // namespace

int main(int argc, char** argv) {
  base::SetupSignals();
  return Run(argc, argv);
}
