// The version-2 configuration of the Mesos tasks: segments, the filter, groups by discovery
// name, names and sub-domains, hosts from the IP sources, ports, rendered with the shared label
// layout.
#include <arpa/inet.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "korvane/log/log.h"
#include "korvane/provider/label/keys.h"
#include "korvane/provider/label/segment.h"
#include "korvane/provider/layout/layout.h"
#include "korvane/provider/mesos/provider.h"
#include "korvane/provider/provider.h"
#include "platform/base/fmt.h"
#include "platform/base/net.h"
#include "platform/base/strconv.h"
#include "platform/base/strings.h"
#include "platform/tmplreflect/tmplreflect.h"

namespace korvane::provider::mesos {
namespace {

// Turns a list of Mesos tasks into the dynamic configuration. In version 2 each task is split into
// segments by its labels, the segments that taskFilter refuses are dropped, and the rest are
// grouped by getName and given to the template. The template calls back through funcMap for names,
// rules, hosts and ports; segments travel there wrapped in a TaskDataView, which Native unwraps.
// Segments point into the caller's task list and views refer to the grouped segments, so both must
// stay alive and unmoved until rendering ends.
constexpr std::string_view kTemplate = "templates/mesos.tmpl";
constexpr std::string_view kTaskRunning = "TASK_RUNNING";
// Looked up among the labels of a task's status, not those of the task itself, for the "mesos" and
// "docker" IP sources.
constexpr std::string_view kMesosIPLabel = "MesosContainerizer.NetworkSettings.IPAddress";
constexpr std::string_view kDockerIPLabel = "Docker.NetworkSettings.IPAddress";

// Keeps order and repeated keys, unlike extractLabels, where the last value of a key wins.
tmpl::Value LabelList(const std::vector<::mesos::Label>& labels) {
  tmpl::List out;
  out.reserve(labels.size());
  for (const auto& l : labels) {
    out.emplace_back(tmpl::NewRecord("mesos.Label", {{"Key", l.Key}, {"Value", l.Value}}));
  }
  return tmpl::Value(std::move(out));
}

tmpl::Value DiscoveryRecord(const ::mesos::Discovery& d) {
  tmpl::List ports;
  for (const auto& p : d.Ports) {
    ports.emplace_back(tmpl::NewRecord(
        "mesos.DiscoveryPort", {{"Protocol", p.Protocol}, {"Number", p.Number}, {"Name", p.Name}}));
  }
  return tmpl::NewRecord("mesos.Discovery", {{"Visibility", d.Visibility},
                                             {"Version", d.Version},
                                             {"Name", d.Name},
                                             {"Location", d.Location},
                                             {"Environment", d.Environment},
                                             {"Labels", LabelList(d.Labels)},
                                             {"Ports", tmpl::Value(std::move(ports))}});
}

tmpl::Value StatusList(const std::vector<::mesos::Status>& statuses) {
  tmpl::List out;
  for (const auto& s : statuses) {
    // Healthy is optional: an unset one becomes an empty value, so a template can tell "no health
    // result" from "unhealthy".
    out.emplace_back(tmpl::NewRecord(
        "mesos.Status", {{"Timestamp", s.Timestamp},
                         {"State", s.State},
                         {"Labels", LabelList(s.Labels)},
                         {"Healthy", s.Healthy ? tmpl::Value(*s.Healthy) : tmpl::Value()}}));
  }
  return tmpl::Value(std::move(out));
}

// A segment as templates read it: the task's fields, the segment's labels and name.
class TaskDataView final : public tmpl::Object {
 public:
  // Keeps a reference, not a copy, so the segment must outlive the view.
  explicit TaskDataView(const taskData& d) : d_(d) {}
  const taskData& data() const { return d_; }

