// Ingresses to configuration, and the configuration through the provider's template.
#include "korvane/provider/kubernetes/ingresses.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "korvane/provider/kubernetes/memory_client_test_util.h"
#include "korvane/provider/kubernetes/provider.h"
#include "korvane/provider/log_recorder_test_util.h"
#include "platform/reflect/json.h"
#include "test/tlsfixture/tls_fixture.h"

namespace korvane::provider::kubernetes {
namespace {

using testutil::EndpointsJSON;
using testutil::IngressJSON;
using testutil::MemoryClient;
using testutil::SecretJSON;
using testutil::ServiceJSON;
using LogRecorder = provider::testutil::RecordLogs;

template <class T>
std::string JSON(const T& v) {
  auto out = reflect::MarshalJSON(v);
  return out ? *out : "marshal error: " + out.error().Message();
}

std::string Logged(const LogRecorder& logs, std::string_view part) {
  for (const auto& l : logs.Lines()) {
    if (l.find(part) != std::string::npos) {
      return l;
    }
  }
  return "";
}

// One rule of one path.
std::string Rule(std::string_view host, std::string_view path, std::string_view service,
                 std::string_view port = "80") {
  return R"({"host":")" + std::string(host) + R"(","http":{"paths":[{"path":")" +
         std::string(path) + R"(","backend":{"serviceName":")" + std::string(service) +
         R"(","servicePort":)" + std::string(port) + "}}]}}";
}

std::string Rules(std::string rules) { return R"({"rules":[)" + rules + "]}"; }

constexpr std::string_view kCert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
constexpr std::string_view kKey = "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n";

// Services and their pods in namespace "ns".
MemoryClient Cluster() {
  MemoryClient c;
  c.Service(ServiceJSON("ns", "web", "{}", R"({"ports":[{"name":"http","port":80}]})"))
      .Endpoints(EndpointsJSON(
          "ns", "web",
          R"([{"addresses":[{"ip":"10.0.0.1","targetRef":{"kind":"Pod","name":"web-1"}}],
               "ports":[{"name":"http","port":8080}]}])"))
      .Service(ServiceJSON("ns", "api", R"({"ingress.kubernetes.io/load-balancer-method":"drr"})",
                           R"({"ports":[{"port":80}]})"))
      .Endpoints(EndpointsJSON("ns", "api", R"([{"addresses":[{"ip":"10.0.0.2"}]}])"))
      .Service(ServiceJSON("ns", "secure", "{}",
                           R"({"ports":[{"name":"https-main","port":8443},{"port":9000}]})"))
      .Endpoints(EndpointsJSON("ns", "secure", R"([{"addresses":[{"ip":"10.0.0.3"}]}])"))
      .Service(ServiceJSON("ns", "ext", "{}",
                           R"({"type":"ExternalName","externalName":"example.org",
                               "ports":[{"port":80},{"port":8080}]})"))
      .Service(ServiceJSON("ns", "v6", "{}", R"({"ports":[{"port":80}]})"))
      .Endpoints(EndpointsJSON("ns", "v6", R"([{"addresses":[{"ip":"fd00::1"}]}])"))
      .Service(ServiceJSON("ns", "lonely", "{}", R"({"ports":[{"port":80}]})"))
      .Service(ServiceJSON("ns", "idle", "{}", R"({"ports":[{"port":80}]})"))
      .Endpoints(EndpointsJSON("ns", "idle", "[]"))
      .Secret(SecretJSON("ns", "tls",
                         {{"tls.crt", std::string(kCert)}, {"tls.key", std::string(kKey)}}))
      .Secret(SecretJSON("ns", "nokeys", {{"ca.crt", "x"}}));
  return c;
}

struct IngressCase {
  std::string name;
  std::vector<std::string> ingresses;  // JSON texts
  std::string want;                    // the configuration's JSON
  std::string log;                     // a line that must be logged, when set
  std::string ingressClass;
};

