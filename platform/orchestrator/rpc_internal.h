// What the layer's gRPC handlers and callers share: a handler's context, which ends when the
// caller goes away, and a client call's deadline.
#pragma once

#include <thread>

#include "platform/base/context.h"
#include "platform/base/duration.h"

namespace grpc {
class ClientContext;
class ServerContext;
}  // namespace grpc

namespace qvorch::rpc_internal {

// The call's deadline: the context's, but no later than `limit` from now.
void SetDeadline(grpc::ClientContext& cc, const base::Context& ctx, base::Duration limit);

// A context for a handler that ends when the caller goes away, the call's deadline passes or
// `limit` has run out. The sync server tells about a caller that left only when asked.
class HandlerContext {
 public:
  HandlerContext(grpc::ServerContext* sc, base::Duration limit);
  ~HandlerContext();
  HandlerContext(const HandlerContext&) = delete;
  HandlerContext& operator=(const HandlerContext&) = delete;

  const base::Context& ctx() const { return ctx_; }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread watch_;
};

}  // namespace qvorch::rpc_internal
