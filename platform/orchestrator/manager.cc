/*
 * Builds, runs and stops one manager node: an etcd member with a store, an election, a signing
 * authority and a gRPC cluster port on top. Bootstrap creates a new identity, while Open and a
 * forced new cluster reuse the state on disk through Reopen; both routes fill a LaunchSpec and
 * hand it to Launch. Launch starts the parts in the order they depend on each other, then three
 * threads that follow the cluster record, campaign for leadership and trim the member's file.
 * Those threads share Impl and end with stopCtx. Stop closes the port first, joins the threads,
 * gives up leadership and stops the member last.
 */
#include "platform/orchestrator/manager.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/service_type.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/base/fmt.h"
#include "platform/orchestrator/codec.h"
#include "platform/orchestrator/log.h"
#include "platform/orchestrator/maintenance.h"
#include "platform/orchestrator/manager_internal.h"
#include "platform/orchestrator/netaddr.h"
#include "platform/orchestrator/seal.h"
#include "platform/orchestrator/status.h"
#include "platform/orchestrator/token.h"

namespace qvorch {

namespace etcd = clients::etcd;
using namespace std::chrono_literals;
using manager_internal::LaunchSpec;

// The background threads hold a plain pointer to this object, so it must outlive them: Stop joins
// them, and the Manager's destructor calls Stop before the object goes.
struct Manager::Impl {
  NodeOptions o;
  StateDir dir{""};
  // The threads read this without a lock, so Launch settles it, the raft ID included, before it
  // starts them.
  v1::NodeState state;
  mutable std::mutex credsMutex;  // guards creds
  NodeCredentials creds;
  std::string dek;
  std::shared_ptr<base::Clock> clock;

  std::unique_ptr<RuntimeKey> runtimeKey;
  std::string keyFile;  // the key etcd and the servers read: the node key, or its runtime copy
  std::unique_ptr<Member> member;
  std::unique_ptr<Store> store;
  std::unique_ptr<Election> election;
  std::unique_ptr<Authority> authority;
  // Shared with the cluster port, which therefore sees each update that TakeRemoved makes through
  // Set without being restarted.
  std::shared_ptr<RemovedNodes> removed = std::make_shared<RemovedNodes>();
  // Unset until this process has written the file, so the first record read writes it even when
  // its list is empty and a file of the last run exists.
  std::optional<std::vector<std::string>> revokedWritten;  // the serials of the peer CRL file
  std::vector<std::unique_ptr<grpc::Service>> services;
  std::unique_ptr<ClusterPort> port;

  // Parent of the leadership terms and of the threads' calls: cancelling it is how Stop ends them
  // all.
  base::Context stopCtx;
  base::CancelFunc stopCancel;
  std::thread leadThread;
  std::thread watchThread;
  std::thread upkeepThread;
  std::mutex stopMutex;  // guards stopped
  bool stopped = false;

  Impl() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    stopCtx = ctx;
    stopCancel = cancel;
  }

  // The removed list and the revoked manager certificates of the cluster record, as of
  // `value` (a stored cluster record).
  void TakeRemoved(std::string_view key, std::string_view value, int64_t version) {
    // A record that cannot be decoded changes nothing: the removed list and the revocation file
    // stay as the last readable record left them.
    auto obj = DecodeValue(dek, v1::CLUSTERS, key, value, version);
    if (!obj) {
      Logf(LogLevel::kError, "the cluster record cannot be read: %v", obj.error());
      return;
    }
    const auto& ids = obj->cluster().removed_nodes();
    // Set before the file is written, so a failed write does not hold back the refusal of removed
    // nodes.
    removed->Set(std::set<std::string, std::less<>>(ids.begin(), ids.end()));
    const auto& serials = obj->cluster().revoked_serials();
    std::vector<std::string> list(serials.begin(), serials.end());
    if (!revokedWritten || list != *revokedWritten) {
      if (auto st = WritePeerCRL(list); !st) {
        Logf(LogLevel::kError, "manager %s: %v", state.node_id(), st.error());
        // revokedWritten keeps its old value here, so the next record that arrives tries the write
        // again even if its serials are the same.
        return;
      }
      revokedWritten = std::move(list);
    }
  }

  // The revocation list of the etcd member's peer port.
  base::Status WritePeerCRL(const std::vector<std::string>& serials) {
    NodeCredentials c;
    {
      // SetCredentials may replace the credentials from another thread. Copying them under the
      // lock keeps certificate and key from one set, and the signing and the file write then run
      // without holding it.
      std::lock_guard lock(credsMutex);
      c = creds;
    }
    auto crl = RevocationList(c.CAPEM, c.KeyPEM, serials, clock->Now());
    if (!crl) {
      return crl.error();
    }
    return WritePrivateFile(dir.PeerCRLPath(), *crl);
  }

  // Reads the removed list once; returns the revision it was read at.
  base::Result<int64_t> LoadRemoved(const base::Context& ctx) {
    std::string key = ObjectKey(v1::CLUSTERS, state.cluster_id());
    auto r = member->Client()->Get(ctx, key);
    if (!r) {
      return r.error();
    }
    // Without a record the list stays as it is, and the read still succeeds.
    if (!r->Kvs.empty()) {
      TakeRemoved(key, r->Kvs.front().Value, r->Kvs.front().ModRevision);
    }
    // The store's revision at the read, not the record's own: a watch from the one after it misses
    // no change and repeats none.
    return r->Header.Revision;
  }

