// The rate-limit stream over gRPC: the data node's service "/API/Connect" serving its Server, and
// the control node's dial of it. Heavy gRPC headers stay in stream.cc.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/distributed/ratelimit/ratelimit.h"

namespace grpc {
class Channel;
class Service;
class ServerContext;
}  // namespace grpc

namespace quorvessa::ratelimit {

// Whether a stream's caller may open it (on data nodes: a control node's certificate).
using CallerCheck = std::function<bool(const grpc::ServerContext&)>;

// The service "API" with its one method, handing each accepted stream to `server`'s pump; the
// pumps end once `stop` is closed.
std::unique_ptr<grpc::Service> NewAPIService(std::shared_ptr<Server> server, CallerCheck allowed,
                                             base::Chan<bool> stop = base::Chan<bool>::NilChan());

// The control node's end of one stream.
class ConnectStream {
 public:
  virtual ~ConnectStream() = default;
  virtual base::Result<ConsumeRequest> Recv() = 0;
  virtual base::Status Send(const ConsumeResponse& resp) = 0;
  // Ends the stream and its call; a blocked Recv returns.
  virtual void Close() = 0;
};

// Opens "/API/Connect" on `channel`.
base::Result<std::unique_ptr<ConnectStream>> Connect(std::shared_ptr<grpc::Channel> channel);

}  // namespace quorvessa::ratelimit
