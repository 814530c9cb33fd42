// The version-2 configuration of the Marathon applications: the application and task filters,
// one record per label segment grouped by backend name, names, rules, ports, hosts and servers,
// rendered with the shared label layout.
#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "korvane/log/log.h"
#include "korvane/provider/label/keys.h"
#include "korvane/provider/label/segment.h"
#include "korvane/provider/layout/layout.h"
#include "korvane/provider/marathon/provider.h"
#include "korvane/provider/provider.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/clients/marathon/marathon.h"
#include "platform/tmplreflect/tmplreflect.h"

namespace korvane::provider::marathon {
namespace {

constexpr std::string_view kTemplate = "templates/marathon.tmpl";
constexpr std::string_view kTaskRunning = "TASK_RUNNING";
// This label and the next are read only with MarathonLBCompatibility set: the group becomes a tag
// for the constraints, the virtual host a frontend rule.
constexpr std::string_view kHAProxyGroup = "HAPROXY_GROUP";
constexpr std::string_view kHAProxyVHost = "HAPROXY_0_VHOST";

// Returns a reference into the application, or to one shared empty map when it has no labels, so
// callers need no null check. The reference is good only as long as the application is.
const label::Labels& LabelsOf(const Application& app) {
  static const label::Labels kNone;
  return app.Labels ? *app.Labels : kNone;
}

tmpl::Value StringMap(const label::Labels& labels) {
  return tmpl::NewStringMap(std::map<std::string, std::string>(labels.begin(), labels.end()));
}

// A task as templates read it.
class TaskView final : public tmpl::Object {
 public:
  // The task must be an element of app->Tasks: only then does holding app_ keep the reference
  // valid. That vector must not change while a view exists.
  TaskView(std::shared_ptr<const Application> app, const Task& task)
      : app_(std::move(app)), task_(task) {}
  const Task& task() const { return task_; }

  std::string TypeName() const override { return "marathon.Task"; }
  // An unknown name gives nullopt. A field added here also belongs in FieldNames, which lists the
  // names separately.
  std::optional<tmpl::Value> Field(std::string_view name) const override {
    if (name == "ID") return tmpl::Value(task_.ID);
    if (name == "Host") return tmpl::Value(task_.Host);
    if (name == "State") return tmpl::Value(task_.State);
    if (name == "StartedAt") return tmpl::Value(task_.StartedAt);
    if (name == "Ports") {
      tmpl::List ports(task_.Ports.begin(), task_.Ports.end());
      return tmpl::Value(std::move(ports));
    }
    if (name == "IPAddresses") return tmpl::Value(task_.IPAddresses);
    return std::nullopt;
  }
  std::vector<std::string> FieldNames() const override {
    return {"ID", "Host", "State", "Ports", "IPAddresses", "StartedAt"};
  }

 private:
  std::shared_ptr<const Application> app_;  // owns the task
  const Task& task_;
};

// One segment of one application as templates read it: the application's fields and the
// segment's.
class AppView final : public tmpl::Object {
 public:
  // The segment's labels are converted once here, while Field converts the application's labels
  // anew on each read.
  explicit AppView(std::shared_ptr<const appData> d)
      : d_(std::move(d)), segmentLabels_(StringMap(d_->SegmentLabels)) {}
  const appData& data() const { return *d_; }

