#include "platform/http/core/url.h"

#include <algorithm>
#include <array>

#include "platform/base/fmt.h"
#include "platform/base/net.h"

namespace http {

const base::ErrorIdentity kURLError{"url.Error"};

namespace {

enum class Enc { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int Unhex(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return c - 'A' + 10;
}

constexpr bool ShouldEscape(unsigned char c, Enc mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return false;
  }
  if (mode == Enc::Host || mode == Enc::Zone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Enc::Path:
          return c == '?';
        case Enc::PathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Enc::UserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Enc::QueryComponent:
          return true;
        case Enc::Fragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Enc::Fragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Bytes a path holds as they are: neither escaped by Escape nor an escape themselves.
constexpr auto kPlainPath = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; c++) {
    t[c] = c != '%' && !ShouldEscape(static_cast<unsigned char>(c), Enc::Path);
  }
  return t;
}();

base::Error EscapeError(std::string_view s) {
  return base::Error("invalid URL escape " + base::Quote(s));
}

base::Result<std::string> Unescape(std::string_view s, Enc mode) {
  size_t n = 0;
  bool hasPlus = false;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      n++;
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        std::string_view bad = s.substr(i, 3);
        return EscapeError(bad);
      }
      std::string_view esc = s.substr(i, 3);
      if (mode == Enc::Host && Unhex(s[i + 1]) < 8 && esc != "%25") {
        return EscapeError(esc);
      }
      if (mode == Enc::Zone) {
        auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (esc != "%25" && v != ' ' && ShouldEscape(v, Enc::Host)) {
          return EscapeError(esc);
        }
      }
      i += 3;
    } else if (c == '+') {
      hasPlus = mode == Enc::QueryComponent;
      i++;
    } else {
      if ((mode == Enc::Host || mode == Enc::Zone) && static_cast<unsigned char>(c) < 0x80 &&
          ShouldEscape(static_cast<unsigned char>(c), mode)) {
        return base::Error("invalid character " + base::Quote(s.substr(i, 1)) + " in host name");
      }
      i++;
    }
  }
  if (n == 0 && !hasPlus) {
    return std::string(s);
  }
  std::string t;
  t.reserve(s.size() - 2 * n);
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      t.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (c == '+') {
      t.push_back(mode == Enc::QueryComponent ? ' ' : '+');
    } else {
      t.push_back(c);
    }
  }
  return t;
}

std::string Escape(std::string_view s, Enc mode) {
  size_t hexCount = 0;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (ShouldEscape(b, mode) && !(b == ' ' && mode == Enc::QueryComponent)) {
      hexCount++;
    }
  }
  bool spaces = mode == Enc::QueryComponent && s.find(' ') != std::string_view::npos;
  if (hexCount == 0 && !spaces) {
    return std::string(s);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string t;
  t.reserve(s.size() + 2 * hexCount);
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b == ' ' && mode == Enc::QueryComponent) {
      t.push_back('+');
    } else if (ShouldEscape(b, mode)) {
      t.push_back('%');
      t.push_back(kHex[b >> 4]);
      t.push_back(kHex[b & 15]);
    } else {
      t.push_back(c);
    }
  }
  return t;
}

bool ValidEncoded(std::string_view s, Enc mode) {
  for (char c : s) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(c), mode)) {
          return false;
        }
    }
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) {
    return true;
  }
  if (port[0] != ':') {
    return false;
  }
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char r : s) {
    if ((r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) {
      continue;
    }
    switch (r) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool ContainsCTLByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < ' ' || b == 0x7f;
  });
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
  }
  return out;
}

struct SchemeSplit {
  std::string_view scheme;
  std::string_view rest;
};

base::Result<SchemeSplit> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      continue;
    }
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) {
        return SchemeSplit{{}, raw};
      }
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        return base::Error("missing protocol scheme");
      }
      return SchemeSplit{raw.substr(0, i), raw.substr(i + 1)};
    }
    return SchemeSplit{{}, raw};
  }
  return SchemeSplit{{}, raw};
}