// What each case's backends and frontends hold for one path of Service "web" under a.com/x.
constexpr std::string_view kWebBackend =
    R"("a.com/x":{"servers":{"web-1":{"url":"http://10.0.0.1:8080","weight":1}},"loadBalancer":{"method":"wrr"}})";

TEST(LoadIngresses, EdgeCases) {
  const std::vector<IngressCase> cases = {
      {"a class of another controller is ignored; empty and korvane are taken",
       {IngressJSON("ns", "n", R"({"kubernetes.io/ingress.class":"nginx"})",
                    Rules(Rule("n.com", "/x", "web"))),
        IngressJSON("ns", "k", R"({"kubernetes.io/ingress.class":"korvane"})",
                    Rules(Rule("a.com", "/x", "web")))},
       R"({"backends":{)" + std::string(kWebBackend) +
           R"(},"frontends":{"a.com/x":{"backend":"a.com/x","routes":{"/x":{"rule":"PathPrefix:/x"},"a.com":{"rule":"Host:a.com"}},"passHostHeader":true,"priority":0,"basicAuth":null}}})"},
      {"the controller's own class",
       {IngressJSON("ns", "n", R"({"kubernetes.io/ingress.class":"nginx"})",
                    Rules(Rule("", "", "web"))),
        IngressJSON("ns", "k", "{}", Rules(Rule("k.com", "", "web")))},
       R"({"backends":{"web":{"servers":{"web-1":{"url":"http://10.0.0.1:8080","weight":1}},"loadBalancer":{"method":"wrr"}}},)"
       R"("frontends":{"web":{"backend":"web","routes":{"/":{"rule":"PathPrefix:/"}},"passHostHeader":true,"priority":0,"basicAuth":null}}})",
       "",
       "nginx"},
      {"a wildcard host without a path",
       {IngressJSON("ns", "w", "{}", Rules(Rule("*.example.com", "", "api")))},
       R"({"backends":{"*.example.com":{"servers":{"http://10.0.0.2:80":{"url":"http://10.0.0.2:80","weight":1}},"loadBalancer":{"method":"drr"}}},)"
       R"("frontends":{"*.example.com":{"backend":"*.example.com","routes":{"*.example.com":{"rule":"HostRegexp:{subdomain:[A-Za-z0-9-_]+}.example.com"}},"passHostHeader":true,"priority":0,"basicAuth":null}}})"},
      {"strip with a rewrite target, entry points and priority in the name",
       {IngressJSON(
           "ns", "s",
           R"({"ingress.kubernetes.io/rule-type":"PathPrefixStrip","ingress.kubernetes.io/rewrite-target":"/v2/",
                        "ingress.kubernetes.io/frontend-entry-points":"http,https","ingress.kubernetes.io/priority":"10",
                        "ingress.kubernetes.io/preserve-host":"false"})",
           Rules(Rule("a.com", "/api", "api")))},
       R"({"backends":{"10-http-https_a.com/api":{"servers":{"http://10.0.0.2:80":{"url":"http://10.0.0.2:80","weight":1}},"loadBalancer":{"method":"drr"}}},)"
       R"("frontends":{"10-http-https_a.com/api":{"entryPoints":["http","https"],"backend":"10-http-https_a.com/api","routes":{"/api":{"rule":"PathPrefixStrip:/api;ReplacePathRegex: ^/api(.*) /v2$1"},"a.com":{"rule":"Host:a.com"}},"priority":10,"basicAuth":null}}})"},
      {"ReplacePath with a rewrite target fails the path; its backend stays",
       {IngressJSON(
           "ns", "r",
           R"({"ingress.kubernetes.io/rule-type":"ReplacePath","ingress.kubernetes.io/rewrite-target":"/v2"})",
           Rules(Rule("a.com", "/x", "web")))},
       R"({"backends":{"a.com/x":{"loadBalancer":{"method":"wrr"}}}})",
       R"(error:Failed to get rule for ingress ns/r: rewrite-target must not be used together with annotation "ingress.kubernetes.io/rule-type")"},
      {"a request modifier",
       {IngressJSON("ns", "m", R"({"ingress.kubernetes.io/request-modifier":"AddPrefix: /foo"})",
                    Rules(Rule("", "/x", "web")))},
       R"({"backends":{"/x":{"servers":{"web-1":{"url":"http://10.0.0.1:8080","weight":1}},"loadBalancer":{"method":"wrr"}}},)"
       R"("frontends":{"/x":{"backend":"/x","routes":{"/x":{"rule":"PathPrefix:/x;AddPrefix:/foo"}},"passHostHeader":true,"priority":0,"basicAuth":null}}})"},
      {"two Services under one host and path share the backend",
       {IngressJSON("ns", "two", "{}",
                    Rules(Rule("a.com", "/x", "web") + "," + Rule("a.com", "/x", "api")))},
       R"({"backends":{"a.com/x":{"servers":{"http://10.0.0.2:80":{"url":"http://10.0.0.2:80","weight":1},"web-1":{"url":"http://10.0.0.1:8080","weight":1}},"loadBalancer":{"method":"drr"}}},)"
       R"("frontends":{"a.com/x":{"backend":"a.com/x","routes":{"/x":{"rule":"PathPrefix:/x"},"a.com":{"rule":"Host:a.com"}},"passHostHeader":true,"priority":0,"basicAuth":null}}})"},
      {"a port named https, by name",
       {IngressJSON("ns", "h", "{}", Rules(Rule("h.com", "", "secure", R"("https-main")")))},
       R"({"backends":{"h.com":{"servers":{"https://10.0.0.3:8443":{"url":"https://10.0.0.3:8443","weight":1}},"loadBalancer":{"method":"wrr"}}},)"
       R"("frontends":{"h.com":{"backend":"h.com","routes":{"h.com":{"rule":"Host:h.com"}},"passHostHeader":true,"priority":0,"basicAuth":null}}})"},
      {"the protocol annotation: h2c",
       {IngressJSON("ns", "h", R"({"ingress.kubernetes.io/protocol":"h2c"})",
                    Rules(Rule("h.com", "", "secure", "8443")))},
       R"({"backends":{"h.com":{"servers":{"h2c://10.0.0.3:8443":{"url":"h2c://10.0.0.3:8443","weight":1}},"loadBalancer":{"method":"wrr"}}},)"
       R"("frontends":{"h.com":{"backend":"h.com","routes":{"h.com":{"rule":"Host:h.com"}},"passHostHeader":true,"priority":0,"basicAuth":null}}})"},
      {"the protocol annotation: ftp skips the port",
       {IngressJSON("ns", "h", R"({"ingress.kubernetes.io/protocol":"ftp"})",
                    Rules(Rule("h.com", "", "secure", "8443")))},
       R"({"backends":{"h.com":{"loadBalancer":{"method":"wrr"}}},)"
       R"("frontends":{"h.com":{"backend":"h.com","routes":{"h.com":{"rule":"Host:h.com"}},"passHostHeader":true,"priority":0,"basicAuth":null}}})",
       "error:Invalid protocol ingress.kubernetes.io/protocol/ns specified for Ingress h - "
       "skipping"},
      {"ExternalName on 80 and 8080",
       {IngressJSON("ns", "e", "{}",
                    Rules(Rule("e.com", "/a", "ext") + "," + Rule("e.com", "/b", "ext", "8080")))},
       R"({"backends":{"e.com/a":{"servers":{"http://example.org":{"url":"http://example.org","weight":1}},"loadBalancer":{"method":"wrr"}},)"
       R"("e.com/b":{"servers":{"http://example.org:8080":{"url":"http://example.org:8080","weight":1}},"loadBalancer":{"method":"wrr"}}},)"
       R"("frontends":{"e.com/a":{"backend":"e.com/a","routes":{"/a":{"rule":"PathPrefix:/a"},"e.com":{"rule":"Host:e.com"}},"passHostHeader":true,"priority":0,"basicAuth":null},)"
       R"("e.com/b":{"backend":"e.com/b","routes":{"/b":{"rule":"PathPrefix:/b"},"e.com":{"rule":"Host:e.com"}},"passHostHeader":true,"priority":0,"basicAuth":null}}})"},
      {"an IPv6 endpoint",
       {IngressJSON("ns", "v", "{}", Rules(Rule("v.com", "", "v6")))},
       R"({"backends":{"v.com":{"servers":{"http://[fd00::1]:80":{"url":"http://[fd00::1]:80","weight":1}},"loadBalancer":{"method":"wrr"}}},)"
       R"("frontends":{"v.com":{"backend":"v.com","routes":{"v.com":{"rule":"Host:v.com"}},"passHostHeader":true,"priority":0,"basicAuth":null}}})"},
      {"missing and empty Endpoints give no servers; a missing Service no frontend",
       {IngressJSON("ns", "m", "{}",
                    Rules(Rule("m.com", "/a", "lonely") + "," + Rule("m.com", "/b", "idle") + "," +
                          Rule("m.com", "/c", "gone")))},
       R"({"backends":{"m.com/a":{"loadBalancer":{"method":"wrr"}},"m.com/b":{"loadBalancer":{"method":"wrr"}},"m.com/c":{"loadBalancer":{"method":"wrr"}}},)"
       R"("frontends":{"m.com/a":{"backend":"m.com/a","routes":{"/a":{"rule":"PathPrefix:/a"},"m.com":{"rule":"Host:m.com"}},"passHostHeader":true,"priority":0,"basicAuth":null},)"
       R"("m.com/b":{"backend":"m.com/b","routes":{"/b":{"rule":"PathPrefix:/b"},"m.com":{"rule":"Host:m.com"}},"passHostHeader":true,"priority":0,"basicAuth":null}}})",
       "error:Service not found for ns/gone"},
      {"a host that would break the template is refused",
       {IngressJSON("ns", "q", "{}", Rules(Rule(R"(a.com\"x)", "", "web")))},
       "{}",
       R"(error:failed to validate host "a.com\"x" for ingress ns/q: invalid syntax)"},
      {"a second default backend is refused",
       {IngressJSON("ns", "d1", "{}", R"({"backend":{"serviceName":"web","servicePort":"http"}})"),
        IngressJSON("ns", "d2", "{}", R"({"backend":{"serviceName":"api","servicePort":80}})")},
       R"({"backends":{"global-default-backend":{"servers":{"web-1":{"url":"http://10.0.0.1:8080","weight":1}},"loadBalancer":{"method":"wrr"}}},)"
       R"("frontends":{"global-default-frontend":{"backend":"global-default-backend","routes":{"/":{"rule":"PathPrefix:/"}},"passHostHeader":true,"priority":0,"basicAuth":null}}})",
       "error:Error creating global backend for ingress ns/d2: duplicate frontend: "
       "global-default-frontend"},
      {"a realm refused on a later path keeps the backend an earlier path built",
       {IngressJSON("ns", "ok", "{}", Rules(Rule("a.com", "/x", "web"))),
        IngressJSON("ns", "realm", R"({"ingress.kubernetes.io/auth-realm":"other"})",
                    Rules(Rule("a.com", "/x", "api") + "," + Rule("b.com", "", "api")))},
       R"({"backends":{)" + std::string(kWebBackend) +
           R"(},"frontends":{"a.com/x":{"backend":"a.com/x","routes":{"/x":{"rule":"PathPrefix:/x"},"a.com":{"rule":"Host:a.com"}},"passHostHeader":true,"priority":0,"basicAuth":null}}})",
       R"(error:Value for annotation "ingress.kubernetes.io/auth-realm" on ingress ns/realm invalid: no realm customization supported)"},
      {"an authentication that cannot be read skips the path",
       {IngressJSON("ns", "auth", R"({"ingress.kubernetes.io/auth-type":"basic"})",
                    Rules(Rule("a.com", "/x", "web")))},
       R"({"backends":{"a.com/x":{"loadBalancer":{"method":"wrr"}}}})",
       "error:Failed to retrieve auth configuration for ingress ns/auth: auth-secret annotation "
       "ingress.kubernetes.io/auth-secret must be set"},
      {"a rule without http",
       {IngressJSON("ns", "nohttp", "{}", R"({"rules":[{"host":"a.com"}]})")},
       "{}",
       "warning:Error in ingress: HTTP is nil"},
      {"service weights",
       {IngressJSON("ns", "wt", R"({"ingress.kubernetes.io/service-weights":"web: 25%"})",
                    R"({"rules":[{"host":"a.com","http":{"paths":[
                        {"path":"/x","backend":{"serviceName":"web","servicePort":80}},
                        {"path":"/x","backend":{"serviceName":"api","servicePort":80}}]}}]})")},
       R"({"backends":{"a.com/x":{"servers":{"http://10.0.0.2:80":{"url":"http://10.0.0.2:80","weight":75000},"web-1":{"url":"http://10.0.0.1:8080","weight":25000}},"loadBalancer":{"method":"drr"}}},)"
       R"("frontends":{"a.com/x":{"backend":"a.com/x","routes":{"/x":{"rule":"PathPrefix:/x"},"a.com":{"rule":"Host:a.com"}},"passHostHeader":true,"priority":0,"basicAuth":null}}})",
       "debug:Created custom weight allocator for ns/wt: [api: 75.000% web: 25.000%]"},
      {"weights that do not add up skip the Ingress",
       {IngressJSON("ns", "wt", R"({"ingress.kubernetes.io/service-weights":"web: 25%"})",
                    Rules(Rule("a.com", "/x", "web")))},
       "{}",
       "error:failed to create fractional weight allocator for ingress ns/wt: the sum of "
       "weights(25.000%) in the path a.com/x must be 100% when no omitted fractional service "
       "left"},
  };
  for (const auto& c : cases) {
    MemoryClient client = Cluster();
    for (const auto& in : c.ingresses) {
      client.Ingress(in);
    }
    Provider p;
    p.IngressClass = c.ingressClass;
    LogRecorder logs;
    auto got = p.loadIngresses(client);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(JSON(*got), c.want) << c.name;
    if (!c.log.empty()) {
      EXPECT_NE(Logged(logs, c.log), "") << c.name << ": no line " << c.log;
    }
  }
}

