// The configuration of the walked cluster: the provider's own template over the services, with
// the function map templates of this provider call. Stateless services get one backend each,
// stateful ones one backend per partition served by its primary; services with a group name
// also serve through the group's backend and frontend.
#include "korvane-extra-service-fabric/config.h"

#include <memory>
#include <span>
#include <utility>

#include "korvane-extra-service-fabric/cluster.h"
#include "korvane-extra-service-fabric/provider.h"
#include "korvane/log/log.h"
#include "korvane/provider/label/keys.h"
#include "korvane/provider/layout/layout.h"
#include "korvane/provider/provider.h"

namespace korvane_extra_service_fabric {

namespace {

namespace label = korvane::provider::label;
namespace layout = korvane::provider::layout;
namespace log = korvane::log;

// Every text goes through the toml* checks, so that a label value can add no table or setting
// of its own; bare numbers and booleans are checked too.
constexpr std::string_view kTemplate = R"(
{{- define "sf.url" }}
  {{- $endpointName := getLabelValue .Service "korvane.servicefabric.endpointname" "" }}
  {{- if $endpointName }}
      url = "{{ getNamedEndpoint .Instance $endpointName | tomlString }}"
  {{- else }}
      url = "{{ getDefaultEndpoint .Instance | tomlString }}"
  {{- end }}
{{- end }}
{{- define "sf.list" }}[{{ range . }}"{{ . | tomlString }}",{{ end }}]{{ end }}
{{- define "sf.headermap" }}
  {{- range $k, $v := . }}
        "{{ $k | tomlString }}" = "{{ $v | tomlString }}"
  {{- end }}
{{- end -}}
[backends]
{{- range $groupName, $groupServices := getGroupedServices .Services }}
  {{- $g := $groupName | tomlString }}
  [backends."{{ $g }}"]
  {{- range $service := $groupServices }}
    {{- range $partition := $service.Partitions }}
      {{- range $instance := $partition.Instances }}
    [backends."{{ $g }}".servers."{{ print $service.ID "-" $instance.ID | tomlString }}"]
      weight = {{ getGroupedWeight $service | tomlNumber }}
      {{- template "sf.url" dict "Service" $service "Instance" $instance }}
      {{- end }}
    {{- end }}
  {{- end }}
{{- end }}

{{- range $service := .Services }}
  {{- if isEnabled $service }}
    {{- range $partition := $service.Partitions }}
      {{- if isStateless $service }}
        {{- $b := $service.Name | tomlString }}
  [backends."{{ $b }}"]
        {{- with getCircuitBreaker $service }}
    [backends."{{ $b }}".circuitBreaker]
      expression = "{{ .Expression | tomlString }}"
        {{- end }}
        {{- with getLoadBalancer $service }}
    [backends."{{ $b }}".loadBalancer]
      method = "{{ .Method | tomlString }}"
      sticky = {{ .Sticky | tomlBool }}
          {{- with .Stickiness }}
      [backends."{{ $b }}".loadBalancer.stickiness]
        cookieName = "{{ .CookieName | tomlString }}"
          {{- end }}
        {{- end }}
        {{- with getMaxConn $service }}
    [backends."{{ $b }}".maxConn]
      extractorFunc = "{{ .ExtractorFunc | tomlString }}"
      amount = {{ .Amount | tomlNumber }}
        {{- end }}
        {{- with getHealthCheck $service }}
    [backends."{{ $b }}".healthCheck]
      path = "{{ .Path | tomlString }}"
      port = {{ .Port | tomlNumber }}
      interval = "{{ .Interval | tomlString }}"
      hostname = "{{ .Hostname | tomlString }}"
          {{- with .Headers }}
      [backends."{{ $b }}".healthCheck.headers]
          {{- template "sf.headermap" . }}
          {{- end }}
        {{- end }}
        {{- range $instance := $partition.Instances }}
    [backends."{{ $b }}".servers."{{ $instance.ID | tomlString }}"]
      weight = {{ getWeight $service | tomlNumber }}
      {{- template "sf.url" dict "Service" $service "Instance" $instance }}
        {{- end }}
      {{- else if isStateful $service }}
        {{- range $replica := $partition.Replicas }}
          {{- if isPrimary $replica }}
            {{- $b := getBackendName $service $partition | tomlString }}
    [backends."{{ $b }}".servers."{{ $replica.ID | tomlString }}"]
      weight = 1
      {{- template "sf.url" dict "Service" $service "Instance" $replica }}
    [backends."{{ $b }}".LoadBalancer]
      method = "drr"
          {{- end }}
        {{- end }}
      {{- end }}
    {{- end }}
  {{- end }}
{{- end }}

[frontends]
{{- range $groupName, $groupServices := getGroupedServices .Services }}
  {{- $g := $groupName | tomlString }}
  {{- $service := index $groupServices 0 }}
  [frontends."{{ $g }}"]
    backend = "{{ $g }}"
    priority = 50
  {{- range $key, $value := getFrontendRules $service }}
    [frontends."{{ $g }}".routes."{{ $key | tomlString }}"]
      rule = "{{ $value | tomlString }}"
  {{- end }}
{{- end }}

{{- range $service := .Services }}
  {{- if isEnabled $service }}
    {{- if isStateless $service }}
      {{- $f := print "frontend-" $service.Name | tomlString }}
  [frontends."{{ $f }}"]
    backend = "{{ $service.Name | tomlString }}"
    passHostHeader = {{ getPassHostHeader $service | tomlBool }}
    passTLSCert = {{ getPassTLSCert $service | tomlBool }}
    priority = {{ getPriority $service | tomlNumber }}
      {{- with getEntryPoints $service }}
    entryPoints = {{ template "sf.list" . }}
      {{- end }}
      {{- with getBasicAuth $service }}
    basicAuth = {{ template "sf.list" . }}
      {{- end }}
      {{- with getWhiteList $service }}
    [frontends."{{ $f }}".whiteList]
      sourceRange = {{ template "sf.list" .SourceRange }}
      useXForwardedFor = {{ .UseXForwardedFor | tomlBool }}
      {{- end }}
      {{- with getRedirect $service }}
    [frontends."{{ $f }}".redirect]
      entryPoint = "{{ .EntryPoint | tomlString }}"
      regex = "{{ .Regex | tomlString }}"
      replacement = "{{ .Replacement | tomlString }}"
      permanent = {{ .Permanent | tomlBool }}
      {{- end }}
      {{- with getErrorPages $service }}
    [frontends."{{ $f }}".errors]
        {{- range $pageName, $page := . }}
      [frontends."{{ $f }}".errors."{{ $pageName | tomlString }}"]
        status = {{ template "sf.list" $page.Status }}
        backend = "{{ $page.Backend | tomlString }}"
        query = "{{ $page.Query | tomlString }}"
        {{- end }}
      {{- end }}
      {{- with getHeaders $service }}
    [frontends."{{ $f }}".headers]
      SSLRedirect = {{ .SSLRedirect | tomlBool }}
      SSLTemporaryRedirect = {{ .SSLTemporaryRedirect | tomlBool }}
      SSLHost = "{{ .SSLHost | tomlString }}"
      STSSeconds = {{ .STSSeconds | tomlNumber }}
      STSIncludeSubdomains = {{ .STSIncludeSubdomains | tomlBool }}
      STSPreload = {{ .STSPreload | tomlBool }}
      ForceSTSHeader = {{ .ForceSTSHeader | tomlBool }}
      FrameDeny = {{ .FrameDeny | tomlBool }}
      CustomFrameOptionsValue = "{{ .CustomFrameOptionsValue | tomlString }}"
      ContentTypeNosniff = {{ .ContentTypeNosniff | tomlBool }}
      BrowserXSSFilter = {{ .BrowserXSSFilter | tomlBool }}
      CustomBrowserXSSValue = "{{ .CustomBrowserXSSValue | tomlString }}"
      ContentSecurityPolicy = "{{ .ContentSecurityPolicy | tomlString }}"
      PublicKey = "{{ .PublicKey | tomlString }}"
      ReferrerPolicy = "{{ .ReferrerPolicy | tomlString }}"
      IsDevelopment = {{ .IsDevelopment | tomlBool }}
        {{- if .AllowedHosts }}
      AllowedHosts = {{ template "sf.list" .AllowedHosts }}
        {{- end }}
        {{- if .HostsProxyHeaders }}
      HostsProxyHeaders = {{ template "sf.list" .HostsProxyHeaders }}
        {{- end }}
        {{- with .CustomRequestHeaders }}
      [frontends."{{ $f }}".headers.customRequestHeaders]
        {{- template "sf.headermap" . }}
        {{- end }}
        {{- with .CustomResponseHeaders }}
      [frontends."{{ $f }}".headers.customResponseHeaders]
        {{- template "sf.headermap" . }}
        {{- end }}
        {{- with .SSLProxyHeaders }}
      [frontends."{{ $f }}".headers.SSLProxyHeaders]
        {{- template "sf.headermap" . }}
        {{- end }}
      {{- end }}
      {{- range $key, $value := getFrontendRules $service }}
    [frontends."{{ $f }}".routes."{{ $key | tomlString }}"]
      rule = "{{ $value | tomlString }}"
      {{- end }}
    {{- else if isStateful $service }}
      {{- range $partition := $service.Partitions }}
        {{- $partitionID := $partition.PartitionInformation.ID }}
        {{- $rule := getLabelValue $service (print "korvane.frontend.rule.partition." $partitionID) "" }}
        {{- if $rule }}
          {{- $f := print $service.Name "/" $partitionID | tomlString }}
  [frontends."{{ $f }}"]
    backend = "{{ getBackendName $service $partition | tomlString }}"
    [frontends."{{ $f }}".routes.default]
      rule = "{{ $rule | tomlString }}"
        {{- end }}
      {{- end }}
    {{- end }}
  {{- end }}
{{- end }}
)";

// A record of the walk as templates read it: named fields built once, and the record itself for
// the functions that take it.
template <class T>
class View final : public tmpl::Object {
 public:
  // With a pointer or ReplicaRef as data, the view does not own the record: the walked services
  // must outlive each template value made from them.
  View(std::string typeName, T data, std::vector<tmpl::Record::Entry> fields)
      : typeName_(std::move(typeName)), data_(std::move(data)), fields_(std::move(fields)) {}
  // The way back from a template value to the native record. Templates see only the named fields;
  // the functions in funcMap use this.
  const T& data() const { return data_; }

