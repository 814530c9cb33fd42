/*
 * Binds the API's eight unary methods to gRPC by hand. On the server side a call arrives under its
 * path, is decoded by gRPC's method handler and goes through a member pointer to the shared
 * APIServer; on the client side each method passes its index to one blocking call helper. Both
 * sides take their paths from a single table, so an index must mean the same method in each. The
 * remaining functions raise the message limits and render a status as text.
 */
#include "pkg/api/quorvessactl/service.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>

#include "platform/base/fmt.h"

namespace quorvessa::quorvessactl {

namespace {

using grpc::internal::RpcMethod;
using Message = google::protobuf::MessageLite;

// The position is the index used by add and call below, so an entry moved here must be moved in
// both classes. The strings are static because gRPC's method objects keep the pointer.
constexpr const char* kMethods[] = {
    "/API/Deploy",           "/API/Backup",
    "/API/Restore",          "/API/ListNodes",
    "/API/ListACMEAccounts", "/API/UseACMEAccount",
    "/API/AddACMEAccount",   "/API/AddACMECertificate",
};

// Registers its methods in the constructor, so the service is complete before it can be handed to
// a server builder.
class apiService final : public grpc::Service {
 public:
  explicit apiService(std::shared_ptr<APIServer> server) : server_(std::move(server)) {
    add<::DeployRequest, Empty>(0, &APIServer::Deploy);
    add<::BackupRequest, ::BackupResponse>(1, &APIServer::Backup);
    add<::RestoreRequest, Empty>(2, &APIServer::Restore);
    add<Empty, ::ListNodesResponse>(3, &APIServer::ListNodes);
    add<Empty, ::ListACMEAccountsResponse>(4, &APIServer::ListACMEAccounts);
    add<::UseACMEAccountRequest, Empty>(5, &APIServer::UseACMEAccount);
    add<::AddACMEAccountRequest, Empty>(6, &APIServer::AddACMEAccount);
    add<::AddACMECertificateRequest, Empty>(7, &APIServer::AddACMECertificate);
  }

 private:
  template <class Req, class Resp>
  using Op = grpc::Status (APIServer::*)(const base::Context&, const Req&, Resp*);

  // Req and Resp are given explicitly by the caller and must fit the handler's signature, or the
  // member pointer does not convert. The base Service takes over the method object, which in turn
  // owns its handler, so nothing is deleted here.
  template <class Req, class Resp>
  void add(int index, Op<Req, Resp> op) {
    AddMethod(new grpc::internal::RpcServiceMethod(
        kMethods[index], RpcMethod::NORMAL_RPC,
        new grpc::internal::RpcMethodHandler<apiService, Req, Resp, Message, Message>(
            [op](apiService* self, grpc::ServerContext*, const Req* req, Resp* resp) {
              // The handler runs with a background context, and the status it returns becomes the
              // status of the call.
              return ((*self->server_).*op)(base::Background(), *req, resp);
            },
            this)));
  }

  std::shared_ptr<APIServer> server_;
};

// Keeps one prepared method per path and reuses it for each call.
class apiClient final : public APIClient {
 public:
  explicit apiClient(std::shared_ptr<grpc::Channel> channel) : channel_(std::move(channel)) {
    // Filled in table order, so methods_[i] stands for kMethods[i].
    for (const char* name : kMethods) {
      methods_.emplace_back(name, RpcMethod::NORMAL_RPC, channel_);
    }
  }

  grpc::Status Deploy(grpc::ClientContext* ctx, const ::DeployRequest& req, Empty* resp) override {
    return call(0, ctx, req, resp);
  }
  grpc::Status Backup(grpc::ClientContext* ctx, const ::BackupRequest& req,
                      ::BackupResponse* resp) override {
    return call(1, ctx, req, resp);
  }
  grpc::Status Restore(grpc::ClientContext* ctx, const ::RestoreRequest& req,
                       Empty* resp) override {
    return call(2, ctx, req, resp);
  }
  grpc::Status ListNodes(grpc::ClientContext* ctx, const Empty& req,
                         ::ListNodesResponse* resp) override {
    return call(3, ctx, req, resp);
  }
  grpc::Status ListACMEAccounts(grpc::ClientContext* ctx, const Empty& req,
                                ::ListACMEAccountsResponse* resp) override {
    return call(4, ctx, req, resp);
  }
  grpc::Status UseACMEAccount(grpc::ClientContext* ctx, const ::UseACMEAccountRequest& req,
                              Empty* resp) override {
    return call(5, ctx, req, resp);
  }
  grpc::Status AddACMEAccount(grpc::ClientContext* ctx, const ::AddACMEAccountRequest& req,
                              Empty* resp) override {
    return call(6, ctx, req, resp);
  }
  grpc::Status AddACMECertificate(grpc::ClientContext* ctx, const ::AddACMECertificateRequest& req,
                                  Empty* resp) override {
    return call(7, ctx, req, resp);
  }

 private:
  // Blocks until the call ends. A ClientContext serves a single call, so the caller brings a new
  // one each time.
  template <class Req, class Resp>
  grpc::Status call(int index, grpc::ClientContext* ctx, const Req& req, Resp* resp) {
    return ::grpc::internal::BlockingUnaryCall<Req, Resp, Message, Message>(
        channel_.get(), methods_[index], ctx, req, resp);
  }

  // Held for the client's lifetime, as call passes on only the raw pointer.
  std::shared_ptr<grpc::Channel> channel_;
  std::vector<RpcMethod> methods_;
};

// Indexed by the numeric gRPC status code, 0 to 16: 13 gives "Internal".
constexpr const char* kCodeNames[] = {
    "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated",
};

}  // namespace

std::unique_ptr<grpc::Service> NewAPIService(std::shared_ptr<APIServer> server) {
  return std::make_unique<apiService>(std::move(server));
}

std::unique_ptr<APIClient> NewAPIClient(std::shared_ptr<grpc::Channel> channel) {
  return std::make_unique<apiClient>(std::move(channel));
}

// Works on the arguments in place, so it has to run before the channel is created from them.
void RaiseMessageLimits(grpc::ChannelArguments& args) {
  args.SetMaxReceiveMessageSize(kMaxMessageSize);
  args.SetMaxSendMessageSize(kMaxMessageSize);
}

std::string StatusText(const grpc::Status& st) {
  // Codes outside the table are printed as numbers, 17 as "Code(17)"; a negative one wraps to a
  // large value here and fails the bounds check too.
  auto code = static_cast<size_t>(st.error_code());
  std::string name =
      code < std::size(kCodeNames) ? kCodeNames[code] : base::Sprintf("Code(%d)", code);
  return base::Sprintf("rpc error: code = %s desc = %s", name, st.error_message());
}

}  // namespace quorvessa::quorvessactl
