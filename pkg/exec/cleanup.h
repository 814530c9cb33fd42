// The clean-up task of control nodes: at a fixed period it removes the nodes that are gone (data
// nodes down longer than a grace period, control nodes down, or unknown or unreachable in five
// passes in a row), the tasks the layer no longer wants running, and the services those tasks
// leave without any task, never a standing service.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/api/core/quorvessa.h"
#include "pkg/exec/controller.h"
#include "platform/base/clock.h"

namespace quorvessa::exec {

// What a pass needs of the cluster client.
class CleanupCluster {
 public:
  virtual ~CleanupCluster() = default;
  virtual base::Result<std::vector<v1::Node>> listNodes() = 0;
  virtual void removeNodes(const std::vector<std::string>& ids) = 0;
  virtual base::Result<std::vector<v1::Task>> listTasks() = 0;
  virtual base::Status removeTaskByID(const std::string& id) = 0;
  virtual base::Result<core::ServiceIDAndVersion> getServiceIDAndVersion(
      const std::string& name) = 0;
  virtual base::Status removeServiceByID(const std::string& id) = 0;
};

// The calls over the facade's client.
std::shared_ptr<CleanupCluster> NewCleanupCluster(std::shared_ptr<core::ClusterClient> client);

// The services that stand for the cluster's life: never removed for want of tasks. A failed
// look-up of one ends the pass with "unable to get the <label> service ID: <error>".
struct StandingService {
  std::string_view name;
  std::string_view label;
};
extern const std::vector<StandingService> kStandingServices;

class CleanUpController final : public NoopController {
 public:
  static constexpr base::Duration kDefaultPeriod = std::chrono::seconds(5);
  static constexpr base::Duration kDefaultGracePeriod = std::chrono::seconds(5);

  // Null `clock`: the real one.
  CleanUpController(v1::Task task, std::shared_ptr<CleanupCluster> cluster,
                    std::shared_ptr<base::Clock> clock = nullptr);

  // Reads the periods from the payload (the defaults when it does not decode, or for a period
  // that is not positive).
  base::Status Start(const base::Context& ctx) override;
  // A pass every period until the context ends; fails without a Start before.
  base::Status Wait(const base::Context& ctx) override;
  // One pass: gone nodes, then finished tasks and the services they leave empty. Once `ctx`
  // has ended, the pass makes no further call.
  void Pass();
  void Pass(const base::Context& ctx);

  base::Duration period{kDefaultPeriod};
  base::Duration gracePeriod{kDefaultGracePeriod};

 private:
  base::Status removeGoneNodes(const base::Context& ctx);
  base::Status removeDownObjects(const base::Context& ctx);

  const v1::Task task_;
  std::shared_ptr<CleanupCluster> cluster_;
  std::shared_ptr<base::Clock> clock_;
  bool init_ = false;
  // Control node -> passes in a row in which it was unknown or unreachable.
  std::map<std::string, int> unknownStatusNodes_;
};

}  // namespace quorvessa::exec
