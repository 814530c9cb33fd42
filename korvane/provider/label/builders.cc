/*
 * Turns a flat map of string labels into the optional configuration sections of a frontend or a
 * backend. A section's getter decides whether the labels ask for it, by a group prefix, by one
 * decisive key or by looking at what was read, and otherwise returns nullopt, so a caller can tell
 * an absent section from one made of defaults. Error pages and rate sets, whose keys contain names
 * chosen by the user, go through ParseNamedEntries, which groups the labels by name. The functions
 * keep no state between calls and return no errors: the problems found here are logged, and the
 * rest of the labels are still used.
 */
#include "korvane/provider/label/builders.h"

#include <limits>
#include <utility>

#include "korvane/log/log.h"
#include "korvane/provider/label/keys.h"
#include "platform/base/strconv.h"
#include "varsk/parse/duration.h"

namespace korvane::provider::label {

namespace {

// A label that is present with an empty value counts as not set, so an empty decisive key leaves
// its section out.
bool IsSet(const Labels& labels, std::string_view key) {
  auto it = labels.find(key);
  return it != labels.end() && !it->second.empty();
}

// Only logs; the callers still go on to read the old key, so deprecated labels keep their effect.
void WarnDeprecated(std::string_view old, std::string_view replacement) {
  log::Warnf("Deprecated configuration found: %s. Please use %s.", old, replacement);
}

// The users file and the header flag are read whichever of the two users keys supplies the list.
types::Basic getAuthBasic(const Labels& labels) {
  types::Basic basic;
  basic.UsersFile = GetStringValue(labels, kFrontendAuthBasicUsersFile, "");
  basic.RemoveHeader = GetBoolValue(labels, kFrontendAuthBasicRemoveHeader, false);
  // Unlike the white list's, the older key wins here when both are set.
  if (IsSet(labels, kFrontendAuthBasic)) {
    // The lists are not merged: with "a,b" under the older key and "c" under the newer one, the
    // result holds a and b, and c is dropped.
    basic.Users = GetSliceStringValue(labels, kFrontendAuthBasic);
    WarnDeprecated(kFrontendAuthBasic, kFrontendAuthBasicUsers);
  } else {
    basic.Users = GetSliceStringValue(labels, kFrontendAuthBasicUsers);
  }
  return basic;
}

// Digest has a single users key, so there is no precedence to settle and no deprecation warning.
types::Digest getAuthDigest(const Labels& labels) {
  types::Digest digest;
  digest.Users = GetSliceStringValue(labels, kFrontendAuthDigestUsers);
  digest.UsersFile = GetStringValue(labels, kFrontendAuthDigestUsersFile, "");
  digest.RemoveHeader = GetBoolValue(labels, kFrontendAuthDigestRemoveHeader, false);
  return digest;
}

types::Forward getAuthForward(const Labels& labels) {
  types::Forward forward;
  forward.Address = GetStringValue(labels, kFrontendAuthForwardAddress, "");
  forward.AuthResponseHeaders =
      GetSliceStringValue(labels, kFrontendAuthForwardAuthResponseHeaders);
  forward.TrustForwardHeader = GetBoolValue(labels, kFrontendAuthForwardTrustForwardHeader, false);
  // TLS is filled only when the labels have something under its prefix. Otherwise it stays as
  // constructed, which keeps "no TLS settings" distinct from a TLS block whose flags are all
  // false.
  if (HasPrefix(labels, kFrontendAuthForwardTLS)) {
    types::ClientTLS tls;
    tls.CA = GetStringValue(labels, kFrontendAuthForwardTLSCa, "");
    tls.CAOptional = GetBoolValue(labels, kFrontendAuthForwardTLSCaOptional, false);
    tls.Cert = GetStringValue(labels, kFrontendAuthForwardTLSCert, "");
    tls.InsecureSkipVerify = GetBoolValue(labels, kFrontendAuthForwardTLSInsecureSkipVerify, false);
    tls.Key = GetStringValue(labels, kFrontendAuthForwardTLSKey, "");
    forward.TLS = std::move(tls);
  }
  return forward;
}

// The seven distinguished-name flags of one group ("subject" or "issuer") below `prefix`.
struct DNKeys {
  // All eight members share one type and the two tables below fill them by position. Swapping two
  // members, or two lines of a table, still compiles but makes GetDNInfos read the wrong flag, so
  // change the order here and in both tables together.
  std::string_view prefix, country, province, locality, organization, commonName, serialNumber,
      domainComponent;
};

constexpr DNKeys kSubjectKeys = {
    kFrontendPassTLSClientCertInfosSubject,
    kFrontendPassTLSClientCertInfosSubjectCountry,
    kFrontendPassTLSClientCertInfosSubjectProvince,
    kFrontendPassTLSClientCertInfosSubjectLocality,
    kFrontendPassTLSClientCertInfosSubjectOrganization,
    kFrontendPassTLSClientCertInfosSubjectCommonName,
    kFrontendPassTLSClientCertInfosSubjectSerialNumber,
    kFrontendPassTLSClientCertInfosSubjectDomainComponent,
};

constexpr DNKeys kIssuerKeys = {
    kFrontendPassTLSClientCertInfosIssuer,
    kFrontendPassTLSClientCertInfosIssuerCountry,
    kFrontendPassTLSClientCertInfosIssuerProvince,
    kFrontendPassTLSClientCertInfosIssuerLocality,
    kFrontendPassTLSClientCertInfosIssuerOrganization,
    kFrontendPassTLSClientCertInfosIssuerCommonName,
    kFrontendPassTLSClientCertInfosIssuerSerialNumber,
    kFrontendPassTLSClientCertInfosIssuerDomainComponent,
};

// One routine serves subject and issuer; the key table passed in decides which labels are read.
// Once the group's prefix is found, a flag without a label is false, so naming only the country
// gives Country as labelled and the other six false.
std::optional<types::TLSCLientCertificateDNInfos> GetDNInfos(const Labels& labels,
                                                             const DNKeys& keys) {
  if (!HasPrefix(labels, keys.prefix)) {
    return std::nullopt;
  }
  types::TLSCLientCertificateDNInfos dn;
  dn.Country = GetBoolValue(labels, keys.country, false);
  dn.Province = GetBoolValue(labels, keys.province, false);
  dn.Locality = GetBoolValue(labels, keys.locality, false);
  dn.Organization = GetBoolValue(labels, keys.organization, false);
  dn.CommonName = GetBoolValue(labels, keys.commonName, false);
  dn.SerialNumber = GetBoolValue(labels, keys.serialNumber, false);
  dn.DomainComponent = GetBoolValue(labels, keys.domainComponent, false);
  return dn;
}

// The older flag still takes effect, and the warning depends on the label being set, not on its
// value: "false" is reported too. GetLoadBalancer reads the newer stickiness setting separately.
bool getSticky(const Labels& labels) {
  if (IsSet(labels, kBackendLoadBalancerSticky)) {
    WarnDeprecated(kBackendLoadBalancerSticky, kBackendLoadBalancerStickiness);
  }
  return GetBoolValue(labels, kBackendLoadBalancerSticky, false);
}

// The entries named by the labels under `prefix` whose key `pattern` splits into exactly an
// entry name and a field; `set` fills the field of the entry, made on first sight. Other keys
// under the prefix are reported with `invalidFormat` (key, groups found) and skipped.
template <class T, class Set>
reflect::Map<std::optional<T>> ParseNamedEntries(const Labels& labels, std::string_view prefix,
                                                 const KeyPattern& pattern, bool skipEmpty,
                                                 std::string_view invalidFormat, Set set) {
  // The values are optionals so that the loop can tell a name just added, still empty, from one
  // that earlier labels have begun to fill.
  reflect::Map<std::optional<T>> entries;
  // The map is sorted: the keys with the prefix are one run from its lower bound.
  for (auto it = labels.lower_bound(prefix); it != labels.end() && it->first.starts_with(prefix);
       ++it) {
    const auto& [key, value] = *it;
    // Skipped before the pattern is tried, so an empty label is neither reported nor able to
    // create an entry.
    if (skipEmpty && value.empty()) {
      continue;
    }
    auto groups = pattern.FindStringSubmatch(key);
    // A match holds the matched text first and then the captured groups, so three elements mean
    // two groups. A key ending in "foo.backend" that splits this way gives "foo" in groups[1] and
    // "backend" in groups[2]. A pattern passed in must therefore capture exactly these two, in
    // this order.
    if (groups.size() != 3) {
      log::Errorf(invalidFormat, key, groups);
      continue;
    }
    // Labels with the same name meet in one entry: "foo.status" and "foo.query" fill two fields of
    // "foo". The entry is made before `set` looks at the field, so a name whose only field is
    // unknown still appears in the result, with default contents.
    auto& entry = entries[groups[1]];
    if (!entry) {
      entry.emplace();
    }
    set(*entry, groups[2], key, value);
  }
  return entries;
}

}  // namespace

// The warning is given whenever the older key is set, even if the newer key then supplies the
// ranges.
std::optional<types::WhiteList> GetWhiteList(const Labels& labels) {
  if (IsSet(labels, kFrontendWhitelistSourceRangeDeprecated)) {
    WarnDeprecated(kFrontendWhitelistSourceRangeDeprecated, kFrontendWhiteListSourceRange);
  }
  auto values = GetSliceStringValue(labels, kFrontendWhiteListSourceRange);
  if (!values.empty()) {
    return types::WhiteList{
        .SourceRange = std::move(values),
        .UseXForwardedFor = GetBoolValue(labels, kFrontendWhiteListUseXForwardedFor, false),
    };
  }
  // The older key is the fall-back: the new one wins when both are set.
  values = GetSliceStringValue(labels, kFrontendWhitelistSourceRangeDeprecated);
  if (!values.empty()) {
    // The forwarded-for flag belongs to the newer key alone: with ranges from the older key it is
    // false, whatever its label says.
    return types::WhiteList{.SourceRange = std::move(values), .UseXForwardedFor = false};
  }
  return std::nullopt;
}

// An entry point takes precedence: when it is set, the regex and replacement labels are not looked
// at.
std::optional<types::Redirect> GetRedirect(const Labels& labels) {
  // Read first, so that a bad value is reported even when no redirect follows.
  const bool permanent = GetBoolValue(labels, kFrontendRedirectPermanent, false);
  if (IsSet(labels, kFrontendRedirectEntryPoint)) {
    return types::Redirect{
        .EntryPoint = GetStringValue(labels, kFrontendRedirectEntryPoint, ""),
        .Permanent = permanent,
    };
  }
  // A regex redirect needs both halves. With only one of them set there is no redirect, and
  // nothing is logged about the missing half.
  if (IsSet(labels, kFrontendRedirectRegex) && IsSet(labels, kFrontendRedirectReplacement)) {
    return types::Redirect{
        .Regex = GetStringValue(labels, kFrontendRedirectRegex, ""),
        .Replacement = GetStringValue(labels, kFrontendRedirectReplacement, ""),
        .Permanent = permanent,
    };
  }
  return std::nullopt;
}

// The sections nest and each level has its own test: PEM alone gives a result without Infos, and
// Infos may come without a subject or an issuer. A level left unset means that no labels asked for
// it.
std::optional<types::TLSClientHeaders> GetTLSClientCert(const Labels& labels) {
  if (!HasPrefix(labels, kFrontendPassTLSClientCert)) {
    return std::nullopt;
  }
  types::TLSClientHeaders headers;
  headers.PEM = GetBoolValue(labels, kFrontendPassTLSClientCertPem, false);
  if (!HasPrefix(labels, kFrontendPassTLSClientCertInfos)) {
    return headers;
  }
  types::TLSClientCertificateInfos infos;
  infos.NotAfter = GetBoolValue(labels, kFrontendPassTLSClientCertInfosNotAfter, false);
  infos.NotBefore = GetBoolValue(labels, kFrontendPassTLSClientCertInfosNotBefore, false);
  infos.Sans = GetBoolValue(labels, kFrontendPassTLSClientCertInfosSans, false);
  infos.Subject = GetDNInfos(labels, kSubjectKeys);
  infos.Issuer = GetDNInfos(labels, kIssuerKeys);
  headers.Infos = std::move(infos);
  return headers;
}

// At most one scheme is filled, the first found in the order basic, digest, forward. With labels
// for both basic and forward, the forward ones are ignored without a message.
std::optional<types::Auth> GetAuth(const Labels& labels) {
  if (!HasPrefix(labels, kFrontendAuth)) {
    return std::nullopt;
  }
  types::Auth auth;
  auth.HeaderField = GetStringValue(labels, kFrontendAuthHeaderField, "");
  if (HasPrefix(labels, kFrontendAuthBasic)) {
    auth.Basic = getAuthBasic(labels);
  } else if (HasPrefix(labels, kFrontendAuthDigest)) {
    auth.Digest = getAuthDigest(labels);
  } else if (HasPrefix(labels, kFrontendAuthForward)) {
    auth.Forward = getAuthForward(labels);
  } else {
    // A header field with no scheme beside it is not enough: the partly filled value is discarded.
    return std::nullopt;
  }
  return auth;
}

reflect::Map<std::optional<types::ErrorPage>> GetErrorPages(const Labels& labels) {
  return ParseErrorPages(labels, kFrontendErrorsPrefix, ErrorPagePattern());
}

// Empty values are kept here, unlike in ParseRateSets, so an empty backend or query label still
// creates its page and stores the empty string.
reflect::Map<std::optional<types::ErrorPage>> ParseErrorPages(const Labels& labels,
                                                              std::string_view labelPrefix,
                                                              const KeyPattern& pattern) {
  return ParseNamedEntries<types::ErrorPage>(
      labels, labelPrefix, pattern, /*skipEmpty=*/false,
      "Invalid page error label: %s, sub-match: %v",
      [](types::ErrorPage& page, std::string_view field, const std::string& key,
         const std::string& value) {
        if (field == "status") {
          // The one field that holds a list: "500,503" becomes two status entries, while backend
          // and query are stored as written.
          page.Status = reflect::List<std::string>(SplitAndTrimString(value, ","));
        } else if (field == "backend") {
          page.Backend = value;
        } else if (field == "query") {
          page.Query = value;
        } else {
          log::Errorf("Invalid page error label: %s", key);
        }
      });
}

// The extractor function decides alone. Without it the rate set labels are not parsed at all, so
// mistakes in them are not logged either.
std::optional<types::RateLimit> GetRateLimit(const Labels& labels) {
  if (!IsSet(labels, kFrontendRateLimitExtractorFunc)) {
    return std::nullopt;
  }
  return types::RateLimit{
      .RateSet = ParseRateSets(labels, kFrontendRateLimitRateSetPrefix, RateSetPattern()),
      .ExtractorFunc = GetStringValue(labels, kFrontendRateLimitExtractorFunc, ""),
  };
}

// Each field is parsed on its own, and a bad one costs only itself. For one name with average
// "100" and burst "ten", the entry has Average 100, Burst keeps its default and the burst label is
// logged.
reflect::Map<std::optional<types::Rate>> ParseRateSets(const Labels& labels,
                                                       std::string_view labelPrefix,
                                                       const KeyPattern& pattern) {
  return ParseNamedEntries<types::Rate>(
      labels, labelPrefix, pattern, /*skipEmpty=*/true,
      "Invalid rate limit label: %s, sub-match: %v",
      [](types::Rate& rate, std::string_view field, const std::string& key,
         const std::string& value) {
        if (field == "period") {
          // Parsed into a local and copied only on success, so a failed parse cannot leave a
          // half-written period in the entry.
          varsk::parse::Duration period;
          if (auto st = period.Set(value); !st) {
            log::Errorf("Unable to parse %q: %q. %v", key, value, st.error());
          } else {
            rate.Period = period;
          }
        } else if (field == "average" || field == "burst") {
          auto n = base::ParseInt(value, 10, 64);
          if (!n) {
            log::Errorf("Unable to parse %q: %q. %v", key, value, n.error());
          } else {
            (field == "average" ? rate.Average : rate.Burst) = *n;
          }
        } else {
          log::Errorf("Invalid rate limit label: %s", key);
        }
      });
}

// Works the other way round from the prefix-tested sections: it reads every header label first and
// then asks whether anything worth returning was found. A new header field needs a line here and
// must also be covered by the test at the end, or a label set holding only that field yields
// nullopt.
std::optional<types::Headers> GetHeaders(const Labels& labels) {
  types::Headers h;
  h.CustomRequestHeaders = GetMapValue(labels, kFrontendHeadersCustomRequestHeaders);
  h.CustomResponseHeaders = GetMapValue(labels, kFrontendHeadersCustomResponseHeaders);
  h.SSLProxyHeaders = GetMapValue(labels, kFrontendHeadersSSLProxyHeaders);
  h.AllowedHosts = GetSliceStringValue(labels, kFrontendHeadersAllowedHosts);
  h.HostsProxyHeaders = GetSliceStringValue(labels, kFrontendHeadersHostsProxyHeaders);
  h.ForceCase = GetSliceStringValue(labels, kFrontendHeadersForceCase);
  h.STSSeconds = GetInt64Value(labels, kFrontendHeadersSTSSeconds, 0);
  h.SSLRedirect = GetBoolValue(labels, kFrontendHeadersSSLRedirect, false);
  h.SSLTemporaryRedirect = GetBoolValue(labels, kFrontendHeadersSSLTemporaryRedirect, false);
  h.SSLForceHost = GetBoolValue(labels, kFrontendHeadersSSLForceHost, false);
  h.STSIncludeSubdomains = GetBoolValue(labels, kFrontendHeadersSTSIncludeSubdomains, false);
  h.STSPreload = GetBoolValue(labels, kFrontendHeadersSTSPreload, false);
  h.ForceSTSHeader = GetBoolValue(labels, kFrontendHeadersForceSTSHeader, false);
  h.FrameDeny = GetBoolValue(labels, kFrontendHeadersFrameDeny, false);
  h.ContentTypeNosniff = GetBoolValue(labels, kFrontendHeadersContentTypeNosniff, false);
  h.BrowserXSSFilter = GetBoolValue(labels, kFrontendHeadersBrowserXSSFilter, false);
  h.IsDevelopment = GetBoolValue(labels, kFrontendHeadersIsDevelopment, false);
  h.SSLHost = GetStringValue(labels, kFrontendHeadersSSLHost, "");
  h.CustomFrameOptionsValue = GetStringValue(labels, kFrontendHeadersCustomFrameOptionsValue, "");
  h.ContentSecurityPolicy = GetStringValue(labels, kFrontendHeadersContentSecurityPolicy, "");
  h.PublicKey = GetStringValue(labels, kFrontendHeadersPublicKey, "");
  h.ReferrerPolicy = GetStringValue(labels, kFrontendHeadersReferrerPolicy, "");
  h.CustomBrowserXSSValue = GetStringValue(labels, kFrontendHeadersCustomBrowserXSSValue, "");

  // Wrapped before the test because the two predicates are given the optional. ForceCase has a
  // check of its own, so that a list of names alone is enough to return the section.
  std::optional<types::Headers> headers(std::move(h));
  if (types::HasSecureHeadersDefined(headers) || types::HasCustomHeadersDefined(headers) ||
      !headers->ForceCase.empty()) {
    return headers;
  }
  return std::nullopt;
}

std::optional<types::MaxConn> GetMaxConn(const Labels& labels) {
  // Zero and negative amounts are values of their own, so "not set" needs a marker.
  constexpr int64_t kUnset = std::numeric_limits<int64_t>::min();
  // An amount of "0" gives a MaxConn with Amount 0, while no amount label gives nullopt. The
  // marker is the lowest 64-bit value, so that one number cannot be used as an amount.
  const int64_t amount = GetInt64Value(labels, kBackendMaxConnAmount, kUnset);
  const std::string extractor =
      GetStringValue(labels, kBackendMaxConnExtractorFunc, kDefaultBackendMaxConnExtractorFunc);
  // The amount decides: an extractor function without one is dropped.
  if (amount == kUnset) {
    return std::nullopt;
  }
  return types::MaxConn{.Amount = amount, .ExtractorFunc = extractor};
}

// The path is the decisive key; port, interval and the rest have no effect without it. The
// interval is passed on as text and not checked here, unlike the rate period, which is parsed.
std::optional<types::HealthCheck> GetHealthCheck(const Labels& labels) {
  if (!IsSet(labels, kBackendHealthCheckPath)) {
    return std::nullopt;
  }
  types::HealthCheck hc;
  hc.Scheme = GetStringValue(labels, kBackendHealthCheckScheme, "");
  hc.Path = GetStringValue(labels, kBackendHealthCheckPath, "");
  hc.Port = GetIntValue(labels, kBackendHealthCheckPort, 0);
  hc.Interval = GetStringValue(labels, kBackendHealthCheckInterval, "");
  hc.Hostname = GetStringValue(labels, kBackendHealthCheckHostname, "");
  hc.Headers = GetMapValue(labels, kBackendHealthCheckHeaders);
  return hc;
}

// The key itself serves as the prefix to test for, since the section has this one setting.
std::optional<types::ResponseForwarding> GetResponseForwarding(const Labels& labels) {
  if (!HasPrefix(labels, kBackendResponseForwardingFlushInterval)) {
    return std::nullopt;
  }
  return types::ResponseForwarding{
      .FlushInterval = GetStringValue(labels, kBackendResponseForwardingFlushInterval,
                                      kDefaultBackendResponseForwardingFlushInterval),
  };
}

// One label of the group is enough to create the section, and the limits not given are then 0.
std::optional<types::Buffering> GetBuffering(const Labels& labels) {
  if (!HasPrefix(labels, kBackendBuffering)) {
    return std::nullopt;
  }
  return types::Buffering{
      .MaxRequestBodyBytes = GetInt64Value(labels, kBackendBufferingMaxRequestBodyBytes, 0),
      .MemRequestBodyBytes = GetInt64Value(labels, kBackendBufferingMemRequestBodyBytes, 0),
      .MaxResponseBodyBytes = GetInt64Value(labels, kBackendBufferingMaxResponseBodyBytes, 0),
      .MemResponseBodyBytes = GetInt64Value(labels, kBackendBufferingMemResponseBodyBytes, 0),
      .RetryExpression = GetStringValue(labels, kBackendBufferingRetryExpression, ""),
  };
}

std::optional<types::CircuitBreaker> GetCircuitBreaker(const Labels& labels) {
  if (!IsSet(labels, kBackendCircuitBreakerExpression)) {
    return std::nullopt;
  }
  return types::CircuitBreaker{
      .Expression = GetStringValue(labels, kBackendCircuitBreakerExpression, ""),
  };
}

// Sticky and Stickiness are filled independently, so both may be present in one result.
std::optional<types::LoadBalancer> GetLoadBalancer(const Labels& labels) {
  if (!HasPrefix(labels, kBackendLoadBalancer)) {
    return std::nullopt;
  }
  types::LoadBalancer lb;
  lb.Method = GetStringValue(labels, kBackendLoadBalancerMethod, kDefaultBackendLoadBalancerMethod);
  lb.Sticky = getSticky(labels);
  // The flag must be true for the cookie name to count: a cookie name label alone leaves
  // Stickiness unset. With the flag true and no name given, the section is made with an empty
  // name.
  if (GetBoolValue(labels, kBackendLoadBalancerStickiness, false)) {
    lb.Stickiness = types::Stickiness{
        .CookieName = GetStringValue(labels, kBackendLoadBalancerStickinessCookieName, ""),
    };
  }
  return lb;
}

}  // namespace korvane::provider::label
