// The node commands' reach into the control plane: the stores of the control API's credentials,
// the control API's credentials and services made by a bootstrap, the control API's client for
// a restore at start, and the Kubernetes secrets that keep the join tokens.
#include <utility>

#include "pkg/api/core/quorvessa.h"
#include "pkg/api/mtls/mtls.h"
#include "pkg/api/mtls/store/store.h"
#include "pkg/api/platform/swarm/swarm.h"
#include "pkg/api/quorvessactl/controllers.h"
#include "pkg/cmd/quorvessa/node_commands.h"
#include "pkg/ctl/ctlapi/ctlapi.h"
#include "platform/base/fmt.h"
#include "platform/clients/kubernetes/secrets.h"

namespace quorvessa::cmd::quorvessa {

namespace {

// A credentials store as the bootstrap's choice of platform store hands it over.
class platformStore final : public node::ByteStore {
 public:
  explicit platformStore(std::shared_ptr<mtls::store::PlatformStore> s) : s_(std::move(s)) {}
  base::Result<std::string> StoreBytes(const base::Context& ctx, const std::string& item,
                                       std::string data) override {
    return s_->StoreBytes(ctx, item, std::move(data));
  }
  const std::shared_ptr<mtls::store::PlatformStore>& store() const { return s_; }

 private:
  std::shared_ptr<mtls::store::PlatformStore> s_;
};

// The other way round: the chosen store as the credentials' initializer writes to it.
class initializerStore final : public mtls::ByteStore {
 public:
  explicit initializerStore(node::ByteStorePtr s) : s_(std::move(s)) {}
  base::Result<std::string> StoreBytes(const base::Context& ctx, const std::string& item,
                                       std::string data) override {
    return s_->StoreBytes(ctx, item, std::move(data));
  }

 private:
  node::ByteStorePtr s_;
};

// The join tokens' secrets over the Kubernetes core API client.
class kubernetesSecrets final : public node::KubernetesSecrets {
 public:
  explicit kubernetesSecrets(std::shared_ptr<kubernetes::SecretsClient> c) : c_(std::move(c)) {}
  base::Status Get(const std::string& ns, const std::string& name) override {
    auto got = c_->Get(base::Background(), ns, name);
    if (!got) {
      return got.error();
    }
    return base::Ok();
  }
  base::Status Delete(const std::string& ns, const std::string& name) override {
    return c_->Delete(base::Background(), ns, name);
  }
  base::Status Create(const std::string& ns, const std::string& name,
                      std::map<std::string, std::string> stringData) override {
    kubernetes::Secret s;
    s.Meta.Namespace = ns;
    s.Meta.Name = name;
    s.Type = "Opaque";
    s.Data = std::move(stringData);
    auto made = c_->Create(base::Background(), s);
    if (!made) {
      return made.error();
    }
    return base::Ok();
  }

 private:
  std::shared_ptr<kubernetes::SecretsClient> c_;
};

base::Result<std::shared_ptr<kubernetes::SecretsClient>> kubernetesClient(
    const std::string& endpoint, const std::string& bearer, bool inCluster) {
  kubernetes::CoreConfig config;
  if (inCluster) {
    auto pod = kubernetes::InClusterConfig();
    if (!pod) {
      return pod.error();
    }
    config = std::move(*pod);
  } else {
    config.Endpoint = endpoint;
    config.BearerToken = bearer;
  }
  return kubernetes::SecretsClient::New(config);
}

}  // namespace

base::Status startControlAPI(const base::Context& ctx, core::Quorvessa& facade,
                             const node::ByteStorePtr& store, const std::string& address,
                             const std::string& socket, mtls::CertificateGenerator generate) {
  // The facade outlives the call: borrowed, not owned.
  std::shared_ptr<core::Quorvessa> borrowed(std::shared_ptr<void>(), &facade);
  mtls::CredentialsInitializer init(std::make_shared<initializerStore>(store),
                                    std::make_shared<mtls::store::Cluster>(borrowed),
                                    std::move(generate));
  auto ids = init.Do(ctx);
  if (!ids) {
    return base::Errorf("unable to prepare Quorvessa Control API credentials: %v", ids.error());
  }
  auto scheduler = quorvessactl::NewFacadeScheduler(facade);
  if (auto net =
          quorvessactl::ScheduleNetService(*scheduler, address, ids->Cluster.ServerCertID,
                                           ids->Cluster.ServerKeyID, ids->Cluster.ClientCertID);
      !net) {
    return base::Errorf("unable to create quorvessactl net API service: %v", net.error());
  }
  if (auto unix = quorvessactl::ScheduleUnixService(*scheduler, socket); !unix) {
    return base::Errorf("unable to create quorvessactl unix API service: %v", unix.error());
  }
  return base::Ok();
}

void NodeCommands::wireControlPlane() {
  ByteStores.Filesystem = [](const std::string& dir) -> base::Result<node::ByteStorePtr> {
    auto s = mtls::store::NewFilesystem(dir);
    if (!s) {
      return s.error();
    }
    return node::ByteStorePtr(std::make_shared<platformStore>(std::move(*s)));
  };
  ByteStores.Swarm = [](const platform::swarm::Client& swarm,
                        const std::string& clusterName) -> base::Result<node::ByteStorePtr> {
    return node::ByteStorePtr(
        std::make_shared<platformStore>(std::make_shared<mtls::store::Swarm>(swarm, clusterName)));
  };
  ByteStores.Kubernetes = [](const node::BootstrapKubernetesConfiguration& settings,
                             const std::string& clusterName) -> base::Result<node::ByteStorePtr> {
    auto settingsOf =
        node::createStoreJoinTokensKubernetesClient(settings.Endpoint, settings.Bearer);
    if (!settingsOf) {
      return settingsOf.error();
    }
    auto client =
        kubernetesClient(settingsOf->Host, settingsOf->BearerToken, settingsOf->InCluster);
    if (!client) {
      return client.error();
    }
    return node::ByteStorePtr(
        std::make_shared<platformStore>(std::make_shared<mtls::store::Kubernetes>(
            std::move(*client), settings.Namespace, clusterName)));
  };
  KubernetesSecrets = [](const node::KubernetesClientSettings& settings)
      -> base::Result<std::shared_ptr<node::KubernetesSecrets>> {
    auto client = kubernetesClient(settings.Host, settings.BearerToken, settings.InCluster);
    if (!client) {
      return client.error();
    }
    return std::shared_ptr<node::KubernetesSecrets>(
        std::make_shared<kubernetesSecrets>(std::move(*client)));
  };
  startQuorvessactlAPI = [](const base::Context& ctx, core::Quorvessa& facade,
                            const node::ByteStorePtr& store, const std::string& address,
                            const std::string& socket) {
    return startControlAPI(ctx, facade, store, address, socket);
  };
  newUNIXClient = [](const std::string& socket) -> base::Result<Restorer> {
    auto client = ctlapi::NewUNIXClient(base::Background(), socket);
    if (!client) {
      return client.error();
    }
    std::shared_ptr<ctlapi::Client> shared(std::move(*client));
    return Restorer([shared](const base::Context& ctx, const std::string& path) {
      return shared->Restore(ctx, ctlapi::RestoreConfig{path});
    });
  };
}

}  // namespace quorvessa::cmd::quorvessa
