#include "korvane/types/dynamic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvane/types/client_tls.h"
#include "platform/logging/logger.h"
#include "platform/logging/writer.h"
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/reflect/json.h"
#include "platform/reflect/toml.h"

namespace korvane::types {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every record and key of the dynamic configuration, as the encoder writes it: declaration
// order, sorted map keys, HTML-safe escapes, omitted and always-written keys.
const std::string kFullConfiguration =
    R"({"backends":{"b1":{"servers":{"s1":{"url":"http://10.0.0.1:8080","weight":3},)"
    R"("s2":{"weight":0}},"circuitBreaker":{"expression":"NetworkErrorRatio() \u003e 0.5"},)"
    R"("loadBalancer":{"method":"drr","sticky":true,"stickiness":{"cookieName":"sess"}},)"
    R"("maxConn":{"amount":10,"extractorFunc":"client.ip"},"healthCheck":{"scheme":"https",)"
    R"("path":"/health","port":8443,"interval":"30s","hostname":"h.local",)"
    R"("headers":{"X-A":"1","X-B":"2"}},"buffering":{"maxRequestBodyBytes":1,)"
    R"("memRequestBodyBytes":2,"maxResponseBodyBytes":3,"memResponseBodyBytes":4,)"
    R"("retryExpression":"IsNetworkError() \u0026\u0026 Attempts() \u003c= 2"},)"
    R"("forwardingResponse":{"flushInterval":"100ms"}},"b2":null},)"
    R"("frontends":{"f1":{"entryPoints":["http","https"],"backend":"b1",)"
    R"("routes":{"r1":{"rule":"Host:a.com"},"r2":{}},"passHostHeader":true,"passTLSCert":true,)"
    R"("passTLSClientCert":{"pem":true,"infos":{"notAfter":true,"notBefore":false,"sans":true,)"
    R"("subject":{"country":true,"province":false,"locality":false,"organization":true,)"
    R"("commonName":true,"serialNumber":false,"domainComponent":true},)"
    R"("issuer":{"country":false,"province":true,"locality":true,"organization":false,)"
    R"("commonName":false,"serialNumber":true,"domainComponent":false}}},"priority":10,)"
    R"("basicAuth":["u:h"],"whitelistSourceRange":["10.0.0.0/8"],)"
    R"("whiteList":{"sourceRange":["192.168.0.0/16"],"useXForwardedFor":true},)"
    R"("headers":{"customRequestHeaders":{"X-Req":"v"},"customResponseHeaders":{"X-Res":"w"},)"
    R"("allowedHosts":["a.com"],"hostsProxyHeaders":["X-Forwarded-Host"],"forceCase":["x-case"],)"
    R"("sslRedirect":true,"sslTemporaryRedirect":true,"sslHost":"s.com",)"
    R"("sslProxyHeaders":{"X-Forwarded-Proto":"https"},"sslForceHost":true,)"
    R"("stsSeconds":315360000,"stsIncludeSubdomains":true,"stsPreload":true,)"
    R"("forceSTSHeader":true,"frameDeny":true,"customFrameOptionsValue":"SAMEORIGIN",)"
    R"("contentTypeNosniff":true,"browserXssFilter":true,"customBrowserXSSValue":"1; mode=block",)"
    R"("contentSecurityPolicy":"default-src 'self'","publicKey":"pin-sha256=\"x\"",)"
    R"("referrerPolicy":"same-origin","isDevelopment":true},)"
    R"("errors":{"e1":{"status":["500-599","404"],"backend":"err","query":"/{status}.html"},)"
    R"("e2":null},"ratelimit":{"rateset":{"r":{"period":10000000000,"average":100,"burst":200}},)"
    R"j("extractorFunc":"request.host"},"redirect":{"entryPoint":"https","regex":"^http://(.*)",)j"
    R"("replacement":"https://$1","permanent":true},"auth":{"basic":{"Users":["a:b"],)"
    R"("usersFile":"/f","removeHeader":true},"digest":{"Users":[]},)"
    R"("forward":{"address":"https://auth","tls":{"ca":"ca.pem","caOptional":true,)"
    R"("cert":"c.pem","Key":"k.pem","insecureSkipVerify":true},"trustForwardHeader":true,)"
    R"("authResponseHeaders":["X-User"]},"headerField":"X-WebAuth-User"}},)"
    R"("f2":{"priority":0,"basicAuth":null}}})";

