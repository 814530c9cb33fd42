// Heap allocations per proxied GET: the forwarder stack of stack.h on one worker, driven over
// one keep-alive connection by a client in this process that allocates nothing per request;
// every operator new of the process is counted. Prints the allocations (and bytes) per request
// after a warm-up. Usage: alloc_count BACKEND_URL [REQUESTS]
#include <arpa/inet.h>
#include <execinfo.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "bench/forward/stack.h"
#include "platform/http/server.h"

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

void* operator new(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  gBytes.fetch_add(n, std::memory_order_relaxed);
  Trace(n);
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    return p;
  }
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, std::align_val_t a) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  gBytes.fetch_add(n, std::memory_order_relaxed);
  size_t al = static_cast<size_t>(a);
  if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) {
    return p;
  }
  throw std::bad_alloc();
}
void* operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

// One GET and its whole answer (the length of the first answer is taken for all of them).
bool Exchange(int fd, const std::string& req, char* buf, size_t cap, size_t& answerLen) {
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    return false;
  }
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BACKEND_URL [REQUESTS]\n", argv[0]);
    return 2;
  }
  const int requests = argc > 2 ? std::atoi(argv[2]) : 20000;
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

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 100 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string req = "GET /1k.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n\r\n";
  static char buf[1 << 16];
  size_t answerLen = 0;
  for (int i = 0; i < 2000; i++) {
    if (!Exchange(fd, req, buf, sizeof buf, answerLen)) {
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
  for (int i = 0; i < requests; i++) {
    if (!Exchange(fd, req, buf, sizeof buf, answerLen)) {
      std::fprintf(stderr, "exchange failed\n");
      return 1;
    }
  }
  uint64_t a1 = gAllocs.load(), b1 = gBytes.load();
  std::printf("%.2f allocations, %.0f bytes per proxied GET (%d requests)\n",
              double(a1 - a0) / requests, double(b1 - b0) / requests, requests);
  ::close(fd);
  (void)srv.Close();
  serving.join();
  return 0;
}
