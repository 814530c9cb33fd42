#include "platform/base/hostport.h"

#include "platform/base/fmt.h"

namespace base {

Result<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) { return Error(Sprintf("address %s: %s", hostport, why)); };
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) {
    return fail("missing port in address");
  }
  std::string_view host;
  size_t j = 0, k = 0;  // no '[' before j, no ']' before k
  if (hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) {
      return fail("missing ']' in address");
    }
    if (end + 1 == hostport.size()) {
      return fail("missing port in address");
    }
    if (end + 1 != i) {
      return fail(hostport[end + 1] == ':' ? "too many colons in address"
                                           : "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) {
      return fail("too many colons in address");
    }
  }
  if (hostport.find('[', j) != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (hostport.find(']', k) != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  return std::pair{host, hostport.substr(i + 1)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.reserve(host.size() + port.size() + 3);
    out += '[';
    out += host;
    out += "]:";
  } else {
    out.reserve(host.size() + port.size() + 1);
    out += host;
    out += ':';
  }
  out += port;
  return out;
}

}  // namespace base
