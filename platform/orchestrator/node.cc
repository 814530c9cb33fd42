#include "platform/orchestrator/node.h"

#include <grpcpp/impl/codegen/service_type.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/orchestrator/ca.h"
#include "platform/orchestrator/control.h"
#include "platform/orchestrator/credentials.h"
#include "platform/orchestrator/dispatcher.h"
#include "platform/orchestrator/join.h"
#include "platform/orchestrator/log.h"
#include "platform/orchestrator/manager_internal.h"
#include "platform/orchestrator/node_link.h"
#include "platform/orchestrator/reconciler.h"
#include "platform/orchestrator/status.h"
#include "platform/orchestrator/task_runner.h"
#include "platform/orchestrator/token.h"

namespace qvorch {

using namespace std::chrono_literals;

namespace {

base::Error Invalid(std::string message) {
  return StatusError(Code::kInvalidArgument, std::move(message));
}

base::Context Within(const base::Context& parent, base::Duration d) {
  auto [ctx, cancel] = base::WithTimeout(parent, d);
  (void)cancel;  // ends at its deadline or with its parent
  return ctx;
}

// The leader's work of a manager. Each leadership starts a new liveness term, then the
// dispatcher and the reconciler under the leadership's fence; the dispatcher's service is on
// the cluster port throughout, redirecting while another manager leads.
struct LeaderWork {
  Tuning tuning;
  std::shared_ptr<Liveness> liveness;
  Manager* manager = nullptr;
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<Reconciler> reconciler;

  static void AddTo(const std::shared_ptr<LeaderWork>& w, NodeOptions& o) {
    w->tuning = o.tuning;
    w->liveness = std::make_shared<Liveness>(nullptr, o.tuning);
    o.Services = [w](Manager& m) {
      w->manager = &m;
      w->dispatcher = std::make_unique<Dispatcher>(DispatcherConfig{
          .store = &m.store(),
          .liveness = w->liveness,
          .LeaderAddr = [&m](const base::Context& ctx) { return m.LeaderAddr(ctx); },
          .SelfAddr = m.AdvertiseAddr(),
          .tuning = w->tuning});
      w->reconciler = std::make_unique<Reconciler>(ReconcilerConfig{
          .store = &m.store(), .liveness = w->liveness, .NodeID = m.NodeID(), .tuning = w->tuning});
      std::vector<std::unique_ptr<grpc::Service>> services;
      services.push_back(w->dispatcher->NewService());
      return services;
    };
    o.LeaderTasks = {[w](const base::Context& leading) { w->Lead(leading); }};
  }

  void Lead(const base::Context& leading) {
    auto term = manager->election().Term();
    if (!term) {
      return;
    }
    const Fence fence = FenceOf(*term);
    liveness->StartTerm();
    std::thread links([&] { (void)dispatcher->Run(leading, fence); });
    if (auto st = reconciler->Run(leading, fence); !st) {
      Logf(LogLevel::kWarning, "manager %s: %v", manager->NodeID(), st.error());
    }
    links.join();
  }
};

enum class Mode { kBootstrap, kForceNewCluster, kJoin, kRestart };

}  // namespace

struct Node::Impl {
  NodeConfig cfg;
  Mode mode = Mode::kBootstrap;
  std::shared_ptr<base::Clock> clock;

  base::Context stopCtx;  // ends when the node is to stop
  base::CancelFunc stopCancel;
  std::atomic<bool> started{false};
  std::thread thread;
  base::Chan<base::Unit> ready;
  base::Chan<base::Unit> ended;
  // A sign that this manager may have been demoted: the cluster's managers leave it out.
  base::Chan<base::Unit> roleCheck{1};

  mutable std::mutex mutex;  // guards what follows
  base::Context stopBound;   // what the stop may take, from Stop's caller
  base::Status result = base::Ok();
  std::string nodeID;
  NodeCredentials creds;
  std::vector<v1::Peer> managers;
  std::unique_ptr<Manager> manager;
  std::atomic<Manager*> managerPtr{nullptr};
  std::unique_ptr<ControlServer> control;
  std::unique_ptr<NodeLink> link;
  std::optional<base::Error> removal;  // why the node ended by itself
  std::atomic<bool> removed{false};

