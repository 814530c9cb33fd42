// Cookies as Go's net/http reads and writes them: the request's Cookie header, Set-Cookie
// lines, and HTTP dates (TimeFormat "Mon, 02 Jan 2006 15:04:05 GMT").
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/core/header.h"

namespace http {

using SystemTime = std::chrono::system_clock::time_point;

// "Mon, 02 Jan 2006 15:04:05 GMT" in UTC.
std::string FormatHTTPDate(SystemTime t);
void AppendHTTPDate(std::string& out, SystemTime t);
// Go's http.ParseTime: TimeFormat, RFC 850 and ANSI C forms.
base::Result<SystemTime> ParseHTTPTime(std::string_view text);

enum class SameSite { Unset = 0, Default, Lax, Strict, None };

struct Cookie {
  std::string Name;
  std::string Value;
  bool Quoted = false;  // the value was (or is to be) in double quotes
  std::string Path;
  std::string Domain;
  std::optional<SystemTime> Expires;
  std::string RawExpires;  // for reading cookies only
  // 0 means no Max-Age attribute; negative means "Max-Age=0" (delete now); positive is seconds.
  int MaxAge = 0;
  bool Secure = false;
  bool HttpOnly = false;
  http::SameSite SameSite = http::SameSite::Unset;
  std::string Raw;
  std::vector<std::string> Unparsed;

  // The Set-Cookie value (or the Cookie header pair when only Name and Value are set); empty
  // for an invalid name.
  std::string String() const;
  // Why the cookie cannot be sent, if it cannot.
  base::Status Valid() const;
};

// The cookies of a request's Cookie headers; with a filter, only those of that name.
std::vector<Cookie> ReadCookies(const Header& h, std::string_view filter = {});
// The cookies of a response's Set-Cookie headers.
std::vector<Cookie> ReadSetCookies(const Header& h);

}  // namespace http
