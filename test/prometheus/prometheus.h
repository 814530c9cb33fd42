// Debian's prometheus package as a test peer: `promtool check metrics` over an exposition, and a
// prometheus server with its own configuration and data directory on loopback that scrapes one
// target. Both fail (never skip) naming the package when it is missing.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "test/peerprocess/peer_process.h"

namespace test::prometheus {

// What promtool reports on `exposition`: empty when it found nothing; an error when promtool is
// missing or the text does not parse.
base::Result<std::string> CheckMetrics(std::string_view exposition);

class Server {
 public:
  // Starts a server that scrapes http://`target``path` every second; waits until it is ready.
  explicit Server(std::string target, std::string path = "/metrics");
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Empty when the server runs.
  const std::string& Error() const { return error_; }
  // "http://127.0.0.1:port" of the server's own API.
  std::string URL() const;
  // Blocks until the API's instant query `query` returns a non-empty result or `timeout` passes;
  // the result's JSON text.
  base::Result<std::string> WaitForQuery(std::string_view query, std::chrono::seconds timeout);

 private:
  std::string dir_;
  std::string error_;
  int port_ = 0;
  peerprocess::Process process_;
};

}  // namespace test::prometheus
