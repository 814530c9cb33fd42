/*
 * Turns cookies and HTTP dates into header text and back. On the way out, Cookie::String drops
 * what a header may not carry, while Cookie::Valid reports the first such problem instead. On the
 * way in, ReadCookies and ReadSetCookies split header lines at semicolons and skip what does not
 * parse, so one bad entry does not cost the others. The date parsers cut their text at fixed
 * offsets and pass the pieces to Build, which checks them and holds the result within SystemTime's
 * range.
 */
#include "platform/http/core/cookie.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>

#include "platform/base/fmt.h"

namespace http {

namespace {

// The names are fixed English, as HTTP wants whatever the locale, and stand in struct tm's order:
// Sunday and January are 0.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// Printable ASCII without the quote, semicolon and backslash. Space and comma pass, but make
// SanitizeCookieValue add quotes.
bool ValidCookieValueByte(unsigned char b) {
  return 0x20 <= b && b < 0x7f && b != '"' && b != ';' && b != '\\';
}
bool ValidCookiePathByte(unsigned char b) { return 0x20 <= b && b < 0x7f && b != ';'; }

bool IsCookieNameValid(std::string_view name) { return ValidHeaderFieldName(name); }

template <class Pred>
std::string Sanitize(std::string_view v, Pred valid) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (valid(static_cast<unsigned char>(c))) {
      out.push_back(c);
    }
  }
  return out;
}

// Removes forbidden bytes, then adds quotes if a space or comma remains or the caller asks for
// them: a;b c is written as "ab c", quotes included. An empty result stays bare even when quoted
// is set.
std::string SanitizeCookieValue(std::string_view v, bool quoted) {
  std::string s = Sanitize(v, ValidCookieValueByte);
  if (s.empty()) {
    return s;
  }
  if (s.find_first_of(" ,") != std::string::npos || quoted) {
    return "\"" + s + "\"";
  }
  return s;
}

// Labels hold letters, digits and inner hyphens, at most 63 characters each. One leading dot is
// allowed, and so is a trailing one. At least one letter is needed, so a dotted IPv4 address fails
// here and is left to IsIPv4.
bool IsCookieDomainName(std::string_view s) {
  if (s.empty() || s.size() > 255) {
    return false;
  }
  if (s[0] == '.') {
    s.remove_prefix(1);
  }
  // Starting as if just after a dot makes a hyphen or a further dot at the front fail by the same
  // tests as inside the name.
  char last = '.';
  bool ok = false;
  int partlen = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      ok = true;
      partlen++;
    } else if (c >= '0' && c <= '9') {
      partlen++;
    } else if (c == '-') {
      if (last == '.') {
        return false;
      }
      partlen++;
    } else if (c == '.') {
      if (last == '.' || last == '-') {
        return false;
      }
      if (partlen > 63 || partlen == 0) {
        return false;
      }
      partlen = 0;
    } else {
      return false;
    }
    last = c;
  }
  if (last == '-' || partlen > 63) {
    return false;
  }
  return ok;
}

bool IsIPv4(std::string_view s) {
  std::string z(s);
  in_addr a;
  return inet_pton(AF_INET, z.c_str(), &a) == 1;
}

bool ValidCookieDomain(std::string_view v) {
  return IsCookieDomainName(v) || (IsIPv4(v) && v.find(':') == std::string_view::npos);
}

