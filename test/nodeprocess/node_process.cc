#include "test/nodeprocess/node_process.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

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

}  // namespace

std::vector<int> NodePorts(size_t n) {
  std::vector<int> ports;
  // Under load the neighbours of free ports are often taken: draw again until n are found.
  for (int round = 0; round < 20 && ports.size() < n; round++) {
    for (int port : test::peerprocess::FreePorts(20 * n)) {
      bool apart = true;
      for (int p : ports) {
        apart = apart && std::abs(p - port) > 2;
      }
      if (ports.size() < n && apart && port < 65000 && PortFree(port + 1) && PortFree(port + 2)) {
        ports.push_back(port);
      }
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