  NodeOptions Options() const {
    NodeOptions o;
    o.StateDir = cfg.StateDir;
    o.Hostname = cfg.Hostname;
    o.UnlockKey = cfg.UnlockKey;
    o.ListenAddr = cfg.ListenAddr;
    o.AdvertiseAddr = cfg.AdvertiseAddr;
    o.EtcdClientPort = cfg.EtcdClientPort;
    o.EtcdPeerPort = cfg.EtcdPeerPort;
    o.RuntimeDir = cfg.RuntimeDir;
    o.EtcdBinary = cfg.EtcdBinary;
    o.tuning = cfg.tuning;
    o.Clock = cfg.Clock;
    return o;
  }

  NodeCredentials Credentials() const {
    std::lock_guard lock(mutex);
    return creds;
  }

  // Whether the node ended before `ctx` did.
  bool AwaitEnd(const base::Context& ctx) {
    bool end = false;
    base::Select()
        .Recv(ended, [&](std::optional<base::Unit>) { end = true; })
        .Recv(ctx.Done(), [](std::optional<base::Unit>) {})
        .Wait();
    return end;
  }

  void HandCredentials(const NodeCredentials& c) {
    if (auto* consumer = dynamic_cast<CredentialsConsumer*>(cfg.Executor.get())) {
      consumer->SetNodeCredentials(std::make_shared<const NodeCredentials>(c));
    }
  }

  // Joins, bootstraps or opens the node's state; the managers it knows.
  base::Status Establish() {
    NodeOptions o = Options();
    auto work = std::make_shared<LeaderWork>();
    LeaderWork::AddTo(work, o);
    std::unique_ptr<Manager> m;
    NodeCredentials c;
    std::vector<v1::Peer> known;
    switch (mode) {
      case Mode::kBootstrap:
      case Mode::kForceNewCluster: {
        BootstrapOptions b;
        b.AutoLock = cfg.AutoLockManagers;
        b.ForceNewCluster = mode == Mode::kForceNewCluster;
        auto made = Manager::Bootstrap(stopCtx, std::move(o), b);
        if (!made) {
          return made.error();
        }
        m = std::move(*made);
        break;
      }
      case Mode::kJoin: {
        JoinOptions j;
        j.Node = std::move(o);
        j.JoinAddr = cfg.JoinAddr;
        j.Token = cfg.JoinToken;
        auto joined = JoinCluster(stopCtx, std::move(j));
        if (!joined) {
          return joined.error();
        }
        m = std::move(joined->manager);
        c = std::move(joined->Credentials);
        known.assign(joined->State.managers().begin(), joined->State.managers().end());
        break;
      }
      case Mode::kRestart: {
        auto state = StateDir(cfg.StateDir).ReadNodeState();
        if (!state) {
          return state.error();
        }
        if (state->role() == v1::MANAGER) {
          auto opened = Manager::Open(stopCtx, std::move(o));
          if (!opened) {
            return opened.error();
          }
          m = std::move(*opened);
        } else {
          auto w = OpenWorker(std::move(o));
          if (!w) {
            return w.error();
          }
          c = std::move(w->Credentials);
          known.assign(w->State.managers().begin(), w->State.managers().end());
        }
        break;
      }
    }
    if (m) {
      c = m->Credentials();
      known.assign(m->State().managers().begin(), m->State().managers().end());
    }
    std::lock_guard lock(mutex);
    nodeID = c.NodeID;
    creds = std::move(c);
    managers = std::move(known);
    manager = std::move(m);
    managerPtr = manager.get();
    return base::Ok();
  }

  // The cluster's list of managers, kept in node.json to find the cluster after a restart.
  void KeepManagers(const std::vector<v1::Peer>& list) {
    std::string self;
    {
      std::lock_guard lock(mutex);
      managers = list;
      self = nodeID;
    }
    if (managerPtr.load() != nullptr && !list.empty() &&
        std::none_of(list.begin(), list.end(),
                     [&](const v1::Peer& p) { return p.node_id() == self; })) {
      roleCheck.TrySend(base::Unit{});
    }
    StateDir dir(cfg.StateDir);
    auto state = dir.ReadNodeState();
    if (!state) {
      return;
    }
    state->clear_managers();
    for (const auto& p : list) {
      *state->add_managers() = p;
    }
    if (auto st = dir.WriteNodeState(*state); !st) {
      Logf(LogLevel::kWarning, "node %s: %v", state->node_id(), st.error());
    }
  }

