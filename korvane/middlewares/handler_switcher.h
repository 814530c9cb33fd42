// The swappable router of an entry point: the entry point's middleware chain ends here, and
// every configuration reload of the proxy server hands it the freshly built router in one atomic
// step. A request keeps the router it started with until it ends, so the old tree lives on for
// the requests in flight and is released with the last of them. Header-only: its users link
// the router (mux) themselves.
//
// Each worker thread reads the router through a slot of its own, which counts the worker's
// requests on it without atomics: while the worker has requests in flight the slot holds the
// router, and a new request compares one generation number with the slot's and touches nothing
// shared. A slot that sees a newer generation takes the new router and keeps the old one while
// its own requests still run on it; a slot with no request holds no router, so an old tree
// still goes with the last request on it. Threads beyond the slots (a test's many short-lived
// ones) load the shared pointer for each request. A request that carries the engine's record
// (chain/record.h) is passed on as a plain call: the record holds the worker's router until
// the request is done; any other request holds it on a frame of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "korvane/middlewares/chain/record.h"
#include "mux/mux.h"
#include "platform/base/atomic_shared_ptr.h"
#include "platform/base/thread_shard.h"
#include "platform/http/core/handler.h"

namespace korvane::middlewares {

class HandlerSwitcher final : public http::Handler {
 public:
  explicit HandlerSwitcher(std::shared_ptr<mux::Router> handler) : handler_(std::move(handler)) {}

  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    Slot* slot = SlotOfThread();
    if (slot == nullptr) {
      return ServeShared(w, r);
    }
    EntryRecord* rec = EntryRecord::Of(r);
    if (rec == nullptr || rec->Holds()) {
      return ServeLeased(*slot, w, r);
    }
    // The request's record holds the router until the request is done: a plain call.
    Held& held = Current(*slot);
    held.requests++;
    rec->Hold(&Release, &held);
    return held.router->ServeHTTP(w, r);
  }

  // The router new requests are served by.
  std::shared_ptr<mux::Router> GetHandler() const { return handler_.Load(); }
  // From now on new requests are served by `newHandler`; the router is only read from then on.
  void UpdateHandler(std::shared_ptr<mux::Router> newHandler) {
    handler_.Store(std::move(newHandler));
    generation_.fetch_add(1, std::memory_order_release);
  }

 private:
  static constexpr size_t kSlots = 64;

  struct Slot;
  // A router as one worker holds it, with that worker's requests on it.
  struct Held {
    explicit Held(Slot& s) : slot(s) {}
    Slot& slot;
    std::shared_ptr<mux::Router> router;
    int requests = 0;
  };
  // One worker's view, touched by that thread only (one cache line of its own).
  struct alignas(64) Slot {
    std::unique_ptr<Held> current;
    uint64_t generation = 0;
    std::vector<std::unique_ptr<Held>> retired;  // older routers its requests still run on
  };

  // One request less on `what` (a Held): the last one lets go of its router.
  static void Release(void* what) {
    Held& held = *static_cast<Held*>(what);
    if (--held.requests > 0) {
      return;
    }
    Slot& slot = held.slot;
    if (&held == slot.current.get()) {
      held.router.reset();
    } else {
      std::erase_if(slot.retired, [&held](const auto& h) { return h.get() == &held; });
    }
  }

  class Lease {
   public:
    explicit Lease(Held& h) : held_(h) { held_.requests++; }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { Release(&held_); }
    mux::Router& Router() const { return *held_.router; }

   private:
    Held& held_;
  };

  // A request with no record of its own to hold the router: the lease lives on a frame.
  http::Task<void> ServeLeased(Slot& slot, http::ResponseWriter& w, http::Request& r) {
    Lease lease(Current(slot));
    co_await lease.Router().ServeHTTP(w, r);
  }
  http::Task<void> ServeShared(http::ResponseWriter& w, http::Request& r) {
    std::shared_ptr<mux::Router> router = handler_.Load();
    co_await router->ServeHTTP(w, r);
  }

  // Null when there are more threads than slots.
  Slot* SlotOfThread() {
    size_t n = base::ThreadNumber();
    return n < kSlots ? &slots_[n] : nullptr;
  }

  Held& Current(Slot& s) {
    uint64_t g = generation_.load(std::memory_order_acquire);
    if (!s.current) {
      s.current = std::make_unique<Held>(s);
    } else if (s.generation != g && s.current->requests > 0) {
      s.retired.push_back(std::move(s.current));
      s.current = std::make_unique<Held>(s);
    }
    if (!s.current->router || s.generation != g) {
      s.current->router = handler_.Load();
      s.generation = g;
    }
    return *s.current;
  }

  base::AtomicSharedPtr<mux::Router> handler_;
  std::atomic<uint64_t> generation_{0};
  std::unique_ptr<Slot[]> slots_ = std::make_unique<Slot[]>(kSlots);
};

inline std::shared_ptr<HandlerSwitcher> NewHandlerSwitcher(
    std::shared_ptr<mux::Router> newHandler) {
  return std::make_shared<HandlerSwitcher>(std::move(newHandler));
}

}  // namespace korvane::middlewares