  std::string TypeName() const override { return "marathon.appData"; }
  std::optional<tmpl::Value> Field(std::string_view name) const override {
    if (name == "ID") return tmpl::Value(d_->App->ID);
    if (name == "SegmentLabels") return segmentLabels_;
    if (name == "SegmentName") return tmpl::Value(d_->SegmentName);
    if (name == "Labels") return StringMap(LabelsOf(*d_->App));
    if (name == "Tasks") {
      tmpl::List tasks;
      for (const auto& t : d_->App->Tasks) {
        // Each task view shares ownership of the application, so it can outlive this view.
        tasks.emplace_back(std::make_shared<const TaskView>(d_->App, t));
      }
      return tmpl::Value(std::move(tasks));
    }
    if (name == "LinkedApps") {
      tmpl::List linked;
      for (const auto& l : d_->LinkedApps) {
        linked.emplace_back(std::make_shared<const AppView>(l));
      }
      return tmpl::Value(std::move(linked));
    }
    return std::nullopt;
  }
  std::vector<std::string> FieldNames() const override {
    return {"ID", "Labels", "Tasks", "SegmentLabels", "SegmentName", "LinkedApps"};
  }

 private:
  std::shared_ptr<const appData> d_;
  tmpl::Value segmentLabels_;
};

// Gives the C++ view behind a template value, or a wrong-type error naming the wanted type when
// the value is no object or an object of another class. The pointer is borrowed from the value and
// is good only while that object lives.
template <class View>
base::Result<const View*> ViewOf(const tmpl::Value& v, std::string_view want) {
  const auto* view = v.IsObject() ? dynamic_cast<const View*>(&v.AsObject()) : nullptr;
  if (view == nullptr) {
    return tmpl::convert::WrongType(v, want);
  }
  return view;
}

// A function of one application segment.
template <class F>
tmpl::Function OfApp(F f) {
  return tmpl::Function(
      [f = std::move(f)](std::span<const tmpl::Value> args) -> base::Result<tmpl::Value> {
        auto view = ViewOf<AppView>(args[0], "marathon.appData");
        if (!view) {
          return view.error();
        }
        return f((*view)->data());
      },
      1, false);
}

// A colon in the host marks an IPv6 address, which needs brackets in a URL: "fd00::1" and "80"
// give "[fd00::1]:80". An empty port still leaves the colon, as in "h:".
std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  out += ":";
  out += port;
  return out;
}

}  // namespace

tmpl::Value appView(std::shared_ptr<const appData> app) {
  return tmpl::Value(std::make_shared<const AppView>(std::move(app)));
}

// The pointer is borrowed from the view inside the value; the caller must keep the value alive
// while using it.
base::Result<const appData*> nativeApp(const tmpl::Value& v) {
  auto view = ViewOf<AppView>(v, "marathon.appData");
  if (!view) {
    return view.error();
  }
  return &(*view)->data();
}

base::Result<const Task*> nativeTask(const tmpl::Value& v) {
  auto view = ViewOf<TaskView>(v, "marathon.Task");
  if (!view) {
    return view.error();
  }
  return &(*view)->task();
}

// Segment "a" gives "-service-a". The unnamed segment gives an empty suffix, so its names consist
// of the application's part alone.
std::string getSegmentNameSuffix(std::string_view segmentName) {
  if (segmentName.empty()) {
    return "";
  }
  return "-service-" + Normalize(segmentName);
}

// A backend label replaces both the application ID and the segment in the name, which is how
// several applications or segments come to share a backend: label "shared" gives "backendshared".
// Without it, "/shop/web" gives "backend-shop-web".
std::string getBackendName(const appData& app) {
  if (auto value = label::GetStringValue(app.SegmentLabels, label::kBackend, ""); !value.empty()) {
    return Normalize("backend" + value);
  }
  return Normalize("backend" + app.App->ID + getSegmentNameSuffix(app.SegmentName));
}

// The backend label is left out on purpose of naming: segments that share a backend still get
// frontend names of their own.
std::string getFrontendName(const appData& app) {
  return Normalize("frontend" + app.App->ID + getSegmentNameSuffix(app.SegmentName));
}

std::string identifier(const Application& app, const Task& task, std::string_view segmentName) {
  std::string id = base::Sprintf("Marathon task %s from application %s", task.ID, app.ID);
  if (!segmentName.empty()) {
    id += base::Sprintf(" (segment: %s)", segmentName);
  }
  return id;
}

