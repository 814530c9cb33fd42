// Batcher: the background half of a reporter. Spans (or whatever a client queues) are added on
// the request path without blocking; one thread of the batcher's own sends them in batches,
// when a batch is full or a flush interval has passed, and once more when it is closed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/duration.h"

namespace clients::tracer {

struct BatcherOptions {
  // Items waiting beyond this are dropped.
  size_t QueueSize = 1000;
  // A batch this large is sent at once; each call of the send function gets at most this many.
  size_t BatchSize = 100;
  base::Duration FlushInterval = std::chrono::seconds(1);
};

template <class T>
class Batcher {
 public:
  // `send` runs on the batcher's thread only.
  using SendFunc = std::function<void(std::vector<T>& batch)>;

  Batcher(BatcherOptions o, SendFunc send) : o_(o), send_(std::move(send)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Batcher() { Close(); }
  Batcher(const Batcher&) = delete;
  Batcher& operator=(const Batcher&) = delete;

  // False when the item was dropped: the queue is full or the batcher closed.
  bool Add(T item) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (closed_ || queue_.size() >= o_.QueueSize) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      queue_.push_back(std::move(item));
      wake = queue_.size() == o_.BatchSize;
    }
    if (wake) {
      cv_.notify_one();
    }
    return true;
  }

  // Sends what is queued, then stops the thread; later items are dropped. Idempotent.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_one();
    std::lock_guard join(joinMu_);
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait_for(lock, o_.FlushInterval,
                   [this] { return closed_ || queue_.size() >= o_.BatchSize; });
      std::vector<T> pending;
      pending.swap(queue_);
      const bool last = closed_;
      lock.unlock();
      for (size_t from = 0; from < pending.size(); from += o_.BatchSize) {
        const size_t to = std::min(pending.size(), from + o_.BatchSize);
        std::vector<T> batch(std::make_move_iterator(pending.begin() + from),
                             std::make_move_iterator(pending.begin() + to));
        send_(batch);
      }
      if (last) {
        return;
      }
      lock.lock();
    }
  }

  const BatcherOptions o_;
  SendFunc send_;
  std::mutex mu_;  // guards queue_ and closed_; never held while sending
  std::condition_variable cv_;
  std::vector<T> queue_;
  bool closed_ = false;
  std::atomic<uint64_t> dropped_{0};
  std::mutex joinMu_;
  std::thread thread_;
};

}  // namespace clients::tracer
