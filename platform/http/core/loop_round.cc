// The end of a loop round: the coroutines that wait for it, kept by their loop, and the one
// handler per round that resumes them.
//
// Asio's loop runs the handlers that are ready, then asks the reactor for more (without waiting
// while handlers are queued), and queues what the reactor found behind the handlers posted
// meanwhile. A handler posted while a round runs therefore runs after the round's handlers and
// before the next round's: the round's end.
#include "platform/http/core/loop_round.h"

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/detail/concurrency_hint.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/block_cache.h"

namespace http {

namespace asio = boost::asio;

namespace {

// A suspended coroutine, with the coroutines that await it: resumed where it stopped.
using Waiter = asio::detail::awaitable_thread<asio::any_io_executor>;

// Bumped whenever a loop's rounds go away, so that the threads look theirs up again.
std::atomic<uint64_t> gRoundsEpoch{0};

// Whether the loop is one that a single thread runs, as Asio itself tells: made with a
// concurrency hint of 1, or without the locks that several threads would need.
bool OneThread(asio::execution_context& ctx) {
  if (!asio::has_service<asio::detail::scheduler>(ctx)) {
    return false;
  }
  const int hint = asio::use_service<asio::detail::scheduler>(ctx).concurrency_hint();
  return hint == 1 || !BOOST_ASIO_CONCURRENCY_HINT_IS_LOCKING(SCHEDULER, hint) ||
         !BOOST_ASIO_CONCURRENCY_HINT_IS_LOCKING(REACTOR_IO, hint);
}

// The rounds of one loop, run by one thread. A loop that goes away with coroutines waiting
// destroys them with its other pending work.
class Rounds final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit Rounds(asio::execution_context& ctx) : service(ctx), oneThread_(OneThread(ctx)) {}
  ~Rounds() override { gRoundsEpoch.fetch_add(1, std::memory_order_release); }

  // Whether coroutines on the calling thread may wait here: a loop that several threads run
  // has no rounds to speak of, and one that a single thread runs has them on the thread that
  // came first.
  bool Mine() {
    if (!oneThread_) {
      return false;
    }
    if (thread_ == std::thread::id()) {
      thread_ = std::this_thread::get_id();
    }
    return thread_ == std::this_thread::get_id();
  }
  // Keeps `w` for the round's end; true when that end is to be posted.
  bool Wait(Waiter w) {
    waiting_.push_back(std::move(w));
    return !std::exchange(posted_, true);
  }
  void End() {
    posted_ = false;
    std::swap(waiting_, running_);
    // A resumed coroutine that waits again waits for the next round's end.
    for (Waiter& w : running_) {
      Waiter h = std::move(w);
      h.launch();
    }
    running_.clear();
  }

 private:
  void shutdown() override {
    std::vector<Waiter> gone = std::move(waiting_);
    waiting_.clear();
  }

  const bool oneThread_;
  std::thread::id thread_;
  std::vector<Waiter> waiting_;  // resumed at the round's end, in order
  std::vector<Waiter> running_;  // the ones being resumed (kept for its capacity)
  bool posted_ = false;
};

// The loop's rounds. A service look-up takes the loop's lock; a thread runs one loop, so the
// last answer is kept until any loop's rounds go away.
Rounds& RoundsOf(asio::execution_context& ctx) {
  struct Last {
    asio::execution_context* ctx = nullptr;
    Rounds* rounds = nullptr;
    uint64_t epoch = 0;
  };
  static thread_local Last last;
  uint64_t epoch = gRoundsEpoch.load(std::memory_order_acquire);
  if (last.ctx != &ctx || last.epoch != epoch) {
    last = {&ctx, &asio::use_service<Rounds>(ctx), epoch};
  }
  return *last.rounds;
}

}  // namespace

RoundEnd::Thread* RoundEnd::operator()(
    asio::detail::awaitable_frame_base<asio::any_io_executor>* f) {
  Waiter h(std::move(*f->detach_thread()));
  asio::any_io_executor ex = h.get_executor();
  Rounds& r = RoundsOf(asio::query(ex, asio::execution::context));
  if (!r.Mine()) {
    asio::post(ex, [h = std::move(h)]() mutable { h.launch(); });
    return nullptr;
  }
  if (r.Wait(std::move(h))) {
    asio::post(ex, asio::bind_allocator(base::CachedAllocator<void>(), [&r] { r.End(); }));
  }
  return nullptr;
}

}  // namespace http
