// The deprecated version-1 configuration of the Consul catalog: no frontend segments, every
// option read straight from the service's tags and written by the stored template
// "templates/consul_catalog-v1.tmpl" (or the operator's file).
#include <algorithm>
#include <utility>

#include "korvane/log/log.h"
#include "korvane/provider/consulcatalog/provider.h"
#include "korvane/provider/consulcatalog/views.h"
#include "korvane/provider/label/keys.h"
#include "korvane/provider/label/label.h"
#include "platform/base/strings.h"
#include "platform/tmplreflect/tmplreflect.h"

namespace korvane::provider::consulcatalog {
namespace {

constexpr std::string_view kTemplateV1 = "templates/consul_catalog-v1.tmpl";
// These names carry no prefix. getAttribute puts Prefix and a dot before them, so with Prefix
// "korvane" this one is looked up as "korvane.backend.loadbalancer.sticky".
constexpr std::string_view kSuffixSticky = "backend.loadbalancer.sticky";
// A lookup wants "=" or the end of the tag right after the key, so the cookieName tag below, which
// goes on with ".", is not taken for this one.
constexpr std::string_view kSuffixStickiness = "backend.loadbalancer.stickiness";
constexpr std::string_view kSuffixStickinessCookieName =
    "backend.loadbalancer.stickiness.cookieName";
constexpr std::string_view kSuffixMaxConnAmount = "backend.maxconn.amount";
constexpr std::string_view kSuffixMaxConnExtractorFunc = "backend.maxconn.extractorfunc";
constexpr std::string_view kSuffixFrontendRule = "frontend.rule";

using Tags = std::vector<std::string>;

}  // namespace

// Unlike the basic-auth list, the pieces are not trimmed: "http, https" gives "http" and " https".
std::vector<std::string> getEntryPointsV1(std::string_view list) {
  return base::strings::Split(list, ",");
}

// Many of these functions hold `this` and read Prefix when they are called, so the map must not
// outlive the provider. The keys are the names a version-1 template calls; renaming one breaks the
// templates that use it.
tmpl::FuncMap Provider::funcMapV1() const {
  tmpl::FuncMap m;
  views::AddTagFunctions(*this, m);
  m["getBackend"] = views::OfEntry<std::string>(getNodeBackendName);
  m["getServiceBackendName"] = views::OfUpdate(getServiceBackendName);
  m["getBackendAddress"] = views::OfEntry<std::string>(getBackendAddress);
  m["getBackendName"] =
      tmpl::Func([](tmpl::ObjectPtr o, int64_t index) -> base::Result<std::string> {
        auto e = views::EntryOf(o);
        // The error has to leave before the double dereference below, which needs a result that
        // holds an entry.
        if (!e) {
          return e.error();
        }
        return getServerName(**e, index);
      });
  // True only when both tags hold text: an amount without an extractor function, or one with
  // nothing after its "=", does not count.
  m["hasMaxconnAttributes"] = tmpl::Func([this](const Tags& tags) {
    return !getAttribute(kSuffixMaxConnAmount, tags, "").empty() &&
           !getAttribute(kSuffixMaxConnExtractorFunc, tags, "").empty();
  });
  // Gives the tag's text unparsed, and the word "false" when it is absent or empty. The warning is
  // logged on each call that finds a value.
  m["getSticky"] = tmpl::Func([this](const Tags& tags) -> std::string {
    std::string sticky = getAttribute(kSuffixSticky, tags, "");
    if (sticky.empty()) {
      return "false";
    }
    log::Warnf("Deprecated configuration found: %s. Please use %s.",
               label::kBackendLoadBalancerSticky, label::kBackendLoadBalancerStickiness);
    return sticky;
  });
  m["hasStickinessLabel"] = tmpl::Func([this](const Tags& tags) {
    std::string stickiness = getAttribute(kSuffixStickiness, tags, "");
    // Looser on case and spaces than a plain comparison: " True " counts, while "1" does not.
    return base::strings::EqualFold(base::strings::TrimSpace(stickiness), "true");
  });
  m["getStickinessCookieName"] = tmpl::Func(
      [this](const Tags& tags) { return getAttribute(kSuffixStickinessCookieName, tags, ""); });
  m["getWeight"] = tmpl::Func([this](const Tags& tags) { return getWeight(tags); });
  m["getProtocol"] = tmpl::Func([this](const Tags& tags) {
    return getAttribute(kSuffixProtocol, tags, label::kDefaultProtocol);
  });
  m["getFrontendRule"] =
      views::OfUpdate([this](const serviceUpdate& u) { return getFrontendRuleV1(u); });
  m["getBasicAuth"] = tmpl::Func([this](const Tags& tags) {
    return label::SplitAndTrimString(getAttribute("frontend.auth.basic", tags, ""), ",");
  });
  m["getEntryPoints"] = tmpl::Func([](std::string_view list) { return getEntryPointsV1(list); });
  m["getPriority"] = tmpl::Func([this](const Tags& tags) {
    return getIntAttribute("frontend.priority", tags, label::kDefaultFrontendPriority);
  });
  // The name is held as a view, so it must outlive the map; both uses below pass string literals.
  auto boolAttribute = [this](std::string_view name, bool defaultValue) {
    return tmpl::Func([this, name, defaultValue](const Tags& tags) {
      return getBoolAttribute(name, tags, defaultValue);
    });
  };
  m["getPassHostHeader"] =
      boolAttribute("frontend.passHostHeader", label::kDefaultFrontendPassHostHeader);
  m["getPassTLSCert"] = boolAttribute("frontend.passTLSCert", label::kDefaultFrontendPassTLSCert);
  return m;
}

// The service's own rule tag wins over the provider's FrontEndRule. The fallback applies only when
// no tag matches, so a rule tag with nothing after its "=" still replaces it with an empty rule.
std::string Provider::getFrontendRuleV1(const serviceUpdate& service) const {
  return executeFrontendRule(getAttribute(kSuffixFrontendRule, service.Attributes, FrontEndRule),
                             service);
}

std::optional<types::Configuration> Provider::buildConfigurationV1(
    const std::vector<catalogUpdate>& catalog) const {
  tmpl::FuncMap funcs = funcMapV1();
  std::vector<serviceUpdate> services;
  std::vector<const ServiceEntry*> nodes;
  for (const auto& update : catalog) {
    // A service without instances is left out altogether, so it adds neither an update nor a node.
    if (update.Nodes.empty()) {
      continue;
    }
    services.push_back(update.Service);
    services.back().ParentServiceName.clear();
    for (const auto& n : update.Nodes) {
      // These point into `catalog`, which the caller keeps alive; the data built from them must
      // not be used after this call.
      nodes.push_back(&n);
    }
  }
  tmpl::Value data = views::TemplateData(services, std::move(nodes));
  auto configuration = GetConfiguration(*this, kTemplateV1, funcs, data);
  if (!configuration) {
    log::WithError(configuration.error()).Error("Failed to create config");
    return std::nullopt;
  }
  return std::move(*configuration);
}

}  // namespace korvane::provider::consulcatalog
