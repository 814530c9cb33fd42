// Internal to platform/tmpl: the executor's entry point and the escapers of the html, js and
// urlquery built-ins.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/tmpl/value.h"

namespace tmpl {
class Template;
}  // namespace tmpl

namespace tmpl::internal {

struct Tree;

base::Status Execute(const Template& t, const Tree* tree, std::string& out, const Value& data);

std::string JSEscape(std::string_view s);
std::string QueryEscape(std::string_view s);

}  // namespace tmpl::internal
