// Go-style channels for the control path: Chan<T> (capacity 0 = rendezvous, N = buffered),
// RingChan<T> (never blocks the writer, drops the oldest value when full) and Select over
// receives, sends, a time-out and a default. Routines of the reload loop, the providers and the
// controllers talk through these. Never use them on a request-path worker: they block threads.
//
// Differences from Go, on purpose: Send on a closed channel returns false instead of panicking,
// and a default-constructed Chan is a live rendezvous channel; Chan<T>::Nil() makes the
// never-ready nil channel.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace base {

// The value of a channel that only signals.
struct Unit {
  bool operator==(const Unit&) const = default;
};

namespace chan_internal {

// The blocked side of a receive, a send or a whole Select. A counterpart claims it with
// TryClaim (exactly one case of a Select wins), transfers the value, then calls Complete.
struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<int> fired{-1};
  bool done = false;

  bool TryClaim(int index) {
    int expected = -1;
    return fired.compare_exchange_strong(expected, index, std::memory_order_acq_rel);
  }
  void Complete() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    cv.notify_all();
  }
  // Waits until Complete; with a deadline, returns false when it passes first.
  template <class Clock, class Dur>
  bool WaitDone(const std::optional<std::chrono::time_point<Clock, Dur>>& deadline) {
    std::unique_lock lock(mutex);
    if (!deadline) {
      cv.wait(lock, [&] { return done; });
      return true;
    }
    return cv.wait_until(lock, *deadline, [&] { return done; });
  }
  void WaitDone() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
  }
};

template <class T>
struct RecvEntry {
  std::shared_ptr<Waiter> waiter;
  int index;
  std::optional<T>* slot;  // filled with the value; left empty when the channel closed
};

template <class T>
struct SendEntry {
  std::shared_ptr<Waiter> waiter;
  int index;
  T* value;      // moved from by the receiver
  bool* closed;  // set when the channel closed under the sender
};

template <class T>
struct State {
  explicit State(size_t capacity, bool ring) : capacity(capacity), ring(ring) {}

  std::mutex mutex;
  std::deque<T> buffer;
  size_t capacity;
  bool ring;
  bool closed = false;
  std::list<RecvEntry<T>> receivers;
  std::list<SendEntry<T>> senders;

  // Under the lock: hands `v` to a waiting receiver or buffers it. Returns false when neither
  // is possible now (the caller then blocks or gives up). Entries of `self` (the Select doing
  // the send) are passed over: a select never communicates with itself.
  bool TrySendLocked(T& v, const Waiter* self) {
    for (auto it = receivers.begin(); it != receivers.end();) {
      if (it->waiter.get() == self) {
        ++it;
        continue;
      }
      RecvEntry<T> e = std::move(*it);
      it = receivers.erase(it);
      if (e.waiter->TryClaim(e.index)) {
        e.slot->emplace(std::move(v));
        e.waiter->Complete();
        return true;
      }
    }
    if (buffer.size() < capacity) {
      buffer.push_back(std::move(v));
      return true;
    }
    if (ring && capacity > 0) {
      buffer.pop_front();
      buffer.push_back(std::move(v));
      return true;
    }
    return false;
  }

  // Under the lock: takes a value from the buffer or a waiting sender other than `self`.
  bool TryRecvLocked(std::optional<T>& out, const Waiter* self) {
    if (!buffer.empty()) {
      out.emplace(std::move(buffer.front()));
      buffer.pop_front();
      // A blocked sender's value moves into the freed slot.
      TakeFromSender([&](T& v) { buffer.push_back(std::move(v)); }, self);
      return true;
    }
    return TakeFromSender([&](T& v) { out.emplace(std::move(v)); }, self);
  }

  template <class F>
  bool TakeFromSender(F&& take, const Waiter* self) {
    for (auto it = senders.begin(); it != senders.end();) {
      if (it->waiter.get() == self) {
        ++it;
        continue;
      }
      SendEntry<T> e = std::move(*it);
      it = senders.erase(it);
      if (e.waiter->TryClaim(e.index)) {
        take(*e.value);
        e.waiter->Complete();
        return true;
      }
    }
    return false;
  }

