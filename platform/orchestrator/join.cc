/*
 * Takes new nodes into the cluster and renews their certificates, with both ends of each call
 * here. A joiner checks the root CA against its token, trades the token's secret for a certificate
 * and writes its files. A worker is then done; a manager goes on over a stream that makes it first
 * an etcd learner, then a voter. On the serving side, certificates are signed by the leader, so
 * other managers forward the request once, while manager joins run one at a time. Node state is
 * written last and marks a finished join.
 */
#include "platform/orchestrator/join.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/base/fmt.h"
#include "platform/base/timer.h"
#include "platform/orchestrator/ca.h"
#include "platform/orchestrator/control_internal.h"
#include "platform/orchestrator/log.h"
#include "platform/orchestrator/manager_internal.h"
#include "platform/orchestrator/netaddr.h"
#include "platform/orchestrator/proto/join.grpc.pb.h"
#include "platform/orchestrator/rpc_internal.h"
#include "platform/orchestrator/status.h"
#include "platform/orchestrator/token.h"

namespace qvorch {

using namespace std::chrono_literals;

namespace {

using rpc_internal::HandlerContext;
using rpc_internal::SetDeadline;

// Limits the unary calls and their handlers. JoinAsManager also adds it as a margin on top of the
// join's own time.
constexpr base::Duration kCallLimit = 30s;

// gRPC names a peer "ipv4:1.2.3.4:5" or "ipv6:[::1]:5".
std::string PeerIP(const std::string& peer) {
  // Cuts at the first colon only, so "ipv6:[::1]:5" leaves "[::1]:5" with the colons of the
  // address intact. A peer name without a colon gives an empty string.
  size_t colon = peer.find(':');
  return colon == std::string::npos ? "" : IPOf(std::string_view(peer).substr(colon + 1));
}

// Maps a result to a gRPC status. On an error the response is left untouched.
template <class T>
grpc::Status Answer(const base::Result<T>& r, T* out) {
  if (!r) {
    return ToGRPCStatus(r.error());
  }
  *out = *r;
  return grpc::Status::OK;
}

class JoinService final : public v1::Join::Service {
 public:
  explicit JoinService(Manager& m) : m_(m) {}

  // Open to callers without a certificate, since a joiner has none yet. The joiner does not take
  // the answer on faith: FetchRootCA compares it with the digest in the token.
  grpc::Status GetRootCA(grpc::ServerContext* sc, const v1::GetRootCARequest*,
                         v1::GetRootCAResponse* resp) override {
    if (auto peer = AuthorizeCall(*sc, Callers::kAnyone); !peer) {
      return ToGRPCStatus(peer.error());
    }
    resp->set_ca_cert(m_.authority().CAPEM());
    return grpc::Status::OK;
  }

  grpc::Status IssueCertificate(grpc::ServerContext* sc, const v1::IssueCertificateRequest* request,
                                v1::IssueCertificateResponse* resp) override {
    if (auto peer = AuthorizeCall(*sc, Callers::kAnyone); !peer) {
      return ToGRPCStatus(peer.error());
    }
    HandlerContext hc(sc, kCallLimit);
    v1::IssueCertificateRequest req = *request;
    // Only the manager the joiner dialled sees the joiner's own IP. Once forwarded, the peer is
    // the other manager, and filling in the address there would record the wrong machine.
    if (!req.forwarded() && req.advertise_addr().empty()) {
      req.set_advertise_addr(PeerIP(sc->peer()));
    }
    return Answer(
        SignAtLeader(hc.ctx(), req, &v1::Join::Stub::IssueCertificate,
                     [this](const base::Context& c, const auto& r) { return Issue(c, r); }),
        resp);
  }

