// What the retry middleware reports to: each replay of a request, before it starts. The metrics
// retry listener and the access log's listener implement it.
#pragma once

#include <memory>
#include <vector>

#include "platform/http/request.h"

namespace korvane::middlewares {

class RetryListener {
 public:
  virtual ~RetryListener() = default;
  // `attempt` counts the attempts: the first replay reports 2.
  virtual void Retried(const http::Request& req, int attempt) = 0;
};

using RetryListeners = std::vector<std::shared_ptr<RetryListener>>;

}  // namespace korvane::middlewares
