// The dynamic configuration: what every provider fills and the proxy server merges, builds
// routers and middleware chains from, and serves back through the engine API. The JSON keys are
// an external format (the cluster stores and distributes these records as JSON).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/tls/certificate.h"
#include "platform/base/error.h"
#include "platform/reflect/reflect.h"
#include "varsk/parse/duration.h"

namespace mux {
class Route;
class Router;
}  // namespace mux

namespace korvane::types {

struct Route {
  std::string Rule;
  bool operator==(const Route&) const = default;
};
REFLECT_DECLARE(Route);

struct Server {
  std::string URL;
  int32_t Weight = 0;
  bool operator==(const Server&) const = default;
};
REFLECT_DECLARE(Server);

struct Stickiness {
  std::string CookieName;
  bool operator==(const Stickiness&) const = default;
};
REFLECT_DECLARE(Stickiness);

struct LoadBalancer {
  std::string Method;
  bool Sticky = false;  // older switch for sticky sessions
  std::optional<types::Stickiness> Stickiness;
  bool operator==(const LoadBalancer&) const = default;
};
REFLECT_DECLARE(LoadBalancer);

// 0 is weighted round robin, 1 the dynamic rebalancer; the value indexes kLoadBalancerMethodNames.
enum class LoadBalancerMethod : uint8_t { Wrr = 0, Drr = 1 };
inline constexpr std::array<std::string_view, 2> kLoadBalancerMethodNames = {"Wrr", "Drr"};

struct HealthCheck {
  std::string Scheme;
  std::string Path;
  int32_t Port = 0;
  std::string Interval;  // duration text
  std::string Hostname;
  reflect::Map<std::string> Headers;
  bool operator==(const HealthCheck&) const = default;
};
REFLECT_DECLARE(HealthCheck);

struct CircuitBreaker {
  std::string Expression;
  bool operator==(const CircuitBreaker&) const = default;
};
REFLECT_DECLARE(CircuitBreaker);

struct MaxConn {
  int64_t Amount = 0;
  std::string ExtractorFunc;
  bool operator==(const MaxConn&) const = default;
};
REFLECT_DECLARE(MaxConn);

struct Buffering {
  int64_t MaxRequestBodyBytes = 0;
  int64_t MemRequestBodyBytes = 0;
  int64_t MaxResponseBodyBytes = 0;
  int64_t MemResponseBodyBytes = 0;
  std::string RetryExpression;
  bool operator==(const Buffering&) const = default;
};
REFLECT_DECLARE(Buffering);

struct ResponseForwarding {
  std::string FlushInterval;  // duration text
  bool operator==(const ResponseForwarding&) const = default;
};
REFLECT_DECLARE(ResponseForwarding);

struct Backend {
  reflect::Map<Server> Servers;
  std::optional<types::CircuitBreaker> CircuitBreaker;
  std::optional<types::LoadBalancer> LoadBalancer;
  std::optional<types::MaxConn> MaxConn;
  std::optional<types::HealthCheck> HealthCheck;
  std::optional<types::Buffering> Buffering;
  std::optional<types::ResponseForwarding> ResponseForwarding;
  bool operator==(const Backend&) const = default;
};
REFLECT_DECLARE(Backend);

struct Rate {
  varsk::parse::Duration Period;
  int64_t Average = 0;
  int64_t Burst = 0;
  bool operator==(const Rate&) const = default;
};
REFLECT_DECLARE(Rate);

struct RateLimit {
  reflect::Map<std::optional<Rate>> RateSet;
  std::string ExtractorFunc;
  bool operator==(const RateLimit&) const = default;
};
REFLECT_DECLARE(RateLimit);

struct Headers {
  reflect::Map<std::string> CustomRequestHeaders;
  reflect::Map<std::string> CustomResponseHeaders;
  reflect::List<std::string> AllowedHosts;
  reflect::List<std::string> HostsProxyHeaders;
  reflect::List<std::string> ForceCase;  // header names whose case the edition restores
  bool SSLRedirect = false;
  bool SSLTemporaryRedirect = false;
  std::string SSLHost;
  reflect::Map<std::string> SSLProxyHeaders;
  bool SSLForceHost = false;
  int64_t STSSeconds = 0;
  bool STSIncludeSubdomains = false;
  bool STSPreload = false;
  bool ForceSTSHeader = false;
  bool FrameDeny = false;
  std::string CustomFrameOptionsValue;
  bool ContentTypeNosniff = false;
  bool BrowserXSSFilter = false;
  std::string CustomBrowserXSSValue;
  std::string ContentSecurityPolicy;
  std::string PublicKey;
  std::string ReferrerPolicy;
  bool IsDevelopment = false;
  bool operator==(const Headers&) const = default;
};
REFLECT_DECLARE(Headers);

// The record is present and defines custom request or response headers.
bool HasCustomHeadersDefined(const std::optional<Headers>& h);
// The record is present and sets at least one security option (ForceCase counts for neither).
bool HasSecureHeadersDefined(const std::optional<Headers>& h);

struct ErrorPage {
  reflect::List<std::string> Status;  // codes or from-to ranges
  std::string Backend;
  std::string Query;
  bool operator==(const ErrorPage&) const = default;
};
REFLECT_DECLARE(ErrorPage);

struct Redirect {
  std::string EntryPoint;
  std::string Regex;
  std::string Replacement;
  bool Permanent = false;
  bool operator==(const Redirect&) const = default;
};
REFLECT_DECLARE(Redirect);

// "user:hash" entries.
using Users = reflect::List<std::string>;

struct Basic {
  types::Users Users;
  std::string UsersFile;
  bool RemoveHeader = false;
  bool operator==(const Basic&) const = default;
};
REFLECT_DECLARE(Basic);

struct Digest {
  types::Users Users;
  std::string UsersFile;
  bool RemoveHeader = false;
  bool operator==(const Digest&) const = default;
};
REFLECT_DECLARE(Digest);

// What a client TLS set-up needs, checked: the CA certificates and the client certificate
// re-encoded as PEM. CreateHTTPTLSConfig (client_tls.h) turns it into the HTTP client's.
struct TLSClientConfig {
  std::string RootCAs;            // PEM; empty when no CA was given
  std::string CertificateChain;   // PEM, leaf first; empty without a client certificate
  std::string PrivateKey;         // PEM
  bool InsecureSkipVerify = false;
};

// Client TLS towards a provider's endpoint or a forward-authentication server. CA, Cert and Key
// each hold a file path or inline PEM.
struct ClientTLS {
  std::string CA;
  bool CAOptional = false;  // no effect on a client configuration
  std::string Cert;
  std::string Key;
  bool InsecureSkipVerify = false;
  bool operator==(const ClientTLS&) const = default;

