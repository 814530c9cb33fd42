// The label keys the system understands, with the defaults that are fixed for them. The keys are
// an external vocabulary written by operators on their containers: they are case-sensitive and
// copied here exactly ("redirect.entryPoint" for the builders but "redirect.entrypoint" for
// Kubernetes, "maxconn.extractorfunc" all lower-case but "rateLimit.extractorFunc" not).
//
// A prefix key is never read for its value: a non-empty label below it switches a section on.
// Keys marked "segment", and every key under "korvane.frontend.", may carry a segment name after
// "korvane." (segment.h).
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

namespace korvane::provider::label {

// Ends in the dot, so a key that merely starts with the same letters does not match. The segment
// name goes right after it: for a segment called web, kPort becomes "korvane.web.port".
inline constexpr std::string_view kPrefix = "korvane.";

// Service, port and routing keys, read by the providers themselves.
inline constexpr std::string_view kEnable = "korvane.enable";
inline constexpr std::string_view kTags = "korvane.tags";
// Also the beginning of the two keys that follow, so it has to be compared as a whole key and not
// as a prefix.
inline constexpr std::string_view kPort = "korvane.port";            // segment
inline constexpr std::string_view kPortIndex = "korvane.portIndex";  // segment
inline constexpr std::string_view kPortName = "korvane.portName";    // segment
inline constexpr std::string_view kWeight = "korvane.weight";        // segment
inline constexpr std::string_view kProtocol = "korvane.protocol";    // segment
// Every backend key further down begins with this text, so testing it as a prefix would take any
// backend option for a backend name.
inline constexpr std::string_view kBackend = "korvane.backend";      // segment: the backend name
inline constexpr std::string_view kDomain = "korvane.domain";
inline constexpr std::string_view kDockerNetwork = "korvane.docker.network";
inline constexpr std::string_view kIPAddressIdx = "korvane.ipAddressIdx";
inline constexpr std::string_view kBackendID = "korvane.backend.id";
// Lies below kBackendLoadBalancer, so it falls under the prefix rule for that section as well.
inline constexpr std::string_view kBackendLoadBalancerSwarm = "korvane.backend.loadbalancer.swarm";
// Differs from the start of the frontend keys by its final s. It is not below "korvane.frontend.",
// because there the next character must be a dot.
inline constexpr std::string_view kFrontends = "korvane.frontends";  // prefix (Consul catalog)
// The Service Fabric keys are entirely lower-case, unlike "portIndex" or "ipAddressIdx". As
// lookups respect case, they must not be adapted to the style of the others.
inline constexpr std::string_view kServiceFabricEnableLabelOverrides =
    "korvane.servicefabric.enablelabeloverrides";
inline constexpr std::string_view kServiceFabricGroupName = "korvane.servicefabric.groupname";
inline constexpr std::string_view kServiceFabricGroupWeight = "korvane.servicefabric.groupweight";
inline constexpr std::string_view kServiceFabricEndpointName = "korvane.servicefabric.endpointname";
// Followed by a partition identifier: the rule of one partition.
inline constexpr std::string_view kFrontendRulePartitionPrefix = "korvane.frontend.rule.partition.";

// A number, whereas the Service Fabric group weight below has its default as text.
inline constexpr int32_t kDefaultWeight = 1;
inline constexpr std::string_view kDefaultProtocol = "http";
// An explicit label of 0 gives the same value, so a reader of the result cannot tell it from a
// missing label. The address index below avoids this with a marker that is not a usable index.
inline constexpr int32_t kDefaultPortIndex = 0;
// The smallest 32-bit value marks an unset address index.
inline constexpr int32_t kDefaultIPAddressIdx = std::numeric_limits<int32_t>::min();
// True by default, so a missing label means that overrides are enabled and an operator has to
// write "false" to turn them off.
inline constexpr bool kDefaultServiceFabricEnableLabelOverrides = true;
// Kept as the text "1" because its type is a string view; it cannot be exchanged for
// kDefaultWeight, which is an int32_t.
inline constexpr std::string_view kDefaultServiceFabricGroupWeight = "1";

// Frontend keys.
inline constexpr std::string_view kFrontendRule = "korvane.frontend.rule";
// Starts with kFrontendRule, as does the partition prefix above. The plain rule must therefore be
// looked up by its exact key.
inline constexpr std::string_view kFrontendRuleType = "korvane.frontend.rule.type";  // Kubernetes
inline constexpr std::string_view kFrontendPriority = "korvane.frontend.priority";
inline constexpr std::string_view kFrontendEntryPoints = "korvane.frontend.entryPoints";
inline constexpr std::string_view kFrontendPassHostHeader = "korvane.frontend.passHostHeader";
// Not a prefix of the "passTLSClientCert" keys, which form a section of their own. Setting this
// one does not switch that section on.
inline constexpr std::string_view kFrontendPassTLSCert = "korvane.frontend.passTLSCert";
// Needed for a white list from the new keys. If it is empty the deprecated key is tried, and if
// both hold a list this one is used.
inline constexpr std::string_view kFrontendWhiteListSourceRange =
    "korvane.frontend.whiteList.sourceRange";
// Counts only when the list comes from kFrontendWhiteListSourceRange. With the deprecated list the
// record has false here, whatever this label says.
inline constexpr std::string_view kFrontendWhiteListUseXForwardedFor =
    "korvane.frontend.whiteList.useXForwardedFor";
// Replaced by kFrontendWhiteListSourceRange.
inline constexpr std::string_view kFrontendWhitelistSourceRangeDeprecated =
    "korvane.frontend.whitelistSourceRange";
// Sufficient on its own, and it takes precedence over the regex and replacement pair.
inline constexpr std::string_view kFrontendRedirectEntryPoint =
    "korvane.frontend.redirect.entryPoint";
// Has effect only together with the replacement; either of them alone gives no redirect.
inline constexpr std::string_view kFrontendRedirectRegex = "korvane.frontend.redirect.regex";
inline constexpr std::string_view kFrontendRedirectReplacement =
    "korvane.frontend.redirect.replacement";
// Read before it is known whether there is a redirect, so an unreadable value is logged even if
// none results.
inline constexpr std::string_view kFrontendRedirectPermanent =
    "korvane.frontend.redirect.permanent";
// Read by Kubernetes only, in place of its redirect annotation; note the lower-case p.
inline constexpr std::string_view kFrontendRedirectEntrypointKubernetes =
    "korvane.frontend.redirect.entrypoint";
// Followed by a page name, a dot and "status" (list), "backend" or "query" (texts).
inline constexpr std::string_view kFrontendErrorsPrefix = "korvane.frontend.errors.";
// Required for the rate limit section: without it the rate sets are ignored and their values are
// not checked. The capital F matters, as the maxconn counterpart is written without it.
inline constexpr std::string_view kFrontendRateLimitExtractorFunc =
    "korvane.frontend.rateLimit.extractorFunc";
// Followed by a rate name, a dot and "period" (duration), "average" or "burst" (int64).
inline constexpr std::string_view kFrontendRateLimitRateSetPrefix =
    "korvane.frontend.rateLimit.rateSet.";

inline constexpr int32_t kDefaultFrontendPriority = 0;
// The only one of these frontend defaults that is on, so passing the host header has to be
// switched off explicitly.
inline constexpr bool kDefaultFrontendPassHostHeader = true;
inline constexpr bool kDefaultFrontendPassTLSCert = false;

// Frontend header keys.
inline constexpr std::string_view kFrontendHeadersCustomRequestHeaders =
    "korvane.frontend.headers.customRequestHeaders";
// Holds a map written as name:value entries joined by "||", for example "x-a:1||x-b:2". The names
// are made canonical, giving X-A and X-B.
inline constexpr std::string_view kFrontendHeadersCustomResponseHeaders =
    "korvane.frontend.headers.customResponseHeaders";
inline constexpr std::string_view kFrontendHeadersSSLProxyHeaders =
    "korvane.frontend.headers.SSLProxyHeaders";
inline constexpr std::string_view kFrontendHeadersAllowedHosts =
    "korvane.frontend.headers.allowedHosts";
inline constexpr std::string_view kFrontendHeadersHostsProxyHeaders =
    "korvane.frontend.headers.hostsProxyHeaders";
// A list whose items keep their exact spelling, such as "X-API-Key". It is enough on its own to
// produce a headers section.
inline constexpr std::string_view kFrontendHeadersForceCase = "korvane.frontend.headers.forceCase";
// Setting this or another header flag to "false" defines nothing, so a headers section does not
// appear because of it.
inline constexpr std::string_view kFrontendHeadersSSLRedirect =
    "korvane.frontend.headers.SSLRedirect";
inline constexpr std::string_view kFrontendHeadersSSLTemporaryRedirect =
    "korvane.frontend.headers.SSLTemporaryRedirect";
inline constexpr std::string_view kFrontendHeadersSSLForceHost =
    "korvane.frontend.headers.SSLForceHost";
inline constexpr std::string_view kFrontendHeadersSSLHost = "korvane.frontend.headers.SSLHost";
// An int64 for which 0 counts as not defined. An unreadable value such as "1y" also falls back to
// 0 and so does not create the section.
inline constexpr std::string_view kFrontendHeadersSTSSeconds =
    "korvane.frontend.headers.STSSeconds";
inline constexpr std::string_view kFrontendHeadersSTSIncludeSubdomains =
    "korvane.frontend.headers.STSIncludeSubdomains";
inline constexpr std::string_view kFrontendHeadersSTSPreload =
    "korvane.frontend.headers.STSPreload";
inline constexpr std::string_view kFrontendHeadersForceSTSHeader =
    "korvane.frontend.headers.forceSTSHeader";
inline constexpr std::string_view kFrontendHeadersFrameDeny = "korvane.frontend.headers.frameDeny";
inline constexpr std::string_view kFrontendHeadersCustomFrameOptionsValue =
    "korvane.frontend.headers.customFrameOptionsValue";
inline constexpr std::string_view kFrontendHeadersContentTypeNosniff =
    "korvane.frontend.headers.contentTypeNosniff";
inline constexpr std::string_view kFrontendHeadersBrowserXSSFilter =
    "korvane.frontend.headers.browserXSSFilter";
inline constexpr std::string_view kFrontendHeadersCustomBrowserXSSValue =
    "korvane.frontend.headers.customBrowserXSSValue";
inline constexpr std::string_view kFrontendHeadersContentSecurityPolicy =
    "korvane.frontend.headers.contentSecurityPolicy";
inline constexpr std::string_view kFrontendHeadersPublicKey = "korvane.frontend.headers.publicKey";
inline constexpr std::string_view kFrontendHeadersReferrerPolicy =
    "korvane.frontend.headers.referrerPolicy";
inline constexpr std::string_view kFrontendHeadersIsDevelopment =
    "korvane.frontend.headers.isDevelopment";

// Frontend authentication keys.
inline constexpr std::string_view kFrontendAuth = "korvane.frontend.auth";  // prefix
// Below the authentication prefix but not enough by itself: it is used only when basic, digest or
// forward is configured too.
inline constexpr std::string_view kFrontendAuthHeaderField = "korvane.frontend.auth.headerField";
// A prefix; as a value, the deprecated list of basic users (replaced by kFrontendAuthBasicUsers).
inline constexpr std::string_view kFrontendAuthBasic = "korvane.frontend.auth.basic";
// Loses to a list on the deprecated key above when both are set. It is also the beginning of the
// "usersFile" key, so the two can be told apart only by comparing whole keys.
inline constexpr std::string_view kFrontendAuthBasicUsers = "korvane.frontend.auth.basic.users";
inline constexpr std::string_view kFrontendAuthBasicUsersFile =
    "korvane.frontend.auth.basic.usersFile";
inline constexpr std::string_view kFrontendAuthBasicRemoveHeader =
    "korvane.frontend.auth.basic.removeHeader";
// Considered after basic and before forward. Labels below it have no effect once a basic label has
// been found.
inline constexpr std::string_view kFrontendAuthDigest = "korvane.frontend.auth.digest";  // prefix
inline constexpr std::string_view kFrontendAuthDigestUsers = "korvane.frontend.auth.digest.users";
inline constexpr std::string_view kFrontendAuthDigestUsersFile =
    "korvane.frontend.auth.digest.usersFile";
inline constexpr std::string_view kFrontendAuthDigestRemoveHeader =
    "korvane.frontend.auth.digest.removeHeader";
// The last method considered, so its labels are ignored if basic or digest is configured.
inline constexpr std::string_view kFrontendAuthForward = "korvane.frontend.auth.forward";  // prefix
inline constexpr std::string_view kFrontendAuthForwardAddress =
    "korvane.frontend.auth.forward.address";
inline constexpr std::string_view kFrontendAuthForwardAuthResponseHeaders =
    "korvane.frontend.auth.forward.authResponseHeaders";
inline constexpr std::string_view kFrontendAuthForwardTrustForwardHeader =
    "korvane.frontend.auth.forward.trustForwardHeader";
// With no label below it the forward record has no TLS record at all, which is different from one
// with empty fields.
inline constexpr std::string_view kFrontendAuthForwardTLS =
    "korvane.frontend.auth.forward.tls";  // prefix
// Is the start of the "caOptional" key that follows, so it too needs an exact comparison.
inline constexpr std::string_view kFrontendAuthForwardTLSCa =
    "korvane.frontend.auth.forward.tls.ca";
inline constexpr std::string_view kFrontendAuthForwardTLSCaOptional =
    "korvane.frontend.auth.forward.tls.caOptional";
inline constexpr std::string_view kFrontendAuthForwardTLSCert =
    "korvane.frontend.auth.forward.tls.cert";
inline constexpr std::string_view kFrontendAuthForwardTLSInsecureSkipVerify =
    "korvane.frontend.auth.forward.tls.insecureSkipVerify";
inline constexpr std::string_view kFrontendAuthForwardTLSKey =
    "korvane.frontend.auth.forward.tls.key";

// Client-certificate passing keys (bools, except the prefixes).
inline constexpr std::string_view kFrontendPassTLSClientCert =
    "korvane.frontend.passTLSClientCert";  // prefix
// Even the value "false" switches the client certificate section on, since only an empty label is
// disregarded. The record then has all its flags off.
inline constexpr std::string_view kFrontendPassTLSClientCertPem =
    "korvane.frontend.passTLSClientCert.pem";
// The first of two nested prefixes: labels below it create the infos record, and those below
// subject or issuer create the name records inside it.
inline constexpr std::string_view kFrontendPassTLSClientCertInfos =
    "korvane.frontend.passTLSClientCert.infos";  // prefix
inline constexpr std::string_view kFrontendPassTLSClientCertInfosNotAfter =
    "korvane.frontend.passTLSClientCert.infos.notAfter";
inline constexpr std::string_view kFrontendPassTLSClientCertInfosNotBefore =
    "korvane.frontend.passTLSClientCert.infos.notBefore";
inline constexpr std::string_view kFrontendPassTLSClientCertInfosSans =
    "korvane.frontend.passTLSClientCert.infos.sans";
// Subject and issuer take the same seven field names. A field added to one should be added to the
// other, and to the test table that serves both.
inline constexpr std::string_view kFrontendPassTLSClientCertInfosSubject =
    "korvane.frontend.passTLSClientCert.infos.subject";  // prefix
inline constexpr std::string_view kFrontendPassTLSClientCertInfosSubjectCommonName =
    "korvane.frontend.passTLSClientCert.infos.subject.commonName";
inline constexpr std::string_view kFrontendPassTLSClientCertInfosSubjectCountry =
    "korvane.frontend.passTLSClientCert.infos.subject.country";
inline constexpr std::string_view kFrontendPassTLSClientCertInfosSubjectDomainComponent =
    "korvane.frontend.passTLSClientCert.infos.subject.domainComponent";
inline constexpr std::string_view kFrontendPassTLSClientCertInfosSubjectLocality =
    "korvane.frontend.passTLSClientCert.infos.subject.locality";
inline constexpr std::string_view kFrontendPassTLSClientCertInfosSubjectOrganization =
    "korvane.frontend.passTLSClientCert.infos.subject.organization";
inline constexpr std::string_view kFrontendPassTLSClientCertInfosSubjectProvince =
    "korvane.frontend.passTLSClientCert.infos.subject.province";
inline constexpr std::string_view kFrontendPassTLSClientCertInfosSubjectSerialNumber =
    "korvane.frontend.passTLSClientCert.infos.subject.serialNumber";
inline constexpr std::string_view kFrontendPassTLSClientCertInfosIssuer =
    "korvane.frontend.passTLSClientCert.infos.issuer";  // prefix
inline constexpr std::string_view kFrontendPassTLSClientCertInfosIssuerCommonName =
    "korvane.frontend.passTLSClientCert.infos.issuer.commonName";
inline constexpr std::string_view kFrontendPassTLSClientCertInfosIssuerCountry =
    "korvane.frontend.passTLSClientCert.infos.issuer.country";
inline constexpr std::string_view kFrontendPassTLSClientCertInfosIssuerDomainComponent =
    "korvane.frontend.passTLSClientCert.infos.issuer.domainComponent";
inline constexpr std::string_view kFrontendPassTLSClientCertInfosIssuerLocality =
    "korvane.frontend.passTLSClientCert.infos.issuer.locality";
inline constexpr std::string_view kFrontendPassTLSClientCertInfosIssuerOrganization =
    "korvane.frontend.passTLSClientCert.infos.issuer.organization";
inline constexpr std::string_view kFrontendPassTLSClientCertInfosIssuerProvince =
    "korvane.frontend.passTLSClientCert.infos.issuer.province";
inline constexpr std::string_view kFrontendPassTLSClientCertInfosIssuerSerialNumber =
    "korvane.frontend.passTLSClientCert.infos.issuer.serialNumber";

// Backend keys. None of them can be given per segment.
inline constexpr std::string_view kBackendCircuitBreakerExpression =
    "korvane.backend.circuitbreaker.expression";
// Replaced by kBackendCircuitBreakerExpression (Consul catalog copies it over, with a warning).
inline constexpr std::string_view kBackendCircuitBreakerDeprecated =
    "korvane.backend.circuitbreaker";
// The health check exists only if this is non-empty; the other health check keys do nothing
// without it.
inline constexpr std::string_view kBackendHealthCheckPath = "korvane.backend.healthcheck.path";
inline constexpr std::string_view kBackendHealthCheckScheme = "korvane.backend.healthcheck.scheme";
// A value that is no number is logged and becomes 0, and the health check is still built.
inline constexpr std::string_view kBackendHealthCheckPort = "korvane.backend.healthcheck.port";
// Passed on as text such as "5s"; the builder does not check that it is a duration.
inline constexpr std::string_view kBackendHealthCheckInterval =
    "korvane.backend.healthcheck.interval";
inline constexpr std::string_view kBackendHealthCheckHostname =
    "korvane.backend.healthcheck.hostname";
inline constexpr std::string_view kBackendHealthCheckHeaders =
    "korvane.backend.healthcheck.headers";
// A prefix; as a value, the deprecated load-balancer method (Consul catalog copies it over).
inline constexpr std::string_view kBackendLoadBalancer = "korvane.backend.loadbalancer";
// When it is missing, the section uses kDefaultBackendLoadBalancerMethod, provided some other
// load-balancer label is set.
inline constexpr std::string_view kBackendLoadBalancerMethod =
    "korvane.backend.loadbalancer.method";
// Replaced by kBackendLoadBalancerStickiness.
inline constexpr std::string_view kBackendLoadBalancerSticky =
    "korvane.backend.loadbalancer.sticky";
// Serves both as a flag with a value of its own and as the beginning of the cookie name key. The
// flag has to be true for a Stickiness record to be made.
inline constexpr std::string_view kBackendLoadBalancerStickiness =
    "korvane.backend.loadbalancer.stickiness";
// Without the stickiness flag it still switches the load-balancer section on, but the name itself
// is not used.
inline constexpr std::string_view kBackendLoadBalancerStickinessCookieName =
    "korvane.backend.loadbalancer.stickiness.cookieName";
// Zero and negative numbers are accepted as amounts. A missing or unreadable one means no section,
// for which the smallest int64 serves as the marker.
inline constexpr std::string_view kBackendMaxConnAmount = "korvane.backend.maxconn.amount";
inline constexpr std::string_view kBackendMaxConnExtractorFunc =
    "korvane.backend.maxconn.extractorfunc";
inline constexpr std::string_view kBackendBuffering = "korvane.backend.buffering";  // prefix
// The four sizes are plain decimal int64 numbers. A form such as "1e6" is refused with an error
// and read as 0.
inline constexpr std::string_view kBackendBufferingMaxRequestBodyBytes =
    "korvane.backend.buffering.maxRequestBodyBytes";
inline constexpr std::string_view kBackendBufferingMemRequestBodyBytes =
    "korvane.backend.buffering.memRequestBodyBytes";
inline constexpr std::string_view kBackendBufferingMaxResponseBodyBytes =
    "korvane.backend.buffering.maxResponseBodyBytes";
inline constexpr std::string_view kBackendBufferingMemResponseBodyBytes =
    "korvane.backend.buffering.memResponseBodyBytes";
inline constexpr std::string_view kBackendBufferingRetryExpression =
    "korvane.backend.buffering.retryExpression";
// Presence is tested with this text as a prefix but the value is read from the exact key. A longer
// key such as "flushIntervalMs" therefore gives a section with the default interval.
inline constexpr std::string_view kBackendResponseForwardingFlushInterval =
    "korvane.backend.responseForwarding.flushInterval";

inline constexpr std::string_view kDefaultBackendLoadBalancerMethod = "wrr";
// Used when an amount is set without an extractor. The rate limit has no such default, and a
// missing extractor there means no section.
inline constexpr std::string_view kDefaultBackendMaxConnExtractorFunc = "request.host";
// Text like the interval label itself, so the record holds "0" and not a number.
inline constexpr std::string_view kDefaultBackendResponseForwardingFlushInterval = "0";
// The circuit-breaker expression of the version-1 templates.
inline constexpr std::string_view kDefaultBackendCircuitBreakerExpression =
    "NetworkErrorRatio() > 1";

}  // namespace korvane::provider::label
