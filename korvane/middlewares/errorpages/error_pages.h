// korvane/middlewares/errorpages: error pages of a frontend. For an answer whose status falls in
// the configured ranges, the client gets the body and headers of a page fetched from another
// backend instead, still with the status of the frontend's answer. The proxy server builds one
// Handler per error page of a frontend, first in the frontend's chain, and calls PostLoad once
// every backend handler of the configuration is built.
#pragma once

#include <memory>
#include <string>

#include "korvane/middlewares/chain/chain.h"
#include "korvane/types/dynamic.h"
#include "platform/base/error.h"
#include "platform/http/core/handler.h"

namespace korvane::middlewares::errorpages {

class Handler final : public ChainedHandler {
 public:
  // The key of the page backend's request handler, as the proxy server passes it.
  std::string BackendName;
  // The URL of the page backend's server named "error"; empty when it has none.
  std::string FallbackURL;

  // With the page backend's handler, page requests go there; without one (no frontend routes
  // to that backend), a forwarder of default options sends them to FallbackURL.
  base::Status PostLoad(http::HandlerPtr backendHandler);

  // Shared by every request of the frontend; read-only after PostLoad.
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r,
                             http::Handler& next) override;

  // For the proxy server's and the tests' eyes.
  const types::HTTPCodeRanges& HTTPCodeRanges() const { return httpCodeRanges_; }
  const std::string& BackendURL() const { return backendURL_; }

 private:
  friend base::Result<std::shared_ptr<Handler>> NewHandler(const types::ErrorPage& errorPage,
                                                           std::string backendName);
  Handler() = default;
  http::Task<void> serveHTTP(http::ResponseWriter& w, http::Request& r, http::Handler& next) const;

  http::HandlerPtr backendHandler_;
  types::HTTPCodeRanges httpCodeRanges_;
  // The page URL is this followed by the page path.
  std::string backendURL_ = "http://0.0.0.0";
  std::string backendQuery_;
};

// Fails with "error pages: backend name is mandatory " for an empty backend name and with the
// parse error of a Status entry that is neither a status nor a from-to range.
base::Result<std::shared_ptr<Handler>> NewHandler(const types::ErrorPage& errorPage,
                                                  std::string backendName);

}  // namespace korvane::middlewares::errorpages
