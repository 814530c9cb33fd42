// The marker a handler throws to abandon its answer on purpose: whoever catches it (the
// recovery middleware at the head of every entry point's chain) logs no error for it and ends
// the answer as failed rather than finishing it.
#pragma once

#include <exception>

namespace http {

class AbortHandler final : public std::exception {
 public:
  const char* what() const noexcept override { return "net/http: abort Handler"; }
};

}  // namespace http