TEST(LoadIngresses, Certificates) {
  MemoryClient client = Cluster();
  client
      .Ingress(IngressJSON("ns", "a", R"({"ingress.kubernetes.io/frontend-entry-points":"https"})",
                           R"({"tls":[{"secretName":"tls"},{"hosts":["x"]}]})"))
      .Ingress(IngressJSON("ns", "b",
                           R"({"ingress.kubernetes.io/frontend-entry-points":"internal,https"})",
                           R"({"tls":[{"secretName":"tls"}]})"))
      .Ingress(IngressJSON(
          "ns", "c", "{}",
          R"({"tls":[{"secretName":"nokeys"}],"rules":[)" + Rule("c.com", "", "web") + "]}"));
  Provider p;
  LogRecorder logs;
  auto got = p.loadIngresses(client);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->TLS.size(), 1u);
  EXPECT_EQ(got->TLS[0]->EntryPoints, (reflect::List<std::string>{"https", "internal"}));
  EXPECT_EQ(got->TLS[0]->Certificate->CertFile, kCert);
  EXPECT_EQ(got->TLS[0]->Certificate->KeyFile, kKey);
  EXPECT_TRUE(got->Frontends.empty()) << "the Ingress with the bad Secret is skipped";
  EXPECT_NE(Logged(logs,
                   "error:Error configuring TLS for ingress ns/c: secret ns/nokeys is "
                   "missing the following TLS data entries: tls.crt, tls.key"),
            "");
  EXPECT_NE(Logged(logs,
                   "debug:Skipping TLS sub-section for ingress ns/a: No secret name "
                   "provided"),
            "");
}