  // Keeps the removed list current, so that the cluster port refuses a removed node's calls as
  // soon as the record says so.
  void WatchRemoved(int64_t revision) {
    // `revision` is the last one taken in, and 0 means that the record must be read again. After a
    // read at 120 the watch starts at 121; if an event at 130 arrives and the stream then breaks,
    // the next watch starts at 131.
    std::string key = ObjectKey(v1::CLUSTERS, state.cluster_id());
    while (!stopCtx.Ended()) {
      if (revision == 0) {
        auto r = LoadRemoved(stopCtx);
        if (!r) {
          stopCtx.WaitFor(500ms);
          continue;
        }
        revision = *r;
      }
      etcd::WatchRequest req;
      req.Key = key;
      req.StartRevision = revision + 1;
      auto w = member->Client()->Watch(stopCtx, req);
      if (!w) {
        stopCtx.WaitFor(500ms);
        continue;
      }
      for (;;) {
        auto resp = (*w)->Next(stopCtx);
        if (!resp) {
          // The revisions the watch asked for have been compacted away, so it cannot resume: the
          // record is read afresh. After other errors the watch resumes from the same place,
          // following a short pause that keeps a failing member from being called in a tight loop.
          if (resp.error().Is(&etcd::kCompacted)) {
            revision = 0;
          } else {
            stopCtx.WaitFor(500ms);
          }
          break;
        }
        for (const auto& ev : resp->Events) {
          // Moves on for a deletion too, so that a resumed watch does not deliver it again. A
          // deletion carries no record to decode and leaves the lists alone.
          revision = ev.Kv.ModRevision;
          if (ev.Type == etcd::EventType::kPut) {
            TakeRemoved(key, ev.Kv.Value, ev.Kv.ModRevision);
          }
        }
      }
      (*w)->Cancel();
    }
  }

  base::Duration MaintenanceWait(const Maintenance& m) const {
    return m.Alarmed() ? o.tuning.StoreAlarmInterval : o.tuning.StoreMaintenanceInterval;
  }

  // While this manager leads, it keeps the store within its quota.
  void MaintainStore(const base::Context& leading) {
    // Fresh for each term, so KeepFrom starts at 0: without an alarm the first pass of a new
    // leader compacts nothing and only notes the revision for the next one.
    Maintenance m{.QuotaBytes = o.tuning.EtcdQuotaBytes};
    // WaitFor returns true once the context has ended, which ends the loop. The wait comes before
    // the pass, and is chosen anew each time because a pass may have found or cleared an alarm.
    while (!leading.WaitFor(MaintenanceWait(m))) {
      // Bounds one pass, so that a call that hangs cannot hold up the later ones. The end of the
      // term cuts it short as well.
      auto [ctx, cancel] = base::WithTimeout(leading, o.tuning.StoreMaintenanceInterval);
      // An error that comes after the term has ended is most likely just the cancelled call, so it
      // is not logged.
      if (auto r = m.Pass(ctx, *member->Client()); !r && !leading.Ended()) {
        Logf(LogLevel::kWarning, "manager %s: store maintenance: %v", state.node_id(), r.error());
      }
      cancel();
    }
  }

  // Every manager gives its own member's free pages back: the quota counts each member's file.
  void KeepMemberSmall() {
    // Separate from the one in MaintainStore: the two loops run on different threads at the same
    // time on a leader, and Maintenance has no lock.
    Maintenance m{.QuotaBytes = o.tuning.EtcdQuotaBytes};
    while (!stopCtx.WaitFor(MaintenanceWait(m))) {
      auto [ctx, cancel] = base::WithTimeout(stopCtx, o.tuning.StoreMaintenanceInterval);
      if (auto r = m.Upkeep(ctx, *member->Client()); !r && !stopCtx.Ended()) {
        Logf(LogLevel::kWarning, "manager %s: member upkeep: %v", state.node_id(), r.error());
      }
      cancel();
    }
  }

  // While this manager leads, the CA key is in memory.
  void HoldSigningKey(const base::Context& leading) {
    // Retries until the cluster record can be read, as the authority cannot sign without the key
    // in it. Winning the election therefore comes a little before Authority::Active turns true,
    // which is what AwaitLeadership waits for.
    while (!leading.Ended()) {
      auto c = store->Get<v1::Cluster>(leading, state.cluster_id());
      if (c) {
        authority->Activate(c->root_ca_key());
        break;
      }
      leading.WaitFor(200ms);
    }
    leading.Wait();
    // Runs however the term ended. Lead joins this thread before it campaigns again, so the key of
    // one term is dropped before the next term begins.
    authority->Deactivate();
  }

