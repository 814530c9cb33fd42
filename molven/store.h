// What the key-value source needs of a key-value store client: list a directory, read a key,
// write a key. The store clients of the providers (etcd, Consul, ZooKeeper, BoltDB) serve it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace molven {

struct KVPair {
  std::string Key;
  std::string Value;  // bytes
  uint64_t LastIndex = 0;
};

struct WriteOptions {
  bool IsDir = false;  // the key is a directory (it ends in "/" and has no value)
};

// A key or directory that does not exist.
extern const base::ErrorIdentity kKeyNotFound;
extern const base::Error ErrKeyNotFound;  // "Key not found in store"

class Store {
 public:
  virtual ~Store() = default;
  // Every key below `directory`, at any depth; ErrKeyNotFound when there is none.
  virtual base::Result<std::vector<KVPair>> List(std::string_view directory) = 0;
  // ErrKeyNotFound when the key does not exist.
  virtual base::Result<KVPair> Get(std::string_view key) = 0;
  virtual base::Status Put(std::string_view key, std::string_view value,
                           const WriteOptions& options) = 0;
};

}  // namespace molven
