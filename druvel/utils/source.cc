#include "druvel/utils/source.h"

#include "platform/base/fmt.h"

namespace druvel::utils {

namespace {

constexpr std::string_view kHeaderPrefix = "request.header.";

}  // namespace

std::string_view RemoteIP(std::string_view remoteAddr) {
  // Cutting at the first colon would turn every IPv6 client into "[2001" or "[" and let one
  // client use up the limit of all of them, so bracketed addresses keep what is inside.
  if (remoteAddr.starts_with('[')) {
    const size_t end = remoteAddr.find(']');
    return end == std::string_view::npos ? std::string_view() : remoteAddr.substr(1, end - 1);
  }
  const size_t colon = remoteAddr.find(':');
  if (colon != std::string_view::npos &&
      remoteAddr.find(':', colon + 1) != std::string_view::npos) {
    return remoteAddr;  // a bare IPv6 address without a port
  }
  return remoteAddr.substr(0, colon);
}

base::Result<SourceExtractorPtr> NewExtractor(std::string_view variable) {
  if (variable == "client.ip") {
    return std::make_shared<const ExtractorFunc>(
        [](const http::Request& r) -> base::Result<Source> {
          const std::string_view ip = RemoteIP(r.RemoteAddr);
          if (ip.empty()) {
            return base::Errorf("failed to parse client IP: %v", r.RemoteAddr);
          }
          return Source{std::string(ip), 1};
        });
  }
  if (variable == "request.host") {
    return std::make_shared<const ExtractorFunc>(
        [](const http::Request& r) -> base::Result<Source> {
          return Source{r.Host(), 1};
        });
  }
  if (variable.starts_with(kHeaderPrefix)) {
    std::string name = http::CanonicalHeaderKey(variable.substr(kHeaderPrefix.size()));
    if (name.empty()) {
      return base::Errorf("wrong header: %s", name);
    }
    return std::make_shared<const ExtractorFunc>(
        [name = std::move(name)](const http::Request& r) -> base::Result<Source> {
          return Source{std::string(r.Header.Get(name)), 1};
        });
  }
  return base::Errorf("unsupported limiting variable: '%s'", variable);
}

}  // namespace druvel::utils
