// URL parsing and printing with the decisions of Go's net/url: Path holds the decoded path and
// RawPath the original encoding only when it differs from the default one; EscapedPath,
// RequestURI, String, ResolveReference, and query Values with ParseQuery and Encode.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace http {

class Userinfo {
 public:
  Userinfo() = default;
  static Userinfo User(std::string username) { return Userinfo(std::move(username), "", false); }
  static Userinfo UserPassword(std::string username, std::string password) {
    return Userinfo(std::move(username), std::move(password), true);
  }
  const std::string& Username() const { return username_; }
  // The password and whether one is set.
  std::pair<std::string, bool> Password() const { return {password_, passwordSet_}; }
  // "user:password" escaped as in a URL.
  std::string String() const;
  bool operator==(const Userinfo&) const = default;

 private:
  Userinfo(std::string u, std::string p, bool set)
      : username_(std::move(u)), password_(std::move(p)), passwordSet_(set) {}
  std::string username_;
  std::string password_;
  bool passwordSet_ = false;
};

// Query parameters: keys in sorted order, each with its values in order.
class Values {
 public:
  std::string Get(std::string_view key) const;
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  bool Has(std::string_view key) const;
  // "a=1&b=2", keys sorted, query-escaped.
  std::string Encode() const;
  const std::map<std::string, std::vector<std::string>, std::less<>>& Map() const { return m_; }
  std::map<std::string, std::vector<std::string>, std::less<>>& Map() { return m_; }
  bool operator==(const Values&) const = default;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> m_;
};

struct URL {
  std::string Scheme;
  std::string Opaque;            // encoded opaque data
  std::optional<Userinfo> User;  // username and password information
  std::string Host;              // host or host:port
  std::string Path;              // path (relative paths may omit the leading slash)
  std::string RawPath;           // encoded path hint (see EscapedPath)
  bool OmitHost = false;         // do not emit empty host (authority)
  bool ForceQuery = false;       // append a query ('?') even if RawQuery is empty
  std::string RawQuery;          // encoded query values, without '?'
  std::string Fragment;          // fragment for references, without '#'
  std::string RawFragment;       // encoded fragment hint (see EscapedFragment)

  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // Sets Path and RawPath from an escaped path.
  base::Status SetPath(std::string_view p);
  base::Status SetFragment(std::string_view f);
  std::string String() const;
  // String with the password replaced by "xxxxx".
  std::string Redacted() const;
  bool IsAbs() const { return !Scheme.empty(); }
  // The encoded path?query or opaque?query that would be used in an HTTP request.
  std::string RequestURI() const;
  // Host's parts as base::net::SplitHostPortOr reads them: the host without the brackets of an
  // IPv6 literal, and the port, empty when Host has none.
  std::string Hostname() const;
  std::string Port() const;
  Values Query() const;
  base::Result<URL> Parse(std::string_view ref) const;  // parses ref in the context of this URL
  URL ResolveReference(const URL& ref) const;
  bool operator==(const URL&) const = default;
};

// Parses a URL, which may be relative, with a fragment.
base::Result<URL> Parse(std::string_view rawURL);
// Parses an absolute URL or an absolute path as received in an HTTP request line (no fragment).
base::Result<URL> ParseRequestURI(std::string_view rawURL);
// The same into `u`, whose strings are reused (left unspecified on failure).
base::Status ParseRequestURIInto(std::string_view rawURL, URL& u);

// Query strings: "a=1&b=2"; semicolons are rejected as Go does. On error the values parsed so
// far are still returned in `out` (Go returns both).
base::Result<Values> ParseQuery(std::string_view query);
base::Status ParseQueryInto(std::string_view query, Values& out);

// Whether a path holds only bytes it shows as they are: no escape, nothing Escape would change.
bool PlainPath(std::string_view s);

std::string QueryEscape(std::string_view s);
base::Result<std::string> QueryUnescape(std::string_view s);
std::string PathEscape(std::string_view s);
base::Result<std::string> PathUnescape(std::string_view s);

// The identity of every URL parse error; the message reads `parse "<url>": <reason>`.
extern const base::ErrorIdentity kURLError;

}  // namespace http
