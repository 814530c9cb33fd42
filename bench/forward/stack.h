// The proxy side of the forwarder benchmarks, assembled as an entry point assembles it: the
// router with one frontend route, its round robin over the backend's servers and the streaming
// forwarder on a pooled transport.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "druvel/forward/forward.h"
#include "druvel/roundrobin/round_robin.h"
#include "mux/mux.h"

namespace bench {

// The router in front of the given backend URLs, or the error that stopped it. The pool keeps
// MAX_IDLE_CONNS idle connections to the backend (default 200): set it to at least the
// requests in flight to count the proxy without its pool's dials.
inline base::Result<http::HandlerPtr> ForwardStack(const std::vector<std::string>& backends) {
  http::TransportOptions to;
  const char* maxIdle = std::getenv("MAX_IDLE_CONNS");
  to.MaxIdleConnsPerHost = maxIdle != nullptr ? std::atoi(maxIdle) : 200;
  auto transport = http::Transport::New(to);
  if (!transport) {
    return transport.error();
  }
  auto fwd = druvel::forward::Forwarder::New({
      druvel::forward::Stream(std::getenv("NOSTREAM") == nullptr),
      druvel::forward::PassHostHeader(true),
      druvel::forward::RoundTripper(*transport),
      druvel::forward::Rewriter(
          std::make_shared<druvel::forward::HeaderRewriter>(false, druvel::forward::Hostname())),
      druvel::forward::BufferPool(http::NewBufferPool()),
      druvel::forward::StreamingFlushInterval(base::Duration::zero()),
  });
  if (!fwd) {
    return fwd.error();
  }
  auto rr = druvel::roundrobin::RoundRobin::New(*fwd);
  if (!rr) {
    return rr.error();
  }
  for (const std::string& b : backends) {
    auto u = http::Parse(b);
    if (!u) {
      return u.error();
    }
    if (auto st = (*rr)->UpsertServer(*u, {druvel::roundrobin::Weight(1)}); !st) {
      return st.error();
    }
  }
  auto router = mux::NewRouter();
  router->NewRoute()->PathPrefix("/")->Handler(*rr);
  return http::HandlerPtr(router);
}

}  // namespace bench
