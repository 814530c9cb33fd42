#include "platform/http/buffer_pool.h"

#include <atomic>
#include <cstdint>

namespace http {
namespace {

// Per thread, a few free buffers for each live pool. A pool is identified by a number that is
// never reused, so a thread never hands a buffer to a pool that has gone.
constexpr size_t kPerThread = 32;

struct ThreadCache {
  struct Slot {
    uint64_t pool = 0;
    std::vector<std::vector<char>> free;
  };
  std::vector<Slot> slots;
  Slot& For(uint64_t id) {
    for (Slot& s : slots) {
      if (s.pool == id) {
        return s;
      }
    }
    slots.push_back(Slot{id, {}});
    return slots.back();
  }
};

thread_local ThreadCache tCache;
std::atomic<uint64_t> gNextPool{1};

class ThreadLocalPool final : public BufferPool {
 public:
  explicit ThreadLocalPool(size_t size) : size_(size), id_(gNextPool.fetch_add(1)) {}
  std::vector<char> Get() override {
    auto& s = tCache.For(id_);
    if (!s.free.empty()) {
      std::vector<char> b = std::move(s.free.back());
      s.free.pop_back();
      return b;
    }
    return std::vector<char>(size_);
  }
  void Put(std::vector<char> buf) override {
    if (buf.size() != size_) {
      return;
    }
    auto& s = tCache.For(id_);
    if (s.free.size() < kPerThread) {
      s.free.push_back(std::move(buf));
    }
  }

 private:
  size_t size_;
  uint64_t id_;
};

}  // namespace

BufferPoolPtr NewBufferPool(size_t size) { return std::make_shared<ThreadLocalPool>(size); }

const BufferPoolPtr& DefaultBufferPool() {
  // Never destroyed: the background executor's thread may still copy through it while static
  // objects are torn down at exit.
  static const BufferPoolPtr* pool = new BufferPoolPtr(NewBufferPool(kCopyBufferSize));
  return *pool;
}

}  // namespace http
