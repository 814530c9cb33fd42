// What the tests of this room share: the log lines the code wrote, with their levels.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "korvane/types/dynamic.h"
#include "platform/logging/process.h"

namespace quorvessa::core::testing {

using logging::Level;

struct Line {
  Level level;
  std::string message;
};

// Keeps every line of the process logger at debug level and above from its first use on.
class LogLines {
 public:
  static LogLines& Get();
  void Clear();
  // The lines whose message contains `part`.
  std::vector<Line> With(const std::string& part) const;

 private:
  class Hook;
  LogLines();
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// `n` distinct names whose SHA-256 starts with `shard`, each beginning with `prefix`.
std::vector<std::string> NamesInShard(const std::string& prefix, char shard, size_t n);

// A backend with one server of that URL, a frontend on that backend, a TLS configuration of
// that certificate text on the entry point "https".
korvane::types::Backend TestBackend(const std::string& url);
korvane::types::Frontend TestFrontend(const std::string& backend);
korvane::tls::Configuration TestTLS(const std::string& cert);

// A message of `provider` with backends and frontends of those names (both maps present, as
// the nodes rebuild them) and `tls` TLS configurations.
korvane::types::ConfigMessage TestMessage(const std::string& provider,
                                          const std::vector<std::string>& backends,
                                          const std::vector<std::string>& frontends, size_t tls);

}  // namespace quorvessa::core::testing
