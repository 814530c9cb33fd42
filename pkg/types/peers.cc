/*
 * Turns an option's text into list elements and back; Join undoes Split for pieces without commas.
 */
#include "pkg/types/peers.h"

#include "platform/base/strings.h"

namespace quorvessa::types {

base::Status Peers::Set(std::string_view text) {
  for (auto& piece : base::strings::Split(text, ",")) {
    push_back(std::move(piece));
  }
  return base::Ok();
}

std::string Peers::String() const { return base::strings::Join(*this, ","); }

}  // namespace quorvessa::types
