#include "platform/clients/kv/keys.h"

#include "platform/base/strings.h"

namespace clients::kv {

std::string_view TrimSlashes(std::string_view key) { return base::strings::Trim(key, "/"); }

std::string KeyBelow(std::string_view directory, std::string_view relative) {
  std::string key(base::strings::TrimRight(directory, "/"));
  // Below the root, a caller who wrote "/" gets "/b", one who wrote "" gets "b".
  if (!key.empty() || directory.starts_with('/')) {
    key += '/';
  }
  key += relative;
  return key;
}

}  // namespace clients::kv
