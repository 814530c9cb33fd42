/*
 * Picks ports for test nodes and follows a node process through its log file, which is read afresh
 * at each look.
 */
#include "test/nodeprocess/node_process.h"

#include <chrono>
#include <regex>
#include <thread>

#include "platform/base/file.h"

namespace test::nodeprocess {

std::vector<int> NodePorts(size_t n) { return test::peerprocess::FreePortRuns(n, 3); }

std::string ReadLog(const std::string& path) { return base::ReadFile(path).value_or(""); }

bool WaitForLog(test::peerprocess::Process& p, const std::string& path, const std::string& text,
                base::Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ReadLog(path).find(text) != std::string::npos) {
      return true;
    }
    if (!p.Running()) {
      // The process may have written the text between the read above and its exit, so the log is
      // read once more.
      return ReadLog(path).find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::optional<JoinCommand> PrintedJoin(const std::string& log, std::string_view command) {
  // The command goes into the pattern unescaped, so regex characters in it would not match
  // literally; hyphens do.
  const std::regex printed(std::string(command) +
                           " --peeraddresses=\"([^\"]+)\" --token=\"([0-9a-f]+)\"");
  std::smatch m;
  if (!std::regex_search(log, m, printed)) {
    return std::nullopt;
  }
  return JoinCommand{m[1].str(), m[2].str()};
}

}  // namespace test::nodeprocess
