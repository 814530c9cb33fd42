// The service "API" of the control API, written by hand over the generated messages: the server
// side's method table around an APIServer, and the client side's eight calls over a channel.
// Heavy gRPC headers stay in service.cc.
#pragma once

#include <climits>
#include <memory>

#include "pkg/api/quorvessactl/server.h"

namespace grpc {
class Channel;
class ChannelArguments;
class ClientContext;
class Service;
}  // namespace grpc

namespace quorvessa::quorvessactl {

// Both ends raise the message limits to this in both directions, so that whole backup archives
// travel in one message.
inline constexpr int kMaxMessageSize = INT_MAX;

// The methods "/API/Deploy" ... "/API/AddACMECertificate", each handing its call to `server`.
std::unique_ptr<grpc::Service> NewAPIService(std::shared_ptr<APIServer> server);

// The client of the service; a call's options travel in its ClientContext.
class APIClient {
 public:
  virtual ~APIClient() = default;
  virtual grpc::Status Deploy(grpc::ClientContext* ctx, const ::DeployRequest& req,
                              Empty* resp) = 0;
  virtual grpc::Status Backup(grpc::ClientContext* ctx, const ::BackupRequest& req,
                              ::BackupResponse* resp) = 0;
  virtual grpc::Status Restore(grpc::ClientContext* ctx, const ::RestoreRequest& req,
                               Empty* resp) = 0;
  virtual grpc::Status ListNodes(grpc::ClientContext* ctx, const Empty& req,
                                 ::ListNodesResponse* resp) = 0;
  virtual grpc::Status ListACMEAccounts(grpc::ClientContext* ctx, const Empty& req,
                                        ::ListACMEAccountsResponse* resp) = 0;
  virtual grpc::Status UseACMEAccount(grpc::ClientContext* ctx, const ::UseACMEAccountRequest& req,
                                      Empty* resp) = 0;
  virtual grpc::Status AddACMEAccount(grpc::ClientContext* ctx, const ::AddACMEAccountRequest& req,
                                      Empty* resp) = 0;
  virtual grpc::Status AddACMECertificate(grpc::ClientContext* ctx,
                                          const ::AddACMECertificateRequest& req, Empty* resp) = 0;
};

std::unique_ptr<APIClient> NewAPIClient(std::shared_ptr<grpc::Channel> channel);

// Channel arguments with both message limits raised to kMaxMessageSize.
void RaiseMessageLimits(grpc::ChannelArguments& args);

// The text of a failed call's status: "rpc error: code = <name> desc = <message>".
std::string StatusText(const grpc::Status& st);

}  // namespace quorvessa::quorvessactl
