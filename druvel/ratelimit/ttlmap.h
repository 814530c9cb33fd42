// A map whose entries live for a number of whole seconds, holding at most a fixed number of
// them: a full map makes room by dropping the entry that would expire soonest. The token
// limiter keeps its buckets per source in one. No lock: its owner serialises.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/base/error.h"

namespace druvel::ratelimit {

template <class V>
class TtlMap {
 public:
  static base::Result<TtlMap> New(int capacity, std::shared_ptr<base::Clock> clock) {
    if (capacity <= 0) {
      return base::NewError("capacity should be > 0");
    }
    return TtlMap(capacity, std::move(clock));
  }

  // Stores `value` under `key` until `ttlSeconds` whole seconds from now; returns the stored
  // value.
  V& Set(std::string_view key, V value, int64_t ttlSeconds) {
    const int64_t expiry = now() + ttlSeconds;
    if (auto it = entries_.find(key); it != entries_.end()) {
      byExpiry_.erase(it->second.order);
      it->second.value = std::move(value);
      it->second.order = byExpiry_.emplace(expiry, it);
      return it->second.value;
    }
    if (static_cast<int>(entries_.size()) >= capacity_) {
      erase(byExpiry_.begin()->second);
    }
    auto it = entries_.emplace(std::string(key), Entry{std::move(value), {}}).first;
    it->second.order = byExpiry_.emplace(expiry, it);
    return it->second.value;
  }

  // The live value under `key`, or null; an expired entry is removed on the way.
  V* Get(std::string_view key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      return nullptr;
    }
    if (it->second.order->first <= now()) {
      erase(it);
      return nullptr;
    }
    return &it->second.value;
  }

  // Lets a live entry stay `ttlSeconds` from now; false when there is none.
  bool Touch(std::string_view key, int64_t ttlSeconds) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      return false;
    }
    byExpiry_.erase(it->second.order);
    it->second.order = byExpiry_.emplace(now() + ttlSeconds, it);
    return true;
  }

  size_t Len() const { return entries_.size(); }

 private:
  struct Entry;
  using Entries = std::map<std::string, Entry, std::less<>>;
  using Order = std::multimap<int64_t, typename Entries::iterator>;
  struct Entry {
    V value;
    typename Order::iterator order;
  };

  TtlMap(int capacity, std::shared_ptr<base::Clock> clock)
      : capacity_(capacity), clock_(std::move(clock)) {}

  int64_t now() const { return base::Unix(clock_->Now()); }
  void erase(typename Entries::iterator it) {
    byExpiry_.erase(it->second.order);
    entries_.erase(it);
  }

  int capacity_;
  std::shared_ptr<base::Clock> clock_;
  Entries entries_;
  Order byExpiry_;
};

}  // namespace druvel::ratelimit
