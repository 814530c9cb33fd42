/*
 * Turns peer addresses given as interface names, IP literals or DNS names into "host:port" texts
 * and probes them over TCP. An address is split first, then its host goes through
 * resolveInputIPAddr; only if that fails does a retried lookup check that the name resolves.
 * GetValidPeer hands the result to checkPeer, which makes a lookup of its own and passes the first
 * address to dial. Lookups and connects are bounded by steady-clock deadlines passed down the
 * calls, so a slow early step leaves less time for the later ones. Only lookupState is shared
 * between threads.
 */
#include "pkg/ip/ip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "korvane/log/log.h"
#include "platform/base/backoff.h"
#include "platform/base/net.h"

namespace quorvessa::ip {
namespace {

namespace log = korvane::log;
using Clock = std::chrono::steady_clock;

// Limits the backoff loop in ResolveAddress and also sets the deadline that its lookup attempts
// share.
constexpr auto kResolveTime = std::chrono::seconds(5);
// Covers lookup and connect together in checkPeer; in GetValidPeer it bounds the extra lookup made
// for an unreachable peer.
constexpr auto kDialTimeout = std::chrono::seconds(10);

// A parsed IP address in its text form (Go's IP.String()).
struct IP {
  int family = AF_UNSPEC;
  sockaddr_storage addr{};
  std::string text;
  bool unspecified = false;
};

// Tries IPv4, then IPv6, and prints the parsed bytes back so that equal addresses get one
// spelling: "0:0:0:0:0:0:0:1" becomes "::1". A host name gives nullopt, which callers take as "not
// a literal" rather than as an error.
std::optional<IP> parseIP(const std::string& host) {
  IP ip;
  char buf[INET6_ADDRSTRLEN];
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    ip.family = AF_INET;
    ip.unspecified = v4.s_addr == INADDR_ANY;
    inet_ntop(AF_INET, &v4, buf, sizeof buf);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    ip.family = AF_INET6;
    ip.unspecified = IN6_IS_ADDR_UNSPECIFIED(&v6);
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    }
  } else {
    return std::nullopt;
  }
  ip.text = buf;
  return ip;
}

// A family other than IPv4 or IPv6 leaves the buffer as it began, an empty text. The port is not
// part of the result.
std::string sockaddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// getaddrinfo on a helper thread, given up on at `deadline`: the system resolver has no deadline
// of its own. A resolver that answers late finishes alone and frees its state.
struct lookupState {
  // Guards done, rc and addrs. The worker sets all three under one lock, so a waiter that sees
  // done also sees the complete result.
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  std::vector<sockaddr_storage> addrs;
};

base::Result<std::vector<sockaddr_storage>> lookup(const std::string& host, const std::string& port,
                                                   Clock::time_point deadline) {
  auto state = std::make_shared<lookupState>();
  // The captures are copies and the state is shared because the caller may time out and return,
  // taking its strings with it, while this thread still sits in getaddrinfo.
  std::thread([state, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver could list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // An empty host becomes null, which getaddrinfo reads as loopback when a port is given; with
    // both null it fails with EAI_NONAME.
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(),
                           port.empty() ? nullptr : port.c_str(), &hints, &res);
    std::vector<sockaddr_storage> addrs;
    for (addrinfo* ai = res; rc == 0 && ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
        sockaddr_storage ss{};
        // The copied address carries the port that getaddrinfo filled in, so dial needs no
        // separate port.
        std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
        addrs.push_back(ss);
      }
    }
    if (res != nullptr) {
      freeaddrinfo(res);
    }
    std::lock_guard lock(state->mutex);
    state->rc = rc;
    state->addrs = std::move(addrs);
    state->done = true;
    state->cv.notify_all();
  }).detach();
  std::unique_lock lock(state->mutex);
  // The predicate covers spurious wakeups and an answer that arrived before the wait began.
  if (!state->cv.wait_until(lock, deadline, [&] { return state->done; })) {
    return base::Errorf("lookup %s: i/o timeout", host).WithTimeout();
  }
  if (state->rc != 0) {
    std::string reason = state->rc == EAI_NONAME ? "no such host" : gai_strerror(state->rc);
    return base::Errorf("lookup %s: %s", host, reason);
  }
  return std::move(state->addrs);
}