TEST(LoadIngresses, OnlyUnreadableServicesAndEndpointsFailTheBuild) {
  for (const char* failing : {"ns/web", "ns/api"}) {
    MemoryClient client = Cluster();
    client.Ingress(IngressJSON("ns", "a", "{}", Rules(Rule("a.com", "/x", "web"))))
        .Ingress(IngressJSON("ns", "b", "{}", Rules(Rule("b.com", "/x", "api"))))
        .Fail(failing);
    Provider p;
    LogRecorder logs;
    auto got = p.loadIngresses(client);
    ASSERT_FALSE(got) << failing;
  }
  // The default backend's failures are its own.
  MemoryClient client = Cluster();
  client.Ingress(
      IngressJSON("ns", "d", "{}", R"({"backend":{"serviceName":"idle","servicePort":80}})"));
  Provider p;
  LogRecorder logs;
  auto got = p.loadIngresses(client);
  ASSERT_TRUE(got);
  EXPECT_EQ(JSON(*got),
            R"({"backends":{"global-default-backend":{"loadBalancer":{"method":"wrr"}}}})");
  EXPECT_NE(Logged(logs, "endpoints not available for ns/idle"), "");
}

TEST(RuleForPath, TypesRewritesAndModifiers) {
  struct Case {
    std::string annotations;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"{}", "", ""},
      {"{}", "/a", "PathPrefix:/a"},
      {R"({"ingress.kubernetes.io/rule-type":"Path"})", "/a", "Path:/a"},
      {R"({"ingress.kubernetes.io/rule-type":"ReplacePath"})", "/a", "ReplacePath:/a"},
      {R"({"ingress.kubernetes.io/rule-type":"AddPrefix"})", "/a",
       R"(error: cannot use non-matcher rule: "AddPrefix")"},
      {R"({"ingress.kubernetes.io/rewrite-target":"/"})", "/a",
       "PathPrefix:/a;ReplacePathRegex: ^/a(.*) $1"},
      {R"({"ingress.kubernetes.io/request-modifier":"ReplacePathRegex: ^/a/(.*) /b/$1"})", "/a",
       "PathPrefix:/a;ReplacePathRegex:^/a/(.*) /b/$1"},
      {R"({"ingress.kubernetes.io/request-modifier":"AddPrefix"})", "/a",
       R"(error: rule "AddPrefix" is missing type or value)"},
      {R"({"ingress.kubernetes.io/request-modifier":" :"})", "/a", R"(error: rule " :" is empty)"},
      {R"({"ingress.kubernetes.io/request-modifier":" : /x"})", "/a",
       "error: cannot use empty rule"},
      {R"({"ingress.kubernetes.io/request-modifier":"Path: /x"})", "/a",
       R"(error: cannot use non-modifier rule: "Path")"},
      {R"({"ingress.kubernetes.io/rule-type":"ReplacePath","ingress.kubernetes.io/request-modifier":"AddPrefix:/x"})",
       "/a",
       "error: cannot use 'ingress.kubernetes.io/rule-type: ReplacePath' and "
       "'ingress.kubernetes.io/request-modifier: AddPrefix', as this leads to rule duplication, "
       "and unintended behavior"},
  };
  for (const auto& c : cases) {
    auto in = k8s::DecodeIngress(IngressJSON("ns", "i", c.annotations, "{}"));
    ASSERT_TRUE(in);
    k8s::HTTPIngressPath path;
    path.Path = c.path;
    auto got = getRuleForPath(path, *in);
    EXPECT_EQ(got ? *got : "error: " + got.error().Message(), c.want) << c.annotations;
  }
}

