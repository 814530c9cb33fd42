/*
 * Maps task kinds to factories that build controllers, one table per node role. The constructors
 * fill the tables, and Controller looks up the task's kind and runs its factory, which hands the
 * new controller objects owned by the executor. The manager opens its cluster client and builds
 * the dependencies in initialize, once, before its first lookup; the worker needs no such step.
 * The factories capture the executor's `this`, and some controllers get pointers or references to
 * its members, so the executor must outlive the controllers it made.
 */
#include "pkg/exec/executor.h"

#include "gen/genstatic/genstatic.h"
#include "korvane/tls/certificate_store.h"
#include "pkg/acme/acme.h"
#include "pkg/action/action.h"
#include "pkg/api/quorvessactl/controllers.h"
#include "pkg/api/ui/dashboard.h"
#include "pkg/exec/acme.h"
#include "pkg/exec/api.h"
#include "pkg/exec/backend_provider.h"
#include "pkg/exec/cleanup.h"
#include "pkg/exec/configmessage.h"
#include "pkg/exec/distributed_features.h"
#include "pkg/exec/metrics.h"
#include "pkg/exec/server.h"
#include "pkg/restore/restore.h"
#include "pkg/types/configuration.h"
#include "platform/base/fmt.h"

namespace quorvessa::exec {

namespace {

constexpr std::string_view kConfigMessageCleanerTask = "quorvessa-config-message-cleaner-task";
constexpr std::string_view kDynamicConfigTask = "quorvessa-dynamic-config-task";
constexpr std::string_view kDistributedFeaturesTask = "quorvessa-distributed-features-task";
constexpr std::string_view kDistributedFeaturesDatanodeTask =
    "quorvessa-distributed-features-datanode-task";
constexpr std::string_view kServerTask = "quorvessa-server-task";
constexpr std::string_view kHTTPChallengeTask = "quorvessa-http-challenge-task";
constexpr std::string_view kTLSALPNChallengeTask = "quorvessa-acme-tls-alpn-challenge-task";
constexpr std::string_view kACMECertificatesTask = "quorvessa-acme-certificates-task";
constexpr std::string_view kCleanupTask = "quorvessa-cleanup-task";
constexpr std::string_view kBackendProviderTask = "quorvessa-backend-provider-task";
constexpr std::string_view kMetricsTask = "quorvessa-metrics-task";
constexpr std::string_view kMetricsDatanodeTask = "quorvessa-metrics-datanode-task";
constexpr std::string_view kAPITask = "quorvessa-api-task";

// The control API's restore over the restorer of backup archives.
class restorerView final : public quorvessactl::restore {
 public:
  explicit restorerView(std::shared_ptr<::quorvessa::restore::Restorer> r) : r_(std::move(r)) {}
  base::Status Restore(std::string_view archive, const std::string& archiveType) override {
    return r_->Restore(std::string(archive), archiveType);
  }

