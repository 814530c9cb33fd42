// The cluster port: the one gRPC server of a manager that other nodes call (the join service,
// dispatcher links, manager-to-manager calls), with TLS from the cluster CA. A client
// certificate is requested and, when one comes, verified; before any handler runs, a call
// whose certificate belongs to another cluster or to a removed node is refused. Handlers then
// say who may call them with AuthorizeCall. DialManager is the client side.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/grpcserve/grpcserve.h"
#include "platform/orchestrator/proto/records.pb.h"

namespace grpc {
class Channel;
class ServerContext;
class Service;
class Status;
}  // namespace grpc

namespace qvorch {

// What a node proves about itself: its certificate and key, and the CA of its cluster.
struct NodeCredentials {
  std::string NodeID;
  std::string ClusterID;
  v1::NodeRole Role = v1::WORKER;
  std::string CertPEM;
  std::string KeyPEM;
  std::string CAPEM;
};

// The IDs of the cluster record's removed list, as the cluster port last saw them.
class RemovedNodes {
 public:
  bool Contains(const std::string& id) const;
  void Set(std::set<std::string, std::less<>> ids);

 private:
  mutable std::shared_mutex mutex_;
  std::set<std::string, std::less<>> ids_;
};

// How every manager refuses the calls of a node on the removed list. The node itself learns
// from it that it is out of the cluster for good.
std::string RemovedFromCluster(std::string_view nodeID);

struct ClusterPortOptions {
  std::string ListenAddr;  // "ip:port"; port 0 picks one
  std::string ClusterID;
  // PEM files, read again while the server runs, so that a renewed certificate is served
  // without a restart.
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;
  base::Duration CertificateRefresh = std::chrono::seconds(60);
  std::shared_ptr<const RemovedNodes> Removed;
  int MaxMessageBytes = 64 << 20;
  grpcserve::HandshakeLimits Handshake;
};

class ClusterPort {
 public:
  // Starts serving `services` (which must outlive the port).
  static base::Result<std::unique_ptr<ClusterPort>> Start(ClusterPortOptions options,
                                                          std::vector<grpc::Service*> services);
  ~ClusterPort();  // stops at once
  ClusterPort(const ClusterPort&) = delete;
  ClusterPort& operator=(const ClusterPort&) = delete;

  int Port() const;
  // Refuses new calls and waits for running ones until `grace` passes, then cancels them.
  void Stop(base::Duration grace);

  struct Impl;

 private:
  explicit ClusterPort(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A caller, as its certificate names it.
struct PeerNode {
  std::string NodeID;
  v1::NodeRole Role = v1::WORKER;
};

enum class Callers {
  kAnyone,    // with or without a certificate
  kNodes,     // any node of the cluster
  kManagers,  // managers only
};

// The caller of a handler on the cluster port, none for a caller without a certificate.
// UNAUTHENTICATED when the call needs a certificate and came without, PERMISSION_DENIED for a
// worker calling what only managers may.
base::Result<std::optional<PeerNode>> AuthorizeCall(const grpc::ServerContext& ctx, Callers who);

// A channel to a manager's cluster port that trusts only `caPEM` and checks that the server
// holds a manager certificate; with `self`, the node's own certificate goes along.
std::shared_ptr<grpc::Channel> DialManager(const std::string& addr, const std::string& caPEM,
                                           const NodeCredentials* self);

// The status of a handler's error, and the error of a call's status (codes kept).
grpc::Status ToGRPCStatus(const base::Error& err);
base::Error FromGRPCStatus(const grpc::Status& status);

}  // namespace qvorch
