/*
 * Parses label selector text into requirements, tests label sets against them and prints them back
 * as text. Parse reads one requirement at a time through a Lexer that skips blanks, checks keys
 * and values as it goes, and finally sorts the requirements by key. Matches needs every
 * requirement to hold, so a selector parsed from blank text matches all label sets.
 */
#include "platform/clients/kubernetes/selector.h"

#include <algorithm>

#include "platform/base/fmt.h"

namespace kubernetes {
namespace {

// Compares ASCII ranges directly, so the locale has no effect. The index must be below the size.
bool AlnumAt(std::string_view s, size_t i) {
  char c = s[i];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// 1 to 63 characters of letters, digits, "-", "_" and ".", starting and ending with a letter
// or digit; `allowEmpty` for values.
bool ValidName(std::string_view s, bool allowEmpty) {
  if (s.empty()) {
    return allowEmpty;
  }
  // The empty case has to be handled before this, because s.size() - 1 would wrap around.
  if (s.size() > 63 || !AlnumAt(s, 0) || !AlnumAt(s, s.size() - 1)) {
    return false;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    if (!AlnumAt(s, i) && s[i] != '-' && s[i] != '_' && s[i] != '.') {
      return false;
    }
  }
  return true;
}

// An optional DNS-subdomain prefix and "/" before the name.
bool ValidKey(std::string_view key) {
  // Splits at the first slash; a second one lands in the name and is refused there, so a/b/c is
  // invalid.
  size_t slash = key.find('/');
  if (slash == std::string_view::npos) {
    return ValidName(key, false);
  }
  std::string_view prefix = key.substr(0, slash);
  if (prefix.empty() || prefix.size() > 253) {
    return false;
  }
  for (char c : prefix) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) {
      return false;
    }
  }
  return ValidName(key.substr(slash + 1), false);
}

// A cursor over the text. Its methods skip blanks first, so "a = b" and "a=b" read alike. Words
// are views into the text, which must outlive them.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}
  void Skip() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n')) {
      ++pos_;
    }
  }
  bool AtEnd() {
    Skip();
    return pos_ >= s_.size();
  }
  char Peek() {
    Skip();
    return pos_ < s_.size() ? s_[pos_] : '\0';
  }
  // Compares only a prefix and moves only on a match, so a longer token has to be tried before a
  // shorter one that begins it.
  bool Take(std::string_view token) {
    Skip();
    if (s_.substr(pos_, token.size()) == token) {
      pos_ += token.size();
      return true;
    }
    return false;
  }
  // A run of characters up to a blank or one of "=!,()".
  std::string_view Word() {
    Skip();
    size_t start = pos_;
    while (pos_ < s_.size() &&
           std::string_view(" \t\n=!,()").find(s_[pos_]) == std::string_view::npos) {
      ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// Reads a parenthesised list into a set, which drops duplicates. An empty value is valid, so "()"
// yields a set holding one empty string and not an empty set.
base::Status ParseValues(Lexer& lx, std::set<std::string>& out) {
  if (!lx.Take("(")) {
    return base::NewError("found '" + std::string(1, lx.Peek()) + "', expected: '('");
  }
  while (true) {
    std::string_view v = lx.Word();
    if (!ValidName(v, true)) {
      return base::Errorf("invalid label value: %q", v);
    }
    out.emplace(v);
    if (lx.Take(")")) {
      return base::Ok();
    }
    if (!lx.Take(",")) {
      return base::NewError("expected ',' or ')' after a value");
    }
  }
}

}  // namespace

base::Result<Selector> Selector::Parse(std::string_view text) {
  Selector sel;
  Lexer lx(text);
  if (lx.AtEnd()) {
    return sel;
  }
  while (true) {
    Requirement r;
    // A leading "!" means that the key must be absent, and no operator is read after it: "!a=b"
    // fails later, where a comma is expected.
    bool negated = lx.Take("!");
    std::string_view key = lx.Word();
    if (!ValidKey(key)) {
      return base::Errorf("invalid label key: %q", key);
    }
    r.Key = std::string(key);
    if (negated) {
      // "==" is tried before "=". The other way round, "a==b" would take one sign, read an empty
      // value and stop at the second sign.
      r.Operator = Op::DoesNotExist;
    } else if (lx.Take("==") || lx.Take("=")) {
      r.Operator = Op::Equals;
    } else if (lx.Take("!=")) {
      // A key followed by a comma or the end enters none of these branches and keeps the operator
      // that a new Requirement starts with.
      r.Operator = Op::NotEquals;
    } else if (lx.Peek() != ',' && !lx.AtEnd()) {
      std::string_view word = lx.Word();
      if (word == "in") {
        r.Operator = Op::In;
      } else if (word == "notin") {
        r.Operator = Op::NotIn;
      } else {
        return base::Errorf("unknown operator %q after key %q", word, key);
      }
      if (auto st = ParseValues(lx, r.Values); !st) {
        return st.error();
      }
    }
    if (r.Operator == Op::Equals || r.Operator == Op::NotEquals) {
      std::string_view v = lx.Word();
      if (!ValidName(v, true)) {
        return base::Errorf("invalid label value: %q", v);
      }
      r.Values.emplace(v);
    }
    sel.reqs_.push_back(std::move(r));
    if (lx.AtEnd()) {
      break;
    }
    // After a comma another key is required, so "a," fails on the next pass with an empty key.
    if (!lx.Take(",")) {
      return base::Errorf("found %q, expected: ','", std::string(1, lx.Peek()));
    }
  }
  // Selectors that differ only in the order of their keys end up alike, while requirements on the
  // same key keep their written order: "b,a=1,a!=2" becomes a=1, a!=2, b.
  std::stable_sort(sel.reqs_.begin(), sel.reqs_.end(),
                   [](const Requirement& a, const Requirement& b) { return a.Key < b.Key; });
  return sel;
}

bool Selector::Matches(const Labels& labels) const {
  for (const auto& r : reqs_) {
    auto it = labels.find(r.Key);
    bool has = it != labels.end();
    // False when the label is missing, so env!=prod and "env notin (prod)" both match an object
    // without env, while env=prod does not.
    bool in = has && r.Values.contains(it->second);
    switch (r.Operator) {
      case Op::Exists:
        if (!has) return false;
        break;
      case Op::DoesNotExist:
        if (has) return false;
        break;
      // Equals holds its one value in the same set as In, so a single lookup serves both.
      case Op::Equals:
      case Op::In:
        if (!in) return false;
        break;
      case Op::NotEquals:
      case Op::NotIn:
        if (in) return false;
        break;
    }
  }
  return true;
}

std::string Selector::String() const {
  std::string out;
  for (const auto& r : reqs_) {
    if (!out.empty()) {
      out += ',';
    }
    std::string values;
    // The set iterates in sorted order, so "x in (b,a)" is printed as "x in (a,b)".
    for (const auto& v : r.Values) {
      values += (values.empty() ? "" : ",") + v;
    }
    switch (r.Operator) {
      case Op::Exists:
        out += r.Key;
        break;
      case Op::DoesNotExist:
        out += "!" + r.Key;
        break;
      // Equals and In match alike but keep their own spelling here; "==" was already folded into
      // Equals and is printed as "=".
      case Op::Equals:
        out += r.Key + "=" + values;
        break;
      case Op::NotEquals:
        out += r.Key + "!=" + values;
        break;
      case Op::In:
        out += r.Key + " in (" + values + ")";
        break;
      case Op::NotIn:
        out += r.Key + " notin (" + values + ")";
        break;
    }
  }
  return out;
}

}  // namespace kubernetes
