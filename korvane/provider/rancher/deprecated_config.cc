// The deprecated version-1 configuration of the Rancher services: the labels of the whole
// service, no segments, its own function map and the stored "templates/rancher-v1.tmpl".
#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

#include "korvane/log/log.h"
#include "korvane/provider/label/keys.h"
#include "korvane/provider/layout/layout.h"
#include "korvane/provider/provider.h"
#include "korvane/provider/rancher/provider.h"
#include "korvane/provider/rancher/view.h"
#include "platform/base/strings.h"
#include "platform/tmplreflect/tmplreflect.h"

namespace korvane::provider::rancher {
namespace {

// Turns service records into the version-1 configuration by rendering a stored template. Services
// that pass the filter are wrapped in views and stored under their normalized frontend and backend
// names, and the template then reads their labels through the functions of funcMapV1. The helpers
// that compute the map keys also serve the template as functions, so both sides derive the same
// names. One of those functions captures the provider itself, so the function map must not outlive
// it.
constexpr std::string_view kTemplateV1 = "templates/rancher-v1.tmpl";

// These overloads let onLabels wrap whatever type a reader returns. A reader must return one of
// these types: a const char* would convert to bool before std::string and give the template a
// truth value instead of text.
tmpl::Value asValue(std::string v) { return tmpl::Value(std::move(v)); }
tmpl::Value asValue(bool v) { return tmpl::Value(v); }
tmpl::Value asValue(int64_t v) { return tmpl::Value(v); }
tmpl::Value asValue(int32_t v) { return tmpl::Value(v); }
// The list is a temporary of the reader, so it is moved into a value that owns it.
tmpl::Value asValue(reflect::List<std::string> v) { return tmplreflect::Own(std::move(v)); }

// A template function of one record, reading its labels with `read`.
template <class F>
tmpl::Function onLabels(F read) {
  // The reader is moved into the closure because the function is called during rendering, long
  // after onLabels has returned.
  return layout::OfRecord(
      recordOf, [read = std::move(read)](const rancherData& d) -> base::Result<tmpl::Value> {
        return asValue(read(d));
      });
}

tmpl::Function stringV1(std::string_view key, std::string_view defaultValue) {
  return onLabels(
      [f = label::GetFuncString(key, defaultValue)](const rancherData& d) { return f(d.Labels); });
}
// The key is copied into a std::string, since the closure outlives this call and a captured
// string_view would depend on the caller's storage.
tmpl::Function boolV1(std::string_view key, bool defaultValue) {
  return onLabels([key = std::string(key), defaultValue](const rancherData& d) {
    return label::GetBoolValue(d.Labels, key, defaultValue);
  });
}
tmpl::Function intV1(std::string_view key, int32_t defaultValue) {
  return onLabels([key = std::string(key), defaultValue](const rancherData& d) {
    return label::GetIntValue(d.Labels, key, defaultValue);
  });
}
tmpl::Function int64V1(std::string_view key, int64_t defaultValue) {
  return onLabels([key = std::string(key), defaultValue](const rancherData& d) {
    return label::GetInt64Value(d.Labels, key, defaultValue);
  });
}
tmpl::Function sliceStringV1(std::string_view key) {
  return onLabels([key = std::string(key)](const rancherData& d) {
    return label::GetSliceStringValue(d.Labels, key);
  });
}

// A label that is present but empty counts as absent, so "korvane.port" set to "" is treated like
// no port label.
bool hasLabel(const rancherData& d, std::string_view key) {
  return !label::GetStringValue(d.Labels, key, "").empty();
}

tmpl::Function hasV1(std::string_view key) {
  return onLabels([key = std::string(key)](const rancherData& d) { return hasLabel(d, key); });
}

// One of the four labels is enough. With just a stickiness label set, the method falls back to its
// default.
bool hasLoadBalancerLabel(const rancherData& d) {
  return hasLabel(d, label::kBackendLoadBalancerMethod) ||
         hasLabel(d, label::kBackendLoadBalancerSticky) ||
         hasLabel(d, label::kBackendLoadBalancerStickiness) ||
         hasLabel(d, label::kBackendLoadBalancerStickinessCookieName);
}

// Both labels are required: an amount of 10 without an extractor function gives false, even though
// getMaxConnExtractorFunc has a default.
bool hasMaxConnLabels(const rancherData& d) {
  return hasLabel(d, label::kBackendMaxConnAmount) &&
         hasLabel(d, label::kBackendMaxConnExtractorFunc);
}

// An entry point is enough on its own, while a regex needs its replacement and vice versa.
bool hasRedirect(const rancherData& d) {
  return hasLabel(d, label::kFrontendRedirectEntryPoint) ||
         (hasLabel(d, label::kFrontendRedirectRegex) &&
          hasLabel(d, label::kFrontendRedirectReplacement));
}

bool getStickyV1(const rancherData& d) {
  // The warning depends on the label being non-empty, not on its value, so "false" is also
  // reported before false is returned.
  if (hasLabel(d, label::kBackendLoadBalancerSticky)) {
    log::Warnf("Deprecated configuration found: %s. Please use %s.",
               label::kBackendLoadBalancerSticky, label::kBackendLoadBalancerStickiness);
  }
  return label::GetBoolValue(d.Labels, label::kBackendLoadBalancerSticky, false);
}

}  // namespace

// Falls back to the service name, so "Web/Shop" becomes "Web-Shop" with its case kept. The
// "backend-" prefix is not added here.
std::string getBackendNameV1(const rancherData& service) {
  return Normalize(label::GetStringValue(service.Labels, label::kBackend, service.Name));
}

// Without a rule label, "Web/Shop" and the domain "example.org" give "Host:web.shop.example.org".
// The dot before the domain is added unconditionally, so an empty domain gives "Host:web.shop.".
// The provider's domain is used here, not the service's domain label.
std::string Provider::getFrontendRuleV1(const rancherData& service) const {
  std::string host = base::strings::ToLower(service.Name);
  std::replace(host.begin(), host.end(), '/', '.');
  return label::GetStringValue(service.Labels, label::kFrontendRule, "Host:" + host + "." + Domain);
}

// The name comes from the rule, so two services with the same rule share one frontend key.
std::string Provider::getFrontendNameV1(const rancherData& service) const {
  return Normalize(getFrontendRuleV1(service));
}

// The keys are the names by which the template calls these functions, so renaming one means
// changing the template too.
tmpl::FuncMap Provider::funcMapV1() const {
  return {
      {"getDomain", stringV1(label::kDomain, Domain)},
      {"getPort", stringV1(label::kPort, "")},
      {"getProtocol", stringV1(label::kProtocol, label::kDefaultProtocol)},
      {"getWeight", intV1(label::kWeight, label::kDefaultWeight)},
      {"hasCircuitBreakerLabel", hasV1(label::kBackendCircuitBreakerExpression)},
      {"getCircuitBreakerExpression", stringV1(label::kBackendCircuitBreakerExpression,
                                               label::kDefaultBackendCircuitBreakerExpression)},
      {"hasLoadBalancerLabel", onLabels(hasLoadBalancerLabel)},
      {"getLoadBalancerMethod",
       stringV1(label::kBackendLoadBalancerMethod, label::kDefaultBackendLoadBalancerMethod)},
      {"hasMaxConnLabels", onLabels(hasMaxConnLabels)},
      {"getMaxConnAmount", int64V1(label::kBackendMaxConnAmount, 0)},
      {"getMaxConnExtractorFunc",
       stringV1(label::kBackendMaxConnExtractorFunc, label::kDefaultBackendMaxConnExtractorFunc)},
      {"getSticky", onLabels(getStickyV1)},
      {"hasStickinessLabel", hasV1(label::kBackendLoadBalancerStickiness)},
      {"getStickinessCookieName", stringV1(label::kBackendLoadBalancerStickinessCookieName, "")},
      {"getBackend", onLabels(getBackendNameV1)},
      {"getFrontendRule", onLabels([this](const rancherData& d) { return getFrontendRuleV1(d); })},
      {"getPriority", intV1(label::kFrontendPriority, label::kDefaultFrontendPriority)},
      {"getPassHostHeader",
       boolV1(label::kFrontendPassHostHeader, label::kDefaultFrontendPassHostHeader)},
      {"getEntryPoints", sliceStringV1(label::kFrontendEntryPoints)},
      {"getBasicAuth", sliceStringV1(label::kFrontendAuthBasic)},
      {"hasRedirect", onLabels(hasRedirect)},
      {"getRedirectEntryPoint", stringV1(label::kFrontendRedirectEntryPoint, "")},
      {"getRedirectRegex", stringV1(label::kFrontendRedirectRegex, "")},
      {"getRedirectReplacement", stringV1(label::kFrontendRedirectReplacement, "")},
  };
}

// The port is checked for presence but not parsed, so "eighty" passes here and a bad value shows
// up later, when the configuration is made.
bool Provider::serviceFilterV1(const rancherData& service) const {
  if (!hasLabel(service, label::kPort)) {
    log::Debugf("Filtering service %s without korvane.port label", service.Name);
    return false;
  }
  return exposedService(service);
}

std::optional<types::Configuration> Provider::buildConfigurationV1(
    const std::vector<rancherData>& services) const {
  tmpl::FuncMap funcs = funcMapV1();
  std::map<std::string, tmpl::Value, std::less<>> frontends;
  std::map<std::string, tmpl::Value, std::less<>> backends;
  for (const auto& service : services) {
    if (!serviceFilterV1(service)) {
      continue;
    }
    // The record is copied into shared storage and the same view goes into both maps, so the views
    // do not depend on the caller's vector.
    tmpl::Value view = recordView(std::make_shared<const rancherData>(service));
    // The last service stored under a name wins, separately in each map. Two services with
    // different rules and the backend label "x" leave two frontends and one backend, the latter
    // built from the second service.
    frontends.insert_or_assign(getFrontendNameV1(service), view);
    backends.insert_or_assign(getBackendNameV1(service), view);
  }
  tmpl::Value data = tmpl::NewRecord("struct", {{"Frontends", tmpl::NewMap(std::move(frontends))},
                                                {"Backends", tmpl::NewMap(std::move(backends))},
                                                {"Domain", Domain}});
  // All services are rendered as one document, so a single unusable label value leaves no
  // configuration for any of them. The error is logged here and the caller gets nullopt, which
  // differs from a configuration that is merely empty.
  auto configuration = GetConfiguration(*this, kTemplateV1, funcs, data);
  if (!configuration) {
    log::Errorf("%s", configuration.error().Message());
    return std::nullopt;
  }
  return std::move(*configuration);
}

}  // namespace korvane::provider::rancher