TEST(ConfigurationJSON, EverySectionRoundTripsByteForByte) {
  Configuration c;
  auto status = reflect::UnmarshalJSON(kFullConfiguration, c);
  ASSERT_TRUE(status) << status.error().Message();
  ASSERT_TRUE(c.Frontends["f1"]);
  EXPECT_EQ(c.Frontends["f1"]->Headers->PublicKey, "pin-sha256=\"x\"");
  EXPECT_EQ(c.Backends["b1"]->CircuitBreaker->Expression, "NetworkErrorRatio() > 0.5");
  EXPECT_EQ(c.Frontends["f1"]->RateLimit->RateSet["r"]->Period.Std(), std::chrono::seconds(10));
  EXPECT_FALSE(c.Backends["b2"]);
  auto out = reflect::MarshalJSON(c);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, kFullConfiguration);

  // The same configuration, as providers and key-value stores write it (capitalised keys), reads
  // the same.
  Configuration capital;
  ASSERT_TRUE(reflect::UnmarshalJSON(
      R"({"Backends":{"b":{"Servers":{"s":{"URL":"u","Weight":1}}}},"TLS":[{"x":1}]})", capital));
  EXPECT_EQ(capital.Backends["b"]->Servers["s"].URL, "u");
  EXPECT_TRUE(capital.TLS.empty());  // never serialised, never read from JSON
}

