// The deprecated version-1 configuration of the Docker records: the filter, the grouping into
// frontends and backends, the 89-entry function map and the stored "templates/docker-v1.tmpl".
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "korvane/log/log.h"
#include "korvane/provider/docker/provider.h"
#include "korvane/provider/docker/view.h"
#include "korvane/provider/label/keys.h"
#include "korvane/provider/label/label.h"
#include "korvane/provider/layout/layout.h"
#include "platform/tmplreflect/tmplreflect.h"

namespace korvane::provider::docker {
namespace {

// Renders a stored template against a list of Docker records to get a configuration.
// buildConfigurationV1 sorts the kept records into named groups and passes them to render together
// with the functions from funcMapV1. Those functions come from small builders that bind a label
// key and a default now and read the labels only when the template calls them. onRecord serves
// functions that take a record alone, onService those that also take a service name, and in both
// asValue turns the C++ result into a template value. Settings are copied at binding time, so the
// functions do not refer back to the caller's provider.
constexpr std::string_view kTemplateV1 = "templates/docker-v1.tmpl";

// The return type of a reader selects the overload, and so the type the template sees. A reader
// must not return a bare const char*: C++ prefers the pointer-to-bool conversion over building a
// std::string, so the text would turn into true.
tmpl::Value asValue(std::string v) { return tmpl::Value(std::move(v)); }
tmpl::Value asValue(bool v) { return tmpl::Value(v); }
tmpl::Value asValue(int32_t v) { return tmpl::Value(v); }
tmpl::Value asValue(int64_t v) { return tmpl::Value(v); }
tmpl::Value asValue(std::vector<std::string> v) { return tmpl::Value(std::move(v)); }
tmpl::Value asValue(reflect::List<std::string> v) { return tmplreflect::Own(std::move(v)); }
tmpl::Value asValue(std::optional<std::map<std::string, std::string>> v) {
  if (!v) {
    // An empty optional becomes an empty template value, which keeps "no map" apart from a map
    // that is present but has no entries.
    return tmpl::Value();
  }
  return tmpl::NewStringMap(std::move(*v));
}

// A template function of one record.
template <class F>
tmpl::Function onRecord(F read) {
  // The reader is moved into the closure, because the function is called long after the builder
  // that made it has returned.
  return layout::OfRecord(
      recordOf, [read = std::move(read)](const dockerData& d) -> base::Result<tmpl::Value> {
        return asValue(read(d));
      });
}

// A template function of a record and one of its service names.
template <class F>
tmpl::Function onService(F read) {
  return tmpl::Func([read = std::move(read)](const tmpl::Value& v,
                                             std::string service) -> base::Result<tmpl::Value> {
    auto d = recordOf(v);
    if (!d) {
      // A first argument that is not a record ends the call with an error before the reader runs,
      // so readers can rely on a valid dockerData.
      return d.error();
    }
    // The closure owns the service string for the length of the call, which lets readers take it
    // as a string_view. They must not keep that view.
    return asValue(read(**d, service));
  });
}

tmpl::Function stringLabel(std::string key, std::string defaultValue) {
  return onRecord(
      [key = std::move(key), defaultValue = std::move(defaultValue)](const dockerData& d) {
        return label::GetStringValue(d.Labels, key, defaultValue);
      });
}
tmpl::Function boolLabel(std::string key, bool defaultValue) {
  return onRecord([key = std::move(key), defaultValue](const dockerData& d) {
    return label::GetBoolValue(d.Labels, key, defaultValue);
  });
}
tmpl::Function intLabel(std::string key, int32_t defaultValue) {
  return onRecord([key = std::move(key), defaultValue](const dockerData& d) {
    return label::GetIntValue(d.Labels, key, defaultValue);
  });
}
tmpl::Function int64Label(std::string key, int64_t defaultValue) {
  return onRecord([key = std::move(key), defaultValue](const dockerData& d) {
    return label::GetInt64Value(d.Labels, key, defaultValue);
  });
}
tmpl::Function sliceLabel(std::string key) {
  return onRecord([key = std::move(key)](const dockerData& d) {
    return label::GetSliceStringValue(d.Labels, key);
  });
}
tmpl::Function mapLabel(std::string key) {
  // Takes no default: the optional map that parseMapLabelV1 gives back carries the missing case,
  // and asValue maps it to an empty value.
  return onRecord([key = std::move(key)](const dockerData& d) { return parseMapLabelV1(d, key); });
}
tmpl::Function hasLabel(std::string key) {
  return onRecord([key = std::move(key)](const dockerData& d) {
    // Tests for a non-empty value, not for presence. With korvane.frontend.headers.frameDeny set
    // to "", the bound function returns false, just as if the label were absent.
    return !label::GetStringValue(d.Labels, key, "").empty();
  });
}

// The property is the part of the label after the service name, so "protocol" asked for service
// web means korvane.web.protocol. The lookup in v1::serviceString can fall back to the record's
// own label, and the default given here applies only after that.
tmpl::Function serviceString(std::string property, std::string defaultValue) {
  return onService([property = std::move(property), defaultValue = std::move(defaultValue)](
                       const dockerData& d, std::string_view service) {
    return v1::serviceString(d, service, property, defaultValue);
  });
}
tmpl::Function serviceBool(std::string property, bool defaultValue) {
  return onService([property = std::move(property), defaultValue](const dockerData& d,
                                                                  std::string_view service) {
    return v1::serviceBool(d, service, property, defaultValue);
  });
}
tmpl::Function serviceInt(std::string property, int32_t defaultValue) {
  return onService([property = std::move(property), defaultValue](const dockerData& d,
                                                                  std::string_view service) {
    return v1::serviceInt(d, service, property, defaultValue);
  });
}
// Has no default parameter, unlike the three builders above it; what a missing list yields is left
// to v1::serviceList.
tmpl::Function serviceList(std::string property) {
  return onService([property = std::move(property)](const dockerData& d, std::string_view service) {
    return v1::serviceList(d, service, property);
  });
}

// Decides which label builder headerGetter uses, and through it the type of the value in the
// template. Choosing kString for a boolean header would hand the template text, where "false" is a
// non-empty string.
enum class Kind { kMap, kList, kBool, kString, kInt64 };

// The header labels: "has" and "get" function names, key suffix, kind of value.
struct HeaderLabel {
  std::string_view name;
  std::string_view suffix;
  Kind kind;
};
// The 20 rows yield 40 functions. The first row gives hasRequestHeaders and getRequestHeaders,
// both reading korvane.frontend.headers.customRequestHeaders. Names must stay unique and match
// what the template calls, and a new row adds two to the function count that the test compares
// with 89.
constexpr HeaderLabel kHeaderLabels[] = {
    {"RequestHeaders", "customRequestHeaders", Kind::kMap},
    {"ResponseHeaders", "customResponseHeaders", Kind::kMap},
    {"AllowedHostsHeaders", "allowedHosts", Kind::kList},
    {"HostsProxyHeaders", "hostsProxyHeaders", Kind::kList},
    {"SSLRedirectHeaders", "SSLRedirect", Kind::kBool},
    {"SSLTemporaryRedirectHeaders", "SSLTemporaryRedirect", Kind::kBool},
    {"SSLHostHeaders", "SSLHost", Kind::kString},
    {"SSLProxyHeaders", "SSLProxyHeaders", Kind::kMap},
    {"STSSecondsHeaders", "STSSeconds", Kind::kInt64},
    {"STSIncludeSubdomainsHeaders", "STSIncludeSubdomains", Kind::kBool},
    {"STSPreloadHeaders", "STSPreload", Kind::kBool},
    {"ForceSTSHeaderHeaders", "forceSTSHeader", Kind::kBool},
    {"FrameDenyHeaders", "frameDeny", Kind::kBool},
    {"CustomFrameOptionsValueHeaders", "customFrameOptionsValue", Kind::kString},
    {"ContentTypeNosniffHeaders", "contentTypeNosniff", Kind::kBool},
    {"BrowserXSSFilterHeaders", "browserXSSFilter", Kind::kBool},
    {"ContentSecurityPolicyHeaders", "contentSecurityPolicy", Kind::kString},
    {"PublicKeyHeaders", "publicKey", Kind::kString},
    {"ReferrerPolicyHeaders", "referrerPolicy", Kind::kString},
    {"IsDevelopmentHeaders", "isDevelopment", Kind::kBool},
};

// Builds the full key and picks the reader for the row's kind, with false, "" or 0 as the value of
// a missing scalar label. The template can tell a missing label from one set to that value only
// through the matching "has" function.
tmpl::Function headerGetter(const HeaderLabel& h) {
  std::string key = "korvane.frontend.headers." + std::string(h.suffix);
  switch (h.kind) {
    case Kind::kMap:
      return mapLabel(key);
    case Kind::kList:
      return sliceLabel(key);
    case Kind::kBool:
      return boolLabel(key, false);
    case Kind::kString:
      return stringLabel(key, "");
    case Kind::kInt64:
      return int64Label(key, 0);
  }
  // The switch handles all five kinds and has no default, so a compiler can warn about a new one.
  // This return covers values outside the enumerators, where control would otherwise run off the
  // end of the function.
  return stringLabel(key, "");
}

}  // namespace

// Returns closures that own what they need: three share the copied provider, the address reader
// also holds its own copy of ctx, and getDomain takes the domain string itself. The map therefore
// stays usable after the caller's provider is gone, but does not notice later changes to it.
tmpl::FuncMap funcMapV1(const Provider& provider, const base::Context& ctx) {
  // The bound functions read a copy of the settings taken now.
  auto p = std::make_shared<const Provider>(provider);
  // The keys are the names by which the template calls in, so renaming one breaks templates that
  // use it. getBackend and getBackendName share one reader, as do getServiceBackend and
  // getServiceBackendName. Without its label, getMaxConnAmount yields the largest int64_t.
  tmpl::FuncMap m = {
      {"getDomain", stringLabel(std::string(label::kDomain), p->Domain)},
      {"getSubDomain", tmpl::Func([](std::string name) { return getSubDomain(name); })},
      {"isBackendLBSwarm", boolLabel(std::string(label::kBackendLoadBalancerSwarm), false)},
      {"getIPAddress",
       onRecord([p, ctx](const dockerData& d) { return getIPAddressV1(*p, d, ctx); })},
      {"getPort", onRecord(getPortV1)},
      {"getWeight", intLabel(std::string(label::kWeight), label::kDefaultWeight)},
      {"getProtocol",
       stringLabel(std::string(label::kProtocol), std::string(label::kDefaultProtocol))},
      {"hasCircuitBreakerLabel", hasLabel(std::string(label::kBackendCircuitBreakerExpression))},
      {"getCircuitBreakerExpression",
       stringLabel(std::string(label::kBackendCircuitBreakerExpression),
                   std::string(label::kDefaultBackendCircuitBreakerExpression))},
      {"hasLoadBalancerLabel", onRecord(hasLoadBalancerLabelV1)},
      {"getLoadBalancerMethod", stringLabel(std::string(label::kBackendLoadBalancerMethod),
                                            std::string(label::kDefaultBackendLoadBalancerMethod))},
      {"hasMaxConnLabels", onRecord(hasMaxConnLabelsV1)},
      {"getMaxConnAmount",
       int64Label(std::string(label::kBackendMaxConnAmount), std::numeric_limits<int64_t>::max())},
      {"getMaxConnExtractorFunc",
       stringLabel(std::string(label::kBackendMaxConnExtractorFunc),
                   std::string(label::kDefaultBackendMaxConnExtractorFunc))},
      {"getSticky", onRecord(getStickyV1)},
      {"hasStickinessLabel", hasLabel(std::string(label::kBackendLoadBalancerStickiness))},
      {"getStickinessCookieName",
       stringLabel(std::string(label::kBackendLoadBalancerStickinessCookieName), "")},
      {"getBackend", onRecord(getBackendNameV1)},
      {"getBackendName", onRecord(getBackendNameV1)},
      {"getPriority",
       intLabel(std::string(label::kFrontendPriority), label::kDefaultFrontendPriority)},
      {"getPassHostHeader", boolLabel(std::string(label::kFrontendPassHostHeader),
                                      label::kDefaultFrontendPassHostHeader)},
      {"getPassTLSCert",
       boolLabel(std::string(label::kFrontendPassTLSCert), label::kDefaultFrontendPassTLSCert)},
      {"getEntryPoints", sliceLabel(std::string(label::kFrontendEntryPoints))},
      {"getBasicAuth", sliceLabel(std::string(label::kFrontendAuthBasic))},
      {"getWhitelistSourceRange",
       sliceLabel(std::string(label::kFrontendWhitelistSourceRangeDeprecated))},
      {"getFrontendRule", onRecord([p](const dockerData& d) { return getFrontendRuleV1(*p, d); })},
      {"hasRedirect", onRecord(hasRedirectV1)},
      {"getRedirectEntryPoint", stringLabel(std::string(label::kFrontendRedirectEntryPoint), "")},
      {"getRedirectRegex", stringLabel(std::string(label::kFrontendRedirectRegex), "")},
      {"getRedirectReplacement", stringLabel(std::string(label::kFrontendRedirectReplacement), "")},
      {"hasHeaders", onRecord(hasHeadersV1)},

      {"hasServices", onRecord(hasServicesV1)},
      {"getServiceNames", onRecord(getServiceNamesV1)},
      {"getServiceBackend", onService(getServiceBackendNameV1)},
      {"getServiceBackendName", onService(getServiceBackendNameV1)},
      {"getServicePort", onService(getServicePortV1)},
      {"getServiceProtocol", serviceString("protocol", std::string(label::kDefaultProtocol))},
      {"getServiceWeight", serviceInt("weight", label::kDefaultWeight)},
      {"getServiceEntryPoints", serviceList("frontend.entryPoints")},
      {"getServiceWhitelistSourceRange", serviceList("frontend.whiteList.sourceRange")},
      {"getServiceBasicAuth", serviceList("frontend.auth.basic")},
      {"getServiceFrontendRule", onService([p](const dockerData& d, std::string_view service) {
         return getServiceFrontendRuleV1(*p, d, service);
       })},
      {"getServicePassHostHeader",
       serviceBool("frontend.passHostHeader", label::kDefaultFrontendPassHostHeader)},
      {"getServicePassTLSCert",
       serviceBool("frontend.passTLSCert", label::kDefaultFrontendPassTLSCert)},
      {"getServicePriority", serviceInt("frontend.priority", label::kDefaultFrontendPriority)},
      {"hasServiceRedirect", onService(hasServiceRedirectV1)},
      {"getServiceRedirectEntryPoint", serviceString("frontend.redirect.entryPoint", "")},
      {"getServiceRedirectReplacement", serviceString("frontend.redirect.replacement", "")},
      {"getServiceRedirectRegex", serviceString("frontend.redirect.regex", "")},
  };
  // Adds the 40 header functions to the 49 listed above, which makes 89. Assignment through
  // operator[] replaces an existing entry silently, so a header name that repeats one from the
  // list would hide it.
  for (const auto& h : kHeaderLabels) {
    m["has" + std::string(h.name)] = hasLabel("korvane.frontend.headers." + std::string(h.suffix));
    m["get" + std::string(h.name)] = headerGetter(h);
  }
  return m;
}

// Works in one pass over the containers, in their given order, which decides who supplies a
// frontend, who supplies the backend options and which number a frontend name gets. The result is
// null when rendering fails.
std::shared_ptr<types::Configuration> buildConfigurationV1(
    const Provider& p, const std::vector<dockerData>& containers, const base::Context& ctx) {
  tmpl::FuncMap funcs = funcMapV1(p, ctx);
  tmpl::List kept;
  std::map<std::string, tmpl::List, std::less<>> frontends;
  std::map<std::string, tmpl::Value, std::less<>> backends;
  std::map<std::string, tmpl::List, std::less<>> servers;
  // Holds the non-empty service keys that already have a frontend, so that several records of one
  // service do not each add their own.
  std::set<std::string, std::less<>> serviceKeys;
  // Counts kept records, not positions in the input, so a filtered container leaves no gap in the
  // numbers.
  size_t index = 0;
  for (const auto& container : containers) {
    if (!containerFilterV1(p, container)) {
      continue;
    }
    tmpl::Value record = recordValue(std::make_shared<const dockerData>(container));
    kept.push_back(record);
    std::string serviceKey = p.SwarmMode ? container.ServiceName : getServiceName(container);
    // Only the first record of a service reaches getFrontendNameV1. An empty key is never stored,
    // so a record without one always gets a frontend entry instead of being taken for a repeat of
    // another.
    if (!serviceKeys.contains(serviceKey)) {
      frontends[getFrontendNameV1(p, container, index)].push_back(record);
      if (!serviceKey.empty()) {
        serviceKeys.insert(serviceKey);
      }
    }
    std::string backend = getBackendNameV1(container);
    // The last record of a backend wins and supplies its options. If a sets the method to drr and
    // b, which follows in the same backend, sets none, the backend ends up with the default wrr.
    backends.insert_or_assign(backend, record);
    // Runs for repeats of a service too: they add no frontend, but must still receive traffic as
    // servers.
    servers[backend].push_back(record);
    // Advances even when no frontend was added. With two records of service a followed by one of
    // service b, the frontends get the numbers 0 and 2.
    ++index;
  }
  // The field names are the template's interface. The groups are moved into the record, so they
  // must not be read after this statement.
  auto data = tmpl::NewRecord("docker.dockerData", {{"Containers", tmpl::Value(std::move(kept))},
                                                    {"Frontends", listsValue(std::move(frontends))},
                                                    {"Backends", tmpl::NewMap(std::move(backends))},
                                                    {"Servers", listsValue(std::move(servers))},
                                                    {"Domain", p.Domain}});
  // Label text that breaks the rendered document, such as a quote followed by a newline, makes
  // this return null instead of a partial configuration.
  return render(p, kTemplateV1, funcs, tmpl::Value(data));
}

}  // namespace korvane::provider::docker
