// The REST provider's settings: the entry point whose router takes the configurations PUT on
// "/api/providers/rest".
#pragma once

#include <string>

#include "platform/base/fmt.h"
#include "platform/reflect/reflect.h"

namespace korvane::provider::rest {

// The static configuration's section.
struct Provider {
  std::string EntryPoint;
  bool operator==(const Provider&) const = default;
};
REFLECT(Provider, "rest.Provider", REFLECT_FIELD(EntryPoint).Description("EntryPoint").Export());

}  // namespace korvane::provider::rest

BASE_TYPE_NAME(korvane::provider::rest::Provider, "*rest.Provider");
