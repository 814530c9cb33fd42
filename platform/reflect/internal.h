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

// The key path of a decoder, for its messages: "frontends.f1.routes", "tls[0].certificate".
class KeyPath {
 public:
  // Appends a key or an index and returns the mark to go back to.
  size_t Push(std::string_view key) {
    size_t mark = text_.size();
    if (!text_.empty()) {
      text_.push_back('.');
    }
    text_ += key;
    return mark;
  }
  size_t PushIndex(size_t i) {
    size_t mark = text_.size();
    text_ += "[" + std::to_string(i) + "]";
    return mark;
  }
  void Pop(size_t mark) { text_.resize(mark); }
  // "field \"a.b\"" for a path, "Go value" for the top.
  std::string Where() const;

 private:
  std::string text_;
};

}  // namespace reflect
