// Consul tags from arbitrary text, one tag per line: the tag readers, the label conversion, the
// segments and the filter never fail, and the whole text read as a frontend rule template either
// renders within its limits or gives an empty rule. The first line is also the rule tag of a
// one-service build, which either gives a configuration or none.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/log/log.h"
#include "korvane/provider/consulcatalog/provider.h"

namespace {

using namespace korvane::provider::consulcatalog;

void Check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvane::log::SetLevel(korvane::log::Level::kPanic);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> tags;
  size_t start = 0;
  while (start <= in.size()) {
    size_t nl = in.find('\n', start);
    if (nl == std::string_view::npos) {
      nl = in.size();
    }
    tags.emplace_back(in.substr(start, nl - start));
    start = nl + 1;
  }
  Provider p;
  p.Prefix = "korvane";
  p.ExposedByDefault = true;
  p.setupFrontEndRuleTemplate();
  for (const auto& t : tags) {
    (void)getTag(t, tags, "");
    (void)hasTag(t, tags);
  }
  auto labels = tagsToNeutralLabels(tags, p.Prefix);
  for (const auto& [key, _] : labels) {
    Check(key.starts_with("korvane."));
  }
  for (const auto& s : getSegments("korvane.frontends", "korvane.", labels)) {
    for (const auto& [key, _] : s.Labels) {
      Check(key.starts_with("korvane.frontend"));
    }
  }
  (void)p.getConstraintTags(tags);
  (void)p.getWeight(tags);
  ServiceEntry e;
  e.Service.Service = "web";
  e.Service.Tags = tags;
  (void)p.nodeFilter("web", e);

  serviceUpdate u{"web", "web", tags, {{"korvane.frontend.rule", std::string(in)}}};
  std::string rule = p.getFrontendRule(u);
  Check(rule.size() <= 64 * 1024);

  catalogUpdate update;
  update.Service =
      serviceUpdate{"web", "", {tags.front()}, tagsToNeutralLabels({tags.front()}, p.Prefix)};
  e.Service.Tags = {tags.front()};
  update.Nodes.push_back(e);
  (void)p.buildConfiguration({update});
  return 0;
}
