#include "test/nodeprocess/node_process.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <regex>
#include <thread>
#include <utility>

#include "platform/base/file.h"

namespace test::nodeprocess {

namespace {

bool PortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return free;
}

// The range the kernel takes the source ports of outgoing connections from.
std::pair<int, int> EphemeralRange() {
  int low = 32768;
  int high = 60999;
  const std::string text = base::ReadFile("/proc/sys/net/ipv4/ip_local_port_range").value_or("");
  std::sscanf(text.c_str(), "%d %d", &low, &high);
  return {low, high};
}

}  // namespace

std::vector<int> NodePorts(size_t n) {
  // A node's ports lie unbound from this draw until it starts, and again for tens of seconds
  // while it restarts (longer in a sanitizer build). Meanwhile loopback connections that come and
  // go by thousands a second (a benchmark's connection churn) soon take any free port of the
  // ephemeral range as a source port and hold it in TIME_WAIT for a minute, where etcd cannot
  // bind it; outside that range only a bind takes a port. Below 10000 are fixed ports.
  const auto [low, high] = EphemeralRange();
  std::vector<std::pair<int, int>> spans;  // first and last node port; last + 2 is in the span
  if (low - 3 >= 10000) {
    spans.emplace_back(10000, low - 3);
  }
  if (high + 1 <= 65533) {
    spans.emplace_back(std::max(high + 1, 10000), 65533);
  }
  if (spans.empty()) {
    spans.emplace_back(10000, 65533);  // a range that leaves nothing outside it
  }
  int size = 0;
  for (const auto& [first, last] : spans) {
    size += last - first + 1;
  }
  std::vector<int> ports;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> draw(0, size - 1);
  for (int attempt = 0; attempt < 10000 && ports.size() < n; attempt++) {
    int port = draw(random);
    for (const auto& [first, last] : spans) {
      if (port <= last - first) {
        port += first;
        break;
      }
      port -= last - first + 1;
    }
    bool apart = true;
    for (int p : ports) {
      apart = apart && std::abs(p - port) > 2;
    }
    if (apart && PortFree(port) && PortFree(port + 1) && PortFree(port + 2)) {
      ports.push_back(port);
    }
  }
  return ports;
}

std::string ReadLog(const std::string& path) { return base::ReadFile(path).value_or(""); }

bool WaitForLog(test::peerprocess::Process& p, const std::string& path, const std::string& text,
                base::Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ReadLog(path).find(text) != std::string::npos) {
      return true;
    }
    if (!p.Running()) {
      return ReadLog(path).find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::optional<JoinCommand> PrintedJoin(const std::string& log, std::string_view command) {
  const std::regex printed(std::string(command) +
                           " --peeraddresses=\"([^\"]+)\" --token=\"([0-9a-f]+)\"");
  std::smatch m;
  if (!std::regex_search(log, m, printed)) {
    return std::nullopt;
  }
  return JoinCommand{m[1].str(), m[2].str()};
}

}  // namespace test::nodeprocess
