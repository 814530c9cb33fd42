// Settings of the Kubernetes Ingress provider.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "korvane/provider/base_provider.h"
#include "varsk/parse/duration.h"

namespace korvane::provider::kubernetes {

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
};
REFLECT(Provider, "kubernetes.Provider", REFLECT_EMBED(BaseProvider).Squash().Export(),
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
        REFLECT_FIELD(LabelSelector)
            .Description("Kubernetes Ingress label selector to use")
            .Export(),
        REFLECT_FIELD(IngressClass)
            .Description("Value of kubernetes.io/ingress.class annotation to watch for")
            .Export(),
        REFLECT_FIELD(IngressEndpoint).Description("Kubernetes Ingress Endpoint"),
        REFLECT_FIELD(ThrottleDuration).Description("Ingress refresh throttle duration"));

}  // namespace korvane::provider::kubernetes

BASE_TYPE_NAME(korvane::provider::kubernetes::Provider, "*kubernetes.Provider");