// Takes the first source that applies: the task's own ports, then the port definitions, then the
// discovery ports of an application with an IP address. Unset definitions are skipped, which
// shifts the positions: unset, 81 becomes a list with 81 at index 0. If definitions exist but none
// is set, the result is empty and the discovery ports are not tried.
std::vector<int> retrieveAvailablePorts(const Application& app, const Task& task) {
  if (!task.Ports.empty()) {
    return task.Ports;
  }
  std::vector<int> ports;
  if (!app.PortDefinitions.empty()) {
    for (const auto& d : app.PortDefinitions) {
      if (d) {
        ports.push_back(*d);
      }
    }
    return ports;
  }
  if (app.HasIPAddress) {
    return app.DiscoveryPorts;
  }
  return ports;
}

// An explicit port label wins over the port index and need not be among the task's ports. An empty
// label counts as absent. Text that is no number falls back to 0 and so ends in the same error as
// an explicit 0.
base::Result<int> processPorts(const Application& app, const Task& task,
                               const label::Labels& labels) {
  if (auto it = labels.find(label::kPort); it != labels.end() && !it->second.empty()) {
    int32_t port = label::GetIntValue(labels, label::kPort, 0);
    if (port <= 0) {
      return base::Errorf("explicitly specified port %d must be larger than zero", port);
    }
    return port;
  }
  std::vector<int> ports = retrieveAvailablePorts(app, task);
  if (ports.empty()) {
    return base::NewError("no port found");
  }
  // The index counts from zero: with ports 80 and 90, index 1 gives 90.
  int32_t index = label::GetIntValue(labels, label::kPortIndex, label::kDefaultPortIndex);
  if (index < 0 || static_cast<size_t>(index) >= ports.size()) {
    // The list is not empty here, so size() - 1 cannot wrap; a single port is reported as the
    // range (0, 0).
    return base::Errorf("index %d must be within range (0, %d)", index, ports.size() - 1);
  }
  return ports[static_cast<size_t>(index)];
}

std::string getPort(const Task& task, const appData& app) {
  auto port = processPorts(*app.App, task, app.SegmentLabels);
  if (!port) {
    log::Errorf("Unable to process ports for %s: %s", identifier(*app.App, task, app.SegmentName),
                port.error());
    return "";
  }
  return std::to_string(*port);
}

bool Provider::applicationFilter(const Application& app) const {
  const label::Labels& labels = LabelsOf(app);
  // ExposedByDefault decides when the enable label is absent or does not parse as a boolean, such
  // as "yes".
  if (!label::GetBoolValue(labels, label::kEnable, ExposedByDefault)) {
    log::Debugf("Filtering disabled Marathon application %s", app.ID);
    return false;
  }
  // The tags are gathered from up to three sources and then matched together, so a provider
  // constraint cannot tell which source a tag came from.
  std::vector<std::string> tags;
  for (auto& tag : label::GetSliceStringValue(labels, label::kTags)) {
    tags.push_back(std::move(tag));
  }
  if (MarathonLBCompatibility) {
    if (auto group = label::GetStringValue(labels, kHAProxyGroup, ""); !group.empty()) {
      tags.push_back(std::move(group));
    }
  }
  if (FilterMarathonConstraints) {
    for (const auto& constraint : app.Constraints) {
      // The parts of a scheduler constraint form one tag: "hostname" and "UNIQUE" become
      // "hostname:UNIQUE".
      tags.push_back(base::strings::Join(constraint, ":"));
    }
  }
  if (auto [ok, failing] = MatchConstraints(tags); !ok) {
    // The failing constraint is optional, so an application can be rejected without a log line
    // here.
    if (failing) {
      log::Debugf("Filtering Marathon application %s pruned by %q constraint", app.ID,
                  failing->Key + (failing->MustMatch ? "==" : "!=") + failing->Regex);
    }
    return false;
  }
  return true;
}