  std::string TypeName() const override { return typeName_; }
  std::optional<tmpl::Value> Field(std::string_view name) const override {
    // A linear search in which the first entry with the name wins. An unknown name gives nullopt,
    // which is different from a field that is present with an empty value.
    for (const auto& f : fields_) {
      if (f.name == name) {
        return f.value;
      }
    }
    return std::nullopt;
  }
  // In the order the fields were listed when the view was built.
  std::vector<std::string> FieldNames() const override {
    std::vector<std::string> names;
    names.reserve(fields_.size());
    for (const auto& f : fields_) {
      names.push_back(f.name);
    }
    return names;
  }

 private:
  std::string typeName_;
  T data_;
  std::vector<tmpl::Record::Entry> fields_;
};

using ServiceView = View<const ServiceItemExtended*>;
using PartitionView = View<const PartitionItemExtended*>;
using ApplicationView = View<const sf::ApplicationItem*>;
// Replicas and instances are separate types with the same two parts, an identifier and a common
// base. Pointing at these parts lets one view type, and so one set of endpoint functions, serve
// both.
struct ReplicaRef {
  const std::string* ID;
  const sf::ReplicaItemBase* Data;
};
using ReplicaView = View<ReplicaRef>;

// Each name serves twice: as the type name a view reports and as the expected type in the error
// for a wrong argument.
constexpr std::string_view kServiceType = "servicefabric.ServiceItemExtended";
constexpr std::string_view kPartitionType = "servicefabric.PartitionItemExtended";
constexpr std::string_view kApplicationType = "sf.ApplicationItem";
constexpr std::string_view kReplicaType = "servicefabric.replicaInstance";

template <class V>
base::Result<const V*> viewOf(const tmpl::Value& v, std::string_view type) {
  // The cast succeeds only for the exact view type, so a partition passed where a service is
  // expected gives a type error instead of a misread record. The result points into the template
  // value and is valid while that value lives.
  const auto* view = v.IsObject() ? dynamic_cast<const V*>(&v.AsObject()) : nullptr;
  if (view == nullptr) {
    return tmpl::convert::WrongType(v, type);
  }
  return view;
}

base::Result<const ServiceItemExtended*> nativeService(const tmpl::Value& v) {
  auto view = viewOf<ServiceView>(v, kServiceType);
  if (!view) {
    return view.error();
  }
  // The caller gets a pointer to the walked service itself, not to a copy, and can read its labels
  // and partitions directly.
  return (*view)->data();
}

base::Result<std::vector<const ServiceItemExtended*>> nativeServices(const tmpl::Value& v) {
  if (!v.IsList()) {
    return tmpl::convert::WrongType(v, "[]servicefabric.ServiceItemExtended");
  }
  // The result has one element for each list item, in the same order; filterServicesByLabelValue
  // relies on that to go from an index back to the template value. One item of another type fails
  // the whole list, and an empty list gives an empty result.
  std::vector<const ServiceItemExtended*> out;
  for (const auto& item : v.AsList()) {
    auto s = nativeService(item);
    if (!s) {
      return s.error();
    }
    out.push_back(*s);
  }
  return out;
}

tmpl::Value replicaValue(const std::string& id, const sf::ReplicaItemBase& d) {
  // The view keeps the addresses of both arguments, so they must refer into the walked cluster. A
  // temporary passed here would leave ReplicaRef dangling once the call returns.
  return tmpl::Value(std::make_shared<const ReplicaView>(
      std::string(kReplicaType), ReplicaRef{&id, &d},
      std::vector<tmpl::Record::Entry>{
          {"ID", id},
          {"Address", d.Address},
          {"HealthState", d.HealthState},
          {"LastInBuildDurationInSeconds", d.LastInBuildDurationInSeconds},
          {"NodeName", d.NodeName},
          {"ReplicaRole", d.ReplicaRole},
          {"ReplicaStatus", d.ReplicaStatus},
          {"ServiceKind", d.ServiceKind}}));
}

tmpl::Value applicationValue(const sf::ApplicationItem& a) {
  // Templates get the parameters as a list of key and value records; getApplicationParameter reads
  // the native list through the pointer in the view instead.
  tmpl::List params;
  for (const auto& p : a.Parameters) {
    params.emplace_back(tmpl::NewRecord("sf.AppParameter", {{"Key", p.Key}, {"Value", p.Value}}));
  }
  return tmpl::Value(std::make_shared<const ApplicationView>(
      std::string(kApplicationType), &a,
      std::vector<tmpl::Record::Entry>{{"HealthState", a.HealthState},
                                       {"ID", a.ID},
                                       {"Name", a.Name},
                                       {"Parameters", tmpl::Value(std::move(params))},
                                       {"Status", a.Status},
                                       {"TypeName", a.TypeName},
                                       {"TypeVersion", a.TypeVersion}}));
}

tmpl::Value partitionValue(const PartitionItemExtended& p) {
  // The members of the inner partition item are put directly on the view, so a template writes
  // $partition.PartitionInformation.ID with no step through "Partition".
  const auto& info = p.Partition.PartitionInformation;
  tmpl::List replicas, instances;
  // Both lists are offered whatever the kind of service. The template picks one by isStateful or
  // isStateless, and the items of both are the same kind of view.
  for (const auto& r : p.Replicas) {
    replicas.push_back(replicaValue(r.ID, r.Base));
  }
  for (const auto& i : p.Instances) {
    instances.push_back(replicaValue(i.ID, i.Base));
  }
  const auto& epoch = p.Partition.CurrentConfigurationEpoch;
  return tmpl::Value(std::make_shared<const PartitionView>(
      std::string(kPartitionType), &p,
      std::vector<tmpl::Record::Entry>{
          {"CurrentConfigurationEpoch",
           tmpl::NewRecord("sf.ConfigurationEpoch",
                           {{"ConfigurationVersion", epoch.ConfigurationVersion},
                            {"DataLossVersion", epoch.DataLossVersion}})},
          {"HealthState", p.Partition.HealthState},
          {"MinReplicaSetSize", p.Partition.MinReplicaSetSize},
          {"PartitionInformation",
           tmpl::NewRecord("sf.PartitionInformation",
                           {{"HighKey", info.HighKey},
                            {"ID", info.ID},
                            {"LowKey", info.LowKey},
                            {"ServicePartitionKind", info.ServicePartitionKind}})},
          {"PartitionStatus", p.Partition.PartitionStatus},
          {"ServiceKind", p.Partition.ServiceKind},
          {"TargetReplicaSetSize", p.Partition.TargetReplicaSetSize},
          {"Replicas", tmpl::Value(std::move(replicas))},
          {"Instances", tmpl::Value(std::move(instances))}}));
}

tmpl::Value serviceValue(const ServiceItemExtended& s) {
  tmpl::List partitions;
  // The views nest from the service to its partitions to their replicas and instances, and each
  // one points at its own native record. The vectors they point into must not grow or move while
  // the template runs.
  for (const auto& p : s.Partitions) {
    partitions.push_back(partitionValue(p));
  }
  // As with partitions, the members of the inner service item sit directly on the view, next to
  // the application, the partitions and the labels.
  const auto& d = s.Service;
  return tmpl::Value(std::make_shared<const ServiceView>(
      std::string(kServiceType), &s,
      std::vector<tmpl::Record::Entry>{{"HasPersistedState", d.HasPersistedState},
                                       {"HealthState", d.HealthState},
                                       {"ID", d.ID},
                                       {"IsServiceGroup", d.IsServiceGroup},
                                       {"ManifestVersion", d.ManifestVersion},
                                       {"Name", d.Name},
                                       {"ServiceKind", d.ServiceKind},
                                       {"ServiceStatus", d.ServiceStatus},
                                       {"TypeName", d.TypeName},
                                       {"Application", applicationValue(s.Application)},
                                       {"Partitions", tmpl::Value(std::move(partitions))},
                                       {"Labels", layout::LabelsValue(s.Labels)}}));
}

// A function of one service and maybe further typed arguments.
template <class F>
tmpl::Function ofService(F f) {
  // Does the check and unwrapping that each service function needs, so that f gets a native
  // service. The arguments after the service are passed on as they are; an f that needs them reads
  // them with textArg.
  return tmpl::Func(
      [f = std::move(f)](const tmpl::Value& service,
                         std::span<const tmpl::Value> rest) -> base::Result<tmpl::Value> {
        auto s = nativeService(service);
        if (!s) {
          return s.error();
        }
        // The service pointer is not null here, since viewOf has turned a missing view into an
        // error.
        return f(**s, rest);
      });
}

// A function of the labels (a section builder or a label reader) applied to a service's labels.
tmpl::Function onLabels(tmpl::Function labelsFunction) {
  // Adapts a function that expects labels to templates that pass a service: the service is
  // unwrapped, its labels become a template value, and that value is the wrapped function's single
  // argument.
  return tmpl::Function(
      [fn = std::move(labelsFunction)](
          std::span<const tmpl::Value> args) -> base::Result<tmpl::Value> {
        // Reads the first argument without testing the size, relying on the argument count of one
        // given with the function below.
        auto s = nativeService(args[0]);
        if (!s) {
          return s.error();
        }
        tmpl::Value labels = layout::LabelsValue((*s)->Labels);
        // The span covers a local variable, so the arguments are valid only during this call.
        return fn(std::span<const tmpl::Value>(&labels, 1));
      },
      1, false);
}

base::Result<ReplicaRef> nativeReplica(const tmpl::Value& v) {
  auto view = viewOf<ReplicaView>(v, kReplicaType);
  if (!view) {
    return view.error();
  }
  // Copies the two pointers; the identifier and the data still belong to the walked cluster.
  return (*view)->data();
}

base::Result<std::string> textArg(std::span<const tmpl::Value> rest, size_t i, size_t want) {
  // `want` counts the arguments after the service, while the message counts the service too:
  // hasLabel with no key has rest.size() 0 and want 1, and reports "want 2 got 1". The test also
  // keeps rest[i] in range, provided that i is below want.
  if (rest.size() != want) {
    return base::Errorf("wrong number of args: want %d got %d", static_cast<int64_t>(want + 1),
                        static_cast<int64_t>(rest.size() + 1));
  }
  if (!rest[i].IsString()) {
    return tmpl::convert::WrongType(rest[i], "string");
  }
  return rest[i].Str();
}

// `getServices` over the template's service values: label value -> the services with that label.
base::Result<tmpl::Value> servicesByLabel(const tmpl::Value& list, std::string_view key) {
  if (!list.IsList()) {
    return tmpl::convert::WrongType(list, "[]servicefabric.ServiceItemExtended");
  }
  // An ordered map, so that the groups come out in order of their label value whatever the order
  // of the services.
  std::map<std::string, tmpl::List, std::less<>> groups;
  for (const auto& item : list.AsList()) {
    auto s = nativeService(item);
    if (!s) {
      return s.error();
    }
    // A service without the label is in no group. With services a and b labelled "blue" and c
    // without the label, the result is {"blue": [a, b]}. A label with an empty value still makes a
    // group, named "".
    if (auto it = (*s)->Labels.find(key); it != (*s)->Labels.end()) {
      // A group exists only once a service is added to it, so it has at least one. The template
      // needs this: it takes the frontend rules of a group from the service at index 0, the first
      // one listed.
      groups[it->second].push_back(item);
    }
  }
  std::map<std::string, tmpl::Value, std::less<>> out;
  // Moves each list into its template value; groups is not read afterwards.
  for (auto& [value, services] : groups) {
    out.emplace(value, tmpl::Value(std::move(services)));
  }
  return tmpl::NewMap(std::move(out));
}

}  // namespace

