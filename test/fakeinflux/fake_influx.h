// A fake InfluxDB HTTP API at the wire: records every request (method, target, headers, body)
// and answers each with the next scripted reply, for the tests of the InfluxDB clients.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "test/httptest/httptest.h"

namespace fakeinflux {

// A whole HTTP/1.1 answer with a JSON body.
std::string Reply(int status, std::string_view reason, std::string_view body);

class Server {
 public:
  explicit Server(std::deque<std::string> replies);
  std::string URL() const { return server_.URL(); }
  std::vector<httptest::ParsedRequest> Requests() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> replies_;
  std::vector<httptest::ParsedRequest> requests_;
  httptest::Backend server_;
};

}  // namespace fakeinflux
