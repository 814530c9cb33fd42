// What the platform providers' stored templates write into the TOML they render: every text
// value, quoted key, bare number, bare boolean and bare key goes through CheckTOML, so that a
// label, tag or annotation value can never add tables or settings of its own. A value that
// would change the document's shape fails the render with an error naming it; values that
// decode as intended pass unchanged.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/tmpl/value.h"

namespace korvane::provider {

enum class TOMLKind {
  kString,     // the text between "..." must be one basic string
  kMultiline,  // the text between """...""" must be one multi-line basic string
  kNumber,     // a bare integer: an optional "-" and digits
  kBool,       // a bare true or false
  kKey,        // a bare key: letters, digits, "_" and "-"
};

// `text` unchanged when, written as `kind` asks, it is exactly one value of that kind; otherwise
// an error naming the value.
base::Result<std::string> CheckTOML(TOMLKind kind, std::string_view text);

// The template functions over CheckTOML: "tomlString", "tomlMultiline", "tomlNumber", "tomlBool"
// and "tomlKey". Each takes one value (numbers and booleans may also come as such) and gives
// its text, or fails the execution.
tmpl::FuncMap TOMLSafeFunctions();

}  // namespace korvane::provider
