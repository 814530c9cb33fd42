// The deprecated version-1 configuration of the ECS instances: groups by "korvane.backend" or
// name, the Docker labels of each container definition read directly, no segments and no
// constraints, its own function map and the stored "templates/ecs-v1.tmpl".
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "korvane/log/log.h"
#include "korvane/provider/ecs/provider.h"
#include "korvane/provider/ecs/view.h"
#include "korvane/provider/label/keys.h"
#include "korvane/provider/layout/layout.h"
#include "platform/base/strconv.h"
#include "platform/base/strings.h"
#include "platform/tmplreflect/tmplreflect.h"
#include "varsk/parse/parse.h"

namespace korvane::provider::ecs {
namespace {

// Builds the old-format configuration: instances that pass filterInstanceV1 are grouped by
// getGroupNameV1 and rendered with the functions from funcMapV1. Label access in those functions
// goes mostly through stringValue and the typed readers built on it. Functions made with
// onInstance read the instance they are given, while those made with onFirst read the first
// instance of a group, so input order decides backend-wide options. The instance views, getPort
// and addressedAndEnabled come from the version-2 code, and a change to them affects both formats.
constexpr std::string_view kTemplateV1 = "templates/ecs-v1.tmpl";

// The readers over one instance's labels; none of them logs, and a label without a value
// counts as absent.
std::string stringValue(const ecsInstance& d, std::string_view key, std::string_view defaultValue) {
  return label::GetStringValue(d.KorvaneLabels, key, defaultValue);
}

// A value ParseBool rejects gives the default silently, just like a missing label.
bool boolValue(const ecsInstance& d, std::string_view key, bool defaultValue) {
  auto v = varsk::parse::ParseBool(stringValue(d, key, ""));
  return v ? *v : defaultValue;
}

// The default applies when parsing fails, not when the number is zero: "0" stays 0.
int64_t intValue(const ecsInstance& d, std::string_view key, int64_t defaultValue) {
  auto v = base::Atoi(stringValue(d, key, ""));
  return v ? *v : defaultValue;
}

// The label is split at commas and the pieces are trimmed, so "a, b" gives "a" and "b".
reflect::List<std::string> sliceValue(const ecsInstance& d, std::string_view key) {
  auto pieces = label::SplitAndTrimString(stringValue(d, key, ""), ",");
  return reflect::List<std::string>(pieces.begin(), pieces.end());
}

// The reader's return type selects the overload. Readers should return exactly one of these types:
// a string literal would pick the bool overload, since pointer-to-bool conversion ranks above
// building a std::string, and a plain int would be ambiguous.
tmpl::Value asValue(std::string v) { return tmpl::Value(std::move(v)); }
tmpl::Value asValue(bool v) { return tmpl::Value(v); }
tmpl::Value asValue(int64_t v) { return tmpl::Value(v); }
tmpl::Value asValue(reflect::List<std::string> v) { return tmplreflect::Own(std::move(v)); }

// A template function of one instance.
template <class F>
tmpl::Function onInstance(F read) {
  // For readers that cannot fail; one that may return an error has to use layout::OfRecord
  // directly, as getPort does below.
  return layout::OfRecord(
      instanceOf, [read = std::move(read)](const ecsInstance& d) -> base::Result<tmpl::Value> {
        return asValue(read(d));
      });
}

// A template function of a group's list that reads its first instance; an empty list gives
// `empty`.
template <class F, class T>
tmpl::Function onFirst(F read, T empty) {
  // A list holding anything other than instances is an error, whereas an empty list is a normal
  // input with its own answer.
  return tmpl::Func(
      [read = std::move(read), empty](const tmpl::Value& list) -> base::Result<tmpl::Value> {
        auto instances = instancesOf(list);
        if (!instances) {
          return instances.error();
        }
        // Has to come before front(), which must not be called on an empty list.
        if (instances->empty()) {
          return asValue(empty);
        }
        return asValue(read(*instances->front()));
      });
}

// The default is used in two places: when the first instance lacks the label, and when the group
// is empty. Key and default are copied into strings because the returned function outlives the
// views passed in.
tmpl::Function firstString(std::string_view key, std::string_view defaultValue) {
  return onFirst([key = std::string(key), defaultValue = std::string(defaultValue)](
                     const ecsInstance& d) { return stringValue(d, key, defaultValue); },
                 std::string(defaultValue));
}

// Only the group's first instance is consulted. The warning depends on the label having any value,
// so "false" also triggers it, and it is repeated on each call.
bool getStickyV1(const std::vector<const ecsInstance*>& instances) {
  if (instances.empty()) {
    return false;
  }
  const ecsInstance& first = *instances.front();
  if (!stringValue(first, label::kBackendLoadBalancerSticky, "").empty()) {
    log::Warnf("Deprecated configuration found: %s. Please use %s.",
               label::kBackendLoadBalancerSticky, label::kBackendLoadBalancerStickiness);
  }
  return boolValue(first, label::kBackendLoadBalancerSticky, false);
}

}  // namespace

// The name is used as written, without the normalising that getBackendName applies, so
// "Shared_Name" stays the group's key.
std::string getGroupNameV1(const ecsInstance& instance) {
  return stringValue(instance, label::kBackend, instance.Name);
}

// Keeps the first instance per group name in input order. Called with the list of a single group,
// it returns just one instance, which yields one frontend.
std::vector<const ecsInstance*> filterFrontendsV1(
    const std::vector<const ecsInstance*>& instances) {
  std::vector<const ecsInstance*> kept;
  std::set<std::string, std::less<>> seen;
  for (const ecsInstance* instance : instances) {
    if (seen.insert(getGroupNameV1(*instance)).second) {
      kept.push_back(instance);
    }
  }
  return kept;
}

std::string LiveProvider::getFrontendRuleV1(const ecsInstance& instance) const {
  std::string host = base::strings::ToLower(instance.Name);
  std::replace(host.begin(), host.end(), '_', '-');
  // The default is built before the label is looked up. Within it, a domain label takes precedence
  // over the provider's Domain: instance "Web_App" with domain "ecs.local" gives
  // "Host:web-app.ecs.local".
  return stringValue(instance, label::kFrontendRule,
                     "Host:" + host + "." + stringValue(instance, label::kDomain, Domain));
}

tmpl::FuncMap LiveProvider::funcMapV1() const {
  // This helper and the next three build per-instance functions from a label key. Each copies its
  // key into the function, since the function is called later, when the template runs.
  auto string = [](std::string_view key, std::string_view defaultValue) {
    return onInstance([key = std::string(key), defaultValue = std::string(defaultValue)](
                          const ecsInstance& d) { return stringValue(d, key, defaultValue); });
  };
  auto boolean = [](std::string_view key, bool defaultValue) {
    return onInstance([key = std::string(key), defaultValue](const ecsInstance& d) {
      return boolValue(d, key, defaultValue);
    });
  };
  auto integer = [](std::string_view key, int64_t defaultValue) {
    return onInstance([key = std::string(key), defaultValue](const ecsInstance& d) {
      return intValue(d, key, defaultValue);
    });
  };
  auto list = [](std::string_view key) {
    return onInstance(
        [key = std::string(key)](const ecsInstance& d) { return sliceValue(d, key); });
  };
  tmpl::FuncMap m;
  m["getHost"] = onInstance(getHost);
  // getPort may fail, and its error has to reach the template, so this bypasses onInstance, whose
  // readers return plain values.
  m["getPort"] =
      layout::OfRecord(instanceOf, [](const ecsInstance& d) -> base::Result<tmpl::Value> {
        auto port = getPort(d);
        if (!port) {
          return port.error();
        }
        return tmpl::Value(std::move(*port));
      });
  m["getProtocol"] = string(label::kProtocol, label::kDefaultProtocol);
  m["getWeight"] = integer(label::kWeight, label::kDefaultWeight);
  // Options of the backend as a whole take the group's list and go through firstString or onFirst;
  // protocol and weight take one instance, as they belong to a server.
  m["getLoadBalancerMethod"] =
      firstString(label::kBackendLoadBalancerMethod, label::kDefaultBackendLoadBalancerMethod);
  m["getLoadBalancerSticky"] = tmpl::Func([](const tmpl::Value& list) -> base::Result<bool> {
    auto instances = instancesOf(list);
    if (!instances) {
      return instances.error();
    }
    return getStickyV1(*instances);
  });
  m["hasStickinessLabel"] = onFirst(
      [](const ecsInstance& d) {
        return boolValue(d, label::kBackendLoadBalancerStickiness, false);
      },
      false);
  m["getStickinessCookieName"] = firstString(label::kBackendLoadBalancerStickinessCookieName, "");
  // A health check counts as configured only if its path label has a value; an interval label
  // alone leaves this false.
  m["hasHealthCheckLabels"] = onFirst(
      [](const ecsInstance& d) {
        return !stringValue(d, label::kBackendHealthCheckPath, "").empty();
      },
      false);
  m["getHealthCheckPath"] = firstString(label::kBackendHealthCheckPath, "");
  m["getHealthCheckInterval"] = firstString(label::kBackendHealthCheckInterval, "");
  // Uses the same wrapper as version 2 with another filter, so the kept values are again the
  // template's own.
  m["filterFrontends"] = frontendFilter(filterFrontendsV1);
  // Captures the provider, as the rule may need its Domain, so the map must not outlive the
  // provider.
  m["getFrontendRule"] = onInstance([this](const ecsInstance& d) { return getFrontendRuleV1(d); });
  m["getPassHostHeader"] =
      boolean(label::kFrontendPassHostHeader, label::kDefaultFrontendPassHostHeader);
  m["getPassTLSCert"] = boolean(label::kFrontendPassTLSCert, label::kDefaultFrontendPassTLSCert);
  m["getPriority"] = integer(label::kFrontendPriority, label::kDefaultFrontendPriority);
  m["getBasicAuth"] = list(label::kFrontendAuthBasic);
  m["getEntryPoints"] = list(label::kFrontendEntryPoints);
  return m;
}

// An instance without mapped ports passes the first check if its port label has any text, even
// "http"; getPort then fails during rendering, which is where such a label is reported.
bool LiveProvider::filterInstanceV1(const ecsInstance& instance) const {
  if (instance.machine.ports.empty() && stringValue(instance, label::kPort, "").empty()) {
    log::Debugf("Filtering ecs instance without port %s (%s)", instance.Name, instance.ID);
    return false;
  }
  if (base::strings::ToLower(instance.machine.state) != "running") {
    log::Debugf("Filtering ecs instance in an incorrect state %s (%s) (state = %s)", instance.Name,
                instance.ID, instance.machine.state);
    return false;
  }
  return addressedAndEnabled(instance);
}

base::Result<types::Configuration> LiveProvider::buildConfigurationV1(
    const std::vector<ecsInstance>& instances) const {
  std::map<std::string, tmpl::List, std::less<>> services;
  for (const auto& instance : instances) {
    if (filterInstanceV1(instance)) {
      // The view shares ownership of its instance, so it gets a copy rather than a pointer into
      // the caller's vector. Groups appear only once an instance has passed the filter, so none is
      // empty.
      services[getGroupNameV1(instance)].push_back(
          instanceView(std::make_shared<const ecsInstance>(instance)));
    }
  }
  std::map<std::string, tmpl::Value, std::less<>> serviceValues;
  // The lists are moved into the values, so services must not be read after this loop.
  for (auto& [name, list] : services) {
    serviceValues.emplace(name, tmpl::Value(std::move(list)));
  }
  tmpl::Value data =
      tmpl::NewRecord("struct", {{"Services", tmpl::NewMap(std::move(serviceValues))}});
  // The function map is a temporary that lives until this call has returned, which covers the
  // rendering done inside it.
  return GetConfiguration(*this, kTemplateV1, funcMapV1(), data);
}

}  // namespace korvane::provider::ecs
