// The shared version-2 layout rendered from segment labels: which tables appear, in what order,
// with which keys, and how every value is written.
#include "korvane/provider/layout/layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "korvane/provider/toml_safe.h"
#include "platform/tmpl/library.h"
#include "platform/tmpl/template.h"

namespace korvane::provider::layout {
namespace {

using Labels = std::map<std::string, std::string>;

// One backend and one frontend, both fed by `labels`, through the blocks as a provider would
// call them. `servers` are name -> url pairs.
constexpr std::string_view kDriver = R"(
[backends]
{{- range $name, $b := .Backends }}
{{ template "v2.backend" dict "Name" $name "Labels" $b.Labels "Servers" $b.Servers "Own" $.Own }}
{{- end }}
[frontends]
{{- range $name, $f := .Frontends }}
{{ template "v2.frontend" dict "Name" $name "Labels" $f.Labels "Backend" "backend-web" "Rule" "Host:web" "Route" (print "route-" $name) "ErrorBackendPrefix" "backend-" }}
{{- end }}
)";

base::Result<std::string> Render(const tmpl::Value& data) {
  tmpl::Template t("layout");
  tmpl::FuncMap funcs = tmpl::GenericFunctions();
  funcs.merge(TOMLSafeFunctions());
  funcs.merge(SectionFunctions());
  t.Funcs(funcs);
  std::string text(Blocks());
  text += kDriver;
  if (auto parsed = t.Parse(text); !parsed) {
    return parsed.error();
  }
  return t.Execute(data);
}

tmpl::Value Servers(const std::vector<std::pair<std::string, std::string>>& servers) {
  std::map<std::string, tmpl::Value, std::less<>> items;
  for (const auto& [name, url] : servers) {
    items[name] = tmpl::NewRecord("types.Server", {{"URL", url}, {"Weight", 2}});
  }
  return tmpl::NewMap(std::move(items));
}

tmpl::Value OneOfEach(const Labels& labels, bool own,
                      const std::vector<std::pair<std::string, std::string>>& servers = {}) {
  auto entry = [&](tmpl::Value s) {
    return tmpl::NewMap({{"Labels", tmpl::NewStringMap(labels)}, {"Servers", std::move(s)}});
  };
  return tmpl::NewRecord("data",
                         {{"Backends", tmpl::NewMap({{"backend-web", entry(Servers(servers))}})},
                          {"Frontends", tmpl::NewMap({{"frontend-web", entry(tmpl::Value())}})},
                          {"Own", own}});
}

// The table headers of `toml`, in order.
std::vector<std::string> Tables(const std::string& toml) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < toml.size()) {
    size_t end = toml.find('\n', pos);
    if (end == std::string::npos) {
      end = toml.size();
    }
    std::string line = toml.substr(pos, end - pos);
    line.erase(0, line.find_first_not_of(' '));
    if (line.starts_with("[") && !line.starts_with("[\"")) {
      out.push_back(line);
    }
    pos = end + 1;
  }
  return out;
}

// The position of each of `keys` (as "key =") in `toml`, which must be increasing.
void ExpectKeysInOrder(const std::string& toml, const std::string& table,
                       const std::vector<std::string>& keys) {
  size_t at = toml.find(table + "\n");
  ASSERT_NE(at, std::string::npos) << table;
  for (const auto& key : keys) {
    size_t next = toml.find("\n" + std::string(6, ' ') + key + " = ", at);
    if (next == std::string::npos) {
      next = toml.find(" " + key + " = ", at);
    }
    ASSERT_NE(next, std::string::npos) << table << " " << key << "\n" << toml;
    at = next + 1;
  }
}

