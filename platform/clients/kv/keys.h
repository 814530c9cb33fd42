// Key spelling for the back-ends whose keys are paths (Consul, etcd v2, ZooKeeper): what goes on
// the wire is normalised, what comes back keeps the caller's spelling of the directory.
#pragma once

#include <string>
#include <string_view>

namespace clients::kv {

// The key without leading and trailing "/".
std::string_view TrimSlashes(std::string_view key);
// The key `relative` (no leading "/") below `directory` as the caller spelled the directory:
// KeyBelow("/a/", "b/c") is "/a/b/c", KeyBelow("", "b") is "b".
std::string KeyBelow(std::string_view directory, std::string_view relative);

}  // namespace clients::kv