base::Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) {
      return base::Error("missing ']' in host");
    }
    std::string_view colonPort = host.substr(i + 1);
    if (!ValidOptionalPort(colonPort)) {
      return base::Error("invalid port " + base::Quote(colonPort) + " after host");
    }
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Enc::Host);
      if (!h1) {
        return h1;
      }
      auto h2 = Unescape(host.substr(zone, i - zone), Enc::Zone);
      if (!h2) {
        return h2;
      }
      auto h3 = Unescape(host.substr(i), Enc::Host);
      if (!h3) {
        return h3;
      }
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!ValidOptionalPort(colonPort)) {
      return base::Error("invalid port " + base::Quote(colonPort) + " after host");
    }
  }
  return Unescape(host, Enc::Host);
}

base::Status ParseAuthority(std::string_view authority, URL& u) {
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) {
    return host.error();
  }
  u.Host = std::move(*host);
  if (at == std::string_view::npos) {
    return base::Ok();
  }
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) {
    return base::Error("net/url: invalid userinfo");
  }
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    auto user = Unescape(userinfo, Enc::UserPassword);
    if (!user) {
      return user.error();
    }
    u.User = Userinfo::User(std::move(*user));
    return base::Ok();
  }
  auto user = Unescape(userinfo.substr(0, colon), Enc::UserPassword);
  if (!user) {
    return user.error();
  }
  auto pass = Unescape(userinfo.substr(colon + 1), Enc::UserPassword);
  if (!pass) {
    return pass.error();
  }
  u.User = Userinfo::UserPassword(std::move(*user), std::move(*pass));
  return base::Ok();
}

// Parses `raw` into `u`, which holds the zero URL.
base::Status ParseInto(std::string_view raw, bool viaRequest, URL& u) {
  if (ContainsCTLByte(raw)) {
    return base::Error("net/url: invalid control character in URL");
  }
  if (raw.empty() && viaRequest) {
    return base::Error("empty url");
  }
  if (raw == "*") {
    u.Path = "*";
    return base::Ok();
  }
  auto split = GetScheme(raw);
  if (!split) {
    return split.error();
  }
  if (!split->scheme.empty()) {
    u.Scheme = ToLower(split->scheme);
  }
  std::string_view rest = split->rest;
  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.Scheme.empty()) {
      u.Opaque.assign(rest);
      return base::Ok();
    }
    if (viaRequest) {
      return base::Error("invalid URI for request");
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return base::Error("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.Scheme.empty() || (!viaRequest && !rest.starts_with("///"))) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    if (auto st = ParseAuthority(authority, u); !st) {
      return st.error();
    }
  } else if (!u.Scheme.empty() && rest.starts_with('/')) {
    u.OmitHost = true;
  }
  return u.SetPath(rest);
}

base::Result<URL> ParseImpl(std::string_view raw, bool viaRequest) {
  URL u;
  if (auto st = ParseInto(raw, viaRequest, u); !st) {
    return st.error();
  }
  return u;
}

base::Error WrapURLError(std::string_view raw, const base::Error& err) {
  base::Error e("parse " + base::Quote(raw) + ": " + err.Message(), &kURLError);
  e.WithCause(err);
  return e;
}

std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    size_t i = base.rfind('/');
    full = std::string(base.substr(0, i == std::string_view::npos ? 0 : i + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) {
    return "";
  }
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view{};
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) {
        dst.push_back('/');
      }
      dst += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") {
    dst.push_back('/');
  }
  if (dst.size() > 1 && dst[1] == '/') {
    dst.erase(0, 1);
  }
  return dst;
}

}  // namespace

bool PlainPath(std::string_view s) {
  for (char c : s) {
    if (!kPlainPath[static_cast<unsigned char>(c)]) {
      return false;
    }
  }
  return true;
}

std::string Userinfo::String() const {
  std::string s = Escape(username_, Enc::UserPassword);
  if (passwordSet_) {
    s += ':';
    s += Escape(password_, Enc::UserPassword);
  }
  return s;
}