TEST(Ports, ServiceAndEndpointPorts) {
  auto named = [](std::string s) { return k8s::IntOrString{true, 0, std::move(s)}; };
  auto number = [](int32_t n) { return k8s::IntOrString{false, n, ""}; };
  k8s::ServicePort http{"http", "TCP", 80};
  EXPECT_TRUE(equalPorts(http, number(80)));
  EXPECT_TRUE(equalPorts(http, named("http")));
  EXPECT_TRUE(equalPorts(http, named("80")));
  EXPECT_FALSE(equalPorts(http, named("https")));
  EXPECT_FALSE(equalPorts(k8s::ServicePort{"", "TCP", 81}, named("")));
  EXPECT_EQ(endpointPortNumber(http, {}), 80);
  EXPECT_EQ(endpointPortNumber(http, {{"metrics", 9090}, {"http", 8080}}), 8080);
  EXPECT_EQ(endpointPortNumber(http, {{"metrics", 9090}}), 0);
  EXPECT_EQ(mergeEntryPoint({"b", "c"}, "a"), (reflect::List<std::string>{"a", "b", "c"}));
  EXPECT_EQ(mergeEntryPoint({"b"}, "b"), (reflect::List<std::string>{"b"}));
}

// The template: what a built configuration comes back as.
types::Configuration Built(std::string_view frontendExtras) {
  types::Configuration c;
  auto st = reflect::UnmarshalJSON(
      R"({"backends":{"empty":{"loadBalancer":{"method":"wrr"}}},"frontends":{"f":{"backend":"empty",)" +
          std::string(frontendExtras) + R"("routes":{"/":{"rule":"PathPrefix:/"}}}}})",
      c);
  EXPECT_TRUE(st) << st.error().Message();
  return c;
}

