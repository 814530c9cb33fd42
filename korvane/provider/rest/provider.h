// Settings of the REST provider, which takes whole dynamic configurations over HTTP PUT.
#pragma once

#include <string>

#include "platform/reflect/reflect.h"

namespace korvane::provider::rest {

struct Provider {
  std::string EntryPoint;
  bool operator==(const Provider&) const = default;
};
REFLECT(Provider, "rest.Provider", REFLECT_FIELD(EntryPoint).Description("EntryPoint").Export());

}  // namespace korvane::provider::rest

BASE_TYPE_NAME(korvane::provider::rest::Provider, "*rest.Provider");