  std::string TypeName() const override { return "mesos.taskData"; }
  std::optional<tmpl::Value> Field(std::string_view name) const override {
    const Task& t = *d_.task;
    if (name == "ID") return tmpl::Value(t.ID);
    if (name == "Name") return tmpl::Value(t.Name);
    if (name == "SlaveID") return tmpl::Value(t.SlaveID);
    if (name == "State") return tmpl::Value(t.State);
    if (name == "SlaveAddress") return tmpl::Value(t.SlaveAddress);
    if (name == "Statuses") return StatusList(t.Statuses);
    if (name == "Discovery") return DiscoveryRecord(t.Discovery);
    if (name == "Labels") return LabelList(t.Labels);
    if (name == "Ports") return tmpl::Value(t.Ports);
    if (name == "KorvaneLabels") return labels();
    if (name == "SegmentName") return tmpl::Value(d_.SegmentName);
    return std::nullopt;
  }
  // Has to list the same names that Field answers; a field added to one belongs in the other too.
  std::vector<std::string> FieldNames() const override {
    return {"ID",        "Name",   "SlaveID", "State",         "SlaveAddress", "Statuses",
            "Discovery", "Labels", "Ports",   "KorvaneLabels", "SegmentName"};
  }

 private:
  // Made once: the layout reads the labels for every section.
  const tmpl::Value& labels() const {
    // The cache is filled inside a const method without a lock, so one view is meant for one
    // thread at a time.
    if (!labels_) {
      labels_ = tmpl::NewStringMap(
          std::map<std::string, std::string>(d_.KorvaneLabels.begin(), d_.KorvaneLabels.end()));
    }
    return *labels_;
  }
  const taskData& d_;
  mutable std::optional<tmpl::Value> labels_;
};

// A plain value and an object of another type end in the same error. The returned pointer stays
// valid as long as the segment does, not just as long as the view.
base::Result<const taskData*> Native(const tmpl::Value& v) {
  const auto* view = v.IsObject() ? dynamic_cast<const TaskDataView*>(&v.AsObject()) : nullptr;
  if (view == nullptr) {
    return tmpl::convert::WrongType(v, "mesos.taskData");
  }
  return &view->data();
}

// A function of one segment.
template <class F>
tmpl::Function OfTask(F f) {
  // The argument count of 1 given below is what allows args[0] to be read without a check. A value
  // that is not a segment becomes a template error and f is not called.
  return tmpl::Function(
      [f = std::move(f)](std::span<const tmpl::Value> args) -> base::Result<tmpl::Value> {
        auto d = Native(args[0]);
        if (!d) {
          return d.error();
        }
        return tmpl::Value(f(**d));
      },
      1, false);
}

// A function of a segment's labels.
template <class F>
tmpl::Function OfLabels(F f) {
  // Here f returns a Result itself, so its own error reaches the template, while OfTask wraps a
  // plain value.
  return tmpl::Function(
      [f = std::move(f)](std::span<const tmpl::Value> args) -> base::Result<tmpl::Value> {
        auto labels = layout::LabelsOf(args[0]);
        if (!labels) {
          return labels.error();
        }
        return f(*labels);
      },
      1, false);
}

bool HasPort(const std::vector<::mesos::DiscoveryPort>& ports,
             const std::function<bool(const ::mesos::DiscoveryPort&)>& match) {
  return std::any_of(ports.begin(), ports.end(), match);
}

// The canonical text of an IPv4 or IPv6 address (an IPv4-mapped one as IPv4); empty when the
// text is neither.
std::string CanonicalIP(const std::string& text) {
  // Sized for the longest IPv6 text, so it holds either family.
  char out[INET6_ADDRSTRLEN] = {};
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    return inet_ntop(AF_INET, &a4, out, sizeof out) != nullptr ? out : "";
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) != 1) {
    return "";
  }
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    std::memcpy(&a4, &a6.s6_addr[12], 4);
    return inet_ntop(AF_INET, &a4, out, sizeof out) != nullptr ? out : "";
  }
  return inet_ntop(AF_INET6, &a6, out, sizeof out) != nullptr ? out : "";
}

// The status with state TASK_RUNNING and the greatest timestamp (the first of equal ones).
const ::mesos::Status* LatestRunningStatus(const Task& task) {
  // Stays null when no status is running, which the callers must accept. Otherwise the result
  // points into the task's own status list.
  const ::mesos::Status* latest = nullptr;
  for (const auto& s : task.Statuses) {
    if (s.State == kTaskRunning && (latest == nullptr || s.Timestamp > latest->Timestamp)) {
      latest = &s;
    }
  }
  return latest;
}

