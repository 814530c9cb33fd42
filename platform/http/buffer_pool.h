// Byte buffers for copying bodies, reused instead of allocated per request: the reverse proxy
// and the client transport take them from a BufferPool (Go's httputil.BufferPool).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace http {

inline constexpr size_t kCopyBufferSize = 32 << 10;

class BufferPool {
 public:
  virtual ~BufferPool() = default;
  // A buffer of the pool's size (its contents are whatever the last user left).
  virtual std::vector<char> Get() = 0;
  // Gives a buffer back; buffers of another size are dropped.
  virtual void Put(std::vector<char> buf) = 0;
};

using BufferPoolPtr = std::shared_ptr<BufferPool>;

// A pool of `size`-byte buffers that keeps a small free list per thread (no lock on the way).
BufferPoolPtr NewBufferPool(size_t size = kCopyBufferSize);
// The process's pool of 32 KiB buffers.
const BufferPoolPtr& DefaultBufferPool();

// A buffer from a pool, given back when it goes out of scope.
class PooledBuffer {
 public:
  explicit PooledBuffer(BufferPool& pool) : pool_(&pool), buf_(pool.Get()) {}
  ~PooledBuffer() {
    if (pool_ != nullptr) {
      pool_->Put(std::move(buf_));
    }
  }
  PooledBuffer(PooledBuffer&& o) noexcept : pool_(o.pool_), buf_(std::move(o.buf_)) {
    o.pool_ = nullptr;
  }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  PooledBuffer& operator=(PooledBuffer&&) = delete;
  char* data() { return buf_.data(); }
  size_t size() const { return buf_.size(); }

 private:
  BufferPool* pool_;
  std::vector<char> buf_;
};

}  // namespace http
