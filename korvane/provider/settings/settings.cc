#include "korvane/provider/settings/settings.h"

namespace korvane::provider {

base::Status BaseProvider::Init(const types::Constraints& constraints) {
  for (const auto& c : constraints) {
    Constraints.push_back(c);
  }
  return base::Ok();
}

std::pair<bool, std::optional<types::Constraint>> BaseProvider::MatchConstraints(
    const std::vector<std::string>& tags) const {
  for (const auto& constraint : Constraints) {
    // An empty entry (a null in a JSON list) constrains nothing.
    if (!constraint) {
      continue;
    }
    if (constraint->MatchConstraintWithAtLeastOneTag(tags) != constraint->MustMatch) {
      return {false, *constraint};
    }
  }
  return {true, std::nullopt};
}

}  // namespace korvane::provider
