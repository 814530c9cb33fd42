// Helpers shared by the codecs of this room; not for other rooms.
#pragma once

#include <string_view>
#include <vector>

#include "platform/reflect/reflect.h"

namespace reflect {

// The field named `name`, exactly, or else ignoring case when `foldCase` is set.
const PromotedField* FindPromoted(const std::vector<PromotedField>& fields, std::string_view name,
                                  bool foldCase);

}  // namespace reflect
