/*
 * Translates deadlines between gRPC's wall-clock times and the contexts' steady clock, in both
 * directions. A caller's context bounds an outgoing call, and an incoming call's deadline bounds
 * its handler's context, which a polling thread also cancels when the caller leaves.
 */
#include "platform/orchestrator/rpc_internal.h"

#include <grpcpp/grpcpp.h>

namespace qvorch::rpc_internal {

using namespace std::chrono_literals;

void SetDeadline(grpc::ClientContext& cc, const base::Context& ctx, base::Duration limit) {
  auto steady = std::chrono::steady_clock::now() + limit;
  if (auto d = ctx.Deadline(); d && *d < steady) {
    steady = *d;
  }
  // gRPC is given a wall-clock time here, so the time left is carried over: 3 s left becomes the
  // system clock's now plus 3 s.
  cc.set_deadline(std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(
                      steady - std::chrono::steady_clock::now()));
}

HandlerContext::HandlerContext(grpc::ServerContext* sc, base::Duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto callDeadline = sc->deadline();
  // The maximum time means the call has no deadline, so `limit` alone counts.
  if (callDeadline != std::chrono::system_clock::time_point::max()) {
    auto left = callDeadline - std::chrono::system_clock::now();
    deadline = std::min(deadline, std::chrono::steady_clock::now() +
                                      std::chrono::duration_cast<base::Duration>(left));
  }
  auto [ctx, cancel] = base::WithDeadline(base::Background(), deadline);
  ctx_ = ctx;
  cancel_ = cancel;
  watch_ = std::thread([this, sc] {
    while (!ctx_.WaitFor(100ms)) {
      if (sc->IsCancelled()) {
        cancel_();
        return;
      }
    }
  });
}

HandlerContext::~HandlerContext() {
  // Cancelling first ends the watcher's wait, so the join is short; the thread uses `this` and
  // `sc` and must not outlive either.
  cancel_();
  watch_.join();
}

}  // namespace qvorch::rpc_internal