 private:
  std::shared_ptr<::quorvessa::restore::Restorer> r_;
};

}  // namespace

Executor::Executor() : certificateStore(std::make_shared<korvane::tls::CertificateStore>()) {}

base::Status Executor::Configure(const base::Context&, const v1::Node&) { return base::Ok(); }

base::Result<v1::NodeDescription> Executor::Describe(const base::Context&) {
  return v1::NodeDescription();
}

base::Status Executor::SetNetworkBootstrapKeys(std::span<const qvorch::exec::EncryptionKey>) {
  return base::Ok();
}

base::Result<std::unique_ptr<qvorch::exec::Controller>> Executor::dispatch(
    const v1::Task& task, const std::map<std::string, Factory, std::less<>>& kinds,
    std::string_view role) const {
  const std::string& kind = task.spec().runtime().kind();
  auto it = kinds.find(kind);
  if (it == kinds.end()) {
    return base::Errorf("unknown task %q scheduled on %s executor", kind, role);
  }
  // An error from the factory itself, such as a payload that cannot be parsed, reaches the caller
  // unchanged.
  return it->second(task);
}

void Executor::SetNodeCredentials(std::shared_ptr<const qvorch::NodeCredentials> credentials) {
  std::lock_guard lock(credentialsLock_);
  credentials_ = std::move(credentials);
}

// Returns a counted pointer, so a caller keeps the credentials it took even if SetNodeCredentials
// replaces them meanwhile. A controller made earlier is not told of the replacement.
std::shared_ptr<const qvorch::NodeCredentials> Executor::nodeCredentials() const {
  std::lock_guard lock(credentialsLock_);
  return credentials_;
}

void Executor::addDeliveryKinds(std::map<std::string, Factory, std::less<>>& kinds) {
  // emplace keeps the entry already there: a second factory under the same kind would be dropped
  // without an error.
  kinds.emplace(core::kConfigMessageTaskKind, [this](const v1::Task& task) {
    return std::make_unique<ConfigurationMessageController>(task, configChanFromCluster, configs_,
                                                            secrets_);
  });
  kinds.emplace(kConfigMessageCleanerTask, [this](const v1::Task& task) {
    return std::make_unique<ConfigurationMessageCleanerController>(task, configChanFromCluster);
  });
}

ManagerExecutor::ManagerExecutor(std::string socketPath, ClientOpener open)
    : socket(std::move(socketPath)), open_(std::move(open)) {
  // An empty map is set before any task runs, so that a reader finds a map with no providers and
  // Get does not return null before the first update.
  korvane::types::Configurations empty;
  empty.MakeEmpty();
  currentConfiguration.Set(std::move(empty));
  // The default is filled in here but not called: no connection is tried until the first task
  // reaches initialize.
  if (!open_) {
    open_ = [](const std::string& path) -> base::Result<std::shared_ptr<core::ClusterClient>> {
      auto c = core::NewOrchestratorClient(path);
      if (!c) {
        return c.error();
      }
      return std::shared_ptr<core::ClusterClient>(std::move(*c));
    };
  }
  addDeliveryKinds(kinds_);
  // The factories read dependencies_ when they run, not here, where it is still null; Controller
  // calls them only after initialize has succeeded.
  kinds_.emplace(kDynamicConfigTask, [this](const v1::Task&) {
    return std::make_unique<DynamicConfigController>(currentConfiguration, currentConfigurationLock,
                                                     configChanFromCluster);
  });
  kinds_.emplace(kDistributedFeaturesTask, [this](const v1::Task&) {
    auto c = std::make_unique<DistributedFeaturesController>(&currentConfiguration,
                                                             &currentConfigurationLock);
    c->cluster = dependencies_ ? dependencies_->Quorvessa() : nullptr;
    c->credentials = nodeCredentials();
    return c;
  });
  kinds_.emplace(kCleanupTask, [this](const v1::Task& task) {
    return std::make_unique<CleanUpController>(
        task, NewCleanupCluster(dependencies_ ? dependencies_->Quorvessa()->client : nullptr));
  });
  kinds_.emplace(autodiscovery::kTaskKind, [this](const v1::Task& task) {
    return std::make_unique<autodiscovery::Controller>(task, dockerClient);
  });
  kinds_.emplace(kBackendProviderTask, [this](const v1::Task& task) {
    return std::make_unique<BackendProviderController>(
        task, NewProvidersCluster(dependencies_ ? dependencies_->Quorvessa() : nullptr),
        clusterStore_, Secrets(), certificateStore);
  });
  kinds_.emplace(kACMECertificatesTask, [this](const v1::Task& task) {
    return std::make_unique<ACMEController>(task, Secrets(), clusterStore_);
  });
  kinds_.emplace(kMetricsTask, [this](const v1::Task& task) {
    auto c = std::make_unique<MetricsController>(
        task, NewMetricsCluster(dependencies_ ? dependencies_->Quorvessa()->client : nullptr),
        &Configs());
    // Copied into the controller, so a later change of metricsPeriod affects only tasks made after
    // it.
    c->period = metricsPeriod;
    return c;
  });
  kinds_.emplace(kAPITask, [this](const v1::Task& task) {
    auto facade = dependencies_ ? dependencies_->Quorvessa() : nullptr;
    // The lambda takes its own copy of the facade before the original is moved into the controller
    // below.
    action::ListNodes listNodes{[facade]() -> base::Result<std::vector<v1::Node>> {
      if (!facade) {
        return base::NewError("no cluster client");
      }
      return facade->ListNodes();
    }};
    // The holder is the executor's own, which outlives every task's server: not owned here.
    std::shared_ptr<CurrentConfiguration> current(std::shared_ptr<void>(), &currentConfiguration);
    auto c = std::make_unique<APIController>(task, std::move(current), std::move(facade),
                                             &Configs(), std::move(listNodes));
    c->addDashboardRoutes = [](mux::Router& router) {
      ui::DashboardHandler{.Assets = genstatic::FileSystem()}.AddRoutes(router);
    };
    return c;
  });
  kinds_.emplace(backup::kTaskKind, [this](const v1::Task& task) {
    // Uses dependencies_ without a null check, relying on initialize having succeeded before any
    // dispatch.
    auto accounts = std::make_shared<acme::AccountManager>(
        std::make_shared<acme::ClientAdapter>(dependencies_->Quorvessa()->client));
    return std::make_unique<backup::Controller>(task, Secrets(), backupHandoff,
                                                action::NewAccountView(std::move(accounts)));
  });
  // The return type is spelled out because the body returns an error on one path and a controller
  // on the other, from which no single type can be deduced.
  kinds_.emplace(
      quorvessactl::kNetTaskKind,
      [this](const v1::Task& task) -> base::Result<std::unique_ptr<qvorch::exec::Controller>> {
        auto config = quorvessactl::ConfigFromPayload(task.spec().runtime().payload().value());
        // A bad payload refuses this task alone; unlike a failed initialisation, nothing is
        // remembered, and the next task is parsed afresh.
        if (!config) {
          return base::Errorf("unable to create quorvessactl controller: %v", config.error());
        }
        return std::make_unique<quorvessactl::NetController>(
            std::move(*config), dependencies_ ? dependencies_->APIServer() : nullptr, &Secrets());
      });
  kinds_.emplace(quorvessactl::kUnixTaskKind, [this](const v1::Task& task) {
    return std::make_unique<quorvessactl::UnixController>(
        dependencies_ ? dependencies_->APIServer() : nullptr,
        task.spec().runtime().payload().value());
  });
}

base::Status ManagerExecutor::initialize(const std::string& nodeID) {
  // Dependencies that exist are never rebuilt, which keeps the facade that earlier controllers
  // hold the current one.
  if (dependencies_ != nullptr) {
    return base::Ok();
  }
  auto client = open_(socket);
  // Returning here leaves dependencies_ and clusterStore_ both null, since neither is set before
  // the client is open.
  if (!client) {
    return base::Errorf("unable to create cluster client: %v", client.error());
  }
  auto q = std::make_shared<core::Quorvessa>();
  q->client = std::move(*client);
  q->chunker = core::ConfigChunker{100, 1};
  clusterStore_ = std::make_shared<provider::ClusterStore>(q);
  // Backups requested through this node run here and hand their archives over through this
  // executor's hand-off; a restore ends with the deploy action.
  core::BackupDependencies backups;
  // The hand-off must be the object that the backup kind's factory gives its controllers; with two
  // of them an archive would not meet the request waiting for it.
  backups.backuper = backup::NewActionView(
      std::make_shared<backup::Backuper>(backup::NewFacadeView(q), backupHandoff));
  auto adapter = std::make_shared<acme::ClientAdapter>(q->client);
  auto accounts = std::make_shared<acme::AccountManager>(adapter);
  auto certificates = std::make_shared<acme::CertificateManager>(adapter);
  // Held by shared pointer because the restorer's last argument captures it and calls it after
  // this function has returned.
  auto deploy = std::make_shared<action::Deploy>(
      action::Deploy{action::NewDeployer(q), action::NewAccountView(accounts),
                     action::NewCertificateView(certificates)});
  backups.restorer =
      std::make_shared<restorerView>(std::make_shared<::quorvessa::restore::Restorer>(
          ::quorvessa::restore::NewFacadeView(q), ::quorvessa::restore::NewAccountView(accounts),
          ::quorvessa::restore::NewCertificateView(certificates),
          [deploy](types::QuorvessaConfiguration& c) { return deploy->Do(c); }));
  // Set last, as `q` is moved away here and everything above needs it. A container therefore
  // exists only when every other part has been built.
  dependencies_ = core::NewDependencyContainer(std::move(q), nodeID, std::move(backups));
  return base::Ok();
}

base::Result<std::unique_ptr<qvorch::exec::Controller>> ManagerExecutor::Controller(
    const v1::Task& task) {
  // Tasks that arrive together wait here until the first has finished initialising with its node
  // ID. A failure comes back as a status, not as an exception, so the flag counts as used and
  // there is no second try; initError_ then answers every later task. It is written inside the
  // call and only read after it, which is why it needs no lock.
  std::call_once(init_, [&] {
    if (auto st = initialize(task.node_id()); !st) {
      initError_ = st.error();
    }
  });
  if (initError_) {
    return base::Errorf("unable to initialize scheduler: %v", *initError_);
  }
  return dispatch(task, kinds_, "manager");
}

// The base class is constructed first, so the part channel exists when the provider gets it. The
// delivery controllers are given the same channel, which is how a part delivered to the node
// reaches clusterProvider.
WorkerExecutor::WorkerExecutor()
    : clusterProvider(std::make_shared<provider::Provider>(configChanFromCluster)) {
  addDeliveryKinds(kinds_);
  kinds_.emplace(kDistributedFeaturesDatanodeTask, [this](const v1::Task&) {
    return std::make_unique<DistributedFeaturesDatanodeController>(ratelimitServer,
                                                                   nodeCredentials());
  });
  kinds_.emplace(kServerTask, [this](const v1::Task& task) {
    // The stores and the provider are shared with earlier and later server tasks; `closing` points
    // at a member of the executor, which must still exist when a server finishes closing.
    return std::make_unique<ServerController>(
        task, ServerDependencies{.store = acmeStore,
                                 .configGetter = &Configs(),
                                 .certificateStore = certificateStore,
                                 .provider = clusterProvider,
                                 .ratelimitServer = ratelimitServer,
                                 .closing = &serversClosing_,
                                 .beforeStart = beforeServerStart});
  });
  kinds_.emplace(kHTTPChallengeTask, [this](const v1::Task& task) {
    return std::make_unique<HTTPChallengeController>(task, acmeStore);
  });
  kinds_.emplace(kTLSALPNChallengeTask, [this](const v1::Task& task) {
    return std::make_unique<TLSALPNChallengeController>(task, Secrets(), acmeStore);
  });
  kinds_.emplace(kMetricsDatanodeTask, [this](const v1::Task& task) {
    return std::make_unique<MetricsDatanodeController>(task, &Configs());
  });
}

// The body runs before any member is destroyed, so routines still closing a server can go on using
// the stores and the wait group until they finish.
WorkerExecutor::~WorkerExecutor() { serversClosing_.Wait(); }

base::Result<std::unique_ptr<qvorch::exec::Controller>> WorkerExecutor::Controller(
    const v1::Task& task) {
  return dispatch(task, kinds_, "worker");
}

std::shared_ptr<ManagerExecutor> NewManagerExecutor(std::string socket) {
  return std::make_shared<ManagerExecutor>(std::move(socket));
}

std::shared_ptr<WorkerExecutor> NewWorkerExecutor() { return std::make_shared<WorkerExecutor>(); }

}  // namespace quorvessa::exec
