// The distributed edition's version text, release codename and build date, fixed at build time.
// The command line prints them; the cluster API reports them on GET /api/version.
#pragma once

#include <string_view>

namespace quorvessa::version {

inline constexpr std::string_view Version = "v1.1.15";
inline constexpr std::string_view Codename = "Ostrane";
inline constexpr std::string_view BuildDate = "2019-11-04T09:19:58Z";

}  // namespace quorvessa::version
