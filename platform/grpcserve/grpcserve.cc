#include "platform/grpcserve/grpcserve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/base/fmt.h"
#include "platform/base/net.h"

namespace grpcserve {

namespace {

std::mutex defaultsMutex;
HandshakeLimits defaults;  // under defaultsMutex

// A TLS record's header: content type, version, length. A handshake record holds at most 2^14
// bytes of plaintext (RFC 8446, section 5.1).
constexpr size_t kRecordHeader = 5;
constexpr size_t kMaxRecord = kRecordHeader + (size_t{1} << 14);
constexpr uint8_t kHandshakeRecord = 22;

int64_t millis(base::Duration d) {
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

HandshakeLimits DefaultHandshakeLimits() {
  std::lock_guard lock(defaultsMutex);
  return defaults;
}

void SetDefaultHandshakeLimits(HandshakeLimits limits) {
  std::lock_guard lock(defaultsMutex);
  defaults = limits;
}

void SetHandshakeTimeout(grpc::ServerBuilder& builder, base::Duration timeout) {
  builder.AddChannelArgument(
      GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
      static_cast<int>(std::min<int64_t>(millis(timeout), std::numeric_limits<int>::max())));
}

base::Result<int> ListenTCP(const std::string& addr) {
  auto hp = base::net::SplitHostPort(addr);
  if (!hp) {
    return base::Errorf("listen tcp %s: %v", addr, hp.error());
  }
  std::string host(hp->first), port(hp->second);
  const bool everyAddress = host.empty() || host == "::";
  addrinfo hints{};
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0 && host.empty()) {
    hints.ai_family = AF_INET;
    rc = getaddrinfo(nullptr, port.c_str(), &hints, &found);
  }
  if (rc != 0) {
    return base::Errorf("listen tcp %s: %s", addr, gai_strerror(rc));
  }
  base::Error last = base::Errorf("listen tcp %s: no address", addr);
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    base::Fd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.get() < 0) {
      last = base::ErrnoError(errno, "listen tcp " + addr + ": socket");
      continue;
    }
    int on = 1, off = 0;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ai->ai_family == AF_INET6 && everyAddress) {
      setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd.get(), SOMAXCONN) != 0) {
      last = base::ErrnoError(errno, "listen tcp " + addr + ": bind");
      continue;
    }
    freeaddrinfo(found);
    return fd.Release();
  }
  freeaddrinfo(found);
  return last;
}

int LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return 0;
  }
  if (ss.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  if (ss.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  return 0;
}

std::string LocalAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return "";
  }
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, host, sizeof host);
  } else if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, host, sizeof host);
  } else {
    return "";
  }
  return base::net::JoinHostPort(host, std::to_string(LocalPort(fd)));
}

// A connection the guard holds: where it goes once its client has spoken, and until when it may
// wait for that.
struct Guard::Held {
  int fd = -1;
  grpc::experimental::ExternalConnectionAcceptor* to = nullptr;
  std::chrono::steady_clock::time_point deadline;
};

// The held connections, in the order they were accepted (which is the order of their deadlines),
// and by descriptor. Touched by Run only.
struct Guard::State {
  std::map<uint64_t, Held> byAge;
  std::unordered_map<int, uint64_t> byFd;
  uint64_t next = 0;
  std::atomic<bool> stopped{false};

  void Drop(std::map<uint64_t, Held>::iterator it) {
    byFd.erase(it->second.fd);
    close(it->second.fd);
    byAge.erase(it);
  }
  void DropAll() {
    while (!byAge.empty()) {
      Drop(byAge.begin());
    }
  }
};