  // Takes a renewed certificate: in the state directory, for the manager and the executor.
  base::Status Adopt(NodeCredentials c, std::string cert) {
    if (auto st = StateDir(cfg.StateDir).WriteCertificates(cert, c.CAPEM); !st) {
      return st;
    }
    c.CertPEM = std::move(cert);
    if (auto renewed = ParseCertificate(c.CertPEM); renewed) {
      c.Role = RoleFromName(renewed->OrganizationalUnit).value_or(c.Role);
    }
    {
      std::lock_guard lock(mutex);
      creds = c;
    }
    if (Manager* m = managerPtr.load()) {
      m->SetCredentials(c);
    }
    HandCredentials(c);
    Logf(LogLevel::kInfo, "node %s: certificate renewed (%s)", c.NodeID, RoleName(c.Role));
    return base::Ok();
  }

  // The manager at `addr` refuses this node as one the cluster removed, for good. A manager
  // has nothing left to serve then (its etcd member is out of the cluster and its certificate
  // revoked, so its store and its control socket answer nothing): it says so and ends with the
  // reason, so that its supervisor starts it again with a join command. A worker's tasks run
  // on with what they have.
  void Removed(const std::string& addr) {
    if (removed.exchange(true)) {
      return;
    }
    const std::string id = NodeID();
    if (managerPtr.load() == nullptr) {
      Logf(LogLevel::kError,
           "node %s was removed from the cluster (the manager at %s refuses it): its tasks run "
           "on with what they have and it gets no more; join it again with a join token",
           id, addr);
      return;
    }
    Logf(LogLevel::kError,
         "node %s was removed from the cluster (the manager at %s refuses it): it stops; join it "
         "again with a join token",
         id, addr);
    {
      std::lock_guard lock(mutex);
      removal = base::Errorf("node %s was removed from the cluster", id);
      if (!stopCtx.Ended()) {
        // The stop takes its own bound: the one set at creation has long run out.
        stopBound = Within(base::Background(),
                           cfg.tuning.TaskShutdownTimeout * 2 + cfg.tuning.MemberStopTimeout);
      }
    }
    stopCancel();
  }

  // Renews the certificate through the first of `addrs` that signs it; its role is the one the
  // node's record has now.
  bool RenewThrough(const std::vector<std::string>& addrs) {
    NodeCredentials c = Credentials();
    for (const auto& addr : addrs) {
      if (addr.empty()) {
        continue;
      }
      auto cert = RenewCertificate(Within(stopCtx, 30s), addr, c);
      if (!cert && CodeOf(cert.error()) == Code::kPermissionDenied &&
          cert.error().Message() == RemovedFromCluster(c.NodeID)) {
        Removed(addr);
        return false;
      }
      if (!cert) {
        Logf(LogLevel::kWarning, "node %s: the certificate was not renewed: %v", c.NodeID,
             cert.error());
        continue;
      }
      if (auto st = Adopt(c, std::move(*cert)); !st) {
        Logf(LogLevel::kError, "node %s: %v", c.NodeID, st.error());
        return false;
      }
      return true;
    }
    return false;
  }

  // The managers a runner asks: the leader of its link, those it knows, the join address.
  std::vector<std::string> RemoteAddrs() {
    std::vector<std::string> addrs;
    const std::string self = NodeID();
    for (const auto& p : link->Managers()) {
      if (p.node_id() != self) {
        addrs.push_back(p.addr());
      }
    }
    addrs.push_back(link->Leader());
    addrs.push_back(cfg.JoinAddr);
    return addrs;
  }

  std::string NodeID() const {
    std::lock_guard lock(mutex);
    return nodeID;
  }

  // Renews the node certificate once two thirds of its life have passed.
  void RenewCertificates() {
    while (!stopCtx.WaitFor(cfg.tuning.CertificateRenewalCheck)) {
      auto info = ParseCertificate(Credentials().CertPEM);
      if (!info || !RenewalDue(*info, clock->Now())) {
        continue;
      }
      if (Manager* m = managerPtr.load()) {
        RenewThrough({m->AdvertiseAddr()});  // it hands the request to the leader
      } else {
        RenewThrough(RemoteAddrs());
      }
    }
  }

