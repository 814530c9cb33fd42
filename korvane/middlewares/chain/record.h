// The engine's record of one request, carried through its chains: the recover handler, the
// outermost layer of every entry point's chain, makes it on its own frame and puts it on the
// request's context (one node for all of it); the layers below it note what they pass on here (the
// canonical host, the router the request runs on) in place of context values, and it lets go of
// what they left when the chain returns. A layer may keep one object here for the request's time.
#pragma once

#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "platform/http/core/record.h"

namespace korvane::middlewares {

class EntryRecord final : public http::RequestRecord {
 public:
  EntryRecord() : http::RequestRecord(&kKind) {}
  EntryRecord(const EntryRecord&) = delete;
  EntryRecord& operator=(const EntryRecord&) = delete;
  ~EntryRecord() override {
    if (destroyKept_ != nullptr) {
      destroyKept_(kept_);
    }
    if (release_ != nullptr) {
      release_(held_);
    }
  }

  // The engine's record of `r`, or null when it came by no entry point's chain.
  static EntryRecord* Of(const http::Request& r) {
    http::RequestRecord* rec = http::RecordOf(r);
    return rec != nullptr && rec->Kind() == &kKind ? static_cast<EntryRecord*>(rec) : nullptr;
  }

  // The Host value without its port, trimmed and lower-cased (RequestHost).
  std::optional<std::string> requestHost;

  // Whether something the request runs on is held (one hold per request).
  bool Holds() const { return release_ != nullptr; }
  // Holds `what` until the record goes: `release(what)` runs then, on the request's thread.
  void Hold(void (*release)(void*), void* what) {
    release_ = release;
    held_ = what;
  }

  // Makes a T that lives as long as the record, for a layer that would otherwise keep a frame
  // of its own only to hold it across the call below (a writer's wrapper); null when the room is
  // taken already (a layer that runs twice for one request keeps its frame the second time).
  template <class T, class... Args>
  T* Keep(Args&&... args) {
    static_assert(sizeof(T) <= kKeptSize && alignof(T) <= alignof(std::max_align_t));
    if (destroyKept_ != nullptr) {
      return nullptr;
    }
    T* t = new (kept_) T(std::forward<Args>(args)...);
    destroyKept_ = [](void* p) { static_cast<T*>(p)->~T(); };
    return t;
  }

 private:
  static constexpr char kKind = 0;
  static constexpr size_t kKeptSize = 64;

  alignas(std::max_align_t) unsigned char kept_[kKeptSize];
  void (*destroyKept_)(void*) = nullptr;

  void (*release_)(void*) = nullptr;
  void* held_ = nullptr;
};

}  // namespace korvane::middlewares
