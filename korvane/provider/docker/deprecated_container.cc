// The deprecated version-1 values of a whole Docker record: the filter, names, rule, port,
// address and the label tests of its template.
#include <map>
#include <optional>
#include <set>
#include <string>

#include "korvane/log/log.h"
#include "korvane/provider/docker/provider.h"
#include "korvane/provider/docker/view.h"
#include "korvane/provider/label/keys.h"
#include "korvane/provider/label/label.h"
#include "korvane/provider/label/segment.h"
#include "korvane/provider/provider.h"
#include "platform/base/fmt.h"
#include "platform/base/strconv.h"
#include "platform/base/strings.h"
#include "platform/http/core/header.h"

namespace korvane::provider::docker {
namespace {

// An empty value counts as an absent label, so the tests built on this helper ignore a label set
// to "".
bool hasLabel(const dockerData& d, std::string_view key) {
  return !label::GetStringValue(d.Labels, key, "").empty();
}

// A key "korvane.<service>.port" outside the frontend and backend vocabularies.
bool isServicePortLabel(std::string_view key) {
  return !key.starts_with("korvane.frontend.") && !key.starts_with("korvane.backend.") &&
         !label::PortPattern().FindStringSubmatch(key).empty();
}

}  // namespace

// Returns no error when a port can be found for the services. A numeric record-wide port settles
// it at once; otherwise the number of service port labels must equal the number of distinct
// service names, and each port must be numeric. Two services with one port label between them give
// sizes 1 and 2, which is an error. Only the sizes are compared, not the names.
std::optional<base::Error> checkServiceLabelPortV1(const dockerData& d) {
  if (auto it = d.Labels.find(label::kPort); it != d.Labels.end() && base::Atoi(it->second)) {
    return std::nullopt;
  }
  std::set<std::string, std::less<>> portLabels;
  std::set<std::string, std::less<>> serviceNames;
  for (const auto& [key, value] : d.Labels) {
    if (isServicePortLabel(key)) {
      portLabels.insert(key);
    }
    if (!label::FindSegmentSubmatch(key).empty()) {
      // With the prefix removed, "korvane.web.port" becomes "web.port", and the text before the
      // first dot, "web", is the service name. The set keeps one entry however many labels a
      // service has.
      std::string_view rest = std::string_view(key).substr(label::kPrefix.size());
      serviceNames.insert(std::string(rest.substr(0, rest.find('.'))));
    }
  }
  if (portLabels.size() != serviceNames.size()) {
    return base::Error(
        "port service labels missing, please use korvane.port as default value or define all "
        "port service labels");
  }
  // The keys were copied from d.Labels above, so find always yields an entry here. The first port
  // in key order that is not a number decides the error.
  for (const auto& key : portLabels) {
    if (auto port = base::Atoi(d.Labels.find(key)->second); !port) {
      return port.error();
    }
  }
  return std::nullopt;
}

// Decides whether a record gets a configuration at all. The checks run one after another and the
// first that fails ends the filter with its own debug line.
bool containerFilterV1(const Provider& p, const dockerData& d) {
  if (!label::GetBoolValue(d.Labels, label::kEnable, p.ExposedByDefault)) {
    log::Debugf("Filtering disabled container %s", d.Name);
    return false;
  }
  std::string portText = "korvane.port label";
  std::optional<base::Error> portErr;
  if (hasServicesV1(d)) {
    portText = "korvane.<serviceName>.port or " + portText + "s";
    portErr = checkServiceLabelPortV1(d);
  } else if (auto port = base::Atoi(label::GetStringValue(d.Labels, label::kPort, "")); !port) {
    portErr = port.error();
  }
  // A port error alone does not exclude the container: it must also have an empty port table. A
  // container with 80/tcp in its table and no port label has portErr set and still passes.
  if (d.NetworkSettings.Ports.empty() && portErr) {
    log::Debugf("Filtering container without port and no %s %s : %s", portText, d.Name,
                portErr->Message());
    return false;
  }
  auto tags = label::SplitAndTrimString(label::GetStringValue(d.Labels, label::kTags, ""), ",");
  if (auto [ok, failing] = p.MatchConstraints(tags); !ok) {
    // A failed match may come without a constraint to report, so the pointer is tested before its
    // fields are logged.
    if (failing) {
      log::Debugf("Container %v pruned by '%v' constraint", d.Name,
                  failing->Key + (failing->MustMatch ? "==" : "!=") + failing->Regex);
    }
    return false;
  }
  // Empty health means that no health status was reported, and such a container passes. Otherwise
  // only "healthy" does, so "starting" is held back too.
  if (!d.Health.empty() && d.Health != "healthy") {
    log::Debugf("Filtering unhealthy or starting container %s", d.Name);
    return false;
  }
  if (getFrontendRuleV1(p, d).empty()) {
    log::Debugf("Filtering container with empty frontend rule %s", d.Name);
    return false;
  }
  return true;
}

// The rule label wins, then the compose labels, then the service name under the domain. The result
// is empty only for a record with none of the three sources, that is with no rule, no compose
// labels and an empty domain, and containerFilterV1 drops such a record.
std::string getFrontendRuleV1(const Provider& p, const dockerData& d) {
  if (auto rule = label::GetStringValue(d.Labels, label::kFrontendRule, ""); !rule.empty()) {
    return rule;
  }
  std::string domain = label::GetStringValue(d.Labels, label::kDomain, p.Domain);
  if (hasCompose(d)) {
    return "Host:" +
           getSubDomain(composeLabel(d, kComposeService) + "." + composeLabel(d, kComposeProject)) +
           "." + domain;
  }
  if (!domain.empty()) {
    return "Host:" + getSubDomain(d.ServiceName) + "." + domain;
  }
  return "";
}

// The index becomes part of the name because two records can have the same rule.
std::string getFrontendNameV1(const Provider& p, const dockerData& d, size_t index) {
  return Normalize(getFrontendRuleV1(p, d) + "-" + std::to_string(index));
}

std::string getBackendNameV1(const dockerData& d) {
  if (auto backend = label::GetStringValue(d.Labels, label::kBackend, ""); !backend.empty()) {
    return Normalize(backend);
  }
  if (hasCompose(d)) {
    // Containers with the same compose service and project get the same name here, so they end up
    // in one backend.
    return Normalize(composeLabel(d, kComposeService) + "_" + composeLabel(d, kComposeProject));
  }
  return Normalize(d.ServiceName);
}

std::string getPortV1(const dockerData& d) {
  if (auto port = label::GetStringValue(d.Labels, label::kPort, ""); !port.empty()) {
    return port;
  }
  // getPort receives a blank record holding only the port table, so labels and networks of the
  // real record cannot influence its choice.
  dockerData ports;
  ports.NetworkSettings.Ports = d.NetworkSettings.Ports;
  return getPort(ports);
}

// Tries the network mode first, then the host address of a published port if the settings ask for
// it, then a network of the record. An empty string, after a warning, means that none gave an
// address.
std::string getIPAddressV1(const Provider& p, const dockerData& d, const base::Context& ctx) {
  if (auto address = networkModeAddress(p, d, ctx)) {
    return *address;
  }
  if (p.UseBindPortIP) {
    std::string port = getPortV1(d);
    for (const auto& [key, bindings] : d.NetworkSettings.Ports) {
      // Port "80" matches the key "80/tcp", since case is ignored. A port without bindings is
      // passed over, and if no key fits, the search goes on to the networks below.
      if ((base::strings::EqualFold(key, port + "/TCP") ||
           base::strings::EqualFold(key, port + "/UDP")) &&
          !bindings.empty()) {
        return bindings[0].HostIP;
      }
    }
  }
  if (!d.NetworkSettings.Networks.empty()) {
    return d.NetworkSettings.Networks.begin()->second.Addr;
  }
  log::Warnf("Unable to find the IP address for the container %q.", d.Name);
  return "";
}

bool getStickyV1(const dockerData& d) {
  if (hasLabel(d, label::kBackendLoadBalancerSticky)) {
    log::Warnf("Deprecated configuration found: %s. Please use %s.",
               label::kBackendLoadBalancerSticky, label::kBackendLoadBalancerStickiness);
  }
  // The deprecated label still takes effect after the warning.
  return label::GetBoolValue(d.Labels, label::kBackendLoadBalancerSticky, false);
}

bool hasLoadBalancerLabelV1(const dockerData& d) {
  return hasLabel(d, label::kBackendLoadBalancerMethod) ||
         hasLabel(d, label::kBackendLoadBalancerSticky) ||
         hasLabel(d, label::kBackendLoadBalancerStickiness) ||
         hasLabel(d, label::kBackendLoadBalancerStickinessCookieName);
}

bool hasMaxConnLabelsV1(const dockerData& d) {
  return hasLabel(d, label::kBackendMaxConnAmount) &&
         hasLabel(d, label::kBackendMaxConnExtractorFunc);
}

bool hasRedirectV1(const dockerData& d) {
  return hasLabel(d, label::kFrontendRedirectEntryPoint) ||
         (hasLabel(d, label::kFrontendRedirectRegex) &&
          hasLabel(d, label::kFrontendRedirectReplacement));
}

bool hasHeadersV1(const dockerData& d) {
  constexpr std::string_view kHeaders = "korvane.frontend.headers.";
  // Labels are sorted by key, so if any key starts with the prefix, the first key not below the
  // prefix does. One lookup therefore replaces a scan.
  auto it = d.Labels.lower_bound(kHeaders);
  return it != d.Labels.end() && it->first.starts_with(kHeaders);
}

// Parses "Name:value||Name:value" into a map. An absent label gives nullopt silently, while a
// label without one usable pair also logs an error. For "x-a: 1||bad||X-A:2" the piece "bad" is
// skipped with a warning, both names become "X-A", and the later value "2" replaces "1".
std::optional<std::map<std::string, std::string>> parseMapLabelV1(const dockerData& d,
                                                                  std::string_view key) {
  auto it = d.Labels.find(key);
  if (it == d.Labels.end()) {
    return std::nullopt;
  }
  std::map<std::string, std::string> pairs;
  if (!it->second.empty()) {
    for (const auto& piece : base::strings::Split(it->second, "||")) {
      size_t colon = piece.find(':');
      if (colon == std::string::npos) {
        log::Warnf("Could not load %q: %v, skipping...", key, std::vector<std::string>{piece});
        continue;
      }
      std::string_view text = piece;
      pairs.insert_or_assign(
          http::CanonicalHeaderKey(base::strings::TrimSpace(text.substr(0, colon))),
          std::string(base::strings::TrimSpace(text.substr(colon + 1))));
    }
  }
  if (pairs.empty()) {
    log::Errorf("Could not load %q", key);
    return std::nullopt;
  }
  return pairs;
}

}  // namespace korvane::provider::docker
