// The providers runner of control nodes: the one task of the backend-provider service starts
// every provider that the deployed configuration enables (and the ACME provider with an ACME
// section), drops messages that repeat a provider's last release or carry nothing, lets each
// provider publish at most once per throttle period with the newest pending message winning,
// and hands each released message to the configuration distribution.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvane/types/dynamic.h"
#include "pkg/acme/acme.h"
#include "pkg/api/core/quorvessa.h"
#include "pkg/distribution/publisher.h"
#include "pkg/exec/controller.h"
#include "pkg/provider/cluster_store.h"
#include "platform/base/context.h"

namespace korvane::configuration {
struct GlobalConfiguration;
class EntryPoints;
class ProviderAggregator;
}  // namespace korvane::configuration
namespace korvane::acme {
struct ACME;
}
namespace korvane::provider::docker {
struct Provider;
}  // namespace korvane::provider::docker
namespace korvane::safe {
class Pool;
}
namespace korvane::tls {
struct CertificateStore;
}

namespace quorvessa::exec {

// What the runner needs of the cluster.
class ProvidersCluster {
 public:
  virtual ~ProvidersCluster() = default;
  virtual base::Result<std::string> UpdateDynamicConfiguration(
      const korvane::types::ConfigMessage& msg) = 0;
  virtual base::Status RemoveConfigMessageConfigs() = 0;
  virtual base::Status RemoveConfigMessageSecrets() = 0;
  virtual base::Status RemoveConfigMessageServices() = 0;
  virtual base::Status RemoveACMEAccountServices() = 0;
  virtual base::Status removeService(const std::string& name) = 0;
  virtual void EnableACMEChallenge(std::string_view kind) = 0;
  virtual void DisableACMEChallenge(std::string_view kind) = 0;
  virtual base::Result<acme::Account> CurrentACMEAccount() = 0;
};

// The calls over the facade, a publisher over its client and the cluster's account manager.
std::shared_ptr<ProvidersCluster> NewProvidersCluster(std::shared_ptr<core::Quorvessa> q);

class BackendProviderController final : public NoopController {
 public:
  static constexpr base::Duration kThrottle = std::chrono::seconds(5);

  BackendProviderController(v1::Task task, std::shared_ptr<ProvidersCluster> cluster,
                            std::shared_ptr<provider::ClusterStore> acmeStore,
                            const qvorch::exec::SecretGetter& secrets,
                            std::shared_ptr<korvane::tls::CertificateStore> certificateStore);
  ~BackendProviderController() override;

  // Decodes the payload and starts the providers; never fails. An unreadable certificate
  // secret leaves the runner idle, without providers.
  base::Status Start(const base::Context& ctx) override;
  // The main loop until the context ends; fails without a Start before.
  base::Status Wait(const base::Context& ctx) override;
  // Stops the providers, as the end of Wait does, when the task stops without one (a stop asked
  // while Start ran) or while Wait still runs.
  base::Status Close() override;

  // The channel every provider sends on; none while the runner is idle.
  const std::optional<base::Chan<korvane::types::ConfigMessage>>& configurationChan() const {
    return configurationChan_;
  }

  void removeUnusedServices(const korvane::configuration::GlobalConfiguration& configuration);
  // The Docker section's client-bundle path from the payload; empty without a Docker section.
  static base::Result<std::string> fetchUCPBundlePath(const std::string& payload);
  // Points the Docker section at the bundle in `bundleDir`, extracted from `path` unless the
  // directory already holds one.
  static base::Status configureDockerProviderWithUCP(korvane::provider::docker::Provider& docker,
                                                     const std::string& path,
                                                     const std::string& bundleDir);
  base::Status initCertificateStore(const korvane::configuration::EntryPoints& entryPoints,
                                    const std::string& name);
  base::Result<std::shared_ptr<korvane::provider::Provider>> setupACMEProvider(
      const korvane::acme::ACME& section);

 private:
  void removeConfigMessageStorage();
  void publish(const korvane::types::ConfigMessage& msg);
  // Once: closes the providers' channel, stops their pool and closes their stores.
  void stopProviders();

  bool init_ = false;
  const v1::Task task_;
  const std::shared_ptr<ProvidersCluster> cluster_;
  const std::shared_ptr<provider::ClusterStore> acmeStore_;
  const qvorch::exec::SecretGetter& secretGetter_;
  const std::shared_ptr<korvane::tls::CertificateStore> certificateStore_;
  std::unique_ptr<korvane::safe::Pool> pool_;
  // The providers that pool_ runs; closed once the pool has stopped.
  std::shared_ptr<korvane::configuration::ProviderAggregator> aggregator_;
  base::CancelFunc cancelProviders_;  // ends the context of pool_
  std::once_flag providersStopped_;
  std::optional<base::Chan<korvane::types::ConfigMessage>> configurationChan_;
  // The skips and the per-provider throttle in front of the distribution.
  std::unique_ptr<distribution::Gate> gate_;
  std::optional<base::Chan<korvane::types::Configuration>> acmeChan_;
  std::vector<std::string> defaultEntryPoints_;
};

}  // namespace quorvessa::exec
