// The catalog and health side of Consul's HTTP API, as the Consul catalog provider reads it: the
// client settings of the standard environment, the service list and the health of all checks as
// blocking queries on an index, and the entries of one service from the catalog and from the
// health endpoint.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/clients/apiclient/client.h"

namespace clients::consul {

// The agent and how to reach it. DefaultConfig fills it from the environment the standard Consul
// client reads:
//   CONSUL_HTTP_ADDR        Address ("host:port", or with "http://", "https://", "unix://")
//   CONSUL_HTTP_TOKEN       Token, sent as "X-Consul-Token"
//   CONSUL_HTTP_AUTH        "user" or "user:password", sent as basic credentials
//   CONSUL_HTTP_SSL         a boolean: "https" when true
//   CONSUL_HTTP_SSL_VERIFY  a boolean: false accepts any server certificate
//   CONSUL_CACERT, CONSUL_CAPATH            a PEM file, a directory of PEM files: trusted roots
//   CONSUL_CLIENT_CERT, CONSUL_CLIENT_KEY   the client certificate and its key (PEM files)
//   CONSUL_TLS_SERVER_NAME  the name sent in SNI and checked against the certificate
// An unreadable boolean leaves the default as it is.
struct Config {
  std::string Address = "127.0.0.1:8500";
  std::string Scheme = "http";
  std::string Token;
  std::string User;
  std::string Password;
  bool InsecureSkipVerify = false;
  std::string CAFile;
  std::string CAPath;
  std::string CertFile;
  std::string KeyFile;
  std::string ServerName;
};

using Getenv = std::function<std::string(const char* name)>;
Config DefaultConfig(const Getenv& getenv);

// The options of the HTTP client for `config`: one base URL (an address with a scheme of its own
// keeps it), the token and the basic credentials, and for https the TLS settings read from the
// files (their read and parse errors are returned).
base::Result<apiclient::Options> ClientOptions(const Config& config);

struct QueryOptions {
  bool AllowStale = false;
  // A blocking query when not zero: the agent answers once its index has moved past this one,
  // or when WaitTime has passed.
  uint64_t WaitIndex = 0;
  base::Duration WaitTime{0};
};

struct QueryMeta {
  uint64_t LastIndex = 0;  // "X-Consul-Index"
};

// One entry of /v1/catalog/service/NAME.
struct CatalogService {
  std::string ID;
  std::string Node;
  std::string Address;
  std::string ServiceID;
  std::string ServiceName;
  std::string ServiceAddress;
  int ServicePort = 0;
  std::vector<std::string> ServiceTags;
};

// One check of /v1/health/state/any.
struct HealthCheck {
  std::string Node;
  std::string CheckID;
  std::string Status;
  std::string ServiceID;
};

struct Node {
  std::string Node;
  std::string Address;
};

struct AgentService {
  std::string ID;
  std::string Service;
  std::vector<std::string> Tags;
  std::string Address;
  int Port = 0;
};

// One entry of /v1/health/service/NAME: an instance with its node and checks.
struct ServiceEntry {
  consul::Node Node;
  AgentService Service;
  std::vector<HealthCheck> Checks;

  // "maintenance" when a check is the node's or the service's maintenance check; else
  // "critical", "warning" or "passing" (also with no checks) by the worst status; "" when a
  // status is none of those.
  std::string AggregatedStatus() const;
};

// The value of an "X-Consul-Index" header; 0 when it is not a decimal number.
uint64_t ParseIndex(std::string_view text);

// Service name -> its tags.
using ServiceMap = std::map<std::string, std::vector<std::string>, std::less<>>;

// The decoders of the four answers; an error naming what does not decode.
base::Result<ServiceMap> DecodeServices(std::string_view body);
base::Result<std::vector<CatalogService>> DecodeCatalogService(std::string_view body);
base::Result<std::vector<HealthCheck>> DecodeHealthChecks(std::string_view body);
base::Result<std::vector<ServiceEntry>> DecodeServiceEntries(std::string_view body);

class Catalog {
 public:
  explicit Catalog(std::shared_ptr<apiclient::Client> api) : api_(std::move(api)) {}

  // GET /v1/catalog/services.
  base::Result<std::pair<ServiceMap, QueryMeta>> Services(const base::Context& ctx,
                                                          const QueryOptions& q) const;
  // GET /v1/catalog/service/NAME.
  base::Result<std::pair<std::vector<CatalogService>, QueryMeta>> Service(
      const base::Context& ctx, std::string_view name, const QueryOptions& q) const;
  // GET /v1/health/state/STATE ("any" for every check).
  base::Result<std::pair<std::vector<HealthCheck>, QueryMeta>> State(const base::Context& ctx,
                                                                     std::string_view state,
                                                                     const QueryOptions& q) const;
  // GET /v1/health/service/NAME, every instance whatever its checks say.
  base::Result<std::pair<std::vector<ServiceEntry>, QueryMeta>> HealthService(
      const base::Context& ctx, std::string_view name, const QueryOptions& q) const;

 private:
  base::Result<std::pair<std::string, QueryMeta>> Get(const base::Context& ctx, std::string path,
                                                      const QueryOptions& q) const;

  std::shared_ptr<apiclient::Client> api_;
};

}  // namespace clients::consul
