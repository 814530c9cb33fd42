// SEAM (temporary): calls into middleware rooms that have not landed in this branch yet. Each
// answers "none" (no middleware, the handler unchanged, nothing recorded) until its room is merged;
// then the call sites call that room directly and this file goes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "druvel/roundrobin/balancer.h"
#include "korvane/configuration/entrypoints.h"
#include "korvane/middlewares/chain.h"
#include "korvane/server/header.h"
#include "korvane/server/server.h"
#include "korvane/types/dynamic.h"
#include "platform/base/error.h"
#include "platform/http/handler.h"

namespace korvane::server::seam {

// korvane/whitelist: the trusted peers of the forwarded headers, and whether a peer is one.
base::Result<std::shared_ptr<const whitelist::IP>> newTrustedIPs(
    const std::vector<std::string>& trustedIPs, bool insecure);
base::Status trustsPeer(const whitelist::IP* ips, std::string_view remoteAddr);

// korvane/middlewares (request middlewares).
middlewares::ChainedHandlerPtr chainRecoverHandler();
middlewares::ChainedHandlerPtr compress();
middlewares::ChainedHandlerPtr requestHost();
base::Result<middlewares::ChainedHandlerPtr> newIPWhiteLister(
    const std::vector<std::string>& ranges, bool useXForwardedFor);
base::Result<middlewares::ChainedHandlerPtr> newEntryPointRedirect(
    const configuration::EntryPoint& dstEntryPoint, bool permanent);
base::Result<middlewares::ChainedHandlerPtr> newRegexRedirect(std::string_view regex,
                                                              std::string_view replacement,
                                                              bool permanent);
// The custom headers and the security headers of a frontend, each a request step for the chain
// and a response step for the response modifier; none when the frontend defines none.
struct HeaderMiddleware {
  middlewares::ChainedHandlerPtr chained;
  std::function<base::Status(http::Response&)> modifyResponse;
};
HeaderMiddleware newHeaderFromStruct(const std::optional<types::Headers>& headers);
HeaderMiddleware newSecure(const std::optional<types::Headers>& headers);
middlewares::ChainedHandlerPtr newTLSClientHeaders(const types::TLSClientHeaders& setting);
http::HandlerPtr replacePath(http::HandlerPtr handler, const std::string& path);
http::HandlerPtr replacePathRegex(std::string_view pattern, std::string_view replacement,
                                  http::HandlerPtr handler);
http::HandlerPtr addPrefix(http::HandlerPtr handler, const std::string& prefix);
http::HandlerPtr stripPrefix(http::HandlerPtr handler, const std::vector<std::string>& prefixes);
http::HandlerPtr stripPrefixRegex(http::HandlerPtr handler,
                                  const std::vector<std::string>& templates);
base::Result<http::HandlerPtr> newCircuitBreaker(http::HandlerPtr next,
                                                 std::string_view expression);
http::HandlerPtr emptyBackendHandler(std::shared_ptr<druvel::roundrobin::BalancerHandler> lb);
http::HandlerPtr pipelining(http::HandlerPtr next);

// korvane/api: the API's statistics collector, which the engine API's health answer reads.
middlewares::ChainedHandlerPtr statsCollector();

}  // namespace korvane::server::seam
