/*
 * Turns option text into cluster names and back; Set appends, so repeated calls add up, and it
 * reports no errors.
 */
#include "korvane/provider/ecs/settings/settings.h"

#include <utility>

#include "korvane/types/text.h"

namespace korvane::provider::ecs {

base::Status Clusters::Set(std::string_view text) {
  for (auto& name : types::text::SplitAny(text, ",;")) {
    push_back(std::move(name));
  }
  return base::Ok();
}

std::string Clusters::String() const { return types::text::Bracketed(*this); }

}  // namespace korvane::provider::ecs
