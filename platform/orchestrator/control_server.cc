/*
 * Serves the control API over TLS on a local unix socket and turns each call into reads and writes
 * of the manager's store. A guard takes connections off the socket and routes each by the caller's
 * uid to one of two acceptors of a single gRPC server; on the second, calls are refused before any
 * handler runs. A handler runs under one time limit, checks the request, goes to the store or the
 * node code, and hands records back through a step that strips secret fields. Start leaves no
 * socket behind when it fails; Stop ends the intake of connections before the server.
 */
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/auth_metadata_processor.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/base/fmt.h"
#include "platform/base/unix_socket.h"
#include "platform/grpcserve/grpcserve.h"
#include "platform/orchestrator/constraint.h"
#include "platform/orchestrator/control.h"
#include "platform/orchestrator/control_internal.h"
#include "platform/orchestrator/log.h"
#include "platform/orchestrator/manager.h"
#include "platform/orchestrator/proto/control.grpc.pb.h"
#include "platform/orchestrator/rollout.h"
#include "platform/orchestrator/rpc_internal.h"
#include "platform/orchestrator/state.h"
#include "platform/orchestrator/status.h"

namespace qvorch {

using base::Fd;

using namespace std::chrono_literals;

namespace {

// A call's own limit. The store gives up on a call without quorum well before, with
// UNAVAILABLE; this bounds the handlers that make several (node removal).
constexpr base::Duration kCallLimit = 60s;

base::Error Invalid(std::string message) {
  return StatusError(Code::kInvalidArgument, std::move(message));
}

// An ID a request names. One that no object can have names nothing: NOT_FOUND, as for any
// absent object.
base::Status CheckID(v1::Table table, const std::string& id) {
  if (id.empty()) {
    return Invalid(base::Sprintf("a %s ID is required", KindName(table)));
  }
  if (!ValidateID(id)) {
    return StatusError(Code::kNotFound, base::Sprintf("%s %s not found", KindName(table), id));
  }
  return base::Ok();
}

// Data of exactly kMaxDataBytes passes; one byte more is refused, before the object reaches the
// store.
base::Status CheckData(v1::Table table, const std::string& data) {
  if (data.size() > kMaxDataBytes) {
    return Invalid(base::Sprintf("the data of a %s is at most %d bytes, not %d", KindName(table),
                                 kMaxDataBytes, data.size()));
  }
  return base::Ok();
}

// Judges the spec by itself, without the store, and returns the first rule broken. Both create and
// update run it before CheckReferences, which relies on the resource types having been checked
// here.
base::Status CheckServiceSpec(const v1::ServiceSpec& s) {
  if (auto st = ValidateName(s.annotations().name()); !st) {
    return st;
  }
  switch (s.mode_case()) {
    case v1::ServiceSpec::kReplicated:
      // Zero is allowed: the service then exists without wanting any task.
      if (s.replicated().replicas() < 0) {
        return Invalid("a replicated service needs 0 replicas or more");
      }
      break;
    case v1::ServiceSpec::kGlobal:
      break;
    // Also reached when the request sets neither mode, since the oneof then reads as not set.
    default:
      return Invalid("a service is either replicated or global");
  }
  const v1::TaskSpec& t = s.task();
  const auto& constraints = t.placement().constraints();
  // The parsed constraints are dropped; only whether they parse matters here, so that a bad
  // expression fails the call instead of being stored.
  if (auto cs = ParseConstraints(std::vector<std::string>(constraints.begin(), constraints.end()));
      !cs) {
    return cs.error();
  }
  if (!v1::RestartPolicy::Condition_IsValid(t.restart().condition())) {
    return Invalid("unknown restart condition");
  }
  if (t.restart().delay_ns() < 0 || s.update().delay_ns() < 0) {
    return Invalid("a delay cannot be negative");
  }
  // Only the form of a reference is checked here. An unknown type has to stop at this point,
  // because CheckReferences takes whatever is not a config for a secret.
  for (const auto& ref : t.resources()) {
    if (ref.type() != v1::ResourceReference::CONFIG &&
        ref.type() != v1::ResourceReference::SECRET) {
      return Invalid("a resource reference names a config or a secret");
    }
    if (ref.id().empty()) {
      return Invalid("a resource reference needs an ID");
    }
  }
  return base::Ok();
}

// The configs and secrets a service refers to must be there when it is written; they may go
// later (a config replaced while its service runs).
base::Status CheckReferences(const base::Context& ctx, Store& store, const v1::ServiceSpec& s) {
  // One store read per reference, in order, ending at the first that fails. The read's error goes
  // back as it is, so a store without quorum is not reported as a missing object.
  for (const auto& ref : s.task().resources()) {
    const bool config = ref.type() == v1::ResourceReference::CONFIG;
    v1::Table table = config ? v1::CONFIGS : v1::SECRETS;
    if (auto st = CheckID(table, ref.id()); !st) {
      return st;
    }
    // The two reads give results of different types; keeping just the error lets both share one
    // exit.
    std::optional<base::Error> missing;
    if (config) {
      if (auto c = store.Get<v1::Config>(ctx, ref.id()); !c) {
        missing = c.error();
      }
    } else if (auto sec = store.Get<v1::Secret>(ctx, ref.id()); !sec) {
      missing = sec.error();
    }
    if (missing) {
      return *missing;
    }
  }
  return base::Ok();
}

// What the API shows of records that hold secrets.
void Strip(v1::Secret& s) { s.mutable_spec()->clear_data(); }
// Works on the copy about to be sent, so the stored cluster keeps its keys. A new secret field of
// the cluster has to be cleared here too, or GetCluster and ListClusters will show it.
void Strip(v1::Cluster& c) {
  c.clear_root_ca_key();
  c.clear_worker_secret();
  c.clear_manager_secret();
  c.clear_unlock_key();
}
// For records without secrets. The plain overloads above win over this template for their own
// types. An overload for another type must stand above Reply and ReplyList: declared later, it
// would not be found there, and this empty one would be used without any compile error.
template <class T>
void Strip(T&) {}

// Runs a handler's body under a context limited to kCallLimit and turns its status into gRPC's.
// The HandlerContext stays alive until the body has returned, so the body may use the context by
// reference but must not keep it.
template <class F>
grpc::Status Serve(grpc::ServerContext* sc, F&& body) {
  rpc_internal::HandlerContext hc(sc, kCallLimit);
  base::Status st = body(hc.ctx());
  return st ? grpc::Status::OK : ToGRPCStatus(st.error());
}

// The way a single record leaves the API, whether read, created or updated: secrets are stripped
// before the move into the reply. On an error the reply is left untouched.
template <class T>
base::Status Reply(base::Result<T> r, T* out) {
  if (!r) {
    return r.error();
  }
  Strip(*r);
  *out = std::move(*r);
  return base::Ok();
}

// Strips each record before it is moved into the reply, as Reply does for one. An empty list is a
// success with an empty reply.
template <class T>
base::Status ReplyList(base::Result<std::vector<T>> r, google::protobuf::RepeatedPtrField<T>* out) {
  if (!r) {
    return r.error();
  }
  out->Reserve(static_cast<int>(r->size()));
  for (T& obj : *r) {
    Strip(obj);
    *out->Add() = std::move(obj);
  }
  return base::Ok();
}

// gRPC runs handlers on several threads at once. The class holds nothing but the reference to the
// manager, so it needs no lock of its own; a field added here would need one if handlers change
// it.
class ControlService final : public v1::Control::Service {
 public:
  explicit ControlService(Manager& m) : m_(m) {}