  grpc::Status JoinManager(grpc::ServerContext* sc, const v1::JoinManagerRequest* req,
                           grpc::ServerWriter<v1::JoinManagerResponse>* writer) override {
    // The joiner calls this with the manager certificate that IssueCertificate gave it, and the
    // node ID is taken from that certificate, not from the request.
    auto peer = AuthorizeCall(*sc, Callers::kManagers);
    if (!peer) {
      return ToGRPCStatus(peer.error());
    }
    // etcd takes one learner at a time. The wait for the joins before this one is not part of
    // its time.
    {
      std::unique_lock lock(joinMutex_);
      // Nothing signals the condition when a waiting caller goes away, so the wait wakes every 100
      // ms to look. Such a caller leaves without having taken the turn.
      while (!joinFree_.wait_for(lock, 100ms, [this] { return !joining_; })) {
        if (sc->IsCancelled()) {
          return grpc::Status(grpc::StatusCode::CANCELLED, "the joining manager went away");
        }
      }
      joining_ = true;
    }
    // Gives the turn back on every return below, errors included. Waking one waiter is enough
    // because only one can take the turn. It is declared before the handler context and so runs
    // after that is gone.
    struct Leave {
      JoinService* s;
      ~Leave() {
        {
          std::lock_guard lock(s->joinMutex_);
          s->joining_ = false;
        }
        s->joinFree_.notify_one();
      }
    } leave{this};
    HandlerContext hc(sc, m_.Options().tuning.JoinTimeout);
    if (auto st = AddManager(hc.ctx(), (*peer)->NodeID, *req, writer); !st) {
      return ToGRPCStatus(st.error());
    }
    return grpc::Status::OK;
  }

  grpc::Status RenewCertificate(grpc::ServerContext* sc, const v1::RenewCertificateRequest* request,
                                v1::RenewCertificateResponse* resp) override {
    auto peer = AuthorizeCall(*sc, Callers::kNodes);
    if (!peer) {
      return ToGRPCStatus(peer.error());
    }
    HandlerContext hc(sc, kCallLimit);
    v1::RenewCertificateRequest req = *request;
    // On a forwarded call the certificate belongs to the forwarding manager, so the node named in
    // the request counts only if the caller is a manager. That node is looked up in the removed
    // set here, as the connection says nothing about it.
    if (req.forwarded()) {
      if ((*peer)->Role != v1::MANAGER) {
        return {grpc::StatusCode::PERMISSION_DENIED, "only managers forward calls"};
      }
      if (m_.Removed()->Contains(req.node_id())) {
        return {grpc::StatusCode::PERMISSION_DENIED, RemovedFromCluster(req.node_id())};
      }
    } else {
      // Overwrites whatever ID the caller sent: a node that calls directly can renew only its own
      // certificate.
      req.set_node_id((*peer)->NodeID);
    }
    return Answer(
        SignAtLeader(hc.ctx(), req, &v1::Join::Stub::RenewCertificate,
                     [this](const base::Context& c, const auto& r) { return Renew(c, r); }),
        resp);
  }

 private:
  // Where a certificate is signed: none when here (this manager leads and holds the CA key),
  // else the leader's address. A leader that has just won may still be reading the key, and
  // a manager that just started may still be winning: both are waited for.
  base::Result<std::optional<std::string>> Signer(const base::Context& ctx) {
    // Each pass starts afresh: first whether this manager can sign by now, then who leads. The
    // loop ends with a signer found, an error from the address lookup, or the wait used up.
    auto deadline = std::chrono::steady_clock::now() + m_.Options().tuning.LeaderWait;
    for (;;) {
      if (m_.authority().Active()) {
        return std::optional<std::string>();
      }
      if (!m_.election().Leading()) {
        auto addr = m_.LeaderAddr(ctx);
        if (!addr) {
          return addr.error();
        }
        // The recorded leader can be this manager's own address although it does not lead.
        // Returning it would make the manager dial itself, so it looks again after the pause.
        if (*addr != m_.AdvertiseAddr()) {
          return std::optional<std::string>(*addr);
        }
      }
      if (std::chrono::steady_clock::now() >= deadline || ctx.WaitFor(100ms)) {
        return StatusError(Code::kUnavailable, std::string(kNoLeader));
      }
    }
  }

  // Signs here when this manager can, else hands the request to the leader, once.
  template <class Req, class Resp, class Local>
  base::Result<Resp> SignAtLeader(const base::Context& ctx, Req req,
                                  grpc::Status (v1::Join::Stub::*call)(grpc::ClientContext*,
                                                                       const Req&, Resp*),
                                  Local local) {
    // Three outcomes: an error, an empty optional for signing here, or an address to forward to.
    // The local function and the stub method must therefore do the same job on the same request
    // type.
    auto signer = Signer(ctx);
    if (!signer) {
      return signer.error();
    }
    if (!*signer) {
      return local(ctx, req);
    }
    // A request that was forwarded once stops here. Two managers that disagree about who leads
    // could otherwise pass it back and forth until its time ran out.
    if (req.forwarded()) {
      return StatusError(Code::kUnavailable, std::string(kNoLeader));
    }
    req.set_forwarded(true);
    // The leader is dialled with this manager's own certificate, since it accepts a forwarded
    // renewal from managers only.
    NodeCredentials self = m_.Credentials();
    auto stub = v1::Join::NewStub(DialManager(**signer, self.CAPEM, &self));
    grpc::ClientContext cc;
    SetDeadline(cc, ctx, kCallLimit);
    Resp resp;
    grpc::Status st = ((*stub).*call)(&cc, req, &resp);
    if (!st.ok()) {
      return FromGRPCStatus(st);
    }
    return resp;
  }

