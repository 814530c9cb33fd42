/*
 * Runs the mutual-TLS gRPC server that nodes call, and opens client channels to it. Start ties
 * together credentials reloaded from files, a listening socket, a guard that accepts connections
 * and the gRPC server, which receives them through an external acceptor. For a call with a
 * certificate, PeerCheck checks it and leaves node ID and role on the auth context; a handler then
 * uses AuthorizeCall to read them and decide who may go on. Stop takes the parts down from the
 * accepting side inwards. The last two functions carry status codes across the gRPC boundary.
 */
#include "platform/orchestrator/clusterport.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/auth_metadata_processor.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <unistd.h>

#include <thread>

#include "platform/base/fmt.h"
#include "platform/orchestrator/ca.h"
#include "platform/orchestrator/log.h"
#include "platform/orchestrator/status.h"

namespace qvorch {

namespace {

// Set on a call's auth context once its certificate has passed, for AuthorizeCall.
constexpr char kNodeIDProperty[] = "qvorch_node_id";
constexpr char kRoleProperty[] = "qvorch_role";

// Runs for every call before its handler: a call without a certificate goes on (the handler
// decides whether it may), one with a certificate must name a node of this cluster that was
// not removed. TLS has verified the chain against the cluster CA already.
class PeerCheck final : public grpc::AuthMetadataProcessor {
 public:
  // A null removed list is allowed and turns that check off. The list is shared and not copied, so
  // a later RemovedNodes::Set takes effect here too.
  PeerCheck(std::string clusterID, std::shared_ptr<const RemovedNodes> removed)
      : clusterID_(std::move(clusterID)), removed_(std::move(removed)) {}

  // Nothing here waits: the check runs on the call's own thread.
  bool IsBlocking() const override { return false; }

  grpc::Status Process(const InputMetadata&, grpc::AuthContext* context, OutputMetadata*,
                       OutputMetadata*) override {
    auto pem = context->FindPropertyValues(GRPC_X509_PEM_CERT_PROPERTY_NAME);
    if (pem.empty()) {
      return grpc::Status::OK;
    }
    // gRPC returns property values as pointer and length, so the view is built from both.
    auto info = ParseCertificate(std::string_view(pem.front().data(), pem.front().size()));
    if (!info) {
      return {grpc::StatusCode::UNAUTHENTICATED, "the client certificate cannot be read"};
    }
    auto role = RoleFromName(info->OrganizationalUnit);
    // The OU must be exactly one of the two role names. An empty common name would leave the call
    // without a node ID.
    if (!role || info->CommonName.empty()) {
      return {grpc::StatusCode::PERMISSION_DENIED, "the client certificate is not a node's"};
    }
    if (info->Organization != clusterID_) {
      return {grpc::StatusCode::PERMISSION_DENIED,
              "the client certificate belongs to another cluster"};
    }
    // Looked up on each call and not just at the handshake, so a node removed while connected is
    // refused from its next call on.
    if (removed_ && removed_->Contains(info->CommonName)) {
      return {grpc::StatusCode::PERMISSION_DENIED, RemovedFromCluster(info->CommonName)};
    }
    // Reached only after all checks have passed, so AuthorizeCall can take these properties as the
    // proven identity.
    context->AddProperty(kNodeIDProperty, info->CommonName);
    context->AddProperty(kRoleProperty, std::string(RoleName(*role)));
    return grpc::Status::OK;
  }