  // A candidacy this node left when its process ended (killed, or stopped while it was just
  // winning) would hold the election until its lease lapses, and etcd renews every lease on
  // a restart: it goes first, so that a restarted manager leads at once when it can.
  void ClearStaleCandidacy() {
    // One limit for the whole cleanup, so that a member that does not answer delays the first
    // campaign by about five seconds at most.
    auto [ctx, cancel] = base::WithTimeout(stopCtx, 5s);
    std::string prefix = std::string(kLeaderKey) + "/";
    etcd::RangeRequest req;
    req.Key = prefix;
    req.RangeEnd = etcd::PrefixEnd(prefix);
    auto r = member->Client()->Range(ctx, req);
    // A failed read counts as no candidacies: the cleanup is a shortcut, and without it the old
    // lease still lapses by itself.
    for (const auto& kv : r ? r->Kvs : std::vector<etcd::KeyValue>{}) {
      if (kv.Value != state.node_id()) {
        continue;
      }
      etcd::TxnRequest txn;
      // Deletes the key only if it is unchanged since the read above. A key that has been written
      // again in between has another revision and stays.
      txn.Compares.push_back(
          etcd::Compare::ModRevision(kv.Key, etcd::CompareResult::kEqual, kv.ModRevision));
      txn.Success.push_back(etcd::DeleteRangeRequest{.Key = kv.Key});
      (void)member->Client()->Txn(ctx, txn);
      if (kv.Lease != 0) {
        (void)member->Client()->LeaseRevoke(ctx, kv.Lease);
      }
    }
    cancel();
  }

  // Runs on leadThread until Stop: campaign, work as leader until the term ends, campaign again.
  // The cleanup must come before the first campaign, since it removes candidacies that carry this
  // node's own ID.
  void Lead() {
    ClearStaleCandidacy();
    auto wait = base::Duration(100ms);
    while (!stopCtx.Ended()) {
      auto won = election->Campaign(stopCtx);
      if (!won) {
        if (stopCtx.Ended()) {
          return;
        }
        Logf(LogLevel::kWarning, "manager %s: %v", state.node_id(), won.error());
        stopCtx.WaitFor(wait);
        // Failed campaigns wait 100, 200, 400, 800, 1600 and 3200 ms, then 5 s each time. A win
        // sets the wait back to 100 ms.
        wait = std::min<base::Duration>(wait * 2, 5s);
        continue;
      }
      wait = 100ms;
      auto term = base::WithCancel(stopCtx);
      base::Context leading = term.first;
      base::CancelFunc endTerm = term.second;
      base::Chan<base::Unit> lost = election->Lost();
      // Turns a lost election into the end of `leading`, the one signal the leader's tasks follow.
      // It also wakes when `leading` ends through stopCtx, so the join below does not hang on a
      // stop.
      std::thread watch([lost, leading, endTerm] {
        base::Select()
            .Recv(lost, [](std::optional<base::Unit>) {})
            .Recv(leading.Done(), [](std::optional<base::Unit>) {})
            .Wait();
        endTerm();
      });
      std::vector<std::thread> tasks;
      tasks.emplace_back([this, leading] { HoldSigningKey(leading); });
      tasks.emplace_back([this, leading] { MaintainStore(leading); });
      for (const LeaderTask& task : o.LeaderTasks) {
        // The task is captured by reference: it lives in `o`, which outlasts these threads. Each
        // task must return soon after `leading` ends, because the joins below hold up both the
        // next campaign and Stop.
        tasks.emplace_back([&task, leading] { task(leading); });
      }
      for (auto& t : tasks) {
        t.join();
      }
      leading.Wait();
      watch.join();
    }
  }
};

namespace manager_internal {

base::Status ResolveAddresses(const NodeOptions& o, v1::NodeState& state) {
  if (!o.ListenAddr.empty()) {
    state.set_listen_addr(o.ListenAddr);
  }
  if (!o.AdvertiseAddr.empty()) {
    state.set_advertise_addr(o.AdvertiseAddr);
  }
  if (state.listen_addr().empty()) {
    return StatusError(Code::kInvalidArgument, "a manager needs a listen address");
  }
  auto listen = SplitHostPort(state.listen_addr());
  if (!listen) {
    return StatusError(Code::kInvalidArgument, listen.error().Message());
  }
  if (state.advertise_addr().empty()) {
    if (UnspecifiedIP(listen->first)) {
      return StatusError(Code::kInvalidArgument,
                         "a manager listening on every address needs an advertise address");
    }
    state.set_advertise_addr(state.listen_addr());
  }
  auto advertise = SplitHostPort(state.advertise_addr());
  if (!advertise) {
    return StatusError(Code::kInvalidArgument, advertise.error().Message());
  }
  // A host name is resolved on every start: the etcd peer URL and the certificate need its IP.
  auto ip = UnspecifiedIP(advertise->first)
                ? base::Result<std::string>(base::NewError("it names no address others can reach"))
                : ResolveIP(advertise->first);
  // Checked again after the lookup, since a host name may itself resolve to an unspecified
  // address.
  if (ip && UnspecifiedIP(*ip)) {
    ip = base::NewError("it resolves to no address others can reach");
  }
  if (!ip) {
    return StatusError(Code::kInvalidArgument,
                       base::Sprintf("the advertise address %q: %s", state.advertise_addr(),
                                     ip.error().Message()));
  }
  state.set_advertise_ip(*ip);
  // The order is option, stored port, derived port. A restart with another listen port thus keeps
  // the etcd ports that the state already holds.
  if (o.EtcdClientPort > 0) {
    state.set_etcd_client_port(o.EtcdClientPort);
  } else if (state.etcd_client_port() == 0) {
    state.set_etcd_client_port(listen->second + 1);
  }
  if (o.EtcdPeerPort > 0) {
    state.set_etcd_peer_port(o.EtcdPeerPort);
  } else if (state.etcd_peer_port() == 0) {
    state.set_etcd_peer_port(listen->second + 2);
  }
  // Port 0 lets the system choose, which leaves nothing to advertise or derive from. The upper
  // limit catches derived ports: listening on 65534 gives a client port of 65535 but a peer port
  // of 65536, which is refused.
  if (listen->second == 0 || state.etcd_client_port() > 65535 || state.etcd_peer_port() > 65535) {
    return StatusError(Code::kInvalidArgument, "a manager needs fixed ports");
  }
  return base::Ok();
}

std::string HostnameOf(const NodeOptions& o) {
  if (!o.Hostname.empty()) {
    return o.Hostname;
  }
  // The buffer is zeroed and its last byte is kept out of the call, so the name ends with a zero
  // even if it was cut short.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) {
    return "";
  }
  return buf;
}