  base::Time Now() const {
    return m_.Options().Clock ? m_.Options().Clock->Now() : base::RealClock()->Now();
  }

  struct Signed {
    std::string PEM;
    std::string Serial;
  };
  base::Result<Signed> Sign(std::string_view csr, const NodeCertificateSpec& spec) {
    auto cert = m_.authority().Sign(csr, spec);
    if (!cert) {
      return cert.error();
    }
    // The new certificate is parsed again to learn its serial, which Issue and Renew keep in the
    // node record.
    auto info = ParseCertificate(*cert);
    if (!info) {
      return info.error();
    }
    return Signed{std::move(*cert), info->Serial};
  }

  // The secret alone decides the role. The certificate is signed before the record is created
  // because the record holds its serial; if the creation fails, the joiner gets an error and no
  // certificate. Each call makes a new node ID, so a repeated call makes another node.
  base::Result<v1::IssueCertificateResponse> Issue(const base::Context& ctx,
                                                   const v1::IssueCertificateRequest& req) {
    auto cluster = m_.Cluster(ctx);
    if (!cluster) {
      return cluster.error();
    }
    // Both comparisons always run, so the time taken does not say which secret came close.
    bool manager = SecretsEqual(req.secret(), cluster->manager_secret());
    bool worker = SecretsEqual(req.secret(), cluster->worker_secret());
    if (!manager && !worker) {
      return StatusError(Code::kPermissionDenied, std::string(kUnknownSecret));
    }
    v1::NodeRole role = manager ? v1::MANAGER : v1::WORKER;
    std::string ip = IPOf(req.advertise_addr());
    std::string dnsName;
    if (role == v1::MANAGER && ip.empty()) {
      // A host name, with the IP it resolved to on the joiner.
      auto hp = SplitHostPort(req.advertise_addr());
      // An address that does not split into host and port is taken whole as the host name.
      dnsName = hp ? hp->first : req.advertise_addr();
      ip = IPOf(req.advertise_ip());
      if (ip.empty() || UnspecifiedIP(ip) || !ValidHostName(dnsName)) {
        return StatusError(Code::kInvalidArgument,
                           "a manager's advertise address must name an IP address, or a host "
                           "name with the IP it resolves to");
      }
    }
    NodeCertificateSpec spec;
    spec.NodeID = NewID();
    spec.Role = role;
    spec.IP = ip;
    spec.DNSName = dnsName;
    spec.Now = Now();
    auto cert = Sign(req.csr(), spec);
    if (!cert) {
      return cert.error();
    }
    v1::Node node;
    node.mutable_meta()->set_id(spec.NodeID);
    node.mutable_spec()->set_desired_role(role);
    node.mutable_spec()->set_membership(v1::NodeSpec::ACCEPTED);
    node.mutable_spec()->set_availability(v1::NodeSpec::ACTIVE);
    if (!req.hostname().empty()) {
      node.mutable_description()->set_hostname(req.hostname());
    }
    node.mutable_status()->set_state(v1::NodeStatus::UNKNOWN);
    node.mutable_status()->set_addr(ip);
    node.set_role(role);
    node.set_cert_serial(cert->Serial);
    auto created = m_.store().Create(ctx, std::move(node));
    if (!created) {
      return created.error();
    }
    auto managers = m_.Managers(ctx);
    if (!managers) {
      return managers.error();
    }
    v1::IssueCertificateResponse resp;
    resp.set_node_id(spec.NodeID);
    resp.set_cluster_id(m_.ClusterID());
    resp.set_role(role);
    resp.set_certificate(cert->PEM);
    for (auto& p : *managers) {
      *resp.add_managers() = std::move(p);
    }
    Logf(LogLevel::kInfo, "node %s (%s) joined as %s", spec.NodeID, req.hostname(), RoleName(role));
    return resp;
  }

