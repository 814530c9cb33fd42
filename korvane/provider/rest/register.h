// Adds the REST section's provider to the providers the static configuration starts.
#pragma once

namespace korvane::provider {
class Registry;
}  // namespace korvane::provider

namespace korvane::provider::rest {

void Register(Registry& registry);

}  // namespace korvane::provider::rest