  // The clock from the manager's options wins over the real one, so the start time of an update
  // follows the same clock the manager was given.
  base::Time Now() const {
    return m_.Options().Clock ? m_.Options().Clock->Now() : base::RealClock()->Now();
  }

  grpc::Status GetNode(grpc::ServerContext* sc, const v1::IDRequest* req, v1::Node* out) override {
    // The type of the reply picks the record type, and with it the table, that Get reads.
    return Serve(sc, [&](const base::Context& ctx) { return Get(ctx, req->id(), out); });
  }
  grpc::Status ListNodes(grpc::ServerContext* sc, const v1::NodeFilter* f,
                         v1::NodeList* out) override {
    return Serve(sc, [&](const base::Context& ctx) {
      return ReplyList(store().ListNodes(ctx, *f), out->mutable_nodes());
    });
  }
  grpc::Status UpdateNode(grpc::ServerContext* sc, const v1::UpdateNodeRequest* req,
                          v1::Node* out) override {
    // Node changes can reach into etcd's membership, so the checks and the order of steps live in
    // control_internal; only the stripping and the status conversion are done here.
    return Serve(sc, [&](const base::Context& ctx) {
      return Reply(control_internal::UpdateNode(ctx, m_, *req), out);
    });
  }
  grpc::Status RemoveNode(grpc::ServerContext* sc, const v1::RemoveNodeRequest* req,
                          v1::Removed*) override {
    return Serve(
        sc, [&](const base::Context& ctx) { return control_internal::RemoveNode(ctx, m_, *req); });
  }

