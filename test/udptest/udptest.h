// An in-test UDP listener on 127.0.0.1, port 0: collects every datagram it receives on a thread
// of its own, for the tests of clients that push over UDP.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace udptest {

class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::string Addr() const;  // "127.0.0.1:port"
  std::vector<std::string> Datagrams() const;
  // Waits until the datagrams received satisfy `done` or `timeout` passes; returns whether they
  // did.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Every line of every datagram, in order of arrival.
  std::vector<std::string> Lines() const;
  // Waits until `count` lines have arrived (or `timeout` passes) and returns the lines.
  std::vector<std::string> WaitForLines(
      size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> datagrams_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace udptest
