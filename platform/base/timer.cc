/*
 * Runs callbacks at steady-clock times on one detached thread, which sleeps until the earliest
 * entry of a heap is due. AtFunc builds an Entry shared by the queue and the returned handle;
 * AfterFunc, After, Timer and Ticker all go through it. Stopping takes no queue lock: it marks the
 * entry, and the thread drops it later. A Ticker's callback schedules its own successor under the
 * State mutex.
 */
#include "platform/base/timer.h"

#include <pthread.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace base {
namespace timer_internal {

struct Entry {
  SteadyTime at;
  std::function<void()> fn;
  std::atomic<bool> stopped{false};
  // Claims the entry: the timer thread sets it to run fn, Stop sets it to prevent that, and the
  // first one wins. So it is true for a cancelled entry too.
  std::atomic<bool> ran{false};
};

namespace {

// priority_queue keeps the greatest element on top, so ordering by later time puts the earliest
// entry there.
struct Later {
  bool operator()(const std::shared_ptr<Entry>& a, const std::shared_ptr<Entry>& b) const {
    return a->at > b->at;
  }
};

class Service {
 public:
  static Service& Get() {
    // Never destroyed: timers may be stopped from static destructors of other rooms.
    static Service* service = new Service();
    return *service;
  }

  void Add(std::shared_ptr<Entry> e) {
    {
      std::lock_guard lock(mutex_);
      queue_.push(std::move(e));
    }
    cv_.notify_one();
  }

  // A stopped entry stays queued until its time comes; counting them lets the queue drop them
  // early when they pile up (contexts with long time-outs that end early).
  void NoteStopped() { stopped_.fetch_add(1, std::memory_order_relaxed); }

  size_t QueueSize() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  Service() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    BlockDispatchedSignals();
    std::unique_lock lock(mutex_);
    for (;;) {
      size_t stopped = stopped_.load(std::memory_order_relaxed);
      // Compacts only when stopped entries are more than half the queue: 1024 stopped among 2047
      // queued do it (2048 > 2047), among 2048 they do not.
      if (stopped >= kCompactAt && stopped * 2 > queue_.size()) {
        Compact();
      }
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto next = queue_.top();
      if (next->stopped.load()) {
        queue_.pop();
        stopped_.fetch_sub(1, std::memory_order_relaxed);
        continue;
      }
      if (std::chrono::steady_clock::now() < next->at) {
        // Gives up the lock while waiting, so Add can queue an earlier entry and wake the thread;
        // the loop then reads the top again.
        cv_.wait_until(lock, next->at);
        continue;
      }
      queue_.pop();
      bool expected = false;
      if (!next->ran.compare_exchange_strong(expected, true)) {
        stopped_.fetch_sub(1, std::memory_order_relaxed);  // stopped just now, and counted
        continue;
      }
      // fn runs without the lock: a tick's callback calls Add, which takes mutex_ and would
      // deadlock here.
      lock.unlock();
      if (!next->stopped.load()) {
        next->fn();
      }
      // A handle may keep the entry long after it ran, so what fn captured is released now.
      next->fn = nullptr;
      lock.lock();
    }
  }

  // Under mutex_: rebuilds the queue without its stopped entries.
  void Compact() {
    std::vector<std::shared_ptr<Entry>> live;
    live.reserve(queue_.size());
    size_t removed = 0;
    while (!queue_.empty()) {
      if (queue_.top()->stopped.load()) {
        removed++;
      } else {
        live.push_back(queue_.top());
      }
      queue_.pop();
    }
    queue_ = decltype(queue_)(Later(), std::move(live));
    stopped_.fetch_sub(removed, std::memory_order_relaxed);
  }

  static constexpr size_t kCompactAt = 1024;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::priority_queue<std::shared_ptr<Entry>, std::vector<std::shared_ptr<Entry>>, Later> queue_;
  std::atomic<size_t> stopped_{0};
};

}  // namespace
}  // namespace timer_internal

