// The Marathon provider: the applications a Marathon scheduler runs, with their tasks,
// deployments and readiness results, turned into the dynamic configuration through their labels
// and the stored template "templates/marathon.tmpl"; rebuilt from a fresh listing on every event
// of the scheduler's event stream.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/provider/base_provider.h"
#include "korvane/provider/label/label.h"
#include "korvane/provider/label/segment.h"
#include "korvane/types/dynamic.h"
#include "platform/base/chan.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/reflect/containers.h"
#include "platform/tmpl/value.h"
#include "varsk/parse/duration.h"

namespace korvane::safe {
class Pool;
}  // namespace korvane::safe

namespace korvane::provider {
class LoopClock;
}  // namespace korvane::provider

namespace marathon {
struct Application;
struct Task;
class Client;
}  // namespace marathon

namespace korvane::provider::marathon {

using ::marathon::Application;
using ::marathon::Task;

// Whether a running task of an application in the middle of a deployment may take traffic yet:
// its readiness result when the scheduler has one, else whether it has run longer than the
// first readiness check's time-out and a margin.
struct readinessChecker {
  base::Duration checkDefaultTimeout = std::chrono::seconds(10);
  base::Duration checkSafetyMargin = std::chrono::seconds(5);
  bool traceLogging = false;
  // What "now" is for the start times.
  std::shared_ptr<base::Clock> clock = base::RealClock();

  bool Do(const Task& task, const Application& app) const;
};

// One segment of one application: the application with its kept tasks, the segment's labels,
// its name (empty for the default segment) and the further segments that share its backend.
struct appData {
  std::shared_ptr<const Application> App;
  label::Labels SegmentLabels;
  std::string SegmentName;
  std::vector<std::shared_ptr<const appData>> LinkedApps;
};

// What the provider reads from outside its settings, replaceable by tests.
struct ProvideHooks {
  // The retry waits.
  LoopClock* Clock = nullptr;
  // The readiness windows.
  std::shared_ptr<base::Clock> WallClock;
};

struct Basic {
  std::string HTTPBasicAuthUser;
  std::string HTTPBasicPassword;
  bool operator==(const Basic&) const = default;
};
REFLECT(Basic, "marathon.Basic",
        REFLECT_FIELD(HTTPBasicAuthUser).Description("Basic authentication User"),
        REFLECT_FIELD(HTTPBasicPassword).Description("Basic authentication Password").Credential());

struct Provider : BaseProvider {
  std::string Endpoint;
  std::string Domain;
  bool ExposedByDefault = false;
  bool GroupsAsSubDomains = false;
  std::string DCOSToken;
  bool MarathonLBCompatibility = false;
  bool FilterMarathonConstraints = false;
  std::optional<types::ClientTLS> TLS;
  varsk::parse::Duration DialerTimeout;
  varsk::parse::Duration ResponseHeaderTimeout;
  varsk::parse::Duration TLSHandshakeTimeout;
  varsk::parse::Duration KeepAlive;
  bool ForceTaskHostname = false;
  std::optional<marathon::Basic> Basic;
  bool RespectReadinessChecks = false;
  bool operator==(const Provider&) const = default;

  // Retries the connection step (client, event subscription with Watch, first listing and
  // message) in the calling routine until it succeeds or the pool stops; with Watch the watch
  // routine then runs in `pool` until the pool stops. Never fails.
  base::Status Provide(base::Chan<types::ConfigMessage> configurationChan, safe::Pool& pool);
  base::Status provide(base::Chan<types::ConfigMessage> configurationChan, safe::Pool& pool,
                       ProvideHooks hooks);

  // The configuration of a fresh listing; none when the listing failed (logged) or the build did.
  std::optional<types::Configuration> getConfiguration(const base::Context& ctx,
                                                       const ::marathon::Client& client,
                                                       const readinessChecker* readiness) const;
  // The version-2 build (version 1 when TemplateVersion is 1). `readiness` is null when
  // RespectReadinessChecks is off.
  std::optional<types::Configuration> buildConfiguration(
      const std::vector<Application>& applications, const readinessChecker* readiness) const;
  std::optional<types::Configuration> buildConfigurationV2(
      const std::vector<Application>& applications, const readinessChecker* readiness) const;

  bool applicationFilter(const Application& app) const;
  bool taskFilter(const Task& task, const Application& app,
                  const readinessChecker* readiness) const;
  void logIllegalServices(const Task& task, const Application& app) const;
  void logIllegalServices(const Task& task, const Application& app,
                          const label::SegmentProperties& segments) const;

  std::string getSubDomain(std::string_view name) const;
  std::string getFrontendRule(const appData& app) const;
  // Server name -> server for the segment's tasks, then its linked segments' tasks.
  reflect::Map<types::Server> getServers(const appData& app) const;
  // The server of one task; none (with the host error, when there is one) without a host.
  base::Result<std::optional<std::pair<std::string, types::Server>>> getServer(
      const appData& app, const Task& task) const;
  base::Result<std::string> getServerHost(const Task& task, const appData& app) const;
  // The version-2 function map.
  tmpl::FuncMap funcMap() const;

