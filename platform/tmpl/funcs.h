// The generic template function library that operator-supplied and stored provider templates
// call: strings, regular expressions (RE2), defaults and logic, numbers, lists and dictionaries,
// encodings, paths and the environment, with the names and argument orders template authors
// know (the text last, so pipelines work). Every function is deterministic and operator-only:
// restricted templates never get them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/tmpl/value.h"

namespace tmpl {

struct LibraryOptions {
  // Looks up an environment variable for env and expandenv; the process environment when unset.
  std::function<std::optional<std::string>(std::string_view)> lookupEnv;
};

FuncMap GenericFunctions(const LibraryOptions& options = {});

}  // namespace tmpl
