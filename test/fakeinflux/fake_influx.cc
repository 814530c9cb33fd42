/*
 * Serves scripted HTTP replies: a connection's handler loops over its requests, records each under
 * the mutex and takes the front of a reply queue that all connections share. Replies thus go out
 * in the order requests reach the lock, whichever connection sent them.
 */
#include "test/fakeinflux/fake_influx.h"

namespace fakeinflux {

std::string Reply(int status, std::string_view reason, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

Server::Server(std::deque<std::string> replies)
    : replies_(std::move(replies)),
      server_([this](httptest::BackendConn& c) -> httptest::Task<void> {
        while (true) {
          auto req = co_await c.ReadRequest();
          if (!req) {
            co_return;
          }
          // Stays the answer once the queue is empty: with two scripted replies, the third request
          // gets this 500.
          std::string reply = Reply(500, "Internal Server Error", "{\"error\":\"no reply left\"}");
          {
            std::lock_guard lock(mu_);
            requests_.push_back(*req);
            if (!replies_.empty()) {
              reply = std::move(replies_.front());
              replies_.pop_front();
            }
          }
          co_await c.Write(reply);
        }
      }) {}

std::vector<httptest::ParsedRequest> Server::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace fakeinflux
