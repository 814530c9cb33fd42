// Helpers shared by the codecs of this room; not for other rooms.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/reflect/reflect.h"

namespace reflect {

bool EqualFoldASCII(std::string_view a, std::string_view b);
// The field named `name`, exactly, or else ignoring case when `foldCase` is set.
const PromotedField* FindPromoted(const std::vector<PromotedField>& fields, std::string_view name,
                                  bool foldCase);

// Standard base64 with padding (RFC 4648), as Go writes byte lists.
std::string Base64Encode(const uint8_t* data, size_t n);
// Line breaks are ignored, as Go's decoder ignores them.
bool Base64Decode(std::string_view text, std::vector<uint8_t>& out);

// "field \"a.b\"" for a path, "Go value" for the top.
std::string Where(const std::string& path);

}  // namespace reflect
