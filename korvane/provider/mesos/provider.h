// The Mesos provider: the running tasks of a Mesos cluster turned into the dynamic configuration
// through their labels and the stored template "templates/mesos.tmpl". The leading master comes
// from a static list or from a ZooKeeper master detector; its state document is read again on
// every refresh and on every change of masters.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/provider/base_provider.h"
#include "korvane/provider/label/label.h"
#include "korvane/types/dynamic.h"
#include "platform/base/chan.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/clients/mesos/state.h"
#include "platform/tmpl/value.h"

namespace korvane::safe {
class Pool;
}  // namespace korvane::safe

namespace mesos {
struct MasterInfo;
}  // namespace mesos

namespace korvane::provider {
class LoopClock;
}  // namespace korvane::provider

namespace korvane::provider::mesos {

// A running task as the builders see it: the task of the state document and the host of its
// slave (empty when no slave matches).
struct Task : ::mesos::Task {
  std::string SlaveAddress;
};

// One segment of one task.
struct taskData {
  const Task* task = nullptr;
  label::Labels KorvaneLabels;  // the segment's labels, "korvane." + property
  std::string SegmentName;      // empty for the default segment
};

// What the watch reads from outside the settings, replaceable by tests.
struct WatchHooks {
  // The retry's waits.
  LoopClock* Clock = nullptr;
  // Called in the loop for every event before it is handled (a test throws from it).
  std::function<void()> OnEvent;
  // Where the line of a panic caught in the loop goes; the process's standard error when unset.
  std::function<void(const std::string& line)> Diagnostic;
};

// How long a ZooKeeper session of the master detector lasts without contact.
inline constexpr base::Duration kZkSessionTimeout = std::chrono::seconds(10);

struct Provider : BaseProvider {
  std::string Endpoint;
  std::string Domain;
  bool ExposedByDefault = false;
  bool GroupsAsSubDomains = false;
  int32_t ZkDetectionTimeout = 0;  // seconds
  int32_t RefreshSeconds = 0;
  std::string IPSources;  // comma-separated
  int32_t StateTimeoutSecond = 0;
  reflect::List<std::string> Masters;  // working state: the masters, leader first
  bool operator==(const Provider&) const = default;

  // Starts the watch in `pool` on a copy of these settings and returns at once. The watch
  // detects the masters, reads the leading master's state, builds and sends, on every master
  // change and (with Watch) every RefreshSeconds; a failed watch is retried with the job
  // back-off until the pool stops.
  base::Status Provide(base::Chan<types::ConfigMessage> configurationChan, safe::Pool& pool) const;
  // The watch under its retry, on the calling thread, until `ctx` ends or the channel closes.
  void provide(const base::Context& ctx, const base::Chan<types::ConfigMessage>& configurationChan,
               const WatchHooks& hooks = {});

  // The running tasks of the leading master among Masters; none when no master answers
  // (logged). Nothing (and no build) when the only answers were documents that do not decode
  // (logged): what was sent before stays.
  std::optional<std::vector<Task>> getTasks(const base::Context& ctx) const;

  // The configuration of the tasks, rendered with the version-2 template (the version-1 one when
  // TemplateVersion is 1); none when rendering or decoding failed (logged).
  std::optional<types::Configuration> buildConfiguration(const std::vector<Task>& tasks) const;
  // The deprecated version-1 build: no segments, every label read from the task's label list.
  std::optional<types::Configuration> buildConfigurationV1(const std::vector<Task>& tasks) const;
  // The version-1 function map (15 entries).
  tmpl::FuncMap funcMapV1() const;
  std::string getFrontendRuleV1(const Task& task) const;
  std::optional<types::Configuration> buildConfigurationV2(const std::vector<Task>& tasks) const;
  // The accepted segments by group key (getName), in task order.
  std::map<std::string, std::vector<taskData>> filterTasks(const std::vector<Task>& tasks) const;
  // The version-2 function map (29 entries).
  tmpl::FuncMap funcMap() const;