// Appends every value of the key in label order, since getHost tries them in turn until one is an
// address. A null status adds nothing.
void StatusLabelValues(const ::mesos::Status* status, std::string_view key,
                       std::vector<std::string>& out) {
  if (status == nullptr) {
    return;
  }
  for (const auto& l : status->Labels) {
    if (l.Key == key) {
      out.push_back(l.Value);
    }
  }
}

}  // namespace

tmpl::Value taskView(const taskData& task) {
  return tmpl::Value(std::make_shared<const TaskDataView>(task));
}

base::Result<const taskData*> nativeTask(const tmpl::Value& v) { return Native(v); }

// When a key is repeated, the later value replaces the earlier one.
label::Labels extractLabels(const ::mesos::Task& task) {
  label::Labels labels;
  for (const auto& l : task.Labels) {
    labels.insert_or_assign(l.Key, l.Value);
  }
  return labels;
}

// Reads a bounded integer label. The value is held in 64 bits, so a number beyond the 32-bit range
// is recognized and replaced by the default instead of wrapping. The default is returned as it is,
// even if it lies outside the bounds a caller thinks of as valid; getServerPort uses that to mark
// "no index".
int32_t getIntValue(const label::Labels& labels, std::string_view key, int32_t defaultValue,
                    int32_t maxValue) {
  int64_t value = label::GetInt64Value(labels, key, defaultValue);
  if (value > maxValue) {
    log::Warnf("The value %d for %s exceed the max authorized value %d, falling back to %d.", value,
               key, maxValue, defaultValue);
    return defaultValue;
  }
  if (value < std::numeric_limits<int32_t>::min()) {
    log::Warnf("The value %d for %s is below the min authorized value %d, falling back to %d.",
               value, key, std::numeric_limits<int32_t>::min(), defaultValue);
    return defaultValue;
  }
  return static_cast<int32_t>(value);
}

// The default segment adds nothing, so a task without named segments keeps its plain name.
std::string getSegmentNameSuffix(std::string_view segmentName) {
  if (segmentName.empty()) {
    return "";
  }
  return "-service-" + Normalize(segmentName);
}

// Built from the discovery name, so tasks that share that name share the result. It is the group
// key in filterTasks and the default backend name.
std::string getName(const taskData& task) {
  return Normalize(task.task->Discovery.Name) + getSegmentNameSuffix(task.SegmentName);
}

// Built from the task ID instead of the discovery name, so servers and frontends are told apart by
// task even inside one group.
std::string getID(const taskData& task) {
  return Normalize(task.task->ID) + getSegmentNameSuffix(task.SegmentName);
}

std::string getFrontendName(const taskData& task) { return getID(task); }

// A backend label is used exactly as written, without Normalize; an empty one counts as absent.
std::string getBackendName(const taskData& task) {
  std::string backend = label::GetStringValue(task.KorvaneLabels, label::kBackend, "");
  return backend.empty() ? getName(task) : backend;
}

// Checks the port index and port labels against the discovery ports. Empty text means the label is
// absent, and with both absent the task passes.
bool portLabelsFit(const Task& t, const std::string& portIndex, const std::string& port) {
  const auto& ports = t.Discovery.Ports;
  if (!portIndex.empty() && !port.empty()) {
    log::Debugf("Filtering Mesos task %s specifying both %q' and %q labels", t.Name,
                label::kPortIndex, label::kPort);
    return false;
  }
  if (!portIndex.empty()) {
    auto index = base::Atoi(portIndex);
    // The size is made signed before 1 is subtracted, so an empty list gives the bound -1 and
    // refuses every index instead of wrapping to a huge number. With 2 ports, 0 and 1 pass and 2
    // does not.
    if (!index || *index < 0 || *index > static_cast<int64_t>(ports.size()) - 1) {
      log::Debugf("Filtering Mesos task %s with unexpected value for %q label", t.Name,
                  label::kPortIndex);
      return false;
    }
  }
  if (!port.empty()) {
    auto number = base::Atoi(port);
    if (!number) {
      log::Debugf("Filtering Mesos task %s with unexpected value for %q label", t.Name,
                  label::kPort);
      return false;
    }
    // The label must name a port number the task announces; a valid number that is not among them
    // filters the task.
    if (!HasPort(ports, [&](const auto& p) { return p.Number == *number; })) {
      log::Debugf("Filtering Mesos task %s without a matching port for %q label", t.Name,
                  label::kPort);
      return false;
    }
  }
  return true;
}

