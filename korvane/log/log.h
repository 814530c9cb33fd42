// TEMPORARY stand-in for the engine's log facade, in the facade's call form, until the real
// facade lands in main: the four levels used by the configuration code, written to standard
// error as "level=... msg=...". Delete this folder when the real korvane/log is merged.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/base/fmt.h"

namespace korvane::log {

namespace shim {
inline void Write(std::string_view level, const std::string& msg) {
  std::string line = "level=" + std::string(level) + " msg=" + msg + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}
}  // namespace shim

template <class... Args>
void Debugf(std::string_view format, const Args&... args) {
  shim::Write("debug", base::Sprintf(format, args...));
}
template <class... Args>
void Infof(std::string_view format, const Args&... args) {
  shim::Write("info", base::Sprintf(format, args...));
}
template <class... Args>
void Warnf(std::string_view format, const Args&... args) {
  shim::Write("warning", base::Sprintf(format, args...));
}
template <class... Args>
void Errorf(std::string_view format, const Args&... args) {
  shim::Write("error", base::Sprintf(format, args...));
}

}  // namespace korvane::log
