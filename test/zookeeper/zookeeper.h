// A ZooKeeper server for tests: Debian's zookeeper (3.8) run standalone with java on a free
// loopback port, its own data folder and log, and ended with the test. Keys with a time-to-live are
// on (the server's extended types) and its reaper runs often, so that lapses show within
// seconds. Used by the ZooKeeper key-value back-end's and the Mesos master detection's tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "test/peerprocess/peer_process.h"

namespace test::zookeeper {

inline constexpr const char* kJava = "/usr/bin/java";
inline constexpr const char* kServerJar = "/usr/share/java/zookeeper.jar";

struct Options {
  // Sessions may last from 2 to 20 ticks.
  int TickTimeMs = 200;
  // Accept nodes with a time-to-live.
  bool ExtendedTypes = true;
  // How often the server removes lapsed nodes.
  base::Duration ReaperInterval = std::chrono::milliseconds(100);
  base::Duration StartTimeout = std::chrono::seconds(30);
};

class Server {
 public:
  // Starts the server and waits until it answers "ruok". Fails naming the Debian packages when
  // java or ZooKeeper is not installed, and with the end of the server's log when it does not
  // come up.
  static base::Result<std::unique_ptr<Server>> Start(Options options = {});
  // Kills the server and removes its folder.
  ~Server();
  // Kills the server (its folder stays), and starts it again on the same port and data.
  void Kill();
  base::Status Restart();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  pid_t Pid() const;
  const std::string& Dir() const { return dir_; }
  std::string Log() const;

 private:
  Server() = default;
  base::Status Launch();
  Options options_;
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<peerprocess::Process> process_;
};

}  // namespace test::zookeeper