std::string Values::Get(std::string_view key) const {
  auto it = m_.find(key);
  if (it == m_.end() || it->second.empty()) {
    return "";
  }
  return it->second.front();
}
void Values::Set(std::string_view key, std::string_view value) {
  m_[std::string(key)] = {std::string(value)};
}
void Values::Add(std::string_view key, std::string_view value) {
  m_[std::string(key)].emplace_back(value);
}
void Values::Del(std::string_view key) {
  auto it = m_.find(key);
  if (it != m_.end()) {
    m_.erase(it);
  }
}
bool Values::Has(std::string_view key) const { return m_.find(key) != m_.end(); }

std::string Values::Encode() const {
  std::string buf;
  for (const auto& [k, vs] : m_) {
    std::string ke = QueryEscape(k);
    for (const auto& v : vs) {
      if (!buf.empty()) {
        buf.push_back('&');
      }
      buf += ke;
      buf.push_back('=');
      buf += QueryEscape(v);
    }
  }
  return buf;
}

base::Status ParseQueryInto(std::string_view query, Values& out) {
  std::optional<base::Error> err;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view key = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (key.find(';') != std::string_view::npos) {
      err = base::Error("invalid semicolon separator in query");
      continue;
    }
    if (key.empty()) {
      continue;
    }
    std::string_view value;
    if (size_t eq = key.find('='); eq != std::string_view::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    }
    auto k = QueryUnescape(key);
    if (!k) {
      if (!err) {
        err = k.error();
      }
      continue;
    }
    auto v = QueryUnescape(value);
    if (!v) {
      if (!err) {
        err = v.error();
      }
      continue;
    }
    out.Add(*k, *v);
  }
  if (err) {
    return *err;
  }
  return base::Ok();
}

base::Result<Values> ParseQuery(std::string_view query) {
  Values v;
  if (auto st = ParseQueryInto(query, v); !st) {
    return st.error();
  }
  return v;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Enc::QueryComponent); }
base::Result<std::string> QueryUnescape(std::string_view s) {
  return Unescape(s, Enc::QueryComponent);
}
std::string PathEscape(std::string_view s) { return Escape(s, Enc::PathSegment); }
base::Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Enc::PathSegment); }

base::Status URL::SetPath(std::string_view p) {
  if (PlainPath(p)) {
    // Nothing to unescape, nothing Escape would change.
    Path.assign(p);
    RawPath.clear();
    return base::Ok();
  }
  auto path = Unescape(p, Enc::Path);
  if (!path) {
    return path.error();
  }
  Path = std::move(*path);
  if (Escape(Path, Enc::Path) == p) {
    RawPath.clear();
  } else {
    RawPath = std::string(p);
  }
  return base::Ok();
}

std::string URL::EscapedPath() const {
  if (RawPath.empty() && PlainPath(Path)) {
    return Path;
  }
  if (!RawPath.empty() && ValidEncoded(RawPath, Enc::Path)) {
    auto p = Unescape(RawPath, Enc::Path);
    if (p && *p == Path) {
      return RawPath;
    }
  }
  if (Path == "*") {
    return "*";
  }
  return Escape(Path, Enc::Path);
}

base::Status URL::SetFragment(std::string_view f) {
  auto frag = Unescape(f, Enc::Fragment);
  if (!frag) {
    return frag.error();
  }
  Fragment = std::move(*frag);
  if (Escape(Fragment, Enc::Fragment) == f) {
    RawFragment.clear();
  } else {
    RawFragment = std::string(f);
  }
  return base::Ok();
}

std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && ValidEncoded(RawFragment, Enc::Fragment)) {
    auto f = Unescape(RawFragment, Enc::Fragment);
    if (f && *f == Fragment) {
      return RawFragment;
    }
  }
  return Escape(Fragment, Enc::Fragment);
}

