// What the HTTP back-ends of the key-value client (Consul, etcd v2) share: endpoints as base
// URLs, one transport with the store's TLS settings and connection time-out, basic
// credentials, fail-over to the next endpoint when one cannot be reached, and blocking calls
// bounded by the store's time-out or by a context.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/clients/kv/store.h"
#include "platform/http/client/client.h"
#include "platform/http/core/header.h"

namespace clients::kv::httpapi {

struct Call {
  std::string Method = "GET";
  std::string Path;      // decoded, such as "/v1/kv/a b"
  std::string RawQuery;  // encoded
  std::string Body;
  std::string ContentType;
  // Ends the call early (a watch's stop signal).
  base::Context Ctx;
  // The time limit of the whole call; zero: the store's time-out. Calls that wait on purpose
  // (blocking queries) give their own.
  base::Duration Timeout{0};
};

struct Answer {
  int StatusCode = 0;
  http::Header Header;
  std::string Body;
};

class Client {
 public:
  // Endpoints are "host:port", or URLs with the scheme "http" or "https"; a bare endpoint gets
  // "https" when TLS is configured. Once `closed` ends (the store's Close), calls end and new
  // ones fail with ErrStoreClosed.
  static base::Result<std::shared_ptr<Client>> New(const std::vector<std::string>& endpoints,
                                                   const Config& config, base::Context closed);

  // Sends the call to the endpoint that answered last; on a network failure, to the next ones.
  base::Result<Answer> Do(const Call& call) const;

 private:
  Client() = default;
  std::vector<http::URL> bases_;
  http::Client client_;
  std::string username_, password_;
  bool credentials_ = false;
  base::Duration timeout_{0};
  base::Context closed_;
  mutable std::atomic<size_t> current_{0};
};

}  // namespace clients::kv::httpapi