TEST(LoadConfig, RoundTripsThroughTheTemplate) {
  struct Case {
    std::string name;
    std::string frontend;
    std::string want;  // the frontend "f" after the round trip
  };
  const Case cases[] = {
      {"no entry points", "",
       R"({"backend":"empty","routes":{"/":{"rule":"PathPrefix:/"}},"priority":0,"basicAuth":null})"},
      {"both client-certificate info tables",
       R"("passTLSClientCert":{"pem":false,"infos":{"sans":true,"subject":{"commonName":true},"issuer":{"country":true,"serialNumber":true}}},)",
       R"({"backend":"empty","routes":{"/":{"rule":"PathPrefix:/"}},"passTLSClientCert":{"pem":false,"infos":{"notAfter":false,"notBefore":false,"sans":true,)"
       R"("subject":{"country":false,"province":false,"locality":false,"organization":false,"commonName":true,"serialNumber":false,"domainComponent":false},)"
       R"("issuer":{"country":true,"province":false,"locality":false,"organization":false,"commonName":false,"serialNumber":true,"domainComponent":false}}},"priority":0,"basicAuth":null})"},
  };
  for (const auto& c : cases) {
    Provider p;
    auto got = p.loadConfig(Built(c.frontend));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(JSON(got->Backends), R"({"empty":{"loadBalancer":{"method":"wrr"}}})") << c.name;
    EXPECT_EQ(JSON(got->Frontends["f"]), c.want) << c.name;
  }
}