// The distinct addresses a host name resolves to, in the resolver's order, as texts.
base::Result<std::vector<std::string>> lookupHost(const std::string& host,
                                                  Clock::time_point deadline) {
  if (auto ip = parseIP(host)) {
    return std::vector<std::string>{ip->text};
  }
  auto addrs = lookup(host, "", deadline);
  if (!addrs) {
    return addrs.error();
  }
  std::vector<std::string> out;
  for (const auto& ss : *addrs) {
    std::string text = sockaddrText(reinterpret_cast<const sockaddr*>(&ss));
    if (std::find(out.begin(), out.end(), text) == out.end()) {
      out.push_back(std::move(text));
    }
  }
  return out;
}

// An interface name wins over a literal. The interface error is only logged, since it is the
// normal outcome for a literal or a DNS name, and ResolveAddress takes a failure here as its cue
// to use the lookup.
base::Result<std::string> resolveInputIPAddr(const std::string& host, bool allowUnspecified) {
  auto iface = internal::resolveInterfaceAddr(host);
  if (iface) {
    return iface;
  }
  log::Debug(iface.error());
  if (auto ip = parseIP(host); ip && (allowUnspecified || !ip->unspecified)) {
    return ip->text;
  }
  return base::NewError("no valid ip");
}

// A non-blocking connect bounded by `deadline`.
base::Status dial(const sockaddr_storage& ss, const std::string& address,
                  Clock::time_point deadline) {
  const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
  socklen_t len = sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return base::ErrnoError(errno, "dial tcp " + address + ": socket");
  }
  int err = 0;
  if (::connect(fd, sa, len) != 0) {
    err = errno;
    // EINPROGRESS is the normal start of a non-blocking connect, so err is cleared and the real
    // outcome is read from the socket later.
    if (err == EINPROGRESS) {
      err = 0;
      for (;;) {
        // Recomputed each round so that interrupted polls cannot stretch the deadline. The cast
        // drops fractions: with 0.6 ms left the count is 0 and the dial times out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
          ::close(fd);
          return base::Errorf("dial tcp %s: i/o timeout", address).WithTimeout();
        }
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n < 0) {
          err = errno;
          break;
        }
        // Goes back to the deadline check above, the one place that reports a timeout.
        if (n == 0) {
          continue;
        }
        // A refused connect wakes poll too; SO_ERROR tells the cases apart, with 0 meaning
        // connected.
        socklen_t elen = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
        break;
      }
    }
  }
  if (err != 0) {
    ::close(fd);
    return base::ErrnoError(err, "dial tcp " + address + ": connect");
  }
  if (::close(fd) != 0) {
    return base::ErrnoError(errno, "close tcp " + address);
  }
  return base::Ok();
}

}  // namespace

namespace internal {

base::Result<std::string> resolveInterfaceAddr(const std::string& name) {
  if (name.empty() || if_nametoindex(name.c_str()) == 0) {
    return base::Errorf("address %q is not a network interface", name);
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return base::ErrnoError(errno, "route ip+net: netlinkrib");
  }
  // Frees the list on each of the returns below, including those from inside the loop.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, freeifaddrs);
  std::optional<std::string> v4;
  std::optional<std::string> v6;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // The list has an entry per address, and ifa_addr may be null, so it is tested before the
    // family is read.
    if (a->ifa_addr == nullptr || name != a->ifa_name ||
        (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6)) {
      continue;
    }
    std::string text = sockaddrText(a->ifa_addr);
    if (a->ifa_addr->sa_family == AF_INET) {
      if (v4) {
        return base::Errorf("interface %s has more than one IPv4 address (%s and %s)", name, *v4,
                            text);
      }
      v4 = std::move(text);
    } else {
      if (v6) {
        return base::Errorf("interface %s has more than one IPv6 address (%s and %s)", name, *v6,
                            text);
      }
      v6 = std::move(text);
    }
  }
  if (v4) {
    return *v4;
  }
  if (v6) {
    return *v6;
  }
  return base::Errorf("interface %s has no usable IPv4 or IPv6 address", name);
}