std::string getBackendName(const ServiceItemExtended& service,
                           const PartitionItemExtended& partition) {
  // The template calls this both where it writes the backend of a partition and where a frontend
  // refers to it. Both must get the same name, so the result has to depend on nothing but the
  // service name and the partition ID.
  return korvane::provider::Normalize(service.Service.Name +
                                      partition.Partition.PartitionInformation.ID);
}

std::string getDefaultEndpoint(std::string_view id, const sf::ReplicaItemBase& data) {
  auto endpoint = getReplicaDefaultEndpoint(data);
  // A failure is logged and gives an empty address instead of an error, so one replica with odd
  // endpoint data does not stop the configuration of all the others.
  if (!endpoint) {
    log::Warnf("No default endpoint for replica %s in endpointData: %s. Error: %v", id,
               data.Address, endpoint.error());
    return "";
  }
  return *endpoint;
}

std::string getNamedEndpoint(std::string_view id, const sf::ReplicaItemBase& data,
                             std::string_view endpointName) {
  auto endpoints = decodeEndpointData(data.Address);
  // Two failures end in the same warning: the endpoint data cannot be decoded, or it can but has
  // no endpoint of that name. The variable holds whichever applies.
  base::Error err;
  if (endpoints) {
    // The name must match exactly. Unlike the default endpoint, the address found is returned
    // whether or not it contains "http".
    if (auto it = endpoints->find(endpointName); it != endpoints->end()) {
      return it->second;
    }
    err = base::NewError("endpoint doesn't exist");
  } else {
    err = endpoints.error();
  }
  log::Warnf("No names endpoint of %s for replica %s in endpointData: %s. Error: %v", endpointName,
             id, data.Address, err);
  return "";
}