  base::Result<TLSClientConfig> CreateTLSConfig() const;
};
REFLECT_DECLARE(ClientTLS);

// No record: logs "clientTLS is nil" and gives no configuration and no error.
base::Result<std::optional<TLSClientConfig>> CreateTLSConfig(const std::optional<ClientTLS>& c);

struct Forward {
  std::string Address;
  std::optional<ClientTLS> TLS;
  bool TrustForwardHeader = false;
  reflect::List<std::string> AuthResponseHeaders;
  bool operator==(const Forward&) const = default;
};
REFLECT_DECLARE(Forward);

struct Auth {
  std::optional<types::Basic> Basic;
  std::optional<types::Digest> Digest;
  std::optional<types::Forward> Forward;
  std::string HeaderField;  // receives the authenticated user name
  bool operator==(const Auth&) const = default;
};
REFLECT_DECLARE(Auth);

struct WhiteList {
  reflect::List<std::string> SourceRange;
  bool UseXForwardedFor = false;
  bool operator==(const WhiteList&) const = default;
};
REFLECT_DECLARE(WhiteList);

// The type name is spelled with "CLient".
struct TLSCLientCertificateDNInfos {
  bool Country = false;
  bool Province = false;
  bool Locality = false;
  bool Organization = false;
  bool CommonName = false;
  bool SerialNumber = false;
  bool DomainComponent = false;
  bool operator==(const TLSCLientCertificateDNInfos&) const = default;
};
REFLECT_DECLARE(TLSCLientCertificateDNInfos);

struct TLSClientCertificateInfos {
  bool NotAfter = false;
  bool NotBefore = false;
  bool Sans = false;
  std::optional<TLSCLientCertificateDNInfos> Subject;
  std::optional<TLSCLientCertificateDNInfos> Issuer;
  bool operator==(const TLSClientCertificateInfos&) const = default;
};
REFLECT_DECLARE(TLSClientCertificateInfos);

struct TLSClientHeaders {
  bool PEM = false;  // pass the escaped client certificate
  std::optional<TLSClientCertificateInfos> Infos;
  bool operator==(const TLSClientHeaders&) const = default;
};
REFLECT_DECLARE(TLSClientHeaders);

struct Frontend {
  reflect::List<std::string> EntryPoints;
  std::string Backend;
  reflect::Map<Route> Routes;
  bool PassHostHeader = false;
  bool PassTLSCert = false;  // older form of PassTLSClientCert
  std::optional<TLSClientHeaders> PassTLSClientCert;
  int32_t Priority = 0;
  reflect::List<std::string> BasicAuth;  // older form of Auth: user:hash entries
  reflect::List<std::string> WhitelistSourceRange;  // older form of WhiteList
  std::optional<types::WhiteList> WhiteList;
  std::optional<types::Headers> Headers;
  reflect::Map<std::optional<ErrorPage>> Errors;
  std::optional<types::RateLimit> RateLimit;
  std::optional<types::Redirect> Redirect;
  std::optional<types::Auth> Auth;
  bool operator==(const Frontend&) const = default;

