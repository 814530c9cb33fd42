// Listeners: bind, TCP keep-alive, PROXY protocol v1.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/base/fmt.h"
#include "platform/base/net.h"
#include "platform/http/core/native.h"
#include "platform/http/core/readable.h"
#include "platform/http/core/stream_life.h"
#include "platform/http/server/internal/server_internal.h"
#include "platform/http/server/server.h"

namespace http {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

// Owns the listening descriptor from construction until the first Close, which the destructor also
// runs, so dropping the last reference stops listening.
class TCPListener final : public Listener {
 public:
  TCPListener(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  ~TCPListener() override { (void)Close(); }
  std::string Addr() const override { return addr_; }
  base::Status Close() override {
    // The exchange lets one caller through, however many threads call Close or whether the
    // destructor follows. A second close of the same number could hit a descriptor the process has
    // since reused. The flag is set before the shutdown, so a worker woken by it already finds
    // Closed() true.
    if (closed_.exchange(true)) {
      return base::Ok();
    }
    // Every worker accepts on a duplicate of this descriptor: shutting the socket down wakes
    // all of them at once; each then closes its own duplicate.
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    return base::Ok();
  }
  bool Closed() const override { return closed_.load(); }
  int NativeHandle() const override { return fd_; }

 private:
  int fd_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};

// Base for decorators: every call goes to the wrapped listener, so a subclass overrides only what
// it changes and wrappers can be stacked. Descriptor and closed state stay those of the innermost
// listener. The inner pointer must not be null.
class WrappedListener : public Listener {
 public:
  explicit WrappedListener(ListenerPtr inner) : inner_(std::move(inner)) {}
  std::string Addr() const override { return inner_->Addr(); }
  base::Status Close() override { return inner_->Close(); }
  bool Closed() const override { return inner_->Closed(); }
  int NativeHandle() const override { return inner_->NativeHandle(); }
  void OnAccept(int fd) const override { inner_->OnAccept(fd); }
  std::optional<Task<base::Status>> Prepare(ConnPreamble& c) const override {
    return inner_->Prepare(c);
  }

 protected:
  ListenerPtr inner_;
};

// Puts keep-alive on the listening socket for later connections to inherit, and on a counted
// number of accepted sockets one by one, for those queued too early to inherit it.
class KeepAlive final : public WrappedListener {
 public:
  KeepAlive(ListenerPtr inner, base::Duration period)
      : WrappedListener(std::move(inner)),
        secs_(std::max<int>(
            1,
            static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(period).count()))) {
    // Accepted sockets copy these options from the listening socket: set there, they cost no
    // system call per connection. Only the connections already queued lack them.
    Apply(inner_->NativeHandle());
    // Counted after Apply, not before: a connection queued between a count and the setting of the
    // options would lack them and be missed.
    unset_ = internal::QueuedConnections(inner_->NativeHandle());
  }
  void OnAccept(int fd) const override {
    inner_->OnAccept(fd);
    // The plain load spares the shared counter a write once it is used up. The fetch_sub result
    // decides between racing workers: with 1 left, two may both load 1, but one gets 1 back and
    // applies the options while the other gets 0 and skips. The counter may thus end slightly
    // below zero, which the load treats as used up.
    if (unset_.load(std::memory_order_relaxed) > 0 &&
        unset_.fetch_sub(1, std::memory_order_relaxed) > 0) {
      Apply(fd);
    }
  }

 private:
  void Apply(int fd) const {
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs_, sizeof secs_);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs_, sizeof secs_);
  }

  // Whole seconds, used both as idle time and as probe interval. Fractions are cut and the minimum
  // is 1: 90.5 s gives 90, and 500 ms gives 1 instead of 0.
  int secs_;
  mutable std::atomic<int> unset_{0};  // accepted connections yet to be given the options
};

constexpr std::string_view kProxySig = "PROXY ";
constexpr size_t kProxyMaxLen = 107;  // the longest v1 line, CRLF included

class ProxyProto final : public WrappedListener {
 public:
  ProxyProto(ListenerPtr inner, ProxyProtocolOptions o)
      : WrappedListener(std::move(inner)), options_(std::move(o)) {}

  // The inner listener's preparation is handed on to be awaited first, so stacked wrappers read
  // the start of the connection from the inside out. The task uses both `c` and this listener's
  // options, so both must outlive it.
  std::optional<Task<base::Status>> Prepare(ConnPreamble& c) const override {
    return ReadHeader(c, inner_->Prepare(c));
  }

