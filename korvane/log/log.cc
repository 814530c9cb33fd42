#include "korvane/log/log.h"

#include <cstdio>

namespace korvane::log::log_internal {

std::atomic<int> level{static_cast<int>(Level::Info)};

void Write(Level l, const std::string& msg) {
  static const char* const names[] = {"debug", "info", "warning", "error"};
  std::fprintf(stderr, "level=%s msg=%s\n", names[static_cast<int>(l)], base::Quote(msg).c_str());
}

}  // namespace korvane::log::log_internal