  void RemoveWaiter(const Waiter* w) {
    receivers.remove_if([w](const RecvEntry<T>& e) { return e.waiter.get() == w; });
    senders.remove_if([w](const SendEntry<T>& e) { return e.waiter.get() == w; });
  }
};

// One case of a Select, type-erased. Select holds the locks of every channel it names while it
// calls TryLocked, so no counterpart can claim its waiter meanwhile.
class Case {
 public:
  virtual ~Case() = default;
  // Performs the case at once when it can (claiming `w`); otherwise, when `enqueue`, leaves an
  // entry on the channel. Returns true when it fired.
  virtual bool TryLocked(const std::shared_ptr<Waiter>& w, int index, bool enqueue) = 0;
  virtual void Dequeue(const Waiter* w) = 0;
  virtual void Run() = 0;
  // The channel's lock, or null for a nil channel and for time-out and default cases.
  virtual std::mutex* Mutex() const = 0;
};

}  // namespace chan_internal

template <class T>
class Chan {
 public:
  // A rendezvous channel (capacity 0).
  Chan() : Chan(size_t{0}) {}
  explicit Chan(size_t capacity)
      : state_(std::make_shared<chan_internal::State<T>>(capacity, false)) {}

  // Blocks until the value is received or buffered; false when the channel is (or gets) closed.
  bool Send(T v) const;
  // Blocks until a value comes; none when the channel is closed and drained.
  std::optional<T> Recv() const;
  // Like Recv, but gives up after `timeout` (then none, and *timedOut is set when given).
  std::optional<T> RecvFor(std::chrono::nanoseconds timeout, bool* timedOut = nullptr) const;
  // Without blocking: true when the value went to a receiver or the buffer.
  bool TrySend(T v) const;
  // Without blocking: a value when one is ready. *closed (when given) tells a closed channel
  // from an empty one.
  std::optional<T> TryRecv(bool* closed = nullptr) const;
  // Closes the channel: receivers drain the buffer and then get none; blocked senders get false.
  // Closing twice does nothing.
  void Close() const;

  bool Closed() const;
  size_t Len() const;
  size_t Cap() const { return state_ ? state_->capacity : 0; }
  // The nil channel: never ready for sending or receiving; Close does nothing.
  static Chan NilChan() { return Chan(NilTag{}); }
  bool Nil() const { return state_ == nullptr; }

  bool operator==(const Chan& other) const { return state_ == other.state_; }

 protected:
  struct NilTag {};
  explicit Chan(NilTag) {}
  Chan(size_t capacity, bool ring)
      : state_(std::make_shared<chan_internal::State<T>>(capacity, ring)) {}

 private:
  friend class Select;
  std::shared_ptr<chan_internal::State<T>> state_;
};

// A channel of fixed capacity whose Send never blocks: when full, the oldest waiting value is
// dropped to make room.
template <class T>
class RingChan : public Chan<T> {
 public:
  explicit RingChan(size_t capacity) : Chan<T>(capacity == 0 ? 1 : capacity, true) {}
};

template <class T>
Chan<T> MakeChan(size_t capacity = 0) {
  return Chan<T>(capacity);
}

// Waits for the first of several channel operations, as Go's select. Add cases, then call Wait
// once; the chosen case's callback runs on the calling thread and Wait returns its index (in
// the order the cases were added; Timeout and Default count as cases too). Among cases ready at
// once, one is chosen at random.
class Select {
 public:
  using Clock = std::chrono::steady_clock;

  template <class T, class F>
  Select& Recv(const Chan<T>& ch, F&& fn) {
    cases_.push_back(std::make_unique<RecvCase<T>>(
        ch.state_, std::function<void(std::optional<T>)>(std::forward<F>(fn))));
    return *this;
  }
  template <class T, class F>
  Select& Send(const Chan<T>& ch, T value, F&& fn) {
    cases_.push_back(std::make_unique<SendCase<T>>(ch.state_, std::move(value),
                                                   std::function<void(bool)>(std::forward<F>(fn))));
    return *this;
  }
  // Fires when nothing else did within `d`.
  Select& Timeout(std::chrono::nanoseconds d, std::function<void()> fn) {
    return Deadline(Clock::now() + d, std::move(fn));
  }
  Select& Deadline(Clock::time_point at, std::function<void()> fn) {
    timeoutIndex_ = static_cast<int>(cases_.size());
    deadline_ = at;
    cases_.push_back(std::make_unique<FuncCase>(std::move(fn)));
    return *this;
  }
  // Fires when no other case is ready right now.
  Select& Default(std::function<void()> fn) {
    defaultIndex_ = static_cast<int>(cases_.size());
    cases_.push_back(std::make_unique<FuncCase>(std::move(fn)));
    return *this;
  }

