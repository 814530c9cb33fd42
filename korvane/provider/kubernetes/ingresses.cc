// The Ingress builder: every rule path of every Ingress of the provider's class becomes a
// frontend named after its host, path, entry points and priority, and a backend of the same
// name holding the pods (or the external name) of the Services under it; TLS sections become
// certificates, a default backend the catch-all frontend and backend.
#include "korvane/provider/kubernetes/ingresses.h"

#include <algorithm>

#include "korvane/log/log.h"
#include "korvane/provider/kubernetes/client.h"
#include "korvane/provider/kubernetes/provider.h"
#include "korvane/provider/kubernetes/weights.h"
#include "platform/base/fmt.h"
#include "platform/base/strconv.h"
#include "platform/base/strings.h"

namespace korvane::provider::kubernetes {
namespace {

namespace an = annotation;
namespace strs = base::strings;

// Builds a routing configuration from Ingress objects in one pass, collecting certificates on the
// way. For an accepted Ingress the order is TLS, default backend, server weights, paths, status
// update; a failure in the first three skips the rest of that Ingress. A path gets a name, which
// keys both its backend and its frontend, so paths that produce the same name add their servers to
// one backend. Most errors are logged and cost one path or one Ingress, but a failed Service or
// Endpoints lookup for a path ends the load with an error.
constexpr std::string_view kRuleTypePath = "Path";
constexpr std::string_view kRuleTypePathStrip = "PathStrip";
constexpr std::string_view kRuleTypePathPrefix = "PathPrefix";
constexpr std::string_view kRuleTypePathPrefixStrip = "PathPrefixStrip";
constexpr std::string_view kRuleTypeReplacePath = "ReplacePath";
constexpr std::string_view kRuleTypeAddPrefix = "AddPrefix";
constexpr std::string_view kRuleTypeReplacePathRegex = "ReplacePathRegex";
constexpr std::string_view kCatchAllRoute = "/";
constexpr std::string_view kCatchAllRule = "PathPrefix:/";
constexpr std::string_view kExternalName = "ExternalName";

// The "wrr" balancer is a starting value: once the Service is found, setBackendOptions replaces it
// with whatever getLoadBalancer returns for that Service.
types::Backend newBackend() {
  types::Backend b;
  b.LoadBalancer = types::LoadBalancer{.Method = "wrr"};
  return b;
}

// host:port, an IPv6 host in square brackets.
std::string joinHostPort(std::string_view host, int32_t port) {
  // A colon can only come from an IPv6 address here; without brackets its last group and the port
  // would run together. "::1" with 8080 gives "[::1]:8080".
  if (host.find(':') != std::string_view::npos) {
    return base::Sprintf("[%s]:%d", host, port);
  }
  return base::Sprintf("%s:%d", host, port);
}

// Atoi of a named port, 0 when it is not a number.
int32_t intValue(const ::kubernetes::IntOrString& port) {
  if (!port.IsString) {
    return port.IntVal;
  }
  // "8080" gives 8080 while "web" gives 0. Service ports start at 1, so for a named port the
  // numeric test in equalPorts fails and the name decides.
  auto v = base::ParseInt(port.StrVal, 10, 32);
  return v ? static_cast<int32_t>(*v) : 0;
}

// Each option is assigned, not merged. When several paths share one backend, the options of the
// Service handled last are the ones that stay.
void setBackendOptions(types::Backend& backend, const ::kubernetes::Service& service) {
  backend.CircuitBreaker = getCircuitBreaker(service);
  backend.LoadBalancer = getLoadBalancer(service);
  backend.MaxConn = getMaxConn(service);
  backend.Buffering = getBuffering(service);
  backend.ResponseForwarding = getResponseForwarding(service);
}

// Ports 80 and 443 are left out of the URL whatever the protocol is, while 8080 adds ":8080". The
// finished URL also serves as the server's name in the backend.
std::string externalURL(std::string_view protocol, const ::kubernetes::Service& service,
                        int32_t port) {
  std::string url = std::string(protocol) + "://" + service.ExternalName;
  if (port != 80 && port != 443) {
    url += ":" + std::to_string(port);
  }
  return url;
}

// The name of the object behind the address, when there is one, keeps the server's key independent
// of its IP. Other addresses fall back to their URL, which differs for each host and port.
std::string serverName(const ::kubernetes::EndpointAddress& address, const std::string& url) {
  if (address.TargetRef && !address.TargetRef->Name.empty()) {
    return address.TargetRef->Name;
  }
  return url;
}

// Servers are keyed by name, so a second server of the same name replaces the URL and weight of
// the first instead of adding another entry.
void putServer(types::Backend& backend, std::string name, std::string url, int32_t weight) {
  backend.Servers.insert_or_assign(std::move(name), types::Server{std::move(url), weight});
}

}  // namespace

// A configured class must match exactly, so an Ingress without the annotation is then refused.
// With no class configured, both unannotated Ingresses and those naming the default class are
// accepted.
bool Provider::shouldProcessIngress(std::string_view ingressClass) const {
  if (!IngressClass.empty()) {
    return ingressClass == IngressClass;
  }
  return ingressClass.empty() || ingressClass == an::kDefaultIngressClass;
}

// Returns an error only when a Service or Endpoints lookup for a path fails, and then nothing
// built so far is handed back. Objects that are merely absent are logged and passed over, so one
// incomplete Ingress doesn't hold up the others.
base::Result<types::Configuration> Provider::loadIngresses(Client& client) const {
  types::Configuration templateObjects;
  TLSConfigs tlsConfigs;
  for (const auto& in : client.GetIngresses()) {
    const ::kubernetes::Ingress& i = *in;
    const auto& a = i.Meta.Annotations;
    const std::string& ns = i.Meta.Namespace;
    const std::string& name = i.Meta.Name;

    auto [ingressClass, classOK] = getStringSafeValue(a, an::kIngressClass, "");
    if (!classOK) {
      log::Errorf("Misconfigured ingress class for ingress %s/%s: %v", ns, name,
                  classOK.error().Message());
      continue;
    }
    if (!shouldProcessIngress(ingressClass)) {
      continue;
    }
    // Runs before any route is built, so an Ingress whose Secret can't be fetched or read
    // contributes no frontends. The tlsConfigs map is shared by the whole pass, which lets
    // Ingresses naming the same Secret share one entry.
    if (auto st = getTLS(i, client, tlsConfigs); !st) {
      log::Errorf("Error configuring TLS for ingress %s/%s: %v", ns, name, st.error().Message());
      continue;
    }
    // An Ingress may have both a default backend and rules. If the default backend fails, its
    // rules are skipped too, and that includes the case where an earlier Ingress has already
    // claimed the catch-all.
    if (i.HasBackend) {
      if (auto st = addGlobalBackend(client, i, templateObjects); !st) {
        log::Errorf("Error creating global backend for ingress %s/%s: %v", ns, name,
                    st.error().Message());
        continue;
      }
    }

    defaultWeightAllocator defaultWeights;
    std::optional<fractionalWeightAllocator> fractional;
    // The pointer refers to one of the two allocators declared just above, so both must outlive
    // the loop over the rules. The fractional one is stored in the optional first and its address
    // taken afterwards.
    const weightAllocator* weights = &defaultWeights;
    // The presence of the annotation decides, not its content: a value that can't be turned into
    // an allocator skips the Ingress rather than falling back to default weights.
    if (a.contains(getAnnotationName(a, an::kServiceWeights))) {
      auto made = newFractionalWeightAllocator(i, client);
      if (!made) {
        log::Errorf("failed to create fractional weight allocator for ingress %s/%s: %v", ns, name,
                    made.error().Message());
        continue;
      }
      fractional = std::move(*made);
      log::Debugf("Created custom weight allocator for %s/%s: %s", ns, name, fractional->String());
      weights = &*fractional;
    }

    for (const auto& rule : i.Rules) {
      if (!rule.HasHTTP) {
        log::Warnf("Error in ingress: HTTP is nil");
        continue;
      }
      for (const auto& pa : rule.Paths) {
        int32_t priority = getIntValue(a, an::kPriority, 0);
        // Host and path go into names and rule text below, so both are checked before either is
        // used. A bad value costs only this path.
        if (auto st = templateSafeString(rule.Host); !st) {
          log::Errorf("failed to validate host %q for ingress %s/%s: %v", rule.Host, ns, name,
                      st.error().Message());
          continue;
        }
        if (auto st = templateSafeString(pa.Path); !st) {
          log::Errorf("failed to validate path %q for ingress %s/%s: %v", pa.Path, ns, name,
                      st.error().Message());
          continue;
        }
        const std::string& serviceName = pa.Backend.ServiceName;
        // With neither host nor path, the Service name stands in, so such paths to different
        // Services get separate backends. Otherwise the Service is not part of the name, and that
        // is how two Services under the same host and path end up in one backend.
        std::string baseName = rule.Host + pa.Path;
        if (baseName.empty()) {
          baseName = serviceName;
        }
        auto entryPoints = getSliceStringValue(a, an::kFrontendEntryPoints);
        // Entry points and priority are part of the key so that the same host and path can exist
        // once for each combination. Host "a.test", path "/x", entry points "http" and "https" and
        // priority 5 give "5-http-https_a.test/x".
        if (!entryPoints.empty()) {
          baseName = strs::Join(entryPoints, "-") + "_" + baseName;
        }
        // Zero, the default, and negative priorities leave the name unchanged, though the frontend
        // still receives the number as its priority.
        if (priority > 0) {
          baseName = std::to_string(priority) + "-" + baseName;
        }

        // An existing entry is left alone, so servers added by an earlier path survive. The flag
        // `created` records whether this path made the entry, which the realm check needs to know
        // before erasing. The map's values are optional, hence the separate check for an entry
        // without a backend.
        auto [backendAt, created] = templateObjects.Backends.try_emplace(baseName, newBackend());
        if (!backendAt->second) {
          backendAt->second = newBackend();
        }

        std::string_view realmName = getAnnotationName(a, an::kAuthRealm);
        // An absent or empty realm passes, as does "korvane"; any other value rejects the path.
        if (auto realm = a.find(realmName);
            realm != a.end() && !realm->second.empty() && realm->second != "korvane") {
          log::Errorf(
              "Value for annotation %q on ingress %s/%s invalid: no realm customization supported",
              realmName, ns, name);
          // Only this path's own backend goes: one that an earlier path built keeps serving
          // that path's frontend.
          if (created) {
            templateObjects.Backends.erase(backendAt);
          }
          continue;
        }

        types::Frontend* frontend = nullptr;
        // A new frontend is kept here until the Service lookup and the rule have both succeeded,
        // and only then enters the configuration. Inserting it earlier would leave a frontend
        // behind for a path that is then skipped.
        std::optional<types::Frontend> fresh;
        // When a frontend of this name exists, its settings stay as the first path made them; this
        // path can only add routes to it and servers to its backend. The annotations of a later
        // Ingress with the same name are therefore not read into the frontend.
        if (auto existing = templateObjects.Frontends.find(baseName);
            existing != templateObjects.Frontends.end() && existing->second) {
          frontend = &*existing->second;
        } else {
          // Authentication is resolved before the frontend is filled in, so a path whose
          // configuration can't be obtained gets no frontend rather than one without
          // authentication.
          auto auth = getAuthConfig(i, client);
          if (!auth) {
            log::Errorf("Failed to retrieve auth configuration for ingress %s/%s: %s", ns, name,
                        auth.error().Message());
            continue;
          }
          types::Frontend& f = fresh.emplace();
          f.Backend = baseName;
          f.PassHostHeader = getBoolValue(a, an::kPreserveHost, !DisablePassHostHeaders);
          f.PassTLSCert = getBoolValue(a, an::kPassTLSCert, EnablePassTLSCert);
          f.PassTLSClientCert = getPassTLSClientCert(i);
          f.Priority = priority;
          f.WhiteList = getWhiteList(i);
          f.Redirect = getFrontendRedirect(i, baseName, pa.Path);
          // The list is moved, not copied, which is fine only because baseName was built from it
          // earlier and nothing below reads it.
          f.EntryPoints = std::move(entryPoints);
          f.Headers = getHeader(i);
          f.Errors = getErrorPages(i);
          f.RateLimit = getRateLimit(i);
          f.Auth = std::move(*auth);
        }

        // Two outcomes are kept apart: a failed lookup aborts the whole load, while a Service that
        // doesn't exist skips just this path.
        auto service = client.GetService(ns, serviceName);
        if (!service) {
          log::Errorf("Error while retrieving service information from k8s API %s/%s: %v", ns,
                      serviceName, service.error().Message());
          return service.error();
        }
        if (!*service) {
          log::Errorf("Service not found for %s/%s", ns, serviceName);
          continue;
        }
        const ::kubernetes::Service& svc = **service;

        auto ruleText = getRuleForPath(pa, i);
        if (!ruleText) {
          log::Errorf("Failed to get rule for ingress %s/%s: %s", ns, name,
                      ruleText.error().Message());
          continue;
        }
        // From here on `frontend` points at the stored object, whether it was found or has just
        // been inserted, so the routes below are written into the configuration itself.
        if (fresh) {
          frontend = &templateObjects.Frontends.insert_or_assign(baseName, std::move(*fresh))
                          .first->second.value();
        }
        auto& routes = frontend->Routes;
        // Routes are keyed by path and by host. A path route is overwritten, whereas an existing
        // host route is kept, since its text depends on the host alone.
        if (!ruleText->empty()) {
          routes.insert_or_assign(pa.Path, types::Route{std::move(*ruleText)});
        }
        if (!rule.Host.empty() && !routes.contains(rule.Host)) {
          routes.insert_or_assign(rule.Host, types::Route{getRuleForHost(rule.Host)});
        }
        // Reached with no routes when the path has no rule and the host is empty. Such a frontend
        // matches every request path through "PathPrefix:/".
        if (routes.empty()) {
          routes.insert_or_assign(std::string(kCatchAllRoute),
                                  types::Route{std::string(kCatchAllRule)});
        }

        types::Backend& backend = *templateObjects.Backends[baseName];
        setBackendOptions(backend, svc);

        for (const auto& port : svc.Ports) {
          if (!equalPorts(port, pa.Backend.ServicePort)) {
            continue;
          }
          // The guess comes from the Service port: 443, or a name such as "https-web", means
          // https, and an unnamed 8443 means http. The protocol annotation overrides the guess and
          // is the only way to get h2c.
          std::string protocol =
              port.Port == 443 || port.Name.starts_with("https") ? "https" : "http";
          protocol = getStringValue(a, an::kProtocol, protocol);
          if (protocol != "http" && protocol != "https" && protocol != "h2c") {
            log::Errorf("Invalid protocol %s/%s specified for Ingress %s - skipping", an::kProtocol,
                        ns, name);
            // Leaves only this port; a later port of the Service that also matches is still tried.
            continue;
          }
          int32_t weight = weights->getWeight(rule.Host, pa.Path, svc.Meta.Name);
          // An ExternalName Service has no pods to look up, so its single server is the external
          // host, under the Service port.
          if (svc.Type == kExternalName) {
            std::string url = externalURL(protocol, svc, port.Port);
            putServer(backend, url, url, weight);
            break;
          }
          auto endpoints = client.GetEndpoints(svc.Meta.Namespace, svc.Meta.Name);
          if (!endpoints) {
            log::Errorf("Error retrieving endpoints %s/%s: %v", svc.Meta.Namespace, svc.Meta.Name,
                        endpoints.error().Message());
            return endpoints.error();
          }
          // Missing endpoints, or endpoints without subsets, are a warning: the frontend and
          // backend stay, and this path adds no servers. Only a failed lookup aborts the load.
          if (!*endpoints) {
            log::Warnf("Endpoints not found for %s/%s", svc.Meta.Namespace, svc.Meta.Name);
            break;
          }
          if ((*endpoints)->Subsets.empty()) {
            log::Warnf("Endpoints not available for %s/%s", svc.Meta.Namespace, svc.Meta.Name);
            break;
          }
          for (const auto& subset : (*endpoints)->Subsets) {
            // Each subset has its own port list, so the number is resolved per subset; one that
            // doesn't expose the port is skipped and the others still count.
            int32_t endpointPort = endpointPortNumber(port, subset.Ports);
            if (endpointPort == 0) {
              continue;
            }
            for (const auto& address : subset.Addresses) {
              std::string url = protocol + "://" + joinHostPort(address.IP, endpointPort);
              // Every address gets the same weight, taken once for this host, path and Service.
              putServer(backend, serverName(address, url), url, weight);
            }
          }
          // The first matching port with a valid protocol settles the path. Further matches would
          // target the same Service again.
          break;
        }
      }
    }

    // Reached when the Ingress wasn't skipped as a whole, even if some of its paths were. A
    // failure is only logged, since the routes are already in place.
    if (auto st = updateIngressStatus(*this, i, client); !st) {
      log::Errorf("Cannot update Ingress %s/%s due to error: %v", ns, name, st.error().Message());
    }
  }
  // Done after the loop because later Ingresses can still add entry points to a certificate that
  // an earlier one loaded.
  templateObjects.TLS = getTLSConfig(tlsConfigs);
  return templateObjects;
}

base::Status Provider::addGlobalBackend(Client& client, const ::kubernetes::Ingress& ingress,
                                        types::Configuration& templateObjects) const {
  // There is one catch-all for the whole configuration, so the first Ingress to claim it keeps it.
  // A later one gets an error, which the caller logs before moving on to the next Ingress.
  if (templateObjects.Frontends.contains(kDefaultFrontendName)) {
    return base::Errorf("duplicate frontend: %s", kDefaultFrontendName);
  }
  if (templateObjects.Backends.contains(kDefaultBackendName)) {
    return base::Errorf("duplicate backend: %s", kDefaultBackendName);
  }
  types::Backend& backend =
      templateObjects.Backends.insert_or_assign(std::string(kDefaultBackendName), newBackend())
          .first->second.value();

  const std::string& ns = ingress.Meta.Namespace;
  const auto& defaultBackend = ingress.Backend;
  auto service = client.GetService(ns, defaultBackend.ServiceName);
  if (!service) {
    return base::Errorf("error while retrieving service information from k8s API %s/%s: %v", ns,
                        defaultBackend.ServiceName, service.error().Message());
  }
  if (!*service) {
    return base::Errorf("service not found for %s/%s", ns, defaultBackend.ServiceName);
  }
  const ::kubernetes::Service& svc = **service;
  setBackendOptions(backend, svc);

  // Unlike the loop over paths, this one goes on after a match, so each matching port adds its
  // servers. Absent endpoints are errors here, not warnings, and return before the catch-all
  // frontend is stored.
  for (const auto& port : svc.Ports) {
    if (!equalPorts(port, defaultBackend.ServicePort)) {
      continue;
    }
    if (svc.Type == kExternalName) {
      std::string protocol = port.Port == 443 || port.Name.starts_with("https") ? "https" : "http";
      std::string url = externalURL(protocol, svc, port.Port);
      // Service weights are set per host and path, which a default backend doesn't have, so its
      // servers all get weight 1.
      putServer(backend, url, url, 1);
      continue;
    }
    auto endpoints = client.GetEndpoints(svc.Meta.Namespace, svc.Meta.Name);
    if (!endpoints) {
      return base::Errorf("error retrieving endpoint information from k8s API %s/%s: %v",
                          svc.Meta.Namespace, svc.Meta.Name, endpoints.error().Message());
    }
    if (!*endpoints) {
      return base::Errorf("endpoints not found for %s/%s", svc.Meta.Namespace, svc.Meta.Name);
    }
    if ((*endpoints)->Subsets.empty()) {
      return base::Errorf("endpoints not available for %s/%s", svc.Meta.Namespace, svc.Meta.Name);
    }
    for (const auto& subset : (*endpoints)->Subsets) {
      int32_t endpointPort = endpointPortNumber(port, subset.Ports);
      if (endpointPort == 0) {
        continue;
      }
      // The protocol is chosen per subset from the endpoint's port number and from the port as the
      // Ingress writes it; the protocol annotation isn't consulted here.
      std::string protocol =
          endpointPort == 443 || defaultBackend.ServicePort.String().starts_with("https") ? "https"
                                                                                          : "http";
      for (const auto& address : subset.Addresses) {
        std::string url = protocol + "://" + joinHostPort(address.IP, endpointPort);
        putServer(backend, serverName(address, url), url, 1);
      }
    }
  }

  const auto& a = ingress.Meta.Annotations;
  types::Frontend f;
  f.Backend = std::string(kDefaultBackendName);
  f.PassHostHeader = getBoolValue(a, an::kPreserveHost, !DisablePassHostHeaders);
  f.PassTLSCert = getBoolValue(a, an::kPassTLSCert, EnablePassTLSCert);
  f.PassTLSClientCert = getPassTLSClientCert(ingress);
  f.Priority = getIntValue(a, an::kPriority, 0);
  f.WhiteList = getWhiteList(ingress);
  f.Redirect = getFrontendRedirect(ingress, kDefaultFrontendName, "/");
  f.EntryPoints = getSliceStringValue(a, an::kFrontendEntryPoints);
  f.Headers = getHeader(ingress);
  f.Errors = getErrorPages(ingress);
  f.RateLimit = getRateLimit(ingress);
  f.Routes.insert_or_assign(std::string(kCatchAllRoute), types::Route{std::string(kCatchAllRule)});
  // The frontend is stored last, so each error return above leaves the configuration without a
  // catch-all frontend.
  templateObjects.Frontends.insert_or_assign(std::string(kDefaultFrontendName), std::move(f));
  return base::Ok();
}

// An empty string is a valid result and differs from an error: the caller adds no path route for
// the first and skips the path for the second.
base::Result<std::string> getRuleForPath(const ::kubernetes::HTTPIngressPath& path,
                                         const ::kubernetes::Ingress& ingress) {
  if (path.Path.empty()) {
    return std::string();
  }
  const auto& a = ingress.Meta.Annotations;
  std::string ruleType = getStringValue(a, an::kRuleType, kRuleTypePathPrefix);
  // ReplacePath modifies a request instead of matching one, but is still accepted as a rule type,
  // with a warning. It can't be combined with a rewrite target or a request modifier; both cases
  // are refused further down.
  if (ruleType == kRuleTypeReplacePath) {
    log::Warnf(
        "Using %s as %s will be deprecated in the future. Please use the %s annotation instead",
        ruleType, an::kRuleType, an::kRequestModifier);
  } else if (ruleType != kRuleTypePath && ruleType != kRuleTypePathStrip &&
             ruleType != kRuleTypePathPrefix && ruleType != kRuleTypePathPrefixStrip) {
    return base::Errorf("cannot use non-matcher rule: %q", ruleType);
  }
  // The matcher comes first and modifiers follow. Path "/api" with rewrite target "/v1/" gives
  // "PathPrefix:/api;ReplacePathRegex: ^/api(.*) /v1$1", so "/api/users" becomes "/v1/users". The
  // target's trailing slash is cut because the captured rest brings its own.
  std::vector<std::string> rules = {ruleType + ":" + path.Path};
  if (std::string target = getStringValue(a, an::kRewriteTarget, ""); !target.empty()) {
    if (ruleType == kRuleTypeReplacePath) {
      return base::Errorf("rewrite-target must not be used together with annotation %q",
                          an::kRuleType);
    }
    rules.push_back(
        base::Sprintf("ReplacePathRegex: ^%s(.*) %s$1", path.Path, strs::TrimRight(target, "/")));
  }
  if (std::string modifier = getStringValue(a, an::kRequestModifier, ""); !modifier.empty()) {
    auto rule = parseRequestModifier(modifier, ruleType);
    if (!rule) {
      return rule.error();
    }
    rules.push_back(std::move(*rule));
  }
  return strs::Join(rules, ";");
}

base::Result<std::string> parseRequestModifier(std::string_view requestModifier,
                                               std::string_view ruleType) {
  // Trailing spaces and colons go first, so "AddPrefix:" is reduced to "AddPrefix" and then
  // refused for having a single part.
  std::string_view trimmed = strs::TrimRight(requestModifier, " :");
  if (trimmed.empty()) {
    return base::Errorf("rule %q is empty", requestModifier);
  }
  auto parts = strs::Split(trimmed, ":");
  if (parts.size() < 2) {
    return base::Errorf("rule %q is missing type or value", requestModifier);
  }
  std::string modifier(strs::TrimSpace(std::string_view(parts[0])));
  std::string value(strs::TrimSpace(std::string_view(parts[1])));
  if (modifier.empty()) {
    return base::NewError("cannot use empty rule");
  }
  // Only rules that change the request are allowed; a matcher such as "PathPrefix" is refused
  // because matching belongs to the rule type.
  if (modifier != kRuleTypeAddPrefix && modifier != kRuleTypeReplacePath &&
      modifier != kRuleTypeReplacePathRegex) {
    return base::Errorf("cannot use non-modifier rule: %q", modifier);
  }
  // Checked after the modifier itself is known to be valid, so the message can name both
  // annotations with their values.
  if (ruleType == kRuleTypeReplacePath) {
    return base::Errorf(
        "cannot use '%s: %s' and '%s: %s', as this leads to rule duplication, and unintended "
        "behavior",
        an::kRuleType, kRuleTypeReplacePath, an::kRequestModifier, modifier);
  }
  return modifier + ":" + value;
}

// "*.a.test" gives "HostRegexp:{subdomain:[A-Za-z0-9-_]+}.a.test". The class contains no dot, so
// the wildcard stands for a single label, and the "+" requires at least one character.
std::string getRuleForHost(std::string_view host) {
  size_t star = host.find('*');
  if (star == std::string_view::npos) {
    return "Host:" + std::string(host);
  }
  std::string pattern(host);
  pattern.replace(star, 1, "{subdomain:[A-Za-z0-9-_]+}");
  return "HostRegexp:" + pattern;
}

bool equalPorts(const ::kubernetes::ServicePort& servicePort,
                const ::kubernetes::IntOrString& ingressPort) {
  // The number is tried first, and a numeric string counts as a number. The name comparison
  // requires a non-empty Service port name, so an unnamed port can't match an empty reference.
  if (servicePort.Port == intValue(ingressPort)) {
    return true;
  }
  return !servicePort.Name.empty() && servicePort.Name == ingressPort.String();
}

// Ports are paired by name because the pod's number may differ: Service port "web" 80 with
// endpoint port "web" 8080 gives 8080. A lone unnamed port pairs too, as both names are empty. A
// subset that lists no ports uses the Service's own number.
int32_t endpointPortNumber(const ::kubernetes::ServicePort& servicePort,
                           const std::vector<::kubernetes::EndpointPort>& endpointPorts) {
  if (endpointPorts.empty()) {
    return servicePort.Port;
  }
  for (const auto& p : endpointPorts) {
    if (p.Name == servicePort.Name) {
      return p.Port;
    }
  }
  return 0;
}

// Secrets are looked up in the Ingress's own namespace. The first failure returns at once, and
// entries added for earlier sections remain in the map.
base::Status getTLS(const ::kubernetes::Ingress& ingress, Client& client, TLSConfigs& tlsConfigs) {
  const std::string& ns = ingress.Meta.Namespace;
  for (const auto& t : ingress.TLS) {
    if (t.SecretName.empty()) {
      log::Debugf("Skipping TLS sub-section for ingress %s/%s: No secret name provided", ns,
                  ingress.Meta.Name);
      continue;
    }
    auto entryPoints = getSliceStringValue(ingress.Meta.Annotations, an::kFrontendEntryPoints);
    std::string key = ns + "/" + t.SecretName;
    // A Secret already loaded in this pass isn't fetched again; only this Ingress's entry points
    // are added to its entry.
    if (auto existing = tlsConfigs.find(key); existing != tlsConfigs.end()) {
      for (const auto& ep : entryPoints) {
        existing->second.EntryPoints = mergeEntryPoint(std::move(existing->second.EntryPoints), ep);
      }
      continue;
    }
    auto secret = client.GetSecret(ns, t.SecretName);
    if (!secret) {
      return base::Errorf("failed to fetch secret %s/%s: %v", ns, t.SecretName,
                          secret.error().Message());
    }
    if (!*secret) {
      return base::Errorf("secret %s/%s does not exist", ns, t.SecretName);
    }
    auto blocks = getCertificateBlocks(**secret, ns, t.SecretName);
    if (!blocks) {
      return blocks.error();
    }
    // Sorted before storing because mergeEntryPoint returns the list untouched when the entry
    // point is already there, and so relies on it being in order.
    std::sort(entryPoints.begin(), entryPoints.end());
    tls::Configuration c;
    c.EntryPoints = std::move(entryPoints);
    c.Certificate = tls::Certificate{std::move(blocks->first), std::move(blocks->second)};
    tlsConfigs.emplace(std::move(key), std::move(c));
  }
  return base::Ok();
}

reflect::List<std::optional<tls::Configuration>> getTLSConfig(const TLSConfigs& tlsConfigs) {
  reflect::List<std::optional<tls::Configuration>> out;
  // The map iterates in key order, so the same set of Secrets yields the same list whatever order
  // the Ingresses came in.
  for (const auto& [key, c] : tlsConfigs) {
    out.push_back(c);
  }
  return out;
}

// Takes the list by value and returns it, so the caller must assign the result back. Adding "http"
// to {"https"} gives {"http", "https"}, and adding it again changes nothing.
reflect::List<std::string> mergeEntryPoint(reflect::List<std::string> entryPoints,
                                           const std::string& entryPoint) {
  if (std::find(entryPoints.begin(), entryPoints.end(), entryPoint) != entryPoints.end()) {
    return entryPoints;
  }
  entryPoints.push_back(entryPoint);
  std::sort(entryPoints.begin(), entryPoints.end());
  return entryPoints;
}

}  // namespace korvane::provider::kubernetes
