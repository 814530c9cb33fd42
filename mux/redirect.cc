/*
 * Rewrites URL paths into cleaned form and builds redirect answers from them. RedirectHandler
 * wraps a target and a status in a handler that forwards to Redirect, which resolves a target
 * without scheme and host against the request path, then writes headers and body. CleanRooted does
 * the path rewriting for both Redirect and CleanPath. IsCleanPath decides by scanning instead, so
 * its rules must change along with CleanRooted's.
 */
#include "mux/redirect.h"

#include "mux/mux.h"
#include "platform/base/strings.h"
#include "platform/http/core/status.h"
#include "platform/http/core/url.h"

namespace mux {

namespace {

// Go's path.Clean for a rooted path.
std::string CleanRooted(std::string_view p) {
  // "/a//b/../c/" grows as "/a", "/a/b", "/a", "/a/c": the final slash is lost, so callers that
  // want it put it back.
  std::string out;
  out.reserve(p.size() + 1);
  out.push_back('/');
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      i++;
      continue;
    }
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) {
      j = p.size();
    }
    std::string_view elem = p.substr(i, j - i);
    i = j;
    if (elem == ".") {
      continue;
    }
    if (elem == "..") {
      if (out.size() > 1) {
        // "/a/b" is cut to "/a"; "/a" is cut to nothing and gets its root slash back.
        out.resize(out.rfind('/'));
        if (out.empty()) {
          out.push_back('/');
        }
      }
      continue;
    }
    if (out.size() > 1) {
      out.push_back('/');
    }
    out += elem;
  }
  return out;
}

std::string HexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    // Without the unsigned cast, a negative char would fail the comparison and index kHex out of
    // range.
    if (b >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

class RedirectTo final : public http::Handler {
 public:
  RedirectTo(std::string url, int code) : url_(std::move(url)), code_(code) {}

  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    return Redirect(w, r, url_, code_);
  }

 private:
  std::string url_;
  int code_;
};

}  // namespace

http::Task<void> Redirect(http::ResponseWriter& w, const http::Request& r, std::string url,
                          int code) {
  if (auto u = http::Parse(url); u && u->Scheme.empty() && u->Host.empty()) {
    std::string_view oldpath = r.URL().Path.empty() ? std::string_view("/") : r.URL().Path;
    if (url.empty() || url[0] != '/') {
      // Keeps the request path through its last slash: "b" asked from "/x/a" becomes "/x/b".
      url = std::string(oldpath.substr(0, oldpath.rfind('/') + 1)) + url;
    }
    std::string query;
    // The query is set aside first, so that dots and slashes in it survive the cleaning.
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = url.ends_with('/');
    url = CleanRooted(url);
    if (trailing && !url.ends_with('/')) {
      url.push_back('/');
    }
    url += query;
  }
  http::Header& h = w.Header();
  // Must be read before the header is set below, since it also decides whether a body is written.
  bool hadCT = h.Has("Content-Type");
  h.Set("Location", HexEscapeNonASCII(url));
  if (!hadCT && (r.Method() == "GET" || r.Method() == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  if (!hadCT && r.Method() == "GET") {
    std::string body = "<a href=\"" + base::strings::HTMLEscape(url) + "\">" +
                       std::string(http::StatusText(code)) + "</a>.\n\n";
    (void)co_await w.Write(body);
  }
}

http::HandlerPtr RedirectHandler(std::string url, int code) {
  return std::make_shared<RedirectTo>(std::move(url), code);
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) {
    return "/";
  }
  std::string np = CleanRooted(p);
  if (p.back() == '/' && np != "/") {
    np.push_back('/');
  }
  return np;
}

bool IsCleanPath(std::string_view p) {
  if (p.empty() || p[0] != '/') {
    return false;
  }
  // Every element between slashes must be a real name; only the last one may be empty (the
  // kept trailing slash).
  size_t i = 1;
  // The bound includes p.size() so that the empty element after a final slash is visited: "/a/"
  // passes there, while "/a//b" fails at its inner empty element.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) {
      j = p.size();
    }
    std::string_view elem = p.substr(i, j - i);
    if (elem == "." || elem == "..") {
      return false;
    }
    if (elem.empty() && j != p.size()) {
      return false;
    }
    i = j + 1;
  }
  return true;
}

}  // namespace mux