 private:
  Task<base::Status> ReadHeader(ConnPreamble& c, std::optional<Task<base::Status>> inner) const {
    if (inner) {
      auto st = co_await std::move(*inner);
      if (!st) {
        co_return st;
      }
    }
    // Only as many bytes as tell a header from a request: a connection without one is
    // passed on untouched.
    size_t want = 1;
    std::string_view data;
    // Runs at most twice, wanting 1 byte and then 6. A "G" is refused as a header at once; a "P"
    // could also begin "POST /", which the second look tells apart. Wanting 6 from the start would
    // keep a shorter first message waiting.
    while (true) {
      auto peek = co_await c.Peek(want);
      if (!peek) {
        co_return peek.error();
      }
      data = *peek;
      size_t n = std::min(data.size(), kProxySig.size());
      if (data.substr(0, n) != kProxySig.substr(0, n)) {
        co_return base::Ok();
      }
      if (data.size() < want) {
        co_return base::Ok();  // ended inside the signature: not a header
      }
      if (n == kProxySig.size()) {
        break;
      }
      want = kProxySig.size();
    }
    // Parses again from the start each time more bytes arrive. It ends because the parser gives an
    // error once kProxyMaxLen bytes hold no line end.
    while (true) {
      auto parsed = ParseProxyHeaderV1(data);
      if (!parsed) {
        co_return parsed.error();
      }
      if (parsed->second > 0) {
        bool trusted = true;
        // Judged by the connection's peer as it stands before this header changes the remote
        // address. An error from the callback fails the preparation.
        if (options_.TrustedSource) {
          auto t = options_.TrustedSource(c.Peer());
          if (!t) {
            co_return t.error();
          }
          trusted = *t;
        }
        if (trusted && parsed->first && !parsed->first->Local) {
          c.SetRemoteAddr(parsed->first->Source.String());
        }
        // The header is removed even when its address was not taken over, since the request begins
        // right after it.
        c.Consume(parsed->second);
        co_return base::Ok();
      }
      size_t have = data.size();
      auto peek = co_await c.Peek(have + 1);
      if (!peek) {
        co_return peek.error();
      }
      if (peek->size() <= have) {
        co_return base::Error("proxyproto: connection ended inside the PROXY header");
      }
      data = *peek;
    }
  }

  ProxyProtocolOptions options_;
};

bool ParsePort(std::string_view s, int& port) {
  // Five digits at most keep the sum below 100000, so it cannot overflow. "0" passes, "080" is
  // refused for its leading zero, and "70000" falls to the range check below. `port` is written
  // only on success.
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) {
    return false;
  }
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
    v = v * 10 + (c - '0');
  }
  if (v > 65535) {
    return false;
  }
  port = v;
  return true;
}

// Accepts only an address of the given family and stores it as inet_ntop prints it, so different
// spellings of one IPv6 address come out the same.
bool ParseIP(std::string_view s, int family, std::string& out) {
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) {
    return false;
  }
  // inet_pton needs a terminated string, which a view into the middle of the header line is not.
  std::string z(s);
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(family, z.c_str(), buf) != 1) {
    return false;
  }
  char text[INET6_ADDRSTRLEN];
  inet_ntop(family, buf, text, sizeof text);
  out = text;
  return true;
}

}  // namespace

int internal::QueuedConnections(int listenFd) {
  // A listening socket's TCP_INFO counts its connections ready for accept in tcpi_unacked.
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(listenFd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      info.tcpi_state != TCP_LISTEN) {
    // Without a usable count, the caller treats practically every accepted connection as lacking
    // the options: extra system calls, but none left out. The state is checked because
    // tcpi_unacked means something else on a socket that isn't listening.
    return std::numeric_limits<int>::max();
  }
  // The connections that were being made while the option was set may be queued just after.
  constexpr int kBeingQueued = 16;
  // The cap keeps the sum within int: at most 1048576 + 16.
  return static_cast<int>(std::min<uint32_t>(info.tcpi_unacked, 1 << 20)) + kBeingQueued;
}

