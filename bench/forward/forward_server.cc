// The proxy side of the forwarder benchmark: a listener with TCP keep-alive in front of the
// router, round robin and forwarder of stack.h. With H2C set in the environment it also serves
// cleartext HTTP/2 (prior knowledge or upgrade) on the same port, as an entry point does;
// H2_HEADER_TABLE_SIZE sets the HPACK table of its answers (HTTP2Options::HeaderTableSize) and
// H2_PROVOKED_RESET_BURST the resets a client may provoke (HTTP2Options::ProvokedResetBurst).
// SIGINT and SIGTERM close the server and end the process normally (an instrumented build writes
// its profile then).
// Usage: forward_server PORT WORKERS BACKEND_URL...
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/forward/stack.h"
#include "korvane/h2c/h2c.h"
#include "platform/base/signal.h"
#include "platform/http/server/server.h"

int main(int argc, char** argv) {
  base::SetupSignals();
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT WORKERS BACKEND_URL...\n", argv[0]);
    return 2;
  }
  auto handler = bench::ForwardStack(std::vector<std::string>(argv + 3, argv + argc));
  if (!handler) {
    std::fprintf(stderr, "%s\n", handler.error().Message().c_str());
    return 1;
  }
  http::Server srv;
  srv.Workers = std::atoi(argv[2]);
  srv.Handler =
      std::getenv("H2C") != nullptr ? korvane::h2c::NewH2CHandler(srv, *handler) : *handler;
  srv.IdleTimeout = std::chrono::seconds(180);
  if (const char* table = std::getenv("H2_HEADER_TABLE_SIZE")) {
    srv.HTTP2.HeaderTableSize = static_cast<uint32_t>(std::atoi(table));
  }
  if (const char* burst = std::getenv("H2_PROVOKED_RESET_BURST")) {
    srv.HTTP2.ProvokedResetBurst = static_cast<uint32_t>(std::atoi(burst));
  }
  auto l = http::Listen(std::string("127.0.0.1:") + argv[1]);
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }
  base::Chan<int> stop(1);
  base::NotifySignals(stop, {SIGINT, SIGTERM});
  std::jthread closer([&] {
    if (stop.Recv()) {
      (void)srv.Close();
    }
  });
  auto st = srv.Serve(http::KeepAliveListener(*l, std::chrono::seconds(180)));
  base::StopNotifySignals(stop);
  stop.Close();
  std::fprintf(stderr, "%s\n", st ? "stopped" : st.error().Message().c_str());
  return 0;
}
