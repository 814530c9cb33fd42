/*
 * Serves the control API over gRPC, on a TCP address with mutual TLS or on a Unix socket limited
 * to certain local users, and builds the specs that schedule either server as a global service.
 * The schedule functions put a configuration into the task's payload, and the controllers run from
 * such values. Start opens the socket and builds a listener, Wait blocks in its accept loop, and
 * Close ends that loop from another thread. The certificates and key travel as secret IDs and are
 * fetched when NetController starts.
 */
#include "pkg/api/quorvessactl/controllers.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/security/server_credentials.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "korvane/log/log.h"
#include "pkg/api/mtls/mtls.h"
#include "pkg/api/quorvessactl/service.h"
#include "pkg/service/service.h"
#include "platform/base/fmt.h"
#include "platform/base/unix_socket.h"
#include "platform/grpcserve/grpcserve.h"
#include "platform/reflect/json.h"

namespace quorvessa::quorvessactl {

namespace log = korvane::log;

// One open listener and the gRPC server its accepted connections are handed to, through a
// guard that bounds the connections still in their handshake. The guard's loop runs in Serve, on
// the task's Wait; Stop ends it from any thread.
class listener {
 public:
  // Takes ownership of `fd`: Stop closes it, also through the destructor, unless Build has handed
  // it to the guard.
  listener(int fd, std::string address, bool localPeersOnly)
      : fd_(fd), address_(std::move(address)), localPeersOnly_(localPeersOnly) {}
  ~listener() { Stop(); }

  const std::string& address() const { return address_; }
  // False until Build has succeeded; wait relies on this before it calls Serve.
  bool built() const { return server_ != nullptr; }

  base::Status Build(std::shared_ptr<APIServer> api,
                     std::shared_ptr<grpc::ServerCredentials> creds) {
    // The same limits go to the guard and, further down, to gRPC's own handshake timeout, so the
    // two agree.
    const grpcserve::HandshakeLimits limits = grpcserve::DefaultHandshakeLimits();
    auto guard =
        grpcserve::Guard::New(fd_, {// The unix endpoint is cleartext: any first byte will do.
                                    .first = localPeersOnly_ ? grpcserve::FirstMessage::kAnyByte
                                                             : grpcserve::FirstMessage::kTLSRecord,
                                    .limits = limits,
                                    .route = [this](int conn) { return route(conn); }});
    // On failure fd_ is still set, so Stop closes the descriptor.
    if (!guard) {
      return guard.error();
    }
    fd_ = -1;  // the guard's now
    guard_ = std::move(*guard);
    service_ = NewAPIService(std::move(api));
    grpc::ServerBuilder builder;
    using Type = grpc::ServerBuilder::experimental_type::ExternalConnectionType;
    // The server gets no listening port of its own. Its connections are descriptors accepted by
    // the guard and passed to this acceptor, which route hands out.
    acceptor_ =
        builder.experimental().AddExternalConnectionAcceptor(Type::FROM_FD, std::move(creds));
    grpcserve::SetHandshakeTimeout(builder, limits.Timeout);
    builder.SetMaxReceiveMessageSize(kMaxMessageSize);
    builder.SetMaxSendMessageSize(kMaxMessageSize);
    // gRPC keeps just a pointer to the service, so service_ must outlive the server. It is
    // declared before server_ and is therefore destroyed after it.
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    if (!server_) {
      return base::NewError("the gRPC server did not start");
    }
    return base::Ok();
  }

  // Accepts until Stop; an error only when accepting itself fails.
  base::Status Serve() {
    {
      // Testing stopped_ and setting serving_ under one lock leaves no gap: either Serve sees the
      // stop and returns, or Stop sees serving_ and waits for the loop to end.
      std::lock_guard lock(mutex_);
      if (stopped_) {
        return base::Ok();
      }
      serving_ = true;
    }
    // Runs without the lock, as Stop needs the mutex to end this loop.
    base::Status result = guard_->Run();
    std::lock_guard lock(mutex_);
    serving_ = false;
    done_.notify_all();
    return result;
  }

  // The order matters: end the accept loop, wait until Serve has left Run, destroy the guard, then
  // shut the server down. Freeing the guard earlier would pull it from under a running loop. A
  // repeated call, such as the destructor's after Close, returns at once.
  void Stop() {
    {
      std::unique_lock lock(mutex_);
      if (stopped_) {
        return;
      }
      stopped_ = true;
      if (guard_) {
        guard_->Stop();
      }
      // The wait releases the mutex, which lets Serve take it and clear serving_. If Serve is not
      // running, this passes immediately.
      done_.wait(lock, [&] { return !serving_; });
    }
    guard_.reset();
    // Still set only if Build did not run or could not create the guard; otherwise the descriptor
    // is the guard's to close.
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
    if (server_) {
      // A deadline of now cancels calls in progress instead of letting them finish; Wait then
      // returns once the shutdown is complete.
      server_->Shutdown(std::chrono::system_clock::now());
      server_->Wait();
    }
  }

