/*
 * Tests the checks at three levels: CheckTOML called directly, the template functions inside a
 * small template, and two stored provider templates. Accepted values are also written into a
 * document and read back with the TOML reader, so the character scan is compared with a real
 * parse. The refusal tests look for the part of the message that tells which check stopped the
 * value.
 */
#include "korvane/provider/toml_safe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvane/provider/base_provider.h"
#include "platform/reflect/toml.h"
#include "platform/tmplreflect/tmplreflect.h"

namespace korvane::provider {
namespace {

using ::testing::HasSubstr;

// The document a template writes around a checked value: exactly one key "v" below [t].
std::string Document(TOMLKind kind, std::string_view text) {
  std::string v(text);
  switch (kind) {
    case TOMLKind::kString:
      return "[t]\nv = \"" + v + "\"\n";
    case TOMLKind::kMultiline:
      return "[t]\nv = \"\"\"" + v + "\"\"\"\n";
    case TOMLKind::kNumber:
    case TOMLKind::kBool:
      return "[t]\nv = " + v + "\n";
    // A key is tried as a table name below [t], so there is no "v" here, yet the reader still
    // finds two keys: t and the table under it.
    case TOMLKind::kKey:
      return "[t." + v + "]\n";
  }
  return "";
}

TEST(CheckTOML, PassesValuesThatStayOneValue) {
  struct Case {
    TOMLKind kind;
    std::string text;
  } cases[] = {
      {TOMLKind::kString, "Host:example.com"},
      {TOMLKind::kString, R"(C:\\dir\\file)"},  // doubled backslashes
      {TOMLKind::kString, "h\\u00e9llo \\\"quoted\\\" \\t"},
      {TOMLKind::kString, "héllo wörld ✓"},  // non-ASCII
      {TOMLKind::kString, ""},
      {TOMLKind::kMultiline,
       "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n"},
      {TOMLKind::kMultiline, "one \"quote\" and \"\"two\"\" inside"},
      {TOMLKind::kNumber, "42"},
      {TOMLKind::kNumber, "-7"},
      {TOMLKind::kBool, "true"},
      {TOMLKind::kBool, "false"},
      {TOMLKind::kKey, "backend-web_1"},
  };
  for (const auto& c : cases) {
    auto got = CheckTOML(c.kind, c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.text);
    auto keys = reflect::TOMLKeys(Document(c.kind, c.text));
    ASSERT_TRUE(keys) << c.text << ": " << keys.error().Message();
    // The two keys are t and the one below it; a third would mean that the text had added
    // something of its own.
    EXPECT_EQ(keys->size(), 2u) << c.text;
  }
}

TEST(CheckTOML, RefusesValuesThatChangeTheDocument) {
  // The NUL case passes its length, 4, because a string built from the bare literal would stop at
  // "nul" and be accepted.
  struct Case {
    TOMLKind kind;
    std::string text;
  } cases[] = {
      {TOMLKind::kString, "a\"b"},                              // bare quote
      {TOMLKind::kString, "a\nb"},                              // newline
      {TOMLKind::kString, "x\"\n[frontends.evil]\nrule = \""},  // a quote, then a table header
      {TOMLKind::kString, "trailing\\"},                        // an escape cut short
      {TOMLKind::kString, "\\x41"},                             // not a TOML escape
      {TOMLKind::kString, std::string("nul\0", 4)},
      {TOMLKind::kMultiline, "a\"\"\"\n[frontends.evil]"},  // """ in a multi-line text
      {TOMLKind::kMultiline, "ends with a quote\""},
      {TOMLKind::kNumber, "1\n[backends.evil]"},  // a bare number, then a table
      {TOMLKind::kNumber, "1.5"},
      {TOMLKind::kNumber, ""},
      {TOMLKind::kNumber, "-"},
      {TOMLKind::kBool, "True"},
      {TOMLKind::kKey, "web]\n[backends.evil"},  // a key holding "]"
      {TOMLKind::kKey, "a.b"},
      {TOMLKind::kKey, ""},
  };
  for (const auto& c : cases) {
    auto got = CheckTOML(c.kind, c.text);
    ASSERT_FALSE(got) << c.text;
    // The wording shared by all kinds is enough here, since each case calls CheckTOML with its
    // kind directly.
    EXPECT_THAT(got.error().Message(), HasSubstr("cannot be written as")) << c.text;
  }
}

// Both renders use the same template and functions, and their data differs only in Rule, so the
// first failure can come only from that value. Weight is an integer in both, which takes the path
// through Sprint.
TEST(CheckTOML, FailsTheRenderAndNamesTheValue) {
  BaseProvider p;
  tmpl::FuncMap funcs = TOMLSafeFunctions();
  auto data = tmpl::NewMap({{"Rule", tmpl::Value("Host:a\"\n[frontends.x]")},
                            {"Weight", tmpl::Value(int64_t{3})},
                            {"Name", tmpl::Value("web")}});
  const std::string text =
      "[backends.backend-{{ tomlKey .Name }}.servers.s]\n"
      "url = \"http://10.0.0.1:80\"\nweight = {{ tomlNumber .Weight }}\n"
      "[frontends.f.routes.r]\nrule = \"{{ tomlString .Rule }}\"\n";
  auto bad = CreateConfiguration(p, text, funcs, data);
  ASSERT_FALSE(bad);
  // The raw literal holds the value as %q prints it: the quote and the newline appear as \" and
  // \n.
  EXPECT_THAT(bad.error().Message(), HasSubstr(R"("Host:a\"\n[frontends.x]")"));

  auto good = tmpl::NewMap({{"Rule", tmpl::Value("Host:a.com")},
                            {"Weight", tmpl::Value(int64_t{3})},
                            {"Name", tmpl::Value("web")}});
  auto cfg = CreateConfiguration(p, text, funcs, good);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // The checked key completes a longer bare key: "backend-" and "web" give "backend-web".
  ASSERT_EQ(cfg->Backends.count("backend-web"), 1u);
  EXPECT_EQ(cfg->Backends.at("backend-web")->Servers.at("s").Weight, 3);
  EXPECT_EQ(cfg->Frontends.at("f")->Routes.at("r").Rule, "Host:a.com");
}

// The stored templates write every outside value through the checks: a value that would add a
// table of its own fails the render instead.
TEST(StoredTemplates, RefuseValuesThatAddTables) {
  BaseProvider p;
  types::Configuration c;
  types::Frontend f;
  // Written unchecked between quotes, this would close the string, open a table with a url, and
  // turn the template's own closing quote into a comment with the final #. The result could then
  // still parse, so the render itself has to fail.
  f.Backend = "web\"\n[backends.evil.servers.s]\nurl = \"http://10.9.9.9\"\n#";
  c.Frontends["frontend-web"] = f;
  auto k8s = GetConfiguration(p, "templates/kubernetes.tmpl", {}, tmplreflect::Own(c));
  ASSERT_FALSE(k8s);
  // Naming the kind in the expected text shows that the string check refused the value, not some
  // other error.
  EXPECT_THAT(k8s.error().Message(), HasSubstr("cannot be written as a TOML string"));

  // The name closes the table header early and leaves its second header open for the template's
  // own "]" to finish. The instance list is empty, so the application's name is the only hostile
  // value in the data.
  auto app = tmpl::NewRecord("*eureka.Application", {{"Name", tmpl::Value("web]\n[backends.evil")},
                                                     {"Instances", tmpl::Value(tmpl::List{})}});
  auto data = tmpl::NewRecord("eureka.data", {{"Applications", tmpl::Value(tmpl::List{app})}});
  // One stub stands in for all four functions and returns "x" whatever object it gets.
  auto none = tmpl::Func([](tmpl::ObjectPtr) { return std::string("x"); });
  tmpl::FuncMap funcs = {
      {"getPort", none}, {"getProtocol", none}, {"getWeight", none}, {"getInstanceID", none}};
  auto eureka = GetConfiguration(p, "templates/eureka.tmpl", funcs, data);
  ASSERT_FALSE(eureka);
  EXPECT_THAT(eureka.error().Message(), HasSubstr("cannot be written as a bare TOML key"));
}

}  // namespace
}  // namespace korvane::provider
