// The security component of a frontend: host checks, redirects to HTTPS and the standard
// security response headers. Its request step runs in the frontend's chain (it may answer
// itself: 500 "Bad Host" or a redirect); its response step sets the headers the request step
// chose on the backend's answer, from the proxy server's response modifier.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvane/middlewares/chain/chain.h"
#include "korvane/types/dynamic.h"

namespace korvane::middlewares {

class Secure final : public ChainedHandler {
 public:
  // The security options of a Headers record (its custom headers are not read).
  explicit Secure(types::Headers opt);

  // The request step.
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r,
                             http::Handler& next) override;
  // The response step: the headers chosen for the answer's request replace what the backend
  // sent under their names. Never fails.
  base::Status ModifyResponseHeaders(http::Response& res) const;

  // The response headers: (name, value) in order.
  using Headers = std::vector<std::pair<std::string, std::string>>;

 private:
  // The host the request names: the first proxy header set, else its own.
  std::string_view Host(const http::Request& r) const;
  bool IsSSL(const http::Request& r) const;
  http::Task<void> Redirect(http::ResponseWriter& w, http::Request& r, std::string host) const;

  types::Headers opt_;
  std::vector<std::pair<http::KnownHeader, std::string>> hostsProxyHeaders_;
  // Chosen once: the headers differ only by whether the request is secure.
  Headers secureHeaders_;
  Headers plainHeaders_;
};

// None when the record is absent or sets no security option.
std::shared_ptr<Secure> NewSecure(const std::optional<types::Headers>& headers);

}  // namespace korvane::middlewares
