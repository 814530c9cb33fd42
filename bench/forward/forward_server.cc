// The proxy side of the forwarder benchmark, assembled as an entry point assembles it: a
// listener with TCP keep-alive, the router with one frontend route, its round robin over the
// backend's servers and the streaming forwarder on a pooled transport.
// Usage: forward_server PORT WORKERS BACKEND_URL...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "druvel/forward/forward.h"
#include "druvel/roundrobin/round_robin.h"
#include "mux/mux.h"
#include "platform/http/server.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT WORKERS BACKEND_URL...\n", argv[0]);
    return 2;
  }
  http::TransportOptions to;
  to.MaxIdleConnsPerHost = 200;
  auto transport = http::Transport::New(to);
  if (!transport) {
    std::fprintf(stderr, "%s\n", transport.error().Message().c_str());
    return 1;
  }
  auto fwd = druvel::forward::Forwarder::New({
      druvel::forward::Stream(std::getenv("NOSTREAM") == nullptr),
      druvel::forward::PassHostHeader(true),
      druvel::forward::RoundTripper(*transport),
      druvel::forward::Rewriter(std::make_shared<druvel::forward::HeaderRewriter>(
          false, druvel::forward::Hostname())),
      druvel::forward::BufferPool(http::NewBufferPool()),
      druvel::forward::StreamingFlushInterval(base::Duration::zero()),
  });
  if (!fwd) {
    std::fprintf(stderr, "%s\n", fwd.error().Message().c_str());
    return 1;
  }
  auto rr = druvel::roundrobin::RoundRobin::New(*fwd);
  for (int i = 3; i < argc; ++i) {
    auto u = http::Parse(argv[i]);
    if (!u) {
      std::fprintf(stderr, "%s\n", u.error().Message().c_str());
      return 1;
    }
    if (auto st = (*rr)->UpsertServer(*u, {druvel::roundrobin::Weight(1)}); !st) {
      std::fprintf(stderr, "%s\n", st.error().Message().c_str());
      return 1;
    }
  }
  auto router = mux::NewRouter();
  router->NewRoute()->PathPrefix("/")->Handler(*rr);

  http::Server srv;
  srv.Workers = std::atoi(argv[2]);
  srv.Handler = router;
  srv.IdleTimeout = std::chrono::seconds(180);
  auto l = http::Listen(std::string("127.0.0.1:") + argv[1]);
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }
  auto st = srv.Serve(http::KeepAliveListener(*l, std::chrono::seconds(180)));
  std::fprintf(stderr, "%s\n", st ? "stopped" : st.error().Message().c_str());
  return 0;
}
