// The opened key-value store that a Cluster section's Store carries at run time: whoever builds
// the section (the harness, the command line) opens the store and puts it here.
#pragma once

#include <memory>

namespace clients::kv {
class Store;
}  // namespace clients::kv

namespace korvane::types {

class KVClient {
 public:
  explicit KVClient(std::shared_ptr<clients::kv::Store> store) : Store(std::move(store)) {}
  std::shared_ptr<clients::kv::Store> Store;
};

}  // namespace korvane::types
