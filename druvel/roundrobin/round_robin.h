// Weighted round robin over a backend's servers, shared by every worker of an entry point: the
// rotation is one global sequence behind a short lock that forwarding never holds.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "druvel/roundrobin/balancer.h"
#include "druvel/roundrobin/sticky_session.h"
#include "druvel/utils/handler.h"

namespace druvel::roundrobin {

class RoundRobin;
using LBOption = std::function<base::Status(RoundRobin&)>;

// Pins clients with the given cookie; never fails.
LBOption EnableStickySession(std::shared_ptr<const StickySession> s);

class RoundRobin final : public balancerHandler {
 public:
  // A balancer forwarding to `next`: options are applied in order and the first that fails ends
  // construction with its error.
  static base::Result<std::shared_ptr<RoundRobin>> New(http::HandlerPtr next,
                                                       const std::vector<LBOption>& options = {});

  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

  base::Status UpsertServer(const http::URL& u, const std::vector<ServerOption>& options) override;
  base::Status RemoveServer(const http::URL& u) override;
  std::vector<ServerURL> Servers() const override;
  bool HasServers() const override;
  std::pair<int, bool> ServerWeight(const http::URL& u) const override;
  http::HandlerPtr Next() const override { return next_; }
  // Fails with "no servers in the pool" or "all servers have 0 weight".
  base::Result<http::URL> NextServer() override;

  // Only New can make the key: every balancer gets its defaults there.
  class Key {
    Key() = default;
    friend class RoundRobin;
  };
  RoundRobin(Key, http::HandlerPtr next) : next_(std::move(next)) {}

 private:
  friend LBOption EnableStickySession(std::shared_ptr<const StickySession> s);

  // Both need mutex_ held. resetState follows every change of the servers.
  base::Result<ServerURL> nextServer();
  void resetState();
  std::vector<server>::iterator findServer(const http::URL& u);

  http::HandlerPtr next_;
  utils::ErrorHandlerPtr errHandler_ = utils::DefaultErrorHandler;
  std::shared_ptr<const StickySession> stickySession_;

  mutable std::mutex mutex_;  // guards index_, servers_, currentWeight_; never held across co_await
  int index_ = -1;
  std::vector<server> servers_;
  int currentWeight_ = 0;
  // Whether servers_ has any, for a look on every request that takes no lock.
  std::atomic<bool> hasServers_{false};
};

}  // namespace druvel::roundrobin