std::string URL::String() const {
  std::string buf;
  if (!Scheme.empty()) {
    buf += Scheme;
    buf.push_back(':');
  }
  if (!Opaque.empty()) {
    buf += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || User) {
      if (!(OmitHost && Host.empty() && !User)) {
        if (!Host.empty() || !Path.empty() || User) {
          buf += "//";
        }
        if (User) {
          buf += User->String();
          buf.push_back('@');
        }
        if (!Host.empty()) {
          buf += Escape(Host, Enc::Host);
        }
      }
    }
    std::string path = EscapedPath();
    if (!path.empty() && path[0] != '/' && !Host.empty()) {
      buf.push_back('/');
    }
    if (buf.empty()) {
      std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) {
        buf += "./";
      }
    }
    buf += path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    buf.push_back('?');
    buf += RawQuery;
  }
  if (!Fragment.empty()) {
    buf.push_back('#');
    buf += EscapedFragment();
  }
  return buf;
}

std::string URL::Redacted() const {
  URL ru = *this;
  if (ru.User && ru.User->Password().second) {
    ru.User = Userinfo::UserPassword(ru.User->Username(), "xxxxx");
  }
  return ru.String();
}

std::string URL::RequestURI() const {
  std::string result = Opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) {
      result = "/";
    }
  } else if (result.starts_with("//")) {
    result = Scheme + ":" + result;
  }
  if (ForceQuery || !RawQuery.empty()) {
    result.push_back('?');
    result += RawQuery;
  }
  return result;
}

std::string URL::Hostname() const {
  return std::string(base::net::SplitHostPortOr(Host, {}).first);
}
std::string URL::Port() const { return std::string(base::net::SplitHostPortOr(Host, {}).second); }

Values URL::Query() const {
  Values v;
  (void)ParseQueryInto(RawQuery, v);
  return v;
}

base::Result<URL> URL::Parse(std::string_view ref) const {
  auto r = http::Parse(ref);
  if (!r) {
    return r;
  }
  return ResolveReference(*r);
}

URL URL::ResolveReference(const URL& ref) const {
  URL url = ref;
  if (ref.Scheme.empty()) {
    url.Scheme = Scheme;
  }
  if (!ref.Scheme.empty() || !ref.Host.empty() || ref.User) {
    (void)url.SetPath(ResolvePath(ref.EscapedPath(), ""));
    return url;
  }
  if (!ref.Opaque.empty()) {
    url.User.reset();
    url.Host.clear();
    url.Path.clear();
    return url;
  }
  if (ref.Path.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
    url.RawQuery = RawQuery;
    if (ref.Fragment.empty()) {
      url.Fragment = Fragment;
      url.RawFragment = RawFragment;
    }
  }
  url.Host = Host;
  url.User = User;
  (void)url.SetPath(ResolvePath(EscapedPath(), ref.EscapedPath()));
  return url;
}

base::Result<URL> Parse(std::string_view rawURL) {
  size_t hash = rawURL.find('#');
  std::string_view u = rawURL.substr(0, hash);
  auto url = ParseImpl(u, false);
  if (!url) {
    return WrapURLError(u, url.error());
  }
  if (hash == std::string_view::npos) {
    return url;
  }
  std::string_view frag = rawURL.substr(hash + 1);
  if (frag.empty()) {
    return url;
  }
  if (auto st = url->SetFragment(frag); !st) {
    return WrapURLError(rawURL, st.error());
  }
  return url;
}

base::Result<URL> ParseRequestURI(std::string_view rawURL) {
  auto url = ParseImpl(rawURL, true);
  if (!url) {
    return WrapURLError(rawURL, url.error());
  }
  return url;
}

base::Status ParseRequestURIInto(std::string_view rawURL, URL& u) {
  u.Scheme.clear();
  u.Opaque.clear();
  u.User.reset();
  u.Host.clear();
  u.Path.clear();
  u.RawPath.clear();
  u.OmitHost = false;
  u.ForceQuery = false;
  u.RawQuery.clear();
  u.Fragment.clear();
  u.RawFragment.clear();
  if (auto st = ParseInto(rawURL, true, u); !st) {
    return WrapURLError(rawURL, st.error());
  }
  return base::Ok();
}

}  // namespace http