TEST(ConfigurationJSON, OmissionRules) {
  auto json = [](const auto& v) { return *reflect::MarshalJSON(v); };
  Frontend emptyAuthList;
  emptyAuthList.BasicAuth.MakeEmpty();
  Backend forwarding;
  forwarding.ResponseForwarding = ResponseForwarding{};
  Configuration withTLS;
  withTLS.TLS.push_back(tls::Configuration{});
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {json(Server{}), R"({"weight":0})"},
      {json(Frontend{}), R"({"priority":0,"basicAuth":null})"},
      {json(emptyAuthList), R"({"priority":0,"basicAuth":[]})"},
      {json(Backend{}), "{}"},
      {json(forwarding), R"({"forwardingResponse":{}})"},
      {json(ClientTLS{}), R"({"Key":""})"},
      {json(Basic{}), R"({"Users":null})"},
      {json(Digest{}), R"({"Users":null})"},
      {json(TLSClientHeaders{}), R"({"pem":false})"},
      {json(TLSClientCertificateInfos{}), R"({"notAfter":false,"notBefore":false,"sans":false})"},
      {json(TLSCLientCertificateDNInfos{}),
       R"({"country":false,"province":false,"locality":false,"organization":false,)"
       R"("commonName":false,"serialNumber":false,"domainComponent":false})"},
      {json(Headers{}), "{}"},
      {json(LoadBalancer{}), "{}"},
      {json(HealthCheck{}), "{}"},
      {json(Rate{}), "{}"},
      {json(RateLimit{}), "{}"},
      {json(Auth{}), "{}"},
      {json(Forward{}), "{}"},
      {json(WhiteList{}), "{}"},
      {json(ErrorPage{}), "{}"},
      {json(Redirect{}), "{}"},
      {json(Route{}), "{}"},
      {json(withTLS), "{}"},
      {json(ConfigMessage{}), R"({"ProviderName":"","Configuration":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(ConfigMessage, EqualWhenTheConfigurationsAre) {
  auto config = [](std::string url) {
    auto c = std::make_shared<Configuration>();
    Backend b;
    b.Servers["s"] = Server{.URL = std::move(url), .Weight = 1};
    c->Backends["b"] = std::move(b);
    return c;
  };
  auto shared = config("http://a");
  struct Case {
    ConfigMessage a;
    ConfigMessage b;
    bool equal;
  };
  const Case cases[] = {
      {{"file", shared}, {"file", shared}, true},
      {{"file", config("http://a")}, {"file", config("http://a")}, true},
      {{"file", config("http://a")}, {"file", config("http://b")}, false},
      {{"file", config("http://a")}, {"docker", config("http://a")}, false},
      {{"file", nullptr}, {"file", nullptr}, true},
      {{"file", nullptr}, {"file", std::make_shared<Configuration>()}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

TEST(ConfigurationTOML, TemplateOutputDecodes) {
  Configuration c;
  auto status = reflect::UnmarshalTOML(R"(
[backends]
  [backends.backend1.servers.server1]
    url = "http://127.0.0.1:8080"
    weight = 10
  [backends.backend1.loadbalancer]
    method = "drr"
  [backends.backend1.responseForwarding]
    flushInterval = "100ms"
[frontends]
  [frontends.frontend1]
    backend = "backend1"
    entryPoints = ["http", "https"]
    passHostHeader = true
    priority = 5
    [frontends.frontend1.routes.route0]
      rule = "Host:test.localhost"
    [frontends.frontend1.auth.basic]
      users = ["test:hash"]
    [frontends.frontend1.ratelimit.rateset.r]
      period = 3
      average = 10
[[tls]]
  entryPoints = ["https"]
  [tls.certificate]
    certFile = "cert.pem"
    keyFile = "key.pem"
)",
                                       c);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(c.Backends["backend1"]->Servers["server1"].Weight, 10);
  EXPECT_EQ(c.Backends["backend1"]->LoadBalancer->Method, "drr");
  EXPECT_EQ(c.Backends["backend1"]->ResponseForwarding->FlushInterval, "100ms");
  const Frontend& f = *c.Frontends["frontend1"];
  EXPECT_EQ(f.EntryPoints, (reflect::List<std::string>{"http", "https"}));
  EXPECT_EQ(f.Routes.at("route0").Rule, "Host:test.localhost");
  EXPECT_EQ(f.Auth->Basic->Users, (Users{"test:hash"}));
  EXPECT_EQ(f.RateLimit->RateSet.at("r")->Period.Std(), std::chrono::seconds(3));
  ASSERT_EQ(c.TLS.size(), 1u);
  EXPECT_EQ(c.TLS[0]->Certificate->CertFile, "cert.pem");

  auto bad = reflect::UnmarshalTOML("[frontends.f]\npriority = \"high\"\n", c);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            R"(toml: line 2: cannot decode string into field "frontends.f.priority" of type int32)");
}

TEST(FrontendHash, IgnoresEntryPointsAndRoutesAndIsStable) {
  Frontend a;
  a.Backend = "b";
  a.PassHostHeader = true;
  a.Headers = Headers{};
  a.Headers->CustomRequestHeaders["X-One"] = "1";
  a.Headers->CustomRequestHeaders["X-Two"] = "2";
  Frontend b = a;
  b.EntryPoints = {"http"};
  b.Routes["r"] = Route{"Host:x"};
  EXPECT_EQ(*a.Hash(), *b.Hash());
  // A fixed value: the hash depends on the record only, never on the process.
  EXPECT_EQ(*a.Hash(), "11696431650426191488");
  b.Headers->CustomRequestHeaders["X-Two"] = "3";
  EXPECT_NE(*a.Hash(), *b.Hash());
  Frontend c = a;
  c.Priority = 1;
  EXPECT_NE(*a.Hash(), *c.Hash());
}

TEST(NewLoadBalancerMethod, NamesIgnoreCaseAndFallBack) {
  struct Case {
    std::optional<LoadBalancer> lb;
    LoadBalancerMethod want;
    std::string error;
  };
  const Case cases[] = {
      {LoadBalancer{.Method = "drr"}, LoadBalancerMethod::Drr, ""},
      {LoadBalancer{.Method = "DRR"}, LoadBalancerMethod::Drr, ""},
      {LoadBalancer{.Method = "Drr"}, LoadBalancerMethod::Drr, ""},
      {LoadBalancer{.Method = "wrr"}, LoadBalancerMethod::Wrr, ""},
      {LoadBalancer{.Method = "rr"}, LoadBalancerMethod::Wrr,
       R"(invalid load-balancing method "rr", fallback to 'wrr' method)"},
      {LoadBalancer{}, LoadBalancerMethod::Wrr,
       "no load-balancing method defined, fallback to 'wrr' method"},
      {std::nullopt, LoadBalancerMethod::Wrr, "no load-balancer defined, fallback to 'wrr' method"},
  };
  for (const auto& c : cases) {
    auto [method, status] = NewLoadBalancerMethod(c.lb);
    EXPECT_EQ(method, c.want);
    EXPECT_EQ(status ? "" : status.error().Message(), c.error);
  }
}

TEST(HTTPCodeRanges, ParsesCodesAndRanges) {
  auto ranges = NewHTTPCodeRanges({"500-599", "404"});
  ASSERT_TRUE(ranges);
  EXPECT_TRUE(ranges->Contains(404));
  EXPECT_TRUE(ranges->Contains(500));
  EXPECT_TRUE(ranges->Contains(599));
  EXPECT_FALSE(ranges->Contains(403));
  auto extra = NewHTTPCodeRanges({"500-502-504"});
  EXPECT_TRUE(extra->Contains(502));
  EXPECT_FALSE(extra->Contains(503));
  EXPECT_FALSE(NewHTTPCodeRanges({"599-500"})->Contains(550));
  EXPECT_EQ(NewHTTPCodeRanges({"abc"}).error().Message(),
            R"(strconv.Atoi: parsing "abc": invalid syntax)");
  EXPECT_FALSE(NewHTTPCodeRanges({""}));
  EXPECT_FALSE(NewHTTPCodeRanges({"500-"}));
}

TEST(HeaderPredicates, CustomAndSecure) {
  EXPECT_FALSE(HasCustomHeadersDefined(std::nullopt));
  EXPECT_FALSE(HasSecureHeadersDefined(std::nullopt));
  Headers forceCase;
  forceCase.ForceCase = {"x"};
  EXPECT_FALSE(HasCustomHeadersDefined(forceCase));
  EXPECT_FALSE(HasSecureHeadersDefined(forceCase));
  Headers sts;
  sts.STSSeconds = 1;
  EXPECT_TRUE(HasSecureHeadersDefined(sts));
  EXPECT_FALSE(HasCustomHeadersDefined(sts));
  Headers custom;
  custom.CustomResponseHeaders["X"] = "";
  EXPECT_TRUE(HasCustomHeadersDefined(custom));
}

TEST(Domains, CanonicalAndMatch) {
  EXPECT_EQ(CanonicalDomain(" Example.COM\n"), "example.com");
  EXPECT_EQ(CanonicalDomain("\t\vA-b.C:80\r\f"), "a-b.c:80");
  EXPECT_EQ(CanonicalDomain(" \t "), "");
  // Folded eight bytes at a time: the bytes next to the letters stay as they are.
  EXPECT_EQ(CanonicalDomain("@AZ[`az{@AZ[`az{Q.EXAMPLE.ORG"), "@az[`az{@az[`az{q.example.org");
  EXPECT_EQ(CanonicalDomain("\xc2\xa0\xc3\x89T\xc3\x89.fr\xe2\x80\x83"), "\xc3\xa9t\xc3\xa9.fr");
  struct Case {
    std::string name;
    std::string cert;
    bool want;
  };
  const Case cases[] = {
      {"foo.example.com", "*.example.com.", true}, {"example.com", "*.com", true},
      {"foo.example.com", "foo.*.com", false},     {"a.b.example.com", "*.*.example.com", true},
      {"a.b.example.com", "*.*.*.*", true},        {"a.b.example.com", "*.example.com", false},
      {"example.com", "example.com", true},        {"example.com", "example.org", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchDomain(c.name, c.cert), c.want) << c.name << " " << c.cert;
  }
}

// A self-signed EC certificate and its key, as PEM.
std::pair<std::string, std::string> SelfSigned() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  };
  std::string certPEM = pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  std::string keyPEM =
      pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return {certPEM, keyPEM};
}

class CreateTLSConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/clienttlsXXXXXX";
    dir_ = mkdtemp(tmpl);
    std::tie(cert_, key_) = SelfSigned();
    certFile_ = Write("cert.pem", cert_);
    keyFile_ = Write("key.pem", key_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    return path;
  }

  std::string dir_, cert_, key_, certFile_, keyFile_;
};

TEST_F(CreateTLSConfigTest, FilesContentsAndErrors) {
  auto insecure = ClientTLS{.InsecureSkipVerify = true}.CreateTLSConfig();
  ASSERT_TRUE(insecure);
  EXPECT_TRUE(insecure->CertificateChain.empty());
  EXPECT_TRUE(insecure->InsecureSkipVerify);

  auto inline_ = ClientTLS{.CA = cert_, .Cert = cert_, .Key = key_}.CreateTLSConfig();
  ASSERT_TRUE(inline_) << inline_.error().Message();
  EXPECT_THAT(inline_->RootCAs, StartsWith("-----BEGIN CERTIFICATE-----"));
  EXPECT_THAT(inline_->CertificateChain, StartsWith("-----BEGIN CERTIFICATE-----"));
  auto files = ClientTLS{.CA = certFile_, .Cert = certFile_, .Key = keyFile_}.CreateTLSConfig();
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(files->PrivateKey, inline_->PrivateKey);

  struct Case {
    ClientTLS tls;
    std::string error;
  };
  auto otherKey = SelfSigned().second;
  const Case cases[] = {
      {ClientTLS{.CA = "no certificate here", .InsecureSkipVerify = true}, "failed to parse CA"},
      {ClientTLS{.Cert = cert_}, "TLS Certificate or Key file must be set when TLS configuration "
                                 "is created"},
      {ClientTLS{.Cert = cert_, .Key = keyFile_}, "TLS key is a file, but tls cert is not"},
      {ClientTLS{.Cert = certFile_, .Key = key_}, "tls cert is a file, but tls key is not"},
      {ClientTLS{.Cert = cert_, .Key = otherKey}, "failed to load TLS keypair: "},
      {ClientTLS{.Cert = "garbage", .Key = "garbage"}, "failed to load TLS keypair: "},
  };
  for (const auto& c : cases) {
    auto got = c.tls.CreateTLSConfig();
    ASSERT_FALSE(got) << c.error;
    EXPECT_THAT(got.error().Message(), StartsWith(c.error));
  }

  auto captured = logging::CaptureStandardLogger();
  auto none = CreateTLSConfig(std::nullopt);
  std::string logs = captured->Contents();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_THAT(logs, HasSubstr("clientTLS is nil"));
}

