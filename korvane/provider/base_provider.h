// The settings every template-driven provider embeds (watch, template file, constraints, trace,
// template version, template debugging) and the pipeline they share: render a template (a
// stored one, the operator's file, or the provider's own text) with a function map and the
// provider's data, and read the result as the TOML form of a Configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/types/dynamic.h"
#include "korvane/types/static.h"
#include "platform/base/error.h"
#include "platform/reflect/reflect.h"
#include "platform/tmpl/value.h"

namespace korvane::provider {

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

  // Renders the template the provider uses and decodes it: the file at Filename when set (its
  // read error is returned; no fall-back), else the stored template named by
  // `defaultTemplate` when that ends in ".tmpl", else `defaultTemplate` itself as the text.
  base::Result<types::Configuration> GetConfiguration(std::string_view defaultTemplate,
                                                      const tmpl::FuncMap& funcMap,
                                                      const tmpl::Value& templateObjects) const;

  // Parses `tmplContent` as a template named after Filename, with the generic function library,
  // "tolower", "normalize" and "split", then `funcMap` (which wins on a name clash); executes it
  // on `templateObjects` and decodes the output. Parse, execution and decoding errors are
  // returned unchanged. Builds everything afresh: safe to call from several threads.
  base::Result<types::Configuration> CreateConfiguration(std::string_view tmplContent,
                                                         const tmpl::FuncMap& funcMap,
                                                         const tmpl::Value& templateObjects) const;

  // `content` as TOML into a new Configuration: keys match field names whatever their case,
  // unknown keys are ignored, a value of the wrong type fails.
  base::Result<types::Configuration> DecodeConfiguration(std::string_view content) const;

 private:
  base::Result<std::string> getTemplateContent(std::string_view defaultTemplate) const;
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
