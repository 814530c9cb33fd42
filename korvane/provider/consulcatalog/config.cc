// The version-2 configuration of the Consul catalog: one backend per service with its instances
// as servers (named after their sorted positions), one frontend per service and per frontend
// segment of its tags, rendered with the shared label layout.
#include <algorithm>
#include <set>
#include <utility>

#include "korvane/log/log.h"
#include "korvane/provider/consulcatalog/provider.h"
#include "korvane/provider/consulcatalog/views.h"
#include "korvane/provider/label/builders.h"
#include "korvane/provider/label/keys.h"
#include "korvane/provider/layout/layout.h"
#include "korvane/provider/provider.h"
#include "platform/base/encoding.h"
#include "platform/base/fmt.h"
#include "platform/base/hash.h"
#include "platform/base/strconv.h"
#include "platform/base/strings.h"
#include "platform/tmplreflect/tmplreflect.h"

namespace korvane::provider::consulcatalog {
namespace {

using namespace views;  // NOLINT

// Turns the catalog's services and instances into a configuration by rendering one template.
// buildConfigurationV2 skips services without instances, expands the others into frontends and
// collects pointers to their instances; TemplateData sorts and wraps these, and the template then
// calls back into the functions that funcMap binds to the provider. Each frontend's rule is a
// small template of its own, run on a copy of the one that setupFrontEndRuleTemplate keeps in the
// shared runtime state. A bad number or rule is logged and costs just that value, while a failed
// rendering gives no configuration at all.
constexpr std::string_view kTemplate = "templates/consul_catalog.tmpl";
constexpr std::string_view kRuleTemplateName = "consul catalog frontend rule";

// A section builder of one label map: the record, or nothing.
template <class T>
tmpl::Function OfLabels(std::optional<T> (*builder)(label::Labels)) {
  // An absent section comes back as an empty value, not as an error, so the template can leave the
  // section out while a label argument of the wrong kind still fails the rendering.
  return tmpl::Function(
      [builder](std::span<const tmpl::Value> args) -> base::Result<tmpl::Value> {
        auto labels = layout::LabelsOf(args[0]);
        if (!labels) {
          return labels.error();
        }
        // The builder gets the map by value because it may add a replacement label to it before
        // reading.
        auto section = builder(std::move(*labels));
        if (!section) {
          return tmpl::Value();
        }
        return tmplreflect::Own(std::move(*section));
      },
      1, false);
}

// Rule text can come from a service's own tags, so it runs in a restricted template that is given
// only the three tag functions, not the layout functions of funcMap.
tmpl::Template RuleTemplate(const Provider& p) {
  tmpl::FuncMap m;
  AddTagFunctions(p, m);
  tmpl::Template t = tmpl::Template::Restricted(std::string(kRuleTemplateName));
  t.Funcs(m);
  return t;
}

// Copies a deprecated label to its replacement (unless that is set), with a warning.
void MoveDeprecated(label::Labels& labels, std::string_view deprecated, std::string_view current) {
  auto old = labels.find(deprecated);
  if (old == labels.end()) {
    return;
  }
  log::Warnf("Deprecated configuration found: %s. Please use %s.", deprecated, current);
  auto now = labels.find(current);
  // A replacement that is present but empty counts as unset. With backend.loadbalancer=drr the
  // method becomes drr; if backend.loadbalancer.method=wrr is set too, wrr stays, though the
  // warning is logged in both cases.
  if (now == labels.end() || now->second.empty()) {
    labels.insert_or_assign(std::string(current), old->second);
  }
}

}  // namespace

namespace views {

void AddTagFunctions(const Provider& p, tmpl::FuncMap& m) {
  // The prefix is copied so that the functions do not refer to the provider; a later change of its
  // Prefix does not reach them.
  std::string prefix = p.Prefix;
  m["getAttribute"] =
      tmpl::Func([prefix](std::string_view name, const std::vector<std::string>& tags,
                          std::string_view defaultValue) {
        // getAttribute is a member, so it runs on a temporary provider that carries the prefix
        // alone. If it came to depend on another setting, that setting would have to be copied
        // here as well.
        Provider withPrefix;
        withPrefix.Prefix = prefix;
        return withPrefix.getAttribute(name, tags, defaultValue);
      });
  m["getTag"] =
      tmpl::Func([](std::string_view key, const std::vector<std::string>& tags,
                    std::string_view defaultValue) { return getTag(key, tags, defaultValue); });
  m["hasTag"] = tmpl::Func(
      [](std::string_view key, const std::vector<std::string>& tags) { return hasTag(key, tags); });
}

tmpl::Value TemplateData(const std::vector<serviceUpdate>& services,
                         std::vector<const ServiceEntry*> nodes) {
  // Server names contain an index, so the order must not depend on how the catalog listed the
  // instances. The sort is stable: instances that nodeSorter cannot tell apart keep their catalog
  // order.
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const ServiceEntry* a, const ServiceEntry* b) { return nodeSorter(*a, *b); });
  tmpl::List serviceViews, nodeViews;
  serviceViews.reserve(services.size());
  for (const auto& s : services) {
    serviceViews.emplace_back(std::make_shared<const UpdateView>(s));
  }
  nodeViews.reserve(nodes.size());
  for (const auto* n : nodes) {
    nodeViews.emplace_back(std::make_shared<const EntryView>(*n));
  }
  return tmpl::NewRecord("struct", {{"Services", tmpl::Value(std::move(serviceViews))},
                                    {"Nodes", tmpl::Value(std::move(nodeViews))}});
}

}  // namespace views

