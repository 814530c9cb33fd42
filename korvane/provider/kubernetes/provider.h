// Settings of the Kubernetes Ingress provider.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/provider/base_provider.h"
#include "korvane/types/dynamic.h"
#include "platform/base/chan.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/clients/kubernetes/objects.h"
#include "varsk/parse/duration.h"

namespace korvane::safe {
class Pool;
}  // namespace korvane::safe

namespace korvane::provider {
class LoopClock;
}  // namespace korvane::provider

namespace korvane::provider::kubernetes {

class Client;

// The provider's name on its configuration messages.
inline constexpr std::string_view kProviderName = "kubernetes";
// The catch-all frontend and backend an Ingress's default backend becomes.
inline constexpr std::string_view kDefaultFrontendName = "global-default-frontend";
inline constexpr std::string_view kDefaultBackendName = "global-default-backend";

// Namespace names; empty means all namespaces. Also a command-line option type.
class Namespaces : public reflect::List<std::string> {
 public:
  using List::List;
  // Splits at "," and ";" (runs of separators give no empty names; blanks stay) and appends.
  base::Status Set(std::string_view text);
  std::string String() const;  // "[default kube-system]"
  const Namespaces& Get() const { return *this; }
  void SetValue(Namespaces v) { *this = std::move(v); }
};

struct IngressEndpoint {
  std::string IP;
  std::string Hostname;
  std::string PublishedService;  // namespace/name
  bool operator==(const IngressEndpoint&) const = default;
};
REFLECT(IngressEndpoint, "kubernetes.IngressEndpoint",
        REFLECT_FIELD(IP).Description("IP used for Kubernetes Ingress endpoints"),
        REFLECT_FIELD(Hostname).Description("Hostname used for Kubernetes Ingress endpoints"),
        REFLECT_FIELD(PublishedService)
            .Description("Published Kubernetes Service to copy status from"));

struct Provider : BaseProvider {
  std::string Endpoint;
  std::string Token;
  std::string CertAuthFilePath;
  bool DisablePassHostHeaders = false;
  bool EnablePassTLSCert = false;
  kubernetes::Namespaces Namespaces;
  std::string LabelSelector;
  std::string IngressClass;
  std::optional<kubernetes::IngressEndpoint> IngressEndpoint;
  varsk::parse::Duration ThrottleDuration;
  bool operator==(const Provider&) const = default;

  // Starts the watch task in `pool` and returns: every change of the cached Ingresses,
  // Services, Endpoints and Secrets rebuilds the configuration, which is sent when it differs
  // from the last one. The task ends when the pool stops.
  base::Status Provide(base::Chan<types::ConfigMessage> configurationChan, safe::Pool& pool) const;
  // Provide with the client and the clock of the retries, pauses and throttle sleeps given.
  base::Status provide(base::Chan<types::ConfigMessage> configurationChan, safe::Pool& pool,
                       std::shared_ptr<Client> client, LoopClock* clock) const;

  // The whole configuration from the cached objects. Only a failed read of a rule path's
  // Service or Endpoints fails it; every other fault skips what it concerns, with a log line.
  base::Result<types::Configuration> loadIngresses(Client& client) const;
  // Whether an Ingress of this class is the provider's.
  bool shouldProcessIngress(std::string_view ingressClass) const;
  // The catch-all frontend and backend of the Ingress's default backend.
  base::Status addGlobalBackend(Client& client, const ::kubernetes::Ingress& ingress,
                                types::Configuration& templateObjects) const;
  // The configuration rendered through the provider's template and read back; none (logged)
  // when that fails.
  std::optional<types::Configuration> loadConfig(const types::Configuration& templateObjects) const;
};
REFLECT(
    Provider, "kubernetes.Provider", REFLECT_EMBED(BaseProvider).Squash().Export(),
    REFLECT_FIELD(Endpoint).Description(
        "Kubernetes server endpoint (required for external cluster client)"),
    REFLECT_FIELD(Token)
        .Description("Kubernetes bearer token (not needed for in-cluster client)")
        .Credential(),
    REFLECT_FIELD(CertAuthFilePath)
        .Description(
            "Kubernetes certificate authority file path (not needed for in-cluster client)"),
    REFLECT_FIELD(DisablePassHostHeaders)
        .Description("Kubernetes disable PassHost Headers")
        .Export(),
    REFLECT_FIELD(EnablePassTLSCert)
        .Description("Kubernetes enable Pass TLS Client Certs")
        .Export(),
    REFLECT_FIELD(Namespaces).Description("Kubernetes namespaces").Export(),
    REFLECT_FIELD(LabelSelector).Description("Kubernetes Ingress label selector to use").Export(),
    REFLECT_FIELD(IngressClass)
        .Description("Value of kubernetes.io/ingress.class annotation to watch for")
        .Export(),
    REFLECT_FIELD(IngressEndpoint).Description("Kubernetes Ingress Endpoint"),
    REFLECT_FIELD(ThrottleDuration).Description("Ingress refresh throttle duration"));

}  // namespace korvane::provider::kubernetes

BASE_TYPE_NAME(korvane::provider::kubernetes::Provider, "*kubernetes.Provider");