base::Result<std::unique_ptr<Guard>> Guard::New(int listenFd, GuardOptions options) {
  std::unique_ptr<Guard> g(new Guard(listenFd, std::move(options)));
  if (g->wake_.get() < 0) {
    return base::ErrnoError(errno, "eventfd");
  }
  if (g->poller_.get() < 0) {
    return base::ErrnoError(errno, "epoll_create1");
  }
  // Accepting until the backlog is empty must not block.
  int flags = fcntl(listenFd, F_GETFL);
  if (flags < 0 || fcntl(listenFd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return base::ErrnoError(errno, "fcntl");
  }
  for (int fd : {g->listen_.get(), g->wake_.get()}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(g->poller_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      return base::ErrnoError(errno, "epoll_ctl");
    }
  }
  return g;
}

Guard::Guard(int listenFd, GuardOptions options)
    : listen_(listenFd),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      poller_(epoll_create1(EPOLL_CLOEXEC)),
      options_(std::move(options)),
      state_(std::make_unique<State>()) {
  if (options_.limits.MaxPending == 0) {
    options_.limits.MaxPending = 1;
  }
}

Guard::~Guard() {
  Stop();
  state_->DropAll();
}

void Guard::Stop() {
  state_->stopped = true;
  uint64_t one = 1;
  if (wake_.get() >= 0) {
    (void)!write(wake_.get(), &one, sizeof one);
  }
}

base::Status Guard::Run() {
  State& s = *state_;
  const int self = listen_.get();
  struct onExit {
    State& s;
    ~onExit() { s.DropAll(); }
  } dropHeld{s};

  // Hands the connection over when its client has sent what it must first, closes it when the
  // client went away; otherwise it stays, and the next bytes it gets wake the guard again.
  auto look = [&](std::map<uint64_t, Held>::iterator it) {
    static thread_local uint8_t buf[kMaxRecord];
    const size_t want = options_.first == FirstMessage::kTLSRecord ? kMaxRecord : 1;
    ssize_t n = recv(it->second.fd, buf, want, MSG_PEEK);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      return;
    }
    if (n <= 0) {
      s.Drop(it);
      return;
    }
    if (options_.first == FirstMessage::kTLSRecord && buf[0] == kHandshakeRecord) {
      if (static_cast<size_t>(n) < kRecordHeader) {
        return;
      }
      const size_t record = kRecordHeader + ((size_t{buf[3]} << 8) | buf[4]);
      if (static_cast<size_t>(n) < std::min(record, kMaxRecord)) {
        return;
      }
    }
    // Anything else is gRPC's to refuse, as it would refuse it on a port of its own.
    const Held held = it->second;
    s.byFd.erase(held.fd);
    s.byAge.erase(it);
    epoll_ctl(poller_.get(), EPOLL_CTL_DEL, held.fd, nullptr);
    grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
    p.listener_fd = self;
    p.fd = held.fd;
    base::HandOffToGRPC(held.fd);
    held.to->HandleNewConnection(&p);
  };

  auto accept = [&] {
    // A bounded round, so that the held connections' bytes are looked at between rounds.
    for (int i = 0; i < 64; i++) {
      int fd = accept4(self, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if ((errno == EMFILE || errno == ENFILE) && !s.byAge.empty()) {
          s.Drop(s.byAge.begin());  // the longest held gives its descriptor up
          continue;
        }
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          pollfd wait = {wake_.get(), POLLIN, 0};
          (void)poll(&wait, 1, 100);
        }
        return;
      }
      grpc::experimental::ExternalConnectionAcceptor* to =
          options_.route ? options_.route(fd) : nullptr;
      if (to == nullptr) {
        close(fd);
        continue;
      }
      if (s.byAge.size() >= options_.limits.MaxPending) {
        s.Drop(s.byAge.begin());
      }
      const uint64_t id = s.next++;
      auto it =
          s.byAge
              .emplace(id, Held{fd, to, std::chrono::steady_clock::now() + options_.limits.Timeout})
              .first;
      s.byFd.emplace(fd, id);
      // Edge-triggered: a peek leaves the bytes in place, so only new bytes wake the guard. A
      // connection that has sent its bytes already is reported at once.
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
      ev.data.fd = fd;
      if (epoll_ctl(poller_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
        s.Drop(it);
      }
    }
  };

  epoll_event events[64];
  while (!s.stopped) {
    int timeout = -1;
    if (!s.byAge.empty()) {
      auto left = s.byAge.begin()->second.deadline - std::chrono::steady_clock::now();
      timeout =
          static_cast<int>(std::min<int64_t>(millis(left) + 1, std::numeric_limits<int>::max()));
    }
    int n = epoll_wait(poller_.get(), events, 64, timeout);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return base::ErrnoError(errno, "epoll_wait");
    }
    for (int i = 0; i < n && !s.stopped; i++) {
      const int fd = events[i].data.fd;
      if (fd == wake_.get()) {
        return base::Ok();
      }
      if (fd == self) {
        accept();
        continue;
      }
      // A connection dropped earlier in this round may have left a stale event.
      if (auto held = s.byFd.find(fd); held != s.byFd.end()) {
        look(s.byAge.find(held->second));
      }
    }
    const auto now = std::chrono::steady_clock::now();
    while (!s.byAge.empty() && s.byAge.begin()->second.deadline <= now) {
      s.Drop(s.byAge.begin());
    }
  }
  return base::Ok();
}

}  // namespace grpcserve
