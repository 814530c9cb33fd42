// For the Ingress builder's tests and benchmark: a Client over objects held in memory, added as
// their JSON texts, with read failures that a test can switch on per object.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/provider/kubernetes/client.h"
#include "platform/base/encoding.h"

namespace korvane::provider::kubernetes::testutil {

// Object texts: `annotations` is a JSON object, `spec` and `subsets` JSON values.
inline std::string MetaJSON(std::string_view ns, std::string_view name,
                            std::string_view annotations) {
  return "\"metadata\":{\"namespace\":\"" + std::string(ns) + "\",\"name\":\"" + std::string(name) +
         "\",\"annotations\":" + std::string(annotations) + "}";
}
inline std::string IngressJSON(std::string_view ns, std::string_view name,
                               std::string_view annotations, std::string_view spec) {
  return "{" + MetaJSON(ns, name, annotations) + ",\"spec\":" + std::string(spec) + "}";
}
inline std::string ServiceJSON(std::string_view ns, std::string_view name,
                               std::string_view annotations, std::string_view spec) {
  return IngressJSON(ns, name, annotations, spec);
}
inline std::string EndpointsJSON(std::string_view ns, std::string_view name,
                                 std::string_view subsets) {
  return "{" + MetaJSON(ns, name, "{}") + ",\"subsets\":" + std::string(subsets) + "}";
}
inline std::string SecretJSON(std::string_view ns, std::string_view name,
                              const std::map<std::string, std::string>& data) {
  std::string out = "{" + MetaJSON(ns, name, "{}") + ",\"data\":{";
  const char* sep = "";
  for (const auto& [k, v] : data) {
    out += sep + ("\"" + k + "\":\"" + base::base64::StdEncoding.EncodeToString(v) + "\"");
    sep = ",";
  }
  return out + "}}";
}

class MemoryClient final : public Client {
 public:
  MemoryClient& Ingress(std::string_view json) {
    ingresses_.push_back(std::make_shared<const k8s::Ingress>(Must(k8s::DecodeIngress(json))));
    return *this;
  }
  MemoryClient& Service(std::string_view json) { return Put(services_, k8s::DecodeService(json)); }
  MemoryClient& Endpoints(std::string_view json) {
    return Put(endpoints_, k8s::DecodeEndpoints(json));
  }
  MemoryClient& Secret(std::string_view json) { return Put(secrets_, k8s::DecodeSecret(json)); }
  // Reads of the object "namespace/name" (of any kind) fail.
  MemoryClient& Fail(std::string key) {
    failing_.insert(std::move(key));
    return *this;
  }
  // The Ingresses whose status was written: "namespace/name ip hostname".
  const std::vector<std::string>& StatusUpdates() const { return statusUpdates_; }

  std::vector<std::shared_ptr<const k8s::Ingress>> GetIngresses() override { return ingresses_; }
  base::Result<std::shared_ptr<const k8s::Endpoints>> GetEndpoints(std::string_view ns,
                                                                   std::string_view name) override {
    return Get(endpoints_, "endpoints", ns, name);
  }
  base::Result<std::shared_ptr<const k8s::Secret>> GetSecret(std::string_view ns,
                                                             std::string_view name) override {
    return Get(secrets_, "secret", ns, name);
  }
  base::Result<std::shared_ptr<const k8s::Service>> GetService(std::string_view ns,
                                                               std::string_view name) override {
    return Get(services_, "service", ns, name);
  }
  base::Status UpdateIngressStatus(std::string_view ns, std::string_view name, std::string_view ip,
                                   std::string_view hostname) override {
    statusUpdates_.push_back(std::string(ns) + "/" + std::string(name) + " " + std::string(ip) +
                             " " + std::string(hostname));
    return base::Ok();
  }
  base::Result<base::Chan<k8s::Object>> WatchAll(const Namespaces&, const base::Context&) override {
    return base::Chan<k8s::Object>(1);
  }

 private:
  template <class T>
  using Store = std::map<std::string, std::shared_ptr<const T>, std::less<>>;

  template <class T>
  static T Must(base::Result<T> decoded) {
    if (!decoded) {
      std::fprintf(stderr, "bad fixture: %s\n", decoded.error().Message().c_str());
      std::abort();
    }
    return std::move(*decoded);
  }
  template <class T>
  MemoryClient& Put(Store<T>& store, base::Result<T> decoded) {
    auto object = std::make_shared<const T>(Must(std::move(decoded)));
    store[object->Meta.Namespace + "/" + object->Meta.Name] = object;
    return *this;
  }
  template <class T>
  base::Result<std::shared_ptr<const T>> Get(const Store<T>& store, const char* what,
                                             std::string_view ns, std::string_view name) const {
    std::string key = std::string(ns) + "/" + std::string(name);
    if (failing_.contains(key)) {
      return base::Errorf("failed to get %s %s: the cache is unreadable", what, key);
    }
    auto it = store.find(key);
    return it == store.end() ? nullptr : it->second;
  }

  std::vector<std::shared_ptr<const k8s::Ingress>> ingresses_;
  Store<k8s::Service> services_;
  Store<k8s::Endpoints> endpoints_;
  Store<k8s::Secret> secrets_;
  std::set<std::string, std::less<>> failing_;
  std::vector<std::string> statusUpdates_;
};

}  // namespace korvane::provider::kubernetes::testutil
