/*
 * Compiles route templates into RE2 expressions, matches requests against them and fills them back
 * in to make URL parts. RouteRegexp::New splits a template at its braces and builds the expression
 * and the literal pieces side by side. Match and ExtractVars both go through Search, which hides
 * RE2's refusal of malformed UTF-8, while Fill joins the literal pieces with values and checks the
 * outcome. Input picks the text of a request that a template applies to, and GetGuard offers the
 * fixed texts of a template without variables for comparison without an expression.
 */
#include "mux/regexp.h"

#include <algorithm>
#include <array>

#include "platform/base/fmt.h"
#include "platform/base/utf8.h"
#include "platform/http/core/url.h"

namespace mux {

namespace {

// Codes that the switch does not list end up with the internal-error text after it.
std::string_view ErrorCodeText(RE2::ErrorCode code) {
  switch (code) {
    case RE2::NoError:
      return "";
    case RE2::ErrorInternal:
      return "regexp/syntax: internal error";
    case RE2::ErrorBadEscape:
      return "invalid escape sequence";
    case RE2::ErrorBadCharClass:
      return "invalid character class";
    case RE2::ErrorBadCharRange:
      return "invalid character class range";
    case RE2::ErrorMissingBracket:
      return "missing closing ]";
    case RE2::ErrorMissingParen:
      return "missing closing )";
    case RE2::ErrorUnexpectedParen:
      return "unexpected )";
    case RE2::ErrorTrailingBackslash:
      return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument:
      return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize:
      return "invalid repeat count";
    case RE2::ErrorRepeatOp:
      return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp:
      return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8:
      return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture:
      return "invalid named capture";
    case RE2::ErrorPatternTooLarge:
      return "expression too large";
  }
  return "regexp/syntax: internal error";
}

// Template variables: the byte offsets of each "{...}" at brace depth 0, as (start, end) with
// end one past the closing brace.
base::Result<std::vector<std::pair<size_t, size_t>>> BraceIndices(std::string_view s) {
  std::vector<std::pair<size_t, size_t>> idxs;
  int level = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '{') {
      // Only the outermost braces count, so a repetition inside a pattern stays part of its
      // variable: "{id:[0-9]{3}}" gives the single pair (0, 13).
      if (++level == 1) {
        start = i;
      }
    } else if (s[i] == '}') {
      if (--level == 0) {
        idxs.emplace_back(start, i + 1);
      } else if (level < 0) {
        // Has to be caught on the spot: "}{" would be back at level 0 by the end of the loop.
        return base::Errorf("mux: unbalanced braces in %q", s);
      }
    }
  }
  if (level != 0) {
    return base::Errorf("mux: unbalanced braces in %q", s);
  }
  return idxs;
}

// RE2 wants room for every group; most templates have a handful of variables.
constexpr int kInlineGroups = 16;

}  // namespace

bool Search(const RE2& re, std::string_view text, re2::StringPiece* groups, int n) {
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0; });
  if (ascii || base::utf8::Valid(text)) {
    return re.Match(text, 0, text.size(), RE2::UNANCHORED, groups, n);
  }
  // Match a copy with every invalid byte replaced, then map the groups back: at[i] is where
  // byte i of `text` starts in the copy.
  std::string copy;
  std::vector<size_t> at;
  copy.reserve(text.size() + 16);
  at.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size();) {
    auto [r, width] = base::utf8::DecodeRune(text.substr(i));
    // The width tells a malformed byte from a genuine U+FFFD, which is three bytes long and is
    // copied as it stands.
    if (r == base::utf8::kRuneError && width == 1) {
      // One entry per source byte: for "a\xe9b" the copy is five bytes long and `at` becomes 0, 1,
      // 4, then 5 from the closing entry.
      at.push_back(copy.size());
      base::utf8::AppendRune(copy, base::utf8::kRuneError);
      i++;
      continue;
    }
    for (size_t k = 0; k < width; k++) {
      at.push_back(copy.size());
      copy.push_back(text[i + k]);
    }
    i += width;
  }
  // The closing entry lets a group that ends at the end of the copy map to text.size().
  at.push_back(copy.size());
  std::vector<re2::StringPiece> inCopy(static_cast<size_t>(n));
  if (!re.Match(copy, 0, copy.size(), RE2::UNANCHORED, inCopy.data(), n)) {
    return false;
  }
  // `at` is strictly increasing, so a binary search turns a copy offset back into a source index;
  // in the example above, offset 4 gives index 2.
  auto original = [&](size_t offset) {
    return static_cast<size_t>(std::lower_bound(at.begin(), at.end(), offset) - at.begin());
  };
  for (int g = 0; g < n; g++) {
    // A group that took no part must stay null, because ExtractVars tells it from an empty match
    // that way.
    if (inCopy[g].data() == nullptr) {
      groups[g] = re2::StringPiece();
      continue;
    }
    size_t start = original(static_cast<size_t>(inCopy[g].data() - copy.data()));
    size_t end = original(static_cast<size_t>(inCopy[g].data() - copy.data()) + inCopy[g].size());
    groups[g] = re2::StringPiece(text.data() + start, end - start);
  }
  return true;
}

