// SEAM (temporary): see seams.h. Every body here stands for a call into a room that has not
// landed in this branch yet.
#include "korvane/server/seams.h"

#include "druvel/cbreaker/cbreaker.h"

namespace korvane::server::seam {

base::Result<std::shared_ptr<const whitelist::IP>> newTrustedIPs(const std::vector<std::string>&,
                                                                 bool) {
  return std::shared_ptr<const whitelist::IP>();
}
base::Status trustsPeer(const whitelist::IP*, std::string_view remoteAddr) {
  return base::Errorf("%q matched none of the white list", remoteAddr);
}

middlewares::ChainedHandlerPtr chainRecoverHandler() { return nullptr; }
middlewares::ChainedHandlerPtr compress() { return nullptr; }
middlewares::ChainedHandlerPtr requestHost() { return nullptr; }
base::Result<middlewares::ChainedHandlerPtr> newIPWhiteLister(const std::vector<std::string>&,
                                                              bool) {
  return middlewares::ChainedHandlerPtr();
}
base::Result<middlewares::ChainedHandlerPtr> newEntryPointRedirect(const configuration::EntryPoint&,
                                                                   bool) {
  return middlewares::ChainedHandlerPtr();
}
base::Result<middlewares::ChainedHandlerPtr> newRegexRedirect(std::string_view, std::string_view,
                                                              bool) {
  return middlewares::ChainedHandlerPtr();
}
HeaderMiddleware newHeaderFromStruct(const std::optional<types::Headers>&) { return {}; }
HeaderMiddleware newSecure(const std::optional<types::Headers>&) { return {}; }
middlewares::ChainedHandlerPtr newTLSClientHeaders(const types::TLSClientHeaders&) {
  return nullptr;
}
http::HandlerPtr replacePath(http::HandlerPtr handler, const std::string&) { return handler; }
http::HandlerPtr replacePathRegex(std::string_view, std::string_view, http::HandlerPtr handler) {
  return handler;
}
http::HandlerPtr addPrefix(http::HandlerPtr handler, const std::string&) { return handler; }
http::HandlerPtr stripPrefix(http::HandlerPtr handler, const std::vector<std::string>&) {
  return handler;
}
http::HandlerPtr stripPrefixRegex(http::HandlerPtr handler, const std::vector<std::string>&) {
  return handler;
}
base::Result<http::HandlerPtr> newCircuitBreaker(http::HandlerPtr next,
                                                 std::string_view expression) {
  // The forwarding library's breaker answers 503 while tripped, as the middleware's fallback.
  auto cb = druvel::cbreaker::CircuitBreaker::New(std::move(next), expression);
  if (!cb) {
    return cb.error();
  }
  return http::HandlerPtr(std::move(*cb));
}
http::HandlerPtr emptyBackendHandler(std::shared_ptr<druvel::roundrobin::BalancerHandler> lb) {
  return lb;
}
http::HandlerPtr pipelining(http::HandlerPtr next) { return next; }

middlewares::ChainedHandlerPtr statsCollector() { return nullptr; }

}  // namespace korvane::server::seam