// Decides for one segment, so one segment of a task can be dropped while another stays. The checks
// run in order and the first refusal is logged at debug level. A segment that passes has at least
// one discovery port, which gives getServerPort its last fallback.
bool taskFilter(const taskData& task, bool exposedByDefault) {
  const Task& t = *task.task;
  const auto& ports = t.Discovery.Ports;
  const label::Labels& labels = task.KorvaneLabels;
  if (ports.empty()) {
    log::Debugf("Filtering Mesos task without port %s", getName(task));
    return false;
  }
  if (!label::GetBoolValue(labels, label::kEnable, exposedByDefault)) {
    log::Debugf("Filtering disabled Mesos task %s", getName(task));
    return false;
  }
  if (!portLabelsFit(t, label::GetStringValue(labels, label::kPortIndex, ""),
                     label::GetStringValue(labels, label::kPort, ""))) {
    return false;
  }
  std::string portName = label::GetStringValue(labels, label::kPortName, "");
  if (!portName.empty() && !HasPort(ports, [&](const auto& p) { return p.Name == portName; })) {
    log::Debugf("Filtering Mesos task %s without a matching port for %q label", t.Name,
                label::kPortName);
    return false;
  }
  // Only an explicit false in the first status filters the task. No status, or one without a
  // health result, lets it through.
  if (!t.Statuses.empty() && t.Statuses.front().Healthy && !*t.Statuses.front().Healthy) {
    log::Debugf("Filtering Mesos task %s with bad healthCheck", getName(task));
    return false;
  }
  return true;
}

// One task can add segments to several groups, because the segment name is part of the key. The
// ordered map makes the groups come out by name whatever order the tasks were listed in.
std::map<std::string, std::vector<taskData>> Provider::filterTasks(
    const std::vector<Task>& tasks) const {
  std::map<std::string, std::vector<taskData>> groups;
  for (const Task& task : tasks) {
    for (auto& [segmentName, segmentLabels] : label::ExtractKorvaneLabels(extractLabels(task))) {
      taskData d{&task, std::move(segmentLabels), segmentName};
      if (taskFilter(d, ExposedByDefault)) {
        // The key is worked out before push_back takes the contents of d, so getName still sees
        // the whole segment.
        groups[getName(d)].push_back(std::move(d));
      }
    }
  }
  return groups;
}