// Expects resolved addresses in the state, and the key and certificates already in the state
// directory. Errors before the Manager exists simply return, as no thread runs yet; from then on
// they must go through `fail`, which stops what has been started.
base::Result<std::unique_ptr<Manager>> Launch(const base::Context& ctx, LaunchSpec spec) {
  auto impl = std::make_unique<Manager::Impl>();
  Manager::Impl& im = *impl;
  im.o = std::move(spec.options);
  im.dir = StateDir(im.o.StateDir);
  im.state = std::move(spec.state);
  im.creds = std::move(spec.credentials);
  im.dek = std::move(spec.dek);
  im.clock = im.o.Clock ? im.o.Clock : base::RealClock();

  std::string& keyFile = im.keyFile;
  keyFile = im.dir.KeyPath();
  // etcd and the cluster port read their key from a file, so a locked node gives them a runtime
  // copy. Impl owns that copy, and Stop drops it after the member has stopped.
  if (im.dir.Locked()) {
    auto rk = RuntimeKey::Write(im.o.RuntimeDir, im.state.node_id(), im.creds.KeyPEM);
    if (!rk) {
      return rk.error();
    }
    im.runtimeKey = std::move(*rk);
    keyFile = im.runtimeKey->Path();
  }
  auto advertise = SplitHostPort(im.state.advertise_addr());
  if (!advertise) {
    return advertise.error();
  }
  auto listen = SplitHostPort(im.state.listen_addr());
  if (!listen) {
    return listen.error();
  }
  // etcd listens for peers on the listen address, and advertises the advertise IP.
  auto listenIP = ResolveIP(listen->first);
  if (!listenIP) {
    return listenIP.error();
  }
  // The peer port needs its revocation list from the start: the one of the last run, or an
  // empty one until the cluster record is read.
  if (access(im.dir.PeerCRLPath().c_str(), F_OK) != 0) {
    if (auto st = im.WritePeerCRL({}); !st) {
      return st.error();
    }
  }
  MemberConfig mc;
  mc.Name = im.state.node_id();
  mc.PeerCRLFile = im.dir.PeerCRLPath();
  mc.StateDir = im.dir.Path();
  mc.AdvertiseIP = im.state.advertise_ip().empty() ? advertise->first : im.state.advertise_ip();
  mc.ListenIP = *listenIP;
  mc.ClientPort = im.state.etcd_client_port();
  mc.PeerPort = im.state.etcd_peer_port();
  mc.CAFile = im.dir.CAPath();
  mc.CertFile = im.dir.CertPath();
  mc.KeyFile = keyFile;
  // The local client reaches the member on 127.0.0.1, which no certificate names: it checks
  // that the member holds a manager certificate of the cluster instead.
  mc.ServerName = std::string(kManagerOU);
  mc.AllowedHostname = std::string(kManagerOU);
  mc.InitialCluster = std::move(spec.initialCluster);
  mc.ClusterToken = im.state.cluster_id();
  mc.ForceNewCluster = spec.forceNewCluster;
  if (!mc.InitialCluster.empty()) {
    mc.ExpectedID = im.state.raft_id();  // a joiner: the ID its learner was added with
  }
  mc.Binary = im.o.EtcdBinary;
  mc.tuning = im.o.tuning;
  auto member = Member::Start(ctx, std::move(mc));
  if (!member) {
    return member.error();
  }
  im.member = std::move(*member);
  // A new cluster learns its ID only from the running member. It must be set before afterMember
  // runs, because Bootstrap copies it into the node's record.
  if (im.state.raft_id() == 0) {
    im.state.set_raft_id(im.member->ID());
  }

  StoreOptions so;
  so.Client = im.member->Client();
  so.DEK = im.dek;
  so.Clock = im.clock;
  so.Timeout = im.o.tuning.StoreTimeout;
  so.MaxTxnOps = static_cast<size_t>(im.o.tuning.EtcdMaxTxnOps);
  auto store = Store::New(std::move(so));
  if (!store) {
    return store.error();
  }
  im.store = std::move(*store);
  ElectionConfig ec;
  ec.Client = im.member->Client();
  ec.Value = im.state.node_id();
  ec.TTL = im.o.tuning.LeaderLeaseTTL;
  ec.KeepAlive = im.o.tuning.LeaderKeepAlive;
  im.election = std::make_unique<Election>(std::move(ec));
  // Gets the CA certificate only; the signing key follows from the cluster record while this node
  // leads.
  im.authority = std::make_unique<Authority>(im.state.cluster_id(), im.creds.CAPEM);

  auto m = std::make_unique<Manager>(std::move(impl));
  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<Manager>> {
    // Based on Background rather than `ctx`, so that the cleanup still has its time when the
    // launch failed because `ctx` ran out.
    auto [c, cancel] =
        base::WithTimeout(base::Background(), Access::Of(*m).o.tuning.MemberStopTimeout);
    (void)m->Stop(c);
    cancel();
    return err;
  };
  // Bootstrap writes the cluster record here. The store must exist by now, and the record must be
  // there before LoadRemoved reads it and before a leader looks in it for the CA key.
  if (spec.afterMember) {
    if (auto st = spec.afterMember(*m); !st) {
      return fail(st.error());
    }
  }
  // The removed list is known before the first call is served.
  auto revision = Access::Of(*m).LoadRemoved(ctx);
  if (!revision) {
    return fail(base::Errorf("unable to read the cluster record: %v", revision.error()));
  }
  Manager::Impl* raw = &Access::Of(*m);
  // The services exist before the leader's work can start: that work may serve through them.
  raw->services.push_back(NewJoinService(*m));
  if (raw->o.Services) {
    for (auto& s : raw->o.Services(*m)) {
      raw->services.push_back(std::move(s));
    }
  }
  // Starting from the revision of the read above leaves no gap between that read and the watch.
  // `raw` stays valid when `m` is returned, since only the pointer to the Manager moves.
  raw->watchThread = std::thread([raw, rev = *revision] { raw->WatchRemoved(rev); });
  raw->leadThread = std::thread([raw] { raw->Lead(); });
  raw->upkeepThread = std::thread([raw] { raw->KeepMemberSmall(); });

  // The port borrows these pointers while Impl owns the services. `port` is declared after
  // `services` in Impl, so it is destroyed first.
  std::vector<grpc::Service*> services;
  for (auto& s : raw->services) {
    services.push_back(s.get());
  }
  ClusterPortOptions po;
  po.ListenAddr = raw->state.listen_addr();
  po.ClusterID = raw->state.cluster_id();
  po.CAFile = raw->dir.CAPath();
  po.CertFile = raw->dir.CertPath();
  po.KeyFile = keyFile;
  po.CertificateRefresh = raw->o.tuning.CertificateRefresh;
  po.Removed = raw->removed;
  po.Handshake = raw->o.tuning.Handshake;
  // Started last, so that callers get in only when the store, the removed list and the services
  // are ready. A failure here also has to end the three threads, which `fail` does through Stop.
  auto port = ClusterPort::Start(std::move(po), std::move(services));
  if (!port) {
    return fail(port.error());
  }
  raw->port = std::move(*port);
  return m;
}

