// Several values put on a context in one node, for an owner that puts the same few values on
// every context it makes (a server connection: its server, its identity, its local address):
// one node and one allocation of its own in place of a node and a holder per value. Each value
// is found under its own key by Context::Value, as if each had been put by WithValue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/base/context.h"

namespace base {

class ContextBundle {
 public:
  ContextBundle() = default;
  ContextBundle(const ContextBundle&) = delete;
  ContextBundle& operator=(const ContextBundle&) = delete;
  virtual ~ContextBundle() = default;

  // The value under `key`, or null. Most look-ups that pass a bundle are for other keys: a bit
  // per key (of its address) turns most of those away with one test.
  const void* Find(const void* key) const {
    if ((mask_ & Bit(key)) == 0) {
      return nullptr;
    }
    for (size_t i = 0; i < n_; i++) {
      if (keys_[i] == key) {
        return values_[i];
      }
    }
    return nullptr;
  }

  static constexpr size_t kMaxValues = 4;

 protected:
  // Names `value`, a member of the derived bundle, under `key` (at most kMaxValues of them).
  template <class T>
  void Put(const ContextKey<T>& key, const T& value) {
    keys_[n_] = &key;
    values_[n_] = &value;
    n_++;
    mask_ |= Bit(&key);
  }

 private:
  static uint64_t Bit(const void* key) {
    return uint64_t{1} << ((reinterpret_cast<uintptr_t>(key) >> 3) & 63);
  }

  uint64_t mask_ = 0;
  const void* keys_[kMaxValues] = {};
  const void* values_[kMaxValues] = {};
  size_t n_ = 0;
};

using ContextBundlePtr = std::shared_ptr<const ContextBundle>;

// The key the bundles are put under; Context::Value looks into them.
extern const ContextKey<ContextBundlePtr> kContextBundleKey;

// A child of `parent` that carries the bundle's values.
inline Context WithBundle(const Context& parent, ContextBundlePtr bundle) {
  return WithValue(parent, kContextBundleKey, std::move(bundle));
}

}  // namespace base
