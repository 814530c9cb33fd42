// The forwarded-header rewriter of an entry point, which every forwarder of the entry point
// runs on its outgoing requests: it keeps the X-Forwarded values a request brings only when its
// immediate peer is trusted, and otherwise replaces them. Also the server's pool of body buffers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "druvel/forward/forward.h"
#include "platform/base/error.h"
#include "platform/http/core/buffer_pool.h"

namespace korvane::whitelist {
class IP;
}  // namespace korvane::whitelist

namespace korvane::server {

// Read-only once built; shared by every request of the entry point's forwarders.
class headerRewriter final : public druvel::forward::ReqRewriter {
 public:
  headerRewriter(std::string hostname, bool insecure, std::shared_ptr<const whitelist::IP> ips)
      : secureRewriter(false, hostname),
        insecureRewriter(true, std::move(hostname)),
        insecure(insecure),
        ips(std::move(ips)) {}

  // Trust is decided on the request's remote address alone, never on X-Forwarded-For. An
  // untrusted request also loses X-Forwarded-Uri and X-Forwarded-Method.
  void Rewrite(http::Request& req) const override;

  const druvel::forward::HeaderRewriter secureRewriter;    // replaces the forwarded values
  const druvel::forward::HeaderRewriter insecureRewriter;  // keeps the values the peer sent
  const bool insecure;                                     // every peer is trusted
  const std::shared_ptr<const whitelist::IP> ips;          // the trusted peers; null: none

 private:
  // Whether the request's peer is trusted; logs at debug why not.
  bool trusted(const http::Request& req) const;
};

// A rewriter on the machine's host name (or "localhost") trusting the addresses and networks of
// `trustedIPs`, or every peer with `insecure`. Fails as the white list does ("no white list
// provided" for an empty list without `insecure`).
base::Result<std::shared_ptr<const druvel::forward::ReqRewriter>> NewHeaderRewriter(
    const std::vector<std::string>& trustedIPs, bool insecure);

// The server's pool of 32 KiB body buffers, handed to every forwarder.
http::BufferPoolPtr newBufferPool();

}  // namespace korvane::server
