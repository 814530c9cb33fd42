#include "korvane/provider/base_provider.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "korvane/log/log.h"
#include "korvane/provider/log_recorder_test_util.h"
#include "korvane/provider/provider.h"
#include "platform/base/fmt.h"
#include "platform/reflect/json.h"
#include "platform/tmpl/template.h"
#include "platform/tmplreflect/tmplreflect.h"

namespace korvane::provider {
namespace {

using types::Configuration;

types::Constraint MustConstraint(std::string_view text) {
  auto c = types::NewConstraint(text);
  EXPECT_TRUE(c) << text;
  return c ? *c : types::Constraint{};
}

types::Constraints MakeConstraints(std::initializer_list<std::string_view> texts) {
  types::Constraints out;
  for (auto t : texts) {
    out.push_back(MustConstraint(t));
  }
  return out;
}

struct TempFile {
  std::filesystem::path path;
  explicit TempFile(std::string_view content) {
    char name[] = "/tmp/korvane_provider_XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    close(fd);
    path = name;
    std::ofstream(path, std::ios::binary) << content;
  }
  ~TempFile() { std::filesystem::remove(path); }
};

using testutil::RecordLogs;

std::string Json(const Configuration& c) { return *reflect::MarshalJSON(c); }

TEST(Init, AppendsTheGlobalConstraintsAfterTheOwnOnes) {
  BaseProvider p;
  p.Constraints = MakeConstraints({"tag==own"});
  ASSERT_TRUE(p.Init(MakeConstraints({"tag!=global-1", "tag==global-2"})));
  EXPECT_EQ(p.Constraints.String(), "[tag==own tag!=global-1 tag==global-2]");
  ASSERT_TRUE(p.Init({}));
  EXPECT_EQ(p.Constraints.size(), 3u);
}

TEST(MatchConstraints, FirstFailingConstraintIsReturned) {
  struct Case {
    std::vector<std::string> tags;
    std::initializer_list<std::string_view> constraints;
    bool want;
    std::string failing;  // empty: none
  };
  const Case cases[] = {
      {{}, {}, true, ""},
      {{"us-east"}, {}, true, ""},
      {{"us-east"}, {"tag==us-*", "tag!=*-east"}, false, "tag!=*-east"},
      {{"us-east"}, {"tag==eu-*", "tag!=*-east"}, false, "tag==eu-*"},
      {{"us-east", "api"}, {"tag==us-*", "tag==api", "tag!=web"}, true, ""},
      // Without tags, == fails and != passes.
      {{}, {"tag!=web"}, true, ""},
      {{}, {"tag!=web", "tag==web"}, false, "tag==web"},
      {{"web"}, {"tag==*"}, true, ""},
      {{""}, {"tag==*"}, true, ""},
      {{"webapp"}, {"tag==web"}, false, "tag==web"},
  };
  for (const auto& c : cases) {
    BaseProvider p;
    p.Constraints = MakeConstraints(c.constraints);
    auto [ok, failing] = p.MatchConstraints(c.tags);
    EXPECT_EQ(ok, c.want) << p.Constraints.String();
    EXPECT_EQ(failing ? failing->String() : "", c.failing) << p.Constraints.String();
  }
}

TEST(MatchConstraints, EmptyEntriesConstrainNothing) {
  BaseProvider p;
  p.Constraints.push_back(std::nullopt);
  p.Constraints.push_back(MustConstraint("tag==api"));
  EXPECT_FALSE(p.MatchConstraints({"web"}).first);
  EXPECT_TRUE(p.MatchConstraints({"api"}).first);
}

TEST(DecodeConfiguration, TomlIntoAFreshConfiguration) {
  auto empty = DecodeConfiguration("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Backends.IsNil());
  EXPECT_TRUE(empty->Frontends.IsNil());
  EXPECT_TRUE(empty->TLS.IsNil());

  // Keys in any case, unknown keys ignored, [[tls]] entries read.
  auto c = DecodeConfiguration(R"(
unknown = "ignored"
[Backends.b1.SERVERS.s1]
  url = "http://10.0.0.1:80"
  Weight = 3
  unknownToo = 1
[frontends.f1]
  backend = "b1"
  passhostheader = true
  entryPoints = ["http", "https"]
  [frontends.f1.routes.r1]
    rule = "Host:a.example"
[[tls]]
  entryPoints = ["https"]
  [tls.certificate]
    certFile = "/c.pem"
    keyFile = "/k.pem"
)");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(Json(*c),
            R"({"backends":{"b1":{"servers":{"s1":{"url":"http://10.0.0.1:80","weight":3}}}},)"
            R"("frontends":{"f1":{"entryPoints":["http","https"],"backend":"b1","routes":)"
            R"({"r1":{"rule":"Host:a.example"}},"passHostHeader":true,"priority":0,)"
            R"("basicAuth":null}}})");
  ASSERT_EQ(c->TLS.size(), 1u);
  EXPECT_EQ(c->TLS[0]->Certificate->KeyFile, "/k.pem");
}

TEST(DecodeConfiguration, ErrorsGiveNoConfiguration) {
  const std::string_view bad[] = {
      "[backends.b1.servers.s1]\nweight = \"heavy\"",  // a string where a number is expected
      "[frontends.f1]\nentryPoints = \"http\"",        // a string where a list is expected
      "[frontends.f1]\npassHostHeader = 1",
      "[backends]\n[backends]",  // a table defined twice
      "[frontends.f1\nbackend = \"b\"",
      "backends = 3",
  };
  for (auto text : bad) {
    EXPECT_FALSE(DecodeConfiguration(text)) << text;
  }
  EXPECT_EQ(
      DecodeConfiguration("[backends.b1.servers.s1]\nweight = \"heavy\"").error().Message(),
      "toml: line 2: cannot decode string into field \"backends.b1.servers.s1.weight\" of type "
      "int32");
}

TEST(GetConfiguration, TemplateFileWinsAndItsErrorsAreReturned) {
  BaseProvider p;
  p.Filename = "/nonexistent/korvane/template.tmpl";
  // Even with a stored template at hand there is no fall-back.
  auto missing =
      GetConfiguration(p, "templates/kubernetes.tmpl", {}, tmplreflect::Own(Configuration{}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "open /nonexistent/korvane/template.tmpl: No such file or directory");

  TempFile file("[backends.from-file]\n");
  p.Filename = file.path.string();
  auto c = GetConfiguration(p, "[backends.from-default]", {}, tmpl::Value());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(c->Backends.contains("from-file"));
  EXPECT_FALSE(c->Backends.contains("from-default"));

  // The template is named after the file in its errors.
  TempFile broken("{{ .Missing.Field }");
  p.Filename = broken.path.string();
  auto e = GetConfiguration(p, "", {}, tmpl::Value());
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Message().starts_with("template: " + broken.path.string() + ":1:"))
      << e.error().Message();

  p.Filename = std::filesystem::temp_directory_path().string();
  EXPECT_EQ(GetConfiguration(p, "", {}, tmpl::Value()).error().Message(),
            "read " + p.Filename + ": Is a directory");
}

TEST(GetConfiguration, StoredTemplateOrTheTextItself) {
  BaseProvider p;
  EXPECT_EQ(GetConfiguration(p, "templates/missing.tmpl", {}, tmpl::Value()).error().Message(),
            "Asset templates/missing.tmpl not found");

  // Only the exact lower-case suffix names a stored template; anything else is template text.
  auto text =
      GetConfiguration(p, "[backends.b{{ 1 }}]\n# not a stored name.TMPL", {}, tmpl::Value());
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_TRUE(text->Backends.contains("b1"));
  EXPECT_EQ(GetConfiguration(p, "templates/kubernetes.TMPL", {}, tmpl::Value()).error().Message(),
            "toml: line 1: Error while parsing key-value pair: expected '=', saw '/'");

  Configuration stored;
  stored.Backends["b"] = types::Backend{.LoadBalancer = types::LoadBalancer{.Method = "drr"}};
  auto c = GetConfiguration(p, "templates\\kubernetes.tmpl", {}, tmplreflect::Borrow(stored));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Backends["b"]->LoadBalancer->Method, "drr");
}

TEST(CreateConfiguration, BaseFunctionsAndProviderFunctions) {
  BaseProvider p;
  auto render = [&](std::string_view text, const tmpl::FuncMap& funcs = {}) -> std::string {
    auto c = CreateConfiguration(p, "[frontends.f]\nbackend = \"" + std::string(text) + "\"", funcs,
                                 tmpl::Value());
    if (!c) {
      return "ERROR: " + c.error().Message();
    }
    return c->Frontends["f"]->Backend;
  };
  EXPECT_EQ(render("{{ tolower \"My-APP\" }}"), "my-app");
  EXPECT_EQ(render("{{ normalize \"my_app.v2\" }}"), "my-app-v2");
  EXPECT_EQ(render("{{ range split \",\" \"a,,b\" }}[{{ . }}]{{ end }}"), "[a][][b]");
  EXPECT_EQ(render("{{ \"a.b.c\" | split \".\" | len }}"), "3");
  // The generic library is there; "replace" takes the text last.
  EXPECT_EQ(render("{{ \"x-y-z\" | replace \"-\" \".\" }}"), "x.y.z");

  tmpl::FuncMap own = {
      {"split", tmpl::Func([](std::string a, std::string b) { return b + "|" + a; })},
      {"tolower", tmpl::Func([](std::string_view /*s*/) { return std::string("own"); })},
      {"getName", tmpl::Func([] { return std::string("from-provider"); })},
  };
  EXPECT_EQ(render("{{ split \"1\" \"2\" }} {{ tolower \"X\" }} {{ getName }}", own),
            "2|1 own from-provider");
}

TEST(CreateConfiguration, ParseAndExecutionErrorsGiveNoConfiguration) {
  BaseProvider p;
  auto undefined = CreateConfiguration(p, "{{ undefinedFunction 1 }}", {}, tmpl::Value());
  ASSERT_FALSE(undefined);
  EXPECT_EQ(undefined.error().Message(),
            "template: :1: function \"undefinedFunction\" not defined");

  tmpl::Value data = tmpl::NewMap({{"List", tmpl::Value(std::vector<std::string>{"a"})}});
  auto exec = CreateConfiguration(p, "[backends.b]\n{{ index .List 5 }}", {}, data);
  ASSERT_FALSE(exec);
  EXPECT_TRUE(
      exec.error().Message().starts_with("template: :2:3: executing \"\" at <index .List "
                                         "5>: error calling index: "))
      << exec.error().Message();

  tmpl::FuncMap failing = {{"fail", tmpl::Func([]() -> base::Result<std::string> {
                              return base::Errorf("store down");
                            })}};
  auto funcError = CreateConfiguration(p, "{{ fail }}", failing, tmpl::Value());
  ASSERT_FALSE(funcError);
  EXPECT_EQ(funcError.error().Message(),
            "template: :1:3: executing \"\" at <fail>: error calling fail: store down");
}

TEST(CreateConfiguration, DebugLogMasksKeysAndUsers) {
  constexpr std::string_view kTemplate = R"([frontends.f.auth.basic]
  users = [{{ range .Users }}"{{ . }}",{{ end }}]
[[tls]]
  [tls.certificate]
    certFile = "/c.pem"
    keyFile = """{{ .Key }}"""
)";
  tmpl::Value data = tmpl::NewMap({
      {"Users", tmpl::Value(std::vector<std::string>{"alice:$apr1$secret"})},
      {"Key", "-----BEGIN PRIVATE KEY-----\nMIIEsecret\n-----END PRIVATE KEY-----\n"},
  });
  BaseProvider p;
  {
    RecordLogs logs;
    ASSERT_TRUE(CreateConfiguration(p, kTemplate, {}, data));
    EXPECT_TRUE(logs.Lines().empty());
  }
  p.DebugLogGeneratedTemplate = true;
  RecordLogs logs;
  auto c = CreateConfiguration(p, kTemplate, {}, data);
  ASSERT_TRUE(c) << c.error().Message();
  // The configuration itself keeps the values.
  EXPECT_EQ(c->Frontends["f"]->Auth->Basic->Users[0], "alice:$apr1$secret");
  ASSERT_EQ(logs.Lines().size(), 2u);
  EXPECT_EQ(logs.Lines()[0], "debug:Template content: " + std::string(kTemplate));
  EXPECT_EQ(logs.Lines()[1], R"(debug:Rendering results: [frontends.f.auth.basic]
  users = ["xxxx",]
[[tls]]
  [tls.certificate]
    certFile = "/c.pem"
    keyFile = """xxxx
"""
)");
}

TEST(CreateConfiguration, RendersFromManyThreadsAtOnce) {
  BaseProvider p;
  tmpl::FuncMap funcs = {{"twice", tmpl::Func([](int64_t n) { return n * 2; })}};
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; i++) {
        tmpl::Value data = tmpl::NewMap({{"N", int64_t{t * 100 + i}}});
        auto c =
            CreateConfiguration(p, "[backends.b.servers.s]\nweight = {{ twice .N }}", funcs, data);
        if (c && c->Backends["b"]->Servers["s"].Weight == 2 * (t * 100 + i)) {
          good++;
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(good, 100);
}

}  // namespace
}  // namespace korvane::provider
