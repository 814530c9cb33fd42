// Text templates in the language that provider templates are written in: actions, pipelines,
// variables, if/else, range, with, define/template/block, trim markers and the built-in
// functions, executed over tmpl::Value data. Providers render their stored and operator-supplied
// templates with it (plus the function library of funcs.h); templates built from outside input
// (a redirect replacement, a service's rule tag) use the restricted form.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/tmpl/value.h"

namespace tmpl {

namespace internal {
struct Tree;
class State;
}  // namespace internal

// Identities of the two kinds of failure; the messages read
//   template: NAME:LINE: MESSAGE                                   (parse)
//   template: NAME:LINE:COL: executing "NAME" at <NODE>: MESSAGE   (execution)
extern const base::ErrorIdentity kParseError;
extern const base::ErrorIdentity kExecError;

// Execution also stops, with the same error, when nesting would take more than 512 KiB of the
// thread's stack (about 350 levels of a recursive template in a release build).
//
// Whatever the limits, an exception thrown while rendering (std::bad_alloc included) ends the
// execution with a template error instead of leaving the caller.
struct Limits {
  int maxDepth = 250;    // nested template calls, control structures and parenthesised pipelines
  size_t maxOutput = 0;  // bytes written; 0 is no limit
  // Nodes evaluated, plus one for every KiB that a function call reads or builds; 0 is no limit.
  uint64_t maxSteps = 0;
  // Bytes of a text, or elements of a list or map, that one function call may build; the
  // concatenating built-ins check their inputs before building. 0 is no limit.
  size_t maxValue = 0;
};

// The limits of a restricted template.
Limits RestrictedLimits();

class Template {
 public:
  explicit Template(std::string name);

  // A template for text that comes from outside input. It gets only the built-ins and the
  // functions its caller adds that are not operator-only (so never the generic library or the
  // environment), runs under RestrictedLimits(), and no built-in changes its data; the caller
  // hands it read-only views.
  static Template Restricted(std::string name);

  const std::string& Name() const { return name_; }
  bool IsRestricted() const { return restricted_; }

  // Adds functions; a later entry replaces one of the same name, and a function replaces the
  // built-in of its name. Names are checked while parsing, so this comes before Parse.
  Template& Funcs(const FuncMap& funcs);
  Template& SetLimits(Limits limits) {
    limits_ = limits;
    return *this;
  }

  // Parses `text` as the body of this template. The {{define}} and {{block}} templates in it
  // are added (replacing earlier ones of the same name unless their body is empty). Parse may be
  // called again to add definitions; a body of white space keeps the current body.
  base::Status Parse(std::string_view text);

  // Executes the template on `data`, appending to `out`; on failure `out` holds what was
  // written before the error.
  base::Status Execute(std::string& out, const Value& data) const;
  base::Result<std::string> Execute(const Value& data) const;
  // Executes the associated template `name`.
  base::Status ExecuteTemplate(std::string& out, std::string_view name, const Value& data) const;
  base::Result<std::string> ExecuteTemplate(std::string_view name, const Value& data) const;

  bool Defined(std::string_view name) const { return trees_.contains(name); }
  // The names of the associated templates that have a body, sorted.
  std::vector<std::string> TemplateNames() const;

 private:
  friend class internal::State;

  std::string name_;
  FuncMap funcs_;
  std::map<std::string, std::shared_ptr<const internal::Tree>, std::less<>> trees_;
  Limits limits_;
  bool restricted_ = false;
};

}  // namespace tmpl