base::Result<std::unique_ptr<const RE2>> CompileRegexp(const std::string& pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<const RE2>(pattern, opts);
  // RE2 reports a bad pattern through ok() rather than by throwing, so this has to be asked before
  // the expression is used.
  if (!re->ok()) {
    return base::Errorf("error parsing regexp: %s: `%s`", ErrorCodeText(re->error_code()),
                        re->error_arg());
  }
  return re;
}

std::string QuoteMeta(std::string_view s) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) {
    if (kSpecial.find(c) != std::string_view::npos) {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

// Walks the variables from left to right, adding to the expression and to reverse_ in step, so
// reverse_ ends up one longer than varsN_. "/users/{id:[0-9]+}" gives "^/users/(?P<v0>[0-9]+)$"
// with the pieces "/users/" and "".
base::Result<std::shared_ptr<RouteRegexp>> RouteRegexp::New(std::string tpl, TemplateKind kind,
                                                            bool strictSlash, bool useEncodedPath) {
  auto idxs = BraceIndices(tpl);
  if (!idxs) {
    return idxs.error();
  }
  std::shared_ptr<RouteRegexp> rr(new RouteRegexp());
  rr->template_ = tpl;
  rr->kind_ = kind;
  rr->useEncodedPath_ = useEncodedPath;

  std::string_view defaultPattern = "[^/]+";
  if (kind == TemplateKind::Query) {
    defaultPattern = ".*";
  } else if (kind == TemplateKind::Host) {
    defaultPattern = "[^.]+";
  }
  rr->strictSlash_ = strictSlash && kind == TemplateKind::Path;
  bool endSlash = false;
  std::string_view body = tpl;
  // With strict slash, "/a" and "/a/" both compile to "^/a[/]?$". The slash taken off here lies
  // after the last variable, so the offsets in idxs still hold for body.
  if (rr->strictSlash_ && body.ends_with('/')) {
    body.remove_suffix(1);
    endSlash = true;
  }

  std::string pattern = "^";
  size_t end = 0;
  for (size_t i = 0; i < idxs->size(); i++) {
    auto [open, close] = (*idxs)[i];
    std::string_view raw = body.substr(end, open - end);
    end = close;
    std::string_view inner = body.substr(open + 1, close - open - 2);
    std::string_view name = inner;
    std::string_view patt = defaultPattern;
    // Only the first colon separates, so a pattern may contain colons of its own.
    if (size_t colon = inner.find(':'); colon != std::string_view::npos) {
      name = inner.substr(0, colon);
      patt = inner.substr(colon + 1);
    }
    // "{:x}" and "{x:}" are both refused, whereas "{x}" has the default pattern by now.
    if (name.empty() || patt.empty()) {
      return base::Errorf("mux: missing name or pattern in %q", body.substr(open, close - open));
    }
    pattern += QuoteMeta(raw);
    // Groups are named by position, so a variable's name need not be a legal group name in RE2.
    pattern += "(?P<v";
    pattern += std::to_string(i);
    pattern += '>';
    pattern += patt;
    pattern += ')';
    rr->reverse_.emplace_back(raw);
    rr->varsN_.emplace_back(name);
    // Compiled alone so that Fill can tell which value is at fault. It also refuses a pattern such
    // as "a)(b", whose parentheses would balance once wrapped in the group above.
    auto varRe = CompileRegexp("^" + std::string(patt) + "$");
    if (!varRe) {
      return varRe.error();
    }
    rr->varsR_.push_back(std::move(*varRe));
  }
  std::string_view raw = body.substr(end);
  pattern += QuoteMeta(raw);
  if (rr->strictSlash_) {
    pattern += "[/]?";
  }
  if (kind == TemplateKind::Query) {
    // A query template with nothing after its "=" accepts any value: "q=" becomes "^q=.*$".
    size_t eq = tpl.find('=');
    rr->queryKey_ = tpl.substr(0, eq);
    if (eq == std::string::npos || eq + 1 == tpl.size()) {
      pattern += defaultPattern;
    }
  }
  // Leaving out the end anchor is what makes a prefix template accept longer paths.
  if (kind != TemplateKind::Prefix) {
    pattern += '$';
  }
  rr->reverse_.emplace_back(raw);
  if (endSlash) {
    // Puts back the slash removed above, so that built URLs keep the template's own ending.
    rr->reverse_.back().push_back('/');
  }
  auto re = CompileRegexp(pattern);
  if (!re) {
    return re.error();
  }
  rr->regexp_ = std::move(*re);
  // Without variables, raw is the whole of body here, and its text can stand in for the
  // expression.
  bool ascii =
      std::all_of(raw.begin(), raw.end(), [](unsigned char c) { return c > 0 && c < 0x80; });
  rr->literalPrefix_ = rr->varsN_.empty() && ascii && kind == TemplateKind::Prefix;
  // Encoded-path templates are left out because the guard key reads the decoded path, and query
  // templates because GetGuard has no key for them.
  if (rr->varsN_.empty() && ascii && !useEncodedPath && kind != TemplateKind::Query) {
    rr->guardNames_.emplace_back(raw);
    // Both spellings that "[/]?" accepts must be listed, or a guard would turn away one of them.
    if (rr->strictSlash_) {
      rr->guardNames_.push_back(std::string(raw) + "/");
    }
  }
  return rr;
}

namespace {

class TemplateHost final : public MatchKey {
 public:
  std::optional<std::string_view> Of(const http::Request& r) const override {
    return RequestHostForTemplate(r);
  }
};

class DecodedPath final : public MatchKey {
 public:
  std::optional<std::string_view> Of(const http::Request& r) const override {
    return std::string_view(r.URL().Path);
  }
};

}  // namespace

const MatchKey& TemplateHostKey() {
  // One static instance, so the pointer that GetGuard stores in a Guard does not dangle when the
  // template goes away.
  static const TemplateHost key;
  return key;
}

const MatchKey& PathKey() {
  static const DecodedPath key;
  return key;
}

std::optional<Guard> RouteRegexp::GetGuard() const {
  if (guardNames_.empty()) {
    return std::nullopt;
  }
  Guard g;
  g.key = kind_ == TemplateKind::Host ? &TemplateHostKey() : &PathKey();
  g.prefix = kind_ == TemplateKind::Prefix;
  g.names.assign(guardNames_.begin(), guardNames_.end());
  return g;
}

std::string_view RequestHostForTemplate(const http::Request& r) {
  if (r.URL().IsAbs()) {
    return r.URL().Host;
  }
  std::string_view host = r.Host();
  // "example.com:8080" gives "example.com"; without a colon, find returns npos and the whole host
  // is kept.
  return host.substr(0, host.find(':'));
}

std::optional<std::string> FirstQueryValue(std::string_view query, std::string_view key) {
  // Go's url.ParseQuery: pairs split at "&", a pair holding ";" or failing to unescape is
  // dropped, an empty pair is skipped.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Moves on before any of the checks below, so that each `continue` still makes progress.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) {
      continue;
    }
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Keys without "%" or "+" are compared directly, which spares the unescaping for pairs that
    // are not wanted.
    bool plain = k.find_first_of("%+") == std::string_view::npos;
    if (plain && k != key) {
      continue;
    }
    if (!plain) {
      auto uk = http::QueryUnescape(k);
      if (!uk || *uk != key) {
        continue;
      }
    }
    if (v.find_first_of("%+") == std::string_view::npos) {
      return std::string(v);
    }
    // A value that fails to unescape sends the search on to the next pair: for key "a",
    // "a=%zz&a=1" gives "1".
    auto uv = http::QueryUnescape(v);
    if (uv) {
      return std::move(*uv);
    }
  }
  return std::nullopt;
}

