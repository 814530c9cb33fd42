// The deprecated version-1 services of a Docker record: labels "korvane.<service>.<property>",
// each service with its own frontend and backend; a property it does not set falls back to the
// record's "korvane.<property>" label.
#include <string>
#include <vector>

#include "korvane/provider/docker/provider.h"
#include "korvane/provider/docker/view.h"
#include "korvane/provider/label/keys.h"
#include "korvane/provider/label/segment.h"
#include "korvane/provider/provider.h"
#include "platform/base/strconv.h"
#include "varsk/parse/parse.h"

namespace korvane::provider::docker {
namespace {

// Returns a pointer into the given map, so callers must keep the extracted properties in a local
// variable while they use it. Null means that the service or the property is absent; a property
// set to "" gives a non-null pointer to an empty string.
const std::string* serviceProperty(const label::SegmentProperties& services,
                                   std::string_view service, std::string_view property) {
  auto s = services.find(service);
  if (s == services.end()) {
    return nullptr;
  }
  auto v = s->second.find(property);
  return v == s->second.end() ? nullptr : &v->second;
}

bool nonEmptyProperty(const label::SegmentProperties& services, std::string_view service,
                      std::string_view property) {
  const std::string* v = serviceProperty(services, service, property);
  return v != nullptr && !v->empty();
}

}  // namespace

bool hasServicesV1(const dockerData& d) {
  return !label::ExtractServiceProperties(d.Labels).empty();
}

std::vector<std::string> getServiceNamesV1(const dockerData& d) {
  return label::GetSegmentNames(label::ExtractServiceProperties(d.Labels));
}

// The service name of the record leads in both forms. For record "shop" and service "web", a
// backend property "b1" gives "shop-b1" before normalizing; without it the name is "shop-", the
// record's own backend name and "-web", so services without the property stay apart.
std::string getServiceBackendNameV1(const dockerData& d, std::string_view service) {
  auto services = label::ExtractServiceProperties(d.Labels);
  if (const std::string* backend = serviceProperty(services, service, "backend")) {
    return Normalize(d.ServiceName + "-" + *backend);
  }
  return Normalize(d.ServiceName + "-" + getBackendNameV1(d) + "-" + std::string(service));
}

// The service's own port is returned as text, without a check that it is a number;
// checkServiceLabelPortV1 makes that check in the filter.
std::string getServicePortV1(const dockerData& d, std::string_view service) {
  auto services = label::ExtractServiceProperties(d.Labels);
  if (const std::string* port = serviceProperty(services, service, "port")) {
    return *port;
  }
  return getPortV1(d);
}

std::string getServiceFrontendRuleV1(const Provider& p, const dockerData& d,
                                     std::string_view service) {
  auto services = label::ExtractServiceProperties(d.Labels);
  // A rule that is present but empty is returned as it is and does not fall back to the record's
  // rule.
  if (const std::string* rule = serviceProperty(services, service, "frontend.rule")) {
    return *rule;
  }
  return getFrontendRuleV1(p, d);
}

// Looks only at the service's own properties, with no fallback to the record's redirect labels. An
// entry point is enough alone, whereas a regex needs its replacement, and empty values do not
// count.
bool hasServiceRedirectV1(const dockerData& d, std::string_view service) {
  auto services = label::ExtractServiceProperties(d.Labels);
  if (!services.contains(service)) {
    return false;
  }
  return nonEmptyProperty(services, service, "frontend.redirect.entryPoint") ||
         (nonEmptyProperty(services, service, "frontend.redirect.regex") &&
          nonEmptyProperty(services, service, "frontend.redirect.replacement"));
}

namespace v1 {

// Looks in three places in order: the service's property, the record's label, the default. The
// property "frontend.rule" of service "web" is sought first under that service and then as
// "korvane.frontend.rule". A property set to "" still wins over the label.
std::string serviceString(const dockerData& d, std::string_view service, std::string_view property,
                          std::string_view defaultValue) {
  auto services = label::ExtractServiceProperties(d.Labels);
  if (const std::string* v = serviceProperty(services, service, property)) {
    return *v;
  }
  return label::GetStringValue(d.Labels, std::string(label::kPrefix) + std::string(property),
                               defaultValue);
}

bool serviceBool(const dockerData& d, std::string_view service, std::string_view property,
                 bool defaultValue) {
  auto services = label::ExtractServiceProperties(d.Labels);
  if (const std::string* v = serviceProperty(services, service, property)) {
    // A value that does not parse as a boolean is treated as if it were not set, so the record's
    // label and then the default decide.
    if (auto b = varsk::parse::ParseBool(*v)) {
      return *b;
    }
  }
  return label::GetBoolValue(d.Labels, std::string(label::kPrefix) + std::string(property),
                             defaultValue);
}

int32_t serviceInt(const dockerData& d, std::string_view service, std::string_view property,
                   int32_t defaultValue) {
  auto services = label::ExtractServiceProperties(d.Labels);
  if (const std::string* v = serviceProperty(services, service, property)) {
    // The number is parsed as decimal with a 32-bit limit, so the cast below loses nothing. A
    // value such as "3000000000" exceeds the limit and leads to the record's label instead.
    if (auto n = base::ParseInt(*v, 10, 32)) {
      return static_cast<int32_t>(*n);
    }
  }
  return label::GetIntValue(d.Labels, std::string(label::kPrefix) + std::string(property),
                            defaultValue);
}

// The service's list replaces the record's list as a whole; the two are not merged. The record's
// label is read only if the service lacks the property.
reflect::List<std::string> serviceList(const dockerData& d, std::string_view service,
                                       std::string_view property) {
  auto services = label::ExtractServiceProperties(d.Labels);
  if (const std::string* v = serviceProperty(services, service, property)) {
    auto pieces = label::SplitAndTrimString(*v, ",");
    return reflect::List<std::string>(pieces.begin(), pieces.end());
  }
  return label::GetSliceStringValue(d.Labels, std::string(label::kPrefix) + std::string(property));
}

}  // namespace v1

}  // namespace korvane::provider::docker