  std::string getSubDomain(std::string_view name) const;
  std::string getSegmentSubDomain(const taskData& task) const;
  std::string getFrontendRule(const taskData& task) const;
  // "server-" + getID -> scheme://host:port and weight; nil for no tasks.
  reflect::Map<types::Server> getServers(const std::vector<taskData>& tasks) const;
  // The first address among the IPSources' candidates that reads as an IP, in its canonical
  // form; empty when none does.
  std::string getHost(const taskData& task) const;
  std::string getServerPort(const taskData& task) const;
};
REFLECT(
    Provider, "mesos.Provider", REFLECT_EMBED(BaseProvider).Squash(),
    REFLECT_FIELD(Endpoint).Description(
        "Mesos server endpoint. You can also specify multiple endpoint for Mesos"),
    REFLECT_FIELD(Domain).Description("Default domain used"),
    REFLECT_FIELD(ExposedByDefault).Description("Expose Mesos apps by default").Export(),
    REFLECT_FIELD(GroupsAsSubDomains).Description("Convert Mesos groups to subdomains").Export(),
    REFLECT_FIELD(ZkDetectionTimeout).Description("Zookeeper timeout (in seconds)").Export(),
    REFLECT_FIELD(RefreshSeconds).Description("Polling interval (in seconds)").Export(),
    REFLECT_FIELD(IPSources).Description("IPSources (e.g. host, docker, mesos, netinfo)").Export(),
    REFLECT_FIELD(StateTimeoutSecond).Description("HTTP Timeout (in seconds)").Export(),
    REFLECT_FIELD(Masters));

// Endpoint: a value starting "zk://" is a ZooKeeper URL with no static masters; any other is the
// static masters, split on "," as written.
struct MasterSources {
  std::string ZkURL;
  std::vector<std::string> Static;
};
MasterSources parseEndpoint(std::string_view endpoint);

// host:port of a master: its address record's IP and port (0 when absent), else its IPv4
// number (lowest byte first) and port (5050 when absent); an IPv6 host in brackets.
std::string masterAddress(const ::mesos::MasterInfo& master);

// The running tasks of the state, in document order, with their slaves' hosts.
std::vector<Task> taskRecords(const ::mesos::State& state);

// Whether the segment is exposed; each rejection is logged at debug level.
bool taskFilter(const taskData& task, bool exposedByDefault);
// The port rules of the filters over the port-index and port label values: not both, an index
// within the discovery ports, a port among them; each rejection is logged at debug level.
bool portLabelsFit(const Task& task, const std::string& portIndex, const std::string& port);
std::string getSegmentNameSuffix(std::string_view segmentName);
std::string getName(const taskData& task);
std::string getID(const taskData& task);
std::string getFrontendName(const taskData& task);
std::string getBackendName(const taskData& task);
// GetInt64Value within 32 bits; above `maxValue` (logged) or below the 32-bit range, the
// default.
int32_t getIntValue(const label::Labels& labels, std::string_view key, int32_t defaultValue,
                    int32_t maxValue);
// The task's labels; a later entry of a key replaces an earlier one.
label::Labels extractLabels(const ::mesos::Task& task);

// A segment as a template object (it refers to `task`, which must outlive it), and back.
tmpl::Value taskView(const taskData& task);
base::Result<const taskData*> nativeTask(const tmpl::Value& v);

// Version 1. The label readers over a task's label list, searched in order: the first
// non-empty value; the first valid bool (others skipped silently); the first decimal integer
// not above `maxValue` (others skipped with a warning); the first value split on "," and
// trimmed, empty pieces dropped.
using TaskLabels = std::vector<::mesos::Label>;
std::string getStringValueV1(const TaskLabels& labels, std::string_view key,
                             std::string_view defaultValue);
bool getBoolValueV1(const TaskLabels& labels, std::string_view key, bool defaultValue);
int64_t getIntValueV1(const TaskLabels& labels, std::string_view key, int64_t defaultValue,
                      int64_t maxValue);
std::vector<std::string> getSliceStringValueV1(const TaskLabels& labels, std::string_view key);
// Whether the task is exposed; each rejection is logged at debug level.
bool taskFilterV1(const Task& task, bool exposedByDefault);
std::string getIDV1(const Task& task);
std::string getBackendNameV1(const Task& task);
std::string getFrontendNameV1(const Task& task);
// The first of `applications` with the task's discovery name, or an error.
base::Result<const Task*> getApplicationV1(const Task& task,
                                           const std::vector<const Task*>& applications);
// The server port of the task: a bounded "korvane.portIndex", else "korvane.port" as written,
// else the first discovery port; empty without one or without its application (logged).
std::string getPort(const Task& task, const std::vector<const Task*>& applications);

}  // namespace korvane::provider::mesos

BASE_TYPE_NAME(korvane::provider::mesos::Provider, "*mesos.Provider");