bool TimerHandle::Stop() {
  if (!entry_) {
    return false;
  }
  entry_->stopped.store(true);
  bool expected = false;
  // Fails when the timer thread has claimed the entry or an earlier Stop did, so one entry is not
  // counted twice.
  if (!entry_->ran.compare_exchange_strong(expected, true)) {
    return false;
  }
  timer_internal::Service::Get().NoteStopped();
  return true;
}

size_t timer_internal::QueuedTimers() { return Service::Get().QueueSize(); }

TimerHandle AtFunc(SteadyTime at, std::function<void()> fn) {
  auto e = std::make_shared<timer_internal::Entry>();
  e->at = at;
  e->fn = std::move(fn);
  timer_internal::Service::Get().Add(e);
  return TimerHandle(std::move(e));
}

TimerHandle AfterFunc(Duration d, std::function<void()> fn) {
  return AtFunc(std::chrono::steady_clock::now() + d, std::move(fn));
}

Chan<SteadyTime> After(Duration d) {
  Chan<SteadyTime> c(1);
  AfterFunc(d, [c] { c.TrySend(std::chrono::steady_clock::now()); });
  return c;
}

Timer::Timer(Duration d) {
  Chan<SteadyTime> c = c_;
  handle_ = AfterFunc(d, [c] { c.TrySend(std::chrono::steady_clock::now()); });
}

Timer::~Timer() { handle_.Stop(); }

bool Timer::Stop() { return handle_.Stop(); }

bool Timer::Reset(Duration d) {
  bool pending = handle_.Stop();
  Chan<SteadyTime> c = c_;
  handle_ = AfterFunc(d, [c] { c.TrySend(std::chrono::steady_clock::now()); });
  return pending;
}

struct Ticker::State {
  std::mutex mutex;
  Duration period;
  TimerHandle handle;
  bool stopped = false;
  uint64_t generation = 0;
};

namespace {

// The caller holds s->mutex, since this replaces s->handle. The callback keeps a weak pointer:
// State holds the handle, the handle the entry and the entry the callback, so a strong one would
// close a cycle and keep State alive after its Ticker.
void ScheduleTick(const std::shared_ptr<Ticker::State>& s, const Chan<SteadyTime>& c, SteadyTime at,
                  uint64_t generation) {
  std::weak_ptr<Ticker::State> weak = s;
  s->handle = AtFunc(at, [weak, c, at, generation] {
    auto state = weak.lock();
    if (!state) {
      return;
    }
    std::lock_guard lock(state->mutex);
    // A callback that Stop came too late to cancel may have been waiting for this mutex. After
    // Reset `stopped` is false again, and only the old generation ends that chain of ticks.
    if (state->stopped || state->generation != generation) {
      return;
    }
    c.TrySend(std::chrono::steady_clock::now());
    // Counted from the scheduled time, so delays do not add up. With at = 100, period 10 and now =
    // 137, 110 has passed and next becomes 137 + 10 - 37 % 10 = 140, still on the grid.
    SteadyTime next = at + state->period;
    auto now = std::chrono::steady_clock::now();
    if (next < now) {
      // A stalled timer thread skips the ticks it missed instead of firing them in a burst.
      next = now + state->period - ((now - at) % state->period);
    }
    ScheduleTick(state, c, next, generation);
  });
}

}  // namespace

Ticker::Ticker(Duration period) : state_(std::make_shared<State>()) {
  if (period <= Duration::zero()) {
    period = Duration(1);
  }
  std::lock_guard lock(state_->mutex);
  state_->period = period;
  ScheduleTick(state_, c_, std::chrono::steady_clock::now() + period, 0);
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  state_->handle.Stop();
}

void Ticker::Reset(Duration period) {
  if (period <= Duration::zero()) {
    period = Duration(1);
  }
  std::lock_guard lock(state_->mutex);
  state_->handle.Stop();
  state_->stopped = false;
  state_->period = period;
  state_->generation++;
  ScheduleTick(state_, c_, std::chrono::steady_clock::now() + period, state_->generation);
}

void BlockDispatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace base
