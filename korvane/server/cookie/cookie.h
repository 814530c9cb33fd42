// The name of a backend's sticky-session cookie: the configured name made safe for a cookie, or
// a short name derived from the backend's name so that two backends on one host do not share an
// affinity cookie. The backend chain asks for it whenever it builds a load balancer.
#pragma once

#include <string>
#include <string_view>

namespace korvane::server::cookie {

// sanitizeName(configured) when it is non-empty, else GenerateName(backend).
std::string GetName(std::string_view configured, std::string_view backend);
// "_" and the first five hexadecimal digits of SHA-1("_KORVANE_BACKEND_" + backend).
std::string GenerateName(std::string_view backend);
// Every character that RFC 7230 does not allow in a token (each code point, or each byte that
// is not valid UTF-8) replaced by one "_".
std::string sanitizeName(std::string_view name);

}  // namespace korvane::server::cookie
