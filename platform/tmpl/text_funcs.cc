// The library's string and regular-expression functions. Regular expressions are RE2, whose
// syntax is the one template authors write for this library.
#include <re2/re2.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <unordered_map>

#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/base/utf8.h"
#include "platform/tmpl/library.h"
#include "platform/tmpl/unicode.h"

namespace tmpl::internal {
namespace {

// strings.Title: the first letter of every word to title case.
std::string Title(std::string_view s) {
  auto isSeparator = [](char32_t r) {
    if (r <= 0x7F) {
      return !((r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') ||
               r == '_');
    }
    if (IsLetter(r) || IsDigit(r)) {
      return false;
    }
    return base::strings::IsSpace(r);
  };
  std::string out;
  out.reserve(s.size());
  char32_t prev = ' ';
  while (!s.empty()) {
    auto [r, w] = base::utf8::DecodeRune(s);
    base::utf8::AppendRune(out, isSeparator(prev) ? ToTitle(r) : r);
    prev = r;
    s.remove_prefix(w);
  }
  return out;
}

base::Result<std::string> Repeat(int64_t count, std::string_view s) {
  if (count < 0) {
    return base::NewError("strings: negative Repeat count");
  }
  if (!s.empty() && static_cast<uint64_t>(count) > kMaxResultSize / s.size()) {
    return base::NewError("strings: Repeat output length too large");
  }
  std::string out;
  out.reserve(s.size() * static_cast<size_t>(count));
  for (int64_t i = 0; i < count; i++) {
    out.append(s);
  }
  return out;
}

base::Result<std::string> Indent(int64_t spaces, std::string_view v) {
  size_t lines = static_cast<size_t>(std::count(v.begin(), v.end(), '\n')) + 1;
  if (spaces > 0 && static_cast<uint64_t>(spaces) <= kMaxResultSize &&
      (v.size() > kMaxResultSize ||
       lines > (kMaxResultSize - v.size()) / static_cast<uint64_t>(spaces))) {
    return base::NewError("indent: output length too large");
  }
  auto pad = Repeat(std::max<int64_t>(spaces, 0), " ");
  if (!pad) {
    return pad.error();
  }
  return *pad + base::strings::ReplaceAll(v, "\n", "\n" + *pad);
}

base::Error SliceBounds(int64_t a, int64_t b) {
  return base::Errorf("runtime error: slice bounds out of range [%d:%d]", a, b);
}

base::Result<std::string> Substr(int64_t start, int64_t end, std::string_view s) {
  int64_t n = static_cast<int64_t>(s.size());
  if (start < 0) {
    if (end < 0 || end > n) {
      return SliceBounds(0, end);
    }
    return std::string(s.substr(0, static_cast<size_t>(end)));
  }
  if (end < 0 || end > n) {
    if (start > n) {
      return SliceBounds(start, n);
    }
    return std::string(s.substr(static_cast<size_t>(start)));
  }
  if (start > end) {
    return SliceBounds(start, end);
  }
  return std::string(s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

std::string Trunc(int64_t c, std::string_view s) {
  int64_t n = static_cast<int64_t>(s.size());
  if (c < 0 && n + c > 0) {
    return std::string(s.substr(static_cast<size_t>(n + c)));
  }
  if (c >= 0 && n > c) {
    return std::string(s.substr(0, static_cast<size_t>(c)));
  }
  return std::string(s);
}

// Compiled expressions, shared by every template: an expression inside a range is compiled once.
class RegexCache {
 public:
  base::Result<std::shared_ptr<const RE2>> Get(const std::string& pattern) {
    std::lock_guard lock(mu_);
    auto it = map_.find(pattern);
    if (it != map_.end()) {
      order_.splice(order_.begin(), order_, it->second.second);
      return it->second.first;
    }
    RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_shared<const RE2>(pattern, opts);
    if (!re->ok()) {
      return base::Errorf("error parsing regexp: %s: `%s`", re->error(), pattern);
    }
    order_.push_front(pattern);
    map_.emplace(pattern, std::make_pair(re, order_.begin()));
    if (map_.size() > kCapacity) {
      map_.erase(order_.back());
      order_.pop_back();
    }
    return re;
  }

 private:
  static constexpr size_t kCapacity = 256;
  std::mutex mu_;
  std::list<std::string> order_;  // most recently used first
  std::unordered_map<std::string,
                     std::pair<std::shared_ptr<const RE2>, std::list<std::string>::iterator>>
      map_;
};

base::Result<std::shared_ptr<const RE2>> Compile(const std::string& pattern) {
  static RegexCache* cache = new RegexCache();
  return cache->Get(pattern);
}

// Match positions in `s` at or after `pos`: groups[0] is the whole match.
bool MatchAt(const RE2& re, std::string_view s, size_t pos, std::vector<std::string_view>& groups) {
  std::vector<re2::StringPiece> pieces(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
  if (!re.Match(re2::StringPiece(s.data(), s.size()), pos, s.size(), RE2::UNANCHORED, pieces.data(),
                static_cast<int>(pieces.size()))) {
    return false;
  }
  groups.clear();
  for (const auto& p : pieces) {
    groups.emplace_back(p.data(), p.size());
  }
  return true;
}

size_t Offset(std::string_view s, std::string_view part) {
  return static_cast<size_t>(part.data() - s.data());
}

size_t RuneWidthAt(std::string_view s, size_t pos) {
  if (pos >= s.size()) {
    return 0;
  }
  return base::utf8::DecodeRune(s.substr(pos)).second;
}

// Every match, with the rule that an empty match right after a match does not count;
// at most n (all when n < 0).
std::vector<std::vector<std::string_view>> AllMatches(const RE2& re, std::string_view s,
                                                      int64_t n) {
  std::vector<std::vector<std::string_view>> out;
  if (n < 0) {
    n = static_cast<int64_t>(s.size()) + 1;
  }
  std::vector<std::string_view> g;
  size_t pos = 0;
  int64_t prevEnd = -1;
  while (static_cast<int64_t>(out.size()) < n && pos <= s.size()) {
    if (!MatchAt(re, s, pos, g)) {
      break;
    }
    size_t start = Offset(s, g[0]);
    size_t end = start + g[0].size();
    bool accept = true;
    if (end == pos) {
      // An empty match: skip one rune, and drop it when it touches the previous match.
      if (static_cast<int64_t>(start) == prevEnd) {
        accept = false;
      }
      size_t w = RuneWidthAt(s, pos);
      pos += w > 0 ? w : 1;
    } else {
      pos = end;
    }
    prevEnd = static_cast<int64_t>(end);
    if (accept) {
      out.push_back(g);
    }
  }
  return out;
}

// Expands $1, ${1}, $name, ${name} and $$ in a replacement, as the library's regexp does.
void Expand(std::string& out, const RE2& re, std::string_view tmpl,
            const std::vector<std::string_view>& groups) {
  const auto& names = re.NamedCapturingGroups();
  while (!tmpl.empty()) {
    size_t d = tmpl.find('$');
    if (d == std::string_view::npos) {
      out.append(tmpl);
      return;
    }
    out.append(tmpl.substr(0, d));
    tmpl.remove_prefix(d);
    if (tmpl.size() > 1 && tmpl[1] == '$') {
      out.push_back('$');
      tmpl.remove_prefix(2);
      continue;
    }
    std::string_view name;
    size_t used = 0;
    bool brace = tmpl.size() > 1 && tmpl[1] == '{';
    size_t i = brace ? 2 : 1;
    size_t j = i;
    while (j < tmpl.size() &&
           (tmpl[j] == '_' || (tmpl[j] >= '0' && tmpl[j] <= '9') ||
            (tmpl[j] >= 'a' && tmpl[j] <= 'z') || (tmpl[j] >= 'A' && tmpl[j] <= 'Z'))) {
      j++;
    }
    if (j == i || (brace && (j >= tmpl.size() || tmpl[j] != '}'))) {
      // Not a reference: the '$' stands for itself.
      out.push_back('$');
      tmpl.remove_prefix(1);
      continue;
    }
    name = tmpl.substr(i, j - i);
    used = brace ? j + 1 : j;
    tmpl.remove_prefix(used);
    bool numeric =
        std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Group numbers have no leading zeros; "$01" names a group called "01".
    if (numeric && (name.size() == 1 || name[0] != '0')) {
      if (name.size() <= 9) {
        size_t k = std::stoul(std::string(name));
        if (k < groups.size() && groups[k].data() != nullptr) {
          out.append(groups[k]);
        }
      }
      continue;
    }
    auto it = names.find(std::string(name));
    if (it != names.end() && static_cast<size_t>(it->second) < groups.size()) {
      out.append(groups[static_cast<size_t>(it->second)]);
    }
  }
}

// ReplaceAll with the rule that an empty match right after a match is not replaced.
std::string ReplaceRegex(const RE2& re, std::string_view s, std::string_view repl, bool literal) {
  std::string out;
  std::vector<std::string_view> g;
  size_t lastMatchEnd = 0;
  size_t searchPos = 0;
  while (searchPos <= s.size()) {
    if (!MatchAt(re, s, searchPos, g)) {
      break;
    }
    size_t a0 = Offset(s, g[0]);
    size_t a1 = a0 + g[0].size();
    out.append(s.substr(lastMatchEnd, a0 - lastMatchEnd));
    if (a1 > lastMatchEnd || a0 == 0) {
      if (literal) {
        out.append(repl);
      } else {
        Expand(out, re, repl, g);
      }
    }
    lastMatchEnd = a1;
    size_t width = RuneWidthAt(s, searchPos);
    if (searchPos + width > a1) {
      searchPos += width;
    } else if (searchPos + 1 > a1) {
      searchPos++;
    } else {
      searchPos = a1;
    }
  }
  out.append(s.substr(std::min(lastMatchEnd, s.size())));
  return out;
}

std::vector<std::string> RegexSplit(const RE2& re, const std::string& pattern, std::string_view s,
                                    int64_t n) {
  if (n == 0) {
    return {};
  }
  if (!pattern.empty() && s.empty()) {
    return {""};
  }
  auto matches = AllMatches(re, s, n);
  std::vector<std::string> out;
  size_t beg = 0;
  size_t end = 0;
  for (const auto& m : matches) {
    if (n > 0 && static_cast<int64_t>(out.size()) == n - 1) {
      break;
    }
    end = Offset(s, m[0]);
    size_t mEnd = end + m[0].size();
    if (mEnd != 0) {
      out.emplace_back(s.substr(beg, end - beg));
    }
    beg = mEnd;
  }
  if (end != s.size()) {
    out.emplace_back(s.substr(beg));
  }
  return out;
}

std::string QuoteMeta(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

void AddStringFunctions(FuncMap& m) {
  m["trim"] = Func(
      [](std::string_view s) -> std::string { return std::string(base::strings::TrimSpace(s)); });
  m["trimAll"] = Func([](std::string_view cutset, std::string_view s) -> std::string {
    return std::string(base::strings::Trim(s, cutset));
  });
  m["trimPrefix"] = Func([](std::string_view p, std::string_view s) -> std::string {
    return std::string(base::strings::TrimPrefix(s, p));
  });
  m["trimSuffix"] = Func([](std::string_view p, std::string_view s) -> std::string {
    return std::string(base::strings::TrimSuffix(s, p));
  });
  m["upper"] = Func([](std::string_view s) -> std::string { return base::strings::ToUpper(s); });
  m["lower"] = Func([](std::string_view s) -> std::string { return base::strings::ToLower(s); });
  m["title"] = Func([](std::string s) -> std::string { return Title(s); });
  m["repeat"] = Func([](int64_t n, std::string s) { return Repeat(n, s); });
  m["substr"] = Func([](int64_t a, int64_t b, std::string s) { return Substr(a, b, s); });
  m["trunc"] = Func([](int64_t c, std::string s) -> std::string { return Trunc(c, s); });
  m["nospace"] = Func([](std::string s) -> std::string {
    std::string out;
    std::string_view v = s;
    while (!v.empty()) {
      auto [r, w] = base::utf8::DecodeRune(v);
      if (!base::strings::IsSpace(r)) {
        out.append(v.substr(0, w));
      }
      v.remove_prefix(w);
    }
    return out;
  });
  m["contains"] =
      Func([](std::string sub, std::string s) -> bool { return s.find(sub) != std::string::npos; });
  m["hasPrefix"] = Func([](std::string p, std::string s) -> bool { return s.starts_with(p); });
  m["hasSuffix"] = Func([](std::string p, std::string s) -> bool { return s.ends_with(p); });
  m["quote"] = Func([](std::span<const Value> args) -> std::string {
    std::vector<std::string> out;
    for (const auto& a : args) {
      if (!a.IsNull()) {
        out.push_back(base::Quote(StrVal(a)));
      }
    }
    return base::strings::Join(out, " ");
  });
  m["squote"] = Func([](std::span<const Value> args) -> std::string {
    std::vector<std::string> out;
    for (const auto& a : args) {
      if (!a.IsNull()) {
        out.push_back("'" + StrVal(a) + "'");
      }
    }
    return base::strings::Join(out, " ");
  });
  m["cat"] = Func([](std::span<const Value> args) -> std::string {
    std::vector<std::string> out;
    for (const auto& a : args) {
      if (!a.IsNull()) {
        out.push_back(StrVal(a));
      }
    }
    return base::strings::Join(out, " ");
  });
  m["indent"] = Func([](int64_t n, std::string s) { return Indent(n, s); });
  m["nindent"] = Func([](int64_t n, std::string s) -> base::Result<std::string> {
    auto r = Indent(n, s);
    if (!r) {
      return r.error();
    }
    return "\n" + *r;
  });
  m["replace"] = Func([](std::string old, std::string repl, std::string s) -> std::string {
    return base::strings::ReplaceAll(s, old, repl);
  });
  m["plural"] = Func([](std::string one, std::string many, int64_t count) -> std::string {
    return count == 1 ? one : many;
  });
  m["splitList"] = Func([](std::string sep, std::string s) -> std::vector<std::string> {
    return base::strings::Split(s, sep);
  });
  m["join"] = Func([](std::string sep, Value v) -> std::string {
    return base::strings::Join(StrSlice(v), sep);
  });
  m["sortAlpha"] = Func([](Value v) -> std::vector<std::string> {
    if (!v.IsList()) {
      return {StrVal(v)};
    }
    auto s = StrSlice(v);
    std::sort(s.begin(), s.end());
    return s;
  });
  m["toString"] = Func([](Value v) -> std::string { return StrVal(v); });
  m["toStrings"] = Func([](Value v) -> std::vector<std::string> { return StrSlice(v); });
}

void AddRegexFunctions(FuncMap& m) {
  m["regexMatch"] = Func([](std::string re, std::string s) -> base::Result<bool> {
    auto r = Compile(re);
    if (!r) {
      return r.error();
    }
    return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), **r);
  });
  m["regexFind"] = Func([](std::string re, std::string s) -> base::Result<std::string> {
    auto r = Compile(re);
    if (!r) {
      return r.error();
    }
    std::vector<std::string_view> g;
    if (!MatchAt(**r, s, 0, g)) {
      return std::string();
    }
    return std::string(g[0]);
  });
  m["regexFindAll"] =
      Func([](std::string re, std::string s, int64_t n) -> base::Result<std::vector<std::string>> {
        auto r = Compile(re);
        if (!r) {
          return r.error();
        }
        std::vector<std::string> out;
        for (const auto& g : AllMatches(**r, s, n)) {
          out.emplace_back(g[0]);
        }
        return out;
      });
  m["regexReplaceAll"] =
      Func([](std::string re, std::string s, std::string repl) -> base::Result<std::string> {
        auto r = Compile(re);
        if (!r) {
          return r.error();
        }
        return ReplaceRegex(**r, s, repl, false);
      });
  m["regexReplaceAllLiteral"] =
      Func([](std::string re, std::string s, std::string repl) -> base::Result<std::string> {
        auto r = Compile(re);
        if (!r) {
          return r.error();
        }
        return ReplaceRegex(**r, s, repl, true);
      });
  m["regexSplit"] =
      Func([](std::string re, std::string s, int64_t n) -> base::Result<std::vector<std::string>> {
        auto r = Compile(re);
        if (!r) {
          return r.error();
        }
        return RegexSplit(**r, re, s, n);
      });
  m["regexQuoteMeta"] = Func([](std::string s) -> std::string { return QuoteMeta(s); });
  // The must- forms fail on a bad expression, as these already do.
  for (std::string_view name : {"regexMatch", "regexFind", "regexFindAll", "regexReplaceAll",
                                "regexReplaceAllLiteral", "regexSplit"}) {
    std::string must = "mustR" + std::string(name.substr(1));
    m[must] = m[std::string(name)];
  }
}

}  // namespace tmpl::internal
