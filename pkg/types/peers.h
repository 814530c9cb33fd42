// Peers: the option type of a list of peer addresses ("--peeraddresses=a:4242,b:4242").
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/reflect/reflect.h"

namespace quorvessa::types {

class Peers : public reflect::List<std::string> {
 public:
  using List::List;
  // Splits at every "," and appends each piece, empty ones too; an option given twice
  // accumulates. Never fails.
  base::Status Set(std::string_view text);
  std::string String() const;  // joined with ","
  const Peers& Get() const { return *this; }
  void SetValue(Peers v) { *this = std::move(v); }
  static std::string_view Type() { return "peer"; }
};

}  // namespace quorvessa::types
