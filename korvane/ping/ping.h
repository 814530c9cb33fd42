// The ping section of the static configuration; it serves GET/HEAD "/ping" at run time (the
// handler comes beside).
#pragma once

#include <string>

#include "platform/reflect/reflect.h"

namespace korvane::ping {

struct Handler {
  std::string EntryPoint;
  bool operator==(const Handler&) const = default;
};
REFLECT(Handler, "ping.Handler", REFLECT_FIELD(EntryPoint).Description("Ping entryPoint").Export());

}  // namespace korvane::ping
