// Feeds arbitrary argument lists (one argument per line) to the load pipeline on a record with
// nested sections, embedded fields and every basic value type.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string_view>

#include "platform/base/strings.h"
#include "varsk/varsk.h"

namespace fuzz {

using varsk::parse::Duration;

struct Inner {
  std::string Name;
  bool On = false;
  bool operator==(const Inner&) const = default;
};
REFLECT(Inner, "fuzz.Inner", REFLECT_FIELD(Name).Description("name").Short('n'),
        REFLECT_FIELD(On).Description("on").Short('o'));

struct Section : Inner {
  std::optional<Inner> Sub;
  uint64_t Count = 0;
  bool operator==(const Section&) const = default;
};
REFLECT(Section, "fuzz.Section", REFLECT_EMBED(Inner), REFLECT_FIELD(Sub).Description("sub"),
        REFLECT_FIELD(Count).Description("count"));

struct Root {
  Duration Wait;
  int32_t Level = 0;
  int64_t Big = 0;
  double Ratio = 0;
  std::string Text;
  std::optional<Section> Part;
  bool operator==(const Root&) const = default;
};
REFLECT(Root, "fuzz.Root", REFLECT_FIELD(Wait).Description("wait").Short('w'),
        REFLECT_FIELD(Level).Description("level").Short('l'), REFLECT_FIELD(Big).Description("big"),
        REFLECT_FIELD(Ratio).Description("ratio"),
        REFLECT_FIELD(Text).Description("text").Short('t'),
        REFLECT_FIELD(Part).Description("part"));

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args = base::strings::Split(text, "\n");
  fuzz::Root config;
  fuzz::Root defaults;
  defaults.Part = fuzz::Section{};
  defaults.Part->Sub = fuzz::Inner{"sub", true};
  std::ostringstream out;
  auto status =
      varsk::LoadWithParsers(reflect::ValueOf(config), reflect::ValueOf(defaults), args, {}, out);
  // A failed parse prints its error and the help and fills nothing.
  if (!status && !(config == fuzz::Root{}) && out.str().find("Flags:") != std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
