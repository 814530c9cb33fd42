// quorvessa-testnode: one node of the orchestration layer with the system's own executor, for
// the multi-process tests of the control plane (never shipped). --manager runs the control-node
// executor, which opens its client on the node's --control-socket; --worker the data-node one.
// It bootstraps a cluster or joins one with a token read from a file. Once ready it prints
// "node-id <id>", "role <role>" and, on bootstrap, "worker-token <t>" and "manager-token <t>",
// then "ready"; and runs until SIGTERM or SIGINT.
//
// What reaches the node is written to --events, one line each: on a data node
// "message <provider> <JSON>" for every message its cluster provider sends, on a control node
// "holder <JSON>" for every new current dynamic configuration; the JSON is an array of the
// distribution format's elements (an object from provider name to such an array for the
// holder). Logs go to stderr, the engine's with the edition's logger, whose fatal calls panic.
//
// A data node with --serve leaves its cluster provider to the proxy-server task, and nothing
// is written for the messages then. --panic-first-server makes the first proxy server's start
// panic (not at the fatal level); --acme-token=TOKEN,DOMAIN,KEYAUTH puts one HTTP-01 answer
// into the node's ACME store, as the challenge tasks do. A control node with
// --metrics-period-ms runs the cluster metrics cycles at that period. --handshake-timeout-ms
// shortens the handshake time-out of every gRPC server of the node.
//
// A control node with --docker-host=HOST gives its network-autodiscovery tasks a Docker Engine
// client at HOST ("unix:///path" or "tcp://ip:port") in place of the local daemon's socket.
//
// A control node with --backup-requests=DIR runs the backup action for every <name>.req file
// that appears there, each on its own routine, with the node's Backuper. The file holds
// "key=value" lines: type (tar or zip), force (0 or 1), node (where the task is placed; this
// node by default) and timeout (how long the request waits; 10 minutes by default). The
// archive is left in <name>.out, or the error's text in <name>.err, each renamed into place
// once written.
#include <signal.h>

#include <any>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "korvane/log/log.h"
#include "korvane/safe/pool.h"
#include "pkg/action/action.h"
#include "pkg/api/core/quorvessa.h"
#include "pkg/backup/backup.h"
#include "pkg/exec/executor.h"
#include "pkg/types/quorvessa_entry.h"
#include "platform/base/panic.h"
#include "platform/base/signal.h"
#include "platform/base/strings.h"
#include "platform/grpcserve/grpcserve.h"
#include "platform/orchestrator/node.h"
#include "platform/orchestrator/state.h"
#include "platform/reflect/json.h"
#include "varsk/flagset/flagset.h"

namespace {

using namespace std::chrono_literals;
namespace parse = varsk::parse;
using korvane::types::ConfigMessage;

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
  std::fprintf(stderr, "quorvessa-testnode: %s\n", message.c_str());
  return 1;
}

void Print(const std::string& key, const std::string& value) {
  std::cout << key << " " << value << std::endl;
}

// Appends whole lines to the events file.
class Events {
 public:
  explicit Events(const std::string& path) : out_(path, std::ios::app) {}
  void Write(const std::string& kind, const std::string& json) {
    std::lock_guard lock(mutex_);
    out_ << kind << " " << json << std::endl;
  }

 private:
  std::mutex mutex_;
  std::ofstream out_;
};

std::string ElementsJSON(const ConfigMessage& msg) {
  auto elements = quorvessa::core::ConfigChunker{100, 1}.Chunk(msg);
  if (!elements) {
    return "null";
  }
  return reflect::MarshalJSON(reflect::List<quorvessa::core::ChunkedElement>(*elements))
      .value_or("null");
}