// Turns a path-like name into a host name part. "/prod/web_app" gives "web_app.prod" with
// GroupsAsSubDomains, where the innermost group comes first and underscores stay, and
// "prod-web-app" without it. Only one leading slash is removed.
std::string Provider::getSubDomain(std::string_view name) const {
  if (name.starts_with('/')) {
    name.remove_prefix(1);
  }
  if (GroupsAsSubDomains) {
    std::vector<std::string> parts = base::strings::Split(name, "/");
    ReverseStringSlice(parts);
    return base::strings::Join(parts, ".");
  }
  std::string out(name);
  std::replace(out.begin(), out.end(), '/', '-');
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// A named segment goes in front as a further sub-domain: discovery name "/Prod/Web" gives
// "prod-web", and a segment puts its normalized lower-case name and a dot before that.
std::string Provider::getSegmentSubDomain(const taskData& task) const {
  std::string base = base::strings::ToLower(getSubDomain(task.task->Discovery.Name));
  if (task.SegmentName.empty()) {
    return base;
  }
  return base::strings::ToLower(Normalize(task.SegmentName)) + "." + base;
}

// A rule label is returned unchanged, so the domain plays no part in it. Otherwise discovery name
// "web" with domain "local" gives "Host:web.local".
std::string Provider::getFrontendRule(const taskData& task) const {
  std::string rule = label::GetStringValue(task.KorvaneLabels, label::kFrontendRule, "");
  if (!rule.empty()) {
    return rule;
  }
  std::string domain = label::GetStringValue(task.KorvaneLabels, label::kDomain, Domain);
  rule = "Host:" + getSegmentSubDomain(task);
  // Without a domain the dot is left out as well, giving "Host:web".
  if (!domain.empty()) {
    rule += "." + domain;
  }
  return rule;
}

// Tries the IP sources in their configured order and returns the first candidate that is an IP
// address. With "netinfo,host" the agent's address is used only if the network infos give none.
// Source names are compared exactly, spaces included, and an unknown one is passed over. Empty
// when no source yields an address.
std::string Provider::getHost(const taskData& task) const {
  const Task& t = *task.task;
  const ::mesos::Status* running = nullptr;
  bool looked = false;
  for (const std::string& source : base::strings::Split(IPSources, ",")) {
    std::vector<std::string> candidates;
    if (source == "host") {
      candidates.push_back(t.SlaveAddress);
    } else if (source == "mesos" || source == "docker" || source == "netinfo") {
      // A null status is a valid answer, so a separate flag records that the search was done and
      // keeps it from being repeated for each source.
      if (!looked) {
        running = LatestRunningStatus(t);
        looked = true;
      }
      if (source == "mesos") {
        StatusLabelValues(running, kMesosIPLabel, candidates);
      } else if (source == "docker") {
        StatusLabelValues(running, kDockerIPLabel, candidates);
      } else if (running != nullptr) {
        for (const auto& info : running->ContainerStatus.NetworkInfos) {
          // The single address is read only when the list is empty, not when the list merely holds
          // no usable entry.
          if (!info.IPAddresses.empty()) {
            for (const auto& a : info.IPAddresses) {
              candidates.push_back(a.IPAddress);
            }
          } else if (!info.IPAddress.empty()) {
            candidates.push_back(info.IPAddress);
          }
        }
      }
    }
    for (const std::string& c : candidates) {
      // A host name is not an address and is skipped, even when it comes from the "host" source.
      if (std::string ip = CanonicalIP(c); !ip.empty()) {
        return ip;
      }
    }
  }
  return "";
}

// Picks the port in falling priority: the port label, the port index, the port name, then the
// first discovery port.
std::string Provider::getServerPort(const taskData& task) const {
  const auto& ports = task.task->Discovery.Ports;
  const label::Labels& labels = task.KorvaneLabels;
  // A port label that is present and not empty settles the matter. If its number is not above zero
  // the result is empty, and the later choices are not tried.
  if (auto it = labels.find(label::kPort); it != labels.end() && !it->second.empty()) {
    int32_t port = label::GetIntValue(labels, label::kPort, 0);
    if (port > 0) {
      return std::to_string(port);
    }
    log::Errorf("explicitly specified port %d must be larger than zero", port);
    return "";
  }
  // With 2 ports the highest index is 1: label "1" picks the second port, while "5" logs a warning
  // and falls back to the negative default, which moves on to the name. With no ports the limit is
  // -1, so the index can never reach the access below. A missing label gives the same default
  // without a warning, as that value is within both limits.
  int32_t index = getIntValue(labels, label::kPortIndex, std::numeric_limits<int32_t>::min(),
                              static_cast<int32_t>(ports.size()) - 1);
  if (index >= 0) {
    return std::to_string(ports[index].Number);
  }
  // Without a port name label the segment's own name is tried, so a segment "admin" finds a port
  // called "admin". If no name matches, the first port is used.
  std::string name = label::GetStringValue(labels, label::kPortName, task.SegmentName);
  if (!name.empty()) {
    for (const auto& p : ports) {
      if (p.Name == name) {
        return std::to_string(p.Number);
      }
    }
  }
  return ports.empty() ? "" : std::to_string(ports.front().Number);
}

reflect::Map<types::Server> Provider::getServers(const std::vector<taskData>& tasks) const {
  reflect::Map<types::Server> servers;
  for (const taskData& task : tasks) {
    std::string scheme =
        label::GetStringValue(task.KorvaneLabels, label::kProtocol, label::kDefaultProtocol);
    std::string address = base::net::JoinHostPort(getHost(task), getServerPort(task));
    int32_t weight = getIntValue(task.KorvaneLabels, label::kWeight, label::kDefaultWeight,
                                 std::numeric_limits<int32_t>::max());
    // Named after the task ID; should two segments give the same name, the later one replaces the
    // earlier.
    servers.insert_or_assign("server-" + getID(task),
                             types::Server{scheme + "://" + address, weight});
  }
  return servers;
}

// Starts from the shared section functions, and an entry set here replaces a shared one of the
// same name. Several entries capture this provider, so the map must not be used after it is gone.
tmpl::FuncMap Provider::funcMap() const {
  tmpl::FuncMap m = layout::SectionFunctions();
  auto domain = label::GetFuncString(label::kDomain, Domain);
  m["getDomain"] =
      OfLabels([domain](const label::Labels& l) -> base::Result<tmpl::Value> { return domain(l); });
  m["getSubDomain"] =
      tmpl::Func([this](std::string_view name) -> std::string { return getSubDomain(name); });
  m["getSegmentSubDomain"] = OfTask([this](const taskData& d) { return getSegmentSubDomain(d); });
  m["getID"] = OfTask([](const taskData& d) { return getID(d); });
  m["getBackendName"] = OfTask([](const taskData& d) { return getBackendName(d); });
  // Takes the whole group as a list. A single element that is not a segment fails the call, so no
  // partial server map is returned. The copied segments still point at the original tasks.
  m["getServers"] = tmpl::Function(
      [this](std::span<const tmpl::Value> args) -> base::Result<tmpl::Value> {
        if (!args[0].IsList()) {
          return tmpl::convert::WrongType(args[0], "[]mesos.taskData");
        }
        std::vector<taskData> tasks;
        for (const tmpl::Value& v : args[0].AsList()) {
          auto d = Native(v);
          if (!d) {
            return d.error();
          }
          tasks.push_back(**d);
        }
        return tmplreflect::Own(getServers(tasks));
      },
      1, false);
  m["getHost"] = OfTask([this](const taskData& d) { return getHost(d); });
  m["getServerPort"] = OfTask([this](const taskData& d) { return getServerPort(d); });
  m["getSegmentNameSuffix"] =
      tmpl::Func([](std::string_view name) -> std::string { return getSegmentNameSuffix(name); });
  // The key has a capital E, unlike the C++ function. Templates find functions by the exact key,
  // so changing it breaks those that call it.
  m["getFrontEndName"] = OfTask([](const taskData& d) { return getFrontendName(d); });
  auto basicAuth = label::GetFuncSliceString(label::kFrontendAuthBasic);
  m["getBasicAuth"] = OfLabels([basicAuth](const label::Labels& l) -> base::Result<tmpl::Value> {
    return tmplreflect::Own(basicAuth(l));
  });
  m["getFrontendRule"] = OfTask([this](const taskData& d) { return getFrontendRule(d); });
  return m;
}

// Only the value 1 selects the version-1 build; any other, including an unset 0, gets version 2.
std::optional<types::Configuration> Provider::buildConfiguration(
    const std::vector<Task>& tasks) const {
  if (TemplateVersion == 1) {
    return buildConfigurationV1(tasks);
  }
  return buildConfigurationV2(tasks);
}

std::optional<types::Configuration> Provider::buildConfigurationV2(
    const std::vector<Task>& tasks) const {
  tmpl::FuncMap funcs = funcMap();
  std::map<std::string, std::vector<taskData>> groups = filterTasks(tasks);
  std::map<std::string, tmpl::Value, std::less<>> applications;
  for (const auto& [key, group] : groups) {
    tmpl::List views;
    views.reserve(group.size());
    for (const taskData& d : group) {
      // Refers to the segment inside groups, so groups must not change from here until the
      // template has been rendered.
      views.emplace_back(std::make_shared<const TaskDataView>(d));
    }
    applications.emplace(key, tmpl::Value(std::move(views)));
  }
  tmpl::Value data = tmpl::NewRecord(
      "struct", {{"ApplicationsTasks", tmpl::NewMap(std::move(applications))}, {"Domain", Domain}});
  auto configuration = layout::GetConfiguration(*this, kTemplate, funcs, data);
  // A failed rendering is logged and gives no configuration at all, which the caller can tell from
  // a valid one that is empty.
  if (!configuration) {
    log::Errorf("%s", configuration.error().Message());
    return std::nullopt;
  }
  return std::move(*configuration);
}

}  // namespace korvane::provider::mesos