// A null readiness checker switches that check off. The state is tested first, so the checker is
// asked only about running tasks.
bool Provider::taskFilter(const Task& task, const Application& app,
                          const readinessChecker* readiness) const {
  if (task.State != kTaskRunning) {
    return false;
  }
  if (readiness != nullptr && !readiness->Do(task, app)) {
    log::Infof("Filtering unready task %s from application %s", task.ID, app.ID);
    return false;
  }
  return true;
}

// Splits the labels itself. A caller that already has the segments uses the overload below and
// saves that work for each task.
void Provider::logIllegalServices(const Task& task, const Application& app) const {
  logIllegalServices(task, app, label::ExtractKorvaneLabels(LabelsOf(app)));
}

// Only warns and filters nothing: a task with an illegal port stays in the configuration.
void Provider::logIllegalServices(const Task& task, const Application& app,
                                  const label::SegmentProperties& segments) const {
  for (const auto& [segmentName, labels] : segments) {
    if (auto port = processPorts(app, task, labels); !port) {
      log::Warnf("%s has an illegal configuration: no proper port available",
                 identifier(app, task, segmentName));
      // Without a usable port, the warning about port and index both being set would add nothing.
      continue;
    }
    if (!label::GetStringValue(labels, label::kPort, "").empty() &&
        !label::GetStringValue(labels, label::kPortIndex, "").empty()) {
      log::Warnf("%s has both port and port index specified; port will take precedence",
                 identifier(app, task, segmentName));
    }
  }
}

// "/shop/web" becomes "shop-web", or "web.shop" with GroupsAsSubDomains. The leading slash has to
// go first: it would otherwise leave a dash at the front, or an empty part that ends the reversed
// name in a dot.
std::string Provider::getSubDomain(std::string_view name) const {
  if (name.starts_with('/')) {
    name.remove_prefix(1);
  }
  if (GroupsAsSubDomains) {
    auto parts = base::strings::Split(name, "/");
    ReverseStringSlice(parts);
    return base::strings::Join(parts, ".");
  }
  std::string out(name);
  std::replace(out.begin(), out.end(), '/', '-');
  return out;
}

// The first match wins: the segment's rule label, the virtual host in compatibility mode, then a
// host built from segment, application ID and domain. The virtual host is read from the
// application's labels, so segments without a rule of their own share it.
std::string Provider::getFrontendRule(const appData& app) const {
  if (auto rule = label::GetStringValue(app.SegmentLabels, label::kFrontendRule, "");
      !rule.empty()) {
    return rule;
  }
  if (MarathonLBCompatibility) {
    if (auto vhost = label::GetStringValue(LabelsOf(*app.App), kHAProxyVHost, ""); !vhost.empty()) {
      return "Host:" + vhost;
    }
  }
  std::string domain = label::GetStringValue(app.SegmentLabels, label::kDomain, Domain);
  // The dot is added only to a domain that is set, so an empty one leaves no dot at the end.
  if (!domain.empty()) {
    domain = "." + domain;
  }
  if (!app.SegmentName.empty()) {
    // Segment "a" of "/app" in domain "marathon.localhost" gives "Host:a.app.marathon.localhost".
    return "Host:" + base::strings::ToLower(Normalize(app.SegmentName)) + "." +
           getSubDomain(app.App->ID) + domain;
  }
  return "Host:" + getSubDomain(app.App->ID) + domain;
}

// Only the first network counts, and any mode but "container" is host mode. Without networks, an
// application is in host mode unless it has an IP address.
bool isHostMode(const Application& app) {
  return app.Networks && !app.Networks->empty() ? app.Networks->front().Mode != "container"
                                                : !app.HasIPAddress;
}

