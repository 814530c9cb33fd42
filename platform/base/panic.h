// Panics: the exception a routine throws when it cannot go on, carrying a text value and the
// stack where it was made. Routine guards (korvane::safe) catch it at the routine's boundary and
// log the value and the stack; the edition logger's fatal calls throw FatalPanic. Never thrown
// for ordinary failures: those are Error values.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace base {

class Panic : public std::exception {
 public:
  // Captures the calling thread's stack.
  explicit Panic(std::string value);

  // The panic value as text (what Go's recover would print with %s).
  const std::string& Value() const { return value_; }
  const char* what() const noexcept override { return value_.c_str(); }
  // The stack captured at construction, one frame a line, resolved to text on first use.
  std::string Stack() const;

 private:
  struct Frames;
  std::string value_;
  std::shared_ptr<Frames> frames_;
};

// The panic raised by the edition logger's fatal calls: the task that made it must end for good
// rather than be restarted.
class FatalPanic : public Panic {
 public:
  explicit FatalPanic(std::string value) : Panic(std::move(value)) {}
};

// The current thread's stack as text, for exceptions caught without a stack of their own.
std::string CurrentStack();

}  // namespace base
