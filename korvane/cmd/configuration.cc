/*
 * Fills a configuration record with one default section after another, and ties process signals to
 * a cancellable context. The sections are optionals held by value, so each must be assigned or
 * emplaced before its fields can be written, and every caller gets a record that shares nothing
 * with an earlier one. The values here are only starting points:
 * GlobalConfiguration::SetEffectiveConfiguration later adds the entry points these sections name
 * and drops tracing back-ends that were not chosen. The signal part hands its work to a detached
 * thread that lives until a signal arrives or the context ends.
 */
#include "korvane/cmd/configuration.h"

#include <csignal>
#include <thread>

#include "platform/base/chan.h"
#include "platform/base/signal.h"

namespace korvane::cmd {

namespace {

using namespace std::chrono_literals;
using configuration::Duration;

// Called once for the top-level metrics and once for the web section, returning by value so that
// changing one set leaves the other alone. Prometheus names the internal entry point, which is one
// of the reasons SetEffectiveConfiguration creates it.
types::Metrics DefaultMetrics() {
  types::Metrics m;
  m.Prometheus = types::Prometheus{types::Buckets{0.1, 0.3, 1.2, 5.0}, "korvane"};
  m.Datadog = types::Datadog{"localhost:8125", "10s"};
  m.StatsD = types::Statsd{"localhost:8125", "10s"};
  m.InfluxDB = types::InfluxDB{"localhost:8089", "udp", "10s", "", ""};
  return m;
}

// A present, empty constraint list: the sections that filter by constraints start from it.
types::Constraints NoConstraints() { return types::Constraints::Empty(); }

}  // namespace

KorvaneConfiguration NewKorvaneDefaultPointersConfiguration() {
  KorvaneConfiguration c;
  c.LifeCycle = configuration::LifeCycle{.GraceTimeOut = 10s};
  c.RespondingTimeouts = configuration::RespondingTimeouts{.IdleTimeout = 180s};
  c.ForwardingTimeouts = configuration::ForwardingTimeouts{.DialTimeout = 30s};
  c.HealthCheck = configuration::HealthCheckConfig{.Interval = 30s};
  c.Retry = configuration::Retry{};
  c.HostResolver =
      configuration::HostResolverConfig{.ResolvConfig = "/etc/resolv.conf", .ResolvDepth = 5};
  c.KorvaneLog = types::KorvaneLog{.Format = "common"};

  types::AccessLog accessLog;
  accessLog.Format = "common";
  accessLog.Filters = types::AccessLogFilters{};
  // Fields has to be present before the next line can write Headers through it.
  accessLog.Fields = types::AccessLogFields{.DefaultMode = "keep"};
  accessLog.Fields->Headers = types::FieldHeaders{.DefaultMode = "keep"};
  c.AccessLog = std::move(accessLog);

  c.Metrics = DefaultMetrics();
  // API, Metrics, Ping and Rest are also set below, so SetEffectiveConfiguration ignores this web
  // section if the record is used as it stands. Path stays empty here and becomes "/" there.
  c.Web = configuration::WebCompatibility{.Address = ":8080"};
  c.Web->Statistics = types::Statistics{.RecentErrors = 10};
  c.Web->Metrics = DefaultMetrics();

  configuration::tracing::Settings tracing;
  tracing.Backend = "jaeger";
  tracing.ServiceName = "korvane";
  // All three back-ends get their defaults, although Backend picks jaeger;
  // SetEffectiveConfiguration then removes the other two and logs a warning for each.
  tracing.Jaeger = configuration::tracing::jaeger::Config::Default();
  tracing.Zipkin = configuration::tracing::zipkin::Config::Default();
  tracing.DataDog = configuration::tracing::datadog::Config::Default();
  c.Tracing = std::move(tracing);

  c.Ping = ping::Handler("korvane");
  c.API = api::Handler{.EntryPoint = "korvane", .Dashboard = true};
  c.API->Statistics = types::Statistics{.RecentErrors = 10};
  c.Rest = provider::rest::Provider{.EntryPoint = "korvane"};

  c.File.emplace();
  c.File->Watch = true;

  // Generic over the section type, because the four key-value providers are separate types that
  // share these field names. The prefix is passed in, as Etcd and Boltdb want a leading slash and
  // the other two do not.
  auto kvDefaults = [](auto& p, std::string endpoint, std::string prefix) {
    p.emplace();
    p->Watch = true;
    p->Endpoint = std::move(endpoint);
    p->Prefix = std::move(prefix);
    p->Constraints = NoConstraints();
  };
  kvDefaults(c.Consul, "127.0.0.1:8500", "korvane");
  kvDefaults(c.Etcd, "127.0.0.1:2379", "/korvane");
  kvDefaults(c.Zookeeper, "127.0.0.1:2181", "korvane");
  kvDefaults(c.Boltdb, "127.0.0.1:4001", "/korvane");

  c.Docker.emplace();
  c.Docker->Watch = true;
  c.Docker->Endpoint = "unix:///var/run/docker.sock";
  c.Docker->ExposedByDefault = true;
  c.Docker->SwarmModeRefreshSeconds = 15;

  c.ECS.emplace();
  c.ECS->Watch = true;
  c.ECS->ExposedByDefault = true;
  c.ECS->Clusters = provider::ecs::Clusters{"default"};
  c.ECS->RefreshSeconds = 15;
  c.ECS->Constraints = NoConstraints();

  c.Rancher.emplace();
  c.Rancher->Watch = true;
  c.Rancher->RefreshSeconds = 15;
  c.Rancher->ExposedByDefault = true;

  c.DynamoDB.emplace();
  c.DynamoDB->Watch = true;
  c.DynamoDB->RefreshSeconds = 15;
  c.DynamoDB->TableName = "korvane";
  c.DynamoDB->Constraints = NoConstraints();

  c.Eureka.emplace();
  // A duration, unlike the plain integer RefreshSeconds of ECS, Rancher, DynamoDB and Mesos.
  c.Eureka->RefreshSeconds = 30s;

  c.Marathon.emplace();
  c.Marathon->Watch = true;
  c.Marathon->Endpoint = "http://127.0.0.1:8080";
  c.Marathon->ExposedByDefault = true;
  c.Marathon->Constraints = NoConstraints();
  c.Marathon->DialerTimeout = 5s;
  c.Marathon->ResponseHeaderTimeout = 60s;
  c.Marathon->TLSHandshakeTimeout = 5s;
  c.Marathon->KeepAlive = 10s;

  c.ConsulCatalog.emplace();
  c.ConsulCatalog->Watch = false;
  c.ConsulCatalog->Endpoint = "127.0.0.1:8500";
  c.ConsulCatalog->ExposedByDefault = true;
  c.ConsulCatalog->Prefix = "korvane";
  c.ConsulCatalog->FrontEndRule = "Host:{{.ServiceName}}.{{.Domain}}";
  c.ConsulCatalog->StrictChecks = true;
  c.ConsulCatalog->Constraints = NoConstraints();

  c.Kubernetes.emplace();
  c.Kubernetes->Watch = true;
  c.Kubernetes->Constraints = NoConstraints();

  c.Mesos.emplace();
  c.Mesos->Watch = true;
  c.Mesos->Endpoint = "http://127.0.0.1:5050";
  c.Mesos->ExposedByDefault = true;
  c.Mesos->Constraints = NoConstraints();
  c.Mesos->ZkDetectionTimeout = 30;
  c.Mesos->RefreshSeconds = 30;
  c.Mesos->StateTimeoutSecond = 30;
  return c;
}

// The child context comes from WithCancel, so it ends with its parent as well as on a signal.
base::Context ContextWithSignal(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  // One slot, so the first signal is not lost while the routine starts; the registration is
  // never removed, so later signals land in the full channel and are dropped.
  base::Chan<int> signals(1);
  // Registered before the thread starts and before returning, so a signal that arrives in between
  // waits in the channel.
  base::NotifySignals(signals, {SIGINT, SIGTERM});
  // The thread outlives this call, so it holds its own copies of the channel, the context and the
  // cancel function.
  std::thread([signals, ctx = ctx, cancel = cancel] {
    // Whichever comes first ends the thread. Without the Done branch it would stay blocked after
    // the parent was cancelled, until some signal came.
    base::Select()
        .Recv(signals, [&](std::optional<int>) { cancel(); })
        .Recv(ctx.Done(), [](std::optional<base::Unit>) {})
        .Wait();
  }).detach();
  return ctx;
}

}  // namespace korvane::cmd
