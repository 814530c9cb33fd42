/*
 * Builds the two ends of a mutual TLS link between nodes from one node's PEM data, and reads the
 * caller's identity back from its certificate. NodeServerCredentials makes the handshake verify
 * the client certificate; CallerNode, called inside a handler, builds on that and adds the checks
 * of cluster and role that TLS does not make.
 */
#include "platform/orchestrator/credentials.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>

#include "platform/orchestrator/ca.h"

namespace qvorch {

std::shared_ptr<grpc::ServerCredentials> NodeServerCredentials(const NodeCredentials& self) {
  grpc::SslServerCredentialsOptions o(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  o.pem_root_certs = self.CAPEM;
  o.pem_key_cert_pairs.push_back({self.KeyPEM, self.CertPEM});
  return grpc::SslServerCredentials(o);
}

std::shared_ptr<grpc::ChannelCredentials> NodeChannelCredentials(const NodeCredentials& self) {
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = self.CAPEM;
  o.pem_cert_chain = self.CertPEM;
  o.pem_private_key = self.KeyPEM;
  return grpc::SslCredentials(o);
}

std::shared_ptr<grpc::Channel> DialNode(const std::string& addr, const NodeCredentials& self,
                                        v1::NodeRole serverRole) {
  grpc::ChannelArguments args;
  // The server's certificate is matched against the role name instead of the host in `addr`, so a
  // node may be dialled at whatever address it has.
  args.SetSslTargetNameOverride(std::string(RoleName(serverRole)));
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  return grpc::CreateCustomChannel(addr, NodeChannelCredentials(self), args);
}

std::optional<PeerNode> CallerNode(const grpc::ServerContext& ctx, const NodeCredentials& self) {
  std::shared_ptr<const grpc::AuthContext> auth = ctx.auth_context();
  if (!auth || !auth->IsPeerAuthenticated()) {
    return std::nullopt;
  }
  auto pem = auth->FindPropertyValues(GRPC_X509_PEM_CERT_PROPERTY_NAME);
  if (pem.empty()) {
    return std::nullopt;
  }
  auto info = ParseCertificate(std::string_view(pem.front().data(), pem.front().size()));
  // The certificate's organization holds the cluster ID; a mismatch gives no peer even when the
  // handshake succeeded.
  if (!info || info->CommonName.empty() || info->Organization != self.ClusterID) {
    return std::nullopt;
  }
  auto role = RoleFromName(info->OrganizationalUnit);
  if (!role) {
    return std::nullopt;
  }
  return PeerNode{info->CommonName, *role};
}

}  // namespace qvorch
