/*
 * Judges by scanning characters, without building or parsing a document, whether a value can stand
 * in rendered TOML as one value. Each template function binds one kind in Checker and hands its
 * argument's text to CheckTOML, which picks the validator for that kind and returns a copy of the
 * text or an error. The validators share no state, and nothing is escaped or repaired on the way.
 */
#include "korvane/provider/toml_safe.h"

#include "platform/base/encoding.h"
#include "platform/base/fmt.h"

namespace korvane::provider {

namespace {

// Whether the escape starting at text[i] (a backslash) is one TOML knows; `n` gets its length.
bool ValidEscape(std::string_view text, size_t i, size_t& n) {
  // A backslash at the very end would escape the closing quote that the template writes next.
  if (i + 1 >= text.size()) {
    return false;
  }
  switch (text[i + 1]) {
    case 'b':
    case 't':
    case 'n':
    case 'f':
    case 'r':
    case '"':
    case '\\':
      n = 2;
      return true;
    case 'u':
    case 'U': {
      size_t digits = text[i + 1] == 'u' ? 4 : 8;
      if (i + 2 + digits > text.size()) {
        return false;
      }
      for (size_t k = 0; k < digits; ++k) {
        if (base::hex::DigitValue(text[i + 2 + k]) < 0) {
          return false;
        }
      }
      n = 2 + digits;
      return true;
    }
    default:
      return false;
  }
}

bool IsControl(unsigned char c, bool multiline) {
  if (c == 0x7f) {
    return true;
  }
  if (c >= 0x20) {
    return false;
  }
  if (c == '\t') {
    return false;
  }
  return !(multiline && (c == '\n' || c == '\r'));
}

// The body of a basic string (single or multi-line): no bare quote where it would end the
// string, no control character, only TOML's escapes.
bool ValidBasic(std::string_view text, bool multiline) {
  for (size_t i = 0; i < text.size();) {
    // Bytes of non-ASCII UTF-8 must stay at 0x80 or above; as a negative char they would fall
    // below 0x20 and count as control characters.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      size_t n = 0;
      if (!ValidEscape(text, i, n)) {
        return false;
      }
      // Skipping the whole escape keeps the quote in \" from being taken for a bare one.
      i += n;
      continue;
    }
    if (IsControl(c, multiline)) {
      return false;
    }
    if (c == '"') {
      if (!multiline) {
        return false;
      }
      // Inside """...""" up to two quotes in a row are text; three end it, and a quote at the
      // very end would merge with the closing delimiter.
      size_t run = 0;
      // In a""b the run is 2 and ends before the b, so it passes.
      while (i + run < text.size() && text[i + run] == '"') {
        ++run;
      }
      if (run >= 3 || i + run == text.size()) {
        return false;
      }
      i += run;
      continue;
    }
    ++i;
  }
  return true;
}

bool ValidNumber(std::string_view text) {
  if (text.starts_with('-')) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

bool ValidKey(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) {
      return false;
    }
  }
  return true;
}

std::string_view KindName(TOMLKind kind) {
  switch (kind) {
    case TOMLKind::kString:
      return "a TOML string";
    case TOMLKind::kMultiline:
      return "a TOML multi-line string";
    case TOMLKind::kNumber:
      return "a number";
    case TOMLKind::kBool:
      return "a boolean";
    case TOMLKind::kKey:
      return "a bare TOML key";
  }
  return "a TOML value";
}

tmpl::Function Checker(TOMLKind kind) {
  // `kind` is captured by value because the function outlives this call.
  return tmpl::Func([kind](const tmpl::Value& v) -> base::Result<std::string> {
    if (v.IsString()) {
      return CheckTOML(kind, v.Str());
    }
    // A value that is not a string is checked as its printed text, so the integer 3 is judged as
    // "3".
    tmpl::Value args[] = {v};
    return CheckTOML(kind, tmpl::Sprint(args));
  });
}

}  // namespace

base::Result<std::string> CheckTOML(TOMLKind kind, std::string_view text) {
  // Starts false, so a kind that matches no case is refused.
  bool ok = false;
  switch (kind) {
    case TOMLKind::kString:
      ok = ValidBasic(text, false);
      break;
    case TOMLKind::kMultiline:
      ok = ValidBasic(text, true);
      break;
    case TOMLKind::kNumber:
      ok = ValidNumber(text);
      break;
    case TOMLKind::kBool:
      ok = text == "true" || text == "false";
      break;
    case TOMLKind::kKey:
      ok = ValidKey(text);
      break;
  }
  if (!ok) {
    // %q puts the value on one line, with a newline in it shown as \n.
    return base::Error(base::Sprintf("the value %q cannot be written as %s", text, KindName(kind)));
  }
  return std::string(text);
}

tmpl::FuncMap TOMLSafeFunctions() {
  return {
      {"tomlString", Checker(TOMLKind::kString)}, {"tomlMultiline", Checker(TOMLKind::kMultiline)},
      {"tomlNumber", Checker(TOMLKind::kNumber)}, {"tomlBool", Checker(TOMLKind::kBool)},
      {"tomlKey", Checker(TOMLKind::kKey)},
  };
}

}  // namespace korvane::provider