// The view returned points into either the request or `scratch`, so both must outlive it and
// scratch must not be changed while it is in use.
std::string_view RouteRegexp::Input(const http::Request& r, std::string& scratch) const {
  switch (kind_) {
    case TemplateKind::Host:
      return RequestHostForTemplate(r);
    case TemplateKind::Query: {
      auto v = FirstQueryValue(r.URL().RawQuery, queryKey_);
      if (!v) {
        // An absent key gives empty text, whereas a key with an empty value gives "key=".
        return {};
      }
      scratch = queryKey_;
      scratch += '=';
      scratch += *v;
      return scratch;
    }
    case TemplateKind::Path:
    case TemplateKind::Prefix:
      break;
  }
  if (useEncodedPath_) {
    scratch = r.URL().EscapedPath();
    return scratch;
  }
  return r.URL().Path;
}

bool RouteRegexp::Match(const http::Request& r, RouteMatch&) const {
  std::string scratch;
  std::string_view in = Input(r, scratch);
  if (literalPrefix_) {
    return in.starts_with(template_);  // what "^" and the quoted text match
  }
  return Search(*regexp_, in);
}

bool RouteRegexp::ExtractVars(std::string_view input, VarMap& vars) const {
  // Group 0 is the whole match, hence one more than the expression's own groups.
  int n = regexp_->NumberOfCapturingGroups() + 1;
  std::array<re2::StringPiece, kInlineGroups> inlineGroups;
  std::vector<re2::StringPiece> heapGroups;
  re2::StringPiece* groups = inlineGroups.data();
  if (n > kInlineGroups) {
    heapGroups.resize(n);
    groups = heapGroups.data();
  }
  if (!Search(*regexp_, input, groups, n)) {
    return false;
  }
  // Groups inside a variable's own pattern end at or before the end of that variable, and
  // groups that took no part have no end: both are skipped, the rest are the variables in order.
  ptrdiff_t lastEnd = -1;
  // For "/{a:(x)y}/{b}" on "/xy/z" the groups end at 3, 2 and 5: "xy" goes to a, the inner "x" is
  // skipped, and "z" goes to b. Starting lastEnd at -1 lets an empty value at offset 0 count.
  size_t next = 0;
  for (int g = 1; g < n && next < varsN_.size(); g++) {
    if (groups[g].data() == nullptr) {
      continue;
    }
    // This subtraction needs groups that point into `input` itself, which is why Search maps them
    // back from its copy.
    ptrdiff_t end = groups[g].data() - input.data() + static_cast<ptrdiff_t>(groups[g].size());
    if (end <= lastEnd) {
      continue;
    }
    vars.insert_or_assign(varsN_[next], std::string(groups[g].data(), groups[g].size()));
    next++;
    lastEnd = end;
  }
  return true;
}

base::Result<std::string> RouteRegexp::Fill(const VarMap& values) const {
  std::string out = reverse_[0];
  for (size_t i = 0; i < varsN_.size(); i++) {
    auto it = values.find(varsN_[i]);
    if (it == values.end()) {
      return base::Errorf("mux: missing route variable %q", varsN_[i]);
    }
    // Index i + 1 is in range because reverse_ has a last piece after the final variable.
    out += kind_ == TemplateKind::Query ? http::QueryEscape(it->second) : it->second;
    out += reverse_[i + 1];
  }
  // A mismatch alone is not an error; one is returned only if a value fails its own pattern.
  // Escaping can cause such a mismatch: for "q={v:a b}" the value "a b" is written "a+b", which
  // the full expression refuses although the value itself fits.
  if (!Search(*regexp_, out)) {
    for (size_t i = 0; i < varsN_.size(); i++) {
      // The lookup cannot fail here, since the loop above has already returned for a missing
      // variable.
      const std::string& v = values.find(varsN_[i])->second;
      if (!Search(*varsR_[i], v)) {
        return base::Errorf("mux: variable %q doesn't match, expected %q", v, varsR_[i]->pattern());
      }
    }
  }
  return out;
}

}  // namespace mux
