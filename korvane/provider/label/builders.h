// The frontend and backend sections made from the labels of one service or segment. Each
// builder returns a new record, or none when the labels do not configure that section, so a
// provider's template writes the section only when it got one. Builders never fail: bad values
// fall back with the readers' messages, malformed error-page and rate-set keys are logged and
// skipped, and deprecated keys are honoured with "Deprecated configuration found: %s. Please
// use %s.".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "korvane/provider/label/label.h"
#include "korvane/provider/label/segment.h"
#include "korvane/types/dynamic.h"

namespace korvane::provider::label {

// Frontend sections.
std::optional<types::WhiteList> GetWhiteList(const Labels& labels);
std::optional<types::Redirect> GetRedirect(const Labels& labels);
std::optional<types::TLSClientHeaders> GetTLSClientCert(const Labels& labels);
// One method only: basic, else digest, else forward; a header field alone configures nothing.
std::optional<types::Auth> GetAuth(const Labels& labels);
// ParseErrorPages below "korvane.frontend.errors." with ErrorPagePattern(); nil for none.
reflect::Map<std::optional<types::ErrorPage>> GetErrorPages(const Labels& labels);
// The pages named by the labels under `labelPrefix` whose key `pattern` splits into page name
// and field ("status", "backend" or "query"); nil when no key matched.
reflect::Map<std::optional<types::ErrorPage>> ParseErrorPages(const Labels& labels,
                                                              std::string_view labelPrefix,
                                                              const KeyPattern& pattern);
std::optional<types::RateLimit> GetRateLimit(const Labels& labels);
// The rates named by the non-empty labels under `labelPrefix` whose key `pattern` splits into
// rate name and field ("period", "average" or "burst"); nil when no key matched.
reflect::Map<std::optional<types::Rate>> ParseRateSets(const Labels& labels,
                                                       std::string_view labelPrefix,
                                                       const KeyPattern& pattern);
// Present when a security header, a custom header or a forced header case is defined.
std::optional<types::Headers> GetHeaders(const Labels& labels);

// Backend sections.
std::optional<types::MaxConn> GetMaxConn(const Labels& labels);
std::optional<types::HealthCheck> GetHealthCheck(const Labels& labels);
std::optional<types::ResponseForwarding> GetResponseForwarding(const Labels& labels);
std::optional<types::Buffering> GetBuffering(const Labels& labels);
std::optional<types::CircuitBreaker> GetCircuitBreaker(const Labels& labels);
std::optional<types::LoadBalancer> GetLoadBalancer(const Labels& labels);

}  // namespace korvane::provider::label
