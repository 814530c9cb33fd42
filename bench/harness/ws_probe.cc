// The long-lived websocket of the swap benchmark.
//
//   bench_ws_probe serve             an echo server on a loopback port (printed on the first
//                                    line) until the process is ended
//   bench_ws_probe probe HOST:PORT SECONDS
//                                    dials ws://HOST:PORT/ws, sends a message every 100 ms for
//                                    SECONDS and checks each echo; prints "survived N" (exit 0)
//                                    or "broken after N: <error>" (exit 1)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/base/net.h"
#include "test/httptest/httptest.h"

namespace {

int Serve() {
  httptest::WebsocketEchoServer echo;
  std::string addr = echo.Addr();
  auto hostPort = base::net::SplitHostPort(addr);
  if (!hostPort) {
    std::fprintf(stderr, "%s\n", hostPort.error().Message().c_str());
    return 1;
  }
  std::printf("%.*s\n", static_cast<int>(hostPort->second.size()), hostPort->second.data());
  std::fflush(stdout);
  while (true) {
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

int Probe(const std::string& hostport, int seconds) {
  httptest::WebsocketClient ws;
  if (auto st = ws.Dial(hostport, "/ws"); !st) {
    std::printf("broken after 0: %s\n", st.error().Message().c_str());
    return 1;
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int n = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::string text = "message " + std::to_string(n);
    if (auto st = ws.SendText(text); !st) {
      std::printf("broken after %d: %s\n", n, st.error().Message().c_str());
      return 1;
    }
    auto echo = ws.Receive();
    if (!echo || *echo != text) {
      std::printf("broken after %d: %s\n", n,
                  echo ? ("wrong echo " + *echo).c_str() : echo.error().Message().c_str());
      return 1;
    }
    n++;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  (void)ws.CloseWith(1000, "done");
  std::printf("survived %d\n", n);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") {
    return Serve();
  }
  if (mode == "probe" && argc == 4) {
    return Probe(argv[2], std::atoi(argv[3]));
  }
  std::fprintf(stderr, "usage: bench_ws_probe serve | probe HOST:PORT SECONDS\n");
  return 2;
}