// Call it once Prefix is set, since the template keeps the prefix of that moment. Without this
// call executeFrontendRule builds the template anew for each rule.
void Provider::setupFrontEndRuleTemplate() {
  runtime.frontEndRuleTemplate = std::make_shared<const tmpl::Template>(RuleTemplate(*this));
}

int32_t Provider::getIntAttribute(std::string_view name, const std::vector<std::string>& tags,
                                  int32_t defaultValue) const {
  std::string raw = getAttribute(name, tags, "");
  // A missing attribute and an empty one both mean the default, without a log line.
  if (raw.empty()) {
    return defaultValue;
  }
  // The limit of 32 bits keeps the cast below from cutting the number; a larger one is logged and
  // replaced by the default, like any text that is not a number.
  auto v = base::ParseInt(raw, 10, 32);
  if (!v) {
    log::Errorf("Invalid value for %s: %s", name, raw);
    return defaultValue;
  }
  return static_cast<int32_t>(*v);
}

int32_t Provider::getWeight(const std::vector<std::string>& tags) const {
  int32_t weight = getIntAttribute(kSuffixWeight, tags, label::kDefaultWeight);
  // The deprecated attribute wins here, unlike in MoveDeprecated: backend.weight=5 with weight=3
  // gives 5. An unreadable deprecated value gives the default weight, not the value of the newer
  // attribute.
  if (hasAttribute(kSuffixBackendWeight, tags)) {
    log::Warnf("Deprecated configuration found: %s. Please use %s.",
               getPrefixedName(kSuffixBackendWeight), getPrefixedName(kSuffixWeight));
    weight = getIntAttribute(kSuffixBackendWeight, tags, label::kDefaultWeight);
  }
  return weight;
}

types::Server Provider::getServer(const ServiceEntry& node) const {
  std::string scheme = getAttribute(kSuffixProtocol, node.Service.Tags, label::kDefaultProtocol);
  std::string host = getBackendAddress(node);
  if (host.find(':') != std::string::npos) {
    host = "[" + host + "]";
  }
  return types::Server{scheme + "://" + host + ":" + std::to_string(node.Service.Port),
                       getWeight(node.Service.Tags)};
}

std::string Provider::getFrontendRule(const serviceUpdate& service) const {
  // The label's rule and the provider's default FrontEndRule both run as templates.
  std::string rule = executeFrontendRule(
      label::GetStringValue(service.KorvaneLabels, label::kFrontendRule, FrontEndRule), service);
  // With no domain, a default such as Host:{{.ServiceName}}.{{.Domain}} yields "Host:web."; one
  // final dot is taken off.
  if (rule.ends_with('.')) {
    rule.pop_back();
  }
  return rule;
}