std::string getApplicationParameter(const sf::ApplicationItem& app, std::string_view key) {
  // The first parameter with the key wins, and the comparison is case-sensitive. A missing one is
  // logged as an error and reads as "", which a template cannot tell from a parameter that is
  // empty.
  for (const auto& p : app.Parameters) {
    if (p.Key == key) {
      return p.Value;
    }
  }
  log::Errorf("Parameter %s doesn't exist in app %s", key, app.Name);
  return "";
}

tmpl::FuncMap funcMap() {
  // The section builders work on labels; those wanted here are wrapped further down to take a
  // service. The map is built anew by each call and shares no state between renderings.
  tmpl::FuncMap sections = layout::SectionFunctions();
  tmpl::FuncMap m;
  // The general form of getGroupedServices below: the template chooses the label to group by.
  m["getServices"] = tmpl::Func([](const tmpl::Value& services, const std::string& key) {
    return servicesByLabel(services, key);
  });
  m["hasLabel"] = ofService([](const ServiceItemExtended& s,
                               std::span<const tmpl::Value> rest) -> base::Result<tmpl::Value> {
    auto key = textArg(rest, 0, 1);
    if (!key) {
      return key.error();
    }
    auto it = s.Labels.find(*key);
    // A label that is present but empty counts as absent.
    return tmpl::Value(it != s.Labels.end() && !it->second.empty());
  });
  m["getLabelValue"] =
      ofService([](const ServiceItemExtended& s,
                   std::span<const tmpl::Value> rest) -> base::Result<tmpl::Value> {
        // Both calls pass the full count of 2, so a missing default is reported by the first one,
        // before either argument is read.
        auto key = textArg(rest, 0, 2);
        if (!key) {
          return key.error();
        }
        auto def = textArg(rest, 1, 2);
        if (!def) {
          return def.error();
        }
        // The default is used as given by the template. The "sf.url" block passes "" and takes an
        // empty answer as the sign to use the default endpoint.
        return tmpl::Value(label::GetStringValue(s.Labels, *key, *def));
      });
  m["getLabelsWithPrefix"] =
      ofService([](const ServiceItemExtended& s,
                   std::span<const tmpl::Value> rest) -> base::Result<tmpl::Value> {
        auto prefix = textArg(rest, 0, 1);
        if (!prefix) {
          return prefix.error();
        }
        // Gives a map from full label names to values, so a template can range over it.
        return layout::LabelsValue(getServiceLabelsWithPrefix(s, *prefix));
      });
  m["isPrimary"] = tmpl::Func([](const tmpl::Value& r) -> base::Result<bool> {
    auto replica = nativeReplica(r);
    if (!replica) {
      return replica.error();
    }
    // Compares the role exactly. For a stateful service the template writes a server only for
    // replicas that pass this test, so the secondaries get none.
    return replica->Data->ReplicaRole == "Primary";
  });
  m["isStateful"] = ofService(
      [](const ServiceItemExtended& s, std::span<const tmpl::Value>) -> base::Result<tmpl::Value> {
        // Depends on the kind of the service alone; the arguments after the service are not looked
        // at.
        return isStateful(s);
      });
  m["isStateless"] = ofService(
      [](const ServiceItemExtended& s, std::span<const tmpl::Value>) -> base::Result<tmpl::Value> {
        return isStateless(s);
      });
  m["isEnabled"] = ofService(
      [](const ServiceItemExtended& s, std::span<const tmpl::Value>) -> base::Result<tmpl::Value> {
        // Services are opt-in: without the enable label the answer is false, and the template
        // writes no backend or frontend of the service's own.
        return label::GetBoolValue(s.Labels, label::kEnable, false);
      });
  m["getBackendName"] = tmpl::Func(
      [](const tmpl::Value& service, const tmpl::Value& partition) -> base::Result<std::string> {
        auto s = nativeService(service);
        if (!s) {
          return s.error();
        }
        // The two arguments are checked against different view types, so swapping them in a
        // template is an error and not a wrong name.
        auto p = viewOf<PartitionView>(partition, kPartitionType);
        if (!p) {
          return p.error();
        }
        return getBackendName(**s, *(*p)->data());
      });
  // Takes a replica or an instance, since both are the same view type; "sf.url" uses it for
  // stateless and stateful services alike.
  m["getDefaultEndpoint"] = tmpl::Func([](const tmpl::Value& r) -> base::Result<std::string> {
    auto replica = nativeReplica(r);
    if (!replica) {
      return replica.error();
    }
    return getDefaultEndpoint(*replica->ID, *replica->Data);
  });
  m["getNamedEndpoint"] =
      tmpl::Func([](const tmpl::Value& r, const std::string& name) -> base::Result<std::string> {
        auto replica = nativeReplica(r);
        if (!replica) {
          return replica.error();
        }
        return getNamedEndpoint(*replica->ID, *replica->Data, name);
      });
  // Shared by the two application functions. Each captures its own copy, so they stay valid after
  // funcMap returns.
  auto app = [](const tmpl::Value& v) -> base::Result<const sf::ApplicationItem*> {
    auto view = viewOf<ApplicationView>(v, kApplicationType);
    if (!view) {
      return view.error();
    }
    return (*view)->data();
  };
  m["getApplicationParameter"] =
      tmpl::Func([app](const tmpl::Value& a, const std::string& key) -> base::Result<std::string> {
        auto application = app(a);
        if (!application) {
          return application.error();
        }
        return getApplicationParameter(**application, key);
      });
  m["doesAppParamContain"] = tmpl::Func([app](const tmpl::Value& a, const std::string& key,
                                              const std::string& text) -> base::Result<bool> {
    auto application = app(a);
    if (!application) {
      return application.error();
    }
    // A missing parameter is searched as an empty string: the answer is false for a text with
    // content and true for an empty one, which is found in every string.
    return getApplicationParameter(**application, key).find(text) != std::string::npos;
  });
  m["filterServicesByLabelValue"] =
      tmpl::Func([](const tmpl::Value& list, const std::string& key,
                    const std::string& value) -> base::Result<tmpl::Value> {
        // The native services are used to test the labels, while the original template values are
        // returned, so the result can be passed to the other service functions.
        auto services = nativeServices(list);
        if (!services) {
          return services.error();
        }
        tmpl::List kept;
        for (size_t i = 0; i < services->size(); ++i) {
          const auto& labels = (*services)[i]->Labels;
          // The label has to exist: a service without it is left out even when the wanted value is
          // "".
          if (auto it = labels.find(key); it != labels.end() && it->second == value) {
            // Safe to index by i because nativeServices keeps the length and order of the list.
            kept.push_back(list.AsList()[i]);
          }
        }
        return tmpl::Value(std::move(kept));
      });
  m["getWeight"] = ofService(
      [](const ServiceItemExtended& s, std::span<const tmpl::Value>) -> base::Result<tmpl::Value> {
        // An integer, with a default when the label is missing; the grouped weight below stays
        // text.
        return label::GetIntValue(s.Labels, label::kWeight, label::kDefaultWeight);
      });
  m["getProtocol"] = ofService([](const ServiceItemExtended& s,
                                  std::span<const tmpl::Value>) -> base::Result<tmpl::Value> {
    return tmpl::Value(label::GetStringValue(s.Labels, label::kProtocol, label::kDefaultProtocol));
  });
  // Each name must exist in the section functions, since it is looked up there and registered here
  // under the same name. A new section needs an entry in this list before a template can call it
  // with a service.
  for (const char* name : {"getMaxConn", "getHealthCheck", "getCircuitBreaker", "getLoadBalancer",
                           "getPriority", "getPassHostHeader", "getPassTLSCert", "getEntryPoints",
                           "getWhiteList", "getHeaders", "getRedirect", "getErrorPages"}) {
    m[name] = onLabels(sections.at(name));
  }
  // Comes from a builder of its own and not from the section map, so it is outside the loop.
  m["getBasicAuth"] = onLabels(layout::BasicAuth());
  m["getFrontendRules"] = ofService(
      [](const ServiceItemExtended& s, std::span<const tmpl::Value>) -> base::Result<tmpl::Value> {
        // Each label that starts with the rule prefix becomes one entry, and the template writes a
        // route for each, named after the full label. Two such labels give two routes on the same
        // frontend.
        return layout::LabelsValue(getServiceLabelsWithPrefix(s, label::kFrontendRule));
      });
  // The template calls this twice, for the backends and for the frontends. Both calls see the same
  // services, so each group frontend finds its backend under the same name.
  m["getGroupedServices"] = tmpl::Func([](const tmpl::Value& services) {
    return servicesByLabel(services, label::kServiceFabricGroupName);
  });
  m["getGroupedWeight"] = ofService(
      [](const ServiceItemExtended& s, std::span<const tmpl::Value>) -> base::Result<tmpl::Value> {
        // Kept as text because the template checks it with tomlNumber before writing it bare; a
        // label value is not turned into a number here.
        return tmpl::Value(label::GetStringValue(s.Labels, label::kServiceFabricGroupWeight,
                                                 label::kDefaultServiceFabricGroupWeight));
      });
  return m;
}