// Strips one pair of enclosing quotes if allowed and records that in quoted. A lone quote mark is
// no pair and fails as an invalid byte. On failure value is left as it was, though quoted may
// already be set.
bool ParseCookieValue(std::string_view raw, bool allowDoubleQuote, std::string& value,
                      bool& quoted) {
  quoted = false;
  if (allowDoubleQuote && raw.size() > 1 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
    quoted = true;
  }
  for (char c : raw) {
    if (!ValidCookieValueByte(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  value = std::string(raw);
  return true;
}

int IndexOf(const char* const* names, int n, std::string_view s) {
  for (int i = 0; i < n; i++) {
    if (s == names[i]) {
      return i;
    }
  }
  return -1;
}

// Decimal digits only; a number past the range of int fails, as Go's strconv.Atoi does.
bool Digits(std::string_view s, int& out) {
  if (s.empty()) {
    return false;
  }
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
    const int digit = c - '0';
    // Tested before multiplying, so out cannot overflow: with a 32-bit int, 214748364 followed by
    // 7 gives the largest value, and followed by 8 fails.
    if (out > (std::numeric_limits<int>::max() - digit) / 10) {
      return false;
    }
    out = out * 10 + digit;
  }
  return true;
}

// day month year h m s from explicit pieces, validated.
std::optional<SystemTime> Build(int day, int mon, int year, std::string_view hms) {
  if (hms.size() != 8 || hms[2] != ':' || hms[5] != ':') {
    return std::nullopt;
  }
  int h, m, s;
  if (!Digits(hms.substr(0, 2), h) || !Digits(hms.substr(3, 2), m) ||
      !Digits(hms.substr(6, 2), s)) {
    return std::nullopt;
  }
  // mon counts from 0 and is -1 when IndexOf found no name, so an unknown month fails here. Second
  // 60 is refused too.
  if (mon < 0 || day < 1 || day > 31 || h > 23 || m > 59 || s > 59) {
    return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), month(static_cast<unsigned>(mon + 1)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // Catches days that the month lacks, such as 30 February.
  if (!ymd.ok()) {
    return std::nullopt;
  }
  // A SystemTime spans the years 1678 to 2262; a date past either end is held at that end, so
  // that it still compares after (or before) every time the clock gives.
  const sys_seconds t = sys_days(ymd) + hours(h) + minutes(m) + seconds(s);
  // The bounds lie a second inside each end, so that converting to SystemTime's finer ticks cannot
  // overflow.
  const sys_seconds lo = time_point_cast<seconds>(SystemTime::min()) + seconds(1);
  const sys_seconds hi = time_point_cast<seconds>(SystemTime::max()) - seconds(1);
  return SystemTime(std::clamp(t, lo, hi));
}

std::optional<SystemTime> ParseCookieExpires(std::string_view v) {
  // "Mon, 02-Jan-2006 15:04:05 MST" or TimeFormat.
  size_t comma = v.find(", ");
  if (comma == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = v.substr(comma + 2);
  // The first separator decides between the hyphen and space forms, and the second must match it.
  char sep = rest.size() > 2 && rest[2] == '-' ? '-' : ' ';
  if (rest.size() < 20 || rest[2] != sep || rest[6] != sep || rest[11] != ' ') {
    return std::nullopt;
  }
  int day, year;
  if (!Digits(rest.substr(0, 2), day) || !Digits(rest.substr(7, 4), year)) {
    return std::nullopt;
  }
  int mon = IndexOf(kMonths, 12, rest.substr(3, 3));
  auto t = Build(day, mon, year, rest.substr(12, 8));
  // The text may stop right after the seconds or go on with a zone name, which is not interpreted;
  // blanks alone after the seconds fail.
  if (!t || Trim(rest.substr(20)).empty()) {
    return t && rest.size() == 20 ? t : std::nullopt;
  }
  return t;
}

}  // namespace

void AppendHTTPDate(std::string& out, SystemTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  gmtime_r(&secs, &tm);
  // The text takes 29 bytes and a terminator, since the years a SystemTime spans have four digits.
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                        tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                        tm.tm_sec);
  out.append(buf, static_cast<size_t>(n));
}

std::string FormatHTTPDate(SystemTime t) {
  std::string s;
  AppendHTTPDate(s, t);
  return s;
}

// Accepts three date forms. The day name and comma pick the form, and a text that then fails is
// not tried as another. The day name is not compared with the date.
base::Result<SystemTime> ParseHTTPTime(std::string_view text) {
  auto fail = [&] {
    return base::Error("parsing time " + base::Quote(text) + ": invalid HTTP date");
  };
  size_t comma = text.find(", ");
  if (comma == 3 && IndexOf(kDays, 7, text.substr(0, 3)) >= 0) {
    // Mon, 02 Jan 2006 15:04:05 GMT
    std::string_view r = text.substr(5);
    // The exact length, that of "02 Jan 2006 15:04:05 GMT", is tested first, so the fixed offsets
    // below stay inside the text.
    if (r.size() != 24 || r[2] != ' ' || r[6] != ' ' || r[11] != ' ' || r.substr(20) != " GMT") {
      return fail();
    }
    int day, year;
    if (!Digits(r.substr(0, 2), day) || !Digits(r.substr(7, 4), year)) {
      return fail();
    }
    auto t = Build(day, IndexOf(kMonths, 12, r.substr(3, 3)), year, r.substr(12, 8));
    if (!t) {
      return fail();
    }
    return *t;
  }
  if (comma != std::string_view::npos && IndexOf(kLongDays, 7, text.substr(0, comma)) >= 0) {
    // Monday, 02-Jan-06 15:04:05 MST
    std::string_view r = text.substr(comma + 2);
    if (r.size() < 19 || r[2] != '-' || r[6] != '-' || r[9] != ' ') {
      return fail();
    }
    int day, yy;
    if (!Digits(r.substr(0, 2), day) || !Digits(r.substr(7, 2), yy)) {
      return fail();
    }
    // Two-digit years turn at 69: 68 means 2068 and 69 means 1969.
    auto t = Build(day, IndexOf(kMonths, 12, r.substr(3, 3)), yy < 69 ? 2000 + yy : 1900 + yy,
                   r.substr(10, 8));
    if (!t) {
      return fail();
    }
    return *t;
  }
  // Mon Jan _2 15:04:05 2006
  if (text.size() == 24 && text[3] == ' ' && text[7] == ' ' && text[10] == ' ' && text[19] == ' ' &&
      IndexOf(kDays, 7, text.substr(0, 3)) >= 0) {
    // A one-digit day is padded with a space, which Digits would refuse, so " 2" is trimmed to "2"
    // first.
    std::string_view d = Trim(text.substr(8, 2));
    int day, year;
    if (!Digits(d, day) || !Digits(text.substr(20, 4), year)) {
      return fail();
    }
    auto t = Build(day, IndexOf(kMonths, 12, text.substr(4, 3)), year, text.substr(11, 8));
    if (!t) {
      return fail();
    }
    return *t;
  }
  return fail();
}

// An invalid name gives an empty string. Bad bytes in the value or path are removed and a bad
// domain is left out, all silently; Valid tells of them.
std::string Cookie::String() const {
  if (!IsCookieNameValid(Name)) {
    return "";
  }
  std::string b;
  b.reserve(Name.size() + Value.size() + Domain.size() + Path.size() + 110);
  b += Name;
  b.push_back('=');
  b += SanitizeCookieValue(Value, Quoted);
  if (!Path.empty()) {
    b += "; Path=";
    b += Sanitize(Path, ValidCookiePathByte);
  }
  if (!Domain.empty() && ValidCookieDomain(Domain)) {
    b += "; Domain=";
    b += Domain[0] == '.' ? Domain.substr(1) : Domain;
  }
  if (Expires) {
    using namespace std::chrono;
    // floor rounds down, so a time before 1970 still falls on its own day. A year before 1601
    // leaves the attribute out.
    auto ymd = year_month_day(floor<days>(*Expires));
    if (static_cast<int>(ymd.year()) >= 1601) {
      b += "; Expires=";
      AppendHTTPDate(b, *Expires);
    }
  }
  // A MaxAge of 0 means no attribute. A negative one is written as 0, which tells the client to
  // drop the cookie at once; ReadSetCookies maps it back.
  if (MaxAge > 0) {
    b += "; Max-Age=";
    b += std::to_string(MaxAge);
  } else if (MaxAge < 0) {
    b += "; Max-Age=0";
  }
  if (HttpOnly) {
    b += "; HttpOnly";
  }
  if (Secure) {
    b += "; Secure";
  }
  switch (SameSite) {
    case SameSite::None:
      b += "; SameSite=None";
      break;
    case SameSite::Lax:
      b += "; SameSite=Lax";
      break;
    case SameSite::Strict:
      b += "; SameSite=Strict";
      break;
    default:
      break;
  }
  return b;
}

// Changes nothing and stops at the first problem. A Value that still has its enclosing quotes
// fails, as the pair is expressed by Quoted.
base::Status Cookie::Valid() const {
  if (!IsCookieNameValid(Name)) {
    return base::Error("http: invalid Cookie.Name");
  }
  for (char c : Value) {
    if (!ValidCookieValueByte(static_cast<unsigned char>(c))) {
      return base::Error(base::Sprintf("http: invalid byte %q in Cookie.Value", std::string(1, c)));
    }
  }
  for (char c : Path) {
    if (!ValidCookiePathByte(static_cast<unsigned char>(c))) {
      return base::Error(base::Sprintf("http: invalid byte %q in Cookie.Path", std::string(1, c)));
    }
  }
  if (!Domain.empty() && !ValidCookieDomain(Domain)) {
    return base::Error("http: invalid Cookie.Domain");
  }
  return base::Ok();
}

// An empty filter keeps all names; otherwise the match is case-sensitive. Repeated names are all
// kept, in order. From "a=1;; b" come a with value 1 and b with an empty value.
std::vector<Cookie> ReadCookies(const Header& h, std::string_view filter) {
  std::vector<Cookie> cookies;
  h.ForEachValue(KnownHeader::kCookie, [&](std::string_view line) {
    line = Trim(line);
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = Trim(line.substr(0, semi));
      // line moves past this part before any continue below, or the loop would not end.
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      if (part.empty()) {
        continue;
      }
      size_t eq = part.find('=');
      std::string_view name = Trim(part.substr(0, eq));
      std::string_view val =
          eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
      if (!IsCookieNameValid(name)) {
        continue;
      }
      if (!filter.empty() && filter != name) {
        continue;
      }
      Cookie c;
      if (!ParseCookieValue(val, true, c.Value, c.Quoted)) {
        continue;
      }
      c.Name = std::string(name);
      cookies.push_back(std::move(c));
    }
  });
  return cookies;
}

// Each header line gives at most one cookie, and a return inside the lambda drops just that line.
// The first part must be name=value; the others are attributes, where a later repeat overwrites an
// earlier one.
std::vector<Cookie> ReadSetCookies(const Header& h) {
  std::vector<Cookie> cookies;
  h.ForEachValue(KnownHeader::kSetCookie, [&](std::string_view line) {
    std::vector<std::string_view> parts;
    std::string_view rest = Trim(line);
    while (true) {
      size_t semi = rest.find(';');
      parts.push_back(Trim(rest.substr(0, semi)));
      if (semi == std::string_view::npos) {
        break;
      }
      rest = rest.substr(semi + 1);
    }
    if (parts.size() == 1 && parts[0].empty()) {
      return;
    }
    size_t eq = parts[0].find('=');
    if (eq == std::string_view::npos) {
      return;
    }
    std::string_view name = Trim(parts[0].substr(0, eq));
    if (!IsCookieNameValid(name)) {
      return;
    }
    Cookie c;
    c.Name = std::string(name);
    if (!ParseCookieValue(parts[0].substr(eq + 1), true, c.Value, c.Quoted)) {
      return;
    }
    c.Raw = std::string(line);
    for (size_t i = 1; i < parts.size(); i++) {
      std::string_view p = parts[i];
      if (p.empty()) {
        continue;
      }
      std::string_view attr = p, val;
      if (size_t e = p.find('='); e != std::string_view::npos) {
        attr = p.substr(0, e);
        val = p.substr(e + 1);
      }
      std::string lower(attr);
      for (char& ch : lower) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      }
      std::string v;
      bool q;
      // Quotes are not allowed around attribute values, so a quoted one fails here and the whole
      // attribute goes to Unparsed.
      if (!ParseCookieValue(val, false, v, q)) {
        c.Unparsed.emplace_back(p);
        continue;
      }
      if (lower == "samesite") {
        std::string lv = v;
        for (char& ch : lv) {
          ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
        c.SameSite = lv == "lax"      ? SameSite::Lax
                     : lv == "strict" ? SameSite::Strict
                     : lv == "none"   ? SameSite::None
                                      : SameSite::Default;
      } else if (lower == "secure") {
        c.Secure = true;
      } else if (lower == "httponly") {
        c.HttpOnly = true;
      } else if (lower == "domain") {
        c.Domain = v;
      } else if (lower == "max-age") {
        int secs = 0;
        // 3600 is stored as it is. Both 0 and -5 become -1, since a MaxAge of 0 stands for no
        // attribute. 007, or a number too large for int, is ignored and leaves MaxAge as it was.
        if (!Digits(v.starts_with('-') ? std::string_view(v).substr(1) : std::string_view(v),
                    secs) ||
            (secs != 0 && v[0] == '0')) {
          continue;
        }
        if (v.starts_with('-') || secs <= 0) {
          secs = -1;
        }
        c.MaxAge = secs;
      } else if (lower == "expires") {
        // The text is kept even when neither date parser accepts it.
        c.RawExpires = v;
        auto t = ParseCookieExpires(v);
        if (!t) {
          auto t2 = ParseHTTPTime(v);
          if (!t2) {
            // Clears a date that an earlier Expires on the same line may have set.
            c.Expires.reset();
            continue;
          }
          t = *t2;
        }
        c.Expires = *t;
      } else if (lower == "path") {
        c.Path = v;
      } else {
        c.Unparsed.emplace_back(p);
      }
    }
    cookies.push_back(std::move(c));
  });
  return cookies;
}

}  // namespace http
