// The annotation vocabulary of the Kubernetes provider: how an annotation's name is looked up
// (itself, "korvane." + itself, a legacy label name), the typed readers, and the readers that turn
// an Ingress's or a Service's annotations into the option records of the dynamic configuration.
// The Ingress builder (ingresses.cc) calls them while it builds frontends and backends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/types/dynamic.h"
#include "platform/base/error.h"
#include "platform/clients/kubernetes/objects.h"

namespace korvane::provider::kubernetes {

class Client;

using Annotations = std::map<std::string, std::string, std::less<>>;

namespace annotation {
inline constexpr std::string_view kIngressClass = "kubernetes.io/ingress.class";
inline constexpr std::string_view kDefaultIngressClass = "korvane";

inline constexpr std::string_view kAppRoot = "ingress.kubernetes.io/app-root";
inline constexpr std::string_view kAuthHeaderField = "ingress.kubernetes.io/auth-header-field";
inline constexpr std::string_view kAuthRealm = "ingress.kubernetes.io/auth-realm";
inline constexpr std::string_view kAuthRemoveHeader = "ingress.kubernetes.io/auth-remove-header";
inline constexpr std::string_view kAuthResponseHeaders =
    "ingress.kubernetes.io/auth-response-headers";
inline constexpr std::string_view kAuthSecret = "ingress.kubernetes.io/auth-secret";
inline constexpr std::string_view kAuthTLSInsecure = "ingress.kubernetes.io/auth-tls-insecure";
inline constexpr std::string_view kAuthTLSSecret = "ingress.kubernetes.io/auth-tls-secret";
inline constexpr std::string_view kAuthTrustHeaders = "ingress.kubernetes.io/auth-trust-headers";
inline constexpr std::string_view kAuthType = "ingress.kubernetes.io/auth-type";
inline constexpr std::string_view kAuthURL = "ingress.kubernetes.io/auth-url";
inline constexpr std::string_view kErrorPages = "ingress.kubernetes.io/error-pages";
inline constexpr std::string_view kFrontendEntryPoints =
    "ingress.kubernetes.io/frontend-entry-points";
inline constexpr std::string_view kPassTLSCert = "ingress.kubernetes.io/pass-tls-cert";
inline constexpr std::string_view kPassTLSClientCert = "ingress.kubernetes.io/pass-client-tls-cert";
inline constexpr std::string_view kPreserveHost = "ingress.kubernetes.io/preserve-host";
inline constexpr std::string_view kPriority = "ingress.kubernetes.io/priority";
inline constexpr std::string_view kProtocol = "ingress.kubernetes.io/protocol";
inline constexpr std::string_view kRateLimit = "ingress.kubernetes.io/rate-limit";
inline constexpr std::string_view kRedirectEntryPoint =
    "ingress.kubernetes.io/redirect-entry-point";
inline constexpr std::string_view kRedirectPermanent = "ingress.kubernetes.io/redirect-permanent";
inline constexpr std::string_view kRedirectRegex = "ingress.kubernetes.io/redirect-regex";
inline constexpr std::string_view kRedirectReplacement =
    "ingress.kubernetes.io/redirect-replacement";
inline constexpr std::string_view kRequestModifier = "ingress.kubernetes.io/request-modifier";
inline constexpr std::string_view kRewriteTarget = "ingress.kubernetes.io/rewrite-target";
inline constexpr std::string_view kRuleType = "ingress.kubernetes.io/rule-type";
inline constexpr std::string_view kServiceWeights = "ingress.kubernetes.io/service-weights";
inline constexpr std::string_view kWhiteListSourceRange =
    "ingress.kubernetes.io/whitelist-source-range";
inline constexpr std::string_view kWhiteListXForwardedFor =
    "ingress.kubernetes.io/whitelist-x-forwarded-for";

inline constexpr std::string_view kCustomRequestHeaders =
    "ingress.kubernetes.io/custom-request-headers";
inline constexpr std::string_view kCustomResponseHeaders =
    "ingress.kubernetes.io/custom-response-headers";
inline constexpr std::string_view kAllowedHosts = "ingress.kubernetes.io/allowed-hosts";
inline constexpr std::string_view kProxyHeaders = "ingress.kubernetes.io/proxy-headers";
inline constexpr std::string_view kForceCase = "ingress.kubernetes.io/force-case";
inline constexpr std::string_view kSSLForceHost = "ingress.kubernetes.io/ssl-force-host";
inline constexpr std::string_view kSSLRedirect = "ingress.kubernetes.io/ssl-redirect";
inline constexpr std::string_view kSSLTemporaryRedirect =
    "ingress.kubernetes.io/ssl-temporary-redirect";
inline constexpr std::string_view kSSLHost = "ingress.kubernetes.io/ssl-host";
inline constexpr std::string_view kSSLProxyHeaders = "ingress.kubernetes.io/ssl-proxy-headers";
inline constexpr std::string_view kHSTSMaxAge = "ingress.kubernetes.io/hsts-max-age";
inline constexpr std::string_view kHSTSIncludeSubdomains =
    "ingress.kubernetes.io/hsts-include-subdomains";
inline constexpr std::string_view kHSTSPreload = "ingress.kubernetes.io/hsts-preload";
inline constexpr std::string_view kForceHSTSHeader = "ingress.kubernetes.io/force-hsts";
inline constexpr std::string_view kFrameDeny = "ingress.kubernetes.io/frame-deny";
inline constexpr std::string_view kCustomFrameOptionsValue =
    "ingress.kubernetes.io/custom-frame-options-value";
inline constexpr std::string_view kContentTypeNosniff =
    "ingress.kubernetes.io/content-type-nosniff";
inline constexpr std::string_view kBrowserXSSFilter = "ingress.kubernetes.io/browser-xss-filter";
inline constexpr std::string_view kCustomBrowserXSSValue =
    "ingress.kubernetes.io/custom-browser-xss-value";
inline constexpr std::string_view kContentSecurityPolicy =
    "ingress.kubernetes.io/content-security-policy";
inline constexpr std::string_view kPublicKey = "ingress.kubernetes.io/public-key";
inline constexpr std::string_view kReferrerPolicy = "ingress.kubernetes.io/referrer-policy";
inline constexpr std::string_view kIsDevelopment = "ingress.kubernetes.io/is-development";

inline constexpr std::string_view kCircuitBreakerExpression =
    "ingress.kubernetes.io/circuit-breaker-expression";
inline constexpr std::string_view kLoadBalancerMethod =
    "ingress.kubernetes.io/load-balancer-method";
inline constexpr std::string_view kLoadBalancerSticky = "korvane.backend.loadbalancer.sticky";
inline constexpr std::string_view kAffinity = "ingress.kubernetes.io/affinity";
inline constexpr std::string_view kSessionCookieName = "ingress.kubernetes.io/session-cookie-name";
inline constexpr std::string_view kMaxConnAmount = "ingress.kubernetes.io/max-conn-amount";
inline constexpr std::string_view kMaxConnExtractorFunc =
    "ingress.kubernetes.io/max-conn-extractor-func";
inline constexpr std::string_view kBuffering = "ingress.kubernetes.io/buffering";
inline constexpr std::string_view kResponseForwardingFlushInterval =
    "ingress.kubernetes.io/responseforwarding-flushinterval";
}  // namespace annotation

// Whether `text` can stand between double quotes as one string literal of the template's
// source language: no line break, no bare double quote, and a backslash only as a known escape
// (\a \b \f \n \r \t \v \\ \", three octal digits up to \377, \x with two hex digits, \u with
// four, \U with eight naming a valid code point).
base::Status templateSafeString(std::string_view text);

// The "tls.crt" and "tls.key" contents of `secret`, marked as content (tls::AsContent); absent
// or empty entries fail naming them.
base::Result<std::pair<std::string, std::string>> getCertificateBlocks(
    const ::kubernetes::Secret& secret, std::string_view ns, std::string_view name);

// The name under which `name` is read: itself when present, else "korvane." + name when
// present, else its legacy label name when it has one and that is present, else itself.
std::string_view getAnnotationName(const Annotations& annotations, std::string_view name);

// The value when present and not empty, else the default.
std::string getStringValue(const Annotations& annotations, std::string_view name,
                           std::string_view defaultValue);
// getStringValue, then checked with templateSafeString; the text comes back with the error.
std::pair<std::string, base::Status> getStringSafeValue(const Annotations& annotations,
                                                        std::string_view name,
                                                        std::string_view defaultValue);
// The label readers on the resolved name: an unreadable value logs and gives the default.
bool getBoolValue(const Annotations& annotations, std::string_view name, bool defaultValue);
int32_t getIntValue(const Annotations& annotations, std::string_view name, int32_t defaultValue);
int64_t getInt64Value(const Annotations& annotations, std::string_view name, int64_t defaultValue);
reflect::List<std::string> getSliceStringValue(const Annotations& annotations,
                                               std::string_view name);
reflect::Map<std::string> getMapValue(const Annotations& annotations, std::string_view name);

// Authentication of the Ingress's frontend; none without "auth-type". Secrets are read through
// `client`.
base::Result<std::optional<types::Auth>> getAuthConfig(const ::kubernetes::Ingress& ingress,
                                                       Client& client);
base::Result<types::Basic> getBasicAuthConfig(const ::kubernetes::Ingress& ingress, Client& client);
base::Result<types::Digest> getDigestAuthConfig(const ::kubernetes::Ingress& ingress,
                                                Client& client);
base::Result<types::Forward> getForwardAuthConfig(const ::kubernetes::Ingress& ingress,
                                                  Client& client);
base::Result<std::vector<std::string>> getAuthCredentials(const ::kubernetes::Ingress& ingress,
                                                          Client& client);
// The non-empty lines of the single entry of the Secret; reading stops at a line of 64 KiB or
// more.
base::Result<std::vector<std::string>> loadAuthCredentials(std::string_view ns,
                                                           std::string_view secretName,
                                                           Client& client);
// Certificate and key of a two-entry Secret; both empty for an empty name.
base::Result<std::pair<std::string, std::string>> loadAuthTLSSecret(std::string_view ns,
                                                                    std::string_view secretName,
                                                                    Client& client);

std::optional<types::Redirect> getFrontendRedirect(const ::kubernetes::Ingress& ingress,
                                                   std::string_view baseName,
                                                   std::string_view path);
std::optional<types::WhiteList> getWhiteList(const ::kubernetes::Ingress& ingress);
std::optional<types::Headers> getHeader(const ::kubernetes::Ingress& ingress);
// The YAML records: a value that does not parse logs its error and gives none.
reflect::Map<std::optional<types::ErrorPage>> getErrorPages(const ::kubernetes::Ingress& ingress);
std::optional<types::RateLimit> getRateLimit(const ::kubernetes::Ingress& ingress);
std::optional<types::TLSClientHeaders> getPassTLSClientCert(const ::kubernetes::Ingress& ingress);

// Backend options from a Service's annotations.
std::optional<types::CircuitBreaker> getCircuitBreaker(const ::kubernetes::Service& service);
types::LoadBalancer getLoadBalancer(const ::kubernetes::Service& service);
std::optional<types::Stickiness> getStickiness(const ::kubernetes::Service& service);
std::optional<types::MaxConn> getMaxConn(const ::kubernetes::Service& service);
std::optional<types::Buffering> getBuffering(const ::kubernetes::Service& service);
std::optional<types::ResponseForwarding> getResponseForwarding(
    const ::kubernetes::Service& service);

// The YAML readers behind the records above (also the fuzz targets' entry points): field names
// in lower case, unknown fields ignored, a value of the wrong type an error.
base::Result<reflect::Map<std::optional<types::ErrorPage>>> parseErrorPages(std::string_view yaml);
base::Result<types::RateLimit> parseRateLimit(std::string_view yaml);
base::Result<types::TLSClientHeaders> parseTLSClientHeaders(std::string_view yaml);
base::Result<types::Buffering> parseBuffering(std::string_view yaml);
// A YAML map of names to texts.
base::Result<std::map<std::string, std::string>> parseStringMap(std::string_view yaml);

}  // namespace korvane::provider::kubernetes
