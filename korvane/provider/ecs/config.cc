// The version-2 configuration of the ECS instances: one copy per label segment, filtered and
// grouped by backend name, rendered with the shared label layout.
#include <memory>
#include <set>
#include <utility>

#include "korvane/log/log.h"
#include "korvane/provider/ecs/provider.h"
#include "korvane/provider/ecs/view.h"
#include "korvane/provider/label/keys.h"
#include "korvane/provider/label/segment.h"
#include "korvane/provider/layout/layout.h"
#include "korvane/provider/provider.h"
#include "platform/base/fmt.h"
#include "platform/base/hash.h"
#include "platform/base/strconv.h"
#include "platform/base/strings.h"
#include "platform/tmplreflect/tmplreflect.h"

namespace korvane::provider::ecs {
namespace {

// Turns ECS instances into a configuration by rendering a template over them. buildConfigurationV2
// copies each instance once per label segment, drops the copies filterInstance rejects, groups the
// rest by getBackendName and passes the groups to the template as "Services". The template calls
// back through funcMap for rules, names and servers; InstanceView carries an instance into the
// template, and instanceOf and instancesOf recover it in those callbacks. The segment fields of a
// copy must be set before anything names it. The views, getPort and addressedAndEnabled also serve
// the version-1 path.
constexpr std::string_view kTemplate = "templates/ecs.tmpl";

// An instance as templates read it; its label maps are built once, as every section reads them.
class InstanceView final : public tmpl::Object {
 public:
  // Members are initialised in declaration order, so d_ must stay declared before the label
  // values: they read through d_, as the parameter has been moved from by then.
  explicit InstanceView(std::shared_ptr<const ecsInstance> d)
      : d_(std::move(d)),
        labels_(layout::LabelsValue(d_->KorvaneLabels)),
        segmentLabels_(layout::LabelsValue(d_->SegmentLabels)) {}
  const ecsInstance& data() const { return *d_; }

  std::string TypeName() const override { return "ecs.ecsInstance"; }
  // A name not listed here yields nullopt. Keep the branches in step with FieldNames; the machine
  // data is not exposed as a field, and templates reach it through functions such as getHost and
  // getPort.
  std::optional<tmpl::Value> Field(std::string_view name) const override {
    if (name == "Name") return tmpl::Value(d_->Name);
    if (name == "ID") return tmpl::Value(d_->ID);
    if (name == "KorvaneLabels") return labels_;
    if (name == "SegmentLabels") return segmentLabels_;
    if (name == "SegmentName") return tmpl::Value(d_->SegmentName);
    return std::nullopt;
  }
  std::vector<std::string> FieldNames() const override {
    return {"Name", "ID", "KorvaneLabels", "SegmentLabels", "SegmentName"};
  }