  grpc::Status CreateService(grpc::ServerContext* sc, const v1::ServiceSpec* spec,
                             v1::Service* out) override {
    return Serve(sc, [&](const base::Context& ctx) -> base::Status {
      // The spec's own rules come first, so that a malformed request costs no store read.
      if (auto st = CheckServiceSpec(*spec); !st) {
        return st;
      }
      if (auto st = CheckReferences(ctx, store(), *spec); !st) {
        return st;
      }
      v1::Service s;
      *s.mutable_spec() = *spec;
      // Null stands for the previous service: a new one has none to be compared with.
      SetSpecVersion(nullptr, s);
      return Reply(store().Create(ctx, std::move(s)), out);
    });
  }
  grpc::Status GetService(grpc::ServerContext* sc, const v1::IDRequest* req,
                          v1::Service* out) override {
    return Serve(sc, [&](const base::Context& ctx) { return Get(ctx, req->id(), out); });
  }
  grpc::Status ListServices(grpc::ServerContext* sc, const v1::ServiceFilter* f,
                            v1::ServiceList* out) override {
    return Serve(sc, [&](const base::Context& ctx) {
      return ReplyList(store().ListServices(ctx, *f), out->mutable_services());
    });
  }
  grpc::Status UpdateService(grpc::ServerContext* sc, const v1::UpdateServiceRequest* req,
                             v1::Service* out) override {
    // ID, spec and version are checked once, as they depend on the request alone. What depends on
    // the stored record is checked again on each pass of the loop. The return type is spelled out
    // because the body returns both errors and statuses.
    return Serve(sc, [&](const base::Context& ctx) -> base::Status {
      if (auto st = CheckID(v1::SERVICES, req->id()); !st) {
        return st;
      }
      if (auto st = CheckServiceSpec(req->spec()); !st) {
        return st;
      }
      // A request that leaves the version out carries 0, the proto default, and is caught here.
      if (req->version() <= 0) {
        return Invalid("an update must carry the version that was read");
      }
      // The leader writes the record too (update status): the service spec goes on the record as it
      // is now, as long as its spec has not changed since the caller read it.
      for (int attempt = 0;; attempt++) {
        auto s = store().Get<v1::Service>(ctx, req->id());
        if (!s) {
          return s.error();
        }
        // Checked on each fresh read: when the write failed because another caller changed the
        // spec, the retry ends here instead of overwriting that change.
        if (!SpecInSequence(s->meta(), req->version())) {
          return StatusError(Code::kFailedPrecondition, std::string(kOutOfSequence));
        }
        // Compared with the stored record, so a replicated service cannot be turned into a global
        // one, or the reverse; that takes a removal and a new service.
        if (s->spec().mode_case() != req->spec().mode_case()) {
          return Invalid(base::Sprintf("service %s cannot change its mode", req->id()));
        }
        if (auto st = CheckReferences(ctx, store(), req->spec()); !st) {
          return st;
        }
        // A new template is a new spec version: the reconciler rolls the tasks out to it, and
        // the update status says so from this write on, so that nobody reads the last
        // roll-out's end as this one's.
        v1::Service next = *s;
        *next.mutable_spec() = req->spec();
        // Marks the version this spec was written over: with the stored record at version 12, the
        // new one says 12. SpecInSequence gets this meta to tell a change of the spec from other
        // writes, such as the leader's.
        next.mutable_meta()->set_spec_changed_after(s->meta().version());
        // Needs both the stored service and the new spec already in place in next. The comparison
        // below then shows whether this write starts a roll-out.
        SetSpecVersion(&*s, next);
        if (next.spec_version() != s->spec_version()) {
          StartUpdate(next, Now());
        }
        auto written = store().Update(ctx, std::move(next));
        // Only a lost race is tried again. Attempts count from 0, so the one with attempt 4 is the
        // fifth and last, and its result goes to the caller whatever it is.
        if (written || CodeOf(written.error()) != Code::kFailedPrecondition || attempt >= 4) {
          return Reply(std::move(written), out);
        }
      }
    });
  }
  grpc::Status RemoveService(grpc::ServerContext* sc, const v1::IDRequest* req,
                             v1::Removed*) override {
    // Deletes the service's record alone; this handler does not touch its tasks.
    return Serve(sc,
                 [&](const base::Context& ctx) { return Remove(ctx, v1::SERVICES, req->id()); });
  }