  // The decimal text of a structural hash of the record in which EntryPoints and Routes take no
  // part and maps hash the same whatever their order: a key of in-memory caches only.
  base::Result<std::string> Hash() const;
};
REFLECT_DECLARE(Frontend);

// One provider's dynamic configuration. TLS is never serialised (TOML reads it as [[tls]]).
struct Configuration {
  reflect::Map<std::optional<Backend>> Backends;
  reflect::Map<std::optional<Frontend>> Frontends;
  reflect::List<std::optional<tls::Configuration>> TLS;
  bool operator==(const Configuration&) const = default;
};
REFLECT_DECLARE(Configuration);

// Provider name -> that provider's configuration: the merged view of the proxy server.
using Configurations = reflect::Map<std::optional<Configuration>>;

// What a provider sends on the configuration channel. The configuration is shared: the intake
// fills its defaults once, then it is only read.
struct ConfigMessage {
  std::string ProviderName;
  std::shared_ptr<types::Configuration> Configuration;
  // Messages are equal when they carry equal configurations, wherever those are held: the
  // proxy server skips a message equal to the last one from the same provider.
  bool operator==(const ConfigMessage& o) const {
    if (ProviderName != o.ProviderName) {
      return false;
    }
    if (Configuration == nullptr || o.Configuration == nullptr) {
      return Configuration == o.Configuration;
    }
    return Configuration == o.Configuration || *Configuration == *o.Configuration;
  }
};
REFLECT_DECLARE(ConfigMessage);

// A route while it is built for one frontend; never serialised.
struct ServerRoute {
  mux::Route* Route = nullptr;  // owned by the entry point's router
  std::vector<std::string> StripPrefixes;
  std::vector<std::string> StripPrefixesRegex;
  std::string AddPrefix;
  std::string ReplacePath;
  std::string ReplacePathRegex;
};

// A component that adds its own routes to an entry point's router (API, dashboard, ping,
// metrics, REST provider, ACME challenge).
class InternalRouter {
 public:
  virtual ~InternalRouter() = default;
  virtual void AddRoutes(mux::Router& router) = 0;
};

// The method named by the record. The value is valid also with an error ("fallback to 'wrr'"):
// callers log the error and go on with the value.
std::pair<LoadBalancerMethod, base::Status> NewLoadBalancerMethod(
    const std::optional<LoadBalancer>& lb);

// Inclusive (from, to) status ranges of error pages.
struct HTTPCodeRanges : std::vector<std::pair<int32_t, int32_t>> {
  bool Contains(int32_t code) const;
};
// "404" stands for 404-404, "500-502-504" for 500-502; the first parse failure is returned.
base::Result<HTTPCodeRanges> NewHTTPCodeRanges(const std::vector<std::string>& codes);

// Unicode white space removed at both ends, then lower-cased.
std::string CanonicalDomain(std::string_view domain);
// Whether a certificate issued for `certDomain` serves `domain`: equal texts, or left-most
// labels replaced by "*" one by one (a.b.example.com matches *.b.example.com and *.*.example.com).
bool MatchDomain(std::string_view domain, std::string_view certDomain);

}  // namespace korvane::types
