// A Consul agent for tests, at the wire: the HTTP KV API (GET with recurse and blocking
// queries, PUT with cas, acquire and release, DELETE with recurse and cas), transactions of KV
// operations, and sessions with a time-to-live, lock-delay and the release or delete behaviour,
// answering with Consul's JSON shapes and X-Consul-Index. Consul is not packaged for Debian, so
// the Consul back-end's tests run against this. Serves on 127.0.0.1, port 0, on a thread of its
// own.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/duration.h"
#include "test/httptest/httptest.h"

namespace test::fakeconsul {

struct Options {
  // Consul refuses session time-to-lives below 10 s; tests that wait for a lapse lower it.
  base::Duration MinSessionTTL = std::chrono::seconds(10);
  // When set, requests without this basic authorisation get 401 (as a proxy before the agent
  // would answer).
  std::string Username;
  std::string Password;
};

class FakeConsul {
 public:
  explicit FakeConsul(Options options = {});
  ~FakeConsul();
  FakeConsul(const FakeConsul&) = delete;
  FakeConsul& operator=(const FakeConsul&) = delete;

  std::string Addr() const { return server_->Addr(); }  // "127.0.0.1:port"
  // Request lines received so far ("PUT /v1/kv/a?cas=0").
  std::vector<std::string> Requests() const;

  struct State;

 private:
  httptest::Task<void> Serve(httptest::BackendConn& c);
  std::shared_ptr<State> state_;
  std::unique_ptr<httptest::Backend> server_;
};

}  // namespace test::fakeconsul