// Three outcomes: an error for bytes that can't be a header, an empty header with size 0 when more
// bytes are needed, or a header with the bytes it takes up, CRLF included. "PROXY UNKNOWN\r\n" has
// its CRLF at 13 and gives size 15.
base::Result<std::pair<std::optional<ProxyHeader>, size_t>> ParseProxyHeaderV1(
    std::string_view data) {
  auto bad = [] { return base::Error("proxyproto: invalid PROXY header"); };
  if (!data.starts_with(kProxySig)) {
    // A proper prefix such as "PRO", or no data at all, may still become a header.
    if (kProxySig.starts_with(data)) {
      return std::make_pair(std::optional<ProxyHeader>{}, size_t{0});
    }
    return bad();
  }
  // Searching only the first kProxyMaxLen bytes means the CRLF itself must fit within the limit,
  // however much data follows it.
  size_t crlf = data.substr(0, kProxyMaxLen).find("\r\n");
  if (crlf == std::string_view::npos) {
    if (data.size() >= kProxyMaxLen) {
      return bad();
    }
    // A bare LF or another control byte cannot become a valid line.
    for (char c : data) {
      if (c == '\n' || c == '\0') {
        return bad();
      }
    }
    return std::make_pair(std::optional<ProxyHeader>{}, size_t{0});
  }
  std::string_view line = data.substr(kProxySig.size(), crlf - kProxySig.size());
  size_t total = crlf + 2;
  std::vector<std::string_view> parts;
  // Splits on single spaces. A trailing space is refused here; a doubled one yields an empty part,
  // which the later checks refuse wherever that part is read.
  while (!line.empty()) {
    size_t sp = line.find(' ');
    parts.push_back(line.substr(0, sp));
    if (sp == std::string_view::npos) {
      break;
    }
    line.remove_prefix(sp + 1);
    if (line.empty()) {
      return bad();
    }
  }
  if (parts.empty()) {
    return bad();
  }
  ProxyHeader h;
  // Whatever follows UNKNOWN is ignored. Local makes ReadHeader keep the connection's own address
  // while still consuming the line.
  if (parts[0] == "UNKNOWN") {
    h.Local = true;
    return std::make_pair(std::optional<ProxyHeader>(h), total);
  }
  int family;
  if (parts[0] == "TCP4") {
    family = AF_INET;
  } else if (parts[0] == "TCP6") {
    family = AF_INET6;
  } else {
    return bad();
  }
  // The protocol, then source IP, destination IP, source port and destination port.
  if (parts.size() != 5) {
    return bad();
  }
  if (!ParseIP(parts[1], family, h.Source.IP) || !ParseIP(parts[2], family, h.Destination.IP) ||
      !ParsePort(parts[3], h.Source.Port) || !ParsePort(parts[4], h.Destination.Port)) {
    return bad();
  }
  return std::make_pair(std::optional<ProxyHeader>(h), total);
}

base::Result<ListenerPtr> Listen(std::string_view address) {
  // Takes the error number as an argument because the callers' cleanup (freeaddrinfo, close) may
  // change errno before the message is built.
  auto fail = [&](std::string_view op, int err) {
    // Go's texts of system errors start in lower case.
    std::string text = std::strerror(err);
    if (!text.empty()) {
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    base::Error e(base::Sprintf("listen tcp %s: %s: %s", std::string(address), op, text),
                  &base::kNetwork);
    e.WithCode(err);
    return e;
  };
  auto split = base::net::SplitHostPort(address);
  if (!split) {
    return base::Error(base::Sprintf("listen tcp %s: %v", std::string(address), split.error()));
  }
  const std::string host(split->first);
  const std::string port(split->second);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  // An empty host tries the IPv6 wildcard first, which with IPV6_V6ONLY off also takes IPv4
  // connections. If that lookup fails, the IPv4 wildcard is looked up instead.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(),
                         &hints, &res);
  if (rc != 0 && host.empty()) {
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(nullptr, port.empty() ? "0" : port.c_str(), &hints, &res);
  }
  if (rc != 0) {
    return base::Error(base::Sprintf("listen tcp %s: %s", std::string(address), gai_strerror(rc)));
  }
  // Only the first address the lookup returned is used; a failure on it is not followed by trying
  // the next.
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    int err = errno;
    freeaddrinfo(res);
    return fail("socket", err);
  }
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Accepted connections tell what a read left behind: their reads spare a system call.
  EnableLeftCounts(fd);
  // Has to come before bind, as Linux refuses to change this option on a bound socket.
  if (res->ai_family == AF_INET6) {
    int off = 0;  // dual stack, as an empty host means every address
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
    int err = errno;
    freeaddrinfo(res);
    ::close(fd);
    return fail("bind", err);
  }
  freeaddrinfo(res);
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return fail("listen", err);
  }
  // The bound address is read back because an empty or "0" port lets the kernel choose one; Addr()
  // then reports the real port.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  NetAddr a;
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    a.Port = ntohs(sin->sin_port);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
    a.Port = ntohs(sin6->sin6_port);
  }
  a.IP = text;
  return ListenerPtr(std::make_shared<TCPListener>(fd, a.String()));
}

// The inner listener must already hold its listening socket, as the options are set and the queue
// counted during construction.
ListenerPtr KeepAliveListener(ListenerPtr inner, base::Duration period) {
  return std::make_shared<KeepAlive>(std::move(inner), period);
}

ListenerPtr ProxyProtocolListener(ListenerPtr inner, ProxyProtocolOptions options) {
  return std::make_shared<ProxyProto>(std::move(inner), std::move(options));
}

}  // namespace http
