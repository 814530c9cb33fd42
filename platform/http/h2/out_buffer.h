// A growable byte buffer for frames being built: room is reserved and written through a pointer,
// without the zero fill a string's resize costs, and the memory can be handed back whole (an
// idle connection keeps none).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace http::h2 {

class OutBuffer {
 public:
  OutBuffer() = default;
  OutBuffer(const OutBuffer&) = delete;
  OutBuffer& operator=(const OutBuffer&) = delete;
  OutBuffer(OutBuffer&& o) noexcept
      : p_(std::exchange(o.p_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        cap_(std::exchange(o.cap_, 0)) {}
  OutBuffer& operator=(OutBuffer&& o) noexcept {
    if (this != &o) {
      std::free(p_);
      p_ = std::exchange(o.p_, nullptr);
      size_ = std::exchange(o.size_, 0);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  ~OutBuffer() { std::free(p_); }

  char* data() { return p_; }
  const char* data() const { return p_; }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {p_, size_}; }

  // Room for `n` more bytes at the end; write them through the pointer, then Commit.
  char* Reserve(size_t n) {
    if (cap_ - size_ < n) {
      Grow(n);
    }
    return p_ + size_;
  }
  void Commit(size_t n) { size_ += n; }
  // As Reserve and Commit of everything up to `end`.
  void CommitTo(const char* end) { size_ = static_cast<size_t>(end - p_); }
  void Append(std::string_view s) {
    if (!s.empty()) {
      std::memcpy(Reserve(s.size()), s.data(), s.size());
      size_ += s.size();
    }
  }
  void Truncate(size_t n) { size_ = n; }
  void Clear() { size_ = 0; }
  // Capacity for at least `n` bytes in all, at once.
  void ReserveTotal(size_t n) {
    if (n > cap_) {
      Grow(n - size_);
    }
  }
  // Empties the buffer and hands its memory back.
  void Release() {
    std::free(p_);
    p_ = nullptr;
    size_ = cap_ = 0;
  }
  void swap(OutBuffer& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
  }

 private:
  void Grow(size_t n) {
    size_t want = cap_ < 256 ? 256 : cap_ * 2;
    if (want - size_ < n) {
      want = size_ + n;
    }
    void* q = std::realloc(p_, want);
    if (q == nullptr) {
      throw std::bad_alloc();
    }
    p_ = static_cast<char*>(q);
    cap_ = want;
  }

  char* p_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

}  // namespace http::h2
