// The control API (qvorch.v1.Control) of a manager, on a local unix socket: nodes, services,
// tasks, configs, secrets, the cluster record and the unlock key, served against the manager's
// own etcd member (nothing is forwarded). The node facade starts it on every manager; the
// system's cluster client reaches it with NewOrchestratorClient (control_client.h).
//
// The server speaks TLS with the manager's certificate (server name "qv-manager") and writes
// the root CA beside the socket, to "<socket>.ca.pem" (0644), so that a client that knows only
// the socket path can verify it. The socket is 0600, and only root and the server's own uid
// may call: the caller's uid is checked on every connection.
//
// Codes: NOT_FOUND for an absent object, ALREADY_EXISTS for a taken name, INVALID_ARGUMENT for
// a bad spec, FAILED_PRECONDITION "update out of sequence" for a stale version and for a node
// change that would break the cluster (the last manager, quorum), UNAVAILABLE "the cluster has
// no leader" without quorum. INTERNAL only for a stored object that cannot be read.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace qvorch {

class Manager;

// A config's or a secret's data is at most this long.
inline constexpr size_t kMaxDataBytes = 4 << 20;

// Where the server writes the root CA for the clients of `socketPath`.
std::string ControlCAPath(std::string_view socketPath);

struct ControlServerOptions {
  std::string SocketPath;
};

class ControlServer {
 public:
  // Listens on the socket, replacing a stale one: a socket file nobody answers on. Anything
  // else at the path (a file, a folder, a socket in use) is left alone and is an error.
  static base::Result<std::unique_ptr<ControlServer>> Start(Manager& manager,
                                                            ControlServerOptions options);
  ~ControlServer();  // Stop(0)
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  const std::string& SocketPath() const;
  // Refuses new connections, lets running calls end within `grace`, and removes the socket
  // and the CA file.
  void Stop(base::Duration grace);

  struct Impl;

 private:
  explicit ControlServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvorch
