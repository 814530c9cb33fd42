// The stored templates rendered through the provider pipeline and read back.
#include <gtest/gtest.h>

#include "korvane/provider/base_provider.h"
#include "korvane/provider/provider.h"
#include "platform/reflect/json.h"
#include "platform/tmplreflect/tmplreflect.h"

namespace korvane::provider {
namespace {

using namespace korvane::types;

constexpr std::string_view kCert =
    "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQ\nZmFrZQ==\n-----END CERTIFICATE-----\n";
constexpr std::string_view kKey =
    "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIDk\nZmFrZQ==\n-----END EC PRIVATE KEY-----\n";

TLSCLientCertificateDNInfos DN(bool country, bool commonName) {
  TLSCLientCertificateDNInfos dn;
  dn.Country = country;
  dn.CommonName = commonName;
  return dn;
}

// Every section the template writes, with lists present where the template always writes them.
Configuration Golden() {
  Configuration c;

  Backend full;
  full.Servers["server-1"] = Server{"http://10.0.0.1:8080", 1};
  full.Servers["server-2"] = Server{"http://10.0.0.2:8080", 2};
  full.CircuitBreaker = CircuitBreaker{"NetworkErrorRatio() > 0.5"};
  full.ResponseForwarding = ResponseForwarding{"100ms"};
  full.LoadBalancer = LoadBalancer{"drr", true, Stickiness{"session"}};
  full.MaxConn = MaxConn{10, "request.host"};
  full.Buffering = Buffering{1, 2, 3, 4, "IsNetworkError() && Attempts() <= 2"};
  c.Backends["ns/full:80"] = full;
  // A backend without servers still gets its table and its load balancer.
  c.Backends["empty"] = Backend{.LoadBalancer = LoadBalancer{.Method = "wrr"}};

  Frontend f;
  f.EntryPoints = {"http", "https"};
  f.Backend = "ns/full:80";
  f.Routes["/api"] = Route{"PathPrefix:/api"};
  f.Routes["host"] = Route{"Host:app.example.com"};
  f.PassHostHeader = true;
  f.PassTLSCert = true;
  f.Priority = 42;
  f.WhiteList = WhiteList{{"10.0.0.0/8", "192.168.1.1"}, true};
  f.Redirect = Redirect{"https", "", "", true};
  ErrorPage page;
  page.Status = {"500-599", "404"};
  page.Backend = "errors";
  page.Query = "/{status}.html";
  f.Errors["page"] = page;
  RateLimit rl;
  rl.ExtractorFunc = "client.ip";
  rl.RateSet["burst"] = Rate{std::chrono::seconds(10), 100, 200};
  rl.RateSet["slow"] = Rate{std::chrono::minutes(1), 5, 10};
  f.RateLimit = rl;
  TLSClientHeaders tc;
  tc.PEM = true;
  tc.Infos = TLSClientCertificateInfos{true, false, true, DN(false, true), DN(true, false)};
  f.PassTLSClientCert = tc;
  Headers h;
  h.CustomRequestHeaders["X-Custom"] = "value with spaces";
  h.CustomResponseHeaders["X-Served-By"] = "korvane";
  h.SSLProxyHeaders["X-Forwarded-Proto"] = "https";
  h.AllowedHosts = {"app.example.com"};
  h.HostsProxyHeaders = {"X-Forwarded-Host"};
  h.ForceCase = {"X-UPPER"};
  h.SSLRedirect = true;
  h.SSLHost = "secure.example.com";
  h.STSSeconds = 31536000;
  h.STSIncludeSubdomains = true;
  h.FrameDeny = true;
  h.CustomFrameOptionsValue = "SAMEORIGIN";
  h.BrowserXSSFilter = true;
  h.ContentSecurityPolicy = "default-src 'self'";
  h.ReferrerPolicy = "no-referrer";
  f.Headers = h;
  Auth auth;
  auth.HeaderField = "X-User";
  Forward fw;
  fw.Address = "https://auth.example.com/check";
  fw.AuthResponseHeaders = {"X-Auth-User"};
  fw.TrustForwardHeader = true;
  ClientTLS ct;
  ct.Cert = std::string(kCert);
  ct.Key = std::string(kKey);
  ct.InsecureSkipVerify = true;
  fw.TLS = ct;
  auth.Forward = fw;
  f.Auth = auth;
  c.Frontends["ns/full"] = f;

  Frontend basic;
  basic.Backend = "empty";
  basic.EntryPoints.MakeEmpty();  // written as an empty list
  Auth ba;
  Basic b;
  b.Users = {"alice:$apr1$H6uskkkW$IgXLP6ewTrSuBkTrqE8wj/"};
  b.RemoveHeader = true;
  ba.Basic = b;
  Digest d;
  d.Users = {"bob:korvane:a2688e031edb4be6a3797f3882655c05"};
  ba.Digest = d;
  basic.Auth = ba;
  c.Frontends["basic"] = basic;

  tls::Configuration entry;
  entry.EntryPoints = {"https"};
  entry.Certificate = tls::Certificate{std::string(kCert), std::string(kKey)};
  c.TLS.push_back(entry);
  tls::Configuration second;
  second.EntryPoints.MakeEmpty();
  second.Certificate = tls::Certificate{"/certs/b.pem", "/certs/b.key"};
  c.TLS.push_back(second);
  return c;
}

TEST(KubernetesTemplate, RendersTomlThatDecodesToTheSameConfiguration) {
  const Configuration golden = Golden();
  BaseProvider p;
  auto c = GetConfiguration(p, "templates/kubernetes.tmpl", {}, tmplreflect::Borrow(golden));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(*reflect::MarshalJSON(*c), *reflect::MarshalJSON(golden));
  EXPECT_EQ(c->TLS, golden.TLS);
  EXPECT_EQ(*c, golden);
}

TEST(KubernetesTemplate, EmptyConfiguration) {
  BaseProvider p;
  auto c = GetConfiguration(p, "templates/kubernetes.tmpl", {}, tmplreflect::Own(Configuration{}));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(c->Backends.empty());
  EXPECT_TRUE(c->Frontends.empty());
  EXPECT_TRUE(c->TLS.empty());
}

// The registry as the Eureka provider hands it to its template, with stand-ins for the
// provider's four functions.
TEST(EurekaTemplate, OneBackendAndFrontendPerApplication) {
  auto instance = [](std::string ip, int64_t port, int64_t weight) {
    return tmpl::NewRecord("*eureka.InstanceInfo",
                           {{"IpAddr", ip}, {"Port", port}, {"Weight", weight}});
  };
  auto app = [](std::string name, tmpl::List instances) {
    return tmpl::NewRecord("*eureka.Application",
                           {{"Name", name}, {"Instances", tmpl::Value(std::move(instances))}});
  };
  tmpl::Value data = tmpl::NewRecord(
      "eureka.data",
      {{"Applications", tmpl::Value(tmpl::List{app("MY-APP", {instance("10.0.0.5", 8080, 1)}),
                                               app("other", {instance("10.0.0.6", 80, 1),
                                                             instance("10.0.0.7", 81, 3)}),
                                               app("idle", {})})}});
  auto field = [](const tmpl::ObjectPtr& o, std::string_view name) { return *o->Field(name); };
  tmpl::FuncMap funcs = {
      {"getPort", tmpl::Func([&](tmpl::ObjectPtr i) { return field(i, "Port").String(); })},
      {"getProtocol", tmpl::Func([](tmpl::ObjectPtr) { return std::string("http"); })},
      {"getWeight", tmpl::Func([&](tmpl::ObjectPtr i) { return field(i, "Weight"); })},
      {"getInstanceID", tmpl::Func([&](tmpl::ObjectPtr i) {
         return Normalize(field(i, "IpAddr").Str() + "-" + field(i, "Port").String());
       })},
  };
  BaseProvider p;
  auto c = GetConfiguration(p, "templates/eureka.tmpl", funcs, data);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(
      *reflect::MarshalJSON(*c),
      R"({"backends":{)"
      R"("backend-MY-APP":{"servers":{"server-10-0-0-5-8080":{"url":"http://10.0.0.5:8080","weight":1}}},)"
      R"("backend-idle":{},)"
      R"("backend-other":{"servers":{"server-10-0-0-6-80":{"url":"http://10.0.0.6:80","weight":1},)"
      R"("server-10-0-0-7-81":{"url":"http://10.0.0.7:81","weight":3}}}},)"
      R"("frontends":{)"
      R"("frontend-MY-APP":{"entryPoints":["http"],"backend":"backend-MY-APP","routes":{"route-hostMY-APP":{"rule":"Host:my-app"}},"priority":0,"basicAuth":null},)"
      R"("frontend-idle":{"entryPoints":["http"],"backend":"backend-idle","routes":{"route-hostidle":{"rule":"Host:idle"}},"priority":0,"basicAuth":null},)"
      R"("frontend-other":{"entryPoints":["http"],"backend":"backend-other","routes":{"route-hostother":{"rule":"Host:other"}},"priority":0,"basicAuth":null}}})");
}

}  // namespace
}  // namespace korvane::provider
