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
  // The live configurations the routes show. Not part of the settings: every copy of the
  // section holds the same one, and the proxy server reloads into it.
  reflect::Opaque<safe::Safe<types::Configurations>> CurrentConfigurations =
      std::make_shared<safe::Safe<types::Configurations>>(types::Configurations());
  std::optional<types::Statistics> Statistics;
  bool operator==(const Handler& o) const {
    return EntryPoint == o.EntryPoint && Dashboard == o.Dashboard && Debug == o.Debug &&
           Statistics == o.Statistics;
  }
};
REFLECT(Handler, "api.Handler", REFLECT_FIELD(EntryPoint).Description("EntryPoint").Export(),
        REFLECT_FIELD(Dashboard).Description("Activate dashboard").Export(),
        REFLECT_FIELD(Debug).Export(), REFLECT_FIELD(CurrentConfigurations),
        REFLECT_FIELD(Statistics).Description("Enable more detailed statistics").Export());

}  // namespace korvane::api