base::Result<NodeCredentials> LoadCredentials(const StateDir& dir, const v1::NodeState& state,
                                              std::string_view unlockKey) {
  NodeCredentials c;
  c.NodeID = state.node_id();
  c.ClusterID = state.cluster_id();
  c.Role = state.role();
  auto key = dir.ReadKey(unlockKey);
  if (!key) {
    return key.error();
  }
  auto cert = dir.ReadCert();
  if (!cert) {
    return cert.error();
  }
  auto ca = dir.ReadCA();
  if (!ca) {
    return ca.error();
  }
  // Key and certificate are separate files, so one may have been replaced without the other. The
  // mismatch is reported here, before etcd or the cluster port tries to use the pair.
  if (auto st = KeyMatchesCertificate(*key, *cert); !st) {
    return st.error();
  }
  c.KeyPEM = std::move(*key);
  c.CertPEM = std::move(*cert);
  c.CAPEM = std::move(*ca);
  return c;
}

}  // namespace manager_internal

namespace {

base::Error Precondition(std::string_view message) {
  return StatusError(Code::kFailedPrecondition, std::string(message));
}

v1::Node OwnRecord(const v1::NodeState& state, const std::string& hostname,
                   const std::string& serial) {
  v1::Node n;
  n.mutable_meta()->set_id(state.node_id());
  n.mutable_spec()->set_desired_role(v1::MANAGER);
  n.mutable_spec()->set_membership(v1::NodeSpec::ACCEPTED);
  n.mutable_spec()->set_availability(v1::NodeSpec::ACTIVE);
  n.mutable_description()->set_hostname(hostname);
  n.mutable_status()->set_state(v1::NodeStatus::READY);
  n.mutable_status()->set_addr(state.advertise_ip());
  n.mutable_manager_status()->set_raft_id(state.raft_id());
  n.mutable_manager_status()->set_addr(state.advertise_addr());
  // Written before the election starts. The node is the only manager of a new cluster, so no other
  // one can lead, and Bootstrap succeeds only once it does.
  n.mutable_manager_status()->set_leader(true);
  n.mutable_manager_status()->set_reachability(v1::ManagerStatus::REACHABLE);
  n.set_role(v1::MANAGER);
  n.set_cert_serial(serial);
  return n;
}

// A new cluster is ready once its manager leads and signs.
base::Status AwaitLeadership(const base::Context& ctx, Manager& m) {
  // Active turns true after the election is won and the CA key has been read from the store, so
  // this one test covers both. It waits for as long as `ctx` allows.
  while (!m.authority().Active()) {
    if (ctx.WaitFor(std::chrono::milliseconds(50))) {
      return StatusError(Code::kUnavailable,
                         base::Sprintf("manager %s did not win the election", m.NodeID()));
    }
  }
  return base::Ok();
}

// Starts a manager on the state it already has: a restart, or a forced new cluster.
base::Result<std::unique_ptr<Manager>> Reopen(const base::Context& ctx, NodeOptions o,
                                              bool forceNewCluster) {
  StateDir dir(o.StateDir);
  if (!dir.HasNodeState()) {
    return Precondition(kNotManagerState);
  }
  auto state = dir.ReadNodeState();
  if (!state) {
    return state.error();
  }
  // A node that is no manager, or a manager without its etcd data, has nothing to start from and
  // gets the same error as a directory without state.
  if (state->role() != v1::MANAGER || !dir.HasEtcdData()) {
    return Precondition(kNotManagerState);
  }
  if (auto st = dir.Prepare(); !st) {
    return st.error();
  }
  auto creds = manager_internal::LoadCredentials(dir, *state, o.UnlockKey);
  if (!creds) {
    return creds.error();
  }
  auto dek = dir.ReadDEK(o.UnlockKey);
  if (!dek) {
    return dek.error();
  }
  if (auto st = manager_internal::ResolveAddresses(o, *state); !st) {
    return st.error();
  }
  // The other managers are dropped from the stored list, which leaves this node as the only known
  // one, in line with the single-member cluster that etcd is told to form.
  if (forceNewCluster) {
    state->clear_managers();
    auto* self = state->add_managers();
    self->set_node_id(state->node_id());
    self->set_addr(state->advertise_addr());
  }
  LaunchSpec spec;
  spec.options = std::move(o);
  spec.state = std::move(*state);
  spec.credentials = std::move(*creds);
  spec.dek = std::move(*dek);
  spec.forceNewCluster = forceNewCluster;
  auto m = manager_internal::Launch(ctx, std::move(spec));
  if (!m) {
    return m.error();
  }
  // A plain restart does not wait: another manager may lead, or too few may be up to elect one
  // yet. A forced new cluster has only this node, so it must win.
  if (forceNewCluster) {
    if (auto st = AwaitLeadership(ctx, **m); !st) {
      return st.error();
    }
  }
  // Saved after the launch, so that addresses changed by the options and the raft ID are kept. If
  // the write fails, returning destroys the Manager, which stops it.
  if (auto st = (*m)->Dir().WriteNodeState((*m)->State()); !st) {
    return st.error();
  }
  return m;
}

}  // namespace

