#include "platform/base/net.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/base/fmt.h"

namespace base::net {

namespace {

constexpr std::string_view kMissingPort = "missing port in address";
constexpr std::string_view kTooManyColons = "too many colons in address";

#if defined(__SSE2__)
// The sixteen bytes at `p`, of which the first `n` are the caller's: read in place when they
// lie within one page (the bytes past `n` are masked off by the caller, and a page is mapped
// whole), copied out otherwise. The sanitizers would take the in-place read for an overflow, or
// for a race with whoever owns the memory after the caller's bytes.
#if defined(__SANITIZE_ADDRESS__)
#define QV_WHOLE_PAGE_READ __attribute__((no_sanitize_address))
#elif defined(__SANITIZE_THREAD__)
#define QV_WHOLE_PAGE_READ __attribute__((no_sanitize_thread))
#else
#define QV_WHOLE_PAGE_READ
#endif
QV_WHOLE_PAGE_READ inline __m128i Load16(const char* p, size_t n) {
  constexpr uintptr_t kPage = 4096;
  if (n >= 16 || (reinterpret_cast<uintptr_t>(p) & (kPage - 1)) <= kPage - 16) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  char block[16] = {};
  std::memcpy(block, p, n);
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
}
#undef QV_WHOLE_PAGE_READ
#endif

// Where the colons and brackets are among the (at most sixteen) bytes at `p`, as bit masks.
void Marks(const char* p, size_t n, unsigned& colon, unsigned& open, unsigned& close) {
#if defined(__SSE2__)
  const __m128i c = Load16(p, n);
  const unsigned keep = n >= 16 ? 0xffffu : (1u << n) - 1;
  colon = keep & static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(c, _mm_set1_epi8(':'))));
  open = keep & static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(c, _mm_set1_epi8('['))));
  close = keep & static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(c, _mm_set1_epi8(']'))));
#else
  colon = open = close = 0;
  for (size_t i = 0; i < n; i++) {
    colon |= static_cast<unsigned>(p[i] == ':') << i;
    open |= static_cast<unsigned>(p[i] == '[') << i;
    close |= static_cast<unsigned>(p[i] == ']') << i;
  }
#endif
}

// Splits into host and port; the reason when it does not split. One pass over the bytes, sixteen
// at a time (this runs several times for every proxied request): where the colons and brackets
// are decides it.
std::string_view Split(std::string_view hostport, std::string_view& host, std::string_view& port) {
  constexpr size_t kNone = std::string_view::npos;
  size_t firstColon = kNone, lastColon = kNone, firstClose = kNone;
  bool openAfterStart = false, closeAfterFirstClose = false;
  for (size_t at = 0; at < hostport.size(); at += 16) {
    unsigned colon, open, close;
    Marks(hostport.data() + at, std::min<size_t>(16, hostport.size() - at), colon, open, close);
    if (colon != 0) {
      if (firstColon == kNone) {
        firstColon = at + static_cast<size_t>(std::countr_zero(colon));
      }
      lastColon = at + 31 - static_cast<size_t>(std::countl_zero(colon));
    }
    openAfterStart |= (at == 0 ? open & ~1u : open) != 0;
    if (close != 0) {
      if (firstClose == kNone) {
        firstClose = at + static_cast<size_t>(std::countr_zero(close));
        close &= close - 1;
      }
      closeAfterFirstClose |= close != 0;
    }
  }
  if (lastColon == kNone) {
    return kMissingPort;
  }
  if (hostport[0] == '[') {
    // The first ']' must stand just before the last ':'.
    if (firstClose == kNone) {
      return "missing ']' in address";
    }
    if (firstClose + 1 == hostport.size()) {
      return kMissingPort;
    }
    if (firstClose + 1 != lastColon) {
      return hostport[firstClose + 1] == ':' ? kTooManyColons : kMissingPort;
    }
    host = hostport.substr(1, firstClose - 1);
    if (openAfterStart) {
      return "unexpected '[' in address";
    }
    if (closeAfterFirstClose) {
      return "unexpected ']' in address";
    }
  } else {
    host = hostport.substr(0, lastColon);
    if (firstColon != lastColon) {
      return kTooManyColons;
    }
    if (openAfterStart) {
      return "unexpected '[' in address";
    }
    if (firstClose != kNone) {
      return "unexpected ']' in address";
    }
  }
  port = hostport.substr(lastColon + 1);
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