 private:
  std::string clusterID_;
  std::shared_ptr<const RemovedNodes> removed_;
};

}  // namespace

std::string RemovedFromCluster(std::string_view nodeID) {
  return base::Sprintf("node %s was removed from the cluster", nodeID);
}

bool RemovedNodes::Contains(const std::string& id) const {
  // A shared lock lets many calls look up at once; only Set needs the lock for itself.
  std::shared_lock lock(mutex_);
  return ids_.contains(id);
}

// Replaces the whole set and does not merge: an ID missing from the new one is no longer refused.
void RemovedNodes::Set(std::set<std::string, std::less<>> ids) {
  std::unique_lock lock(mutex_);
  ids_ = std::move(ids);
}

// Lives on the heap, so its address stays the same when ownership moves into ClusterPort. The
// guard's route function depends on that, as it holds a raw pointer to it.
struct ClusterPort::Impl {
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor;
  std::unique_ptr<grpcserve::Guard> guard;
  std::thread accepting;
  int port = 0;
  bool stopped = false;
};

ClusterPort::ClusterPort(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stops without grace if the owner has not called Stop before. A std::thread destroyed while still
// joinable would end the process.
ClusterPort::~ClusterPort() { Stop(base::Duration(0)); }

base::Result<std::unique_ptr<ClusterPort>> ClusterPort::Start(
    ClusterPortOptions o, std::vector<grpc::Service*> services) {
  namespace gx = grpc::experimental;
  // The watcher takes whole seconds, and the cast drops fractions: 500 ms would become 0 and is
  // raised to 1.
  auto refresh = std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(o.CertificateRefresh).count());
  auto provider = std::make_shared<gx::FileWatcherCertificateProvider>(
      o.KeyFile, o.CertFile, o.CAFile, static_cast<unsigned>(refresh));
  gx::TlsServerCredentialsOptions tls(provider);
  tls.watch_root_certs();
  tls.watch_identity_key_cert_pairs();
  // Asks for a client certificate without demanding one, and verifies it when it comes. Nodes that
  // have no certificate yet can therefore connect, and AuthorizeCall turns them away where a call
  // needs one.
  tls.set_cert_request_type(GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_AND_VERIFY);
  std::shared_ptr<grpc::ServerCredentials> creds = gx::TlsServerCredentials(tls);
  creds->SetAuthMetadataProcessor(std::make_shared<PeerCheck>(o.ClusterID, o.Removed));

  auto impl = std::make_unique<Impl>();
  auto fd = grpcserve::ListenTCP(o.ListenAddr);
  if (!fd) {
    return base::Errorf("unable to listen on %s for the cluster port: %v", o.ListenAddr,
                        fd.error());
  }
  impl->port = grpcserve::LocalPort(*fd);
  // Every node may reach this port: its connections come through the guard, which bounds
  // those that have not finished their handshake.
  auto guard = grpcserve::Guard::New(
      *fd, {.first = grpcserve::FirstMessage::kTLSRecord,
            .limits = o.Handshake,
            .route = [raw = impl.get()](int) { return raw->acceptor.get(); }});
  if (!guard) {
    // Without a guard nobody else has taken over the socket, so it is closed here.
    close(*fd);
    return base::Errorf("unable to listen on %s for the cluster port: %v", o.ListenAddr,
                        guard.error());
  }
  impl->guard = std::move(*guard);
  grpc::ServerBuilder builder;
  using Type = grpc::ServerBuilder::experimental_type::ExternalConnectionType;
  // Set only after the guard exists; the route function above reads it through Impl at the time of
  // use. It must be in place before the accepting thread starts.
  impl->acceptor = builder.experimental().AddExternalConnectionAcceptor(Type::FROM_FD, creds);
  grpcserve::SetHandshakeTimeout(builder, o.Handshake.Timeout);
  builder.SetMaxReceiveMessageSize(o.MaxMessageBytes);
  builder.SetMaxSendMessageSize(o.MaxMessageBytes);
  for (grpc::Service* s : services) {
    builder.RegisterService(s);
  }
  impl->server = builder.BuildAndStart();
  // BuildAndStart reports failure with a null pointer. A port of 0 means that the socket's real
  // port could not be told.
  if (!impl->server || impl->port == 0) {
    return base::Errorf("unable to listen on %s for the cluster port", o.ListenAddr);
  }
  // Started last, when the acceptor and the server are ready for connections. It captures the bare
  // guard pointer, so Stop must join the thread before it destroys the guard, and a copy of the
  // address, because o is gone once Start returns.
  impl->accepting = std::thread([g = impl->guard.get(), addr = o.ListenAddr] {
    if (auto st = g->Run(); !st) {
      Logf(LogLevel::kError, "cluster port %s: %s", addr, st.error().Message());
    }
  });
  Logf(LogLevel::kInfo, "cluster port listening on %s", o.ListenAddr);
  return std::unique_ptr<ClusterPort>(new ClusterPort(std::move(impl)));
}

int ClusterPort::Port() const { return impl_->port; }

// A second call does nothing, so the destructor may follow an explicit Stop. The flag is a plain
// bool without a lock, so two calls must not overlap.
void ClusterPort::Stop(base::Duration grace) {
  if (impl_->stopped) {
    return;
  }
  impl_->stopped = true;
  // No new connection from here on; those held for their hello are closed.
  impl_->guard->Stop();
  if (impl_->accepting.joinable()) {
    impl_->accepting.join();
  }
  impl_->guard.reset();
  // gRPC takes a point in time, not a span. Calls still running at the deadline are cancelled; a
  // grace of 0 cancels them at once.
  auto deadline = std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(grace);
  impl_->server->Shutdown(deadline);
  impl_->server->Wait();
}

// Depends on PeerCheck having run for the call and does not look at the certificate again. Without
// a peer the answer is UNAUTHENTICATED, with the wrong role PERMISSION_DENIED.
base::Result<std::optional<PeerNode>> AuthorizeCall(const grpc::ServerContext& ctx, Callers who) {
  std::shared_ptr<const grpc::AuthContext> auth = ctx.auth_context();
  std::optional<PeerNode> peer;
  if (auth) {
    auto ids = auth->FindPropertyValues(kNodeIDProperty);
    auto roles = auth->FindPropertyValues(kRoleProperty);
    if (!ids.empty() && !roles.empty()) {
      auto role = RoleFromName(std::string_view(roles.front().data(), roles.front().size()));
      if (role) {
        peer = PeerNode{std::string(ids.front().data(), ids.front().size()), *role};
      }
    }
  }
  // Success here may hold an empty optional, so handlers open to anyone must test it before use.
  // The other kinds of caller get a filled one.
  if (who == Callers::kAnyone) {
    return peer;
  }
  if (!peer) {
    return StatusError(Code::kUnauthenticated, "this call needs a node certificate");
  }
  if (who == Callers::kManagers && peer->Role != v1::MANAGER) {
    return StatusError(Code::kPermissionDenied, "this call is for managers only");
  }
  return peer;
}

// A null self means that no client certificate is shown, as for a node that has none yet; the
// server then treats the call as one without a peer. The channel connects lazily, so getting one
// does not mean that the manager can be reached.
std::shared_ptr<grpc::Channel> DialManager(const std::string& addr, const std::string& caPEM,
                                           const NodeCredentials* self) {
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = caPEM;
  if (self != nullptr) {
    o.pem_cert_chain = self->CertPEM;
    o.pem_private_key = self->KeyPEM;
  }
  grpc::ChannelArguments args;
  // Every manager certificate names the role; a worker's cannot pass for a manager's.
  args.SetSslTargetNameOverride(std::string(kManagerOU));
  // -1 lifts gRPC's message size limit on this side; the server still applies its own
  // MaxMessageBytes.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  // Keeps this channel's connections to itself; by default, channels with equal target and
  // arguments share them through a global pool.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Retries start at about 100 ms and back off to at most about 1 s, so a manager that returns is
  // found again quickly.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  return grpc::CreateCustomChannel(addr, grpc::SslCredentials(o), args);
}

grpc::Status ToGRPCStatus(const base::Error& err) {
  // The cast relies on Code using the same numbers as grpc::StatusCode, here and in the way back
  // below.
  return {static_cast<grpc::StatusCode>(CodeOf(err)), err.Message()};
}

// Meant for failed statuses: an OK one would become an error with code 0. Code and message are
// carried over, the binary error details are not.
base::Error FromGRPCStatus(const grpc::Status& status) {
  return StatusError(static_cast<Code>(status.error_code()), status.error_message());
}

}  // namespace qvorch
