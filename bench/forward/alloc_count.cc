// Heap allocations per proxied GET: the forwarder stack of stack.h on one worker, driven over
// one keep-alive connection by a client in this process that allocates nothing per request;
// every heap allocation of the process is counted. Prints the allocations (and bytes) per request
// after a warm-up. Usage: alloc_count BACKEND_URL [REQUESTS [CONNECTIONS]]: each round sends
// one GET on every connection before reading the answers, so that CONNECTIONS requests are in
// flight at once (as a load generator keeps them).
#include <arpa/inet.h>
#include <execinfo.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench/forward/stack.h"
#include "platform/http/server/server.h"

namespace {
std::atomic<uint64_t> gAllocs{0};
std::atomic<uint64_t> gBytes{0};
// ALLOC_TRACE=N prints the call stacks of the first N allocations of the measured requests.
std::atomic<int> gTrace{0};

void Trace(size_t n) {
  if (gTrace.load(std::memory_order_relaxed) <= 0) {
    return;
  }
  if (gTrace.fetch_sub(1) <= 0) {
    return;
  }
  void* frames[24];
  int depth = ::backtrace(frames, 24);
  char line[64];
  int len = std::snprintf(line, sizeof line, "--- %zu bytes\n", n);
  (void)!::write(2, line, static_cast<size_t>(len));
  ::backtrace_symbols_fd(frames, depth, 2);
}
}  // namespace

// Every heap allocation goes through these (operator new and Asio's aligned frames included):
// counting here sees the libraries' own too.
extern "C" void* __libc_malloc(size_t n);
extern "C" void* __libc_calloc(size_t n, size_t m);
extern "C" void* __libc_realloc(void* p, size_t n);
extern "C" void* malloc(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  gBytes.fetch_add(n, std::memory_order_relaxed);
  Trace(n);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  gBytes.fetch_add(n * m, std::memory_order_relaxed);
  Trace(n * m);
  return __libc_calloc(n, m);
}
extern "C" void* __libc_memalign(size_t align, size_t n);
extern "C" void* aligned_alloc(size_t align, size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  gBytes.fetch_add(n, std::memory_order_relaxed);
  Trace(n);
  return __libc_memalign(align, n);
}
extern "C" void* memalign(size_t align, size_t n) { return aligned_alloc(align, n); }
extern "C" int posix_memalign(void** out, size_t align, size_t n) {
  *out = aligned_alloc(align, n);
  return *out == nullptr ? ENOMEM : 0;
}
extern "C" void* realloc(void* p, size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  gBytes.fetch_add(n, std::memory_order_relaxed);
  Trace(n);
  return __libc_realloc(p, n);
}

namespace {

bool Send(int fd, const std::string& req) {
  return ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
}

// One whole answer (the length of the first answer is taken for all of them).
bool Receive(int fd, char* buf, size_t cap, size_t& answerLen) {
  size_t got = 0;
  while (answerLen == 0 || got < answerLen) {
    ssize_t n = ::recv(fd, buf + got, cap - got, 0);
    if (n <= 0) {
      return false;
    }
    got += static_cast<size_t>(n);
    if (answerLen == 0) {
      std::string_view v(buf, got);
      size_t end = v.find("\r\n\r\n");
      size_t cl = v.find("Content-Length: ");
      if (end != std::string_view::npos && cl != std::string_view::npos && cl < end) {
        answerLen = end + 4 + std::strtoul(buf + cl + 16, nullptr, 10);
      }
    }
  }
  return got == answerLen;
}

// One GET on each connection, all in flight at once, then every answer.
bool Round(const std::vector<int>& fds, const std::string& req, char* buf, size_t cap,
           size_t& answerLen) {
  for (int fd : fds) {
    if (!Send(fd, req)) {
      return false;
    }
  }
  for (int fd : fds) {
    if (!Receive(fd, buf, cap, answerLen)) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BACKEND_URL [REQUESTS]\n", argv[0]);
    return 2;
  }
  const int requests = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int conns = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  auto handler = bench::ForwardStack({argv[1]});
  if (!handler) {
    std::fprintf(stderr, "%s\n", handler.error().Message().c_str());
    return 1;
  }
  http::Server srv;
  srv.Workers = 1;
  srv.Handler = *handler;
  auto l = http::Listen("127.0.0.1:0");
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }
  std::string addr = (*l)->Addr();
  int port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
  std::thread serving([&] { (void)srv.Serve(*l); });

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> fds;
  for (int c = 0; c < conns; c++) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    for (int i = 0; i < 100 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fds.push_back(fd);
  }
  const std::string req = "GET /1k.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n\r\n";
  static char buf[1 << 16];
  size_t answerLen = 0;
  // The first answer alone, to learn its length.
  if (!Send(fds[0], req) || !Receive(fds[0], buf, sizeof buf, answerLen)) {
    std::fprintf(stderr, "first exchange failed\n");
    return 1;
  }
  for (int i = 0; i < 2000 / conns + 1; i++) {
    if (!Round(fds, req, buf, sizeof buf, answerLen)) {
      std::fprintf(stderr, "exchange failed during warm-up\n");
      return 1;
    }
  }
  if (const char* t = std::getenv("ALLOC_TRACE")) {
    void* warm[2];
    (void)::backtrace(warm, 2);  // loads what backtrace needs before counting
    gTrace = std::atoi(t);
  }
  uint64_t a0 = gAllocs.load(), b0 = gBytes.load();
  const int rounds = std::max(1, requests / conns);
  for (int i = 0; i < rounds; i++) {
    if (!Round(fds, req, buf, sizeof buf, answerLen)) {
      std::fprintf(stderr, "exchange failed\n");
      return 1;
    }
  }
  uint64_t a1 = gAllocs.load(), b1 = gBytes.load();
  std::printf("%.2f allocations, %.0f bytes per proxied GET (%d requests, %d connections)\n",
              double(a1 - a0) / (rounds * conns), double(b1 - b0) / (rounds * conns),
              rounds * conns, conns);
  for (int fd : fds) {
    ::close(fd);
  }
  (void)srv.Close();
  serving.join();
  return 0;
}