base::Result<std::unique_ptr<Manager>> Manager::Bootstrap(const base::Context& ctx, NodeOptions o,
                                                          BootstrapOptions b) {
  CaptureGRPCLogs();
  // Works on the identity, keys and data the node already has, so none of the steps below that
  // create new ones may run.
  if (b.ForceNewCluster) {
    return Reopen(ctx, std::move(o), true);
  }
  StateDir dir(o.StateDir);
  // The node state is written as the very last step of a bootstrap. Finding it means that one was
  // completed here, while an attempt that failed earlier can simply be repeated.
  if (dir.HasNodeState()) {
    return Precondition(kStateExists);
  }
  if (auto st = dir.Prepare(); !st) {
    return st.error();
  }
  v1::NodeState state;
  state.set_node_id(NewID());
  state.set_cluster_id(NewID());
  state.set_role(v1::MANAGER);
  if (auto st = manager_internal::ResolveAddresses(o, state); !st) {
    return st.error();
  }
  auto clock = o.Clock ? o.Clock : base::RealClock();
  base::Time now = clock->Now();
  auto ca = NewRootCA(state.cluster_id(), now);
  if (!ca) {
    return ca.error();
  }
  auto key = NewKeyAndRequest();
  if (!key) {
    return key.error();
  }
  auto* self = state.add_managers();
  self->set_node_id(state.node_id());
  self->set_addr(state.advertise_addr());
  auto ip = SplitHostPort(state.advertise_addr());
  NodeCertificateSpec cs;
  cs.NodeID = state.node_id();
  cs.Role = v1::MANAGER;
  cs.ClusterID = state.cluster_id();
  cs.IP = state.advertise_ip();
  if (IPOf(ip->first).empty()) {
    cs.DNSName = ip->first;
  }
  cs.Now = now;
  auto cert = SignNodeCertificate(*ca, key->RequestPEM, cs);
  if (!cert) {
    return cert.error();
  }
  auto info = ParseCertificate(*cert);
  if (!info) {
    return info.error();
  }
  std::string dek = NewDEK();
  // The same value goes to WriteKey, WriteDEK and the cluster record, because Reopen reads both
  // files with a single unlock key.
  o.UnlockKey = b.AutoLock ? NewUnlockKey() : "";
  if (auto st = dir.WriteKey(key->KeyPEM, o.UnlockKey); !st) {
    return st.error();
  }
  if (auto st = dir.WriteCertificates(*cert, ca->CertPEM); !st) {
    return st.error();
  }
  if (auto st = dir.WriteDEK(dek, o.UnlockKey); !st) {
    return st.error();
  }
  // What an attempt that never wrote node.json left behind belongs to no cluster.
  std::error_code ec;
  std::filesystem::remove_all(dir.EtcdDataPath(), ec);

  // The digest in the join tokens is taken over the decoded certificate, not its PEM text. Both
  // tokens carry the same digest and differ in their secret, one for workers and one for managers.
  auto der = CertificateDER(ca->CertPEM);
  if (!der) {
    return der.error();
  }
  v1::Cluster cluster;
  cluster.mutable_meta()->set_id(state.cluster_id());
  cluster.set_name("default");
  cluster.set_root_ca_cert(ca->CertPEM);
  cluster.set_root_ca_key(ca->KeyPEM);
  cluster.set_worker_secret(NewJoinSecret());
  cluster.set_manager_secret(NewJoinSecret());
  cluster.mutable_join_tokens()->set_worker(
      FormatJoinToken({CADigest(*der), cluster.worker_secret()}));
  cluster.mutable_join_tokens()->set_manager(
      FormatJoinToken({CADigest(*der), cluster.manager_secret()}));
  cluster.set_unlock_key(o.UnlockKey);
  // Taken now, because `o` is moved into the spec below and the callback still needs the name.
  std::string hostname = manager_internal::HostnameOf(o);
  std::string serial = info->Serial;

  LaunchSpec spec;
  spec.credentials.NodeID = state.node_id();
  spec.credentials.ClusterID = state.cluster_id();
  spec.credentials.Role = v1::MANAGER;
  spec.credentials.CertPEM = *cert;
  spec.credentials.KeyPEM = key->KeyPEM;
  spec.credentials.CAPEM = ca->CertPEM;
  spec.options = std::move(o);
  spec.state = state;
  spec.dek = dek;
  // Captures locals by reference, which works because Launch calls it before returning. It takes
  // the state from `m`, not from the local `state`: only the Manager's copy has the raft ID.
  spec.afterMember = [&](Manager& m) -> base::Status {
    v1::StoreBatch batch;
    auto* c = batch.add_ops();
    c->set_action(v1::StoreOp::CREATE);
    *c->mutable_object() = Wrap(cluster);
    auto* n = batch.add_ops();
    n->set_action(v1::StoreOp::CREATE);
    *n->mutable_object() = Wrap(OwnRecord(m.State(), hostname, serial));
    auto committed = m.store().Commit(ctx, std::move(batch));
    if (!committed) {
      return base::Errorf("unable to write the cluster record: %v", committed.error());
    }
    return base::Ok();
  };
  auto m = manager_internal::Launch(ctx, std::move(spec));
  if (!m) {
    return m.error();
  }
  if (auto st = AwaitLeadership(ctx, **m); !st) {
    return st.error();
  }
  // From here on the directory counts as a manager's: Bootstrap refuses it and Open accepts it.
  if (auto st = (*m)->Dir().WriteNodeState((*m)->State()); !st) {
    return st.error();
  }
  Logf(LogLevel::kInfo, "cluster %s bootstrapped by manager %s", (*m)->ClusterID(), (*m)->NodeID());
  return m;
}

