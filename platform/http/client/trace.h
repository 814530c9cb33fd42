// Client trace: hooks the client transport calls while it sends one request, carried in the
// request's context. The retry middleware uses them to learn whether a request reached a server.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace http {

struct GotConnInfo {
  bool Reused = false;   // taken from the idle pool (or a shared HTTP/2 connection)
  bool WasIdle = false;  // it was idle in the pool before this request
  std::chrono::nanoseconds IdleTime{0};
  std::string RemoteAddr;  // "ip:port" of the server (or proxy)
};

struct WroteRequestInfo {
  base::Status Err;  // the failure that ended writing, if any
};

// Every hook may be empty. Hooks run on the executor of the request, in the order told here.
struct ClientTrace {
  std::function<void(const GotConnInfo&)> GotConn;
  // The request line and header fields have been written (flushed to the connection).
  std::function<void()> WroteHeaders;
  // The body has been written too (or writing failed).
  std::function<void(const WroteRequestInfo&)> WroteRequest;
  // A 100 Continue answer arrived.
  std::function<void()> Got100Continue;
};

// A context whose trace calls `trace`'s hooks first, then those of a trace already in `ctx`.
base::Context WithClientTrace(const base::Context& ctx, ClientTrace trace);
// The trace of a context, or null.
const ClientTrace* ContextClientTrace(const base::Context& ctx);

}  // namespace http
