// The proxy engine's static configuration: entry points, logs, metrics, tracing, ACME,
// time-outs, health-check and retry defaults, and one optional section per provider (an absent
// section is off). SetEffectiveConfiguration fills the defaults that depend on other settings
// and turns deprecated settings into their current form before the server or providers use it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "korvane-extra-service-fabric/provider.h"
#include "korvane/acme/acme.h"
#include "korvane/api/handler.h"
#include "korvane/configuration/entrypoints.h"
#include "korvane/configuration/tracing/tracing.h"
#include "korvane/ping/ping.h"
#include "korvane/provider/acme/provider.h"
#include "korvane/provider/boltdb/provider.h"
#include "korvane/provider/consul/provider.h"
#include "korvane/provider/consulcatalog/provider.h"
#include "korvane/provider/docker/settings/settings.h"
#include "korvane/provider/dynamodb/settings/settings.h"
#include "korvane/provider/ecs/settings/settings.h"
#include "korvane/provider/etcd/provider.h"
#include "korvane/provider/eureka/settings/settings.h"
#include "korvane/provider/file/provider.h"
#include "korvane/provider/kubernetes/provider.h"
#include "korvane/provider/marathon/provider.h"
#include "korvane/provider/mesos/provider.h"
#include "korvane/provider/rancher/provider.h"
#include "korvane/provider/rest/settings/settings.h"
#include "korvane/provider/zk/provider.h"
#include "korvane/tls/certificate.h"
#include "korvane/types/types.h"
#include "platform/base/error.h"
#include "platform/reflect/reflect.h"
#include "varsk/parse/duration.h"

namespace korvane::configuration {

using varsk::parse::Duration;

// The name of the internal entry point that the API, ping, metrics and REST provider use by
// default.
inline constexpr std::string_view kInternalEntryPoint = "korvane";

struct LifeCycle {
  Duration RequestAcceptGraceTimeout;
  Duration GraceTimeOut;
  bool operator==(const LifeCycle&) const = default;
};
REFLECT_DECLARE(LifeCycle);

struct RespondingTimeouts {
  Duration ReadTimeout;
  Duration WriteTimeout;
  Duration IdleTimeout;
  bool operator==(const RespondingTimeouts&) const = default;
};
REFLECT_DECLARE(RespondingTimeouts);

struct ForwardingTimeouts {
  Duration DialTimeout;
  Duration ResponseHeaderTimeout;
  bool operator==(const ForwardingTimeouts&) const = default;
};
REFLECT_DECLARE(ForwardingTimeouts);

struct HealthCheckConfig {
  Duration Interval;
  bool operator==(const HealthCheckConfig&) const = default;
};
REFLECT_DECLARE(HealthCheckConfig);

struct HostResolverConfig {
  bool CnameFlattening = false;
  std::string ResolvConfig;
  int32_t ResolvDepth = 0;
  bool operator==(const HostResolverConfig&) const = default;
};
REFLECT_DECLARE(HostResolverConfig);

struct Retry {
  int32_t Attempts = 0;
  bool operator==(const Retry&) const = default;
};
REFLECT_DECLARE(Retry);

// The deprecated web section.
struct WebCompatibility {
  std::string Address;
  std::string CertFile;
  std::string KeyFile;
  bool ReadOnly = false;
  std::optional<types::Statistics> Statistics;
  std::optional<types::Metrics> Metrics;
  std::string Path;
  std::optional<types::Auth> Auth;
  bool Debug = false;
  bool operator==(const WebCompatibility&) const = default;
};
REFLECT_DECLARE(WebCompatibility);

struct GlobalConfiguration {
  std::optional<configuration::LifeCycle> LifeCycle;
  Duration GraceTimeOut;
  bool Debug = false;
  bool CheckNewVersion = false;
  bool SendAnonymousUsage = false;
  std::string AccessLogsFile;
  std::optional<types::AccessLog> AccessLog;
  std::string KorvaneLogsFile;
  std::optional<types::KorvaneLog> KorvaneLog;
  std::optional<tracing::Settings> Tracing;
  std::string LogLevel;
  configuration::EntryPoints EntryPoints;
  std::optional<types::Cluster> Cluster;
  types::Constraints Constraints;
  std::optional<acme::ACME> ACME;
  configuration::DefaultEntryPoints DefaultEntryPoints;
  Duration ProvidersThrottleDuration;
  int32_t MaxIdleConnsPerHost = 0;
  Duration IdleTimeout;
  bool InsecureSkipVerify = false;
  tls::FilesOrContents RootCAs;
  std::optional<configuration::Retry> Retry;
  std::optional<HealthCheckConfig> HealthCheck;
  std::optional<configuration::RespondingTimeouts> RespondingTimeouts;
  std::optional<configuration::ForwardingTimeouts> ForwardingTimeouts;
  bool AllowMinWeightZero = false;
  bool KeepTrailingSlash = false;
  std::optional<WebCompatibility> Web;
  std::optional<provider::docker::Provider> Docker;
  std::optional<provider::file::Provider> File;
  std::optional<provider::marathon::Provider> Marathon;
  std::optional<provider::consul::Provider> Consul;
  std::optional<provider::consulcatalog::Provider> ConsulCatalog;
  std::optional<provider::etcd::Provider> Etcd;
  std::optional<provider::zk::Provider> Zookeeper;
  std::optional<provider::boltdb::Provider> Boltdb;
  std::optional<provider::kubernetes::Provider> Kubernetes;
  std::optional<provider::mesos::Provider> Mesos;
  std::optional<provider::eureka::Provider> Eureka;
  std::optional<provider::ecs::Provider> ECS;
  std::optional<provider::rancher::Provider> Rancher;
  std::optional<provider::dynamodb::Provider> DynamoDB;
  std::optional<korvane_extra_service_fabric::Provider> ServiceFabric;
  std::optional<provider::rest::Provider> Rest;
  std::optional<api::Handler> API;
  std::optional<types::Metrics> Metrics;
  std::optional<ping::Handler> Ping;
  std::optional<HostResolverConfig> HostResolver;
  bool operator==(const GlobalConfiguration&) const = default;

  // Applies the fix-ups in place, logging each change; `configFile` becomes the file
  // provider's KorvaneFile. Never fails.
  void SetEffectiveConfiguration(const std::string& configFile);
  // Turns the ACME section into the ACME provider for the provider aggregator and removes the
  // section; null (and no error) without a section or with a key-value cluster.
  base::Result<std::shared_ptr<provider::acme::Provider>> InitACMEProvider();
  // Checks the ACME entry point and ends the start-up through the fatal log level when it is
  // unknown or has no TLS section (see CheckACMEEntryPoint).
  void ValidateConfiguration() const;
  // The check itself: "Unknown entrypoint %q for ACME configuration", "Entrypoint %q has no TLS
  // configuration for ACME configuration".
  base::Status CheckACMEEntryPoint() const;
};
// Defined in configuration.cc: the descriptor reaches every provider's settings.
REFLECT_DECLARE(GlobalConfiguration);

// The CA server to use for `caServer`: the production ACME v2 directory when empty, the v2
// form of the public CA's v01 endpoints (with a warning), any other text unchanged.
std::string GetSafeACMECAServer(const std::string& caServer);

inline constexpr std::string_view kDefaultACMECAServer =
    "https://acme-v02.api.letsencrypt.org/directory";

}  // namespace korvane::configuration
