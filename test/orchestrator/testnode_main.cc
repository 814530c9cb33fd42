// qvorch-testnode: one node of the orchestration layer from flags, for the multi-process tests.
// It bootstraps a cluster, joins one with a token, or starts again from its state directory;
// prints "node-id <id>", "role <role>" and, on bootstrap, "worker-token <t>", "manager-token <t>"
// and "unlock-key <k>" on stdout, then "ready"; and runs until SIGTERM or SIGINT. A manager
// given --control-socket serves the control API there. Secrets come from files, never from the
// command line, which every local user can read. Logs go to stderr.
#include <signal.h>

#include <any>
#include <cstdio>
#include <iostream>

#include "platform/base/signal.h"
#include "platform/base/strings.h"
#include "platform/orchestrator/control.h"
#include "platform/orchestrator/join.h"
#include "platform/orchestrator/manager.h"
#include "platform/orchestrator/token.h"
#include "varsk/flagset/flagset.h"

namespace {

using namespace std::chrono_literals;
namespace parse = varsk::parse;

struct Flags {
  varsk::flagset::FlagSet set;

  void String(const char* name, const char* usage) {
    (void)set.Add(name, 0, usage, std::make_unique<parse::StringValue>());
  }
  void Bool(const char* name, const char* usage) {
    (void)set.Add(name, 0, usage, std::make_unique<parse::BoolValue>());
  }
  void Int(const char* name, const char* usage) {
    (void)set.Add(name, 0, usage, std::make_unique<parse::IntValue>());
  }
  template <class T>
  T Get(const char* name) const {
    return std::any_cast<T>(set.Lookup(name)->Get());
  }
};

int Fail(const std::string& message) {
  std::fprintf(stderr, "qvorch-testnode: %s\n", message.c_str());
  return 1;
}

base::Result<std::string> ReadSecretFile(const std::string& path) {
  auto text = qvorch::ReadFile(path);
  if (!text) {
    return text.error();
  }
  return std::string(base::strings::TrimSpace(*text));
}

void Print(const std::string& key, const std::string& value) {
  std::cout << key << " " << value << std::endl;
}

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
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto st = f.set.Parse(args); !st) {
    return Fail(st.error().Message());
  }
  qvorch::NodeOptions o;
  o.StateDir = f.Get<std::string>("state");
  o.ListenAddr = f.Get<std::string>("listen");
  o.AdvertiseAddr = f.Get<std::string>("advertise");
  o.EtcdClientPort = f.Get<int>("etcd-client-port");
  o.EtcdPeerPort = f.Get<int>("etcd-peer-port");
  o.Hostname = f.Get<std::string>("hostname");
  o.RuntimeDir = f.Get<std::string>("runtime-dir");
  if (o.StateDir.empty()) {
    return Fail("--state is required");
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
    o.UnlockKey = std::move(*key);
  }

  auto [ctx, cancel] = base::WithTimeout(base::Background(), 120s);
  std::unique_ptr<qvorch::Manager> manager;
  std::string nodeID;
  qvorch::v1::NodeRole role = qvorch::v1::MANAGER;
  std::vector<std::pair<std::string, std::string>> secrets;
  if (f.Get<bool>("bootstrap")) {
    qvorch::BootstrapOptions b;
    b.AutoLock = f.Get<bool>("autolock");
    b.ForceNewCluster = f.Get<bool>("force-new-cluster");
    auto m = qvorch::Manager::Bootstrap(ctx, o, b);
    if (!m) {
      return Fail(m.error().Message());
    }
    manager = std::move(*m);
    auto cluster = manager->Cluster(ctx);
    if (!cluster) {
      return Fail(cluster.error().Message());
    }
    secrets.emplace_back("worker-token", cluster->join_tokens().worker());
    secrets.emplace_back("manager-token", cluster->join_tokens().manager());
    if (!cluster->unlock_key().empty()) {
      secrets.emplace_back("unlock-key", qvorch::FormatUnlockKey(cluster->unlock_key()));
    }
    nodeID = manager->NodeID();
  } else if (std::string addr = f.Get<std::string>("join"); !addr.empty()) {
    auto token = ReadSecretFile(f.Get<std::string>("token-file"));
    if (!token) {
      return Fail(token.error().Message());
    }
    qvorch::JoinOptions j;
    j.Node = o;
    j.JoinAddr = addr;
    j.Token = std::move(*token);
    auto joined = qvorch::JoinCluster(ctx, std::move(j));
    if (!joined) {
      return Fail(joined.error().Message());
    }
    nodeID = joined->State.node_id();
    role = joined->State.role();
    manager = std::move(joined->manager);
  } else {
    qvorch::StateDir dir(o.StateDir);
    auto state = dir.ReadNodeState();
    if (!state) {
      return Fail(state.error().Message());
    }
    role = state->role();
    if (role == qvorch::v1::MANAGER) {
      auto m = qvorch::Manager::Open(ctx, o);
      if (!m) {
        return Fail(m.error().Message());
      }
      manager = std::move(*m);
    } else if (auto w = qvorch::OpenWorker(o); !w) {
      return Fail(w.error().Message());
    }
    nodeID = state->node_id();
  }
  cancel();
  std::unique_ptr<qvorch::ControlServer> control;
  if (std::string socket = f.Get<std::string>("control-socket"); manager && !socket.empty()) {
    auto server = qvorch::ControlServer::Start(*manager, {.SocketPath = socket});
    if (!server) {
      return Fail(server.error().Message());
    }
    control = std::move(*server);
  }
  Print("node-id", nodeID);
  Print("role", role == qvorch::v1::MANAGER ? "manager" : "worker");
  for (const auto& [key, value] : secrets) {
    Print(key, value);
  }
  Print("ready", "");

  base::Chan<int> signals(1);
  base::NotifySignals(signals, {SIGTERM, SIGINT});
  (void)signals.Recv();
  if (control) {
    control->Stop(std::chrono::seconds(1));
  }
  if (manager) {
    auto [stopCtx, stopCancel] = base::WithTimeout(base::Background(), 20s);
    auto st = manager->Stop(stopCtx);
    stopCancel();
    if (!st) {
      return Fail(st.error().Message());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  base::SetupSignals();
  return Run(argc, argv);
}
