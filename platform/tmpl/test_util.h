// Test support for platform/tmpl: render a template text and compare outputs (or the error
// texts, prefixed "PARSE: " or "EXEC: ") against a table of cases.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "platform/tmpl/template.h"

namespace tmpl::testing {

inline std::string Render(std::string_view text, const Value& data, const FuncMap& funcs = {}) {
  Template t("t");
  t.Funcs(funcs);
  if (auto s = t.Parse(text); !s) {
    return "PARSE: " + s.error().Message();
  }
  auto out = t.Execute(data);
  if (!out) {
    return "EXEC: " + out.error().Message();
  }
  return *out;
}

struct Case {
  std::string_view text;
  std::string_view want;
};

inline void RunCases(std::span<const Case> cases, const Value& data, const FuncMap& funcs = {}) {
  for (const auto& c : cases) {
    EXPECT_EQ(Render(c.text, data, funcs), c.want) << "template: " << c.text;
  }
}

}  // namespace tmpl::testing
