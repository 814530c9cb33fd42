// The node's credentials for the program's own links between nodes: an executor that also
// implements CredentialsConsumer is given the node's certificate, key and root CA before the
// first task runs and again after each renewal. The helpers build gRPC credentials from them
// (mutual TLS against the cluster CA) and tell the role of the node at the other end of a call.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/orchestrator/clusterport.h"

namespace grpc {
class ChannelCredentials;
class ServerCredentials;
}  // namespace grpc

namespace qvorch {

class CredentialsConsumer {
 public:
  virtual ~CredentialsConsumer() = default;
  virtual void SetNodeCredentials(std::shared_ptr<const NodeCredentials> credentials) = 0;
};

// A server that presents the node's certificate and requires a client certificate signed by
// the cluster CA.
std::shared_ptr<grpc::ServerCredentials> NodeServerCredentials(const NodeCredentials& self);
// A client that presents the node's certificate and trusts only the cluster CA.
std::shared_ptr<grpc::ChannelCredentials> NodeChannelCredentials(const NodeCredentials& self);
// A channel to another node's server at `addr` that checks that the server's certificate is
// one of a node of `serverRole` (every node certificate names its role).
std::shared_ptr<grpc::Channel> DialNode(const std::string& addr, const NodeCredentials& self,
                                        v1::NodeRole serverRole);

// The node at the other end of a call on a server built with NodeServerCredentials, as its
// verified certificate names it; none when the call came without a node's certificate or from
// another cluster.
std::optional<PeerNode> CallerNode(const grpc::ServerContext& ctx, const NodeCredentials& self);

}  // namespace qvorch
