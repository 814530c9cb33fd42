// A small core/v1 client for Secrets (read, create, delete) over a cluster's API server, either
// from inside a pod (its service account) or at an endpoint with a bearer token. The control
// API's credential store keeps its items here.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/clients/apiclient/client.h"
#include "platform/clients/kubernetes/objects.h"

namespace kubernetes {

struct CoreConfig {
  std::string Endpoint;     // "https://host:port"
  std::string BearerToken;  // sent only over HTTPS, to a verified server
  std::string CAData;       // PEM roots for the server; empty: the system's roots
};

// The pod's own configuration: KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT, and the
// token and CA files of the service account in `dir`.
base::Result<CoreConfig> InClusterConfig(
    const std::string& dir = "/var/run/secrets/kubernetes.io/serviceaccount");

class SecretsClient {
 public:
  // Refuses a bearer token for a URL that is not https.
  static base::Result<std::shared_ptr<SecretsClient>> New(const CoreConfig& config);
  explicit SecretsClient(std::shared_ptr<apiclient::Client> api) : api_(std::move(api)) {}

  base::Result<Secret> Get(const base::Context& ctx, std::string_view ns,
                           std::string_view name) const;
  // The created secret as the server stored it; an existing name fails with reason
  // "AlreadyExists".
  base::Result<Secret> Create(const base::Context& ctx, const Secret& secret) const;
  base::Status Delete(const base::Context& ctx, std::string_view ns, std::string_view name) const;

 private:
  std::shared_ptr<apiclient::Client> api_;
};

// The JSON a create sends: an Opaque secret with its data in base64.
std::string EncodeSecret(const Secret& secret);

}  // namespace kubernetes
