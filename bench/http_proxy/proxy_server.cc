// The reverse proxy for the benchmark: our server with a ReverseProxy to one backend, as the
// forwarder runs it (pooled keep-alive connections per worker, 32 KiB copy buffers).
// Usage: proxy_server PORT BACKEND_URL WORKERS [FLUSH_INTERVAL_MS]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/http/proxy/reverse_proxy.h"
#include "platform/http/server/server.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT BACKEND_URL WORKERS [FLUSH_INTERVAL_MS]\n", argv[0]);
    return 2;
  }
  auto target = http::Parse(argv[2]);
  if (!target) {
    std::fprintf(stderr, "%s\n", target.error().Message().c_str());
    return 2;
  }
  auto proxy = std::make_shared<http::ReverseProxy>();
  proxy->Director = [t = *target](http::Request& out) {
    out.MutableURL().Scheme = t.Scheme;
    out.MutableURL().Host = t.Host;
  };
  http::TransportOptions o;
  o.MaxIdleConnsPerHost = 256;
  proxy->Transport = *http::Transport::New(o);
  if (argc > 4) {
    proxy->FlushInterval = std::chrono::milliseconds(std::atoi(argv[4]));
  }
  http::Server srv;
  srv.Workers = std::atoi(argv[3]);
  srv.Handler = proxy;
  auto l = http::Listen(std::string("127.0.0.1:") + argv[1]);
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }
  auto st = srv.Serve(*l);
  std::fprintf(stderr, "%s\n", st ? "stopped" : st.error().Message().c_str());
  return 0;
}
