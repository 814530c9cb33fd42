// This process's node identifier: a random version-4 UUID in its 36-character text form, made
// once when the program starts and never changed. The command line uses it as the default node
// name of the key-value cluster settings.
#pragma once

#include <string>

namespace korvane::server::uuid {

const std::string& Get();

}  // namespace korvane::server::uuid
