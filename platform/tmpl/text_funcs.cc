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
#include "platform/regexp/regexp.h"
#include "platform/tmpl/library.h"
#include "platform/tmpl/unicode.h"

namespace tmpl::internal {
namespace {

// strings.Title: the first letter of every word to title case.
std::string Title(std::string_view s) {
  // In ASCII, anything other than a letter, digit or underscore ends a word, so the apostrophe in
  // "don't" makes the result "Don'T". Beyond ASCII only white space does, and other symbols leave
  // the word running.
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
  // Starting from a space makes the first character count as the start of a word.
  char32_t prev = ' ';
  while (!s.empty()) {
    auto [r, w] = base::utf8::DecodeRune(s);
    base::utf8::AppendRune(out, isSeparator(prev) ? ToTitle(r) : r);
    // Keeps the character as read, not its title-case form, for the next separator test.
    prev = r;
    s.remove_prefix(w);
  }
  return out;
}

base::Result<std::string> Repeat(int64_t count, std::string_view s) {
  if (count < 0) {
    return base::NewError("strings: negative Repeat count");
  }
  // Dividing the limit avoids the overflow that multiplying count by the size could cause. The
  // empty test has to come first, since it keeps the divisor from being zero.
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
  // One more than the number of newlines, because the first line is padded too. Text ending in a
  // newline therefore gets padding after that newline as well.
  size_t lines = static_cast<size_t>(std::count(v.begin(), v.end(), '\n')) + 1;
  // The padded size is v.size() + lines * spaces, tested by division so that nothing overflows.
  // With a limit of 100, 40 bytes of text and 20 spaces, (100 - 40) / 20 allows 3 lines and
  // refuses 4. The size test precedes the subtraction, which would otherwise wrap. A width above
  // the limit skips this test and is refused by Repeat below.
  if (spaces > 0 && static_cast<uint64_t>(spaces) <= kMaxResultSize &&
      (v.size() > kMaxResultSize ||
       lines > (kMaxResultSize - v.size()) / static_cast<uint64_t>(spaces))) {
    return base::NewError("indent: output length too large");
  }
  // A negative width is treated as zero, so Repeat's negative count error cannot arise here.
  auto pad = Repeat(std::max<int64_t>(spaces, 0), " ");
  if (!pad) {
    return pad.error();
  }
  return *pad + base::strings::ReplaceAll(v, "\n", "\n" + *pad);
}

base::Error SliceBounds(int64_t a, int64_t b) {
  return base::Errorf("runtime error: slice bounds out of range [%d:%d]", a, b);
}

// Offsets count bytes. A negative start means the beginning, and an end that is negative or past
// the text means the end of it: on "hello", (-1, 3) gives "hel", (2, -1) gives "llo" and (1, 3)
// gives "el". A negative start still needs an end between 0 and the length.
base::Result<std::string> Substr(int64_t start, int64_t end, std::string_view s) {
  int64_t n = static_cast<int64_t>(s.size());
  if (start < 0) {
    if (end < 0 || end > n) {
      return SliceBounds(0, end);
    }
    return std::string(s.substr(0, static_cast<size_t>(end)));
  }
  if (end < 0 || end > n) {
    // string_view::substr throws when the start is past the end, so that case becomes an error
    // value first. A start equal to the length is allowed and gives an empty string.
    if (start > n) {
      return SliceBounds(start, n);
    }
    return std::string(s.substr(static_cast<size_t>(start)));
  }
  // The end is known to be within the text here, so this one test also keeps start within it.
  if (start > end) {
    return SliceBounds(start, end);
  }
  return std::string(s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

// A positive c keeps the first c bytes and a negative one the last -c: on "hello", 2 gives "he",
// and -3 gives "llo" from offset 5 - 3 = 2. Text already short enough comes back whole. Adding c
// to n, rather than negating c, stays in range even for the smallest int64_t.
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
    // The lock is held through compilation, so threads asking for the same new pattern at once do
    // not each compile it.
    std::lock_guard lock(mu_);
    auto it = map_.find(pattern);
    if (it != map_.end()) {
      // splice relinks the node without invalidating iterators, so the one stored in the map stays
      // correct.
      order_.splice(order_.begin(), order_, it->second.second);
      return it->second.first;
    }
    auto re = regexp::Compile(pattern);
    // A failed pattern is not stored, so asking for it again compiles it again.
    if (!re) {
      return re.error();
    }
    // The list node must exist before the map entry, which records its iterator.
    order_.push_front(pattern);
    map_.emplace(pattern, std::make_pair(*re, order_.begin()));
    // The new entry is at the front, so the one evicted is always an older one. The map entry goes
    // first because its key is read from the list's last node. Callers still holding the evicted
    // expression keep it alive through their shared_ptr.
    if (map_.size() > kCapacity) {
      map_.erase(order_.back());
      order_.pop_back();
    }
    return *re;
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
  // Created once, on first use, and never destroyed, so it remains usable while other static
  // objects are being torn down.
  static RegexCache* cache = new RegexCache();
  return cache->Get(pattern);
}

// Valid only when part is a view into the same buffer as s, because the result is a pointer
// difference.
size_t Offset(std::string_view s, std::string_view part) {
  return static_cast<size_t>(part.data() - s.data());
}

// A positive n caps the number of pieces, the last holding the unsplit rest: "a,b,c" split on ","
// with n = 2 gives "a" and "b,c". Zero gives an empty list.
std::vector<std::string> RegexSplit(const RE2& re, const std::string& pattern, std::string_view s,
                                    int64_t n) {
  if (n == 0) {
    return {};
  }
  // Without this case the final test below would find end equal to the size, both 0, and return no
  // pieces at all.
  if (!pattern.empty() && s.empty()) {
    return {""};
  }
  auto matches = regexp::AllMatches(re, s, n);
  std::vector<std::string> out;
  size_t beg = 0;
  size_t end = 0;
  for (const auto& m : matches) {
    if (n > 0 && static_cast<int64_t>(out.size()) == n - 1) {
      break;
    }
    end = Offset(s, m[0]);
    size_t mEnd = end + m[0].size();
    // An empty match at the very start would yield a meaningless empty first piece. A non-empty
    // match there does yield one: ",a" gives "" and "a".
    if (mEnd != 0) {
      out.emplace_back(s.substr(beg, end - beg));
    }
    beg = mEnd;
  }
  // end is where the last match used began. It equals the size only if that match was empty and at
  // the end of the text, leaving nothing to add. For "a," it is 1 of 2, so a final empty piece is
  // added.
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
  // Templates give the text last while the base helper takes it first, so the arguments are
  // swapped in the call.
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
        // Copies the original bytes instead of encoding the character again, so what is kept is
        // unchanged.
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
      // Nulls are dropped before joining, so they leave neither empty quotes nor doubled spaces.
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
    // The newline comes before the first line's padding, so that line is indented like the others:
    // width 2 turns "a" into "\n  a".
    return "\n" + *r;
  });
  m["replace"] = Func([](std::string old, std::string repl, std::string s) -> std::string {
    return base::strings::ReplaceAll(s, old, repl);
  });
  m["plural"] = Func([](std::string one, std::string many, int64_t count) -> std::string {
    // Zero and negative counts take the plural form.
    return count == 1 ? one : many;
  });
  m["splitList"] = Func([](std::string sep, std::string s) -> std::vector<std::string> {
    return base::strings::Split(s, sep);
  });
  m["join"] = Func([](std::string sep, Value v) -> std::string {
    return base::strings::Join(StrSlice(v), sep);
  });
  m["sortAlpha"] = Func([](Value v) -> std::vector<std::string> {
    // A value that is not a list becomes a list of one string.
    if (!v.IsList()) {
      return {StrVal(v)};
    }
    auto s = StrSlice(v);
    // Elements are compared as strings, so "10" sorts before "9" and "B" before "a".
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
    // The match may lie anywhere in the text unless the expression anchors itself.
    return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), **r);
  });
  m["regexFind"] = Func([](std::string re, std::string s) -> base::Result<std::string> {
    auto r = Compile(re);
    if (!r) {
      return r.error();
    }
    std::vector<std::string_view> g;
    if (!regexp::MatchAt(**r, s, 0, g)) {
      // No match and an empty match both give an empty string; regexMatch tells them apart.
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
        for (const auto& g : regexp::AllMatches(**r, s, n)) {
          // Only the whole match is kept; capture groups are dropped.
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
        return regexp::ReplaceAllString(**r, s, repl);
      });
  m["regexReplaceAllLiteral"] =
      Func([](std::string re, std::string s, std::string repl) -> base::Result<std::string> {
        auto r = Compile(re);
        if (!r) {
          return r.error();
        }
        return regexp::ReplaceAllLiteralString(**r, s, repl);
      });
  m["regexSplit"] =
      Func([](std::string re, std::string s, int64_t n) -> base::Result<std::vector<std::string>> {
        auto r = Compile(re);
        if (!r) {
          return r.error();
        }
        // The pattern text goes along with the compiled form because RegexSplit treats an empty
        // pattern differently.
        return RegexSplit(**r, re, s, n);
      });
  m["regexQuoteMeta"] = Func([](std::string s) -> std::string { return QuoteMeta(s); });
  // The must- forms fail on a bad expression, as these already do.
  for (std::string_view name : {"regexMatch", "regexFind", "regexFindAll", "regexReplaceAll",
                                "regexReplaceAllLiteral", "regexSplit"}) {
    // Dropping the first letter lets the capital R replace it: "regexFind" becomes "mustR" +
    // "egexFind".
    std::string must = "mustR" + std::string(name.substr(1));
    // Copies an entry registered above, so this loop has to stay after those assignments.
    // regexQuoteMeta has no such form, as it cannot fail.
    m[must] = m[std::string(name)];
  }
}

}  // namespace tmpl::internal
