/*
 * Keeps pairs in a sorted map behind one mutex. Each operation holds the mutex from its closed
 * check to its last access to the map, so the compare and the write of an atomic call cannot be
 * split by another thread. Writes go through one helper that stamps the pair with the next value
 * of a store-wide counter, and the atomic calls compare that stamp. Directories exist only as key
 * prefixes, which listing and tree removal scan as a range.
 */
#include "platform/clients/kv/memory/memory.h"

#include <map>
#include <mutex>

#include "platform/base/strings.h"

namespace clients::kv::memory {

namespace {

// The keys below `directory`: those starting with this text (all of them for "").
std::string Below(std::string_view directory) {
  std::string dir(base::strings::TrimRight(directory, "/"));
  // "a//" gives "a/" and "/" gives "/", while "" stays empty and so matches every key.
  if (dir.empty() && !directory.starts_with('/')) {
    return dir;
  }
  return dir + "/";
}

class Memory final : public Store {
 public:
  base::Status Put(std::string_view key, std::string_view value,
                   const WriteOptions& options) override {
    std::lock_guard lock(mu_);
    if (closed_) {
      return ErrStoreClosed;
    }
    // Refused before the write, so a rejected call leaves the old value and version in place.
    if (options.TTL > base::Duration::zero()) {
      return ErrCallNotSupported;
    }
    Write(key, value);
    return base::Ok();
  }

  base::Result<KVPair> Get(std::string_view key) override {
    std::lock_guard lock(mu_);
    if (closed_) {
      return ErrStoreClosed;
    }
    auto it = keys_.find(key);
    if (it == keys_.end()) {
      return ErrKeyNotFound;
    }
    return it->second;
  }

  base::Status Delete(std::string_view key) override {
    std::lock_guard lock(mu_);
    if (closed_) {
      return ErrStoreClosed;
    }
    if (auto it = keys_.find(key); it != keys_.end()) {
      keys_.erase(it);
    }
    return base::Ok();
  }

  // Get takes mu_ itself, and std::mutex is not recursive, so the lock must not be held here.
  base::Result<bool> Exists(std::string_view key) override { return ExistsFrom(Get(key)); }

  base::Result<std::vector<KVPair>> List(std::string_view directory) override {
    std::lock_guard lock(mu_);
    if (closed_) {
      return ErrStoreClosed;
    }
    const std::string prefix = Below(directory);
    std::vector<KVPair> out;
    // Keys that share a prefix are neighbours in the sorted map, so the scan stops at the first
    // mismatch. For "a/" it passes over "a-b", takes "a/b" and stops at "a0". The result is
    // therefore sorted by key.
    for (auto it = keys_.lower_bound(prefix); it != keys_.end() && it->first.starts_with(prefix);
         ++it) {
      if (it->first != prefix) {  // the directory's own marker is not below it
        out.push_back(it->second);
      }
    }
    if (out.empty()) {
      return ErrKeyNotFound;
    }
    return out;
  }

  base::Status DeleteTree(std::string_view directory) override {
    std::lock_guard lock(mu_);
    if (closed_) {
      return ErrStoreClosed;
    }
    const std::string prefix = Below(directory);
    auto it = keys_.lower_bound(prefix);
    while (it != keys_.end() && it->first.starts_with(prefix)) {
      it = keys_.erase(it);
    }
    if (!prefix.empty()) {
      // The directory's own key has no trailing slash and lies outside the range just erased: for
      // prefix "a/" it is "a". With an empty prefix the loop has already emptied the map.
      if (auto self = keys_.find(std::string_view(prefix).substr(0, prefix.size() - 1));
          self != keys_.end()) {
        keys_.erase(self);
      }
    }
    return base::Ok();
  }

  base::Result<base::Chan<KVPair>> Watch(std::string_view, const base::Context&) override {
    return Unsupported();
  }

  base::Result<base::Chan<std::vector<KVPair>>> WatchTree(std::string_view,
                                                          const base::Context&) override {
    return Unsupported();
  }

  base::Result<std::unique_ptr<Locker>> NewLock(std::string_view, const LockOptions&) override {
    return Unsupported();
  }

  base::Result<KVPair> AtomicPut(std::string_view key, std::string_view value,
                                 const KVPair* previous, const WriteOptions& options) override {
    std::lock_guard lock(mu_);
    if (closed_) {
      return ErrStoreClosed;
    }
    if (options.TTL > base::Duration::zero()) {
      return ErrCallNotSupported;
    }
    auto it = keys_.find(key);
    // Without a previous pair the call may only create the key.
    if (previous == nullptr && it != keys_.end()) {
      return ErrKeyExists;
    }
    if (previous != nullptr) {
      if (it == keys_.end()) {
        return ErrKeyNotFound;
      }
      // Versions are not reused, so a key deleted and written again no longer matches a pair read
      // before the deletion, even if the value is the same.
      if (it->second.LastIndex != previous->LastIndex) {
        return ErrKeyModified;
      }
    }
    // The reference is copied into the result while the lock is still held.
    return Write(key, value);
  }

  base::Status AtomicDelete(std::string_view key, const KVPair& previous) override {
    std::lock_guard lock(mu_);
    if (closed_) {
      return ErrStoreClosed;
    }
    auto it = keys_.find(key);
    if (it == keys_.end()) {
      return ErrKeyNotFound;
    }
    if (it->second.LastIndex != previous.LastIndex) {
      return ErrKeyModified;
    }
    keys_.erase(it);
    return base::Ok();
  }

  void Close() override {
    std::lock_guard lock(mu_);
    // The keys stay in the map, but the calls above test this flag first and no longer reach them.
    closed_ = true;
  }

 private:
  base::Error Unsupported() {
    // Takes the lock itself, so callers must not hold it. A closed store reports that rather than
    // the missing feature.
    std::lock_guard lock(mu_);
    return closed_ ? ErrStoreClosed : ErrCallNotSupported;
  }

  // Under mu_.
  const KVPair& Write(std::string_view key, std::string_view value) {
    KVPair& pair = keys_[std::string(key)];
    // The counter is raised before use, so the first write gets 1 and no stored pair has LastIndex
    // 0, which stands for an absent key. Rewriting the same value also takes a new version.
    pair = KVPair{std::string(key), std::string(value), ++version_};
    return pair;
  }

  std::mutex mu_;
  // std::less<> lets lookups take a string_view without building a string.
  std::map<std::string, KVPair, std::less<>> keys_;
  uint64_t version_ = 0;
  bool closed_ = false;
};

}  // namespace

StorePtr New() { return std::make_shared<Memory>(); }

}  // namespace clients::kv::memory