std::string HolderJSON(const korvane::types::Configurations& held) {
  std::string out = "{";
  for (const auto& [name, config] : held) {
    if (out.size() > 1) {
      out += ",";
    }
    auto c = std::make_shared<korvane::types::Configuration>(
        config.value_or(korvane::types::Configuration{}));
    out += reflect::MarshalJSON(name).value_or("\"\"") + ":" + ElementsJSON({name, c});
  }
  return out + "}";
}

void WriteResult(const std::string& path, const std::string& content) {
  {
    std::ofstream out(path + ".tmp", std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::filesystem::rename(path + ".tmp", path);
}

// One request file of --backup-requests, run to its end.
void RunBackup(const std::string& request, quorvessa::backup::Config defaults,
               const std::shared_ptr<quorvessa::core::Quorvessa>& facade,
               const std::shared_ptr<quorvessa::backup::Handoff>& handoff) {
  base::Duration timeout = quorvessa::backup::kCompletionTimeout;
  quorvessa::backup::Config c = std::move(defaults);
  for (std::string_view line : base::strings::Split(qvorch::ReadFile(request).value_or(""), "\n")) {
    auto kv = base::strings::SplitN(line, "=", 2);
    if (kv.size() != 2) {
      continue;
    }
    if (kv[0] == "type") {
      c.ArchiveType = kv[1];
    } else if (kv[0] == "force") {
      c.Force = kv[1] == "1";
    } else if (kv[0] == "node") {
      c.NodeID = kv[1];
    } else if (kv[0] == "timeout") {
      timeout = base::ParseDuration(kv[1]).value_or(timeout);
    }
  }
  auto backuper = std::make_shared<quorvessa::backup::Backuper>(
      quorvessa::backup::NewFacadeView(facade), handoff, timeout);
  quorvessa::action::Backup action{quorvessa::backup::NewActionView(backuper), c.NodeID};
  auto archive = action.Do({c.ArchiveType, c.Force});
  std::string base = request.substr(0, request.size() - 4);
  if (archive) {
    WriteResult(base + ".out", *archive);
  } else {
    WriteResult(base + ".err", archive.error().Message());
  }
}

// Looks for new request files every 50 ms until the context ends.
void ServeBackups(base::Context ctx, const std::string& dir, const std::string& socket,
                  const std::string& nodeID,
                  const std::shared_ptr<quorvessa::backup::Handoff>& handoff,
                  korvane::safe::Pool& pool) {
  auto client = quorvessa::core::NewOrchestratorClient(socket);
  if (!client) {
    std::fprintf(stderr, "quorvessa-testnode: backups: %s\n", client.error().Message().c_str());
    return;
  }
  auto facade = std::make_shared<quorvessa::core::Quorvessa>();
  facade->client = *client;
  while (!ctx.Ended()) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      std::string path = entry.path().string();
      if (!path.ends_with(".req")) {
        continue;
      }
      std::string taken = path.substr(0, path.size() - 4) + ".run";
      std::filesystem::rename(path, taken, ec);
      if (ec) {
        continue;
      }
      pool.GoCtx([taken, nodeID, facade, handoff](base::Context) {
        RunBackup(taken, {nodeID, "tar", false}, facade, handoff);
      });
    }
    std::this_thread::sleep_for(50ms);
  }
}

