// Network autodiscovery for clusters that run as Docker Swarm services: a cluster task on one
// control node that keeps the data nodes' Docker service attached to every network through
// which an exposed swarm service is reached, plus the cluster's control network. Holds the
// task's settings, the service that carries it, its controller and one reconciliation pass.
// The bootstrap creates the service; the control-node executor runs its task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/clients/docker/docker.h"
#include "platform/orchestrator/executor.h"
#include "platform/orchestrator/proto/records.pb.h"

namespace quorvessa::autodiscovery {

inline constexpr const char* kTaskKind = "quorvessa-autodiscovery-task";
inline constexpr const char* kServiceName = "quorvessa-autodiscovery-service";

// The task's settings and payload, as JSON with the field names as keys.
struct UpdateConfig {
  std::string ClusterName;
  std::string ControlNetworkName;
  std::string UCPBundlePath;  // empty: the local Docker daemon
  bool operator==(const UpdateConfig&) const = default;
};

std::string SerializeUpdateConfig(const UpdateConfig& config);
// "unable to unmarshal config: %v" on a payload that is not the JSON object.
base::Result<UpdateConfig> DeserializeUpdateConfig(std::string_view bytes);

// What creates the autodiscovery service; the cluster facade is one.
class ServiceCreator {
 public:
  virtual ~ServiceCreator() = default;
  // One replica of the service spec; its service ID.
  virtual base::Result<std::string> CreateReplicatedService(
      const qvorch::v1::ServiceSpec& spec) = 0;
};

// Creates the service whose single task runs on a control node and is restarted however it
// ends.
base::Result<std::string> CreateService(ServiceCreator& creator, const UpdateConfig& config);

// The Engine API calls a reconciliation pass makes.
class SwarmClient {
 public:
  virtual ~SwarmClient() = default;
  virtual base::Result<std::vector<::docker::Network>> NetworkList(
      const base::Context& ctx, const ::docker::Filters& filters) = 0;
  virtual base::Result<std::vector<::docker::Service>> ServiceList(
      const base::Context& ctx, const ::docker::Filters& filters) = 0;
  virtual base::Result<::docker::ServiceUpdateResponse> ServiceUpdate(
      const base::Context& ctx, const std::string& id, ::docker::Version version,
      const ::docker::ServiceSpec& spec) = 0;
};

// SwarmClient over the Engine API client.
std::unique_ptr<SwarmClient> NewSwarmClient(::docker::ClientPtr docker);

class NetworkUpdater {
 public:
  explicit NetworkUpdater(std::unique_ptr<SwarmClient> client) : client_(std::move(client)) {}
  // One pass: reads the data-node service and the exposed services, and updates the data-node
  // service when its network attachments differ from what they should be.
  base::Status Update(const base::Context& ctx, const UpdateConfig& config);

 private:
  std::unique_ptr<SwarmClient> client_;
};

// The controller of an autodiscovery task: every operation but Wait succeeds at once; Wait runs
// a pass each Interval until its context ends.
class Controller final : public qvorch::exec::Controller {
 public:
  using ClientFactory = std::function<base::Result<::docker::ClientPtr>(const std::string&)>;
  // `factory` builds the Docker client from the bundle path (NewFromBundleOrSocket by default).
  explicit Controller(qvorch::v1::Task task, ClientFactory factory = {},
                      base::Duration interval = std::chrono::seconds(1));

  base::Status Close() override { return base::Ok(); }
  base::Status Prepare(const base::Context&) override { return base::Ok(); }
  base::Status Remove(const base::Context&) override { return base::Ok(); }
  base::Status Shutdown(const base::Context&) override { return base::Ok(); }
  base::Status Start(const base::Context&) override { return base::Ok(); }
  base::Status Terminate(const base::Context&) override { return base::Ok(); }
  base::Status Update(const base::Context&, const qvorch::v1::Task&) override { return base::Ok(); }
  base::Status Wait(const base::Context& ctx) override;

 private:
  qvorch::v1::Task task_;
  ClientFactory factory_;
  base::Duration interval_;
};

}  // namespace quorvessa::autodiscovery
