// The pipeline the template-driven providers share: render a template (a stored one, the
// operator's file, or the provider's own text) with a function map and the provider's data, and
// read the result as the TOML form of a Configuration. The settings they embed (BaseProvider)
// are in korvane/provider/settings/settings.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/provider/settings/settings.h"
#include "korvane/types/dynamic.h"
#include "platform/base/error.h"
#include "platform/tmpl/value.h"

namespace korvane::provider {

// Renders the template the provider uses and decodes it: the file at Filename when set (its
// read error is returned; no fall-back), else the stored template named by `defaultTemplate`
// when that ends in ".tmpl", else `defaultTemplate` itself as the text.
base::Result<types::Configuration> GetConfiguration(const BaseProvider& provider,
                                                    std::string_view defaultTemplate,
                                                    const tmpl::FuncMap& funcMap,
                                                    const tmpl::Value& templateObjects);

// Parses `tmplContent` as a template named after the provider's Filename, with the generic
// function library, "tolower", "normalize" and "split", then `funcMap` (which wins on a name
// clash); executes it on `templateObjects` and decodes the output. Parse, execution and
// decoding errors are returned unchanged. Builds everything afresh: safe to call from several
// threads.
base::Result<types::Configuration> CreateConfiguration(const BaseProvider& provider,
                                                       std::string_view tmplContent,
                                                       const tmpl::FuncMap& funcMap,
                                                       const tmpl::Value& templateObjects);

// `content` as TOML into a new Configuration: keys match field names whatever their case,
// unknown keys are ignored, a value of the wrong type fails.
base::Result<types::Configuration> DecodeConfiguration(std::string_view content);

}  // namespace korvane::provider
