// The dynamic balancer of the "drr" method: drives a RoundRobin and moves weight away from the
// servers whose recent share of 5xx answers stands out, stepping back once it is gone. Health
// checks drive it as any BalancerHandler.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "druvel/roundrobin/balancer.h"
#include "druvel/roundrobin/sticky_session.h"
#include "druvel/utils/handler.h"
#include "platform/base/clock.h"
#include "platform/base/duration.h"

namespace druvel::roundrobin {

// Rates one server's recent answers; higher is worse. Used under the rebalancer's lock only.
class Meter {
 public:
  virtual ~Meter() = default;
  // Whether it has seen enough to rate.
  virtual bool IsReady() = 0;
  virtual double Rating() = 0;
  virtual void Record(int code, base::Duration d) = 0;
};

using NewMeterFn = std::function<base::Result<std::unique_ptr<Meter>>()>;

class Rebalancer;
using RebalancerOption = std::function<base::Status(Rebalancer&)>;

// A rebalancer over `handler` (which may be null: see Wrap); options are applied in order, the
// first that fails ends construction; what they leave unset gets its default.
base::Result<std::shared_ptr<Rebalancer>> NewRebalancer(
    std::shared_ptr<balancerHandler> handler, const std::vector<RebalancerOption>& options = {});

RebalancerOption RebalancerStickySession(std::shared_ptr<const StickySession> s);
// The time source of the weight steps and of the default meters (real time otherwise).
RebalancerOption RebalancerClock(std::shared_ptr<base::Clock> clock);
// Least time between two weight changes (10 s otherwise).
RebalancerOption RebalancerBackoff(base::Duration d);
// How each server's meter is made (the share of 500-504 answers over 10 s otherwise).
RebalancerOption RebalancerMeter(NewMeterFn newMeter);

class Rebalancer final : public BalancerHandler {
 public:
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
  // Adds the server to the balancer, or updates its configured weight there; either way every
  // server goes back to its configured weight.
  base::Status UpsertServer(const http::URL& u, const std::vector<ServerOption>& options) override;
  // Fails with "<url> not found" for a server it does not hold.
  base::Status RemoveServer(const http::URL& u) override;
  std::vector<ServerURL> Servers() const override;
  bool HasServers() const override;

  // Binds the balancer when none is; otherwise fails with "already bound to %T".
  base::Status Wrap(std::shared_ptr<balancerHandler> handler);

  // Only NewRebalancer can make the key: every rebalancer gets its defaults there.
  class Key {
    Key() = default;
    friend base::Result<std::shared_ptr<Rebalancer>> NewRebalancer(
        std::shared_ptr<balancerHandler>, const std::vector<RebalancerOption>&);
  };
  Rebalancer(Key, std::shared_ptr<balancerHandler> handler) : next_(std::move(handler)) {}

 private:
  friend base::Result<std::shared_ptr<Rebalancer>> NewRebalancer(
      std::shared_ptr<balancerHandler>, const std::vector<RebalancerOption>&);
  friend RebalancerOption RebalancerStickySession(std::shared_ptr<const StickySession>);
  friend RebalancerOption RebalancerClock(std::shared_ptr<base::Clock>);
  friend RebalancerOption RebalancerBackoff(base::Duration);
  friend RebalancerOption RebalancerMeter(NewMeterFn);

  struct rbServer {
    ServerURL url;
    int origWeight = 0;  // as the balancer had it when the server was added or last upserted
    int curWeight = 0;   // as applied now
    bool good = true;
    std::unique_ptr<Meter> meter;
  };

  // All need mtx_ held.
  std::vector<rbServer>::iterator findServer(const http::URL& u);
  void reset();
  void recordMetrics(const http::URL& u, int code, base::Duration d);
  void adjustWeights();
  bool metricsReady();
  bool timerExpired() const;
  // Mark good and bad; true when there are both.
  bool markServers();
  // Each returns whether it changed a weight; the caller then normalises and applies them.
  bool setMarkedWeights();
  bool convergeWeights();
  void normalizeWeights();
  void applyWeights();

  std::shared_ptr<base::Clock> clock_;
  base::Duration backoffDuration_{};
  NewMeterFn newMeter_;
  utils::ErrorHandlerPtr errHandler_ = utils::DefaultErrorHandler;
  std::shared_ptr<const StickySession> stickySession_;

  // Guards everything below and every meter; taken before the balancer's own lock, never after.
  // Never held across co_await.
  mutable std::mutex mtx_;
  std::shared_ptr<balancerHandler> next_;
  base::Time timer_{};
  std::vector<rbServer> servers_;
  std::vector<double> ratings_;
};

}  // namespace druvel::roundrobin