const Labels& Everything() {
  static const Labels labels = {
      {"korvane.backend.circuitbreaker.expression", "NetworkErrorRatio() > 0.5"},
      {"korvane.backend.responseForwarding.flushInterval", "10ms"},
      {"korvane.backend.loadbalancer.method", "drr"},
      {"korvane.backend.loadbalancer.stickiness", "true"},
      {"korvane.backend.loadbalancer.stickiness.cookieName", "chocolate"},
      {"korvane.backend.maxconn.amount", "666"},
      {"korvane.backend.maxconn.extractorfunc", "client.ip"},
      {"korvane.backend.healthcheck.path", "/health"},
      {"korvane.backend.healthcheck.port", "880"},
      {"korvane.backend.healthcheck.interval", "6"},
      {"korvane.backend.healthcheck.headers", "Foo:bar || Bar:foo"},
      {"korvane.backend.buffering.maxRequestBodyBytes", "10485760"},
      {"korvane.backend.buffering.retryExpression", "IsNetworkError() && Attempts() <= 2"},
      {"korvane.frontend.priority", "666"},
      {"korvane.frontend.passHostHeader", "false"},
      {"korvane.frontend.passTLSCert", "true"},
      {"korvane.frontend.entryPoints", "http,https"},
      {"korvane.frontend.passTLSClientCert.pem", "true"},
      {"korvane.frontend.passTLSClientCert.infos.notBefore", "true"},
      {"korvane.frontend.passTLSClientCert.infos.subject.commonName", "true"},
      {"korvane.frontend.passTLSClientCert.infos.issuer.country", "true"},
      {"korvane.frontend.auth.headerField", "X-WebAuth-User"},
      {"korvane.frontend.auth.forward.address", "auth.server"},
      {"korvane.frontend.auth.forward.authResponseHeaders", "X-Auth-User"},
      {"korvane.frontend.auth.forward.tls.ca", "ca.crt"},
      {"korvane.frontend.auth.forward.tls.cert", "-----BEGIN CERTIFICATE-----\nMIIB\n"},
      {"korvane.frontend.auth.forward.tls.key", "-----BEGIN EC PRIVATE KEY-----\nMHc\n"},
      {"korvane.frontend.whiteList.sourceRange", "10.10.10.10"},
      {"korvane.frontend.redirect.entryPoint", "https"},
      {"korvane.frontend.errors.foo.status", "404"},
      {"korvane.frontend.errors.foo.backend", "foobar"},
      {"korvane.frontend.errors.foo.query", "foo_query"},
      {"korvane.frontend.errors.bar.status", "500,600"},
      {"korvane.frontend.errors.bar.backend", "foobar"},
      {"korvane.frontend.rateLimit.extractorFunc", "client.ip"},
      {"korvane.frontend.rateLimit.rateSet.foo.period", "6"},
      {"korvane.frontend.rateLimit.rateSet.foo.average", "12"},
      {"korvane.frontend.rateLimit.rateSet.foo.burst", "18"},
      {"korvane.frontend.rateLimit.rateSet.bar.period", "1m"},
      {"korvane.frontend.rateLimit.rateSet.bar.average", "3"},
      {"korvane.frontend.headers.customRequestHeaders", "X-B:b || X-A:a"},
      {"korvane.frontend.headers.customResponseHeaders", "X-C:c"},
      {"korvane.frontend.headers.SSLProxyHeaders", "X-D:d"},
      {"korvane.frontend.headers.allowedHosts", "foo,bar"},
      {"korvane.frontend.headers.SSLRedirect", "true"},
  };
  return labels;
}