base::Status checkPeer(const std::string& address) {
  // Taken before the lookup: if the name needs 4 s to resolve, 6 s remain for the connect.
  const auto deadline = Clock::now() + kDialTimeout;
  auto split = base::net::SplitHostPort(address);
  if (!split) {
    return base::Errorf("dial tcp %s: %v", address, split.error());
  }
  std::string host(split->first);
  std::string port(split->second);
  auto addrs = lookup(host, port, deadline);
  if (!addrs) {
    return base::Errorf("dial tcp %s: %v", address, addrs.error());
  }
  // The front() call below needs an entry, and lookup can succeed with none because it drops
  // families other than IPv4 and IPv6.
  if (addrs->empty()) {
    return base::Errorf("dial tcp %s: no suitable address found", address);
  }
  // Only the first address of a name: GetValidPeer tries the others one by one itself, and
  // reports which one answered.
  return dial(addrs->front(), address, deadline);
}

}  // namespace internal

base::Result<std::string> ResolveAddress(std::string_view address) {
  if (address.empty()) {
    return base::NewError("ip address is empty");
  }
  std::string host(address);
  std::string port;
  if (auto split = base::net::SplitHostPort(address)) {
    host = std::string(split->first);
    port = std::string(split->second);
  }
  if (auto ip = resolveInputIPAddr(host, false)) {
    return base::net::JoinHostPort(*ip, port);
  }

  base::ExponentialBackOff backOff = base::NewExponentialBackOff();
  backOff.MaxElapsedTime = kResolveTime;
  const auto deadline = Clock::now() + kResolveTime;
  base::Status found = base::RetryNotify(
      [&]() -> base::Status {
        // An attempt gets what is left of the allowed time, and a little more for the last.
        auto attemptDeadline = std::max(deadline, Clock::now() + std::chrono::milliseconds(500));
        // An attempt that starts 4.8 s in may run for 500 ms instead of 200 ms, so the whole can
        // end slightly after kResolveTime.
        auto addrs = lookupHost(host, attemptDeadline);
        if (!addrs) {
          return base::Errorf("unable to lookup the address %s: %v", address, addrs.error());
        }
        if (addrs->empty()) {
          return base::Errorf("unable to contact host with name %s", host);
        }
        return base::Ok();
      },
      backOff, nullptr, base::Background());
  if (!found) {
    return base::Errorf("unable to resolve address in the allowed time: %v", found.error());
  }
  // The addresses found are dropped and the name is kept, so each later dial resolves it again.
  return base::net::JoinHostPort(host, port);
}

// A failure at any step moves on to the next peer instead of ending the search. The time limits
// apply per step, so the total wait grows with the number of peers and of their addresses.
base::Result<std::string> GetValidPeer(const std::vector<std::string>& peers) {
  for (const auto& peer : peers) {
    auto resolved = ResolveAddress(peer);
    if (!resolved) {
      log::Debugf("Unable to resolve address %q: %v", peer, resolved.error());
      continue;
    }
    log::Debugf("Trying to reach peer %s", *resolved);
    auto reached = internal::checkPeer(*resolved);
    if (reached) {
      return resolved;
    }
    log::Debugf("Unable to dial address %q: %v", *resolved, reached.error());
    auto split = base::net::SplitHostPort(*resolved);
    if (!split) {
      log::Debugf("Unable to split address %q: %v", *resolved, split.error());
      continue;
    }
    std::string host(split->first);
    std::string port(split->second);
    auto ips = lookupHost(host, Clock::now() + kDialTimeout);
    if (!ips) {
      log::Debugf("Unable to lookup address %q: %v", host, ips.error());
      continue;
    }
    if (ips->empty()) {
      log::Debugf("No IP found for address %s", *resolved);
      continue;
    }
    // The address checkPeer has already tried is not left out. Success here returns the IP with
    // the port, whereas the direct success above returns the resolved text, which may hold a name.
    for (const auto& ip : *ips) {
      log::Debugf("Trying to reach peer IP %s", ip);
      std::string joined = base::net::JoinHostPort(ip, port);
      auto r = internal::checkPeer(joined);
      if (r) {
        log::Debugf("Node will start with peer address: %s", joined);
        return joined;
      }
      log::Debugf("Unable to reach IP address %q: %v", joined, r.error());
    }
  }
  return base::Errorf("unable to find a reachable peer address within %v", peers);
}

}  // namespace quorvessa::ip