// Host mode or ForceTaskHostname takes the task's host. Otherwise a single task address is used as
// it is, and several need an index label. Each case without an answer is an error, which
// getServers logs before it skips the task.
base::Result<std::string> Provider::getServerHost(const Task& task, const appData& app) const {
  const Application& a = *app.App;
  if (isHostMode(a) || ForceTaskHostname) {
    if (task.Host.empty()) {
      return base::Errorf("host is undefined for task %q app %q", task.ID, a.ID);
    }
    return task.Host;
  }
  const size_t count = task.IPAddresses.size();
  if (count == 0) {
    return base::Errorf("missing IP address for Marathon application %s on task %s", a.ID, task.ID);
  }
  if (count == 1) {
    return task.IPAddresses.front();
  }
  int32_t index =
      label::GetIntValue(LabelsOf(a), label::kIPAddressIdx, label::kDefaultIPAddressIdx);
  // The default serves as the mark for a missing label, so a label holding that very number is
  // reported as missing too.
  if (index == label::kDefaultIPAddressIdx) {
    return base::Errorf(
        "found %d task IP addresses but missing IP address index for Marathon application %s on "
        "task %s",
        count, a.ID, task.ID);
  }
  if (index < 0 || static_cast<size_t>(index) >= count) {
    return base::Errorf(
        "cannot use IP address index to select from %d task IP addresses for Marathon "
        "application %s on task %s",
        count, a.ID, task.ID);
  }
  // The index counts from zero: 2 picks the third address.
  return task.IPAddresses[static_cast<size_t>(index)];
}

// Has three outcomes: an error when no host can be chosen, an empty optional when the chosen host
// is an empty string, or the server with its name. A missing port is no error here, since getPort
// turns it into an empty string.
base::Result<std::optional<std::pair<std::string, types::Server>>> Provider::getServer(
    const appData& app, const Task& task) const {
  auto host = getServerHost(task, app);
  if (!host) {
    return host.error();
  }
  if (host->empty()) {
    return std::optional<std::pair<std::string, types::Server>>();
  }
  std::string port = getPort(task, app);
  std::string protocol =
      label::GetStringValue(app.SegmentLabels, label::kProtocol, label::kDefaultProtocol);
  // The application ID is part of the name because servers of linked applications end up in one
  // map, where equal task IDs would otherwise collide.
  std::string name =
      Normalize("server-" + app.App->ID + "-" + task.ID + getSegmentNameSuffix(app.SegmentName));
  types::Server server{
      protocol + "://" + JoinHostPort(*host, port),
      label::GetIntValue(app.SegmentLabels, label::kWeight, label::kDefaultWeight)};
  return std::optional<std::pair<std::string, types::Server>>(
      std::pair{std::move(name), std::move(server)});
}

reflect::Map<types::Server> Provider::getServers(const appData& app) const {
  reflect::Map<types::Server> servers;
  // Each application is read with its own labels, so port, protocol and weight can differ between
  // servers of one backend.
  auto add = [&](const appData& d) {
    for (const auto& task : d.App->Tasks) {
      auto server = getServer(d, task);
      if (!server) {
        log::Errorf("%s", server.error());
        continue;
      }
      if (*server) {
        // Two names that normalise to the same text leave only the later server.
        servers.insert_or_assign(std::move((*server)->first), std::move((*server)->second));
      }
    }
  };
  add(app);
  for (const auto& linked : app.LinkedApps) {
    add(*linked);
  }
  return servers;
}