  base::Result<v1::RenewCertificateResponse> Renew(const base::Context& ctx,
                                                   const v1::RenewCertificateRequest& req) {
    // Each attempt reads the record and signs again, so the certificate matches the record it is
    // stored with. Attempts 0 to 4 retry after a conflict; a conflict on attempt 5, the sixth
    // update, is returned.
    for (int attempt = 0;; attempt++) {
      auto node = m_.store().Get<v1::Node>(ctx, req.node_id());
      if (!node) {
        return node.error();
      }
      NodeCertificateSpec spec;
      spec.NodeID = req.node_id();
      // The role comes from the record and not from the old certificate, so a change of role
      // reaches the node with its next renewal.
      spec.Role = node->role();
      spec.IP = spec.Role == v1::MANAGER ? IPOf(node->status().addr()) : "";
      // AddManager stored the IP in the node's status and the advertised address in its manager
      // status. Only a host name there becomes a DNS name; an IP is already covered by the line
      // above.
      if (auto hp = SplitHostPort(node->manager_status().addr());
          spec.Role == v1::MANAGER && hp && IPOf(hp->first).empty()) {
        spec.DNSName = hp->first;
      }
      spec.Now = Now();
      auto cert = Sign(req.csr(), spec);
      if (!cert) {
        return cert.error();
      }
      // The manager certificates a renewal replaces stay valid until they expire: they are
      // kept, to be revoked with the current one when the node stops being a manager.
      if (spec.Role == v1::MANAGER && !node->cert_serial().empty()) {
        node->add_superseded_serials(node->cert_serial());
      }
      node->set_cert_serial(cert->Serial);
      auto updated = m_.store().Update(ctx, std::move(*node));
      if (!updated && CodeOf(updated.error()) == Code::kFailedPrecondition && attempt < 5) {
        continue;  // the record changed meanwhile: sign for what it says now
      }
      if (!updated) {
        return updated.error();
      }
      v1::RenewCertificateResponse resp;
      resp.set_certificate(cert->PEM);
      resp.set_role(spec.Role);
      return resp;
    }
  }

