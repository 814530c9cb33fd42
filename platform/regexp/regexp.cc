/*
 * Searches and rewrites text with RE2. MatchAt does the single search; AllMatches and
 * ReplaceAllFunc call it with a rising position, and each applies its own bookkeeping to step past
 * empty matches. ReplaceAllString and ReplaceAllLiteralString differ only in the callback they
 * give to ReplaceAllFunc, the first going through Expand. Groups are views into the searched text,
 * so they are valid only as long as that text is.
 */
#include "platform/regexp/regexp.h"

#include <re2/re2.h>

#include <algorithm>

#include "platform/base/fmt.h"
#include "platform/base/utf8.h"

namespace regexp {

namespace {

// The part has to be a view into s: the result is a pointer difference, so a group with null data
// must not come here.
size_t Offset(std::string_view s, std::string_view part) {
  return static_cast<size_t>(part.data() - s.data());
}

size_t RuneWidthAt(std::string_view s, size_t pos) {
  if (pos >= s.size()) {
    return 0;
  }
  return base::utf8::DecodeRune(s.substr(pos)).second;
}

bool IsNameByte(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

base::Result<std::shared_ptr<const re2::RE2>> Compile(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) {
    return base::Errorf("error parsing regexp: %s: `%s`", re->error(), pattern);
  }
  return re;
}

bool MatchString(const re2::RE2& re, std::string_view s) {
  return re.Match(re2::StringPiece(s.data(), s.size()), 0, s.size(), RE2::UNANCHORED, nullptr, 0);
}

bool MatchAt(const re2::RE2& re, std::string_view s, size_t pos,
             std::vector<std::string_view>& groups) {
  std::vector<re2::StringPiece> pieces(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
  // The search gets the whole of s and a start offset instead of a substring, so that an assertion
  // such as \b at pos still sees the character before it.
  if (!re.Match(re2::StringPiece(s.data(), s.size()), pos, s.size(), RE2::UNANCHORED, pieces.data(),
                static_cast<int>(pieces.size()))) {
    return false;
  }
  // Cleared only after a match, so a failed search leaves the caller's groups as they were.
  groups.clear();
  for (const auto& p : pieces) {
    groups.emplace_back(p.data(), p.size());
  }
  return true;
}

std::vector<std::vector<std::string_view>> AllMatches(const re2::RE2& re, std::string_view s,
                                                      int64_t n) {
  std::vector<std::vector<std::string_view>> out;
  if (n < 0) {
    // No text has more matches than this: each round moves pos by at least one, from 0 up to
    // s.size(). An empty pattern on "ab" reaches the bound with 3.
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
      // At the end of s the width is 0; stepping by 1 then moves pos beyond s.size() and ends the
      // loop.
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

void Expand(std::string& out, const re2::RE2& re, std::string_view tmpl,
            std::span<const std::string_view> groups) {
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
    bool brace = tmpl.size() > 1 && tmpl[1] == '{';
    size_t i = brace ? 2 : 1;
    size_t j = i;
    while (j < tmpl.size() && IsNameByte(tmpl[j])) {
      j++;
    }
    if (j == i || (brace && (j >= tmpl.size() || tmpl[j] != '}'))) {
      // Not a reference: the '$' stands for itself.
      out.push_back('$');
      // Only the '$' is consumed, and the rest goes round the loop as plain text: "${1" comes out
      // as "$" and then "{1".
      tmpl.remove_prefix(1);
      continue;
    }
    std::string_view name = tmpl.substr(i, j - i);
    tmpl.remove_prefix(brace ? j + 1 : j);
    // The length test below lets a lone "0" count as a number, so "$0" is the whole match.
    bool numeric =
        std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Group numbers have no leading zeros; "$01" names a group called "01".
    if (numeric && (name.size() == 1 || name[0] != '0')) {
      // Nine digits always fit, so stoul cannot throw; a longer number expands to nothing.
      if (name.size() <= 9) {
        size_t k = std::stoul(std::string(name));
        if (k < groups.size() && groups[k].data() != nullptr) {
          out.append(groups[k]);
        }
      }
      continue;
    }
    const auto& names = re.NamedCapturingGroups();
    auto it = names.find(std::string(name));
    if (it != names.end() && static_cast<size_t>(it->second) < groups.size()) {
      out.append(groups[static_cast<size_t>(it->second)]);
    }
  }
}

// For a* on "baaac" with "-": the empty match at 0 is replaced because a0 is 0, then "b" is copied
// and 1 to 4 replaced. The empty match at 4 equals lastMatchEnd and is skipped, "c" is copied and
// the empty match at 5 replaced, giving "-b-c-".
std::string ReplaceAllFunc(const re2::RE2& re, std::string_view s, const Replacer& replace) {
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
    // No replacement for an empty match right after a match: patterns that match both empty
    // and non-empty texts would otherwise replace twice.
    if (a1 > lastMatchEnd || a0 == 0) {
      replace(out, g);
    }
    lastMatchEnd = a1;
    // Advance past this match, and always by at least one character.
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

std::string ReplaceAllString(const re2::RE2& re, std::string_view s, std::string_view repl) {
  return ReplaceAllFunc(re, s, [&](std::string& out, std::span<const std::string_view> g) {
    Expand(out, re, repl, g);
  });
}

std::string ReplaceAllLiteralString(const re2::RE2& re, std::string_view s, std::string_view repl) {
  return ReplaceAllFunc(re, s,
                        [&](std::string& out, std::span<const std::string_view>) { out += repl; });
}

}  // namespace regexp
