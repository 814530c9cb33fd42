// Small fixed-size blocks recycled per thread: objects made and dropped on every request
// (context nodes, request lines, callback records) come from here instead of malloc. A block
// freed on another thread serves that thread's next allocation; each thread keeps at most
// kMaxBlocks blocks of one size and gives the rest back.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace base {

namespace block_cache_internal {

template <size_t Size, size_t Align>
class Cache {
 public:
  static constexpr size_t kMaxBlocks = 1024;

  static void* Get() {
    Arm();
    Local& l = local;
    if (l.count > 0) {
      Free* f = l.head;
      l.head = f->next;
      l.count--;
      return f;
    }
    return ::operator new(kBlock, std::align_val_t(kAlign));
  }
  static void Put(void* p) {
    Arm();
    Local& l = local;
    if (!l.dead && l.count < kMaxBlocks) {
      auto* f = static_cast<Free*>(p);
      f->next = l.head;
      l.head = f;
      l.count++;
      return;
    }
    ::operator delete(p, std::align_val_t(kAlign));
  }

 private:
  struct Free {
    Free* next;
  };
  static constexpr size_t kBlock = Size < sizeof(Free) ? sizeof(Free) : Size;
  static constexpr size_t kAlign = Align < alignof(Free) ? alignof(Free) : Align;
  // Trivially destructible state plus a guard that frees the blocks at thread exit; blocks
  // freed after that (by destructors that run later on the thread) go straight back.
  struct Local {
    Free* head = nullptr;
    size_t count = 0;
    bool dead = false;
  };
  struct Guard {
    ~Guard() {
      Local& l = local;
      while (l.head != nullptr) {
        Free* n = l.head->next;
        ::operator delete(l.head, std::align_val_t(kAlign));
        l.head = n;
      }
      l.count = 0;
      l.dead = true;
    }
  };
  static inline thread_local Local local;
  // The guard is made on a thread's first use, so that it is destroyed at that thread's end. A
  // local of the function rather than a member: g++ 12 emits the guard of a unit's dynamically
  // made thread-locals twice when a member like it is instantiated late in the unit (an
  // allocation inside a coroutine), and fails with "redefinition of __tls_guard".
 public:
  static void Arm() {
    thread_local Guard guard;
    (void)guard;
  }
};

}  // namespace block_cache_internal

// An allocator whose single-object allocations come from the thread's block cache.
template <class T>
struct CachedAllocator {
  using value_type = T;
  CachedAllocator() = default;
  template <class U>
  CachedAllocator(const CachedAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(size_t n) {
    if (n == 1) {
      return static_cast<T*>(block_cache_internal::Cache<sizeof(T), alignof(T)>::Get());
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n == 1) {
      block_cache_internal::Cache<sizeof(T), alignof(T)>::Put(p);
      return;
    }
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const CachedAllocator<U>&) const noexcept {
    return true;
  }
};

// std::make_shared with the object and its count in one cached block.
template <class T, class... Args>
std::shared_ptr<T> MakeCachedShared(Args&&... args) {
  return std::allocate_shared<T>(CachedAllocator<T>(), std::forward<Args>(args)...);
}

}  // namespace base