  // The order matters: checks that change nothing, removal of old members at the same URL, the
  // learner, the message that lets the joiner start, the promotion, and last the record. Until the
  // promotion succeeds a failure removes the learner again; after it the member stays.
  base::Status AddManager(const base::Context& ctx, const std::string& nodeID,
                          const v1::JoinManagerRequest& req,
                          grpc::ServerWriter<v1::JoinManagerResponse>* writer) {
    auto cluster = m_.Cluster(ctx);
    if (!cluster) {
      return cluster.error();
    }
    // The joiner sends a digest, not the key itself. A different unlock key is refused here,
    // before the etcd membership is touched.
    if (!SecretsEqual(req.unlock_key_hash(), UnlockKeyDigest(cluster->unlock_key()))) {
      return StatusError(Code::kPermissionDenied, std::string(kUnlockKeyMismatch));
    }
    auto node = m_.store().Get<v1::Node>(ctx, nodeID);
    if (!node) {
      return node.error();
    }
    // Asks the record, as the caller's certificate may date from before a change of role.
    if (node->role() != v1::MANAGER) {
      return StatusError(Code::kPermissionDenied, base::Sprintf("node %s is no manager", nodeID));
    }
    std::string_view url = req.peer_url();
    if (!url.starts_with("https://") || IPOf(url.substr(8)).empty() || !SplitHostPort(req.addr())) {
      return StatusError(Code::kInvalidArgument,
                         "a joining manager needs an https peer URL by IP and a host:port address");
    }
    Member& member = m_.member();
    // A joiner that failed half-way may come back: its learner, never started, goes first.
    auto list = member.Client()->MemberList(ctx);
    if (!list) {
      return list.error();
    }
    // Members are matched by the exact text of the peer URL. Any that cannot be removed ends the
    // join, before a second member with the same URL is added.
    for (const auto& mem : list->Members) {
      bool same =
          std::find(mem.PeerURLs.begin(), mem.PeerURLs.end(), req.peer_url()) != mem.PeerURLs.end();
      if (!same) {
        continue;
      }
      // A voter there belongs to an earlier incarnation of a node at this address; it goes
      // when that node is down or gone.
      if (auto st = mem.IsLearner ? member.Remove(ctx, mem.ID)
                                  : control_internal::RemoveStaleVoter(ctx, m_, mem);
          !st) {
        return st;
      }
    }
    auto info = member.AddLearner(ctx, nodeID, req.peer_url());
    if (!info) {
      return info.error();
    }
    // Runs on a context of its own, because the join's context may be the very thing that ended.
    // The caller gets the error that caused the undo; a failed removal is only logged.
    auto undo = [&](const base::Error& err) -> base::Status {
      auto [c, cancel] = base::WithTimeout(base::Background(), 10s);
      if (auto st = member.Remove(c, info->ID); !st) {
        Logf(LogLevel::kWarning, "the learner of %s stays: %v", nodeID, st.error());
      }
      cancel();
      return err;
    };
    auto managers = m_.Managers(ctx);
    if (!managers) {
      return undo(managers.error());
    }
    v1::JoinManagerResponse first;
    auto* learner = first.mutable_learner();
    learner->set_member_id(info->ID);
    learner->set_initial_cluster(info->InitialCluster);
    // Values in the store are decoded with this key, so a manager needs it before it can read
    // them.
    learner->set_dek(m_.DEK());
    learner->set_cluster_token(m_.ClusterID());
    for (auto& p : *managers) {
      *learner->add_managers() = std::move(p);
    }
    // Must come before the promotion: the joiner starts its etcd member only after this message,
    // and etcd refuses to promote a learner that has not caught up.
    if (!writer->Write(first)) {
      return undo(StatusError(Code::kCanceled, "the joining manager went away"));
    }
    if (auto st = member.Promote(ctx, info->ID); !st) {
      return undo(st.error());
    }
    // The member is a voter by now, so errors from here on do not undo it. The record is read
    // again after each conflict to keep what others wrote, with six updates at most.
    for (int attempt = 0;; attempt++) {
      auto n = m_.store().Get<v1::Node>(ctx, nodeID);
      if (!n) {
        return n.error();
      }
      auto* ms = n->mutable_manager_status();
      ms->set_raft_id(info->ID);
      ms->set_addr(req.addr());
      ms->set_reachability(v1::ManagerStatus::UNKNOWN);
      // Taken from the peer URL, which was checked to hold an IP; the advertised address may be a
      // host name. Renew reads this field for the IP in the next certificate.
      n->mutable_status()->set_addr(IPOf(req.peer_url().substr(8)));
      auto updated = m_.store().Update(ctx, std::move(*n));
      if (updated) {
        break;
      }
      if (CodeOf(updated.error()) != Code::kFailedPrecondition || attempt >= 5) {
        return updated.error();
      }
    }
    v1::JoinManagerResponse voter;
    voter.set_voter(true);
    // Tells the joiner's afterMember that the promotion went through. Whether it arrives changes
    // nothing here, since membership and record are already settled.
    writer->Write(voter);
    Logf(LogLevel::kInfo, "manager %s is an etcd voter (member %x)", nodeID, info->ID);
    return base::Ok();
  }

