// The proxy engine's version text and release codename, fixed when the program is built, and
// the engine's version route, GET "/api/version", which its REST API mounts.
#pragma once

#include <string_view>

namespace mux {
class Router;
}

namespace korvane::version {

inline constexpr std::string_view Version = "dev";
inline constexpr std::string_view Codename = "talvrin";

struct Handler {
  // GET "/api/version": 200 with {"Version":...,"Codename":...}.
  void AddRoutes(mux::Router& router) const;
};

}  // namespace korvane::version
