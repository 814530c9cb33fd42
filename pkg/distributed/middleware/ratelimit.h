// The cluster-wide rate limit of one frontend on a data node: every request asks the node's
// rate-limit server for a verdict from the control node's buckets. No answer lets it pass.
#pragma once

#include <memory>
#include <string>

#include "druvel/utils/source.h"
#include "pkg/distributed/ratelimit/ratelimit.h"
#include "platform/http/core/handler.h"

namespace quorvessa::middleware {

class Ratelimit final : public http::Handler {
 public:
  Ratelimit(http::HandlerPtr next, std::string frontendName,
            druvel::utils::SourceExtractorPtr extract, std::shared_ptr<ratelimit::Server> server)
      : next(std::move(next)),
        frontendName(std::move(frontendName)),
        extract(std::move(extract)),
        server(std::move(server)) {}

  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

  const http::HandlerPtr next;
  const std::string frontendName;
  const druvel::utils::SourceExtractorPtr extract;
  const std::shared_ptr<ratelimit::Server> server;  // null: requests are not limited
};

}  // namespace quorvessa::middleware
