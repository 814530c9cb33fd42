/*
 * Splits option text into namespace names and appends them, so repeated calls accumulate, and
 * prints the list in brackets.
 */
#include "korvane/provider/kubernetes/provider.h"

#include "korvane/types/text.h"

namespace korvane::provider::kubernetes {

base::Status Namespaces::Set(std::string_view text) {
  for (auto& name : types::text::SplitAny(text, ",;")) {
    push_back(std::move(name));
  }
  return base::Ok();
}

std::string Namespaces::String() const { return types::text::Bracketed(*this); }

}  // namespace korvane::provider::kubernetes
