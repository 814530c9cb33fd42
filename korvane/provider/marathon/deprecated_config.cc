// The deprecated version-1 configuration of the Marathon applications: named services from the
// "korvane.<service>.<property>" labels, each its own backend and frontend, backend options
// from the application's labels, written by "templates/marathon-v1.tmpl" (or the operator's
// file).
#include <cctype>
#include <limits>
#include <memory>
#include <utility>

#include "korvane/log/log.h"
#include "korvane/provider/label/keys.h"
#include "korvane/provider/label/label.h"
#include "korvane/provider/label/segment.h"
#include "korvane/provider/marathon/provider.h"
#include "korvane/provider/provider.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/clients/marathon/marathon.h"
#include "platform/tmplreflect/tmplreflect.h"

namespace korvane::provider::marathon {
namespace {

// Turns Marathon applications into a configuration by rendering a template whose functions read
// application labels. buildConfigurationV1 filters the applications and their tasks, wraps what is
// left as template values and passes them with funcMapV1 to GetConfiguration. The template calls
// back with an application, and often a service name, and the answer is worked out from the labels
// at that moment. An empty service name stands for the application as a whole, and getLabelsV1
// hides that difference from the readers of service properties. Some functions capture the
// provider, so it must outlive the rendering.
constexpr std::string_view kTemplateV1 = "templates/marathon-v1.tmpl";
constexpr std::string_view kHAProxyVHost = "HAPROXY_0_VHOST";

// Returns a reference, so the result is good for as long as the application. An application
// without labels gets the shared static empty map, which spares callers a null check.
const label::Labels& AppLabels(const Application& app) {
  static const label::Labels kNone;
  return app.Labels ? *app.Labels : kNone;
}

// Gives a bare pointer into the data held by the template value. It extends no lifetime, so the
// wrappers below use it within the same call.
base::Result<const Application*> AppOf(const tmpl::Value& v) {
  auto d = nativeApp(v);
  if (!d) {
    return d.error();
  }
  return (*d)->App.get();
}

// A function of the application: f(application).
template <class F>
tmpl::Function OfApp(F f) {
  // The number passed last but one is the argument count. args[0] is read with no length check, so
  // the count must match the indexes used in the body.
  return tmpl::Function(
      [f = std::move(f)](std::span<const tmpl::Value> args) -> base::Result<tmpl::Value> {
        auto app = AppOf(args[0]);
        if (!app) {
          return app.error();
        }
        // Here f returns a plain value and cannot report an error, while the f given to OfService
        // returns a Result and can.
        return tmpl::Value(f(**app));
      },
      1, false);
}

// A function of the application and a service name: f(application, name).
template <class F>
tmpl::Function OfService(F f) {
  // A wrong argument type comes back as an error to the template engine before f runs, so f can
  // rely on a valid application and a string name.
  return tmpl::Function(
      [f = std::move(f)](std::span<const tmpl::Value> args) -> base::Result<tmpl::Value> {
        auto app = AppOf(args[0]);
        if (!app) {
          return app.error();
        }
        if (!args[1].IsString()) {
          return tmpl::convert::WrongType(args[1], "string");
        }
        return f(**app, args[1].Str());
      },
      2, false);
}

// The readers of one service key (the "korvane." form of a property) or one application key.
tmpl::Function ServiceString(std::string_view key, std::string defaultValue) {
  // The key is captured as a view, so it must refer to storage that outlives the function map, as
  // the label constants do. The default is captured as an owned string because it may come from a
  // temporary or a provider setting.
  return OfService([key, defaultValue](const Application& app,
                                       std::string_view service) -> base::Result<tmpl::Value> {
    return tmpl::Value(label::GetStringValue(getLabelsV1(app, service), key, defaultValue));
  });
}
tmpl::Function ServiceBool(std::string_view key, bool defaultValue) {
  return OfService([key, defaultValue](const Application& app,
                                       std::string_view service) -> base::Result<tmpl::Value> {
    return tmpl::Value(label::GetBoolValue(getLabelsV1(app, service), key, defaultValue));
  });
}
tmpl::Function ServiceInt(std::string_view key, int32_t defaultValue) {
  return OfService([key, defaultValue](const Application& app,
                                       std::string_view service) -> base::Result<tmpl::Value> {
    return tmpl::Value(label::GetIntValue(getLabelsV1(app, service), key, defaultValue));
  });
}
tmpl::Function ServiceList(std::string_view key) {
  return OfService(
      [key](const Application& app, std::string_view service) -> base::Result<tmpl::Value> {
        return tmplreflect::Own(label::GetSliceStringValue(getLabelsV1(app, service), key));
      });
}
// Reads the application's own labels and takes no service name, so a property read this way has
// one value for the application, whichever service is being rendered.
tmpl::Function AppString(std::string_view key, std::string defaultValue) {
  return OfApp([key, defaultValue](const Application& app) {
    return label::GetStringValue(AppLabels(app), key, defaultValue);
  });
}
// A label that is present but empty counts as missing, because the test is on the value and not on
// the key.
tmpl::Function AppHas(std::string_view key) {
  return OfApp([key](const Application& app) {
    return !label::GetStringValue(AppLabels(app), key, "").empty();
  });
}

// Stops at the first key with a non-empty value. Like AppHas, it treats an empty value as missing.
bool HasAny(const Application& app, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (!label::GetStringValue(AppLabels(app), key, "").empty()) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> getServiceNamesV1(const Application& app) {
  std::vector<std::string> names =
      label::GetSegmentNames(label::ExtractServiceProperties(AppLabels(app)));
  // Without named services the result is one empty name and not an empty list, so a loop over the
  // names still handles the application once.
  if (names.empty()) {
    names.emplace_back();
  }
  return names;
}

// Rewrites the labels of a named service to the form an unnamed one uses, so the same keys serve
// both. For the service "web", the label "korvane.web.port" comes back as "korvane.port". The
// application's own labels are not a fallback here: a property the service lacks stays missing,
// and an unknown service yields an empty map. The result is a copy, built anew on each call.
label::Labels getLabelsV1(const Application& app, std::string_view serviceName) {
  if (serviceName.empty()) {
    return AppLabels(app);
  }
  label::SegmentProperties services = label::ExtractServiceProperties(AppLabels(app));
  label::Labels labels;
  if (auto it = services.find(serviceName); it != services.end()) {
    for (const auto& [property, value] : it->second) {
      labels.emplace(std::string(label::kPrefix) + property, value);
    }
  }
  return labels;
}

std::string getBackendNameV1(const Application& app, std::string_view serviceName) {
  // An explicit backend label replaces both the application ID and the service suffix, so services
  // that carry the same label value share one backend name.
  std::string backend = label::GetStringValue(getLabelsV1(app, serviceName), label::kBackend, "");
  if (!backend.empty()) {
    return Normalize("backend" + backend);
  }
  return Normalize("backend" + app.ID + getSegmentNameSuffix(serviceName));
}

// Has no label override, unlike the backend name: the ID and suffix keep frontends distinct even
// where two services name the same backend.
std::string getFrontendNameV1(const Application& app, std::string_view serviceName) {
  return Normalize("frontend" + app.ID + getSegmentNameSuffix(serviceName));
}

// Used for log messages. Task "t1" of application "/shop" and service "web" reads "Marathon task
// t1 from application /shop (service: web)", and the bracketed part is left out for an empty name.
std::string identifierV1(const Application& app, const Task& task, std::string_view serviceName) {
  std::string id = base::Sprintf("Marathon task %s from application %s", task.ID, app.ID);
  if (!serviceName.empty()) {
    id += base::Sprintf(" (service: %s)", serviceName);
  }
  return id;
}

// The caller gets an empty string on failure and the cause goes to the log, so one bad port does
// not abort the whole rendering.
std::string getPortV1(const Task& task, const Application& app, std::string_view serviceName) {
  auto port = processPorts(app, task, getLabelsV1(app, serviceName));
  if (!port) {
    log::Errorf("Unable to process ports for %s: %s", identifierV1(app, task, serviceName),
                port.error());
    return "";
  }
  return std::to_string(*port);
}

// Reports and changes nothing: a task with a bad service is still kept by buildConfigurationV1.
// Each service is checked separately, so one with no usable port does not hide problems in the
// next.
void Provider::logIllegalServicesV1(const Task& task, const Application& app) const {
  for (const std::string& service : getServiceNamesV1(app)) {
    label::Labels labels = getLabelsV1(app, service);
    if (auto port = processPorts(app, task, labels); !port) {
      log::Warnf("%s has an illegal configuration: no proper port available",
                 identifierV1(app, task, service));
      continue;
    }
    // Reached once a port has been found, so this warns about an ambiguous setup that still works.
    if (!label::GetStringValue(labels, label::kPort, "").empty() &&
        !label::GetStringValue(labels, label::kPortIndex, "").empty()) {
      log::Warnf("%s has both port and port index specified; port will take precedence",
                 identifierV1(app, task, service));
    }
  }
}

// The first source that yields something wins: the service's own rule, then the HAProxy virtual
// host when compatibility is on, then a host name built from the application ID and the domain.
std::string Provider::getFrontendRuleV1(const Application& app,
                                        std::string_view serviceName) const {
  label::Labels labels = getLabelsV1(app, serviceName);
  if (auto rule = label::GetStringValue(labels, label::kFrontendRule, ""); !rule.empty()) {
    return rule;
  }
  if (MarathonLBCompatibility) {
    // Read from the application's labels because this key lies outside the "korvane." scheme, so
    // the labels of a named service would not contain it. Named services of one application
    // therefore get the same host here.
    if (auto vhost = label::GetStringValue(AppLabels(app), kHAProxyVHost, ""); !vhost.empty()) {
      return "Host:" + vhost;
    }
  }
  // The bare key "domain": a label of the application for the unnamed service (not
  // "korvane.domain"), a property of a named one.
  std::string domain = serviceName.empty() ? label::GetStringValue(labels, "domain", Domain)
                                           : label::GetStringValue(labels, label::kDomain, Domain);
  // The service name goes in front so that services of one application get different hosts. With
  // name "web", subdomain "shop" and domain "lan" the rule is "Host:web.shop.lan"; the unnamed
  // service gets "Host:shop.lan".
  if (!serviceName.empty()) {
    return "Host:" + base::strings::ToLower(Normalize(serviceName)) + "." + getSubDomain(app.ID) +
           "." + domain;
  }
  return "Host:" + getSubDomain(app.ID) + "." + domain;
}

std::string Provider::getBackendServerV1(const Task& task, const Application& app) const {
  // In these cases the task is addressed through the host it runs on, and the address choice below
  // is skipped.
  if (isHostMode(app) || ForceTaskHostname) {
    return task.Host;
  }
  // A view of the application (owning nothing) for the address choice.
  std::shared_ptr<const Application> view(std::shared_ptr<const Application>(), &app);
  // The aliasing constructor was given an empty owner, so this pointer keeps nothing alive. It
  // must not be stored beyond this call.
  auto host = getServerHost(task, appData{std::move(view), {}, "", {}});
  if (!host) {
    // The messages of the address choice, as sentences.
    std::string message = host.error().Message();
    if (!message.empty()) {
      // The cast to unsigned char is needed because toupper is undefined for negative char values.
      // The check above keeps an empty message from being indexed.
      message[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(message[0])));
    }
    log::Errorf("%s", message);
    return "";
  }
  return *host;
}

// Lists one server per task that has an address; a task whose host comes back empty is left out
// and the rest still go in.
reflect::Map<types::Server> Provider::getServersV1(const Application& app,
                                                   std::string_view serviceName) const {
  reflect::Map<types::Server> servers;
  label::Labels labels = getLabelsV1(app, serviceName);
  for (const Task& task : app.Tasks) {
    std::string host = getBackendServerV1(task, app);
    if (host.empty()) {
      continue;
    }
    std::string protocol = label::GetStringValue(labels, label::kProtocol, label::kDefaultProtocol);
    servers.insert_or_assign(
        Normalize("server-" + task.ID + getSegmentNameSuffix(serviceName)),
        types::Server{protocol + "://" + host + ":" + getPortV1(task, app, serviceName),
                      label::GetIntValue(labels, label::kWeight, label::kDefaultWeight)});
  }
  return servers;
}

// The map keys are the names templates call, including a file supplied by the operator, so
// renaming one breaks such templates. Argument order and count belong to the same contract.
tmpl::FuncMap Provider::funcMapV1() const {
  tmpl::FuncMap m;
  m["getBackend"] =
      OfService([](const Application& app, std::string_view s) -> base::Result<tmpl::Value> {
        return tmpl::Value(getBackendNameV1(app, s));
      });
  m["getDomain"] = ServiceString(label::kDomain, Domain);
  m["getSubDomain"] = tmpl::Func([this](std::string_view name) { return getSubDomain(name); });
  // Written out by hand because it takes a task first and the application second, a shape neither
  // OfApp nor OfService covers.
  m["getBackendServer"] = tmpl::Function(
      [this](std::span<const tmpl::Value> args) -> base::Result<tmpl::Value> {
        auto task = nativeTask(args[0]);
        if (!task) {
          return task.error();
        }
        auto app = AppOf(args[1]);
        if (!app) {
          return app.error();
        }
        return tmpl::Value(getBackendServerV1(**task, **app));
      },
      2, false);
  // Takes task, application and service name in that order. It needs no provider settings, so it
  // captures nothing.
  m["getPort"] = tmpl::Function(
      [](std::span<const tmpl::Value> args) -> base::Result<tmpl::Value> {
        auto task = nativeTask(args[0]);
        if (!task) {
          return task.error();
        }
        auto app = AppOf(args[1]);
        if (!app) {
          return app.error();
        }
        if (!args[2].IsString()) {
          return tmpl::convert::WrongType(args[2], "string");
        }
        return tmpl::Value(getPortV1(**task, **app, args[2].Str()));
      },
      3, false);
  m["getServers"] =
      OfService([this](const Application& app, std::string_view s) -> base::Result<tmpl::Value> {
        return tmplreflect::Own(getServersV1(app, s));
      });
  m["getWeight"] = ServiceInt(label::kWeight, label::kDefaultWeight);
  m["getProtocol"] = ServiceString(label::kProtocol, std::string(label::kDefaultProtocol));
  m["hasCircuitBreakerLabels"] = AppHas(label::kBackendCircuitBreakerExpression);
  m["getCircuitBreakerExpression"] =
      AppString(label::kBackendCircuitBreakerExpression,
                std::string(label::kDefaultBackendCircuitBreakerExpression));
  m["hasLoadBalancerLabels"] = OfApp([](const Application& app) {
    return HasAny(app, {label::kBackendLoadBalancerMethod, label::kBackendLoadBalancerSticky,
                        label::kBackendLoadBalancerStickiness});
  });
  m["getLoadBalancerMethod"] = AppString(label::kBackendLoadBalancerMethod,
                                         std::string(label::kDefaultBackendLoadBalancerMethod));
  // Logs the deprecation on each call with a non-empty label, even one set to false, and then
  // still honours the value.
  m["getSticky"] = OfApp([](const Application& app) {
    if (!label::GetStringValue(AppLabels(app), label::kBackendLoadBalancerSticky, "").empty()) {
      log::Warnf("Deprecated configuration found: %s. Please use %s.",
                 label::kBackendLoadBalancerSticky, label::kBackendLoadBalancerStickiness);
    }
    return label::GetBoolValue(AppLabels(app), label::kBackendLoadBalancerSticky, false);
  });
  m["hasStickinessLabel"] = AppHas(label::kBackendLoadBalancerStickiness);
  m["getStickinessCookieName"] = AppString(label::kBackendLoadBalancerStickinessCookieName, "");
  // Both labels are required, so an amount without an extractor function, or the reverse, counts
  // as no limit set.
  m["hasMaxConnLabels"] = OfApp([](const Application& app) {
    return !label::GetStringValue(AppLabels(app), label::kBackendMaxConnAmount, "").empty() &&
           !label::GetStringValue(AppLabels(app), label::kBackendMaxConnExtractorFunc, "").empty();
  });
  m["getMaxConnExtractorFunc"] = AppString(label::kBackendMaxConnExtractorFunc,
                                           std::string(label::kDefaultBackendMaxConnExtractorFunc));
  // A missing amount becomes the largest 64-bit value, which in practice means no limit.
  m["getMaxConnAmount"] = OfApp([](const Application& app) {
    return label::GetInt64Value(AppLabels(app), label::kBackendMaxConnAmount,
                                std::numeric_limits<int64_t>::max());
  });
  m["hasHealthCheckLabels"] = AppHas(label::kBackendHealthCheckPath);
  m["getHealthCheckPath"] = AppString(label::kBackendHealthCheckPath, "");
  m["getHealthCheckInterval"] = AppString(label::kBackendHealthCheckInterval, "");
  m["getServiceNames"] = OfApp(getServiceNamesV1);
  m["getServiceNameSuffix"] =
      tmpl::Func([](std::string_view name) { return getSegmentNameSuffix(name); });
  m["getPassHostHeader"] =
      ServiceBool(label::kFrontendPassHostHeader, label::kDefaultFrontendPassHostHeader);
  m["getPassTLSCert"] =
      ServiceBool(label::kFrontendPassTLSCert, label::kDefaultFrontendPassTLSCert);
  m["getPriority"] = ServiceInt(label::kFrontendPriority, label::kDefaultFrontendPriority);
  m["getEntryPoints"] = ServiceList(label::kFrontendEntryPoints);
  m["getFrontendRule"] =
      OfService([this](const Application& app, std::string_view s) -> base::Result<tmpl::Value> {
        return tmpl::Value(getFrontendRuleV1(app, s));
      });
  m["getFrontendName"] =
      OfService([](const Application& app, std::string_view s) -> base::Result<tmpl::Value> {
        return tmpl::Value(getFrontendNameV1(app, s));
      });
  m["getBasicAuth"] = ServiceList(label::kFrontendAuthBasic);
  // Serves the deprecated key as a plain list, while getWhiteList below reads the newer key and
  // adds the forwarded-for flag.
  m["getWhitelistSourceRange"] = ServiceList(label::kFrontendWhitelistSourceRangeDeprecated);
  m["getWhiteList"] =
      OfService([](const Application& app, std::string_view s) -> base::Result<tmpl::Value> {
        label::Labels labels = getLabelsV1(app, s);
        auto range = label::GetSliceStringValue(labels, label::kFrontendWhiteListSourceRange);
        // Without source ranges an empty value is returned, so the forwarded-for flag alone
        // creates no whitelist.
        if (range.empty()) {
          return tmpl::Value();
        }
        return tmplreflect::Own(types::WhiteList{
            std::move(range),
            label::GetBoolValue(labels, label::kFrontendWhiteListUseXForwardedFor, false)});
      });
  return m;
}

// Returns nullopt when rendering fails, which callers can tell apart from a configuration that is
// merely empty.
std::optional<types::Configuration> Provider::buildConfigurationV1(
    const std::vector<Application>& applications, const readinessChecker* readiness) const {
  tmpl::List kept;
  for (const auto& application : applications) {
    if (!applicationFilter(application)) {
      continue;
    }
    // Works on a copy because the input is const and its task list has to be narrowed. The filters
    // and the log check below still see the original application with its full list.
    auto app = std::make_shared<Application>(application);
    app->Tasks.clear();
    for (const auto& task : application.Tasks) {
      if (taskFilter(task, application, readiness)) {
        // Runs for tasks that passed the filter, so rejected ones cause no warnings.
        logIllegalServicesV1(task, application);
        app->Tasks.push_back(task);
      }
    }
    // An application stays in the list even if no task passed, in which case its task list is
    // empty. The view shares ownership of the copy, so the data lives on after this loop
    // iteration.
    kept.push_back(appView(std::make_shared<const appData>(appData{std::move(app), {}, "", {}})));
  }
  tmpl::Value data = tmpl::NewRecord(
      "struct", {{"Applications", tmpl::Value(std::move(kept))}, {"Domain", Domain}});
  auto configuration = GetConfiguration(*this, kTemplateV1, funcMapV1(), data);
  if (!configuration) {
    log::Errorf("Failed to render Marathon configuration template: %v", configuration.error());
    return std::nullopt;
  }
  return std::move(*configuration);
}

}  // namespace korvane::provider::marathon
