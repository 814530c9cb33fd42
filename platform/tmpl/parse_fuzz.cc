// Fuzz target for the template parser and, for texts that parse, restricted execution: no input
// may crash, hang or exhaust memory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/tmpl/funcs.h"
#include "platform/tmpl/template.h"

namespace {

const tmpl::FuncMap& Library() {
  static const tmpl::FuncMap* m = new tmpl::FuncMap(tmpl::GenericFunctions());
  return *m;
}

const tmpl::Value& Data() {
  static const tmpl::Value* v = [] {
    auto inner = tmpl::NewRecord("*fuzz.Inner", {{"Name", "in"}, {"Count", 3}});
    auto* d = new tmpl::Value(tmpl::NewRecord(
        "*fuzz.Data", {
                          {"S", "text"},
                          {"I", 7},
                          {"F", 2.5},
                          {"L", tmpl::List{1, "two", tmpl::Value()}},
                          {"M", tmpl::NewMap({{"a", 1}, {"b", tmpl::NewMap({{"c", "d"}})}})},
                          {"Inner", inner},
                          {"Nil", tmpl::NilObject("*fuzz.Inner", {"Name"})},
                      }));
    return d;
  }();
  return *v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // With the whole library the names resolve; nothing of it runs on fuzzed input.
  tmpl::Template full("fuzz");
  full.Funcs(Library());
  (void)full.Parse(text);

  tmpl::Template t = tmpl::Template::Restricted("fuzz");
  t.SetLimits({.maxDepth = 50, .maxOutput = 1 << 16, .maxSteps = 20000});
  if (t.Parse(text)) {
    std::string out;
    (void)t.Execute(out, Data());
  }
  return 0;
}
