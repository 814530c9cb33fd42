/*
 * Keeps a template's functions, limits and parsed trees, and leaves the language itself to
 * internal::Parse and internal::Execute. Parsing yields a set of named trees that are merged into
 * trees_, so later texts can add or replace definitions; executing looks one tree up by name and
 * passes the whole Template along with it. Functions have to be added before parsing, because
 * names are resolved against funcs_ and the built-ins at that point.
 */
#include "platform/tmpl/template.h"

#include "platform/base/fmt.h"
#include "platform/tmpl/exec.h"
#include "platform/tmpl/node.h"

namespace tmpl {

const base::ErrorIdentity kParseError{"tmpl.ParseError"};
const base::ErrorIdentity kExecError{"tmpl.ExecError"};

Limits RestrictedLimits() {
  Limits l;
  l.maxDepth = 100;
  l.maxOutput = 64 * 1024;
  l.maxSteps = 100000;
  // Nothing a restricted template builds may be larger than what it may write.
  l.maxValue = l.maxOutput;
  return l;
}

Template::Template(std::string name) : name_(std::move(name)) {}

Template Template::Restricted(std::string name) {
  Template t(std::move(name));
  t.restricted_ = true;
  t.limits_ = RestrictedLimits();
  return t;
}

Template& Template::Funcs(const FuncMap& funcs) {
  for (const auto& [name, fn] : funcs) {
    if (restricted_ && fn.OperatorOnly()) {
      // Skipped without an error: unless a built-in has the same name, a text that uses it later
      // fails in Parse as not defined.
      continue;
    }
    funcs_.insert_or_assign(name, fn);
  }
  return *this;
}

namespace {

bool HasFunction(const void* ctx, std::string_view name) {
  const auto* funcs = static_cast<const FuncMap*>(ctx);
  return funcs->contains(name) || internal::IsBuiltinFunction(name);
}

}  // namespace

base::Status Template::Parse(std::string_view text) {
  auto owned = std::make_shared<const std::string>(text);
  auto set = internal::Parse(name_, std::move(owned), &funcs_, &HasFunction);
  // Returning before the merge leaves the earlier definitions as they were when a text does not
  // parse.
  if (!set) {
    return set.error();
  }
  for (auto& [name, tree] : *set) {
    // An empty definition does not replace a body already there.
    auto it = trees_.find(name);
    // Only an existing body is protected: the first definition of a name is stored even when
    // empty, so Defined() then reports it.
    if (it != trees_.end() && internal::IsEmptyTree(tree->root)) {
      continue;
    }
    trees_.insert_or_assign(name, std::move(tree));
  }
  return base::Ok();
}

base::Status Template::Execute(std::string& out, const Value& data) const {
  auto it = trees_.find(name_);
  if (it == trees_.end()) {
    return base::Error(
        base::Sprintf("template: %s: %q is an incomplete or empty template", name_, name_),
        &kExecError);
  }
  return internal::Execute(*this, it->second.get(), out, data);
}

base::Result<std::string> Template::Execute(const Value& data) const {
  // Output written before a failure is dropped here; use the overload with `out` to keep it.
  std::string out;
  auto s = Execute(out, data);
  if (!s) {
    return s.error();
  }
  return out;
}

base::Status Template::ExecuteTemplate(std::string& out, std::string_view name,
                                       const Value& data) const {
  auto it = trees_.find(name);
  if (it == trees_.end()) {
    return base::Error(
        base::Sprintf("template: no template %q associated with template %q", name, name_),
        &kExecError);
  }
  return internal::Execute(*this, it->second.get(), out, data);
}

base::Result<std::string> Template::ExecuteTemplate(std::string_view name,
                                                    const Value& data) const {
  std::string out;
  auto s = ExecuteTemplate(out, name, data);
  if (!s) {
    return s.error();
  }
  return out;
}

std::vector<std::string> Template::TemplateNames() const {
  std::vector<std::string> names;
  for (const auto& [name, tree] : trees_) {
    names.push_back(name);
  }
  return names;
}

}  // namespace tmpl
