/*
 * Turns the option records into orchestrator nodes and manages their life. Each constructor
 * validates its options, prepares the paths it needs, fills a qvorch::NodeConfig and ends in
 * Build. Start then brings the node up, and the join tokens can be printed or stored as swarm or
 * Kubernetes secrets. Finally a graceful shutdown handler gives Watch an action, which a
 * background thread runs once the caller's context ends. That thread uses the Node itself, so the
 * destructor wakes and joins it before the members go away.
 */
#include "pkg/node/node.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "korvane/log/log.h"
#include "pkg/api/core/quorvessa.h"
#include "pkg/api/core/token/token.h"
#include "pkg/api/platform/docker/docker.h"
#include "pkg/api/platform/swarm/swarm.h"
#include "pkg/exec/executor.h"
#include "pkg/ip/ip.h"
#include "pkg/node/statedir.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/orchestrator/token.h"

namespace quorvessa::node {
namespace {

namespace log = korvane::log;
using internal::isNodeRecovering;
using internal::prepareSock;
using internal::prepareStateDir;

// The machine's host name; `fallback` with the debug line `message` when there is none.
std::string Hostname(std::string_view message, const char* fallback) {
  // A name that does not fit may come back without a terminator. The buffer starts zeroed and its
  // last byte is kept out of the call, so the result is a terminated string in that case too.
  char buf[HOST_NAME_MAX + 1] = {};
  // An empty name counts as a failure, because the node settings need something to show and use.
  if (gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0') {
    return buf;
  }
  log::Debugf(message, fallback);
  return fallback;
}

// `full` is false for data nodes, whose listen, advertise and control addresses are not set. The
// join token and the unlock key are left out of these lines; keep it that way when adding fields.
void showConfig(const qvorch::NodeConfig& c, bool full) {
  log::Debug("Node configuration:");
  log::Debugf("Hostname: %s", c.Hostname);
  log::Debugf("Control node address: %s", c.JoinAddr);
  if (full) {
    log::Debugf("Advertise Address: %s", c.AdvertiseAddr);
    log::Debugf("Remote Address: %s", c.ListenAddr);
    log::Debugf("Control Address: %s", c.ControlSocket);
  }
}

// The common last step of the three constructors. The hook runs after the settings are filled and
// before the node exists, so it can override any of them. The error comes back without a prefix,
// and callers add their own where they want one.
base::Result<std::unique_ptr<Node>> Build(qvorch::NodeConfig c, const SettingsHook& hook) {
  if (hook) {
    hook(c);
  }
  auto node = qvorch::Node::Create(c);
  if (!node) {
    return node.error();
  }
  // The settings are moved only after Create has used them. The Node keeps them with the hook's
  // changes, which is what Settings() gives to showConfig.
  return std::make_unique<Node>(std::move(*node), std::move(c));
}

}  // namespace

Node::Node(std::unique_ptr<qvorch::Node> node, qvorch::NodeConfig settings)
    : node_(std::move(node)), settings_(std::move(settings)) {
  // Derived from the background context, so that ending a caller's context does not look like the
  // destruction of this object. Watch tells the two apart.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  dying_ = ctx;
  die_ = cancel;
}

// Cancelling has to come before the join: a watcher whose own context is still open would
// otherwise never wake up. If a shutdown action is already running, the join waits for it to
// finish.
Node::~Node() {
  die_();
  std::lock_guard lock(mutex_);
  if (watcher_.joinable()) {
    watcher_.join();
  }
}

// Has three outcomes: the node is ready, it ended by itself, or the wait ran out or was cancelled.
// Just the last one stops the node from here.
base::Status Node::Start(const base::Context& ctx) {
  // Started on the background context, so `ctx` limits the wait for readiness and not the life of
  // the node.
  if (auto st = node_->Start(base::Background()); !st) {
    return base::Errorf("unable to start the node: %v", st.error());
  }
  auto [wait, cancel] = base::WithTimeout(ctx, ReadyTimeout);
  const bool ready = node_->WaitReady(wait);
  // Read before cancel(), which would itself set an error and make a node that ended by itself
  // look like a cancelled wait.
  std::optional<base::Error> waitErr = wait.Err();
  cancel();
  if (ready) {
    log::Debug("Node is ready.");
    return base::Ok();
  }
  if (!waitErr) {
    // The node ended before it was ready: its own error says why.
    auto ended = node_->Wait(base::Background());
    // Even a clean end is an error at this point, since the caller asked for a running node; it
    // gets a message of its own.
    if (!ended) {
      return base::Errorf("unable to start the node: %v", ended.error());
    }
    return base::NewError("unable to start the node: the node stopped before it was ready");
  }
  // Uses a new context because `ctx` may already be done, which would leave the stop no time at
  // all. A failed stop is logged, so that it does not hide the reason for stopping.
  auto [stop, stopCancel] = base::WithTimeout(base::Background(), StopTimeout);
  if (auto st = node_->Stop(stop); !st) {
    log::Errorf("unable to properly stop node: %v", st.error());
  }
  stopCancel();
  // Returned without a prefix, as the context's own error.
  return *waitErr;
}

base::Status Node::Wait(const base::Context& ctx) { return node_->Wait(ctx); }

// Finds this node's own entry in the list of managers by ID. The result is empty when the node has
// no ID yet or is not in the list.
std::string Node::advertiseAddr() const {
  const std::string id = node_->NodeID();
  for (const auto& peer : node_->RemoteManagers()) {
    // Without the check for an empty ID, a node that has none yet would match a peer whose ID is
    // also unset.
    if (!id.empty() && peer.node_id() == id) {
      return peer.addr();
    }
  }
  return "";
}

base::Status Node::ShowJoinInformation(core::Quorvessa& facade, bool allowControlNodes) {
  auto tokens = facade.GetTokens();
  if (!tokens) {
    return base::Errorf("unable to show cluster tokens: %v", tokens.error());
  }
  const std::string addr = advertiseAddr();
  std::string out =
      "Join a new data-node to the Quorvessa Cluster by running the following in your shell:\n" +
      base::Sprintf("./quorvessa start-data-node --peeraddresses=%q --token=%q\n", addr,
                    tokens->DataNode);
  // The words in angle brackets stay in the output for the operator to replace; they depend on the
  // machine that joins.
  if (allowControlNodes) {
    out +=
        "Join a new control-node to the Quorvessa Cluster by running the following in your "
        "shell:\n" +
        base::Sprintf(
            "./quorvessa start-control-node --peeraddresses=%q --token=%q "
            "--listen=0.0.0.0:<QUORVESSA_PORT> --advertise=<IP_ADDRESS>:<QUORVESSA_PORT>\n",
            addr, tokens->ControlNode);
  }
  // Written in one call and flushed, so the text appears at once even if standard output is a pipe
  // and the process keeps running.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return base::Ok();
}

// Builds the swarm client from the bundle path and leaves the work to the overload below, which
// can be used directly when a client already exists.
base::Status Node::StoreJoinTokensSwarm(core::Quorvessa& facade, const std::string& clusterName,
                                        const std::string& bundlePath, bool includeControl) {
  auto docker = platform::docker::NewFromBundleOrSocket(bundlePath);
  if (!docker) {
    return base::Errorf("unable to create docker client: %v", docker.error());
  }
  auto swarm = platform::swarm::Client::NewClient(*docker);
  if (!swarm) {
    return base::Errorf("unable to create swarm client: %v", swarm.error());
  }
  return StoreJoinTokensSwarm(facade, *swarm, clusterName, includeControl);
}

base::Status Node::StoreJoinTokensSwarm(core::Quorvessa& facade,
                                        const platform::swarm::Client& swarm,
                                        const std::string& clusterName, bool includeControl) {
  auto tokens = facade.GetTokens();
  if (!tokens) {
    return base::Errorf("unable to get quorvessa cluster join tokens: %v", tokens.error());
  }
  const base::Context ctx = base::Background();
  // `role` is for messages and `key` for the secret's name: cluster "quorvessa" with key
  // "control-node" gives "quorvessa-control-node-join-token". On failure the log gets the long
  // advice and the caller a short error.
  auto store = [&](std::string_view role, std::string_view key, std::string token) -> base::Status {
    auto created = swarm.CreateSecret(ctx, base::Sprintf("%s-%s-join-token", clusterName, key),
                                      std::move(token));
    if (created) {
      return base::Ok();
    }
    log::Errorf(
        "Unable to create %s join secret: %v. This is most likely caused by a conflicting "
        "Quorvessa cluster running in parallel with the same cluster name. If the error "
        "persists, please contact the support team.",
        role, created.error());
    return base::Errorf("unable to create %s join secret: %v", role, created.error());
  };
  // The control node secret goes first, and its failure ends the call before the data node secret
  // is tried. If the second one fails, the first stays in the swarm.
  if (includeControl) {
    if (auto st = store("control node", "control-node", tokens->ControlNode); !st) {
      return st;
    }
  }
  return store("data node", "data-node", tokens->DataNode);
}

base::Result<KubernetesClientSettings> createStoreJoinTokensKubernetesClient(
    const std::string& endpoint, const std::string& bearer) {
  const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
  const char* port = std::getenv("KUBERNETES_SERVICE_PORT");
  // Kubernetes sets these two variables in its pods. Both have to be present and non-empty; then
  // `endpoint` and `bearer` are ignored. With just one of them the process counts as outside the
  // cluster.
  if (host != nullptr && *host != '\0' && port != nullptr && *port != '\0') {
    log::Debug("Creating in-cluster kubernetes client for token storage");
    return KubernetesClientSettings{.InCluster = true};
  }
  log::Debug("Creating cluster-external kubernetes client for token storage");
  // Checked after the in-cluster case, so a pod needs no endpoint in its options. An empty bearer
  // token is passed on as it is.
  if (endpoint.empty()) {
    return base::NewError("endpoint missing for external cluster client");
  }
  return KubernetesClientSettings{.Host = endpoint, .BearerToken = bearer};
}

// Replaces the token secret instead of updating it. The namespace and the client settings are
// checked before the API is called, so a configuration mistake leaves an existing secret in place.
base::Status Node::StoreJoinTokensKubernetes(core::Quorvessa& facade,
                                             const BootstrapKubernetesConfiguration& settings,
                                             bool includeControl,
                                             const KubernetesSecretsMaker& maker) {
  if (settings.Namespace.empty()) {
    return base::NewError("token storage namespace cannot be empty");
  }
  const std::string name = settings.SecretName.empty() ? "quorvessa-tokens" : settings.SecretName;
  auto clientSettings = createStoreJoinTokensKubernetesClient(settings.Endpoint, settings.Bearer);
  if (!clientSettings) {
    return base::Errorf("unable to create kubernetes clientset: %v", clientSettings.error());
  }
  auto client = maker(*clientSettings);
  if (!client) {
    return base::Errorf("unable to build kubernetes clientset: %v", client.error());
  }
  // The old secret is removed because its keys must not survive: one written earlier with a
  // control node token would otherwise still hold it after a run with `includeControl` false.
  if ((*client)->Get(settings.Namespace, name)) {
    if (auto st = (*client)->Delete(settings.Namespace, name); !st) {
      return base::Errorf("cannot delete pre-existing token storage secret: %v", st.error());
    }
    log::Debug("Pre-existing token secret was successfully removed");
  }
  auto tokens = facade.GetTokens();
  if (!tokens) {
    return base::Errorf("unable to get Kubernetes cluster tokens: %v", tokens.error());
  }
  std::map<std::string, std::string> data{{"data-node", tokens->DataNode}};
  // Without control tokens the key is missing altogether, not present with an empty value.
  if (includeControl) {
    data["control-node"] = tokens->ControlNode;
  }
  // The secret's name only: its data are the tokens.
  if (auto st = (*client)->Create(settings.Namespace, name, std::move(data)); !st) {
    return base::Errorf("could not create token secret %v with error: %v", name, st.error());
  }
  log::Debug("New token secret was successfully created");
  return base::Ok();
}

// Keeps one watcher thread per Node. A second call first joins the earlier thread, and so blocks
// until that one's context has ended and its action has run; assigning over a joinable std::thread
// would terminate the process.
void Node::Watch(const base::Context& ctx, std::function<void()> shutdown) {
  std::lock_guard lock(mutex_);
  if (watcher_.joinable()) {
    watcher_.join();
  }
  // The context and the action are held by the thread itself, while `this` is a plain pointer that
  // stays valid because the destructor joins.
  watcher_ = std::thread([this, ctx, shutdown = std::move(shutdown)] {
    bool dying = false;
    base::Select()
        .Recv(ctx.Done(), [](std::optional<base::Unit>) {})
        .Recv(dying_.Done(), [&](std::optional<base::Unit>) { dying = true; })
        .Wait();
    // When the destructor woke the thread, the action is skipped: it belongs to the end of the
    // caller's context.
    if (!dying) {
      shutdown();
    }
    // Closed on both paths, so a waiter is released even if no shutdown action ran.
    shutdownDone_.Close();
  });
}

void Node::HandleManagerGracefulShutdown(const base::Context& ctx,
                                         std::shared_ptr<core::Quorvessa> facade, bool drain) {
  // The action holds its own share of the facade, which therefore lives until the shutdown,
  // whatever the caller does with its pointer.
  Watch(ctx, [this, facade = std::move(facade), drain] {
    // The caller's context is already done when this runs, so the limit hangs on a new one. It
    // starts before the drain, and time spent there is taken from what Stop has left.
    auto [bound, cancel] = base::WithTimeout(base::Background(), ManagerShutdownTimeout);
    if (node_->manager() != nullptr) {
      if (drain && facade) {
        const std::string id = node_->NodeID();
        // Comes before Stop, while the node is still part of the cluster. An error is logged and
        // the stop goes ahead, since a failed drain must not keep the process alive.
        if (auto st = facade->PrepareNodeStop(id); !st) {
          log::Errorf("Unable to prepare node %s shutdown: %v", id, st.error());
        }
      }
      // The layer's stop ends the node's tasks first and its manager last, keeping the
      // manager's state: the tasks' last calls to the control socket are answered by the
      // store, where a manager stopped before them would leave each call waiting for the
      // store's limit.
      log::Debug("Control Node is going to be deleted from raft.");
    }
    log::Debug("Node is going to be stopped.");
    if (auto st = node_->Stop(bound); !st) {
      log::Errorf("Node stopped with error: %v", st.error());
    }
    cancel();
  });
}

// The data node's version has no drain step: it stops the node within its own time limit and logs
// a failure.
void Node::HandleWorkerGracefulShutdown(const base::Context& ctx) {
  Watch(ctx, [this] {
    log::Debug("Node is going to be stopped.");
    auto [bound, cancel] = base::WithTimeout(base::Background(), WorkerShutdownTimeout);
    if (auto st = node_->Stop(bound); !st) {
      log::Errorf("unable to properly stop node: %v", st.error());
    }
    cancel();
  });
}

// Prepares the sockets, then the state directory, then the advertise address, and returns at the
// first failure, before a node is created. `config` is written to: `recovering` tells the caller
// afterwards whether an old state was found.
base::Result<std::unique_ptr<Node>> NewBootstrap(BootstrapConfiguration& config,
                                                 const SettingsHook& hook) {
  const std::string host =
      Hostname("Unable to get the bootstrap node hostname, the default one will be used: %q",
               "bootstrap-node");
  if (auto st = prepareSock(config.QuorvessaSocket); !st) {
    return base::Errorf(
        "unable to bootstrap the cluster: unable to configure the Quorvessa socket %q for the "
        "bootstrap node %q; please check that the directory is writeable: %v",
        config.QuorvessaSocket, host, st.error());
  }
  if (config.QuorvessaCTLAPI) {
    if (auto st = prepareSock(config.QuorvessaCTLAPI->Socket); !st) {
      return base::Errorf(
          "unable to bootstrap the cluster: unable to configure the QuorvessaCTL socket %q for "
          "the bootstrap node %q; please check that the directory is writeable: %v",
          config.QuorvessaCTLAPI->Socket, host, st.error());
    }
  }
  if (config.ControlNodes == 1) {
    // A single control node keeps its state: over an old one it forces a cluster from it.
    auto recovering = isNodeRecovering(config.StateDir, host);
    if (!recovering) {
      return recovering.error();
    }
    // Stored in the caller's record as well as used for ForceNewCluster below. With more control
    // nodes this branch is skipped, and the field keeps the value it came with, false by default.
    config.recovering = *recovering;
  } else if (auto st = prepareStateDir(config.StateDir); !st) {
    return base::Errorf(
        "unable to bootstrap the cluster: unable to configure the state directory %q for the "
        "bootstrap node %q: %v",
        config.StateDir, host, st.error());
  }
  log::Debugf(
      "Bootstrap cluster by initializing new bootstrap node with hostname: %q, state "
      "directory: %q, Quorvessa socket path: %q",
      host, config.StateDir, config.QuorvessaSocket);
  auto advertise = ip::ResolveAddress(config.Advertise);
  if (!advertise) {
    return base::Errorf(
        "unable to bootstrap the cluster: unable to resolve advertise IP address %q: %v",
        config.Advertise, advertise.error());
  }
  // No join address, join token or unlock key is set, unlike in NewManager: this node starts a
  // cluster and does not join one.
  qvorch::NodeConfig c;
  c.Hostname = host;
  c.StateDir = config.StateDir;
  c.ForceNewCluster = config.recovering;
  c.ControlSocket = config.QuorvessaSocket;
  c.ListenAddr = config.Listen;
  c.AdvertiseAddr = *advertise;
  c.Executor = exec::NewManagerExecutor(config.QuorvessaSocket);
  // One control node gives false, three give true.
  c.AutoLockManagers = config.ControlNodes > 1;
  auto node = Build(std::move(c), hook);
  // The settings are read back from the node because `c` has been moved away and the hook may have
  // changed it.
  if (node) {
    showConfig((*node)->Settings(), true);
  }
  return node;
}

// The peer and the advertise address are checked before the socket and the state directory are
// touched, so an unreachable cluster leaves the disk as it was.
base::Result<std::unique_ptr<Node>> NewManager(const ManagerConfiguration& config,
                                               const SettingsHook& hook) {
  const std::string host =
      Hostname("Unable to get the control-node node hostname the default one will be used: %q.",
               "control-node");
  auto peer = ip::GetValidPeer(config.PeerAddresses);
  if (!peer) {
    return base::Errorf("unable to reach peer IP address: %v", peer.error());
  }
  auto advertise = ip::ResolveAddress(config.Advertise);
  if (!advertise) {
    return base::Errorf("unable to resolve advertise IP address %q: %v", config.Advertise,
                        advertise.error());
  }
  if (auto st = prepareSock(config.QuorvessaSocket); !st) {
    return base::Errorf(
        "unable to configure the Quorvessa socket %q for the control-node %q; please check that "
        "the directory is writeable: %v",
        config.QuorvessaSocket, host, st.error());
  }
  if (auto st = prepareStateDir(config.StateDir); !st) {
    return base::Errorf("unable to configure the state directory %q for the control-node %q: %v",
                        config.StateDir, host, st.error());
  }
  log::Debugf(
      "Initialize new control-node with hostname: %q, state directory: %q, Quorvessa socket "
      "path: %q",
      host, config.StateDir, config.QuorvessaSocket);
  auto token = core::token::CheckTokenHash(config.Token, qvorch::v1::MANAGER);
  if (!token) {
    return base::Errorf("cannot validate control-node token: %v", token.error());
  }
  // A control node cannot do without the encryption key, which becomes its unlock key below, so a
  // token with just one of the two parts is refused.
  if (token->ClusterToken.empty() || token->EncryptionKey.empty()) {
    return base::NewError("control-node token not well-formatted");
  }
  auto key = qvorch::ParseUnlockKey(token->EncryptionKey);
  if (!key) {
    return base::Errorf("unable to parse control-node encryption key: %v", key.error());
  }
  qvorch::NodeConfig c;
  c.Hostname = host;
  c.JoinAddr = *peer;
  c.StateDir = config.StateDir;
  c.JoinToken = token->ClusterToken;
  c.ControlSocket = config.QuorvessaSocket;
  c.ListenAddr = config.Listen;
  c.AdvertiseAddr = *advertise;
  c.Executor = exec::NewManagerExecutor(config.QuorvessaSocket);
  c.UnlockKey = std::move(*key);
  auto node = Build(std::move(c), hook);
  if (!node) {
    return base::Errorf("unable to create control-node: %v", node.error());
  }
  showConfig((*node)->Settings(), true);
  return node;
}

// Follows the same order as NewManager, but without an advertise address or a socket, and it asks
// for a token of the WORKER role.
base::Result<std::unique_ptr<Node>> NewWorker(const WorkerConfiguration& config,
                                              const SettingsHook& hook) {
  const std::string host = Hostname(
      "Unable to get the data-node node hostname the default one will be used: %q.", "data-node");
  auto peer = ip::GetValidPeer(config.PeerAddresses);
  if (!peer) {
    return base::Errorf("unable to reach peer IP address: %v", peer.error());
  }
  if (auto st = prepareStateDir(config.StateDir); !st) {
    return base::Errorf("unable to configure the state directory %q for the data-node %q: %v",
                        config.StateDir, host, st.error());
  }
  auto token = core::token::CheckTokenHash(config.Token, qvorch::v1::WORKER);
  if (!token) {
    return base::Errorf("cannot validate data-node token: %v", token.error());
  }
  if (token->ClusterToken.empty()) {
    return base::NewError("data-node token malformatted");
  }
  log::Debugf("Initialize new data-node with hostname: %q, state directory: %q", host,
              config.StateDir);
  qvorch::NodeConfig c;
  // The key is optional for a data node. If it is empty, UnlockKey keeps its default; if it is
  // present but cannot be parsed, the node is not built.
  if (!token->EncryptionKey.empty()) {
    auto key = qvorch::ParseUnlockKey(token->EncryptionKey);
    if (!key) {
      return base::Errorf("unable to parse data-node encryption key: %v", key.error());
    }
    c.UnlockKey = std::move(*key);
  }
  c.Hostname = host;
  c.JoinAddr = *peer;
  c.StateDir = config.StateDir;
  c.JoinToken = token->ClusterToken;
  c.Executor = exec::NewWorkerExecutor();
  auto node = Build(std::move(c), hook);
  if (!node) {
    return base::Errorf("unable to create data-node: %v", node.error());
  }
  showConfig((*node)->Settings(), false);
  return node;
}

// Reads a join token from a swarm secret and cuts the white space at its end, such as the newline
// an editor or `echo` adds: "abc\n" becomes "abc". Blanks at the start or inside are kept. The
// result is a string of its own, independent of the value read here.
base::Result<std::string> SwarmSecretToken(std::string_view name, const std::string& dir) {
  auto value = platform::swarm::GetSecretValueByName(name, dir);
  if (!value) {
    return value.error();
  }
  return std::string(base::strings::TrimRight(*value, " \t\r\n\v\f"));
}

}  // namespace quorvessa::node