  grpc::Status GetTask(grpc::ServerContext* sc, const v1::IDRequest* req, v1::Task* out) override {
    return Serve(sc, [&](const base::Context& ctx) { return Get(ctx, req->id(), out); });
  }
  grpc::Status ListTasks(grpc::ServerContext* sc, const v1::TaskFilter* f,
                         v1::TaskList* out) override {
    return Serve(sc, [&](const base::Context& ctx) {
      return ReplyList(store().ListTasks(ctx, *f), out->mutable_tasks());
    });
  }
  grpc::Status RemoveTask(grpc::ServerContext* sc, const v1::IDRequest* req,
                          v1::Removed*) override {
    return Serve(sc, [&](const base::Context& ctx) { return Remove(ctx, v1::TASKS, req->id()); });
  }

  grpc::Status CreateConfig(grpc::ServerContext* sc, const v1::ConfigSpec* spec,
                            v1::Config* out) override {
    return Serve(sc,
                 [&](const base::Context& ctx) { return CreateData<v1::Config>(ctx, *spec, out); });
  }
  grpc::Status GetConfig(grpc::ServerContext* sc, const v1::IDRequest* req,
                         v1::Config* out) override {
    return Serve(sc, [&](const base::Context& ctx) { return Get(ctx, req->id(), out); });
  }
  grpc::Status ListConfigs(grpc::ServerContext* sc, const v1::ConfigFilter* f,
                           v1::ConfigList* out) override {
    return Serve(sc, [&](const base::Context& ctx) {
      return ReplyList(store().ListConfigs(ctx, *f), out->mutable_configs());
    });
  }
  grpc::Status RemoveConfig(grpc::ServerContext* sc, const v1::IDRequest* req,
                            v1::Removed*) override {
    return Serve(sc, [&](const base::Context& ctx) { return Remove(ctx, v1::CONFIGS, req->id()); });
  }