  Manager& m_;
  // One join at a time. Not a timed mutex: the thread sanitizer does not see libstdc++'s timed
  // lock (pthread_mutex_clocklock), only the unlock, and reports an unlock of an unlocked mutex.
  std::mutex joinMutex_;
  std::condition_variable joinFree_;
  // Guarded by joinMutex_, which is held only to test or change this flag and not for the length
  // of a join.
  bool joining_ = false;
};

// The root CA of the manager at `addr`, taken without trusting the server and kept only when
// its digest is the token's. Only the first certificate counts: a server cannot slip in a
// second CA for the joiner to trust.
base::Result<std::string> FetchRootCA(const base::Context& ctx, const std::string& addr,
                                      const std::string& digest) {
  namespace gx = grpc::experimental;
  gx::TlsChannelCredentialsOptions o;
  // The joiner has no CA to check the server against yet, so certificate, host name and verifier
  // checks are all off for this one call. The digest comparison below takes their place.
  o.set_verify_server_certs(false);
  o.set_check_call_host(false);
  o.set_certificate_verifier(std::make_shared<gx::NoOpCertificateVerifier>());
  grpc::ChannelArguments args;
  // gRPC shares connections between channels through a global pool. A pool of its own keeps this
  // unverified connection from being reused by a later channel to the same address.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto stub = v1::Join::NewStub(grpc::CreateCustomChannel(addr, gx::TlsCredentials(o), args));
  grpc::ClientContext cc;
  SetDeadline(cc, ctx, kCallLimit);
  v1::GetRootCAResponse resp;
  grpc::Status st = stub->GetRootCA(&cc, {}, &resp);
  if (!st.ok()) {
    return base::Errorf("unable to reach %s: %v", addr, FromGRPCStatus(st));
  }
  auto der = CertificateDER(resp.ca_cert());
  // The digest is taken over the DER bytes, so line breaks or other differences in the PEM text do
  // not matter.
  if (!der || CADigest(*der) != digest) {
    return StatusError(Code::kPermissionDenied, std::string(kCAMismatch));
  }
  // The PEM is built again from the bytes that were compared, and nothing else from the answer is
  // passed on.
  auto pem = CertificatePEM(*der);
  if (!pem) {
    return pem.error();
  }
  auto info = ParseCertificate(*pem);
  if (!info || !info->IsCA) {
    return StatusError(Code::kPermissionDenied, std::string(kCAMismatch));
  }
  return pem;
}

// Cancels a call once `limit` has passed, unless it went out of scope before.
class CallLimit {
 public:
  CallLimit(grpc::ClientContext& cc, base::Duration limit) : call_(std::make_shared<Call>()) {
    call_->cc = &cc;
    // The callback holds its own reference to the shared state, so it can still run after the
    // CallLimit is gone. The mutex keeps the context alive for the length of the cancel.
    timer_ = base::AfterFunc(limit, [call = call_] {
      std::lock_guard lock(call->mutex);
      if (call->cc != nullptr) {
        call->cc->TryCancel();
      }
    });
  }
  ~CallLimit() {
    // Stopping the timer may come too late for a callback that has already begun. Taking the lock
    // waits for that one, and the null pointer makes a later one do nothing. The context must
    // outlive this object, so it is declared first.
    timer_.Stop();
    std::lock_guard lock(call_->mutex);
    call_->cc = nullptr;
  }
  CallLimit(const CallLimit&) = delete;
  CallLimit& operator=(const CallLimit&) = delete;