TEST(LayoutTest, SectionsTablesAndKeys) {
  struct Case {
    std::string name;
    Labels labels;
    bool own;
    std::vector<std::pair<std::string, std::string>> servers;
    std::vector<std::string> tables;
  };
  const std::string B = R"([backends."backend-web")";
  const std::string F = R"([frontends."frontend-web")";
  const std::vector<Case> cases = {
      {"every section",
       Everything(),
       true,
       {{"server-1", "http://10.0.0.2:80"}, {"server-0", "http://10.0.0.1:80"}},
       {"[backends]",
        B + "]",
        B + ".circuitBreaker]",
        B + ".responseForwarding]",
        B + ".loadBalancer]",
        B + ".loadBalancer.stickiness]",
        B + ".maxConn]",
        B + ".healthCheck]",
        B + ".healthCheck.headers]",
        B + ".buffering]",
        B + R"(.servers."server-0"])",
        B + R"(.servers."server-1"])",
        "[frontends]",
        F + "]",
        F + ".passTLSClientCert]",
        F + ".passTLSClientCert.infos]",
        F + ".passTLSClientCert.infos.subject]",
        F + ".passTLSClientCert.infos.issuer]",
        F + ".auth]",
        F + ".auth.forward]",
        F + ".auth.forward.tls]",
        F + ".whiteList]",
        F + ".redirect]",
        F + ".errors]",
        F + R"(.errors."bar"])",
        F + R"(.errors."foo"])",
        F + ".rateLimit]",
        F + ".rateLimit.rateSet]",
        F + R"(.rateLimit.rateSet."bar"])",
        F + R"(.rateLimit.rateSet."foo"])",
        F + ".headers]",
        F + ".headers.customRequestHeaders]",
        F + ".headers.customResponseHeaders]",
        F + ".headers.SSLProxyHeaders]",
        F + R"(.routes."route-frontend-web"])"}},
      // A backend with neither address nor option is its bare table; a frontend always has its
      // table and its route.
      {"nothing, own table",
       {},
       true,
       {},
       {"[backends]", B + "]", "[frontends]", F + "]", F + R"(.routes."route-frontend-web"])"}},
      {"nothing, no own table",
       {},
       false,
       {},
       {"[backends]", "[frontends]", F + "]", F + R"(.routes."route-frontend-web"])"}},
      {"basic and digest",
       {{"korvane.frontend.auth.basic.users", "a:x,b:y"},
        {"korvane.frontend.auth.basic.removeHeader", "true"}},
       false,
       {},
       {"[backends]", "[frontends]", F + "]", F + ".auth]", F + ".auth.basic]",
        F + R"(.routes."route-frontend-web"])"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Render(OneOfEach(c.labels, c.own, c.servers));
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(Tables(*out), c.tables) << *out;
    BaseProvider p;
    auto decoded = DecodeConfiguration(*out);
    ASSERT_TRUE(decoded) << decoded.error().Message() << "\n" << *out;
  }

  auto out = Render(OneOfEach(Everything(), true, {{"server-0", "http://10.0.0.1:80"}}));
  ASSERT_TRUE(out);
  const std::string& t = *out;
  ExpectKeysInOrder(t, B + ".maxConn]", {"extractorFunc", "amount"});
  ExpectKeysInOrder(t, B + ".healthCheck]", {"scheme", "path", "port", "interval", "hostname"});
  ExpectKeysInOrder(t, F + "]",
                    {"backend", "priority", "passHostHeader", "passTLSCert", "entryPoints"});
  ExpectKeysInOrder(t, F + ".auth.forward]",
                    {"address", "trustForwardHeader", "authResponseHeaders"});
  ExpectKeysInOrder(t, F + ".auth.forward.tls]",
                    {"ca", "caOptional", "cert", "key", "insecureSkipVerify"});
  ExpectKeysInOrder(
      t, F + ".headers]",
      {"SSLRedirect", "SSLHost", "STSSeconds", "ReferrerPolicy", "IsDevelopment", "AllowedHosts"});
  // Bare numbers and booleans, quoted texts, the list form, durations as text, multi-line PEM.
  for (const std::string want :
       {"priority = 666\n", "passHostHeader = false\n", "passTLSCert = true\n",
        R"(entryPoints = ["http","https",])", R"(status = ["500","600",])",
        R"(backend = "backend-foobar")", R"(period = "6s")", R"(period = "1m0s")",
        R"(interval = "6")", "amount = 666\n", R"(url = "http://10.0.0.1:80")", "weight = 2\n",
        "cert = \"\"\"-----BEGIN CERTIFICATE-----\nMIIB\n\"\"\"", R"("X-A" = "a")",
        R"(rule = "Host:web")"}) {
    EXPECT_NE(t.find(want), std::string::npos) << want << "\n" << t;
  }
  EXPECT_LT(t.find(R"("X-A" = "a")"), t.find(R"("X-B" = "b")"));
  // Lists left out when empty.
  EXPECT_EQ(t.find("ForceCase"), std::string::npos);
  EXPECT_EQ(t.find("users ="), std::string::npos);
}

TEST(LayoutTest, MapsInAscendingOrderWhateverTheInputOrder) {
  std::vector<std::pair<std::string, std::string>> servers;
  for (int i = 0; i < 12; ++i) {
    servers.emplace_back("server-" + std::to_string(i), "http://10.0.0." + std::to_string(i));
  }
  auto first = Render(OneOfEach(Everything(), true, servers));
  ASSERT_TRUE(first);
  std::mt19937 rng(7);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(servers.begin(), servers.end(), rng);
    auto again = Render(OneOfEach(Everything(), true, servers));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
  }
  auto tables = Tables(*first);
  std::vector<std::string> serverTables;
  std::copy_if(tables.begin(), tables.end(), std::back_inserter(serverTables),
               [](const std::string& s) { return s.find(".servers.") != std::string::npos; });
  EXPECT_TRUE(std::is_sorted(serverTables.begin(), serverTables.end()));
}

TEST(LayoutTest, ValuesThatWouldBreakTheDocumentFailTheRender) {
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"korvane.backend.circuitbreaker.expression", "a\"\n[frontends.evil]"},
           {"korvane.frontend.redirect.entryPoint", "https\"\npermanent = true"},
           {"korvane.frontend.auth.forward.tls.cert", "x\"\"\"\n[[tls]]"},
           {"korvane.frontend.headers.customRequestHeaders", "X-A:a\"b"}}) {
    SCOPED_TRACE(key);
    Labels labels = {{key, value}, {"korvane.frontend.auth.forward.address", "a"}};
    EXPECT_FALSE(Render(OneOfEach(labels, true)));
  }
}

}  // namespace
}  // namespace korvane::provider::layout
