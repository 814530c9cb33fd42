#include "platform/http/core/buffer_pool.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace http {
namespace {

// One free list per thread: taking and giving back touch no lock and no shared cache line.
// The counters are the thread's own, written by it alone; BufferStats sums the live threads'
// under the registry's lock, and a thread that ends adds what it lent to the retired total.
struct ThreadBlocks;

struct Registry {
  std::mutex mu;
  std::vector<ThreadBlocks*> threads;
  int64_t retiredLent = 0;
};
Registry& Reg() {
  // Never destroyed: threads may end after static objects are torn down at exit.
  static Registry* r = new Registry;
  return *r;
}

// Trivially destructible, so that a block given back while the thread's destructors run (after
// the guard has freed the list) is still safe: it goes straight back to the heap.
struct ThreadBlocks {
  char* free[kMaxPooledBlocksPerThread] = {};
  size_t count = 0;
  std::atomic<int64_t> pooled{0};
  std::atomic<int64_t> lent{0};
  bool registered = false;
  bool dead = false;

  void Count(std::atomic<int64_t>& c, int64_t d) {
    c.store(c.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
  }
};
thread_local ThreadBlocks tBlocks;

struct Guard {
  ~Guard() {
    ThreadBlocks& t = tBlocks;
    for (size_t i = 0; i < t.count; i++) {
      delete[] t.free[i];
    }
    t.count = 0;
    t.pooled.store(0, std::memory_order_relaxed);
    t.dead = true;
    if (!t.registered) {
      return;  // the guard was made with the thread's other thread-locals, the pool never used
    }
    std::lock_guard lock(Reg().mu);
    auto& all = Reg().threads;
    if (auto it = std::find(all.begin(), all.end(), &t); it != all.end()) {
      all.erase(it);
    }
    Reg().retiredLent += t.lent.load(std::memory_order_relaxed);
  }
};
thread_local Guard tGuard;

ThreadBlocks& Blocks() {
  ThreadBlocks& t = tBlocks;
  if (!t.registered && !t.dead) {
    t.registered = true;
    (void)&tGuard;  // constructed now, so destroyed at the thread's end
    std::lock_guard lock(Reg().mu);
    Reg().threads.push_back(&t);
  }
  return t;
}

class ServicePool final : public BufferPool {
 public:
  Buffer Get() override {
    return Buffer(std::unique_ptr<char[]>(internal::TakeBlock()), kCopyBufferSize);
  }
  void Put(Buffer buf) override {
    if (buf.size() == kCopyBufferSize) {
      internal::GiveBlock(buf.release());
    }
  }
};

class PlainPool final : public BufferPool {
 public:
  explicit PlainPool(size_t size) : size_(size) {}
  Buffer Get() override { return Buffer(std::make_unique_for_overwrite<char[]>(size_), size_); }
  void Put(Buffer) override {}

 private:
  size_t size_;
};

}  // namespace

namespace internal {

char* TakeBlock() {
  ThreadBlocks& t = Blocks();
  t.Count(t.lent, 1);
  if (t.count > 0) {
    t.Count(t.pooled, -1);
    return t.free[--t.count];
  }
  return new char[kCopyBufferSize];
}

void GiveBlock(char* block) {
  ThreadBlocks& t = Blocks();
  // A block may come back on another thread than the one it left: the gauge is a sum.
  t.Count(t.lent, -1);
  if (!t.dead && t.count < kMaxPooledBlocksPerThread) {
    t.free[t.count++] = block;
    t.Count(t.pooled, 1);
    return;
  }
  delete[] block;
}

}  // namespace internal

BufferCounts BufferStats() {
  BufferCounts c;
  std::lock_guard lock(Reg().mu);
  c.lent = Reg().retiredLent;
  for (ThreadBlocks* t : Reg().threads) {
    c.pooled += t->pooled.load(std::memory_order_relaxed);
    c.lent += t->lent.load(std::memory_order_relaxed);
  }
  return c;
}

BufferPoolPtr NewBufferPool(size_t size) {
  if (size == kCopyBufferSize) {
    return std::make_shared<ServicePool>();
  }
  return std::make_shared<PlainPool>(size);
}

const BufferPoolPtr& DefaultBufferPool() {
  // Never destroyed: the background executor's thread may still copy through it while static
  // objects are torn down at exit.
  static const BufferPoolPtr* pool = new BufferPoolPtr(NewBufferPool(kCopyBufferSize));
  return *pool;
}

}  // namespace http
