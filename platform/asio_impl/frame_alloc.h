// Coroutine frames from a per-thread cache of size classes. Asio recycles an awaitable's frame
// only while it is at most 1,020 bytes and scans its slots for one that fits; the request path's
// larger frames went to malloc on every call. Here each thread keeps freed frames in lists of
// 64-byte classes up to 4 KiB, so making and ending a coroutine takes a block from a list and
// puts it back.
//
// The specialisation must be declared before Asio's awaitable header is read: the precompiled
// Asio header includes this one first. A unit compiled without it keeps Asio's own recycling,
// so blocks keep Asio's size tag (the byte after the frame) in a form both sides read: either
// allocator may free a block the other made.
#pragma once

#include <boost/asio/detail/thread_info_base.hpp>
#include <cstddef>

namespace qv_frames {

struct Free {
  Free* next;
};
inline constexpr size_t kClasses = 64;  // classes 64 bytes apart up to 4 KiB; larger: malloc
// Trivially destructible state; a guard made on the first free of a thread (frame_alloc.cc)
// frees the blocks at thread exit, and blocks freed after that (by destructors that run later on
// the thread) go straight back.
struct Local {
  Free* head[kClasses + 1] = {};
  size_t count[kClasses + 1] = {};
  bool armed = false;
  bool dead = false;
};
inline thread_local Local local;
// Makes the thread's guard; out of line, so that no unit holds a thread-local with a destructor
// of its own here.
void ArmThreadExit();

class Cache {
 public:
  static constexpr size_t kClassBytes = 64;
  static constexpr size_t kMaxCachedBytes = 128 * 1024;  // per class and thread
  static constexpr size_t kTagLimit = 1020;  // Asio's largest recycled size (255 chunks of 4)
  static constexpr unsigned char kOurLargeTag = 1;  // Asio tags a larger frame 0

  // Class k holds blocks of 64k - 4 bytes (plus the tag), so that Asio's 1,020-byte limit is a
  // class boundary and a block's tag gives its class exactly.
  static size_t ClassOf(size_t size) { return (size + 4 + kClassBytes - 1) / kClassBytes; }
  static size_t Capacity(size_t k) { return k * kClassBytes - 4; }

  static void* Allocate(size_t size) {
    size_t k = ClassOf(size);
    if (k > kClasses) {
      void* p = Fresh(((size + 3) / 4) * 4 + 1);
      static_cast<unsigned char*>(p)[size] = 0;  // as Asio tags it
      return p;
    }
    Local& l = local;
    void* p = l.head[k];
    if (p != nullptr) {
      l.head[k] = l.head[k]->next;
      l.count[k]--;
    } else {
      p = Fresh(Capacity(k) + 1);
    }
    static_cast<unsigned char*>(p)[size] =
        size <= kTagLimit ? static_cast<unsigned char>(Capacity(k) / 4) : kOurLargeTag;
    return p;
  }

  static void Deallocate(void* p, size_t size) {
    const unsigned char tag = static_cast<const unsigned char*>(p)[size];
    size_t k;
    if (size <= kTagLimit) {
      k = (size_t{tag} + 1) * 4 / kClassBytes;  // the block holds at least its tag's chunks of 4
    } else if (tag == kOurLargeTag) {
      k = ClassOf(size);
    } else {
      k = (((size + 3) / 4) * 4 + 4) / kClassBytes;  // made by Asio: exactly its chunks
    }
    if (k == 0 || k > kClasses) {
      boost::asio::aligned_delete(p);
      return;
    }
    Local& l = local;
    if (!l.armed) {
      l.armed = true;
      ArmThreadExit();
    }
    if (l.dead || l.count[k] * Capacity(k) >= kMaxCachedBytes) {
      boost::asio::aligned_delete(p);
      return;
    }
    auto* f = static_cast<Free*>(p);
    f->next = l.head[k];
    l.head[k] = f;
    l.count[k]++;
  }

 private:
  static void* Fresh(size_t bytes) {
    return boost::asio::aligned_new(BOOST_ASIO_DEFAULT_ALIGN, bytes);
  }
};

}  // namespace qv_frames

namespace boost::asio::detail {
template <>
inline void* thread_info_base::allocate(thread_info_base::awaitable_frame_tag,
                                        thread_info_base* /*this_thread*/, std::size_t size,
                                        std::size_t align) {
  if (align > BOOST_ASIO_DEFAULT_ALIGN) {
    return allocate(default_tag(), nullptr, size, align);
  }
  return qv_frames::Cache::Allocate(size);
}
template <>
inline void thread_info_base::deallocate(thread_info_base::awaitable_frame_tag,
                                         thread_info_base* /*this_thread*/, void* pointer,
                                         std::size_t size) {
  qv_frames::Cache::Deallocate(pointer, size);
}
}  // namespace boost::asio::detail