  grpc::Status CreateSecret(grpc::ServerContext* sc, const v1::SecretSpec* spec,
                            v1::Secret* out) override {
    return Serve(sc,
                 [&](const base::Context& ctx) { return CreateData<v1::Secret>(ctx, *spec, out); });
  }
  grpc::Status GetSecret(grpc::ServerContext* sc, const v1::IDRequest* req,
                         v1::Secret* out) override {
    return Serve(sc, [&](const base::Context& ctx) { return Get(ctx, req->id(), out); });
  }
  grpc::Status ListSecrets(grpc::ServerContext* sc, const v1::SecretFilter* f,
                           v1::SecretList* out) override {
    return Serve(sc, [&](const base::Context& ctx) {
      return ReplyList(store().ListSecrets(ctx, *f), out->mutable_secrets());
    });
  }
  grpc::Status RemoveSecret(grpc::ServerContext* sc, const v1::IDRequest* req,
                            v1::Removed*) override {
    return Serve(sc, [&](const base::Context& ctx) { return Remove(ctx, v1::SECRETS, req->id()); });
  }

  grpc::Status ListClusters(grpc::ServerContext* sc, const v1::ListClustersRequest*,
                            v1::ClusterList* out) override {
    return Serve(sc, [&](const base::Context& ctx) {
      return ReplyList(store().ListClusters(ctx), out->mutable_clusters());
    });
  }
  grpc::Status GetCluster(grpc::ServerContext* sc, const v1::IDRequest* req,
                          v1::Cluster* out) override {
    return Serve(sc, [&](const base::Context& ctx) { return Get(ctx, req->id(), out); });
  }
  grpc::Status GetUnlockKey(grpc::ServerContext* sc, const v1::GetUnlockKeyRequest*,
                            v1::UnlockKey* out) override {
    // Reads the cluster directly and copies the one field, because Reply would have cleared the
    // key. An empty key is a normal answer, not an error.
    return Serve(sc, [&](const base::Context& ctx) -> base::Status {
      auto c = m_.Cluster(ctx);
      if (!c) {
        return c.error();
      }
      out->set_key(c->unlock_key());
      return base::Ok();
    });
  }

 private:
  Store& store() { return m_.store(); }

  // The shared read by ID. The table named in error messages comes from the record type, and the
  // ID is checked before the store is asked.
  template <class T>
  base::Status Get(const base::Context& ctx, const std::string& id, T* out) {
    if (auto st = CheckID(RecordTraits<T>::kTable, id); !st) {
      return st;
    }
    return Reply(store().Get<T>(ctx, id), out);
  }

  base::Status Remove(const base::Context& ctx, v1::Table table, const std::string& id) {
    if (auto st = CheckID(table, id); !st) {
      return st;
    }
    return store().Delete(ctx, table, id);
  }

  // Shared by configs and secrets, whose specs both carry data. The new object gets only its spec
  // here. A secret's reply comes back without the data just sent, since Reply strips it.
  template <class T, class Spec>
  base::Status CreateData(const base::Context& ctx, const Spec& spec, T* out) {
    if (auto st = CheckData(RecordTraits<T>::kTable, spec.data()); !st) {
      return st;
    }
    T obj;
    *obj.mutable_spec() = spec;
    return Reply(store().Create(ctx, std::move(obj)), out);
  }

  // Not owned: the manager must outlive the server that runs these handlers.
  Manager& m_;
};

// The credentials of connections from a uid that may not call: every call fails before its
// handler runs.
class RefuseCalls final : public grpc::AuthMetadataProcessor {
 public:
  // Process only builds a status, so gRPC may run it inline instead of handing it to a thread
  // pool.
  bool IsBlocking() const override { return false; }
  grpc::Status Process(const InputMetadata&, grpc::AuthContext*, OutputMetadata*,
                       OutputMetadata*) override {
    return {grpc::StatusCode::PERMISSION_DENIED,
            base::Sprintf("the control socket serves only root and uid %d", geteuid())};
  }
};

// Takes the reason from errno, so call it straight after the failed system call, before anything
// else can overwrite it.
base::Error SocketError(const std::string& path, std::string_view what) {
  return base::ErrnoError(errno, base::Sprintf("control socket %s: %s", path, what));
}

}  // namespace

std::string ControlCAPath(std::string_view socketPath) {
  return std::string(socketPath) + ".ca.pem";
}

// Members are destroyed in reverse order: the guard goes before the acceptors it routes to, and
// the server before the service, to which gRPC holds a bare pointer. Keep that order when adding
// fields. The object stays at one heap address, which the guard's route and the acceptor thread
// rely on.
struct ControlServer::Impl {
  std::string path;
  std::string caPath;
  // Identifies the socket file this server made; Stop compares it before it deletes anything.
  ino_t inode = 0;
  std::unique_ptr<ControlService> service;
  std::unique_ptr<grpc::Server> server;
  // Both acceptors feed the same server and differ only in their credentials.
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> allowed;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> refused;
  std::unique_ptr<grpcserve::Guard> guard;
  std::thread acceptor;
  std::mutex stopMutex;  // guards stopped
  bool stopped = false;

