// Weighted round robin over a backend's servers, shared by every worker of an entry point: one
// global sequence of picks. Each change publishes a new pool, with the picks of one whole turn of
// the rotation laid out in advance when the turn is short (it always is for everyday weights);
// a pick then costs one atomic increment of the pool's count, with no lock and no server handle
// copied, and each worker finds the pool through a slot of its own. A long turn is walked pick
// by pick under a lock.
#pragma once

#include <atomic>
#include <cstdint>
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

  // A place in the rotation.
  struct Cursor {
    int index = -1;
    int currentWeight = 0;
  };
  // The servers as of one change, never changed after but for the place in the rotation.
  struct Pool {
    std::vector<server> servers;
    int gcd = 0;
    int maxWeight = 0;
    // One whole turn of the rotation as indexes into servers, when it is at most kMaxTurn picks
    // long; the rotation goes round it from its first pick.
    std::vector<uint32_t> turn;
    mutable std::atomic<uint64_t> picks{0};  // made from this pool, by every thread
    // The place in a rotation without a turn laid out.
    mutable std::mutex mutex;
    mutable Cursor cursor;
  };
  // Where a thread finds the pool, touched by that thread only.
  struct alignas(64) Slot {
    std::shared_ptr<const Pool> pool;
    uint64_t generation = 0;
  };
  static constexpr size_t kSlots = 64;
  static constexpr size_t kMaxTurn = 4096;

  // The next server of the rotation; fails with "no servers in the pool" or "all servers have
  // 0 weight".
  static base::Result<const server*> pick(const Pool& pool);
  // One step of the rotation from `c`.
  static base::Result<const server*> step(const Pool& pool, Cursor& c);
  // The calling thread's slot, up to date with the last change; null beyond the slots.
  Slot* slotOfThread();
  // Needs mutex_ held. Follows every change of the servers.
  void publish();
  std::vector<server>::iterator findServer(const http::URL& u);

  http::HandlerPtr next_;
  utils::ErrorHandlerPtr errHandler_ = utils::DefaultErrorHandler;
  std::shared_ptr<const StickySession> stickySession_;

  mutable std::mutex mutex_;  // guards servers_ and pool_; never held across co_await
  std::vector<server> servers_;
  std::shared_ptr<const Pool> pool_ = std::make_shared<const Pool>();
  // Counts the changes; a slot behind it takes pool_ again.
  std::atomic<uint64_t> generation_{1};
  // Whether servers_ has any, for a look on every request that takes no lock.
  std::atomic<bool> hasServers_{false};
  // Made by each thread for itself at its first pick, and only read by it after that.
  std::unique_ptr<std::unique_ptr<Slot>[]> slots_ =
      std::make_unique<std::unique_ptr<Slot>[]>(kSlots);
};

}  // namespace druvel::roundrobin
