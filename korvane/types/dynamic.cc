#include "korvane/types/dynamic.h"

#include "platform/base/strconv.h"
#include "platform/base/strings.h"
#include "platform/base/utf8.h"

namespace korvane::types {

base::Result<std::string> Frontend::Hash() const {
  return std::to_string(reflect::Hash(reflect::ValueOf(*this)));
}

bool HasCustomHeadersDefined(const std::optional<Headers>& h) {
  return h && (!h->CustomResponseHeaders.empty() || !h->CustomRequestHeaders.empty());
}

bool HasSecureHeadersDefined(const std::optional<Headers>& h) {
  return h && (!h->AllowedHosts.empty() || !h->HostsProxyHeaders.empty() || h->SSLRedirect ||
               h->SSLTemporaryRedirect || h->SSLForceHost || !h->SSLHost.empty() ||
               !h->SSLProxyHeaders.empty() || h->STSSeconds != 0 || h->STSIncludeSubdomains ||
               h->STSPreload || h->ForceSTSHeader || h->FrameDeny ||
               !h->CustomFrameOptionsValue.empty() || h->ContentTypeNosniff ||
               h->BrowserXSSFilter || !h->CustomBrowserXSSValue.empty() ||
               !h->ContentSecurityPolicy.empty() || !h->PublicKey.empty() ||
               !h->ReferrerPolicy.empty() || h->IsDevelopment);
}

namespace {

// Unicode simple case folding of the scripts host names are written in; anything else compares
// as it is.
char32_t FoldRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') {
    return r + 32;
  }
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7) || (r >= 0x391 && r <= 0x3AB && r != 0x3A2) ||
      (r >= 0x410 && r <= 0x42F)) {
    return r + 32;
  }
  if (r >= 0x400 && r <= 0x40F) {
    return r + 80;
  }
  if (r >= 0x100 && r <= 0x17F && r != 0x130 && r != 0x131 && r != 0x138 && r != 0x149 &&
      r != 0x17F) {
    // Latin Extended-A pairs upper/lower case, shifted by one in two runs.
    bool evenUpper = (r < 0x139) || (r >= 0x14A && r < 0x178);
    if (evenUpper ? (r % 2 == 0) : (r % 2 == 1 && r != 0x178)) {
      return r + 1;
    }
  }
  if (r == 0x178) {
    return 0xFF;
  }
  return r;
}

std::string FoldLower(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = base::utf8::DecodeRune(s.substr(i));
    if (r == base::utf8::kRuneError && n == 1) {
      out.push_back(s[i]);
    } else {
      base::utf8::AppendRune(out, FoldRune(r));
    }
    i += n;
  }
  return out;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::vector<std::string_view> SplitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

}  // namespace

std::pair<LoadBalancerMethod, base::Status> NewLoadBalancerMethod(
    const std::optional<LoadBalancer>& lb) {
  if (!lb) {
    return {LoadBalancerMethod::Wrr,
            base::Errorf("no load-balancer defined, fallback to 'wrr' method")};
  }
  if (lb->Method.empty()) {
    return {LoadBalancerMethod::Wrr,
            base::Errorf("no load-balancing method defined, fallback to 'wrr' method")};
  }
  for (size_t i = 0; i < kLoadBalancerMethodNames.size(); i++) {
    if (base::strings::EqualFold(kLoadBalancerMethodNames[i], lb->Method)) {
      return {static_cast<LoadBalancerMethod>(i), base::Ok()};
    }
  }
  return {LoadBalancerMethod::Wrr,
          base::Errorf("invalid load-balancing method %q, fallback to 'wrr' method", lb->Method)};
}

bool HTTPCodeRanges::Contains(int32_t code) const {
  for (const auto& [from, to] : *this) {
    if (from <= code && code <= to) {
      return true;
    }
  }
  return false;
}

base::Result<HTTPCodeRanges> NewHTTPCodeRanges(const std::vector<std::string>& codes) {
  HTTPCodeRanges ranges;
  for (const std::string& code : codes) {
    auto parts = SplitAll(code, "-");
    // Codes are kept in 32 bits: a larger one is out of range rather than cut.
    auto from = base::Atoi(parts[0], 32);
    if (!from) {
      return from.error();
    }
    auto to = base::Atoi(parts.size() > 1 ? parts[1] : parts[0], 32);
    if (!to) {
      return to.error();
    }
    ranges.emplace_back(static_cast<int32_t>(*from), static_cast<int32_t>(*to));
  }
  return ranges;
}

std::string CanonicalDomain(std::string_view domain) {
  size_t begin = 0;
  while (begin < domain.size()) {
    auto [r, n] = base::utf8::DecodeRune(domain.substr(begin));
    if (!IsSpaceRune(r)) {
      break;
    }
    begin += n;
  }
  size_t end = domain.size();
  while (end > begin) {
    // Step back to the start of the last rune.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(domain[start]) & 0xC0) == 0x80) {
      start--;
    }
    auto [r, n] = base::utf8::DecodeRune(domain.substr(start, end - start));
    if (start + n != end || !IsSpaceRune(r)) {
      break;
    }
    end = start;
  }
  return FoldLower(domain.substr(begin, end - begin));
}

bool MatchDomain(std::string_view domain, std::string_view certDomain) {
  return tls::MatchDomain(domain, certDomain);
}

}  // namespace korvane::types
