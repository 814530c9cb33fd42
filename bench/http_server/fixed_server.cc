// A fixed-response server for the benchmark: "hello world" to every request, HTTP/1.1 and
// cleartext HTTP/2 on one port. Usage: fixed_server PORT WORKERS
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "korvane/h2c/h2c.h"
#include "platform/http/server/server.h"

int main(int argc, char** argv) {
  // SIGUSR1 prints the heap in use (bench/idle reads it beside the resident memory).
  std::signal(SIGUSR1, [](int) {
    struct mallinfo2 mi = mallinfo2();
    std::fprintf(stderr, "heap in use: %zu\n", mi.uordblks + mi.hblkhd);
  });
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT WORKERS\n", argv[0]);
    return 2;
  }
  http::Server srv;
  srv.Workers = std::atoi(argv[2]);
  srv.Handler =
      http::HandlerFunc::New([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
        w.Header().Set("Content-Type", "text/plain");
        (void)co_await w.Write("hello world");
      });
  auto l = http::Listen(std::string("127.0.0.1:") + argv[1]);
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }
  korvane::h2c::Server h2c(srv);
  auto st = h2c.Serve(*l);
  std::fprintf(stderr, "%s\n", st ? "stopped" : st.error().Message().c_str());
  return 0;
}