  int Wait();

 private:
  template <class T>
  class RecvCase final : public chan_internal::Case {
   public:
    RecvCase(std::shared_ptr<chan_internal::State<T>> s, std::function<void(std::optional<T>)> fn)
        : state_(std::move(s)), fn_(std::move(fn)) {}
    bool TryLocked(const std::shared_ptr<chan_internal::Waiter>& w, int index,
                   bool enqueue) override {
      if (state_->TryRecvLocked(slot_, w.get()) || state_->closed) {
        w->TryClaim(index);
        w->done = true;
        return true;
      }
      if (enqueue) {
        state_->receivers.push_back(chan_internal::RecvEntry<T>{w, index, &slot_});
      }
      return false;
    }
    void Dequeue(const chan_internal::Waiter* w) override {
      std::lock_guard lock(state_->mutex);
      state_->RemoveWaiter(w);
    }
    void Run() override {
      if (fn_) {
        fn_(std::move(slot_));
      }
    }
    std::mutex* Mutex() const override { return state_ ? &state_->mutex : nullptr; }

   private:
    std::shared_ptr<chan_internal::State<T>> state_;
    std::function<void(std::optional<T>)> fn_;
    std::optional<T> slot_;
  };

  template <class T>
  class SendCase final : public chan_internal::Case {
   public:
    SendCase(std::shared_ptr<chan_internal::State<T>> s, T v, std::function<void(bool)> fn)
        : state_(std::move(s)), value_(std::move(v)), fn_(std::move(fn)) {}
    bool TryLocked(const std::shared_ptr<chan_internal::Waiter>& w, int index,
                   bool enqueue) override {
      if (state_->closed) {
        closed_ = true;
      } else if (!state_->TrySendLocked(value_, w.get())) {
        if (enqueue) {
          state_->senders.push_back(chan_internal::SendEntry<T>{w, index, &value_, &closed_});
        }
        return false;
      }
      w->TryClaim(index);
      w->done = true;
      return true;
    }
    void Dequeue(const chan_internal::Waiter* w) override {
      std::lock_guard lock(state_->mutex);
      state_->RemoveWaiter(w);
    }
    void Run() override {
      if (fn_) {
        fn_(!closed_);
      }
    }
    std::mutex* Mutex() const override { return state_ ? &state_->mutex : nullptr; }

   private:
    std::shared_ptr<chan_internal::State<T>> state_;
    T value_;
    std::function<void(bool)> fn_;
    bool closed_ = false;
  };

  class FuncCase final : public chan_internal::Case {
   public:
    explicit FuncCase(std::function<void()> fn) : fn_(std::move(fn)) {}
    bool TryLocked(const std::shared_ptr<chan_internal::Waiter>&, int, bool) override {
      return false;
    }
    void Dequeue(const chan_internal::Waiter*) override {}
    void Run() override {
      if (fn_) {
        fn_();
      }
    }
    std::mutex* Mutex() const override { return nullptr; }

   private:
    std::function<void()> fn_;
  };

  std::vector<std::unique_ptr<chan_internal::Case>> cases_;
  int timeoutIndex_ = -1;
  int defaultIndex_ = -1;
  std::optional<Clock::time_point> deadline_;
};