std::string Provider::executeFrontendRule(std::string_view text,
                                          const serviceUpdate& service) const {
  // Parsing changes a template, so the shared one is copied for each rule and stays unparsed.
  tmpl::Template t =
      runtime.frontEndRuleTemplate ? *runtime.frontEndRuleTemplate : RuleTemplate(*this);
  if (auto parsed = t.Parse(text); !parsed) {
    log::Errorf("Failed to parse Consul Catalog custom frontend rule: %v",
                parsed.error().Message());
    // The empty rule keeps the failure to this one frontend; the rest of the configuration is
    // still built.
    return "";
  }
  // ServiceName is the frontend's name, so a segment admin of web without a rule of its own gets
  // the default rule for "web-admin".
  tmpl::Value data = tmpl::NewRecord("struct", {{"ServiceName", service.ServiceName},
                                                {"Domain", Domain},
                                                {"Attributes", TextList(service.Attributes)}});
  auto out = t.Execute(data);
  if (!out) {
    log::Errorf("Failed to execute Consul Catalog custom frontend rule template: %v",
                out.error().Message());
    return "";
  }
  return std::move(*out);
}

// Maps segment labels onto plain frontend labels, so that the readers of frontend labels work on
// them unchanged: korvane.frontends.admin.rule becomes korvane.frontend.rule in the segment admin.
// Labels outside the path are not carried over. The set makes the names unique and sorted, and no
// match gives an empty list.
std::vector<frontendSegment> getSegments(std::string_view path, std::string_view prefix,
                                         const label::Labels& tree) {
  std::string start = std::string(path) + ".";
  std::set<std::string, std::less<>> names;
  for (const auto& [key, _] : tree) {
    if (key.starts_with(start)) {
      std::string_view rest = std::string_view(key).substr(start.size());
      // Without a further dot, find gives npos and the whole rest is the name.
      names.emplace(rest.substr(0, rest.find('.')));
    }
  }
  std::vector<frontendSegment> out;
  for (const auto& name : names) {
    frontendSegment segment{name, {}};
    std::string own = start + name;
    for (const auto& [key, value] : tree) {
      if (key.starts_with(own)) {
        segment.Labels.insert_or_assign(std::string(prefix) + "frontend" + key.substr(own.size()),
                                        value);
      }
    }
    out.push_back(std::move(segment));
  }
  return out;
}

std::vector<serviceUpdate> Provider::generateFrontends(const serviceUpdate& service) const {
  std::vector<serviceUpdate> frontends;
  // The plain frontend comes first and keeps all labels. Both kinds carry the service as their
  // parent, from which getServiceBackendName derives the one backend they share.
  frontends.push_back(serviceUpdate{service.ServiceName, service.ServiceName, service.Attributes,
                                    service.KorvaneLabels});
  for (auto& segment : getSegments(std::string(label::kPrefix) + "frontends", label::kPrefix,
                                   service.KorvaneLabels)) {
    frontends.push_back(serviceUpdate{service.ServiceName + "-" + segment.Name, service.ServiceName,
                                      service.Attributes, std::move(segment.Labels)});
  }
  return frontends;
}

bool nodeSorter(const ServiceEntry& a, const ServiceEntry& b) {
  std::string an = base::strings::ToLower(a.Service.Service);
  std::string bn = base::strings::ToLower(b.Service.Service);
  if (an != bn) {
    return an < bn;
  }
  if (a.Service.Address != b.Service.Address) {
    return a.Service.Address < b.Service.Address;
  }
  if (a.Node.Address != b.Node.Address) {
    return a.Node.Address < b.Node.Address;
  }
  return a.Service.Port < b.Service.Port;
}

// Must lower-case as getServiceBackendName does, or instances and frontends would name different
// backends.
std::string getNodeBackendName(const ServiceEntry& node) {
  return base::strings::ToLower(node.Service.Service);
}

std::string getServiceBackendName(const serviceUpdate& service) {
  return base::strings::ToLower(service.ParentServiceName.empty() ? service.ServiceName
                                                                  : service.ParentServiceName);
}

std::string getBackendAddress(const ServiceEntry& node) {
  return node.Service.Address.empty() ? node.Node.Address : node.Service.Address;
}