int Run(int argc, char** argv) {
  Flags f;
  f.String("state", "the state directory (required)");
  f.Bool("manager", "run the control-node executor");
  f.Bool("worker", "run the data-node executor");
  f.Bool("bootstrap", "make a new cluster");
  f.String("join", "join the cluster of the manager at this address");
  f.String("token-file", "the file holding the join token");
  f.String("listen", "managers: the cluster port, ip:port");
  f.Int("etcd-client-port", "managers: the etcd member's client port");
  f.Int("etcd-peer-port", "managers: the etcd member's peer port");
  f.String("hostname", "the host name the node reports");
  f.String("runtime-dir", "the runtime files' directory");
  f.String("control-socket", "managers: serve the control API on this unix socket");
  f.String("events", "where what reaches the node is written");
  f.Bool("serve", "workers: the proxy-server task reads the cluster provider");
  f.Bool("panic-first-server", "workers: the first proxy server's start panics");
  f.String("acme-token", "workers: TOKEN,DOMAIN,KEYAUTH put into the ACME store");
  f.Int("metrics-period-ms", "managers: the cycle period of the cluster metrics, in ms");
  f.String("backup-requests", "managers: the directory of the backup requests to run");
  f.String("docker-host", "managers: the Docker Engine of the network-autodiscovery tasks");
  f.Int("handshake-timeout-ms", "the handshake time-out of every gRPC server, in ms");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto st = f.set.Parse(args); !st) {
    return Fail(st.error().Message());
  }
  const bool manager = f.Get<bool>("manager");
  if (manager == f.Get<bool>("worker")) {
    return Fail("exactly one of --manager and --worker is required");
  }
  qvorch::NodeConfig c;
  c.StateDir = f.Get<std::string>("state");
  c.ListenAddr = f.Get<std::string>("listen");
  c.EtcdClientPort = f.Get<int>("etcd-client-port");
  c.EtcdPeerPort = f.Get<int>("etcd-peer-port");
  c.Hostname = f.Get<std::string>("hostname");
  c.RuntimeDir = f.Get<std::string>("runtime-dir");
  c.ControlSocket = f.Get<std::string>("control-socket");
  if (int ms = f.Get<int>("handshake-timeout-ms"); ms > 0) {
    grpcserve::HandshakeLimits limits = grpcserve::DefaultHandshakeLimits();
    limits.Timeout = std::chrono::milliseconds(ms);
    grpcserve::SetDefaultHandshakeLimits(limits);
    c.tuning.Handshake = limits;
  }
  if (c.StateDir.empty()) {
    return Fail("--state is required");
  }
  if (manager && c.ControlSocket.empty()) {
    return Fail("--manager needs --control-socket: its executor opens its client there");
  }
  const bool bootstrap = f.Get<bool>("bootstrap");
  if (!bootstrap) {
    c.JoinAddr = f.Get<std::string>("join");
    auto token = qvorch::ReadFile(f.Get<std::string>("token-file"));
    if (!token) {
      return Fail(token.error().Message());
    }
    c.JoinToken = std::string(base::strings::TrimSpace(*token));
  }
  std::string eventsPath = f.Get<std::string>("events");
  Events events(eventsPath.empty() ? c.StateDir + "/events.log" : eventsPath);

  std::shared_ptr<quorvessa::exec::ManagerExecutor> managerExecutor;
  std::shared_ptr<quorvessa::exec::WorkerExecutor> workerExecutor;
  if (manager) {
    managerExecutor = quorvessa::exec::NewManagerExecutor(c.ControlSocket);
    if (int ms = f.Get<int>("metrics-period-ms"); ms > 0) {
      managerExecutor->metricsPeriod = std::chrono::milliseconds(ms);
    }
    if (std::string host = f.Get<std::string>("docker-host"); !host.empty()) {
      managerExecutor->dockerClient = [host](const std::string&) {
        return ::docker::Client::New({.Host = host});
      };
    }
    c.Executor = managerExecutor;
  } else {
    workerExecutor = quorvessa::exec::NewWorkerExecutor();
    c.Executor = workerExecutor;
    if (f.Get<bool>("panic-first-server")) {
      workerExecutor->beforeServerStart = [done = std::make_shared<std::atomic<bool>>(false)] {
        if (!done->exchange(true)) {
          throw base::Panic("the test's first server panics");
        }
      };
    }
    if (auto token = base::strings::Split(f.Get<std::string>("acme-token"), ",");
        token.size() == 3) {
      reflect::Map<reflect::Map<reflect::Bytes>> tokens;
      tokens[token[0]][token[1]] = reflect::Bytes(token[2].begin(), token[2].end());
      workerExecutor->acmeStore->SetAllHTTPChallengeTokens(std::move(tokens));
    }
  }

  auto node = qvorch::Node::Create(std::move(c));
  if (!node) {
    return Fail(node.error().Message());
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 120s);
  if (auto st = (*node)->Start(ctx); !st) {
    return Fail(st.error().Message());
  }

  // The readers of what reaches the node, in place of the proxy server and the API.
  auto pool = korvane::safe::NewPool(base::Background());
  if (workerExecutor && !f.Get<bool>("serve")) {
    base::Chan<ConfigMessage> messages(100);
    (void)workerExecutor->clusterProvider->Provide(messages, *pool);
    pool->GoCtx([messages, &events](base::Context rctx) {
      for (bool done = false; !done;) {
        base::Select()
            .Recv(rctx.Done(), [&](std::optional<base::Unit>) { done = true; })
            .Recv(messages,
                  [&](std::optional<ConfigMessage> m) {
                    if (m) {
                      events.Write("message", m->ProviderName + " " + ElementsJSON(*m));
                    }
                  })
            .Wait();
      }
    });
  } else if (managerExecutor) {
    pool->GoCtx([m = managerExecutor.get(), &events](base::Context rctx) {
      std::shared_ptr<const korvane::types::Configurations> last = m->currentConfiguration.Get();
      while (!rctx.Ended()) {
        auto now = m->currentConfiguration.Get();
        if (now != last) {
          events.Write("holder", HolderJSON(*now));
          last = now;
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }

  if (!(*node)->WaitReady(ctx)) {
    auto st = (*node)->Wait(base::Background());
    pool->Cleanup();
    return Fail(st ? "the node did not become ready in time" : st.error().Message());
  }
  std::vector<std::pair<std::string, std::string>> secrets;
  qvorch::Manager* m = (*node)->manager();
  if (bootstrap && m != nullptr) {
    auto cluster = m->Cluster(ctx);
    if (!cluster) {
      pool->Cleanup();
      return Fail(cluster.error().Message());
    }
    secrets.emplace_back("worker-token", cluster->join_tokens().worker());
    secrets.emplace_back("manager-token", cluster->join_tokens().manager());
  }
  cancel();
  Print("node-id", (*node)->NodeID());
  Print("role", m != nullptr ? "manager" : "worker");
  for (const auto& [key, value] : secrets) {
    Print(key, value);
  }
  if (std::string dir = f.Get<std::string>("backup-requests"); managerExecutor && !dir.empty()) {
    pool->GoCtx([dir, socket = managerExecutor->socket, nodeID = (*node)->NodeID(),
                 handoff = managerExecutor->backupHandoff, &pool](base::Context rctx) {
      ServeBackups(rctx, dir, socket, nodeID, handoff, *pool);
    });
  }
  Print("ready", "");

  base::Chan<int> signals(1);
  base::NotifySignals(signals, {SIGTERM, SIGINT});
  base::Chan<base::Unit> ended;
  std::thread waiter([&] {
    (void)(*node)->Wait(base::Background());
    ended.Close();
  });
  bool stopped = false;
  base::Select()
      .Recv(signals, [&](std::optional<int>) { stopped = true; })
      .Recv(ended, [](std::optional<base::Unit>) {})
      .Wait();
  auto [stopCtx, stopCancel] = base::WithTimeout(base::Background(), 30s);
  auto st = (*node)->Stop(stopCtx);
  stopCancel();
  waiter.join();
  pool->Cleanup();
  if (!st) {
    return Fail(st.error().Message());
  }
  return stopped ? 0 : Fail("the node ended by itself");
}

}  // namespace

int main(int argc, char** argv) {
  base::SetupSignals();
  korvane::log::SetLogger(std::make_shared<const quorvessa::types::QuorvessaEntry>(
      logging::Entry(logging::StandardLogger())));
  return Run(argc, argv);
}