  // The deprecated version-1 build: named services from the "korvane.<service>.<property>"
  // labels, each its own backend and frontend, written by "templates/marathon-v1.tmpl".
  std::optional<types::Configuration> buildConfigurationV1(
      const std::vector<Application>& applications, const readinessChecker* readiness) const;
  // The version-1 function map (32 entries).
  tmpl::FuncMap funcMapV1() const;
  void logIllegalServicesV1(const Task& task, const Application& app) const;
  std::string getFrontendRuleV1(const Application& app, std::string_view serviceName) const;
  // The task's host; empty (logged) when it has none to give.
  std::string getBackendServerV1(const Task& task, const Application& app) const;
  // Server name -> server for the tasks of the application with a host.
  reflect::Map<types::Server> getServersV1(const Application& app,
                                           std::string_view serviceName) const;
};
// DCOSToken and HTTPBasicPassword are credentials: masked wherever the record is shown, blanked
// in the anonymized copy.
REFLECT(
    Provider, "marathon.Provider", REFLECT_EMBED(BaseProvider).Squash().Export(),
    REFLECT_FIELD(Endpoint)
        .Description(
            "Marathon server endpoint. You can also specify multiple endpoint for Marathon")
        .Export(),
    REFLECT_FIELD(Domain).Description("Default domain used").Export(),
    REFLECT_FIELD(ExposedByDefault).Description("Expose Marathon apps by default").Export(),
    REFLECT_FIELD(GroupsAsSubDomains).Description("Convert Marathon groups to subdomains").Export(),
    REFLECT_FIELD(DCOSToken)
        .Description("DCOSToken for DCOS environment, This will override the Authorization header")
        .Credential(),
    REFLECT_FIELD(MarathonLBCompatibility)
        .Description("Add compatibility with marathon-lb labels")
        .Export(),
    REFLECT_FIELD(FilterMarathonConstraints)
        .Description("Enable use of Marathon constraints in constraint filtering")
        .Export(),
    REFLECT_FIELD(TLS).Description("Enable TLS support").Export(),
    REFLECT_FIELD(DialerTimeout).Description("Set a dialer timeout for Marathon").Export(),
    REFLECT_FIELD(ResponseHeaderTimeout)
        .Description("Set a response header timeout for Marathon")
        .Export(),
    REFLECT_FIELD(TLSHandshakeTimeout)
        .Description("Set a TLS handhsake timeout for Marathon")
        .Export(),
    REFLECT_FIELD(KeepAlive).Description("Set a TCP Keep Alive time in seconds").Export(),
    REFLECT_FIELD(ForceTaskHostname).Description("Force to use the task's hostname.").Export(),
    REFLECT_FIELD(Basic).Description("Enable basic authentication").Export(),
    REFLECT_FIELD(RespectReadinessChecks)
        .Description("Filter out tasks with non-successful readiness checks during deployments")
        .Export());

std::string getSegmentNameSuffix(std::string_view segmentName);
std::string getBackendName(const appData& app);
std::string getFrontendName(const appData& app);
// The port as decimal text; empty (with the error logged) when none fits.
std::string getPort(const Task& task, const appData& app);
base::Result<int> processPorts(const Application& app, const Task& task,
                               const label::Labels& labels);
std::vector<int> retrieveAvailablePorts(const Application& app, const Task& task);
// "Marathon task %s from application %s", then " (segment: %s)" for a named segment.
std::string identifier(const Application& app, const Task& task, std::string_view segmentName);
// Whether the application's tasks are reached on their host (no container network).
bool isHostMode(const Application& app);

// Template objects of the builds, and back.
tmpl::Value appView(std::shared_ptr<const appData> app);
base::Result<const appData*> nativeApp(const tmpl::Value& v);
base::Result<const Task*> nativeTask(const tmpl::Value& v);

// Version 1. The service names of the application (the empty name alone without service
// labels), and the labels of one service with full keys ("korvane.port"): the application's
// for the empty name, the service's properties for a named one.
std::vector<std::string> getServiceNamesV1(const Application& app);
label::Labels getLabelsV1(const Application& app, std::string_view serviceName);
std::string getBackendNameV1(const Application& app, std::string_view serviceName);
std::string getFrontendNameV1(const Application& app, std::string_view serviceName);
// The port as decimal text; empty (logged) when none fits.
std::string getPortV1(const Task& task, const Application& app, std::string_view serviceName);
// "Marathon task %s from application %s", then " (service: %s)" for a named service.
std::string identifierV1(const Application& app, const Task& task, std::string_view serviceName);

}  // namespace korvane::provider::marathon

BASE_TYPE_NAME(korvane::provider::marathon::Provider, "*marathon.Provider");