TEST(LoadConfig, ForwardAuthenticationKeepsItsPEMTextsAndTheDebugLinesMaskTheKey) {
  types::Configuration c = Built("");
  types::Forward forward;
  forward.Address = "https://auth";
  forward.TLS = types::ClientTLS{.Cert = std::string(kCert), .Key = std::string(kKey)};
  c.Frontends["f"]->Auth = types::Auth{.Forward = forward};
  tls::Configuration entry;
  entry.EntryPoints = {"https"};
  entry.Certificate = tls::Certificate{std::string(kCert), std::string(kKey)};
  c.TLS.push_back(entry);
  Provider p;
  p.DebugLogGeneratedTemplate = true;
  LogRecorder logs;
  auto got = p.loadConfig(c);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Frontends["f"]->Auth->Forward->TLS->Cert, kCert);
  EXPECT_EQ(got->Frontends["f"]->Auth->Forward->TLS->Key, kKey);
  EXPECT_EQ(got->TLS, c.TLS);
  EXPECT_NE(Logged(logs, "Rendering results: "), "");
  for (const auto& l : logs.Lines()) {
    EXPECT_EQ(l.find("MIIE"), std::string::npos) << l;
  }
}

TEST(LoadConfig, AValueThatWouldAddATableFailsTheRender) {
  MemoryClient client = Cluster();
  client.Ingress(IngressJSON(
      "ns", "evil",
      R"({"ingress.kubernetes.io/custom-request-headers":"X-A:v\"\n[backends.evil.servers.s]\nurl = \"http://evil"})",
      Rules(Rule("a.com", "/x", "web"))));
  Provider p;
  auto built = p.loadIngresses(client);
  ASSERT_TRUE(built);
  LogRecorder logs;
  EXPECT_FALSE(p.loadConfig(*built));
  ASSERT_FALSE(logs.Lines().empty());
  EXPECT_TRUE(logs.Lines().back().starts_with("error:")) << logs.Lines().back();
}

