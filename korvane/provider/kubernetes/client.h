// The cluster side of the Kubernetes provider: the reads of Ingresses, Services, Endpoints and
// Secrets from list-and-watch caches per namespace, the watch that turns every cache change
// into one pending wake-up, and the Ingress status update.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/provider/kubernetes/provider.h"
#include "platform/base/chan.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/clients/kubernetes/client.h"
#include "platform/clients/kubernetes/selector.h"

namespace korvane::provider::kubernetes {

namespace k8s = ::kubernetes;

// The folder of the service-account token and CA file in a pod; the environment variable
// "KORVANE_K8S_SERVICE_ACCOUNT_DIR" replaces it.
inline constexpr std::string_view kServiceAccountDir =
    "/var/run/secrets/kubernetes.io/serviceaccount";

// What the rest of the provider reads the cluster through. The getters give a null object when
// it does not exist; they read the caches only, after a successful WatchAll.
class Client {
 public:
  virtual ~Client() = default;
  virtual base::Result<std::shared_ptr<const k8s::Endpoints>> GetEndpoints(
      std::string_view ns, std::string_view name) = 0;
  virtual std::vector<std::shared_ptr<const k8s::Ingress>> GetIngresses() = 0;
  virtual base::Result<std::shared_ptr<const k8s::Secret>> GetSecret(std::string_view ns,
                                                                     std::string_view name) = 0;
  virtual base::Result<std::shared_ptr<const k8s::Service>> GetService(std::string_view ns,
                                                                       std::string_view name) = 0;
  virtual base::Status UpdateIngressStatus(std::string_view ns, std::string_view name,
                                           std::string_view ip, std::string_view hostname) = 0;
  // Starts the caches of `namespaces` (all when empty) and waits, without a time limit, until
  // they have synchronised or `stop` ends. The channel carries the changed objects, at most one
  // pending.
  virtual base::Result<base::Chan<k8s::Object>> WatchAll(const Namespaces& namespaces,
                                                         const base::Context& stop) = 0;
};

class clientImpl final : public Client {
 public:
  explicit clientImpl(std::shared_ptr<const k8s::RESTClient> rest,
                      base::Duration resync = std::chrono::seconds(600), k8s::Backoff backoff = {})
      : rest_(std::move(rest)), resync_(resync), backoff_(backoff) {}

  base::Result<std::shared_ptr<const k8s::Endpoints>> GetEndpoints(std::string_view ns,
                                                                   std::string_view name) override;
  std::vector<std::shared_ptr<const k8s::Ingress>> GetIngresses() override;
  base::Result<std::shared_ptr<const k8s::Secret>> GetSecret(std::string_view ns,
                                                             std::string_view name) override;
  base::Result<std::shared_ptr<const k8s::Service>> GetService(std::string_view ns,
                                                               std::string_view name) override;
  base::Status UpdateIngressStatus(std::string_view ns, std::string_view name, std::string_view ip,
                                   std::string_view hostname) override;
  base::Result<base::Chan<k8s::Object>> WatchAll(const Namespaces& namespaces,
                                                 const base::Context& stop) override;

  bool isWatchedNamespace(std::string_view ns) const;
  std::string lookupNamespace(std::string_view ns) const;
  void setIngressLabelSelector(k8s::Selector selector) {
    ingressLabelSelector_ = std::move(selector);
  }
  const k8s::Selector& ingressLabelSelector() const { return ingressLabelSelector_; }
  // Waits for the Secrets caches WatchAll started last (which it does not wait for itself);
  // false when `stop` ended first. For diagnostics tools that read one Secret at once.
  bool waitForSecrets(const base::Context& stop);
  // The factory keys, in key order.
  std::vector<std::string> factoryKeys() const;

 private:
  template <class T>
  base::Result<std::shared_ptr<const T>> get(k8s::Kind kind, const char* what, std::string_view ns,
                                             std::string_view name);

  std::shared_ptr<const k8s::RESTClient> rest_;
  base::Duration resync_;
  k8s::Backoff backoff_;
  std::map<std::string, std::unique_ptr<k8s::InformerFactory>> factories_;
  k8s::Selector ingressLabelSelector_;
  bool isNamespaceAll_ = false;
  Namespaces watchedNamespaces_;
};

// (object, exists, error) of a cache read: a "NotFound" error becomes a null object.
template <class T>
base::Result<std::shared_ptr<const T>> translateNotFoundError(base::Result<k8s::Object> got) {
  if (!got) {
    if (k8s::IsNotFound(got.error())) {
      return std::shared_ptr<const T>();
    }
    return got.error();
  }
  return std::get<std::shared_ptr<const T>>(*got);
}

// The client of a pod's service account, at `endpoint` when given.
base::Result<std::unique_ptr<clientImpl>> newInClusterClient(const std::string& endpoint,
                                                             bool trace = false);
// The client of an API server outside the cluster.
base::Result<std::unique_ptr<clientImpl>> newExternalClusterClient(const std::string& endpoint,
                                                                   const std::string& token,
                                                                   const std::string& caFilePath,
                                                                   bool trace = false);

// The client the provider's settings describe, with its Ingress label selector.
base::Result<std::unique_ptr<Client>> newK8sClient(const Provider& p,
                                                   std::string_view labelSelector);
// Publishes the provider's address in the status of `ingress`, as IngressEndpoint says.
base::Status updateIngressStatus(const Provider& p, const k8s::Ingress& ingress, Client& client);

}  // namespace korvane::provider::kubernetes
