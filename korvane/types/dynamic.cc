#include "korvane/types/dynamic.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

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

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;

// The bytes of `w` from 'A' to 'Z' made lower case, eight at a time; every byte is below 0x80.
uint64_t FoldWord(uint64_t w) {
  const uint64_t atLeastA = w + kOnes * (0x80 - 'A');
  const uint64_t aboveZ = w + kOnes * (0x7f - 'Z');
  return w | (((atLeastA & ~aboveZ) & (kOnes * 0x80)) >> 2);
}

// Whether every byte is below 0x80, eight at a time.
bool Ascii(std::string_view s) {
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    high |= w;
  }
  for (; i < s.size(); i++) {
    high |= static_cast<unsigned char>(s[i]);
  }
  return (high & (kOnes * 0x80)) == 0;
}

}  // namespace

std::string CanonicalDomain(std::string_view domain) {
  // Plain ASCII, as a request's host nearly always is: trimmed, and folded eight bytes at a time.
  if (Ascii(domain)) {
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    size_t b = 0, e = domain.size();
    while (b < e && space(domain[b])) {
      b++;
    }
    while (e > b && space(domain[e - 1])) {
      e--;
    }
    std::string out(domain.substr(b, e - b));
    char* p = out.data();
    size_t i = 0;
    for (; i + 8 <= out.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      w = FoldWord(w);
      std::memcpy(p + i, &w, 8);
    }
    for (; i < out.size(); i++) {
      if (p[i] >= 'A' && p[i] <= 'Z') {
        p[i] = static_cast<char>(p[i] + 32);
      }
    }
    return out;
  }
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

// The descriptors of the records declared in dynamic.h, built here once.
REFLECT_DEFINE(Route, "types.Route", REFLECT_FIELD(Rule).Json("rule").OmitEmpty())

REFLECT_DEFINE(Server, "types.Server", REFLECT_FIELD(URL).Json("url").OmitEmpty(),
               REFLECT_FIELD(Weight).Json("weight"))

REFLECT_DEFINE(Stickiness, "types.Stickiness", REFLECT_FIELD(CookieName).Json("cookieName").OmitEmpty())

REFLECT_DEFINE(LoadBalancer, "types.LoadBalancer", REFLECT_FIELD(Method).Json("method").OmitEmpty(),
               REFLECT_FIELD(Sticky).Json("sticky").OmitEmpty(),
               REFLECT_FIELD(Stickiness).Json("stickiness").OmitEmpty())

REFLECT_DEFINE(HealthCheck, "types.HealthCheck", REFLECT_FIELD(Scheme).Json("scheme").OmitEmpty(),
               REFLECT_FIELD(Path).Json("path").OmitEmpty(), REFLECT_FIELD(Port).Json("port").OmitEmpty(),
               REFLECT_FIELD(Interval).Json("interval").OmitEmpty(),
               REFLECT_FIELD(Hostname).Json("hostname").OmitEmpty(),
               REFLECT_FIELD(Headers).Json("headers").OmitEmpty())

REFLECT_DEFINE(CircuitBreaker, "types.CircuitBreaker",
               REFLECT_FIELD(Expression).Json("expression").OmitEmpty())

REFLECT_DEFINE(MaxConn, "types.MaxConn", REFLECT_FIELD(Amount).Json("amount").OmitEmpty(),
               REFLECT_FIELD(ExtractorFunc).Json("extractorFunc").OmitEmpty())

REFLECT_DEFINE(Buffering, "types.Buffering",
               REFLECT_FIELD(MaxRequestBodyBytes).Json("maxRequestBodyBytes").OmitEmpty(),
               REFLECT_FIELD(MemRequestBodyBytes).Json("memRequestBodyBytes").OmitEmpty(),
               REFLECT_FIELD(MaxResponseBodyBytes).Json("maxResponseBodyBytes").OmitEmpty(),
               REFLECT_FIELD(MemResponseBodyBytes).Json("memResponseBodyBytes").OmitEmpty(),
               REFLECT_FIELD(RetryExpression).Json("retryExpression").OmitEmpty())

REFLECT_DEFINE(ResponseForwarding, "types.ResponseForwarding",
               REFLECT_FIELD(FlushInterval).Json("flushInterval").OmitEmpty())

REFLECT_DEFINE(Backend, "types.Backend", REFLECT_FIELD(Servers).Json("servers").OmitEmpty(),
               REFLECT_FIELD(CircuitBreaker).Json("circuitBreaker").OmitEmpty(),
               REFLECT_FIELD(LoadBalancer).Json("loadBalancer").OmitEmpty(),
               REFLECT_FIELD(MaxConn).Json("maxConn").OmitEmpty(),
               REFLECT_FIELD(HealthCheck).Json("healthCheck").OmitEmpty(),
               REFLECT_FIELD(Buffering).Json("buffering").OmitEmpty(),
               REFLECT_FIELD(ResponseForwarding).Json("forwardingResponse").OmitEmpty())

REFLECT_DEFINE(Rate, "types.Rate", REFLECT_FIELD(Period).Json("period").OmitEmpty(),
               REFLECT_FIELD(Average).Json("average").OmitEmpty(),
               REFLECT_FIELD(Burst).Json("burst").OmitEmpty())

REFLECT_DEFINE(RateLimit, "types.RateLimit", REFLECT_FIELD(RateSet).Json("rateset").OmitEmpty(),
               REFLECT_FIELD(ExtractorFunc).Json("extractorFunc").OmitEmpty())

REFLECT_DEFINE(Headers, "types.Headers",
               REFLECT_FIELD(CustomRequestHeaders).Json("customRequestHeaders").OmitEmpty(),
               REFLECT_FIELD(CustomResponseHeaders).Json("customResponseHeaders").OmitEmpty(),
               REFLECT_FIELD(AllowedHosts).Json("allowedHosts").OmitEmpty(),
               REFLECT_FIELD(HostsProxyHeaders).Json("hostsProxyHeaders").OmitEmpty(),
               REFLECT_FIELD(ForceCase).Json("forceCase").OmitEmpty(),
               REFLECT_FIELD(SSLRedirect).Json("sslRedirect").OmitEmpty(),
               REFLECT_FIELD(SSLTemporaryRedirect).Json("sslTemporaryRedirect").OmitEmpty(),
               REFLECT_FIELD(SSLHost).Json("sslHost").OmitEmpty(),
               REFLECT_FIELD(SSLProxyHeaders).Json("sslProxyHeaders").OmitEmpty(),
               REFLECT_FIELD(SSLForceHost).Json("sslForceHost").OmitEmpty(),
               REFLECT_FIELD(STSSeconds).Json("stsSeconds").OmitEmpty(),
               REFLECT_FIELD(STSIncludeSubdomains).Json("stsIncludeSubdomains").OmitEmpty(),
               REFLECT_FIELD(STSPreload).Json("stsPreload").OmitEmpty(),
               REFLECT_FIELD(ForceSTSHeader).Json("forceSTSHeader").OmitEmpty(),
               REFLECT_FIELD(FrameDeny).Json("frameDeny").OmitEmpty(),
               REFLECT_FIELD(CustomFrameOptionsValue).Json("customFrameOptionsValue").OmitEmpty(),
               REFLECT_FIELD(ContentTypeNosniff).Json("contentTypeNosniff").OmitEmpty(),
               REFLECT_FIELD(BrowserXSSFilter).Json("browserXssFilter").OmitEmpty(),
               REFLECT_FIELD(CustomBrowserXSSValue).Json("customBrowserXSSValue").OmitEmpty(),
               REFLECT_FIELD(ContentSecurityPolicy).Json("contentSecurityPolicy").OmitEmpty(),
               REFLECT_FIELD(PublicKey).Json("publicKey").OmitEmpty(),
               REFLECT_FIELD(ReferrerPolicy).Json("referrerPolicy").OmitEmpty(),
               REFLECT_FIELD(IsDevelopment).Json("isDevelopment").OmitEmpty())

REFLECT_DEFINE(ErrorPage, "types.ErrorPage", REFLECT_FIELD(Status).Json("status").OmitEmpty(),
               REFLECT_FIELD(Backend).Json("backend").OmitEmpty(),
               REFLECT_FIELD(Query).Json("query").OmitEmpty())

REFLECT_DEFINE(Redirect, "types.Redirect", REFLECT_FIELD(EntryPoint).Json("entryPoint").OmitEmpty(),
               REFLECT_FIELD(Regex).Json("regex").OmitEmpty(),
               REFLECT_FIELD(Replacement).Json("replacement").OmitEmpty(),
               REFLECT_FIELD(Permanent).Json("permanent").OmitEmpty())

REFLECT_DEFINE(Basic, "types.Basic", REFLECT_FIELD(Users).Credential(),
               REFLECT_FIELD(UsersFile).Json("usersFile").OmitEmpty(),
               REFLECT_FIELD(RemoveHeader).Json("removeHeader").OmitEmpty())

REFLECT_DEFINE(Digest, "types.Digest", REFLECT_FIELD(Users).Credential(),
               REFLECT_FIELD(UsersFile).Json("usersFile").OmitEmpty(),
               REFLECT_FIELD(RemoveHeader).Json("removeHeader").OmitEmpty())

REFLECT_DEFINE(ClientTLS, "types.ClientTLS",
               REFLECT_FIELD(CA).Json("ca").OmitEmpty().Description("TLS CA"),
               REFLECT_FIELD(CAOptional).Json("caOptional").OmitEmpty().Description("TLS CA.Optional"),
               REFLECT_FIELD(Cert).Json("cert").OmitEmpty().Description("TLS cert"),
               REFLECT_FIELD(Key).Description("TLS key").Credential(),
               REFLECT_FIELD(InsecureSkipVerify)
                   .Json("insecureSkipVerify")
                   .OmitEmpty()
                   .Description("TLS insecure skip verify"))

REFLECT_DEFINE(Forward, "types.Forward",
               REFLECT_FIELD(Address).Json("address").OmitEmpty().Description(
                   "Authentication server address"),
               REFLECT_FIELD(TLS).Json("tls").OmitEmpty().Description("Enable TLS support").Export(),
               REFLECT_FIELD(TrustForwardHeader)
                   .Json("trustForwardHeader")
                   .OmitEmpty()
                   .Description("Trust X-Forwarded-* headers")
                   .Export(),
               REFLECT_FIELD(AuthResponseHeaders)
                   .Json("authResponseHeaders")
                   .OmitEmpty()
                   .Description("Headers to be forwarded from auth response"))

REFLECT_DEFINE(Auth, "types.Auth", REFLECT_FIELD(Basic).Json("basic").OmitEmpty().Export(),
               REFLECT_FIELD(Digest).Json("digest").OmitEmpty().Export(),
               REFLECT_FIELD(Forward).Json("forward").OmitEmpty().Export(),
               REFLECT_FIELD(HeaderField).Json("headerField").OmitEmpty().Export())

REFLECT_DEFINE(WhiteList, "types.WhiteList", REFLECT_FIELD(SourceRange).Json("sourceRange").OmitEmpty(),
               REFLECT_FIELD(UseXForwardedFor).Json("useXForwardedFor").OmitEmpty().Export())

REFLECT_DEFINE(TLSCLientCertificateDNInfos, "types.TLSCLientCertificateDNInfos",
               REFLECT_FIELD(Country).Json("country").Description("Add Country info in header"),
               REFLECT_FIELD(Province).Json("province").Description("Add Province info in header"),
               REFLECT_FIELD(Locality).Json("locality").Description("Add Locality info in header"),
               REFLECT_FIELD(Organization)
                   .Json("organization")
                   .Description("Add Organization info in header"),
               REFLECT_FIELD(CommonName).Json("commonName").Description("Add CommonName info in header"),
               REFLECT_FIELD(SerialNumber)
                   .Json("serialNumber")
                   .Description("Add SerialNumber info in header"),
               REFLECT_FIELD(DomainComponent)
                   .Json("domainComponent")
                   .Description("Add Domain Component info in header"))

REFLECT_DEFINE(TLSClientCertificateInfos, "types.TLSClientCertificateInfos",
               REFLECT_FIELD(NotAfter).Json("notAfter").Description("Add NotAfter info in header"),
               REFLECT_FIELD(NotBefore).Json("notBefore").Description("Add NotBefore info in header"),
               REFLECT_FIELD(Sans).Json("sans").Description("Add Sans info in header"),
               REFLECT_FIELD(Subject).Json("subject").OmitEmpty().Description(
                   "Add Subject info in header"),
               REFLECT_FIELD(Issuer).Json("issuer").OmitEmpty().Description("Add Issuer info in header"))

REFLECT_DEFINE(TLSClientHeaders, "types.TLSClientHeaders",
               REFLECT_FIELD(PEM).Json("pem").Description("Enable header with escaped client pem"),
               REFLECT_FIELD(Infos).Json("infos").OmitEmpty().Description(
                   "Enable header with configured client cert infos"))

REFLECT_DEFINE(Frontend, "types.Frontend",
               REFLECT_FIELD(EntryPoints).Json("entryPoints").OmitEmpty().HashIgnore(),
               REFLECT_FIELD(Backend).Json("backend").OmitEmpty(),
               REFLECT_FIELD(Routes).Json("routes").OmitEmpty().HashIgnore(),
               REFLECT_FIELD(PassHostHeader).Json("passHostHeader").OmitEmpty(),
               REFLECT_FIELD(PassTLSCert).Json("passTLSCert").OmitEmpty(),
               REFLECT_FIELD(PassTLSClientCert).Json("passTLSClientCert").OmitEmpty(),
               REFLECT_FIELD(Priority).Json("priority"),
               REFLECT_FIELD(BasicAuth).Json("basicAuth").Credential(),
               REFLECT_FIELD(WhitelistSourceRange).Json("whitelistSourceRange").OmitEmpty(),
               REFLECT_FIELD(WhiteList).Json("whiteList").OmitEmpty(),
               REFLECT_FIELD(Headers).Json("headers").OmitEmpty(),
               REFLECT_FIELD(Errors).Json("errors").OmitEmpty(),
               REFLECT_FIELD(RateLimit).Json("ratelimit").OmitEmpty(),
               REFLECT_FIELD(Redirect).Json("redirect").OmitEmpty(),
               REFLECT_FIELD(Auth).Json("auth").OmitEmpty())

REFLECT_DEFINE(Configuration, "types.Configuration",
               REFLECT_FIELD(Backends).Json("backends").OmitEmpty(),
               REFLECT_FIELD(Frontends).Json("frontends").OmitEmpty(), REFLECT_FIELD(TLS).Json("-"))

REFLECT_DEFINE(ConfigMessage, "types.ConfigMessage", REFLECT_FIELD(ProviderName),
               REFLECT_FIELD(Configuration))

}  // namespace korvane::types