TEST_F(CreateTLSConfigTest, ForTheHTTPClient) {
  auto insecure = CreateHTTPTLSConfig(ClientTLS{.InsecureSkipVerify = true});
  ASSERT_TRUE(insecure) << insecure.error().Message();
  EXPECT_EQ(insecure->RootCAs, nullptr);  // the system's roots
  EXPECT_TRUE(insecure->Certificates.empty());
  EXPECT_TRUE(insecure->InsecureSkipVerify);

  auto full = CreateHTTPTLSConfig(ClientTLS{.CA = certFile_, .Cert = cert_, .Key = key_});
  ASSERT_TRUE(full) << full.error().Message();
  ASSERT_NE(full->RootCAs, nullptr);
  EXPECT_EQ(full->RootCAs->Len(), 1u);
  ASSERT_EQ(full->Certificates.size(), 1u);
  EXPECT_THAT(full->Certificates[0].CertPEM, StartsWith("-----BEGIN CERTIFICATE-----"));
  EXPECT_THAT(full->Certificates[0].KeyPEM, StartsWith("-----BEGIN PRIVATE KEY-----"));
  EXPECT_FALSE(full->InsecureSkipVerify);
  EXPECT_TRUE(http::ValidateTLSClientConfig(*full));

  auto bad = CreateHTTPTLSConfig(ClientTLS{.CA = "no certificate here"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "failed to parse CA");
}

}  // namespace
}  // namespace korvane::types
