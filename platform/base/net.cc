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

namespace {

char* PutDecimal(char* p, unsigned v) {
  char digits[5];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) {
    *p++ = digits[--n];
  }
  return p;
}

char* PutHex(char* p, unsigned v) {
  constexpr char kHex[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xf;
    if (d != 0 || started || shift == 0) {
      *p++ = kHex[d];
      started = true;
    }
  }
  return p;
}

}  // namespace

size_t FormatIPv4(const uint8_t* b, char* out) {
  char* p = out;
  for (int i = 0; i < 4; i++) {
    if (i > 0) {
      *p++ = '.';
    }
    p = PutDecimal(p, b[i]);
  }
  return static_cast<size_t>(p - out);
}

size_t FormatIPv6(const uint8_t* b, char* out) {
  unsigned words[8];
  for (int i = 0; i < 8; i++) {
    words[i] = static_cast<unsigned>(b[2 * i]) << 8 | b[2 * i + 1];
  }
  // The first longest run of zero groups, if it has two or more.
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) {
      j++;
    }
    if (j - i > bestLen) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  if (bestLen < 2) {
    best = -1;
  }
  char* p = out;
  for (int i = 0; i < 8; i++) {
    if (best >= 0 && i >= best && i < best + bestLen) {
      if (i == best) {
        *p++ = ':';
      }
      continue;
    }
    if (i > 0) {
      *p++ = ':';
    }
    p = PutHex(p, words[i]);
  }
  if (best >= 0 && best + bestLen == 8) {
    *p++ = ':';
  }
  return static_cast<size_t>(p - out);
}

size_t FormatPort(uint16_t port, char* out) {
  return static_cast<size_t>(PutDecimal(out, port) - out);
}

}  // namespace base::net
