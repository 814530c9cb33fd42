// Reads arbitrary text as a percentage, a rule type and a request modifier: none may crash; a
// percentage within range prints as a text that reads back within one thousandth of a percent
// (the float steps of the reading may lose the last one), and a request modifier with a value
// reads back from its own output unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvane/provider/kubernetes/ingresses.h"
#include "korvane/provider/kubernetes/weights.h"

namespace k = korvane::provider::kubernetes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto v = k::percentageValue::newPercentageValueFromString(in);
      v && v->value() > -1000000000 && v->value() < 1000000000) {
    auto again = k::percentageValue::newPercentageValueFromString(v->String());
    if (!again || again->value() - v->value() > 1 || v->value() - again->value() > 1) {
      __builtin_trap();
    }
    (void)v->computeWeight(3);
  }
  for (std::string_view ruleType : {"PathPrefix", "ReplacePath"}) {
    if (auto rule = k::parseRequestModifier(in, ruleType); rule && !rule->ends_with(':')) {
      auto again = k::parseRequestModifier(*rule, ruleType);
      if (!again || *again != *rule) {
        __builtin_trap();
      }
    }
  }
  ::kubernetes::Ingress ingress;
  ingress.Meta.Annotations = {{std::string(k::annotation::kRuleType), std::string(in)},
                              {std::string(k::annotation::kRewriteTarget), "/v2/"}};
  ::kubernetes::HTTPIngressPath path;
  path.Path = "/api";
  (void)k::getRuleForPath(path, ingress);
  return 0;
}
