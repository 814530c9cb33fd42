#include "platform/base/net.h"

#include "platform/base/fmt.h"

namespace base::net {

namespace {

constexpr std::string_view kMissingPort = "missing port in address";
constexpr std::string_view kTooManyColons = "too many colons in address";

// Splits into host and port; the reason when it does not split.
std::string_view Split(std::string_view hostport, std::string_view& host, std::string_view& port) {
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) {
    return kMissingPort;
  }
  size_t j = 0;
  size_t k = 0;
  if (hostport[0] == '[') {
    // The first ']' must stand just before the last ':'.
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) {
      return "missing ']' in address";
    }
    if (end + 1 == hostport.size()) {
      return kMissingPort;
    }
    if (end + 1 != i) {
      return hostport[end + 1] == ':' ? kTooManyColons : kMissingPort;
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) {
      return kTooManyColons;
    }
  }
  if (hostport.find('[', j) != std::string_view::npos) {
    return "unexpected '[' in address";
  }
  if (hostport.find(']', k) != std::string_view::npos) {
    return "unexpected ']' in address";
  }
  port = hostport.substr(i + 1);
  return {};
}

}  // namespace

Result<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view hostport) {
  std::string_view host;
  std::string_view port;
  if (std::string_view why = Split(hostport, host, port); !why.empty()) {
    if (hostport.empty()) {
      return Error(std::string(why));
    }
    return Errorf("address %s: %s", hostport, why);
  }
  return std::pair{host, port};
}

std::optional<std::pair<std::string_view, std::string_view>> TrySplitHostPort(
    std::string_view hostport) {
  std::string_view host;
  std::string_view port;
  if (!Split(hostport, host, port).empty()) {
    return std::nullopt;
  }
  return std::pair{host, port};
}

std::pair<std::string_view, std::string_view> SplitHostPortOr(std::string_view hostport,
                                                              std::string_view defaultPort) {
  std::string_view host;
  std::string_view port;
  if (Split(hostport, host, port).empty()) {
    return {host, port.empty() ? defaultPort : port};
  }
  if (hostport.starts_with('[')) {
    if (const size_t end = hostport.find(']'); end != std::string_view::npos) {
      return {hostport.substr(1, end - 1), defaultPort};
    }
  }
  return {hostport, defaultPort};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  bool v6 = host.find(':') != std::string_view::npos;
  out.reserve(host.size() + port.size() + (v6 ? 3 : 1));
  if (v6) {
    out += '[';
    out += host;
    out += "]:";
  } else {
    out += host;
    out += ':';
  }
  out += port;
  return out;
}

}  // namespace base::net
