// Route templates compiled to regular expressions: host, full-path, path-prefix and query
// templates with {name} and {name:pattern} variables. Private to the router; routes hold them
// as matchers and the URL builder fills them back in.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mux/mux.h"
#include "platform/base/error.h"

namespace mux {

// Compiles `pattern` with RE2 in its leftmost-first (Perl-like) mode; a syntax error gets the
// text regular-expression users of this system know ("error parsing regexp: missing closing ):
// `(`").
base::Result<std::unique_ptr<const RE2>> CompileRegexp(const std::string& pattern);

// Searches `text` with Go's reading of bytes: RE2 never matches a byte that is not part of a
// valid UTF-8 sequence, where Go reads each such byte as U+FFFD (so "[^/]+" accepts the path
// "/caf\xe9"). `groups` (n of them, may be 0) point into `text`.
bool Search(const RE2& re, std::string_view text, re2::StringPiece* groups = nullptr, int n = 0);

// Escapes the metacharacters `\.+*?()|[]{}^$`, and nothing else, so that the sources that
// GetPathRegexp shows stay readable ("^/users/(?P<v0>[0-9]+)$").
std::string QuoteMeta(std::string_view s);

enum class TemplateKind : int { Host, Path, Prefix, Query };

class RouteRegexp final : public Matcher {
 public:
  // Compiles a template. `strictSlash` applies to full-path templates only.
  static base::Result<std::shared_ptr<RouteRegexp>> New(std::string tpl, TemplateKind kind,
                                                        bool strictSlash, bool useEncodedPath);

  bool Match(const http::Request& r, RouteMatch& m) const override;
  // A template without variables is a plain comparison with its text.
  std::optional<Guard> GetGuard() const override;

  // Stores the values of this template's variables found in `input` into `vars`. False when
  // the expression does not match `input`.
  bool ExtractVars(std::string_view input, VarMap& vars) const;
  // The template filled with the values of `values` (query values escaped).
  base::Result<std::string> Fill(const VarMap& values) const;

  // What this template is matched against in `r`. `scratch` holds text built for the occasion.
  std::string_view Input(const http::Request& r, std::string& scratch) const;

  const std::string& Template() const { return template_; }
  const std::string& Source() const { return regexp_->pattern(); }
  const std::vector<std::string>& VarNames() const { return varsN_; }
  TemplateKind Kind() const { return kind_; }
  bool StrictSlash() const { return strictSlash_; }
  bool UseEncodedPath() const { return useEncodedPath_; }

 private:
  RouteRegexp() = default;

  std::string template_;
  TemplateKind kind_ = TemplateKind::Path;
  bool strictSlash_ = false;
  bool useEncodedPath_ = false;
  std::unique_ptr<const RE2> regexp_;
  // The literal pieces around the variables: reverse_[i] comes before variable i, and the last
  // one (with a final "/" that strict slash left out of the pattern) after all of them.
  std::vector<std::string> reverse_;
  std::vector<std::string> varsN_;
  std::vector<std::unique_ptr<const RE2>> varsR_;
  std::string queryKey_;                 // query templates: the text before the first "="
  std::vector<std::string> guardNames_;  // the texts a template without variables accepts
  bool literalPrefix_ = false;           // a prefix of ASCII text only: matched without RE2
};

// The text a host template is matched against: the URL's host (port included) for an
// absolute-form request target, else the Host value up to its first ":".
std::string_view RequestHostForTemplate(const http::Request& r);
// That text as the key of host-template guards.
const MatchKey& TemplateHostKey();

// The first value of `key` in the query string `rawQuery`, as Go's url.Values.Get sees it, or
// none when the key is absent.
std::optional<std::string> FirstQueryValue(std::string_view rawQuery, std::string_view key);

}  // namespace mux
