// Internal to platform/tmpl: the pieces of the generic function library (funcs.h) and the
// conversions its functions share, which follow the loose rules template authors expect
// (any value to text, numbers parsed from text, null as zero).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tmpl/funcs.h"
#include "platform/tmpl/value.h"

namespace tmpl::internal {

void AddStringFunctions(FuncMap& m);
void AddRegexFunctions(FuncMap& m);
void AddCollectionFunctions(FuncMap& m);
void AddEncodingFunctions(FuncMap& m);
void AddEnvironmentFunctions(FuncMap& m, const LibraryOptions& options);

// Any value as text: texts as they are, everything else in its %v form (null is "<nil>").
std::string StrVal(const Value& v);
// A list's elements as texts (null elements dropped); null gives none; another value gives
// itself as the only element.
std::vector<std::string> StrSlice(const Value& v);
// Integers and floats from any value: numbers converted, texts parsed (0x, 0o, 0b prefixes;
// a trailing ".0" accepted), booleans as 1 and 0, anything unreadable as 0.
int64_t ToInt64(const Value& v);
double ToFloat64(const Value& v);
// The library's emptiness: false, 0, null, and empty texts, lists and maps.
inline bool Empty(const Value& v) { return !v.Truth(); }

// Results of more than this many elements or bytes are refused instead of exhausting memory.
constexpr size_t kMaxResultSize = size_t{1} << 26;

// Go's encoding/json text of a value: map keys sorted, `<`, `>` and `&` escaped unless
// `escapeHTML` is false, and with `indent` each level on its own lines.
base::Status WriteJSON(std::string& out, const Value& v, bool escapeHTML, std::string_view indent);

}  // namespace tmpl::internal
