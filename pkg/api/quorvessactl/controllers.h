// The control API's serving tasks: two global services placed on control nodes, one serving
// the API on TCP with mutual TLS from three cluster secrets, one on a unix socket for the
// command line of the same machine; and their controllers, which listen, serve the node's one
// APIServer and stop when closed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/api/core/quorvessa.h"
#include "pkg/api/quorvessactl/server.h"
#include "platform/orchestrator/executor.h"
#include "platform/reflect/reflect.h"

namespace quorvessa::quorvessactl {

namespace v1 = qvorch::v1;

inline constexpr std::string_view kNetServiceName = "quorvessa-quorvessactlapi-net-service";
inline constexpr std::string_view kUnixServiceName = "quorvessa-quorvessactlapi-unix-service";
inline constexpr std::string_view kNetTaskKind = "quorvessa-quorvessactlapi-net-task";
inline constexpr std::string_view kUnixTaskKind = "quorvessa-quorvessactlapi-unix-task";

// The net task's payload; all four keys are written, empty ones too.
struct NetServiceConfig {
  std::string Addr;  // ":55055" by default
  std::string ServerCertSecretID;
  std::string ServerKeySecretID;
  std::string ClientCertSecretID;
  bool operator==(const NetServiceConfig&) const = default;
};
REFLECT(NetServiceConfig, "quorvessactl.NetServiceConfig", REFLECT_FIELD(Addr),
        REFLECT_FIELD(ServerCertSecretID), REFLECT_FIELD(ServerKeySecretID),
        REFLECT_FIELD(ClientCertSecretID));

class serviceScheduler {
 public:
  virtual ~serviceScheduler() = default;
  virtual base::Result<std::string> CreateGlobalService(v1::ServiceSpec spec) = 0;
};

// The cluster facade as the scheduler.
std::unique_ptr<serviceScheduler> NewFacadeScheduler(core::Quorvessa& q);

// The services' IDs, as the scheduler gives them.
base::Result<std::string> ScheduleNetService(serviceScheduler& s, const std::string& addr,
                                             const std::string& serverCertSecretID,
                                             const std::string& serverKeySecretID,
                                             const std::string& clientCertSecretID);
base::Result<std::string> ScheduleUnixService(serviceScheduler& s, const std::string& socketPath);

base::Result<NetServiceConfig> ConfigFromPayload(std::string_view payload);

class listener;

// The slots both controllers leave empty.
class apiController : public qvorch::exec::Controller {
 public:
  base::Status Prepare(const base::Context&) override { return base::Ok(); }
  base::Status Update(const base::Context&, const v1::Task&) override { return base::Ok(); }
  // A task that is to stop stops serving at once: Wait ends only with Close, and the task
  // runner would otherwise wait out its whole shutdown grace for it on every stop of a node.
  base::Status Shutdown(const base::Context&) override { return Close(); }
  base::Status Terminate(const base::Context&) override { return base::Ok(); }
  base::Status Remove(const base::Context&) override { return base::Ok(); }
};

// Serves on TCP with mutual TLS; the three secrets are read by ID from the node's delivered
// secrets when the task starts.
class NetController final : public apiController {
 public:
  NetController(NetServiceConfig config, std::shared_ptr<APIServer> server,
                const qvorch::exec::SecretGetter* secrets);
  ~NetController() override;

  base::Status Start(const base::Context& ctx) override;
  base::Status Wait(const base::Context& ctx) override;
  // Stops serving at once; Wait returns.
  base::Status Close() override;

  // The bound address ("127.0.0.1:41234") once started.
  std::string Address() const;

 private:
  bool started_ = false;
  NetServiceConfig config_;
  std::shared_ptr<APIServer> server_;
  const qvorch::exec::SecretGetter* secrets_;
  std::unique_ptr<listener> grpcListener_;
};

// Serves on a unix socket without transport security. The socket is made 0600 and answers
// only root and the process's own uid; a socket file that nobody serves any more (left by a
// node that crashed) is replaced.
class UnixController final : public apiController {
 public:
  UnixController(std::shared_ptr<APIServer> server, std::string socketPath);
  ~UnixController() override;

  base::Status Start(const base::Context& ctx) override;
  base::Status Wait(const base::Context& ctx) override;
  // Stops serving at once and removes the socket file; Wait returns.
  base::Status Close() override;

 private:
  bool started_ = false;
  std::shared_ptr<APIServer> server_;
  std::string socketPath_;
  std::unique_ptr<listener> grpcListener_;
  uint64_t inode_ = 0;  // of the socket file this controller made
};

}  // namespace quorvessa::quorvessactl
