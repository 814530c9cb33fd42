// The white-list middleware: requests whose source is not on its list get 403 "Forbidden".
// The proxy server puts one in the chain of each entry point and frontend with a white list,
// and in front of the internal routes of an entry point.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "korvane/middlewares/chain/chain.h"
#include "korvane/whitelist/ip.h"

namespace korvane::middlewares {

class IPWhiteLister final : public ChainedHandler {
 public:
  explicit IPWhiteLister(whitelist::IP whiteLister) : whiteLister(std::move(whiteLister)) {}

  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r,
                             http::Handler& next) override {
    return handle(w, r, next);
  }

  const whitelist::IP whiteLister;

 private:
  http::Task<void> handle(http::ResponseWriter& w, http::Request& r, http::Handler& next) const;
};

// Fails with "no white list provided" for no entries and with "parsing CIDR whitelist %s: %v"
// for a bad one. With `useXForwardedFor`, X-Forwarded-For entries count for requests from the
// peers `trusted` holds (every peer when null: the entry point's default).
base::Result<std::shared_ptr<IPWhiteLister>> NewIPWhiteLister(
    const std::vector<std::string>& entries, bool useXForwardedFor,
    whitelist::TrustedPeers trusted = nullptr);

}  // namespace korvane::middlewares