  // Where a connection goes: callers of another uid reach a server that refuses every call, so
  // that they learn why.
  grpc::experimental::ExternalConnectionAcceptor* Route(int fd, uid_t self) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel reports the peer's uid. With the server running as uid 1000, callers of uid 0 and
    // 1000 are allowed and 1001 is refused. The result of getsockopt is tested first because cred
    // starts zeroed: after a failed call its uid would otherwise read as root.
    bool allow = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
                 (cred.uid == 0 || cred.uid == self);
    if (!allow) {
      Logf(LogLevel::kWarning, "control socket %s: a caller of uid %d is refused", path,
           static_cast<int64_t>(cred.uid));
    }
    return (allow ? allowed : refused).get();
  }
};

ControlServer::ControlServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Without grace, running calls are cancelled at once. After an explicit Stop this does nothing
// more.
ControlServer::~ControlServer() { Stop(base::Duration(0)); }

const std::string& ControlServer::SocketPath() const { return impl_->path; }

base::Result<std::unique_ptr<ControlServer>> ControlServer::Start(Manager& m,
                                                                  ControlServerOptions o) {
  if (o.SocketPath.empty()) {
    return base::NewError("the control socket needs a path");
  }
  auto impl = std::make_unique<Impl>();
  std::error_code ec;
  // Made absolute once, so that a later change of the working directory cannot alter which files
  // Stop looks at.
  impl->path = std::filesystem::absolute(o.SocketPath, ec).lexically_normal().string();
  impl->caPath = ControlCAPath(impl->path);
  auto fd = base::ListenUnixPrivate(impl->path, "control socket");
  if (!fd) {
    return fd.error();
  }
  // Each connection has to open with a TLS record within the handshake limits before it is routed.
  // The uid is taken once, here, and the route keeps a bare pointer to Impl.
  auto guard = grpcserve::Guard::New(*fd, {.first = grpcserve::FirstMessage::kTLSRecord,
                                           .limits = m.Options().tuning.Handshake,
                                           .route = [raw = impl.get(), self = geteuid()](int conn) {
                                             return raw->Route(conn, self);
                                           }});
  if (!guard) {
    // Without a guard the listening descriptor is still this function's to close. The CA file is
    // not written yet, so only the socket is removed.
    close(*fd);
    unlink(impl->path.c_str());
    return base::Errorf("control socket %s: %v", impl->path, guard.error());
  }
  impl->guard = std::move(*guard);
  struct stat st {};
  if (stat(impl->path.c_str(), &st) == 0) {
    impl->inode = st.st_ino;
  }
  // Connections wait in the backlog until the server runs; a failure on the way leaves no
  // socket behind.
  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<ControlServer>> {
    // Also used before the CA file exists; unlinking a missing file merely fails, and that result
    // is ignored.
    unlink(impl->path.c_str());
    unlink(impl->caPath.c_str());
    return err;
  };
  NodeCredentials creds = m.Credentials();
  if (auto st = WritePrivateFile(impl->caPath, creds.CAPEM); !st) {
    return fail(st.error());
  }
  // The CA is no secret: any client of the socket may read it.
  if (chmod(impl->caPath.c_str(), 0644) != 0) {
    return fail(SocketError(impl->caPath, "chmod"));
  }
  // The certificate is read from its files again, so that a renewal reaches the socket too.
  namespace gx = grpc::experimental;
  // The provider counts in whole seconds and the cast cuts fractions off: 90.5 s becomes 90, and
  // 500 ms would become 0, which is raised to 1.
  auto refresh = std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(m.Options().tuning.CertificateRefresh)
             .count());
  auto provider = std::make_shared<gx::FileWatcherCertificateProvider>(
      m.KeyFile(), m.Dir().CertPath(), static_cast<unsigned>(refresh));
  // Builds a new credentials object on each call over the one shared provider. Two are needed
  // because the processor that refuses calls is set on the object itself: a shared one would
  // refuse the permitted callers as well.
  auto tlsCreds = [&] {
    gx::TlsServerCredentialsOptions tls(provider);
    tls.watch_identity_key_cert_pairs();
    // Callers are told apart by their uid on the socket, not by a certificate.
    tls.set_cert_request_type(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    return gx::TlsServerCredentials(tls);
  };
  auto allowedCreds = tlsCreds();
  auto refusedCreds = tlsCreds();
  refusedCreds->SetAuthMetadataProcessor(std::make_shared<RefuseCalls>());
  impl->service = std::make_unique<ControlService>(m);
  grpc::ServerBuilder builder;
  using Type = grpc::ServerBuilder::experimental_type::ExternalConnectionType;
  // The server opens no port of its own; it gets connections only as descriptors handed to these
  // acceptors, which must be added before the server is built.
  impl->allowed = builder.experimental().AddExternalConnectionAcceptor(Type::FROM_FD, allowedCreds);
  impl->refused = builder.experimental().AddExternalConnectionAcceptor(Type::FROM_FD, refusedCreds);
  grpcserve::SetHandshakeTimeout(builder, m.Options().tuning.Handshake.Timeout);
  // gRPC otherwise limits received messages to 4 MB. The handlers set tighter limits where they
  // matter, as CheckData does.
  builder.SetMaxReceiveMessageSize(INT_MAX);
  builder.SetMaxSendMessageSize(INT_MAX);
  builder.RegisterService(impl->service.get());
  impl->server = builder.BuildAndStart();
  // The acceptor thread does not exist yet, so Impl can be destroyed here without a join.
  if (!impl->server) {
    return fail(base::Errorf("control socket %s: the server did not start", impl->path));
  }
  // Started last: the first connection may be routed at once and needs both acceptors and a
  // running server. Run holds this thread until Stop stops the guard.
  impl->acceptor = std::thread([raw = impl.get()] {
    if (auto st = raw->guard->Run(); !st) {
      Logf(LogLevel::kError, "control socket %s: %s", raw->path, st.error().Message());
    }
  });
  Logf(LogLevel::kInfo, "control API listening on %s", impl->path);
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(impl)));
}

// May be called more than once. Only the first call does the work; one that comes in meanwhile
// returns at once, without waiting for the shutdown to end.
void ControlServer::Stop(base::Duration grace) {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.stopMutex);
    if (im.stopped) {
      return;
    }
    im.stopped = true;
  }
  // The intake ends first, so that no connection is handed to a server shutting down. The thread
  // is joined before the guard is destroyed, because it runs inside the guard.
  im.guard->Stop();
  if (im.acceptor.joinable()) {
    im.acceptor.join();
  }
  im.guard.reset();
  // Calls get until now plus grace to finish; those still running then are cancelled. Wait returns
  // once the shutdown is complete, so no handler is using the service afterwards.
  im.server->Shutdown(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(grace));
  im.server->Wait();
  // Only what this server made: another one may have taken the path since.
  struct stat st {};
  // If a newer server has bound the path, its socket normally has another inode; both files are
  // then left, since the CA file beside it is the newer server's too.
  if (stat(im.path.c_str(), &st) == 0 && st.st_ino == im.inode) {
    unlink(im.path.c_str());
    unlink(im.caPath.c_str());
  }
}

}  // namespace qvorch