  // A manager the cluster no longer lists asks another manager for its certificate: signed
  // for the role its record has. A worker's certificate means it was demoted: it stops its
  // manager (the control socket, the cluster port, its etcd member, whose data and the DEK go)
  // and runs on as a worker, its tasks untouched.
  void WatchRole() {
    for (;;) {
      bool check = false;
      base::Select()
          .Recv(roleCheck, [&](std::optional<base::Unit>) { check = true; })
          .Recv(stopCtx.Done(), [](std::optional<base::Unit>) {})
          .Wait();
      if (!check || stopCtx.Ended() || managerPtr.load() == nullptr) {
        return;
      }
      if (!RenewThrough(RemoteAddrs())) {
        if (stopCtx.WaitFor(1s)) {
          return;
        }
        roleCheck.TrySend(base::Unit{});
        continue;
      }
      if (Credentials().Role == v1::WORKER) {
        StepDown();
        return;
      }
    }
  }

  void StepDown() {
    const std::string id = NodeID();
    Logf(LogLevel::kInfo, "node %s is demoted: its manager stops, it runs on as a worker", id);
    {
      std::lock_guard lock(mutex);
      if (control) {
        control->Stop(1s);
      }
    }
    // The manager stays reachable through manager() until it is stopped and the state is a
    // worker's.
    Manager* m = managerPtr.load();
    if (auto st = m->Stop(Within(stopCtx, cfg.tuning.MemberStopTimeout)); !st) {
      Logf(LogLevel::kWarning, "node %s: %v", id, st.error());
    }
    StateDir dir(cfg.StateDir);
    auto state = dir.ReadNodeState();
    if (state) {
      state->set_role(v1::WORKER);
      state->clear_raft_id();
    }
    if (auto st = state ? dir.WriteNodeState(*state) : state.error(); !st) {
      Logf(LogLevel::kError, "node %s: %v", id, st.error());
    } else {
      std::error_code ec;
      std::filesystem::remove_all(dir.EtcdDataPath(), ec);
      std::filesystem::remove(dir.DEKPath(), ec);
    }
    managerPtr = nullptr;
  }