TEST(LoadConfig, AFileReplacesTheStoredTemplate) {
  auto dir = std::filesystem::temp_directory_path() / "korvane-k8s-template";
  std::filesystem::create_directories(dir);
  auto file = dir / "mine.tmpl";
  std::ofstream(file) << "[backends]\n{{ range $name, $b := .Backends }}[backends.\"{{ $name "
                         "}}-mine\".loadBalancer]\nmethod = \"drr\"\n{{ end }}";
  Provider p;
  p.Filename = file.string();
  auto got = p.loadConfig(Built(""));
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(got);
  EXPECT_EQ(JSON(*got), R"({"backends":{"empty-mine":{"loadBalancer":{"method":"drr"}}}})");
}

// A tenant who can write a Secret must not make the proxy read a file of the node: a Secret's
// texts are certificates and keys, never file names, after the template's round trip too.
TEST(LoadConfig, SecretTextsThatNameFilesAreReadAsText) {
  auto dir =
      std::filesystem::temp_directory_path() / ("korvane-k8s-secret-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};
  auto pem = test::tlsfixture::MakeCertificate({"node.test"});
  std::string certFile = (dir / "cert.pem").string(), keyFile = (dir / "key.pem").string();
  std::ofstream(certFile) << pem.Cert;
  std::ofstream(keyFile) << pem.Key;
  // The same names in the static configuration stay files.
  tls::EntryPointCertificates certs;
  ASSERT_TRUE((tls::Certificate{certFile, keyFile}).AppendCertificate(certs, "https"));
  ASSERT_TRUE((types::ClientTLS{.Cert = certFile, .Key = keyFile}).CreateTLSConfig());

  MemoryClient client = Cluster();
  // A line break after the template's opening quotes is dropped when the text is read back.
  client.Secret(SecretJSON("ns", "files", {{"tls.crt", certFile}, {"tls.key", keyFile}}))
      .Secret(
          SecretJSON("ns", "lined", {{"tls.crt", "\n" + certFile}, {"tls.key", "\n" + keyFile}}))
      .Ingress(IngressJSON(
          "ns", "a",
          R"({"ingress.kubernetes.io/auth-type":"forward","ingress.kubernetes.io/auth-url":"https://auth",
              "ingress.kubernetes.io/auth-tls-secret":"lined"})",
          R"({"tls":[{"secretName":"files"}],"rules":[)" + Rule("a.com", "/x", "web") + "]}"));
  Provider p;
  auto built = p.loadIngresses(client);
  ASSERT_TRUE(built) << built.error().Message();
  auto got = p.loadConfig(*built);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->TLS.size(), 1u);
  certs.clear();
  auto filed = got->TLS[0]->Certificate->AppendCertificate(certs, "https");
  ASSERT_FALSE(filed);
  EXPECT_TRUE(filed.error().Message().starts_with("unable to generate TLS certificate"))
      << filed.error().Message();
  ASSERT_TRUE(got->Frontends["a.com/x"] && got->Frontends["a.com/x"]->Auth);
  auto forward = got->Frontends["a.com/x"]->Auth->Forward->TLS->CreateTLSConfig();
  ASSERT_FALSE(forward);
  EXPECT_TRUE(forward.error().Message().starts_with("failed to load TLS keypair"))
      << forward.error().Message();
}

}  // namespace
}  // namespace korvane::provider::kubernetes
