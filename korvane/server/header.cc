#include "korvane/server/header.h"

#include "korvane/log/log.h"
#include "korvane/whitelist/ip.h"
#include "platform/http/core/header.h"

namespace korvane::server {

bool headerRewriter::trusted(const http::Request& req) const {
  if (!ips) {
    return false;
  }
  // The list was built without X-Forwarded-For: only the peer's own address is looked at.
  auto authorized = ips->IsAuthorized(req);
  if (!authorized) {
    log::Debug(authorized.error().Message());
    return false;
  }
  return true;
}

void headerRewriter::Rewrite(http::Request& req) const {
  if (insecure || trusted(req)) {
    insecureRewriter.Rewrite(req);
    return;
  }
  // Both names are outside the header slots: one pass removes them together.
  req.Header.RemoveIf([](const http::Header::Field& f) {
    return http::EqualFold(f.Key, "X-Forwarded-Uri") ||
           http::EqualFold(f.Key, "X-Forwarded-Method");
  });
  secureRewriter.Rewrite(req);
}

base::Result<std::shared_ptr<const druvel::forward::ReqRewriter>> NewHeaderRewriter(
    const std::vector<std::string>& trustedIPs, bool insecure) {
  auto ips = whitelist::IP::NewIP(trustedIPs, insecure, false);
  if (!ips) {
    return ips.error();
  }
  return std::make_shared<const headerRewriter>(
      druvel::forward::Hostname(), insecure,
      std::make_shared<const whitelist::IP>(std::move(*ips)));
}

http::BufferPoolPtr newBufferPool() { return http::NewBufferPool(http::kCopyBufferSize); }

}  // namespace korvane::server