korvane::provider::label::Labels getServiceLabelsWithPrefix(const ServiceItemExtended& service,
                                                            std::string_view prefix) {
  label::Labels out;
  // The keys keep their prefix: with prefix "a." the labels "a.x" and "b.y" give just "a.x", not
  // "x". An empty prefix matches every label, and no match gives an empty map.
  for (const auto& [k, v] : service.Labels) {
    if (k.starts_with(prefix)) {
      out.emplace(k, v);
    }
  }
  return out;
}

base::Result<korvane::types::Configuration> Provider::buildConfiguration(
    const std::vector<ServiceItemExtended>& services) const {
  // The values point into `services`, so that vector must stay alive and unchanged until
  // GetConfiguration has returned. Holding it by reference for the whole call is enough, as the
  // views are used for this rendering.
  tmpl::List values;
  values.reserve(services.size());
  for (const auto& s : services) {
    // Keeps the order of the walk, which decides the order of services within a group and so which
    // service supplies the group's frontend rules.
    values.push_back(serviceValue(s));
  }
  // The one field is what the template reads as .Services. It goes through the list four times:
  // the group backends, the backends of single services, the group frontends, and the frontends of
  // single services. An empty list leaves just the two table headers.
  tmpl::Value data = tmpl::NewRecord("struct", {{"Services", tmpl::Value(std::move(values))}});
  return GetConfiguration(*this, kTemplate, funcMap(), data);
}

}  // namespace korvane_extra_service_fabric
