// Temporary stand-in for the process-wide log facade until it lands: the levelled Printf-style
// functions the libraries call, written to stderr. Lines below the level are not formatted.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "platform/base/fmt.h"

namespace korvane::log {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };

namespace log_internal {
extern std::atomic<int> level;
void Write(Level l, const std::string& msg);
}  // namespace log_internal

inline void SetLevel(Level l) { log_internal::level.store(static_cast<int>(l)); }
inline bool Enabled(Level l) { return static_cast<int>(l) >= log_internal::level.load(); }

template <class... Args>
void Logf(Level l, std::string_view format, const Args&... args) {
  if (Enabled(l)) {
    log_internal::Write(l, base::Sprintf(format, args...));
  }
}
template <class... Args>
void Debugf(std::string_view format, const Args&... args) {
  Logf(Level::Debug, format, args...);
}
template <class... Args>
void Infof(std::string_view format, const Args&... args) {
  Logf(Level::Info, format, args...);
}
template <class... Args>
void Warnf(std::string_view format, const Args&... args) {
  Logf(Level::Warn, format, args...);
}
template <class... Args>
void Errorf(std::string_view format, const Args&... args) {
  Logf(Level::Error, format, args...);
}

}  // namespace korvane::log
