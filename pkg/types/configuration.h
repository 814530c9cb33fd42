// The records the whole cluster shares: the deployed static configuration (the half that the
// data nodes' proxy servers run with and the half that the control nodes' providers run with),
// the Docker section with its Docker Enterprise bundle path, the cluster API settings and the
// aggregated metric samples. They are read from flags and TOML through their field tags and
// travel between nodes as JSON, so their field names, tags and keys are a wire format.
#pragma once

#include <optional>
#include <string>

#include "korvane/configuration/configuration.h"
#include "platform/base/error.h"
#include "platform/reflect/reflect.h"

namespace quorvessa::types {

namespace kconf = korvane::configuration;
namespace kprov = korvane::provider;

// `field` with the help text, short name and kept mark of the engine's static-configuration
// field named `engineName` (by default the field's own name): the server half's fields are
// those fields, and the provider half repeats some of them.
reflect::FieldInfo EngineTags(reflect::FieldInfo field, std::string_view engineName = {});

// What every data node's proxy server runs with. Its field names are those of the engine's
// GlobalConfiguration, so its JSON decodes into one.
struct ServerConfiguration {
  std::optional<kconf::LifeCycle> LifeCycle;
  kconf::Duration GraceTimeOut;
  std::optional<korvane::types::AccessLog> AccessLog;
  std::optional<korvane::types::KorvaneLog> KorvaneLog;
  std::optional<korvane::configuration::tracing::Settings> Tracing;
  kconf::EntryPoints EntryPoints;
  std::optional<korvane::types::Cluster> Cluster;
  korvane::types::Constraints Constraints;
  std::optional<korvane::acme::ACME> ACME;
  kconf::DefaultEntryPoints DefaultEntryPoints;
  kconf::Duration IdleTimeout;
  korvane::tls::FilesOrContents RootCAs;
  std::optional<kconf::Retry> Retry;
  std::optional<kconf::HealthCheckConfig> HealthCheck;
  std::optional<kconf::RespondingTimeouts> RespondingTimeouts;
  std::optional<kconf::ForwardingTimeouts> ForwardingTimeouts;
  std::optional<kconf::WebCompatibility> Web;
  std::optional<korvane::types::Metrics> Metrics;
  std::optional<kconf::HostResolverConfig> HostResolver;
  int32_t MaxIdleConnsPerHost = 0;
  bool InsecureSkipVerify = false;
  bool AllowMinWeightZero = false;
  bool Debug = false;
  bool CheckNewVersion = false;
  bool SendAnonymousUsage = false;
  std::string AccessLogsFile;
  std::string LogLevel;
  std::string KorvaneLogsFile;
  bool operator==(const ServerConfiguration&) const = default;
};
REFLECT_DECLARE(ServerConfiguration);

// The Docker provider section: the engine's Docker provider settings, whose fields are flags of
// the section, and the path of a Docker Enterprise client bundle. When the path is set, the
// control node unpacks the bundle and points the provider's endpoint and TLS settings at it.
struct DockerConfiguration : kprov::docker::Provider {
  std::string UCPBundlePath;
  bool operator==(const DockerConfiguration&) const = default;
};
REFLECT_DECLARE(DockerConfiguration);

// What the providers runner of a control node runs with. It has no file provider. The first
// three fields repeat the server half's default entry points, entry points and ACME section
// (the deploy action copies them over), under the same JSON keys.
struct ProviderConfiguration {
  kconf::DefaultEntryPoints DefaultEntryPointsConfig;
  kconf::EntryPoints EntryPointsConfig;
  std::optional<korvane::acme::ACME> ACMEConfig;
  kconf::Duration ProvidersThrottleDuration;
  std::optional<DockerConfiguration> Docker;
  std::optional<kprov::marathon::Provider> Marathon;
  std::optional<kprov::consul::Provider> Consul;
  std::optional<kprov::consulcatalog::Provider> ConsulCatalog;
  std::optional<kprov::etcd::Provider> Etcd;
  std::optional<kprov::zk::Provider> Zookeeper;
  std::optional<kprov::boltdb::Provider> Boltdb;
  std::optional<kprov::kubernetes::Provider> Kubernetes;
  std::optional<kprov::mesos::Provider> Mesos;
  std::optional<kprov::eureka::Provider> Eureka;
  std::optional<kprov::ecs::Provider> ECS;
  std::optional<kprov::rancher::Provider> Rancher;
  std::optional<kprov::dynamodb::Provider> DynamoDB;
  std::optional<korvane_extra_service_fabric::Provider> ServiceFabric;
  std::optional<kprov::rest::Provider> Rest;
  bool operator==(const ProviderConfiguration&) const = default;
};
REFLECT_DECLARE(ProviderConfiguration);

// The deployed configuration: both halves embedded, so that their fields are flags, TOML keys
// and JSON keys at the top level. In its JSON the keys "DefaultEntryPoints", "EntryPoints" and
// "ACME" carry the provider half's fields, which name them explicitly; the server half's fields
// of those names are neither written nor read there. Each half written alone keeps its own.
struct QuorvessaConfiguration : ServerConfiguration, ProviderConfiguration {
  bool operator==(const QuorvessaConfiguration&) const = default;
};
REFLECT_DECLARE(QuorvessaConfiguration);

// The cluster API settings: the payload of the cluster config "quorvessa-api-config".
struct BootstrapMetricsConfiguration {
  std::string Address;
  bool operator==(const BootstrapMetricsConfiguration&) const = default;
};
REFLECT_DECLARE(BootstrapMetricsConfiguration);

struct BootstrapAPIConfiguration {
  std::string Address;
  // Absent when metrics are off.
  std::optional<BootstrapMetricsConfiguration> Metrics;
  bool operator==(const BootstrapAPIConfiguration&) const = default;
};
REFLECT_DECLARE(BootstrapAPIConfiguration);

// One label of a metric sample, as the metrics client model writes it.
struct LabelPair {
  std::string Name;
  std::string Value;
  bool operator==(const LabelPair&) const = default;
};
REFLECT_DECLARE(LabelPair);

// One aggregated metric sample of the control nodes' metrics controller.
struct CollectedMetric {
  std::string FamilyName;
  reflect::List<LabelPair> Labels;  // null in JSON when there are none
  double Count = 0;
  double Sum = 0;
  double Avg = 0;
  bool operator==(const CollectedMetric&) const = default;
};
REFLECT_DECLARE(CollectedMetric);

// A new deployed configuration from the engine's static configuration: the server half takes
// the fields of the same names, the provider half the same entry points, ACME section and
// provider sections, and a Docker section becomes a DockerConfiguration without a bundle path.
// The file provider, API, ping and keep-trailing-slash settings have no place in it.
QuorvessaConfiguration DefaultQuorvessaConfiguration(const kconf::GlobalConfiguration& global);

// Replaces, in place, every certificate and CA reference of the server half (root CAs, and the
// client CAs, certificates and default certificate of each entry point's TLS section) by the
// contents it refers to, before the configuration is sent away. The first failure ends it; the
// list being converted is then left empty and the record is to be discarded.
base::Status LoadFilesContent(QuorvessaConfiguration& configuration);

}  // namespace quorvessa::types

BASE_TYPE_NAME(quorvessa::types::DockerConfiguration, "*types.DockerConfiguration");
