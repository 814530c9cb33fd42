// An in-memory key-value store for the tests of this room: keys in byte order, every key below
// a directory listed at any depth.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "molven/store.h"
#include "platform/base/strings.h"

namespace molven {

// Keys are held as they were put; only List evens out the leading "/". The public fields let a
// test make a call fail and see what was written.
class MemoryStore final : public Store {
 public:
  struct Write {
    std::string key;
    std::string value;
    bool dir;
  };

  base::Result<std::vector<KVPair>> List(std::string_view directory) override {
    if (failList) {
      return base::NewError("list refused");
    }
    // Ends the directory in exactly one "/", so p and p/ list the same keys and p does not take in
    // px/a.
    std::string dir = std::string(base::strings::TrimRight(directory, "/")) + "/";
    std::vector<KVPair> out;
    for (const auto& [key, value] : keys) {
      std::string k = key.starts_with("/") ? key : "/" + key;
      std::string d = dir.starts_with("/") ? dir : "/" + dir;
      // Leaves out the directory's own marker: with p/ alone stored, listing p gives
      // ErrKeyNotFound.
      if (k.starts_with(d) && k != d) {
        out.push_back({key, value, 0});
      }
    }
    if (out.empty()) {
      return ErrKeyNotFound;
    }
    return out;
  }

  base::Result<KVPair> Get(std::string_view key) override {
    auto it = keys.find(std::string(key));
    if (it == keys.end()) {
      return ErrKeyNotFound;
    }
    return KVPair{it->first, it->second, 0};
  }

  base::Status Put(std::string_view key, std::string_view value,
                   const WriteOptions& options) override {
    if (key == failPutAt) {
      return base::NewError("put refused");
    }
    // Comes after the refusal, so a refused write leaves no trace; puts keeps repeated writes in
    // order, keys the last value.
    puts.push_back({std::string(key), std::string(value), options.IsDir});
    keys[std::string(key)] = std::string(value);
    return base::Ok();
  }

  std::map<std::string, std::string> keys;
  std::vector<Write> puts;
  bool failList = false;
  std::string failPutAt;
};

}  // namespace molven
