// The pieces of the Ingress builder (Provider::loadIngresses): routing rules of hosts and
// paths, Service and endpoint ports, TLS sections, and the throttle of the watch loop.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "korvane/provider/kubernetes/annotations.h"
#include "korvane/tls/certificate.h"
#include "platform/base/chan.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/clients/kubernetes/objects.h"

namespace korvane::provider::kubernetes {

// The rule of an Ingress path: its matcher (the "rule-type" annotation, "PathPrefix" by
// default), then a rewrite of the "rewrite-target" annotation and the "request-modifier"
// annotation, joined with ";". An empty path has no rule.
base::Result<std::string> getRuleForPath(const ::kubernetes::HTTPIngressPath& path,
                                         const ::kubernetes::Ingress& ingress);
// "AddPrefix: /foo" gives "AddPrefix:/foo".
base::Result<std::string> parseRequestModifier(std::string_view requestModifier,
                                               std::string_view ruleType);
// "Host:" + host, or "HostRegexp:" with the first "*" as a sub-domain pattern.
std::string getRuleForHost(std::string_view host);

bool equalPorts(const ::kubernetes::ServicePort& servicePort,
                const ::kubernetes::IntOrString& ingressPort);
// The endpoint port of a subset for the Service port; 0 when the subset has none for it.
int32_t endpointPortNumber(const ::kubernetes::ServicePort& servicePort,
                           const std::vector<::kubernetes::EndpointPort>& endpointPorts);

// Namespace + "/" + secret name -> that Secret's certificate under the entry points of every
// Ingress that names it.
using TLSConfigs = std::map<std::string, tls::Configuration>;
base::Status getTLS(const ::kubernetes::Ingress& ingress, Client& client, TLSConfigs& tlsConfigs);
// The certificates in the order of their keys.
reflect::List<std::optional<tls::Configuration>> getTLSConfig(const TLSConfigs& tlsConfigs);
// Adds the entry point unless present, keeping the list sorted.
reflect::List<std::string> mergeEntryPoint(reflect::List<std::string> entryPoints,
                                           const std::string& entryPoint);

// A channel of one slot fed from another by a task of its own, which ends with `stop` and is
// joined when this goes (end `stop` first).
struct throttledEvents {
  base::Chan<::kubernetes::Object> C;
  std::jthread task;
};
// Without a duration none; otherwise the throttled channel of `events`: events that find its
// slot full are dropped (logged).
std::optional<throttledEvents> throttleEvents(base::Duration throttleDuration,
                                              const base::Context& stop,
                                              const base::Chan<::kubernetes::Object>& events);
// The kind of a changed object as the watch's log lines name it ("*v1.Service").
std::string_view eventKind(const ::kubernetes::Object& object);

}  // namespace korvane::provider::kubernetes