inline int Select::Wait() {
  auto w = std::make_shared<chan_internal::Waiter>();
  const int n = static_cast<int>(cases_.size());
  std::vector<int> order;
  std::vector<std::mutex*> locks;
  order.reserve(n);
  for (int i = 0; i < n; i++) {
    if (std::mutex* m = cases_[i]->Mutex()) {
      order.push_back(i);
      locks.push_back(m);
    }
  }
  if (order.size() > 1) {
    thread_local std::minstd_rand rng(std::random_device{}());
    std::shuffle(order.begin(), order.end(), rng);
  }
  // Channels are locked in address order, each once, as every Select does: no lock-order cycles.
  std::sort(locks.begin(), locks.end());
  locks.erase(std::unique(locks.begin(), locks.end()), locks.end());
  auto lockAll = [&] {
    for (std::mutex* m : locks) {
      m->lock();
    }
  };
  auto unlockAll = [&] {
    for (auto it = locks.rbegin(); it != locks.rend(); ++it) {
      (*it)->unlock();
    }
  };
  auto finish = [&](int index) {
    cases_[index]->Run();
    return index;
  };
  lockAll();
  // Pass 1: is anything ready now?
  for (int i : order) {
    if (cases_[i]->TryLocked(w, i, false)) {
      unlockAll();
      return finish(i);
    }
  }
  if (defaultIndex_ >= 0 || (deadline_ && Clock::now() >= *deadline_) || order.empty()) {
    unlockAll();
    if (defaultIndex_ >= 0) {
      return finish(defaultIndex_);
    }
    if (timeoutIndex_ >= 0) {
      if (deadline_ && Clock::now() < *deadline_) {
        std::this_thread::sleep_until(*deadline_);
      }
      return finish(timeoutIndex_);
    }
    // Nothing can ever fire: block forever, as a Go select on nil channels does.
    w->WaitDone();
  }
  // Pass 2: wait on every channel.
  for (int i : order) {
    cases_[i]->TryLocked(w, i, true);
  }
  unlockAll();
  if (!w->WaitDone(deadline_)) {
    if (!w->TryClaim(timeoutIndex_)) {
      // A counterpart claimed a case just as the deadline passed; its transfer is under way.
      w->WaitDone();
    }
  }
  for (int i : order) {
    cases_[i]->Dequeue(w.get());
  }
  return finish(w->fired.load());
}

template <class T>
bool Chan<T>::Send(T v) const {
  bool ok = false;
  Select().Send(*this, std::move(v), [&](bool sent) { ok = sent; }).Wait();
  return ok;
}

template <class T>
std::optional<T> Chan<T>::Recv() const {
  std::optional<T> out;
  Select().Recv(*this, [&](std::optional<T> v) { out = std::move(v); }).Wait();
  return out;
}

template <class T>
std::optional<T> Chan<T>::RecvFor(std::chrono::nanoseconds timeout, bool* timedOut) const {
  std::optional<T> out;
  bool expired = false;
  Select()
      .Recv(*this, [&](std::optional<T> v) { out = std::move(v); })
      .Timeout(timeout, [&] { expired = true; })
      .Wait();
  if (timedOut != nullptr) {
    *timedOut = expired;
  }
  return out;
}

template <class T>
bool Chan<T>::TrySend(T v) const {
  if (!state_) {
    return false;
  }
  std::lock_guard lock(state_->mutex);
  if (state_->closed) {
    return false;
  }
  return state_->TrySendLocked(v, nullptr);
}

template <class T>
std::optional<T> Chan<T>::TryRecv(bool* closed) const {
  if (closed != nullptr) {
    *closed = false;
  }
  if (!state_) {
    return std::nullopt;
  }
  std::lock_guard lock(state_->mutex);
  std::optional<T> out;
  if (state_->TryRecvLocked(out, nullptr)) {
    return out;
  }
  if (closed != nullptr) {
    *closed = state_->closed;
  }
  return std::nullopt;
}

template <class T>
void Chan<T>::Close() const {
  if (!state_) {
    return;
  }
  std::lock_guard lock(state_->mutex);
  if (state_->closed) {
    return;
  }
  state_->closed = true;
  for (auto& e : state_->receivers) {
    if (e.waiter->TryClaim(e.index)) {
      e.waiter->Complete();
    }
  }
  state_->receivers.clear();
  for (auto& e : state_->senders) {
    if (e.waiter->TryClaim(e.index)) {
      *e.closed = true;
      e.waiter->Complete();
    }
  }
  state_->senders.clear();
}

template <class T>
bool Chan<T>::Closed() const {
  if (!state_) {
    return false;
  }
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

template <class T>
size_t Chan<T>::Len() const {
  if (!state_) {
    return 0;
  }
  std::lock_guard lock(state_->mutex);
  return state_->buffer.size();
}

}  // namespace base
