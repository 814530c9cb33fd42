// The version-2 configuration of the Rancher services: filtering, one copy per label segment,
// names, rules and servers, rendered with the shared label layout.
#include <memory>
#include <utility>

#include "korvane/log/log.h"
#include "korvane/provider/label/keys.h"
#include "korvane/provider/label/segment.h"
#include "korvane/provider/layout/layout.h"
#include "korvane/provider/provider.h"
#include "korvane/provider/rancher/provider.h"
#include "korvane/provider/rancher/view.h"
#include "platform/base/fmt.h"
#include "platform/base/strconv.h"
#include "platform/base/strings.h"
#include "platform/tmplreflect/tmplreflect.h"

namespace korvane::provider::rancher {
namespace {

constexpr std::string_view kTemplate = "templates/rancher.tmpl";

// A record as templates read it: its fields by name, and String.
class DataView final : public tmpl::Object {
 public:
  // The view shares ownership of the record, so a template value can outlive the loop that built
  // it. The pointer must not be null, as the accessors dereference it unchecked.
  explicit DataView(std::shared_ptr<const rancherData> d) : d_(std::move(d)) {}
  const rancherData& data() const { return *d_; }

  std::string TypeName() const override { return "rancher.rancherData"; }
  // Gives no value for an unknown name. A field added here belongs in FieldNames too, which lists
  // the same seven names.
  std::optional<tmpl::Value> Field(std::string_view name) const override {
    if (name == "Name") return tmpl::Value(d_->Name);
    if (name == "Labels") return layout::LabelsValue(d_->Labels);
    if (name == "Containers") return tmpl::Value(d_->Containers);
    if (name == "Health") return tmpl::Value(d_->Health);
    if (name == "State") return tmpl::Value(d_->State);
    if (name == "SegmentLabels") return layout::LabelsValue(d_->SegmentLabels);
    if (name == "SegmentName") return tmpl::Value(d_->SegmentName);
    return std::nullopt;
  }
  std::optional<tmpl::Function> Method(std::string_view name) const override {
    if (name != "String") {
      return std::nullopt;
    }
    // The function holds the record through its own pointer, so it does not depend on this view
    // staying alive.
    auto d = d_;
    return tmpl::Func([d]() { return d->String(); });
  }
  std::vector<std::string> FieldNames() const override {
    return {"Name", "Labels", "Containers", "Health", "State", "SegmentLabels", "SegmentName"};
  }
  void Format(base::Formatter& f) const override { f.WriteRaw(d_->String()); }

