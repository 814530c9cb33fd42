// ServerRoute: one frontend's route while the reload builds it on an entry point's router. The
// rule parser (korvane/rules) adds the matchers and records the path modifiers; the server puts
// those modifiers in front of the frontend's handler. Never serialised.
#pragma once

#include <string>
#include <vector>

#include "mux/mux.h"

namespace korvane::types {

struct ServerRoute {
  mux::Route* Route = nullptr;  // owned by the entry point's router
  std::vector<std::string> StripPrefixes;
  std::vector<std::string> StripPrefixesRegex;
  std::string AddPrefix;
  std::string ReplacePath;
  std::string ReplacePathRegex;  // a pattern and its replacement, separated by one space
};

}  // namespace korvane::types
