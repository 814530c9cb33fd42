// The distributed edition's version text, release codename and build date, fixed at build time.
// The command line prints them; the cluster API mounts Handler's route, GET /api/version.
#pragma once

#include <string_view>

namespace mux {
class Router;
}

namespace quorvessa::version {

inline constexpr std::string_view Version = "v1.1.15";
inline constexpr std::string_view Codename = "Ostrane";
inline constexpr std::string_view BuildDate = "2019-11-04T09:19:58Z";

struct Handler {
  // GET "/api/version": 200 with {"Version":...,"Codename":...} as JSON.
  void AddRoutes(mux::Router& router) const;
};

}  // namespace quorvessa::version
