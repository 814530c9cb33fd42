// Byte buffers for reading requests and copying bodies, reused instead of allocated per
// request. One service serves them all: every worker thread keeps a bounded free list of
// kCopyBufferSize blocks, which the server's read buffers, the reverse proxy's and the client
// transport's copies (through a BufferPool, Go's httputil.BufferPool) and the websocket relay
// share; BufferStats() tells how many there are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace http {

inline constexpr size_t kCopyBufferSize = 32 << 10;

// An owned byte buffer of a fixed size (its contents are whatever the last user left).
class Buffer {
 public:
  Buffer() = default;
  Buffer(std::unique_ptr<char[]> bytes, size_t size) : bytes_(std::move(bytes)), size_(size) {}
  Buffer(Buffer&& o) noexcept : bytes_(std::move(o.bytes_)), size_(o.size_) { o.size_ = 0; }
  Buffer& operator=(Buffer&& o) noexcept {
    bytes_ = std::move(o.bytes_);
    size_ = o.size_;
    o.size_ = 0;
    return *this;
  }
  char* data() { return bytes_.get(); }
  const char* data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Hands the bytes over (the buffer is empty afterwards).
  char* release() {
    size_ = 0;
    return bytes_.release();
  }

 private:
  std::unique_ptr<char[]> bytes_;
  size_t size_ = 0;
};

class BufferPool {
 public:
  virtual ~BufferPool() = default;
  // A buffer of the pool's size.
  virtual Buffer Get() = 0;
  // Gives a buffer back; buffers of another size are dropped.
  virtual void Put(Buffer buf) = 0;
};

using BufferPoolPtr = std::shared_ptr<BufferPool>;

// A pool of `size`-byte buffers. Those of kCopyBufferSize come from the per-worker service;
// other sizes are allocated for each Get.
BufferPoolPtr NewBufferPool(size_t size = kCopyBufferSize);
// The process's pool of kCopyBufferSize buffers.
const BufferPoolPtr& DefaultBufferPool();

// The service's gauge, summed over the threads: the blocks kept free for reuse, and those
// handed out and not given back yet.
struct BufferCounts {
  int64_t pooled = 0;
  int64_t lent = 0;
};
BufferCounts BufferStats();
// The most blocks one thread keeps free; blocks given back beyond it are freed.
inline constexpr size_t kMaxPooledBlocksPerThread = 64;

namespace internal {
// A kCopyBufferSize block from the calling thread's free list (or the heap), and back.
char* TakeBlock();
void GiveBlock(char* block);
}  // namespace internal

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
  Buffer buf_;
};

}  // namespace http