 private:
  std::shared_ptr<const rancherData> d_;
};

}  // namespace

tmpl::Value recordView(std::shared_ptr<const rancherData> d) {
  return tmpl::Value(std::make_shared<const DataView>(std::move(d)));
}

// Anything but a DataView, whether a plain value or another object type, gives a wrong-type error.
// The returned pointer leads into the record the view holds, so it is good only while something
// keeps that record alive.
base::Result<const rancherData*> recordOf(const tmpl::Value& v) {
  const auto* view = v.IsObject() ? dynamic_cast<const DataView*>(&v.AsObject()) : nullptr;
  if (view == nullptr) {
    return tmpl::convert::WrongType(v, "rancher.rancherData");
  }
  return &view->data();
}

namespace {

// A function of one service record.
template <class F>
tmpl::Function OfRecord(F f) {
  return layout::OfRecord(recordOf, std::move(f));
}

}  // namespace

std::string rancherData::String() const {
  return base::Sprintf("{name:%s, labels:%v, containers: %v, health: %s, state: %s}", Name, Labels,
                       Containers, Health, State);
}

// Starts from the shared section functions and then assigns the Rancher ones, which replace any
// shared entry of the same name. The getFrontendRule entry captures this, so the map must not
// outlive the provider.
tmpl::FuncMap Provider::funcMap() const {
  tmpl::FuncMap m = layout::SectionFunctions();
  m["getLabelValue"] = tmpl::Func([](const tmpl::Value& labels, std::string_view key,
                                     std::string_view defaultValue) -> base::Result<std::string> {
    auto l = layout::LabelsOf(labels);
    if (!l) {
      return l.error();
    }
    return label::GetStringValue(*l, key, defaultValue);
  });
  m["getDomain"] = layout::TextReader(label::GetFuncString(label::kDomain, Domain));
  m["getBasicAuth"] = layout::BasicAuth();
  m["getServers"] = OfRecord([](const rancherData& d) -> base::Result<tmpl::Value> {
    return tmplreflect::Own(getServers(d));
  });
  m["getBackendName"] =
      OfRecord([](const rancherData& d) -> base::Result<tmpl::Value> { return getBackendName(d); });
  m["getFrontendRule"] = tmpl::Func(
      [this](std::string_view name, const tmpl::Value& labels) -> base::Result<std::string> {
        auto l = layout::LabelsOf(labels);
        if (!l) {
          return l.error();
        }
        return getFrontendRule(name, *l);
      });
  return m;
}

std::optional<types::Configuration> Provider::buildConfiguration(
    const std::vector<rancherData>& services) const {
  // Only the exact value 1 selects the old layout; any other number, zero included, takes version
  // 2.
  if (TemplateVersion == 1) {
    return buildConfigurationV1(services);
  }
  return buildConfigurationV2(services);
}

// Files each segment of each accepted service under a frontend name and a backend name, then
// renders the template over both maps. A rendering failure is logged and gives no configuration,
// which the caller can tell apart from an empty one.
std::optional<types::Configuration> Provider::buildConfigurationV2(
    const std::vector<rancherData>& services) const {
  tmpl::FuncMap funcs = funcMap();
  std::map<std::string, tmpl::Value, std::less<>> frontends;
  std::map<std::string, tmpl::Value, std::less<>> backends;
  for (const auto& service : services) {
    if (!serviceFilter(service)) {
      continue;
    }
    for (auto& [segmentName, segmentLabels] : label::ExtractKorvaneLabels(service.Labels)) {
      // Each segment needs a record of its own because its labels and name are written into it.
      // Both maps then share this one copy through the view.
      auto copy = std::make_shared<rancherData>(service);
      copy->SegmentLabels = segmentLabels;
      copy->SegmentName = segmentName;
      tmpl::Value view = recordView(copy);
      frontends.insert_or_assign(getFrontendName(*copy), view);
      // When names collide the later entry wins. Services a.b and a-b, with no segment name or
      // backend label, both become a-b, and only the second stays.
      backends.insert_or_assign(getBackendName(*copy), view);
    }
  }
  tmpl::Value data = tmpl::NewRecord("struct", {{"Frontends", tmpl::NewMap(std::move(frontends))},
                                                {"Backends", tmpl::NewMap(std::move(backends))},
                                                {"Domain", Domain}});
  auto configuration = layout::GetConfiguration(*this, kTemplate, funcs, data);
  if (!configuration) {
    log::Errorf("%s", configuration.error().Message());
    return std::nullopt;
  }
  return std::move(*configuration);
}

// One segment with a bad port drops the whole service, its other segments included. Ports are
// checked before the enable label, so a disabled service with no port is logged for its port.
bool Provider::serviceFilter(const rancherData& service) const {
  for (const auto& [segmentName, segmentLabels] : label::ExtractKorvaneLabels(service.Labels)) {
    // This branch is taken for a port that does not parse as well as for a missing one.
    if (auto port = checkSegmentPort(segmentLabels, segmentName); !port) {
      log::Debugf("Filtering service %s %s without korvane.port label", service.Name, segmentName);
      return false;
    }
  }
  return exposedService(service);
}

bool Provider::exposedService(const rancherData& service) const {
  if (!label::GetBoolValue(service.Labels, label::kEnable, ExposedByDefault)) {
    log::Debugf("Filtering disabled service %s", service.Name);
    return false;
  }
  auto [ok, failing] = MatchConstraints(label::GetSliceStringValue(service.Labels, label::kTags));
  if (!ok) {
    // A refusal may come without a constraint to name, so the pointer is tested before it is
    // logged.
    if (failing) {
      log::Debugf("Filtering service %s with constraint %s", service.Name, failing->String());
    }
    return false;
  }
  // Health and state must both pass, and an empty value passes. An empty health with state
  // upgrading is kept, while health unhealthy is dropped whatever the state.
  if (EnableServiceHealthFilter) {
    if (!service.Health.empty() && service.Health != "healthy" &&
        service.Health != "updating-healthy") {
      log::Debugf("Filtering service %s with healthState of %s", service.Name, service.Health);
      return false;
    }
    if (!service.State.empty() && service.State != "active" && service.State != "updating-active" &&
        service.State != "upgraded" && service.State != "upgrading") {
      log::Debugf("Filtering service %s with state of %s", service.Name, service.State);
      return false;
    }
  }
  return true;
}

base::Status checkSegmentPort(const label::Labels& labels, std::string_view segmentName) {
  auto it = labels.find(label::kPort);
  if (it == labels.end()) {
    return base::Errorf(
        "port label is missing, please use %s as default value or define port label for all "
        "segments ('korvane.<segment_name>.port')",
        label::kPort);
  }
  // The parsed number is discarded; getServers later puts the label's text into the URL as
  // written.
  if (auto port = base::Atoi(it->second); !port) {
    return base::Errorf("invalid port value %q for the segment %q: %v", it->second, segmentName,
                        port.error().Message());
  }
  return base::Ok();
}

std::string Provider::getFrontendRule(std::string_view name, const label::Labels& labels) const {
  std::string domain = label::GetStringValue(labels, label::kDomain, Domain);
  std::string rule = "Host:" + base::strings::ToLower(name);
  std::replace(rule.begin(), rule.end(), '/', '.');
  if (!domain.empty()) {
    rule += "." + domain;
  }
  return label::GetStringValue(labels, label::kFrontendRule, rule);
}

// A named segment uses its backend name, which a second Normalize leaves unchanged. Without one
// the rule supplies the name, so Host:web.example.com becomes Host-web-example-com.
std::string Provider::getFrontendName(const rancherData& service) const {
  if (!service.SegmentName.empty()) {
    return Normalize(getBackendName(service));
  }
  return Normalize(getFrontendRule(service.Name, service.SegmentLabels));
}

std::string getBackendName(const rancherData& service) {
  if (!service.SegmentName.empty()) {
    return getSegmentBackendName(service);
  }
  return getDefaultBackendName(service);
}

std::string getDefaultBackendName(const rancherData& service) {
  return Normalize(label::GetStringValue(service.SegmentLabels, label::kBackend, service.Name));
}

// With backend label api, service web gives web-api; the segment name is left out, so two segments
// with that label share one backend entry. Without the label, segment admin gives web-web-admin,
// because the default backend name falls back to the service name.
std::string getSegmentBackendName(const rancherData& service) {
  std::string backend = label::GetStringValue(service.SegmentLabels, label::kBackend, "");
  if (!backend.empty()) {
    return Normalize(service.Name + "-" + backend);
  }
  return Normalize(service.Name + "-" + getDefaultBackendName(service) + "-" + service.SegmentName);
}

reflect::Map<types::Server> getServers(const rancherData& service) {
  reflect::Map<types::Server> servers;
  for (size_t i = 0; i < service.Containers.size(); ++i) {
    const std::string& address = service.Containers[i];
    if (address.empty()) {
      log::Warnf(
          "Unable to find the IP address for a container in the service %q: this container is "
          "ignored.",
          service.Name);
      continue;
    }
    std::string protocol =
        label::GetStringValue(service.SegmentLabels, label::kProtocol, label::kDefaultProtocol);
    // serviceFilter has already required a port in every segment, so on the version-2 path the
    // empty fallback is not used.
    std::string port = label::GetStringValue(service.SegmentLabels, label::kPort, "");
    int32_t weight =
        label::GetIntValue(service.SegmentLabels, label::kWeight, label::kDefaultWeight);
    std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    servers["server-" + std::to_string(i)] =
        types::Server{protocol + "://" + host + ":" + port, weight};
  }
  return servers;
}

}  // namespace korvane::provider::rancher