 private:
  // Called by the guard for a connection; nullptr refuses it. On the Unix socket the kernel
  // reports the peer's uid, and only root or our own effective user gets through: with self_ 1000,
  // uids 0 and 1000 pass and 1001 is refused. A failed lookup refuses as well.
  grpc::experimental::ExternalConnectionAcceptor* route(int conn) {
    if (localPeersOnly_) {
      ucred cred{};
      socklen_t len = sizeof cred;
      if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
          (cred.uid != 0 && cred.uid != self_)) {
        log::Warnf("Control API socket %s: a caller of uid %d is refused", address_,
                   static_cast<int64_t>(cred.uid));
        return nullptr;
      }
    }
    return acceptor_.get();
  }

  int fd_;  // the listening socket until the guard takes it
  std::string address_;
  bool localPeersOnly_;
  // Read once at construction, so a later change of the process's effective user does not alter
  // who is admitted.
  const uid_t self_ = geteuid();
  std::unique_ptr<grpcserve::Guard> guard_;
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mutex_;  // guards stopped_ and serving_
  std::condition_variable done_;
  bool stopped_ = false;
  bool serving_ = false;
};

namespace {

// Keeps three failures apart: the node has no secret store, the lookup failed, or it succeeded
// with a null secret.
base::Result<std::string> secretData(const qvorch::exec::SecretGetter* secrets,
                                     const std::string& id) {
  if (secrets == nullptr) {
    return base::NewError("no secret store on this node");
  }
  auto s = secrets->Get(id);
  if (!s) {
    return s.error();
  }
  if (*s == nullptr) {
    return base::Errorf("secret %s not found", id);
  }
  return (*s)->spec().data();
}

// A null or unbuilt listener means that Start was not called or failed. After Close the listener
// still counts as built, so Serve returns Ok at once and the task ends without an error.
base::Status wait(listener* l, std::string_view notInitialized) {
  if (l == nullptr || !l->built()) {
    return base::NewError(std::string(notInitialized));
  }
  log::Debugf("Starting Quorvessa Control API server, listening on %q", l->address());
  if (auto st = l->Serve(); !st) {
    return base::Errorf("failed to serve: %v", st.error());
  }
  return base::Ok();
}

// Shared by both schedule functions. The restart condition ANY asks for a new task however the
// last one ended, so a failed Start is tried again. The references repeat the secret IDs beside
// the payload, so they can be read without parsing it.
v1::ServiceSpec spec(std::string_view name, std::string_view label, std::string_view kind,
                     std::string payload, std::vector<v1::ResourceReference> references) {
  return service::NewSpec(service::WithAnnotationLabels({{"service-name", std::string(label)}}),
                          service::WithAnnotationName(std::string(name)),
                          service::WithKindAndPayload(std::string(kind), std::move(payload)),
                          service::WithManagerPlacement(),
                          service::WithRestartCondition(v1::RestartPolicy::ANY),
                          service::WithResourceReferences(std::move(references)));
}

v1::ResourceReference secretReference(const std::string& id) {
  v1::ResourceReference r;
  r.set_id(id);
  r.set_type(v1::ResourceReference::SECRET);
  return r;
}

class facadeScheduler final : public serviceScheduler {
 public:
  explicit facadeScheduler(core::Quorvessa& q) : q_(q) {}
  base::Result<std::string> CreateGlobalService(v1::ServiceSpec spec) override {
    return q_.CreateGlobalService(std::move(spec));
  }

 private:
  core::Quorvessa& q_;
};

}  // namespace

// The scheduler keeps a reference to `q`, which must therefore outlive it.
std::unique_ptr<serviceScheduler> NewFacadeScheduler(core::Quorvessa& q) {
  return std::make_unique<facadeScheduler>(q);
}

base::Result<std::string> ScheduleNetService(serviceScheduler& s, const std::string& addr,
                                             const std::string& serverCertSecretID,
                                             const std::string& serverKeySecretID,
                                             const std::string& clientCertSecretID) {
  // The fields are filled by position: address, server certificate, server key, client
  // certificate. Swapping two IDs would still compile, as they are all strings.
  auto payload = reflect::MarshalJSON(
      NetServiceConfig{addr, serverCertSecretID, serverKeySecretID, clientCertSecretID});
  if (!payload) {
    return base::Errorf("unable to marshal config into payload: %v", payload.error());
  }
  return s.CreateGlobalService(
      spec(kNetServiceName, "QuorvessactlAPI-net", kNetTaskKind, std::move(*payload),
           {secretReference(serverCertSecretID), secretReference(serverKeySecretID),
            secretReference(clientCertSecretID)}));
}

// The payload is the bare socket path, not JSON, so ConfigFromPayload does not apply to it. There
// is no TLS on this socket, hence no secret references.
base::Result<std::string> ScheduleUnixService(serviceScheduler& s, const std::string& socketPath) {
  return s.CreateGlobalService(
      spec(kUnixServiceName, "QuorvessactlAPI-unix", kUnixTaskKind, socketPath, {}));
}

