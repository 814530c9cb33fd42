// The API section of the static configuration; the engine's read-only REST API is served by this
// record at run time (its handlers come beside).
#pragma once

#include <optional>
#include <string>

#include "korvane/safe/safe.h"
#include "korvane/types/types.h"
#include "platform/reflect/reflect.h"

namespace korvane::api {

struct Handler {
  std::string EntryPoint;
  bool Dashboard = false;
  bool Debug = false;
  // The live configurations the routes show; set by the proxy server at run time.
  reflect::Opaque<safe::Safe<types::Configurations>> CurrentConfigurations;
  std::optional<types::Statistics> Statistics;
  bool operator==(const Handler&) const = default;
};
REFLECT(Handler, "api.Handler", REFLECT_FIELD(EntryPoint).Description("EntryPoint").Export(),
        REFLECT_FIELD(Dashboard).Description("Activate dashboard").Export(),
        REFLECT_FIELD(Debug).Export(), REFLECT_FIELD(CurrentConfigurations),
        REFLECT_FIELD(Statistics).Description("Enable more detailed statistics").Export());

}  // namespace korvane::api
