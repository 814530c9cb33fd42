// What the retry middleware reports to: each replay of a request, before it starts. The metrics
// retry listener and the access log's listener implement it.
#pragma once

#include <memory>
#include <vector>

#include "platform/http/core/request.h"

namespace korvane::middlewares {

class RetryListener {
 public:
  virtual ~RetryListener() = default;
  // `attempt` counts the attempts: the first replay reports 2. `req` is the request as the
  // retry middleware received it, so that values in its context are found.
  virtual void Retried(const http::Request& req, int attempt) = 0;
};

// A list of listeners that is itself one: each member hears of every replay, in list order.
class RetryListeners final : public RetryListener,
                             public std::vector<std::shared_ptr<RetryListener>> {
 public:
  using vector::vector;
  void Retried(const http::Request& req, int attempt) override {
    for (const auto& l : *this) {
      l->Retried(req, attempt);
    }
  }
};

}  // namespace korvane::middlewares
