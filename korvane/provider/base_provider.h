// The settings every template-driven provider embeds (watch, template file, constraints, trace,
// template version). The provider contract and the template pipeline build on this record.
#pragma once

#include <cstdint>
#include <string>

#include "korvane/types/static.h"
#include "platform/reflect/reflect.h"

namespace korvane::provider {

struct BaseProvider {
  bool Watch = false;
  std::string Filename;
  types::Constraints Constraints;
  bool Trace = false;
  int32_t TemplateVersion = 0;
  bool DebugLogGeneratedTemplate = false;
  bool operator==(const BaseProvider&) const = default;
};
REFLECT(BaseProvider, "provider.BaseProvider",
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
