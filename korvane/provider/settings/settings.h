// The settings every template-driven provider embeds: watch, template file, constraints, trace,
// template version and template debugging. The pipeline that renders a provider's template with
// them is in korvane/provider/base_provider.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvane/types/static.h"
#include "platform/base/error.h"
#include "platform/reflect/reflect.h"

namespace korvane::provider {

// The provider at work on a section's settings: the record itself, unless the section's settings
// header names the type its room runs them with (a LiveProvider built from the record).
template <class Settings>
struct LiveOf {
  using type = Settings;
};

struct BaseProvider {
  bool Watch = false;
  std::string Filename;
  types::Constraints Constraints;
  bool Trace = false;
  int32_t TemplateVersion = 0;
  bool DebugLogGeneratedTemplate = false;
  bool operator==(const BaseProvider&) const = default;

  // Appends the global constraints after the provider's own; never fails.
  base::Status Init(const types::Constraints& constraints);

  // Whether `tags` pass every constraint, in list order: a constraint fails when whether its
  // pattern matches one of the tags differs from its MustMatch. The first failing constraint
  // is returned with false. No tags and no constraints pass.
  std::pair<bool, std::optional<types::Constraint>> MatchConstraints(
      const std::vector<std::string>& tags) const;
};
REFLECT(
    BaseProvider, "provider.BaseProvider",
    REFLECT_FIELD(Watch).Description("Watch provider").Export(),
    REFLECT_FIELD(Filename)
        .Description("Override default configuration template. For advanced users :)")
        .Export(),
    REFLECT_FIELD(Constraints)
        .Description("Filter services by constraint, matching with Korvane tags.")
        .Export(),
    REFLECT_FIELD(Trace).Description("Display additional provider logs (if available).").Export(),
    REFLECT_FIELD(TemplateVersion).Description("Template version.").Export(),
    REFLECT_FIELD(DebugLogGeneratedTemplate)
        .Description("Enable debug logging of generated configuration template.")
        .Export());

}  // namespace korvane::provider
