// The Kubernetes objects the Ingress provider reads (Ingress of extensions/v1beta1, Service,
// Endpoints and Secret of core/v1), with the fields it uses, and their JSON decoding.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.h"

namespace kubernetes {

using Labels = std::map<std::string, std::string>;

struct ObjectMeta {
  std::string Namespace;
  std::string Name;
  std::string UID;
  std::string ResourceVersion;
  kubernetes::Labels Labels;
  std::map<std::string, std::string, std::less<>> Annotations;
  bool operator==(const ObjectMeta&) const = default;
};

// A port given as a number or as a name.
struct IntOrString {
  bool IsString = false;
  int32_t IntVal = 0;
  std::string StrVal;
  std::string String() const { return IsString ? StrVal : std::to_string(IntVal); }
  bool operator==(const IntOrString&) const = default;
};

struct LoadBalancerIngress {
  std::string IP;
  std::string Hostname;
  bool operator==(const LoadBalancerIngress&) const = default;
};

struct LoadBalancerStatus {
  std::vector<LoadBalancerIngress> Ingress;
  bool operator==(const LoadBalancerStatus&) const = default;
};

struct IngressBackend {
  std::string ServiceName;
  IntOrString ServicePort;
  bool operator==(const IngressBackend&) const = default;
};

struct HTTPIngressPath {
  std::string Path;
  IngressBackend Backend;
  bool operator==(const HTTPIngressPath&) const = default;
};

struct IngressRule {
  std::string Host;
  bool HasHTTP = false;
  std::vector<HTTPIngressPath> Paths;
  bool operator==(const IngressRule&) const = default;
};

struct IngressTLS {
  std::vector<std::string> Hosts;
  std::string SecretName;
  bool operator==(const IngressTLS&) const = default;
};

struct Ingress {
  ObjectMeta Meta;
  bool HasBackend = false;
  IngressBackend Backend;
  std::vector<IngressTLS> TLS;
  std::vector<IngressRule> Rules;
  LoadBalancerStatus Status;
  bool operator==(const Ingress&) const = default;
};

struct ServicePort {
  std::string Name;
  std::string Protocol;
  int32_t Port = 0;
  IntOrString TargetPort;
  int32_t NodePort = 0;
  bool operator==(const ServicePort&) const = default;
};

struct Service {
  ObjectMeta Meta;
  std::string Type;  // "ClusterIP", "NodePort", "LoadBalancer", "ExternalName"
  std::string ClusterIP;
  std::string ExternalName;
  std::vector<ServicePort> Ports;
  LoadBalancerStatus Status;
  bool operator==(const Service&) const = default;
};

// The object an endpoint address stands for (a pod), by name.
struct ObjectReference {
  std::string Kind;
  std::string Namespace;
  std::string Name;
  bool operator==(const ObjectReference&) const = default;
};

struct EndpointAddress {
  std::string IP;
  std::string Hostname;
  std::string NodeName;
  std::optional<ObjectReference> TargetRef;
  bool operator==(const EndpointAddress&) const = default;
};

struct EndpointPort {
  std::string Name;
  int32_t Port = 0;
  std::string Protocol;
  bool operator==(const EndpointPort&) const = default;
};

struct EndpointSubset {
  std::vector<EndpointAddress> Addresses;
  std::vector<EndpointAddress> NotReadyAddresses;
  std::vector<EndpointPort> Ports;
  bool operator==(const EndpointSubset&) const = default;
};

struct Endpoints {
  ObjectMeta Meta;
  std::vector<EndpointSubset> Subsets;
  bool operator==(const Endpoints&) const = default;
};

struct Secret {
  ObjectMeta Meta;
  std::string Type;
  std::map<std::string, std::string> Data;  // decoded from base64
  bool operator==(const Secret&) const = default;
};

// One cached object of any of the four kinds, shared with the cache that holds it.
using Object = std::variant<std::shared_ptr<const Ingress>, std::shared_ptr<const Service>,
                            std::shared_ptr<const Endpoints>, std::shared_ptr<const Secret>>;
const ObjectMeta& MetaOf(const Object& object);
// "Ingress", "Service", "Endpoints" or "Secret".
std::string_view KindOf(const Object& object);

// Decoders of one object in its JSON form; a field of the wrong type fails with the field's
// name.
base::Result<Ingress> DecodeIngress(std::string_view json);
base::Result<Service> DecodeService(std::string_view json);
base::Result<Endpoints> DecodeEndpoints(std::string_view json);
base::Result<Secret> DecodeSecret(std::string_view json);

// The body of an Ingress's status update: kind, version, the identifying metadata (with the
// resource version the update is checked against) and the status; the status sub-resource
// takes nothing else from it.
std::string EncodeIngressStatus(const Ingress& ingress);

}  // namespace kubernetes