  base::Status Run() {
    if (auto st = Establish(); !st) {
      return st;
    }
    const NodeCredentials c = Credentials();
    if (Manager* m = managerPtr.load(); m != nullptr && !cfg.ControlSocket.empty()) {
      auto server = ControlServer::Start(*m, {.SocketPath = cfg.ControlSocket});
      if (!server) {
        (void)m->Stop(Within(base::Background(), cfg.tuning.MemberStopTimeout));
        return server.error();
      }
      control = std::move(*server);
    }
    HandCredentials(c);
    // The runner reports only on the sets the link hands it, so the link is there by then.
    NodeLink* linkRaw = nullptr;
    TaskRunner runner(TaskRunnerConfig{
        .executor = cfg.Executor,
        .Report = [&linkRaw](const std::string& id,
                             const v1::TaskStatus& st) { linkRaw->Report(id, st); },
        .tuning = cfg.tuning});
    std::vector<v1::Peer> known;
    {
      std::lock_guard lock(mutex);
      known = managers;
    }
    {
      std::lock_guard lock(mutex);
      link = std::make_unique<NodeLink>(NodeLinkConfig{
          .Credentials = [this] { return Credentials(); },
          .JoinAddr = manager ? manager->AdvertiseAddr() : cfg.JoinAddr,
          .Managers = known,
          .executor = cfg.Executor,
          .Hostname = manager_internal::HostnameOf(Options()),
          .Apply = [&runner](const v1::Assignments& a) { runner.Apply(a); },
          .OnManagers = [this](const std::vector<v1::Peer>& list) { KeepManagers(list); },
          .OnRemoved = [this](const std::string& addr) { Removed(addr); },
          .tuning = cfg.tuning});
      linkRaw = link.get();
    }
    linkRaw->Start();
    std::thread renewal([this] { RenewCertificates(); });
    std::thread role([this] { WatchRole(); });
    base::Select()
        .Recv(linkRaw->Ready(),
              [&](std::optional<base::Unit>) {
                Logf(LogLevel::kInfo, "node %s is ready", c.NodeID);
                ready.Close();
              })
        .Recv(stopCtx.Done(), [](std::optional<base::Unit>) {})
        .Wait();
    stopCtx.Wait();

    base::Context bound;
    {
      std::lock_guard lock(mutex);
      bound = stopBound;
    }
    (void)linkRaw->Leave(Within(bound, 2s));
    if (auto st = runner.Stop(bound); !st) {
      Logf(LogLevel::kWarning, "node %s: tasks still stopping: %v", c.NodeID, st.error());
    }
    (void)linkRaw->Flush(Within(bound, 2s));
    linkRaw->Close();
    renewal.join();
    role.join();
    if (control) {
      control->Stop(1s);
    }
    if (Manager* m = managerPtr.load()) {
      if (auto st = m->Stop(bound); !st) {
        return st;
      }
    }
    std::lock_guard lock(mutex);
    if (removal) {
      return *removal;
    }
    return base::Ok();
  }
};

base::Result<std::unique_ptr<Node>> Node::Create(NodeConfig cfg) {
  if (cfg.StateDir.empty()) {
    return Invalid("a node needs a state directory");
  }
  if (!cfg.Executor) {
    return Invalid("a node needs an executor");
  }
  auto impl = std::make_unique<Impl>();
  StateDir dir(cfg.StateDir);
  if (dir.HasNodeState()) {
    auto state = dir.ReadNodeState();
    if (!state) {
      return state.error();
    }
    impl->nodeID = state->node_id();
    impl->managers.assign(state->managers().begin(), state->managers().end());
    impl->mode = cfg.ForceNewCluster ? Mode::kForceNewCluster : Mode::kRestart;
  } else if (cfg.ForceNewCluster) {
    return StatusError(Code::kFailedPrecondition, std::string(kNotManagerState));
  } else if (!cfg.JoinAddr.empty()) {
    if (auto token = ParseJoinToken(cfg.JoinToken); !token) {
      return token.error();
    }
    impl->mode = Mode::kJoin;
  } else if (cfg.ListenAddr.empty()) {
    return Invalid("a node that makes a new cluster needs a listen address");
  }
  impl->clock = cfg.Clock ? cfg.Clock : base::RealClock();
  impl->cfg = std::move(cfg);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  impl->stopCtx = ctx;
  impl->stopCancel = cancel;
  impl->stopBound = Within(base::Background(), impl->cfg.tuning.TaskShutdownTimeout * 2 +
                                                   impl->cfg.tuning.MemberStopTimeout);
  return std::unique_ptr<Node>(new Node(std::move(impl)));
}

Node::Node(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Node::~Node() {
  (void)Stop(Within(base::Background(), impl_->cfg.tuning.TaskShutdownTimeout * 2 +
                                            impl_->cfg.tuning.MemberStopTimeout));
  if (impl_->thread.joinable()) {
    impl_->thread.join();
  }
}

base::Status Node::Start(const base::Context&) {
  if (impl_->started.exchange(true)) {
    return StatusError(Code::kFailedPrecondition, "the node was started before");
  }
  CaptureGRPCLogs();
  Impl* im = impl_.get();
  im->thread = std::thread([im] {
    base::Status st = im->Run();
    if (!st) {
      Logf(LogLevel::kError, "node %s ended: %v", im->nodeID, st.error());
    }
    {
      std::lock_guard lock(im->mutex);
      im->result = std::move(st);
    }
    im->ended.Close();
  });
  return base::Ok();
}

bool Node::WaitReady(const base::Context& ctx) {
  bool ready = false;
  base::Select()
      .Recv(impl_->ready, [&](std::optional<base::Unit>) { ready = true; })
      .Recv(impl_->ended, [](std::optional<base::Unit>) {})
      .Recv(ctx.Done(), [](std::optional<base::Unit>) {})
      .Wait();
  return ready;
}

base::Status Node::Wait(const base::Context& ctx) {
  if (!impl_->AwaitEnd(ctx)) {
    return *ctx.Err();
  }
  std::lock_guard lock(impl_->mutex);
  return impl_->result;
}

base::Status Node::Stop(const base::Context& ctx) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopBound = ctx;
  }
  impl_->stopCancel();
  if (!impl_->started) {
    return base::Ok();
  }
  if (!impl_->AwaitEnd(ctx)) {
    return *ctx.Err();
  }
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) {
    impl_->thread.join();
  }
  std::lock_guard lock(impl_->mutex);
  return impl_->result;
}

std::string Node::NodeID() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->nodeID;
}

std::vector<v1::Peer> Node::RemoteManagers() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->managers;
}

Manager* Node::manager() { return impl_->managerPtr.load(); }

NodeCredentials Node::Credentials() const { return impl_->Credentials(); }

}  // namespace qvorch
