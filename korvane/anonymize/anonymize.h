// Renders a configuration record as JSON that can be kept or shown without the operator's data:
// every field not marked for export (and every credential) is blanked, and e-mail addresses,
// URLs, host names and IP addresses left in the text are masked. The control plane stores this
// copy of every deployed configuration.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/reflect/reflect.h"

namespace korvane::anonymize {

// What every masked piece of text becomes.
inline constexpr std::string_view kMask = "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";

// Blanks `copy` in place (it must be a copy: the walk changes it), then serialises and masks.
base::Result<std::string> DoCopy(reflect::Value copy, bool indent);

// The anonymized JSON of `config`, compact or indented by one blank per level; `config` is not
// changed.
template <class T>
base::Result<std::string> Do(const T& config, bool indent) {
  T copy = config;
  return DoCopy(reflect::ValueOf(copy), indent);
}

// The two text masks, for the callers that mask text of their own. They fail, instead of
// passing the text through unmasked, when their pattern does not compile.
base::Result<std::string> MaskEmails(std::string text);
base::Result<std::string> MaskURLs(std::string text);

namespace internal {
// The URL mask with another pattern (and the URL mask's options): for tests.
base::Result<std::string> MaskURLsWith(std::string_view pattern, std::string text);
}  // namespace internal

}  // namespace korvane::anonymize