base::Result<std::unique_ptr<Manager>> Manager::Open(const base::Context& ctx, NodeOptions o) {
  CaptureGRPCLogs();
  return Reopen(ctx, std::move(o), false);
}

Manager::Manager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Manager::~Manager() {
  // Does nothing more if Stop has already been called. Otherwise this is what cleans up when
  // Reopen or Bootstrap gives up after a successful launch.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), impl_->o.tuning.MemberStopTimeout);
  (void)Stop(ctx);
  cancel();
}

base::Status Manager::Stop(const base::Context& ctx) {
  Impl& im = *impl_;
  {
    // Just the first call does the work; later ones, the destructor's included, return Ok at once.
    // The lock covers only the flag, so it is not held during the joins.
    std::lock_guard lock(im.stopMutex);
    if (im.stopped) {
      return base::Ok();
    }
    im.stopped = true;
  }
  // Closed first, so that no new calls reach the services while the parts behind them go away. The
  // checks for null and for joinable threads are needed because `fail` also calls this on a partly
  // started Manager.
  if (im.port) {
    im.port->Stop(1s);
  }
  im.stopCancel();
  // Takes as long as the leader's tasks need to return, since Lead joins them before it ends.
  if (im.leadThread.joinable()) {
    im.leadThread.join();
  }
  if (im.watchThread.joinable()) {
    im.watchThread.join();
  }
  if (im.upkeepThread.joinable()) {
    im.upkeepThread.join();
  }
  // Asked only now: a campaign may have been won while the loop was stopping.
  if (im.election && im.election->Leading()) {
    // Resigning lets another manager win without waiting for the lease to lapse. Both steps share
    // two seconds within `ctx`, and a failure is only logged, because the member has to be stopped
    // in any case.
    auto [c, cancel] = base::WithTimeout(ctx, 2s);
    if (auto st = im.election->Resign(c); !st) {
      Logf(LogLevel::kWarning, "manager %s: %v", im.state.node_id(), st.error());
    }
    if (auto st = im.member->MoveLeaderAway(c); !st) {
      Logf(LogLevel::kWarning, "manager %s: %v", im.state.node_id(), st.error());
    }
    cancel();
  }
  // The election works through the member's client, so it goes while the member still runs.
  im.election.reset();
  base::Status stopped = base::Ok();
  if (im.member) {
    stopped = im.member->Stop(ctx);
  }
  // Only now is nothing left that reads the key file: the port and the member have both stopped.
  im.runtimeKey.reset();
  return stopped;
}