// The digest covers name, service address, port and tags, joined without separators, so a changed
// tag renames the server. The node's address is not part of it: two nodes with the same empty
// service address, port and tags differ by the index alone.
std::string getServerName(const ServiceEntry& node, int64_t index) {
  std::string input =
      node.Service.Service + node.Service.Address + std::to_string(node.Service.Port);
  for (const auto& tag : node.Service.Tags) {
    input += tag;
  }
  std::string digest = base::base64::URLEncoding.EncodeToString(base::Sha1(input));
  return Normalize(node.Service.Service + "-" + std::to_string(index) + "-" + digest);
}

std::optional<types::CircuitBreaker> getCircuitBreaker(label::Labels labels) {
  // The move comes first so that the reader finds a deprecated value under the current label.
  MoveDeprecated(labels, label::kBackendCircuitBreakerDeprecated,
                 label::kBackendCircuitBreakerExpression);
  return label::GetCircuitBreaker(labels);
}

std::optional<types::LoadBalancer> getLoadBalancer(label::Labels labels) {
  MoveDeprecated(labels, label::kBackendLoadBalancer, label::kBackendLoadBalancerMethod);
  return label::GetLoadBalancer(labels);
}

tmpl::FuncMap Provider::funcMap() const {
  // Comes first, since the assignments below replace shared functions of the same name.
  tmpl::FuncMap m = layout::SectionFunctions();
  AddTagFunctions(*this, m);
  m["getNodeBackendName"] = OfEntry<std::string>(getNodeBackendName);
  m["getServiceBackendName"] = OfUpdate(getServiceBackendName);
  m["getBackendAddress"] = OfEntry<std::string>(getBackendAddress);
  m["getServerName"] =
      tmpl::Func([](tmpl::ObjectPtr o, int64_t index) -> base::Result<std::string> {
        auto e = EntryOf(o);
        if (!e) {
          return e.error();
        }
        return getServerName(**e, index);
      });
  m["getCircuitBreaker"] = OfLabels(&getCircuitBreaker);
  m["getLoadBalancer"] = OfLabels(&getLoadBalancer);
  // This function and getFrontendRule hold the provider's address, so the map must not outlive the
  // provider.
  m["getServer"] = OfEntry<types::Server>([this](const ServiceEntry& e) { return getServer(e); });
  m["getFrontendRule"] = OfUpdate([this](const serviceUpdate& u) { return getFrontendRule(u); });
  auto basic = label::GetFuncSliceString(label::kFrontendAuthBasic);
  m["getBasicAuth"] = tmpl::Func([basic](const tmpl::Value& labels) -> base::Result<tmpl::Value> {
    auto l = layout::LabelsOf(labels);
    if (!l) {
      return l.error();
    }
    return tmplreflect::Own(basic(*l));
  });
  // A second name for the shared function, which SectionFunctions must have added by now.
  m["getFrontEndEntryPoints"] = m["getEntryPoints"];
  return m;
}

std::optional<types::Configuration> Provider::buildConfiguration(
    const std::vector<catalogUpdate>& catalog) const {
  // Any value other than 1 selects version 2.
  if (TemplateVersion == 1) {
    return buildConfigurationV1(catalog);
  }
  return buildConfigurationV2(catalog);
}

std::optional<types::Configuration> Provider::buildConfigurationV2(
    const std::vector<catalogUpdate>& catalog) const {
  tmpl::FuncMap funcs = funcMap();
  std::vector<serviceUpdate> services;
  // Points into the caller's catalog, which therefore has to stay unchanged until the rendering is
  // done.
  std::vector<const ServiceEntry*> nodes;
  for (const auto& update : catalog) {
    // Without instances the backend would have no server, so the service gets neither backend nor
    // frontends.
    if (update.Nodes.empty()) {
      continue;
    }
    for (auto& f : generateFrontends(update.Service)) {
      services.push_back(std::move(f));
    }
    for (const auto& n : update.Nodes) {
      nodes.push_back(&n);
    }
  }
  tmpl::Value data = views::TemplateData(services, std::move(nodes));
  auto configuration = layout::GetConfiguration(*this, kTemplate, funcs, data);
  // The caller gets nothing instead of a partial configuration, for instance when a tag value
  // breaks the rendered document.
  if (!configuration) {
    log::WithError(configuration.error()).Error("Failed to create config");
    return std::nullopt;
  }
  return std::move(*configuration);
}

}  // namespace korvane::provider::consulcatalog
