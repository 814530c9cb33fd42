// Parses arbitrary text as a label selector: it must never crash, and a selector that parses
// must parse again from its canonical form to the same form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/clients/kubernetes/selector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto sel = kubernetes::Selector::Parse(in);
  if (!sel) {
    return 0;
  }
  auto again = kubernetes::Selector::Parse(sel->String());
  if (!again || again->String() != sel->String()) {
    __builtin_trap();
  }
  sel->Matches({{"app", "web"}});
  return 0;
}
