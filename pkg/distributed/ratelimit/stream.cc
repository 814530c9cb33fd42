/*
 * Puts both ends of the rate-limit stream on gRPC, with the method registered and dialled by hand
 * rather than through a generated stub. On the data node, apiService checks the caller, wraps the
 * call in a serverStream and lets the Server's pump run on it until the pump returns. On the
 * control node, clientStream opens the same method and sees questions as its incoming messages.
 * The roles are thus turned round: the gRPC server asks and the gRPC client answers.
 */
#include "pkg/distributed/ratelimit/stream.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>

#include "pkg/distributed/ratelimit/api.pb.h"
#include "platform/base/fmt.h"

namespace quorvessa::ratelimit {

namespace {

// Both the registration in apiService and the dial in clientStream use this path; if the two
// differed, the call would find no method.
constexpr char kConnectMethod[] = "/API/Connect";

// The data node's end of one stream, over the call's reader-writer.
class serverStream final : public ConnectServer {
 public:
  explicit serverStream(grpc::ServerReaderWriter<::ConsumeRequest, ::ConsumeResponse>* rw)
      : rw_(rw) {}
  // The leading :: picks the protobuf message; the plain name is this namespace's struct, so each
  // field is copied by hand and a new field needs a line here and in the client's Recv.
  base::Status Send(const ConsumeRequest& req) override {
    ::ConsumeRequest m;
    m.set_source(req.source);
    m.set_frontend(req.frontend);
    if (!rw_->Write(m)) {
      return base::NewError("transport is closing");
    }
    return base::Ok();
  }
  base::Result<ConsumeResponse> Recv() override {
    ::ConsumeResponse m;
    if (!rw_->Read(&m)) {
      // Read gives only a bool, so a client that finished writing and a broken call look alike.
      // Either way the pump answers its waiting question with an empty verdict and ends.
      return base::NewError("EOF");
    }
    return ConsumeResponse{m.error()};
  }

 private:
  grpc::ServerReaderWriter<::ConsumeRequest, ::ConsumeResponse>* rw_;
};

class apiService final : public grpc::Service {
 public:
  apiService(std::shared_ptr<Server> server, CallerCheck allowed, base::Chan<bool> stop)
      : server_(std::move(server)), allowed_(std::move(allowed)), stop_(std::move(stop)) {
    // The service takes ownership of the method object. The handler keeps a bare `this`, so the
    // service must outlive the calls it serves.
    AddMethod(new grpc::internal::RpcServiceMethod(
        kConnectMethod, grpc::internal::RpcMethod::BIDI_STREAMING,
        new grpc::internal::BidiStreamingHandler<apiService, ::ConsumeResponse, ::ConsumeRequest>(
            [](apiService* self, grpc::ServerContext* ctx,
               grpc::ServerReaderWriter<::ConsumeRequest, ::ConsumeResponse>* rw) {
              return self->connect(ctx, rw);
            },
            this)));
  }

 private:
  grpc::Status connect(grpc::ServerContext* ctx,
                       grpc::ServerReaderWriter<::ConsumeRequest, ::ConsumeResponse>* rw) {
    // An empty check admits every caller. A refused one is turned away before the pump starts, so
    // it takes no question from the Server.
    if (allowed_ && !allowed_(*ctx)) {
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "caller is not a control node");
    }
    serverStream stream(rw);
    // Blocks for the life of the stream, holding the handler's thread; returning from here ends
    // the call.
    if (auto st = server_->Connect(stream, stop_); !st) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, st.error().Message());
    }
    return grpc::Status::OK;
  }

  std::shared_ptr<Server> server_;
  CallerCheck allowed_;
  base::Chan<bool> stop_;
};

class clientStream final : public ConnectStream {
 public:
  explicit clientStream(std::shared_ptr<grpc::Channel> channel)
      : channel_(std::move(channel)),
        method_(kConnectMethod, grpc::internal::RpcMethod::BIDI_STREAMING, channel_),
        rw_(grpc::internal::ClientReaderWriterFactory<::ConsumeResponse, ::ConsumeRequest>::Create(
            channel_.get(), method_, &ctx_)) {}
  ~clientStream() override { Close(); }

  base::Result<ConsumeRequest> Recv() override {
    ::ConsumeRequest m;
    if (!rw_->Read(&m)) {
      // Finish fetches the call's final status once no more messages come. A refused caller, for
      // example, yields "rpc error: code = 7 desc = caller is not a control node".
      grpc::Status st = rw_->Finish();
      if (st.ok()) {
        return base::NewError("EOF");
      }
      return base::Errorf("rpc error: code = %d desc = %s", static_cast<int>(st.error_code()),
                          st.error_message());
    }
    return ConsumeRequest{m.source(), m.frontend()};
  }
  base::Status Send(const ConsumeResponse& resp) override {
    ::ConsumeResponse m;
    m.set_error(resp.error);
    if (!rw_->Write(m)) {
      return base::NewError("transport is closing");
    }
    return base::Ok();
  }
  // May be called from another thread while Recv is blocked: the pending Read then fails.
  void Close() override { ctx_.TryCancel(); }

 private:
  // The order of these members matters: method_ is built from channel_, and rw_ from channel_,
  // method_ and ctx_. Destruction runs in reverse, so rw_ goes before what it uses.
  std::shared_ptr<grpc::Channel> channel_;
  grpc::ClientContext ctx_;
  grpc::internal::RpcMethod method_;
  std::unique_ptr<grpc::ClientReaderWriter<::ConsumeResponse, ::ConsumeRequest>> rw_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewAPIService(std::shared_ptr<Server> server, CallerCheck allowed,
                                             base::Chan<bool> stop) {
  return std::make_unique<apiService>(std::move(server), std::move(allowed), std::move(stop));
}

base::Result<std::unique_ptr<ConnectStream>> Connect(std::shared_ptr<grpc::Channel> channel) {
  // Only a null channel fails here. A refused caller still gets a stream object and learns of the
  // refusal from its first Recv.
  if (!channel) {
    return base::NewError("no channel");
  }
  return std::unique_ptr<ConnectStream>(std::make_unique<clientStream>(std::move(channel)));
}

}  // namespace quorvessa::ratelimit
