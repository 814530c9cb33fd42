/*
 * Answers DNS queries over UDP from a thread of its own. Start binds the socket and launches
 * serve, which polls for a datagram, counts the name asked for, gets the answer from the handler
 * or from Reply, and sends it back. mu_ guards the table, the counters and the handler, so tests
 * may change them while the server runs. The destructor signals the thread, joins it and closes
 * the socket, in that order.
 */
#include "test/fakedns/fake_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace test::fakedns {

namespace dns = clients::dns;

namespace {

// Makes one map key of the spellings of a name: "Example.COM." and "example.com" both give
// "example.com".
std::string Key(std::string_view name) {
  std::string k(name);
  if (!k.empty() && k.back() == '.') {
    k.pop_back();
  }
  for (char& c : k) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return k;
}

}  // namespace

base::Result<std::unique_ptr<FakeDNSServer>> FakeDNSServer::Start(const std::string& address,
                                                                  uint16_t port) {
  // Made with new because the constructor is private, out of reach of make_unique.
  std::unique_ptr<FakeDNSServer> s(new FakeDNSServer());
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  // A colon occurs in IPv6 addresses and not in dotted IPv4 ones, so it chooses the family.
  if (address.find(':') != std::string::npos) {
    family = AF_INET6;
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) {
      return base::NewError("bad address " + address);
    }
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) {
      return base::NewError("bad address " + address);
    }
    len = sizeof(*a);
  }
  s->fd_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s->fd_ < 0) {
    return base::ErrnoError(errno, "socket");
  }
  if (bind(s->fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    close(s->fd_);
    // Keeps the destructor from closing the same descriptor again.
    s->fd_ = -1;
    return base::ErrnoError(err, "bind " + address);
  }
  // Reads the address back, as for port 0 the kernel has chosen the port.
  getsockname(s->fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  s->port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                      : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  s->address_ = address;
  // Started last, once the fields that serve reads are set. The bare pointer stays valid because
  // the destructor joins the thread.
  s->thread_ = std::thread([p = s.get()] { p->serve(); });
  return s;
}

FakeDNSServer::~FakeDNSServer() {
  // serve looks at the flag between polls, so it ends after about 20 ms, or later if it is
  // sleeping out a delay. Closing waits for the join, so the thread can't use a closed descriptor.
  stop_ = true;
  if (thread_.joinable()) {
    thread_.join();
  }
  if (fd_ >= 0) {
    close(fd_);
  }
}

// Adds to the records the name already has; Reply sends them together.
void FakeDNSServer::AddCNAME(const std::string& name, const std::string& target, uint32_t ttl) {
  std::lock_guard lock(mu_);
  dns::Record r;
  r.Name = dns::Fqdn(name);
  r.Type = dns::TypeCNAME;
  r.TTL = ttl;
  r.Target = dns::Fqdn(target);
  records_[Key(name)].push_back(std::move(r));
}

void FakeDNSServer::AddA(const std::string& name, uint32_t ttl, std::array<uint8_t, 4> address) {
  std::lock_guard lock(mu_);
  dns::Record r;
  r.Name = dns::Fqdn(name);
  r.Type = dns::TypeA;
  r.TTL = ttl;
  r.Data.assign(address.begin(), address.end());
  records_[Key(name)].push_back(std::move(r));
}

void FakeDNSServer::SetHandler(Handler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

int FakeDNSServer::Queries(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = queries_.find(Key(name));
  return it == queries_.end() ? 0 : it->second;
}

int FakeDNSServer::TotalQueries() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [name, count] : queries_) {
    n += count;
  }
  return n;
}

// Looks up the name of the first question and returns its records whatever type was asked for. An
// unknown name gets an empty answer, not a name error. The copied Id lets the client match the
// answer to its query.
std::vector<uint8_t> FakeDNSServer::Reply(const dns::Message& query) const {
  dns::Message reply;
  reply.Id = query.Id;
  reply.Response = true;
  reply.RecursionDesired = query.RecursionDesired;
  reply.RecursionAvailable = true;
  reply.Questions = query.Questions;
  if (!query.Questions.empty()) {
    std::lock_guard lock(mu_);
    if (auto it = records_.find(Key(query.Questions[0].Name)); it != records_.end()) {
      reply.Answer = it->second;
    }
  }
  return dns::Pack(reply).value_or(std::vector<uint8_t>{});
}

void FakeDNSServer::serve() {
  std::vector<uint8_t> buf(65535);
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) {
      continue;
    }
    sockaddr_storage from{};
    socklen_t fromLen = sizeof(from);
    const ssize_t n =
        recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0) {
      continue;
    }
    auto query = dns::Unpack(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    if (!query) {
      continue;
    }
    // Copied out so that it runs without the lock; a handler may then call Reply or Queries, which
    // take mu_ themselves.
    Handler handler;
    {
      std::lock_guard lock(mu_);
      if (!query->Questions.empty()) {
        queries_[Key(query->Questions[0].Name)]++;
      }
      handler = handler_;
    }
    std::vector<std::vector<uint8_t>> replies;
    if (handler) {
      replies = handler(*query);
    } else {
      replies.push_back(Reply(*query));
    }
    // Holds up the answers of a handler as well, and since there is one thread, later queries wait
    // in the socket meanwhile.
    if (const auto d = delay_.load(); d > base::Duration::zero()) {
      std::this_thread::sleep_for(d);
    }
    for (const auto& r : replies) {
      sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }
}

}  // namespace test::fakedns
