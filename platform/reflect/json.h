// JSON of described records with Go's encoding rules: fields in declaration order (promoted
// through embedded records), keys by tag or field name, omitempty, null for absent sections,
// lists and maps, sorted map keys, byte lists as base64, HTML-safe escapes, Go's float form.
// The byte output is stable: stored configurations are identified by its SHA-256.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/reflect/reflect.h"

namespace reflect {

struct JSONOptions {
  // Every non-empty value of a field tagged credential is written as "xxxx".
  bool maskCredentials = false;
};

base::Result<std::string> MarshalJSON(Value v, const JSONOptions& options = {});
// Marshal, then Indent.
base::Result<std::string> MarshalJSONIndent(Value v, std::string_view prefix,
                                            std::string_view indent,
                                            const JSONOptions& options = {});
// Go's json.Indent of compact JSON: one element per line, `prefix` and then `indent` per level,
// "key": value, empty objects and arrays left as {} and [].
std::string IndentJSON(std::string_view compact, std::string_view prefix, std::string_view indent);

// Decodes into `v`, which keeps what the text does not name: keys match fields exactly or else
// ignoring case, unknown keys are ignored, null empties a section, list or map and leaves other
// values alone, an object fills a present section in place, a map gains entries. Errors name the
// key path and the expected type.
base::Status UnmarshalJSON(std::string_view data, Value v);

template <class T>
requires(!std::is_same_v<T, Value>) base::Result<std::string> MarshalJSON(
    const T& v, const JSONOptions& options = {}) {
  return MarshalJSON(ValueOf(v), options);
}
template <class T>
requires(!std::is_same_v<T, Value>) base::Status UnmarshalJSON(std::string_view data, T& v) {
  return UnmarshalJSON(data, ValueOf(v));
}

}  // namespace reflect
