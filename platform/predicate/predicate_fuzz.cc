// Expressions come from operators' configuration: any text must give a value or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/predicate/predicate.h"

namespace {

// The one result type of this vocabulary. Since each operator and function returns it, the output
// of one call can be the argument of `!` or W.
struct Built {};

// Both parameters are Value, so Fits accepts whatever the operands hold and only their number can
// be wrong.
predicate::Function Any(std::string name) {
  return predicate::Bind(std::move(name),
                         [](predicate::Value, predicate::Value) { return Built{}; });
}

const predicate::Parser& FuzzParser() {
  // Built on the first call and reused for every later input, which works because Parse is const.
  static const predicate::Parser p([] {
    predicate::Def d;
    d.operators = predicate::Operators{.EQ = Any("=="),
                                       .NEQ = Any("!="),
                                       .LT = Any("<"),
                                       .GT = Any(">"),
                                       .LE = Any("<="),
                                       .GE = Any(">="),
                                       .OR = Any("||"),
                                       .AND = Any("&&")};
    d.operators.NOT = predicate::Bind("!", [](Built) { return Built{}; });
    d.functions["F"] = predicate::Bind("F", [] { return Built{}; });
    // Mixed literal types reach the mismatch path: G(1.0, 2) fits, while G(1, 2) fails on argument
    // 1 because an int is not converted to float64.
    d.functions["G"] = predicate::Bind("G", [](double, int64_t) { return Built{}; });
    d.functions["H"] = predicate::Bind("H", [](std::string) { return Built{}; });
    d.functions["W"] = predicate::Bind("W", [](Built) { return Built{}; });
    return d;
  }());
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = FuzzParser().Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v.has_value() && v.error().Message().empty()) {
    __builtin_trap();  // every failure must say why
  }
  return 0;
}