const std::string& Manager::NodeID() const { return impl_->state.node_id(); }
const std::string& Manager::ClusterID() const { return impl_->state.cluster_id(); }
// Returns a copy, since a reference would be read outside the lock while SetCredentials may be
// replacing the value.
NodeCredentials Manager::Credentials() const {
  std::lock_guard lock(impl_->credsMutex);
  return impl_->creds;
}
// Changes the copy in memory only; the files in the state directory are not touched. The next
// revocation list is made with the new credentials.
void Manager::SetCredentials(NodeCredentials credentials) {
  std::lock_guard lock(impl_->credsMutex);
  impl_->creds = std::move(credentials);
}
const v1::NodeState& Manager::State() const { return impl_->state; }
const StateDir& Manager::Dir() const { return impl_->dir; }
const NodeOptions& Manager::Options() const { return impl_->o; }
std::string Manager::AdvertiseAddr() const { return impl_->state.advertise_addr(); }
const std::string& Manager::KeyFile() const { return impl_->keyFile; }
// 0 until Launch has started the port, which services and leader tasks may see if they ask early.
int Manager::ClusterPortPort() const { return impl_->port ? impl_->port->Port() : 0; }
// Launch sets the store, member, election and authority before it creates the Manager, so these
// four can be used from afterMember and the service factories on.
Store& Manager::store() { return *impl_->store; }
Member& Manager::member() { return *impl_->member; }
Election& Manager::election() { return *impl_->election; }
Authority& Manager::authority() { return *impl_->authority; }
std::shared_ptr<const RemovedNodes> Manager::Removed() const { return impl_->removed; }
const std::string& Manager::DEK() const { return impl_->dek; }

base::Result<v1::Cluster> Manager::Cluster(const base::Context& ctx) {
  return impl_->store->Get<v1::Cluster>(ctx, impl_->state.cluster_id());
}

base::Result<std::vector<v1::Peer>> Manager::Managers(const base::Context& ctx) {
  v1::NodeFilter f;
  f.add_roles(v1::MANAGER);
  auto nodes = impl_->store->ListNodes(ctx, f);
  if (!nodes) {
    return nodes.error();
  }
  std::vector<v1::Peer> peers;
  for (const auto& n : *nodes) {
    // A manager whose record has no address yet is left out, because a caller could not connect to
    // it.
    if (!n.manager_status().addr().empty()) {
      v1::Peer p;
      p.set_node_id(n.meta().id());
      p.set_addr(n.manager_status().addr());
      peers.push_back(std::move(p));
    }
  }
  return peers;
}

base::Result<std::string> Manager::LeaderAddr(const base::Context& ctx) {
  // The steady clock keeps the wait right when the system time is changed. The test comes at the
  // end of each round, so even a wait of zero looks once.
  auto deadline = std::chrono::steady_clock::now() + impl_->o.tuning.LeaderWait;
  for (;;) {
    auto leader = impl_->election->Leader(ctx);
    // A key of this node's that it does not hold is left from before a restart: its lease
    // lapses soon, and this node campaigns meanwhile.
    bool stale =
        leader && leader->has_value() && **leader == NodeID() && !impl_->election->Leading();
    if (leader && leader->has_value() && !stale) {
      // The election yields only a node ID; the address comes from that node's record. A failed
      // read, a missing record or an empty address counts as no leader yet and is tried again
      // after 200 ms.
      auto node = impl_->store->Get<v1::Node>(ctx, **leader);
      if (node && !node->manager_status().addr().empty()) {
        return node->manager_status().addr();
      }
    }
    if (std::chrono::steady_clock::now() >= deadline || ctx.WaitFor(200ms)) {
      return StatusError(Code::kUnavailable, std::string(kNoLeader));
    }
  }
}

}  // namespace qvorch