// Several of these functions capture this provider, so the map must not outlive it. An entry set
// below replaces a section function of the same name.
tmpl::FuncMap Provider::funcMap() const {
  tmpl::FuncMap m = layout::SectionFunctions();
  m["getDomain"] = layout::TextReader(label::GetFuncString(label::kDomain, Domain));
  m["getBasicAuth"] = layout::ListReader(label::GetFuncSliceString(label::kFrontendAuthBasic));
  m["getSubDomain"] = tmpl::Func([this](std::string_view name) { return getSubDomain(name); });
  m["getSegmentNameSuffix"] =
      tmpl::Func([](std::string_view name) { return getSegmentNameSuffix(name); });
  m["getBackendName"] =
      OfApp([](const appData& d) -> base::Result<tmpl::Value> { return getBackendName(d); });
  m["getFrontendName"] =
      OfApp([](const appData& d) -> base::Result<tmpl::Value> { return getFrontendName(d); });
  m["getFrontendRule"] =
      OfApp([this](const appData& d) -> base::Result<tmpl::Value> { return getFrontendRule(d); });
  m["getServers"] = OfApp([this](const appData& d) -> base::Result<tmpl::Value> {
    return tmplreflect::Own(getServers(d));
  });
  m["getPort"] = tmpl::Function(
      [](std::span<const tmpl::Value> args) -> base::Result<tmpl::Value> {
        // The template passes the task first and the application second; a swap ends in a
        // wrong-type error.
        auto task = nativeTask(args[0]);
        if (!task) {
          return task.error();
        }
        auto app = nativeApp(args[1]);
        if (!app) {
          return app.error();
        }
        return tmpl::Value(getPort(**task, **app));
      },
      2, false);
  return m;
}

std::optional<types::Configuration> Provider::buildConfiguration(
    const std::vector<Application>& applications, const readinessChecker* readiness) const {
  // Only version 1 selects the older layout; any other value takes version 2.
  if (TemplateVersion == 1) {
    return buildConfigurationV1(applications, readiness);
  }
  return buildConfigurationV2(applications, readiness);
}

// Filters applications and tasks, groups the segments by backend name and renders the groups. An
// empty result means that rendering failed, not that nothing was found.
std::optional<types::Configuration> Provider::buildConfigurationV2(
    const std::vector<Application>& applications, const readinessChecker* readiness) const {
  std::map<std::string, std::shared_ptr<appData>, std::less<>> backends;
  for (const auto& application : applications) {
    if (!applicationFilter(application)) {
      continue;
    }
    auto segments = label::ExtractKorvaneLabels(LabelsOf(application));
    // The copy lets tasks be dropped without touching the caller's list. Its segments all share
    // this one copy, and an application left without tasks still gets its backend.
    auto kept = std::make_shared<Application>(application);
    kept->Tasks.clear();
    for (const auto& task : application.Tasks) {
      if (taskFilter(task, application, readiness)) {
        // Only tasks that pass the filter are reported. This also has to happen before the loop
        // below moves the labels out of the segments.
        logIllegalServices(task, application, segments);
        kept->Tasks.push_back(task);
      }
    }
    for (auto& [segmentName, segmentLabels] : segments) {
      auto d = std::make_shared<appData>(appData{kept, std::move(segmentLabels), segmentName, {}});
      std::string backend = getBackendName(*d);
      // The first segment to claim a name becomes the main entry and later ones are linked to it.
      // They add their servers, while the frontend comes from the first, so the order of the
      // applications matters.
      if (auto it = backends.find(backend); it != backends.end()) {
        it->second->LinkedApps.push_back(std::move(d));
      } else {
        backends.emplace(std::move(backend), std::move(d));
      }
    }
  }
  std::map<std::string, tmpl::Value, std::less<>> views;
  for (auto& [name, d] : backends) {
    // This empties the pointers in backends, so that map must not be read afterwards.
    views.emplace(name, tmpl::Value(std::make_shared<const AppView>(std::move(d))));
  }
  tmpl::Value data = tmpl::NewRecord(
      "struct", {{"Applications", tmpl::NewMap(std::move(views))}, {"Domain", Domain}});
  auto configuration = layout::GetConfiguration(*this, kTemplate, funcMap(), data);
  if (!configuration) {
    // One value that cannot be rendered costs the whole configuration, including the other
    // applications.
    log::Errorf("Failed to render Marathon configuration template: %v", configuration.error());
    return std::nullopt;
  }
  return std::move(*configuration);
}

}  // namespace korvane::provider::marathon