// Reads back the JSON that ScheduleNetService wrote into the payload.
base::Result<NetServiceConfig> ConfigFromPayload(std::string_view payload) {
  NetServiceConfig c;
  if (auto st = reflect::UnmarshalJSON(payload, c); !st) {
    return base::Errorf("unable to unmarshal payload: %v", st.error());
  }
  return c;
}

// `secrets` is not owned and may be null; Start then reports that the node has no secret store.
NetController::NetController(NetServiceConfig config, std::shared_ptr<APIServer> server,
                             const qvorch::exec::SecretGetter* secrets)
    : config_(std::move(config)), server_(std::move(server)), secrets_(secrets) {}

// Destroying the listener stops it, so nothing has to be closed here.
NetController::~NetController() = default;

base::Status NetController::Start(const base::Context&) {
  // Set before anything can fail. grpcListener_ is assigned only at the very end, so after a
  // failed start Wait still reports that the server is not initialized.
  started_ = true;
  auto fd = grpcserve::ListenTCP(config_.Addr);
  if (!fd) {
    return base::Errorf("failed to listen on %q: %v", config_.Addr, fd.error());
  }
  // A failed start releases the listener, so that the restarted task can listen again.
  auto l = std::make_unique<listener>(*fd, grpcserve::LocalAddress(*fd), false);
  auto cert = secretData(secrets_, config_.ServerCertSecretID);
  if (!cert) {
    return base::Errorf("unable to get server certificate: %v", cert.error());
  }
  auto key = secretData(secrets_, config_.ServerKeySecretID);
  if (!key) {
    return base::Errorf("unable to get server key: %v", key.error());
  }
  auto clientCert = secretData(secrets_, config_.ClientCertSecretID);
  if (!clientCert) {
    return base::Errorf("unable to get client certificate: %v", clientCert.error());
  }
  // Also filled by position, with the key ahead of the certificate, the reverse of the order in
  // which they were fetched.
  auto creds = mtls::NewGRPCCredentials(
      {mtls::CredentialType::kServer, std::move(*key), std::move(*cert), std::move(*clientCert)});
  if (!creds) {
    return base::Errorf("unable to setup server credentials: %v", creds.error());
  }
  if (auto st = l->Build(server_, creds->server); !st) {
    return base::Errorf("unable to setup server credentials: %v", st.error());
  }
  grpcListener_ = std::move(l);
  return base::Ok();
}

base::Status NetController::Wait(const base::Context&) {
  return wait(started_ ? grpcListener_.get() : nullptr,
              "quorvessactl API server is not initialized");
}

// Does nothing before a successful Start. The listener object is kept, so Address and Wait can
// still be called afterwards.
base::Status NetController::Close() {
  if (grpcListener_) {
    grpcListener_->Stop();
  }
  return base::Ok();
}

std::string NetController::Address() const { return grpcListener_ ? grpcListener_->address() : ""; }

UnixController::UnixController(std::shared_ptr<APIServer> server, std::string socketPath)
    : server_(std::move(server)), socketPath_(std::move(socketPath)) {}

// Unlike NetController's, this destructor must call Close: destroying the listener closes the
// socket but would leave its file behind.
UnixController::~UnixController() { (void)Close(); }

base::Status UnixController::Start(const base::Context&) {
  started_ = true;
  auto fd = base::ListenUnixPrivate(socketPath_, "socket");
  if (!fd) {
    return base::Errorf("failed to listen on %q: %v", socketPath_, fd.error());
  }
  auto l = std::make_unique<listener>(*fd, socketPath_, true);
  struct stat st {};
  // Remembers which file is ours. If stat fails, 0 is kept and Close will leave the path alone.
  inode_ = stat(socketPath_.c_str(), &st) == 0 ? st.st_ino : 0;
  if (auto st = l->Build(server_, grpc::InsecureServerCredentials()); !st) {
    // Close acts only once grpcListener_ is set, so a failed build has to remove the socket file
    // here; the descriptor is released with `l`.
    unlink(socketPath_.c_str());
    return st;
  }
  grpcListener_ = std::move(l);
  return base::Ok();
}

base::Status UnixController::Wait(const base::Context&) {
  return wait(started_ ? grpcListener_.get() : nullptr,
              "quorvessactl API server on socket is not initialized");
}

base::Status UnixController::Close() {
  if (grpcListener_) {
    grpcListener_->Stop();
    // As a closed listener does, the socket file goes with it; only our own, as a later task
    // may have taken the path since.
    struct stat st {};
    // Say the socket was created as inode 41: if the path now leads to inode 57, another task has
    // replaced it and the file stays.
    if (inode_ != 0 && stat(socketPath_.c_str(), &st) == 0 && st.st_ino == inode_) {
      unlink(socketPath_.c_str());
    }
    // Makes a second Close skip the removal.
    inode_ = 0;
  }
  return base::Ok();
}

}  // namespace quorvessa::quorvessactl
