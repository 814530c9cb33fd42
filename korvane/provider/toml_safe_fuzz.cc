// Feeds arbitrary text to the template output check under every kind: whatever passes, written
// where a template writes it, must read back as exactly one value of that kind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvane/provider/toml_safe.h"
#include "platform/reflect/toml.h"

namespace {

using korvane::provider::TOMLKind;

void Check(TOMLKind kind, std::string_view text) {
  if (!korvane::provider::CheckTOML(kind, text)) {
    return;
  }
  std::string v(text);
  std::string doc;
  std::string type;
  switch (kind) {
    case TOMLKind::kString:
      doc = "[t]\nv = \"" + v + "\"\n";
      type = "string";
      break;
    case TOMLKind::kMultiline:
      doc = "[t]\nv = \"\"\"" + v + "\"\"\"\n";
      type = "string";
      break;
    case TOMLKind::kNumber:
    case TOMLKind::kBool:
      doc = "[t]\nv = " + v + "\n";
      type = kind == TOMLKind::kNumber ? "integer" : "boolean";
      break;
    case TOMLKind::kKey:
      doc = "[t." + v + "]\n";
      type = "table";
      break;
  }
  auto keys = reflect::TOMLKeys(doc);
  // A number too large for 64 bits is refused by the reader; that is not a change of shape.
  if (!keys && kind == TOMLKind::kNumber) {
    return;
  }
  if (!keys || keys->size() != 2 || (*keys)[1].type != type) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (TOMLKind kind : {TOMLKind::kString, TOMLKind::kMultiline, TOMLKind::kNumber, TOMLKind::kBool,
                        TOMLKind::kKey}) {
    Check(kind, text);
  }
  return 0;
}