 private:
  struct Call {
    std::mutex mutex;
    grpc::ClientContext* cc = nullptr;
  };
  std::shared_ptr<Call> call_;
  base::TimerHandle timer_;
};

// Takes the certificate and state from JoinCluster, asks for a learner, starts the local manager
// as that learner and waits inside the launch until it is a voter.
base::Result<Joined> JoinAsManager(const base::Context& ctx, JoinOptions& o, const StateDir& dir,
                                   Joined joined) {
  if (auto st = manager_internal::ResolveAddresses(o.Node, joined.State); !st) {
    return st.error();
  }
  const std::string& ip = joined.State.advertise_ip();
  v1::JoinManagerRequest req;
  req.set_peer_url("https://" + JoinHostPort(ip, joined.State.etcd_peer_port()));
  req.set_addr(joined.State.advertise_addr());
  req.set_unlock_key_hash(UnlockKeyDigest(o.Node.UnlockKey));
  auto stub =
      v1::Join::NewStub(DialManager(o.JoinAddr, joined.Credentials.CAPEM, &joined.Credentials));
  // Joins are taken one at a time: the join's own time starts with its learner, and the wait
  // before it is bounded only by the caller and a long limit.
  grpc::ClientContext cc;
  SetDeadline(cc, ctx, o.Node.tuning.JoinQueueLimit);
  auto reader = stub->JoinManager(&cc, req);
  // Reads the stream to its end first, because Finish on a synchronous reader waits until no
  // messages are left. Finish may be called once per call.
  auto finish = [&]() -> base::Status {
    v1::JoinManagerResponse rest;
    while (reader->Read(&rest)) {
    }
    grpc::Status st = reader->Finish();
    if (!st.ok()) {
      return FromGRPCStatus(st);
    }
    return base::Ok();
  };
  v1::JoinManagerResponse first;
  if (!reader->Read(&first) || !first.has_learner()) {
    // Even a stream that ended with an OK status is a failure here, as no learner was handed out.
    auto st = finish();
    return st ? base::NewError("the manager ended the join without an answer") : st.error();
  }
  const auto& learner = first.learner();
  // The manager gives up after JoinTimeout; the extra 30 s let its error arrive before the joiner
  // cuts the call. With a JoinTimeout of 60 s the cancel comes 90 s after the first message.
  CallLimit joinLimit(cc, o.Node.tuning.JoinTimeout + kCallLimit);
  auto abandon = [&](base::Error err) -> base::Result<Joined> {
    // Cancels before draining, or the reads in finish could wait for the manager to go on with the
    // join.
    cc.TryCancel();
    (void)finish();
    return err;
  };
  if (auto st = dir.WriteDEK(learner.dek(), o.Node.UnlockKey); !st) {
    return abandon(st.error());
  }
  std::error_code ec;
  // An earlier attempt that failed may have left etcd data of another member. The new learner has
  // to start empty and copy the log from the cluster.
  std::filesystem::remove_all(dir.EtcdDataPath(), ec);
  joined.State.set_raft_id(learner.member_id());
  // The list from IssueCertificate gives way to the one sent with the learner, and this node is
  // added at the end.
  joined.State.clear_managers();
  for (const auto& p : learner.managers()) {
    *joined.State.add_managers() = p;
  }
  auto* self = joined.State.add_managers();
  self->set_node_id(joined.State.node_id());
  self->set_addr(joined.State.advertise_addr());

  // Set once afterMember has finished the stream. A launch that fails later must not go through
  // abandon, which would finish the same stream a second time.
  bool streamDone = false;
  manager_internal::LaunchSpec spec;
  spec.options = o.Node;
  spec.state = joined.State;
  spec.credentials = joined.Credentials;
  spec.dek = learner.dek();
  spec.initialCluster = learner.initial_cluster();
  // Waits for the manager to close the stream and wants both an OK status and the voter message.
  // It refers to locals of this function, so it has to run before this function returns.
  spec.afterMember = [&](Manager&) -> base::Status {
    bool voter = false;
    v1::JoinManagerResponse msg;
    while (reader->Read(&msg)) {
      voter = voter || (msg.has_voter() && msg.voter());
    }
    streamDone = true;
    grpc::Status st = reader->Finish();
    if (!st.ok()) {
      return FromGRPCStatus(st);
    }
    if (!voter) {
      return base::NewError("the manager ended the join before the member was a voter");
    }
    return base::Ok();
  };
  auto m = manager_internal::Launch(ctx, std::move(spec));
  if (!m) {
    if (!streamDone) {
      return abandon(m.error());
    }
    return m.error();
  }
  // Saves the state the running manager reports, not the copy given to the launch.
  if (auto st = dir.WriteNodeState((*m)->State()); !st) {
    return st.error();
  }
  joined.State = (*m)->State();
  joined.manager = std::move(*m);
  return joined;
}

}  // namespace

namespace manager_internal {

std::unique_ptr<grpc::Service> NewJoinService(Manager& manager) {
  return std::make_unique<JoinService>(manager);
}

}  // namespace manager_internal

base::Result<Joined> JoinCluster(const base::Context& ctx, JoinOptions o) {
  CaptureGRPCLogs();
  auto token = ParseJoinToken(o.Token);
  if (!token) {
    return token.error();
  }
  StateDir dir(o.Node.StateDir);
  // Keeps a second join from replacing the identity of an existing node. As the state is written
  // last, a join that failed earlier does not block another try in the same directory.
  if (dir.HasNodeState()) {
    return StatusError(Code::kFailedPrecondition, std::string(kStateExists));
  }
  if (auto st = dir.Prepare(); !st) {
    return st.error();
  }
  auto ca = FetchRootCA(ctx, o.JoinAddr, token->CADigest);
  if (!ca) {
    return ca.error();
  }
  // The private key is made here and stays here; only the signing request is sent.
  auto key = NewKeyAndRequest();
  if (!key) {
    return key.error();
  }
  v1::IssueCertificateRequest req;
  req.set_secret(token->Secret);
  req.set_csr(key->RequestPEM);
  req.set_hostname(manager_internal::HostnameOf(o.Node));
  std::string advertise = o.Node.AdvertiseAddr;
  if (advertise.empty() && !IPOf(o.Node.ListenAddr).empty() &&
      !UnspecifiedIP(IPOf(o.Node.ListenAddr))) {
    advertise = o.Node.ListenAddr;
  }
  req.set_advertise_addr(advertise);
  // A host name is resolved on the joiner. If that fails the field stays empty, which Issue
  // refuses for a manager but accepts for a worker.
  if (auto hp = SplitHostPort(advertise); hp && IPOf(hp->first).empty()) {
    if (auto ip = ResolveIP(hp->first); ip) {
      req.set_advertise_ip(*ip);
    }
  }
  // Verified against the CA just fetched, but without a client certificate, as this call is what
  // provides one.
  auto stub = v1::Join::NewStub(DialManager(o.JoinAddr, *ca, nullptr));
  grpc::ClientContext cc;
  SetDeadline(cc, ctx, kCallLimit);
  v1::IssueCertificateResponse resp;
  grpc::Status st = stub->IssueCertificate(&cc, req, &resp);
  if (!st.ok()) {
    return FromGRPCStatus(st);
  }
  base::Time now = o.Node.Clock ? o.Node.Clock->Now() : base::RealClock()->Now();
  auto info = ParseCertificate(resp.certificate());
  // Nothing is written until the answer fits: the name is the node ID, the role matches, the chain
  // leads to the token's CA at the present time, and the public key is the one made above.
  if (!info || info->CommonName != resp.node_id() ||
      RoleFromName(info->OrganizationalUnit) != resp.role() ||
      !VerifyCertificate(*ca, resp.certificate(), now) ||
      !KeyMatchesCertificate(key->KeyPEM, resp.certificate())) {
    return base::NewError("the manager answered with a certificate that is not this node's");
  }
  if (auto w = dir.WriteKey(key->KeyPEM, o.Node.UnlockKey); !w) {
    return w.error();
  }
  if (auto w = dir.WriteCertificates(resp.certificate(), *ca); !w) {
    return w.error();
  }
  Joined joined;
  joined.State.set_node_id(resp.node_id());
  joined.State.set_cluster_id(resp.cluster_id());
  joined.State.set_role(resp.role());
  for (const auto& p : resp.managers()) {
    *joined.State.add_managers() = p;
  }
  joined.Credentials.NodeID = resp.node_id();
  joined.Credentials.ClusterID = resp.cluster_id();
  joined.Credentials.Role = resp.role();
  joined.Credentials.CertPEM = resp.certificate();
  joined.Credentials.KeyPEM = std::move(key->KeyPEM);
  joined.Credentials.CAPEM = std::move(*ca);
  // A manager's node state is not written yet: JoinAsManager does so once the member is a voter.
  if (resp.role() == v1::MANAGER) {
    return JoinAsManager(ctx, o, dir, std::move(joined));
  }
  if (auto w = dir.WriteNodeState(joined.State); !w) {
    return w.error();
  }
  return joined;
}

// Opens a worker from its state directory alone, with no call to a manager. A manager's directory
// is refused by the role in its state.
base::Result<Joined> OpenWorker(NodeOptions o) {
  StateDir dir(o.StateDir);
  if (!dir.HasNodeState()) {
    return StatusError(Code::kFailedPrecondition, "the state directory holds no node's state");
  }
  auto state = dir.ReadNodeState();
  if (!state) {
    return state.error();
  }
  if (state->role() != v1::WORKER) {
    return StatusError(Code::kFailedPrecondition, "the state directory holds a manager's state");
  }
  auto creds = manager_internal::LoadCredentials(dir, *state, o.UnlockKey);
  if (!creds) {
    return creds.error();
  }
  Joined j;
  j.State = std::move(*state);
  j.Credentials = std::move(*creds);
  return j;
}

// Asks for a new certificate for the key the node already has. No node ID is sent, as the manager
// reads it from the client certificate. The result is returned and not written; storing it is up
// to the caller.
base::Result<std::string> RenewCertificate(const base::Context& ctx, const std::string& addr,
                                           const NodeCredentials& self) {
  auto csr = NewCertificateRequest(self.KeyPEM);
  if (!csr) {
    return csr.error();
  }
  auto stub = v1::Join::NewStub(DialManager(addr, self.CAPEM, &self));
  grpc::ClientContext cc;
  SetDeadline(cc, ctx, kCallLimit);
  v1::RenewCertificateRequest req;
  req.set_csr(*csr);
  v1::RenewCertificateResponse resp;
  grpc::Status st = stub->RenewCertificate(&cc, req, &resp);
  if (!st.ok()) {
    return FromGRPCStatus(st);
  }
  auto info = ParseCertificate(resp.certificate());
  // The name and key must be this node's. The role is not compared, because a renewal may bring a
  // new one.
  if (!info || info->CommonName != self.NodeID ||
      !KeyMatchesCertificate(self.KeyPEM, resp.certificate())) {
    return base::NewError("the manager answered with a certificate that is not this node's");
  }
  return resp.certificate();
}

}  // namespace qvorch