 private:
  std::shared_ptr<const ecsInstance> d_;
  tmpl::Value labels_;
  tmpl::Value segmentLabels_;
};

}  // namespace

// The view shares ownership of the instance, which therefore lives at least as long as the view.
tmpl::Value instanceView(std::shared_ptr<const ecsInstance> d) {
  return tmpl::Value(std::make_shared<const InstanceView>(std::move(d)));
}

// The returned pointer is borrowed from the view inside the value, so it must not be used after
// that view is gone. A value that is no object and an object of another type both end in the same
// WrongType error.
base::Result<const ecsInstance*> instanceOf(const tmpl::Value& v) {
  const auto* view = v.IsObject() ? dynamic_cast<const InstanceView*>(&v.AsObject()) : nullptr;
  if (view == nullptr) {
    return tmpl::convert::WrongType(v, "ecs.ecsInstance");
  }
  return &view->data();
}

// One item of the wrong type fails the whole list. Order is kept, which matters to callers that
// treat the first instance as the one that decides.
base::Result<std::vector<const ecsInstance*>> instancesOf(const tmpl::Value& v) {
  if (!v.IsList()) {
    return tmpl::convert::WrongType(v, "[]ecs.ecsInstance");
  }
  std::vector<const ecsInstance*> out;
  out.reserve(v.AsList().size());
  for (const auto& item : v.AsList()) {
    auto d = instanceOf(item);
    if (!d) {
      return d.error();
    }
    out.push_back(*d);
  }
  return out;
}

// The filter works on plain instance pointers, so this wrapper maps each kept pointer back to its
// template value. A filter may return only pointers it was given, since the lookup with at()
// throws for others.
tmpl::Function frontendFilter(FrontendFilter filter) {
  // The kept instances are the values the template handed in, not copies.
  return tmpl::Func([filter](const tmpl::Value& list) -> base::Result<tmpl::Value> {
    auto instances = instancesOf(list);
    if (!instances) {
      return instances.error();
    }
    std::map<const ecsInstance*, const tmpl::Value*> values;
    for (size_t i = 0; i < instances->size(); ++i) {
      // The stored addresses point into the caller's list, which stays in place for the duration
      // of this call.
      values.emplace((*instances)[i], &list.AsList()[i]);
    }
    tmpl::List kept;
    for (const ecsInstance* d : filter(*instances)) {
      kept.push_back(*values.at(d));
    }
    return tmpl::Value(std::move(kept));
  });
}

namespace {

// A function of one instance.
template <class F>
tmpl::Function OfInstance(F f) {
  return layout::OfRecord(instanceOf, std::move(f));
}

// The key filterFrontends keeps the first instance of.
std::string frontendKey(const ecsInstance& instance) {
  // The segment is appended even though the segment backend name may already contain it: instance
  // "g-app" with segment "web" gives "g-app-web-web". With a backend label, the suffix keeps
  // segments that share a backend name apart.
  std::string key = getBackendName(instance);
  if (!instance.SegmentName.empty()) {
    key += "-" + instance.SegmentName;
  }
  return key;
}

}  // namespace

// Starts from the shared section functions; an assignment below replaces a shared function of the
// same name.
tmpl::FuncMap LiveProvider::funcMap() const {
  tmpl::FuncMap m = layout::SectionFunctions();
  m["getHost"] = OfInstance(
      [](const ecsInstance& d) -> base::Result<tmpl::Value> { return tmpl::Value(getHost(d)); });
  m["getPort"] = OfInstance([](const ecsInstance& d) -> base::Result<tmpl::Value> {
    auto port = getPort(d);
    if (!port) {
      return port.error();
    }
    return tmpl::Value(std::move(*port));
  });
  m["getServers"] = tmpl::Func([](const tmpl::Value& list) -> base::Result<tmpl::Value> {
    auto instances = instancesOf(list);
    if (!instances) {
      return instances.error();
    }
    auto servers = getServers(*instances);
    if (!servers) {
      return servers.error();
    }
    return tmplreflect::Own(std::move(*servers));
  });
  m["filterFrontends"] = frontendFilter(filterFrontends);
  // This function and getFrontendName capture the provider itself, so the map must not outlive it.
  m["getFrontendRule"] = OfInstance([this](const ecsInstance& d) -> base::Result<tmpl::Value> {
    return tmpl::Value(getFrontendRule(d));
  });
  m["getFrontendName"] = OfInstance([this](const ecsInstance& d) -> base::Result<tmpl::Value> {
    return tmpl::Value(getFrontendName(d));
  });
  m["getBasicAuth"] = layout::BasicAuth();
  return m;
}

base::Result<types::Configuration> LiveProvider::buildConfiguration(
    const std::vector<ecsInstance>& instances) const {
  // Only the exact value 1 selects the old format; any other value, zero included, takes version
  // 2.
  if (TemplateVersion == 1) {
    return buildConfigurationV1(instances);
  }
  return buildConfigurationV2(instances);
}

base::Result<types::Configuration> LiveProvider::buildConfigurationV2(
    const std::vector<ecsInstance>& instances) const {
  tmpl::FuncMap funcs = funcMap();
  std::map<std::string, tmpl::List, std::less<>> services;
  for (const auto& instance : instances) {
    for (auto& [segmentName, segmentLabels] : label::ExtractKorvaneLabels(instance.KorvaneLabels)) {
      // Each segment needs its own copy because SegmentLabels and SegmentName differ between
      // segments while the input stays const.
      auto copy = std::make_shared<ecsInstance>(instance);
      copy->SegmentLabels = std::move(segmentLabels);
      copy->SegmentName = segmentName;
      // Computed after the segment fields are set; with an empty SegmentName the copy would get
      // the default backend name instead.
      std::string backendName = getBackendName(*copy);
      // The group is created only once an instance has passed, so the template never receives an
      // empty group.
      if (filterInstance(*copy)) {
        services[backendName].push_back(instanceView(copy));
      }
    }
  }
  std::map<std::string, tmpl::Value, std::less<>> serviceValues;
  for (auto& [name, list] : services) {
    serviceValues.emplace(name, tmpl::Value(std::move(list)));
  }
  tmpl::Value data =
      tmpl::NewRecord("struct", {{"Services", tmpl::NewMap(std::move(serviceValues))}});
  return layout::GetConfiguration(*this, kTemplate, funcs, data);
}

// The checks read only instance-wide data, not the segment fields, so all segments of one instance
// pass or fail together. An instance without mapped ports can still pass if its port label has a
// value.
bool LiveProvider::filterInstance(const ecsInstance& instance) const {
  if (instance.machine.ports.empty() &&
      label::GetStringValue(instance.KorvaneLabels, label::kPort, "").empty()) {
    log::Debugf("Filtering ecs instance without port %s (%s)", instance.Name, instance.ID);
    return false;
  }
  // The state is compared without regard to case, so "RUNNING" passes.
  if (base::strings::ToLower(instance.machine.state) != "running") {
    log::Debugf("Filtering ecs instance with an incorrect state %s (%s) (state = %s)",
                instance.Name, instance.ID, instance.machine.state);
    return false;
  }
  if (!addressedAndEnabled(instance)) {
    return false;
  }
  auto [ok, failing] =
      MatchConstraints(label::GetSliceStringValue(instance.KorvaneLabels, label::kTags));
  if (!ok) {
    // A mismatch may come without a particular failing constraint; the instance is dropped either
    // way, and only the log line depends on it.
    if (failing) {
      log::Debugf("Filtering ecs instance pruned by constraint %s (%s) (constraint = %q)",
                  instance.Name, instance.ID,
                  failing->Key + (failing->MustMatch ? "==" : "!=") + failing->Regex);
    }
    return false;
  }
  return true;
}

// Shared by the filters of both versions. ExposedByDefault is what counts when the enable label
// gives no value.
bool LiveProvider::addressedAndEnabled(const ecsInstance& instance) const {
  if (instance.machine.privateIP.empty()) {
    log::Debugf("Filtering ecs instance without an ip address %s (%s)", instance.Name, instance.ID);
    return false;
  }
  if (!label::GetBoolValue(instance.KorvaneLabels, label::kEnable, ExposedByDefault)) {
    log::Debugf("Filtering disabled ecs instance %s (%s)", instance.Name, instance.ID);
    return false;
  }
  return true;
}

std::string getBackendName(const ecsInstance& instance) {
  if (!instance.SegmentName.empty()) {
    return getSegmentBackendName(instance);
  }
  return getDefaultBackendName(instance);
}

// A backend label replaces the instance name, which lets instances of different names share a
// backend. The result is normalised: "Shared_Name" becomes "Shared-Name".
std::string getDefaultBackendName(const ecsInstance& instance) {
  std::string backend = label::GetStringValue(instance.SegmentLabels, label::kBackend, "");
  return Normalize(backend.empty() ? instance.Name : backend);
}

// The instance name stays in front even when the segment has a backend label. Instance "g-app"
// with segment "admin" and no label gives "g-app-admin".
std::string getSegmentBackendName(const ecsInstance& instance) {
  std::string backend = label::GetStringValue(instance.SegmentLabels, label::kBackend, "");
  return Normalize(instance.Name + "-" + (backend.empty() ? instance.SegmentName : backend));
}

// For a named segment the segment comes first: "admin" and backend "g-app-admin" give
// "admin-g-app-admin".
std::string LiveProvider::getFrontendName(const ecsInstance& instance) const {
  std::string name = getBackendName(instance);
  if (!instance.SegmentName.empty()) {
    name = instance.SegmentName + "-" + name;
  }
  return Normalize(name);
}

// The segment's own rule wins, then the instance-wide rule label, then a default built from the
// name. With domain "ecs.local", instance "g_v6" gets "Host:g-v6.ecs.local".
std::string LiveProvider::getFrontendRule(const ecsInstance& instance) const {
  std::string rule = label::GetStringValue(instance.SegmentLabels, label::kFrontendRule, "");
  if (!rule.empty()) {
    return rule;
  }
  std::string domain = label::GetStringValue(instance.SegmentLabels, label::kDomain, Domain);
  std::string host = base::strings::ToLower(instance.Name);
  std::replace(host.begin(), host.end(), '_', '-');
  std::string defaultRule = "Host:" + host;
  // An empty domain adds nothing, so the host does not end in a dot.
  if (!domain.empty()) {
    defaultRule += "." + domain;
  }
  return label::GetStringValue(instance.KorvaneLabels, label::kFrontendRule, defaultRule);
}

std::string getHost(const ecsInstance& instance) { return instance.machine.privateIP; }

// The segment's port label goes before the instance's. With container port 8080 mapped to host
// port 32768, label "8080" gives "32768", while "9999" matches nothing and is returned as written.
base::Result<std::string> getPort(const ecsInstance& instance) {
  std::string wanted = label::GetStringValue(instance.SegmentLabels, label::kPort, "");
  if (wanted.empty()) {
    wanted = label::GetStringValue(instance.KorvaneLabels, label::kPort, "");
  }
  if (!wanted.empty()) {
    if (auto port = base::ParseInt(wanted, 10, 64)) {
      for (const auto& m : instance.machine.ports) {
        // Either side of a mapping may match, and the first matching mapping in list order
        // decides.
        if (m.hostPort == *port || m.containerPort == *port) {
          return std::to_string(m.hostPort);
        }
      }
      return wanted;
    }
  }
  // Reached when no label is set or its text is not a number. This check must precede front(),
  // which is undefined on an empty list.
  if (instance.machine.ports.empty()) {
    return base::Errorf("ecs instance %s (%s) has no port mapping and no usable %s label",
                        instance.Name, instance.ID, label::kPort);
  }
  return std::to_string(instance.machine.ports.front().hostPort);
}

// Keeps the first instance for each key, in input order, so that instance supplies the frontend's
// settings.
std::vector<const ecsInstance*> filterFrontends(const std::vector<const ecsInstance*>& instances) {
  std::vector<const ecsInstance*> kept;
  std::set<std::string, std::less<>> seen;
  for (const ecsInstance* instance : instances) {
    if (seen.insert(frontendKey(*instance)).second) {
      kept.push_back(instance);
    }
  }
  return kept;
}

// One instance without a usable port fails the whole map rather than leaving a server out.
base::Result<reflect::Map<types::Server>> getServers(
    const std::vector<const ecsInstance*>& instances) {
  reflect::Map<types::Server> servers;
  for (const ecsInstance* instance : instances) {
    std::string protocol =
        label::GetStringValue(instance->SegmentLabels, label::kProtocol, label::kDefaultProtocol);
    const std::string& ip = instance->machine.privateIP;
    // An IPv6 address needs brackets, or its colons would run into the port separator: "fd00::5"
    // with port 8443 becomes "[fd00::5]:8443".
    std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
    auto port = getPort(*instance);
    if (!port) {
      return port.error();
    }
    std::string url = protocol + "://" + host + ":" + *port;
    std::string name = getServerName(*instance, url);
    // The first server of a given name stays; later ones are logged and skipped.
    if (servers.contains(name)) {
      log::Debugf("Skipping server %q with the same URL.", name);
      continue;
    }
    servers[name] = types::Server{
        url, label::GetIntValue(instance->SegmentLabels, label::kWeight, label::kDefaultWeight)};
  }
  return servers;
}

// Name and ID are the same for every segment of an instance, so the URL's digest is added to tell
// segment servers apart by address.
std::string getServerName(const ecsInstance& instance, std::string_view url) {
  std::string name = "server-" + instance.Name + "-" + instance.ID;
  if (!instance.SegmentName.empty()) {
    name += "-" + base::Md5Hex(url);
  }
  return Normalize(name);
}

}  // namespace korvane::provider::ecs
