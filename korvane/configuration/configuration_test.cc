/*
 * Runs a GlobalConfiguration through the fix-ups, the ACME helpers and the TOML and JSON decoders,
 * and compares fields and messages with the expected values. The fix-up cases form a table: a loop
 * builds a fresh configuration for each row, applies the row's settings, captures the log during
 * SetEffectiveConfiguration, checks the resulting fields and then searches the log for the listed
 * messages in order. The other tests build their configurations inline or decode them from text.
 * Log and error wording is part of what is checked, so rewording a message means changing its
 * expectation here.
 */
#include "korvane/configuration/configuration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "platform/logging/logger.h"
#include "platform/logging/writer.h"
#include "platform/reflect/json.h"
#include "platform/reflect/toml.h"

namespace korvane::configuration {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The capture starts before the call so that the fix-ups' messages land in it, and the text is
// copied out while the capture object still exists. The path matters to one row, which expects it
// back in the file provider's KorvaneFile.
std::string Fixup(GlobalConfiguration& c, const std::string& path = "/etc/korvane/deploy.toml") {
  auto out = logging::CaptureStandardLogger();
  c.SetEffectiveConfiguration(path);
  return out->Contents();
}

// A message as the text formatter writes it: quoted, with its own quotes escaped.
std::string Line(std::string_view level, std::string_view message) {
  std::string escaped;
  for (char ch : message) {
    // Only double quotes get a backslash, so "x" is searched for as \"x\". Other characters go
    // through unchanged.
    if (ch == '"') {
      escaped += '\\';
    }
    escaped += ch;
  }
  // No closing quote is added, so a message may be just the start of what is logged: "web provider
  // configuration is deprecated" also matches the longer warning that goes on with ", you should
  // use these options".
  return "level=" + std::string(level) + " msg=\"" + escaped;
}

// One row of the table. An empty list of logs is the stricter demand: nothing at all may be
// logged. A filled one requires its messages but tolerates others before, between and after them.
struct FixupCase {
  std::string name;
  std::function<void(GlobalConfiguration&)> before;
  std::function<void(const GlobalConfiguration&)> check;
  std::vector<std::string> logs;  // each appears, in this order
};

TEST(SetEffectiveConfiguration, FixUps) {
  const FixupCase cases[] = {
      {"empty configuration",
       [](GlobalConfiguration&) {},
       [](const GlobalConfiguration& c) {
         // An ASSERT returns from the function it stands in, here the lambda, so the lambda must
         // return void. A failure skips the rest of this check, including the lookup of "http",
         // but the loop still compares the log.
         ASSERT_EQ(c.EntryPoints.size(), 1u);
         const EntryPoint& http = *c.EntryPoints.at("http");
         EXPECT_EQ(http.Address, ":80");
         EXPECT_TRUE(http.ForwardedHeaders->Insecure);
         EXPECT_EQ(c.DefaultEntryPoints, (DefaultEntryPoints{"http"}));
         // Nothing was configured, yet the section must exist afterwards, with its time-out left
         // at the default value.
         ASSERT_TRUE(c.LifeCycle);
         EXPECT_EQ(c.LifeCycle->GraceTimeOut, Duration());
       },
       {}},
      {"ping on the internal entry point",
       [](GlobalConfiguration& c) { c.Ping = ping::Handler{"korvane"}; },
       [](const GlobalConfiguration& c) {
         // Naming the entry point in the ping section is enough to have it created with address
         // :8080. Two entry points are expected, so adding the internal one must not suppress the
         // default "http".
         EXPECT_EQ(c.EntryPoints.at("korvane")->Address, ":8080");
         EXPECT_EQ(c.EntryPoints.at("http")->Address, ":80");  // step 1 ran first
       },
       {}},
      {"internal entry point already defined",
       [](GlobalConfiguration& c) {
         c.Rest = provider::rest::Provider{"korvane"};
         // The name is already taken by a definition with :9000, which must survive: the built-in
         // address :8080 may not overwrite it.
         ASSERT_TRUE(c.EntryPoints.Set("Name:korvane Address::9000"));
       },
       [](const GlobalConfiguration& c) {
         EXPECT_EQ(c.EntryPoints.at("korvane")->Address, ":9000");
       },
       {}},
      {"web with api",
       [](GlobalConfiguration& c) {
         // An API section is present, so the web address :7777 must have no effect: no "korvane"
         // entry point appears and the API keeps "other". The web section is still tidied up, as
         // its path becomes "/".
         c.Web = WebCompatibility{.Address = ":7777"};
         c.API = api::Handler{.EntryPoint = "other"};
       },
       [](const GlobalConfiguration& c) {
         EXPECT_EQ(c.EntryPoints.count("korvane"), 0u);
         EXPECT_EQ(c.API->EntryPoint, "other");
         EXPECT_EQ(c.Web->Path, "/");
       },
       {Line("warning",
             "web provider configuration is deprecated, you should use these options "
             ": api, rest provider, ping and metrics"),
        Line("warning",
             "web option is ignored if you use it with one of these options : api, "
             "rest provider, ping or metrics")}},
      {"web alone with a certificate",
       [](GlobalConfiguration& c) {
         // With no newer section beside it, the web section is translated: address and certificate
         // go to the entry point "korvane", statistics and debug go to the API, and ping is
         // switched on at the same entry point.
         c.Web = WebCompatibility{.Address = ":7777",
                                  .CertFile = "w.crt",
                                  .KeyFile = "w.key",
                                  .Path = "/dash",
                                  .Debug = true};
         c.Web->Statistics = types::Statistics{5};
       },
       [](const GlobalConfiguration& c) {
         const EntryPoint& k = *c.EntryPoints.at("korvane");
         EXPECT_EQ(k.Address, ":7777");
         // The certificate must turn up twice: as the sole item of the list and, because no
         // default was named, as DefaultCertificate. The info message expected below reports that
         // second step.
         ASSERT_EQ(k.TLS->Certificates.size(), 1u);
         EXPECT_EQ(k.TLS->DefaultCertificate->CertFile, "w.crt");
         EXPECT_EQ(k.TLS->MinVersion, "VersionTLS10");
         EXPECT_TRUE(c.API->Dashboard);
         EXPECT_EQ(c.API->EntryPoint, "korvane");
         EXPECT_EQ(c.API->Statistics->RecentErrors, 5);
         EXPECT_TRUE(c.API->Debug);  // the global switch took the web section's
         EXPECT_EQ(c.Ping->EntryPoint, "korvane");
         // A missing trailing slash is added, so "/dash" becomes "/dash/".
         EXPECT_EQ(c.Web->Path, "/dash/");
       },
       {Line("warning", "web provider configuration is deprecated"),
        Line("info",
             "No tls.defaultCertificate given for korvane: using the first item in "
             "tls.certificates as a fallback.")}},
      {"old white list beside the new one",
       [](GlobalConfiguration& c) {
         // Entry point a has both spellings and b just the old one. The parser lowers case and
         // turns dots into underscores, so they are two separate keys: whitelistsourcerange and
         // whitelist_sourcerange.
         ASSERT_TRUE(
             c.EntryPoints.Set("Name:a WhitelistSourceRange:1.1.1.1 "
                               "WhiteList.SourceRange:2.2.2.2"));
         ASSERT_TRUE(c.EntryPoints.Set("Name:b WhitelistSourceRange:3.3.3.3"));
       },
       [](const GlobalConfiguration& c) {
         const EntryPoint& a = *c.EntryPoints.at("a");
         // With both lists given, the new one wins and the old one stays as it was. With the old
         // one alone, as in b, its ranges move to WhiteList and the old field is emptied.
         EXPECT_EQ(a.WhitelistSourceRange, (reflect::List<std::string>{"1.1.1.1"}));
         EXPECT_EQ(a.WhiteList->SourceRange, (reflect::List<std::string>{"2.2.2.2"}));
         const EntryPoint& b = *c.EntryPoints.at("b");
         EXPECT_TRUE(b.WhitelistSourceRange.empty());
         EXPECT_EQ(b.WhiteList->SourceRange, (reflect::List<std::string>{"3.3.3.3"}));
       },
       {Line("warning",
             "Deprecated configuration found: whiteListSourceRange. Please use "
             "whiteList.sourceRange."),
        Line("warning", "Deprecated configuration found: whiteListSourceRange.")}},
      {"top-level grace time-out of zero",
       [](GlobalConfiguration& c) { c.LifeCycle = LifeCycle{.GraceTimeOut = 20s}; },
       [](const GlobalConfiguration& c) { EXPECT_EQ(c.LifeCycle->GraceTimeOut.Std(), 20s); },
       {}},
      {"top-level grace time-out overrides",
       [](GlobalConfiguration& c) {
         // Both time-outs are set and the top-level one wins, so 5s replaces 20s and a warning is
         // logged. In the row before, the top-level value is zero, which counts as not set: 20s
         // stays and the log is empty.
         c.LifeCycle = LifeCycle{.GraceTimeOut = 20s};
         c.GraceTimeOut = 5s;
       },
       [](const GlobalConfiguration& c) { EXPECT_EQ(c.LifeCycle->GraceTimeOut.Std(), 5s); },
       {Line("warning",
             "top-level grace period configuration has been deprecated -- please "
             "use lifecycle grace period")}},
      {"template versions and provider fix-ups",
       [](GlobalConfiguration& c) {
         // Three template rules in one row. Docker asks for the unknown version 3 with its own
         // file and falls back to 1 with a warning; Marathon has no file, so its 1 becomes 2; ECS
         // has a file and asks for 2, which is kept.
         c.Docker.emplace();
         c.Docker->Filename = "custom.tmpl";
         c.Docker->TemplateVersion = 3;
         c.Marathon.emplace();
         c.Marathon->TemplateVersion = 1;
         c.ECS.emplace();
         c.ECS->Filename = "x.tmpl";
         c.ECS->TemplateVersion = 2;
         c.Eureka.emplace();
         // The old Delay has to be carried over to RefreshSeconds, so 7s is expected there, along
         // with a warning.
         c.Eureka->Delay = 7s;
         c.Rancher.emplace();
         // The credentials sit directly on the Rancher section and must be copied into Rancher's
         // API section, which is not created here. The access key is left out, so the copy may not
         // wait until all three values are present.
         c.Rancher->Endpoint = "http://rancher";
         c.Rancher->SecretKey = "s";
         c.Rancher->Metadata.emplace();
         c.File.emplace();
         c.API.emplace();
         c.Debug = true;
       },
       [](const GlobalConfiguration& c) {
         EXPECT_EQ(c.Docker->TemplateVersion, 1);
         // Left unset above, so this is the value the fix-ups fill in. The same goes for the
         // "latest" prefix of the Rancher metadata.
         EXPECT_EQ(c.Docker->SwarmModeRefreshSeconds, 15);
         EXPECT_EQ(c.Marathon->TemplateVersion, 2);  // no template file: version 2
         EXPECT_EQ(c.ECS->TemplateVersion, 2);
         EXPECT_EQ(c.Eureka->RefreshSeconds.Std(), 7s);
         EXPECT_EQ(c.Rancher->TemplateVersion, 2);
         ASSERT_TRUE(c.Rancher->API);
         EXPECT_EQ(c.Rancher->API->Endpoint, "http://rancher");
         EXPECT_EQ(c.Rancher->API->SecretKey, "s");
         EXPECT_EQ(c.Rancher->Metadata->Prefix, "latest");
         // The file provider was created without a file name, so it takes the path that Fixup
         // passed in.
         EXPECT_EQ(c.File->KorvaneFile, "/etc/korvane/deploy.toml");
         EXPECT_TRUE(c.API->Debug);
       },
       {Line("warning",
             "Template version 1 is deprecated, please use version 2, see "
             "TemplateVersion."),
        Line("warning", "Delay has been deprecated -- please use RefreshSeconds"),
        Line("warning",
             "Deprecated configuration found: "
             "rancher.[accesskey|secretkey|endpoint]. Please use "
             "rancher.api.[accesskey|secretkey|endpoint] instead.")}},
      {"unknown tracer",
       [](GlobalConfiguration& c) {
         c.Tracing.emplace();
         // The capital J makes this an unknown name, since the comparison minds case. No tracer is
         // chosen, so none of the three sections may be dropped and nothing may be logged at this
         // stage.
         c.Tracing->Backend = "Jaeger";
         c.Tracing->Jaeger.emplace();
         c.Tracing->Zipkin.emplace();
         c.Tracing->DataDog.emplace();
       },
       [](const GlobalConfiguration& c) {
         EXPECT_TRUE(c.Tracing->Jaeger && c.Tracing->Zipkin && c.Tracing->DataDog);
       },
       {}},  // the tracing set-up reports the name (below)
      {"zipkin tracer",
       [](GlobalConfiguration& c) {
         c.Tracing.emplace();
         // The chosen tracer has no section of its own, so one is created with default values. The
         // sections of the other two are removed, with one warning for each.
         c.Tracing->Backend = "zipkin";
         c.Tracing->Jaeger.emplace();
         c.Tracing->DataDog.emplace();
       },
       [](const GlobalConfiguration& c) {
         ASSERT_TRUE(c.Tracing->Zipkin);
         EXPECT_EQ(c.Tracing->Zipkin->HTTPEndpoint, "http://localhost:9411/api/v1/spans");
         EXPECT_TRUE(c.Tracing->Zipkin->ID128Bit);
         EXPECT_FALSE(c.Tracing->Jaeger);
         EXPECT_FALSE(c.Tracing->DataDog);
       },
       {Line("warning", "Jaeger configuration will be ignored"),
        Line("warning", "DataDog configuration will be ignored")}},
      {"jaeger tracer defaults",
       [](GlobalConfiguration& c) {
         c.Tracing.emplace();
         // Only the name is given. The Jaeger section comes into being with its defaults, and as
         // there are no other tracer sections to remove, the log has to stay empty.
         c.Tracing->Backend = "jaeger";
       },
       [](const GlobalConfiguration& c) {
         ASSERT_TRUE(c.Tracing->Jaeger);
         EXPECT_EQ(c.Tracing->Jaeger->SamplingType, "const");
         EXPECT_EQ(c.Tracing->Jaeger->SamplingParam, 1.0);
         EXPECT_EQ(c.Tracing->Jaeger->TraceContextHeaderName, "uber-trace-id");
       },
       {}},
      {"ACME with all three challenges and deprecated settings",
       [](GlobalConfiguration& c) {
         c.ACME.emplace();
         // DNS takes precedence over the other two challenges: HTTP and TLS are both removed, and
         // each removal has its own message.
         c.ACME->DNSChallenge.emplace();
         c.ACME->HTTPChallenge.emplace();
         c.ACME->TLSChallenge.emplace();
         // Old settings move to their new places: StorageFile to Storage, and DNSProvider and
         // DelayDontCheckDNS into the DNS challenge, which is still empty at this point. OnDemand
         // has no new place checked here, just a message.
         c.ACME->StorageFile = "old.json";
         c.ACME->OnDemand = true;
         // The main name and one of the two alternative names end in a dot, so the warnings
         // expected are for a.com. and c.com. in that order.
         c.ACME->Domains.push_back(types::Domain{"a.com.", {"b.com", "c.com."}});
         c.ACME->DNSProvider = "route53";
         c.ACME->DelayDontCheckDNS = 3s;
       },
       [](const GlobalConfiguration& c) {
         // No server was set, so the default address has to be filled in.
         EXPECT_EQ(c.ACME->CAServer, kDefaultACMECAServer);
         EXPECT_FALSE(c.ACME->HTTPChallenge);
         EXPECT_FALSE(c.ACME->TLSChallenge);
         EXPECT_EQ(c.ACME->Storage, "old.json");
         EXPECT_EQ(c.ACME->DNSChallenge->Provider, "route53");
         EXPECT_EQ(c.ACME->DNSChallenge->DelayBeforeCheck.Std(), 3s);
         EXPECT_EQ(c.ACME->Domains[0].Main, "a.com.");  // names are not changed
       },
       {"Unable to use DNS challenge and HTTP challenge at the same time. Fallback to DNS "
        "challenge.",
        "Unable to use DNS challenge and TLS challenge at the same time. Fallback to DNS "
        "challenge.",
        "FQDN detected, please remove the trailing dot: a.com.",
        "FQDN detected, please remove the trailing dot: c.com.",
        "ACME.StorageFile is deprecated, use ACME.Storage instead",
        "ACME.DNSProvider is deprecated, use ACME.DNSChallenge instead",
        "ACME.OnDemand is deprecated"}},
      {"ACME with HTTP and TLS challenges",
       [](GlobalConfiguration& c) {
         c.ACME.emplace();
         // Without a DNS challenge, TLS wins over HTTP. Together with the row above this gives the
         // order DNS, TLS, HTTP.
         c.ACME->HTTPChallenge.emplace();
         c.ACME->TLSChallenge.emplace();
         // A version 1 address is replaced by its version 2 counterpart. The warning quotes both
         // addresses, so its expected text depends on the escaping done in Line.
         c.ACME->CAServer = "https://acme-v01.api.letsencrypt.org/directory";
       },
       [](const GlobalConfiguration& c) {
         EXPECT_FALSE(c.ACME->HTTPChallenge);
         EXPECT_TRUE(c.ACME->TLSChallenge);
         EXPECT_EQ(c.ACME->CAServer, "https://acme-v02.api.letsencrypt.org/directory");
       },
       {Line("warning",
             "The CA server \"https://acme-v01.api.letsencrypt.org/directory\" refers to a v01 "
             "endpoint of the ACME API, please change to "
             "\"https://acme-v02.api.letsencrypt.org/directory\". Fallback to "
             "\"https://acme-v02.api.letsencrypt.org/directory\"."),
        "Unable to use HTTP challenge and TLS challenge at the same time. Fallback to TLS "
        "challenge."}},
  };
  for (const auto& c : cases) {
    // Adds the row's name to failures raised further down, including those inside the lambdas,
    // which would otherwise not tell which row they belong to.
    SCOPED_TRACE(c.name);
    // Created anew for each row, so that settings from one row cannot reach the next.
    GlobalConfiguration config;
    c.before(config);
    std::string logs = Fixup(config);
    c.check(config);
    size_t pos = 0;
    for (const auto& line : c.logs) {
      // Starting at the previous hit is what enforces the order: a message that occurs only
      // earlier in the log counts as missing.
      size_t found = logs.find(line, pos);
      EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << logs;
      // One past the hit, so the same text cannot satisfy two entries. In the white list row the
      // second entry is the beginning of the first, and so it needs a second warning. After a miss
      // the position stays put, so later entries can still be found and one missing message does
      // not fail them all.
      pos = found == std::string::npos ? pos : found + 1;
    }
    if (c.logs.empty()) {
      EXPECT_EQ(logs, "");
    }
  }
}

TEST(GetSafeACMECAServer, RewritesOnlyTheVersionOneEndpoints) {
  auto captured = logging::CaptureStandardLogger();
  // An empty address stands for the production server and yields its version 2 address.
  EXPECT_EQ(GetSafeACMECAServer(""), "https://acme-v02.api.letsencrypt.org/directory");
  EXPECT_EQ(GetSafeACMECAServer("https://acme-staging.api.letsencrypt.org/directory"),
            "https://acme-staging-v02.api.letsencrypt.org/directory");
  // Another host with "v01" in its path has to come back unchanged, so the function may not go by
  // that piece of text alone.
  EXPECT_EQ(GetSafeACMECAServer("https://ca.internal/v01/directory"),
            "https://ca.internal/v01/directory");
  // Read once after all three calls. A version 1 warning must be present, and ca.internal must not
  // be mentioned at all.
  std::string logs = captured->Contents();
  EXPECT_THAT(logs, HasSubstr("refers to a v01 endpoint"));
  EXPECT_THAT(logs, Not(HasSubstr("ca.internal")));
}

TEST(InitACMEProvider, BuildsTheProviderAndRemovesTheSection) {
  GlobalConfiguration none;
  // The result has two layers: the outer one tells success from failure, the inner one is a
  // pointer that may be null. No ACME section is a success without a provider.
  EXPECT_EQ(*none.InitACMEProvider(), nullptr);

  GlobalConfiguration noStorage;
  noStorage.ACME.emplace();
  auto failed = noStorage.InitACMEProvider();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "unable to initialize ACME provider with no storage location for the certificates");
  // The section is removed even when the call fails.
  EXPECT_FALSE(noStorage.ACME);

  GlobalConfiguration cluster;
  cluster.ACME.emplace();
  cluster.ACME->Storage = "k/acme";
  // With a cluster configured, no provider is built here and the ACME section must remain,
  // although storage is set.
  cluster.Cluster.emplace();
  EXPECT_EQ(*cluster.InitACMEProvider(), nullptr);
  EXPECT_TRUE(cluster.ACME);

  GlobalConfiguration c;
  c.ACME.emplace();
  c.ACME->Storage = "acme.json";
  c.ACME->Email = "ops@example.com";
  c.ACME->EntryPoint = "https";
  c.ACME->OnHostRule = true;
  c.ACME->HTTPChallenge = provider::acme::HTTPChallenge{"http"};
  c.ACME->Domains.push_back(types::Domain{"a.com", {}});
  auto p = c.InitACMEProvider();
  // Tests both layers before the provider is used: first that the call succeeded, then that the
  // pointer is not null.
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->Email, "ops@example.com");
  EXPECT_EQ((*p)->Storage, "acme.json");
  EXPECT_TRUE((*p)->OnHostRule);
  EXPECT_EQ((*p)->HTTPChallenge->EntryPoint, "http");
  EXPECT_EQ((*p)->Domains.size(), 1u);
  // None of the settings above corresponds to a store, so InitACMEProvider has to attach one
  // itself.
  EXPECT_TRUE((*p)->Store);
  EXPECT_FALSE(c.ACME);
}

TEST(CheckACMEEntryPoint, TheEntryPointMustExistWithTLS) {
  GlobalConfiguration c;
  // Without an ACME section there is nothing to check, so the call succeeds.
  EXPECT_TRUE(c.CheckACMEEntryPoint());
  c.ACME.emplace();
  c.ACME->EntryPoint = "https";
  // The steps below work on one configuration, each removing the cause of the previous error:
  // first the entry point is missing, then it lacks TLS, then both are in place.
  EXPECT_EQ(c.CheckACMEEntryPoint().error().Message(),
            "Unknown entrypoint \"https\" for ACME configuration");
  ASSERT_TRUE(c.EntryPoints.Set("Name:https Address::443"));
  EXPECT_EQ(c.CheckACMEEntryPoint().error().Message(),
            "Entrypoint \"https\" has no TLS configuration for ACME configuration");
  // Set builds a new entry point and assigns it under its name, so this replaces the earlier
  // "https". The bare word TLS gives a section without certificates, which is enough for this
  // check.
  ASSERT_TRUE(c.EntryPoints.Set("Name:https Address::443 TLS"));
  EXPECT_TRUE(c.CheckACMEEntryPoint());
}

TEST(StaticTOML, ManySectionsDecode) {
  GlobalConfiguration c;
  // Keys in the text differ from field names in case, as sans against SANs or httpBasicAuthUser
  // against HTTPBasicAuthUser, and must still reach them.
  auto status = reflect::UnmarshalTOML(R"(
defaultEntryPoints = ["http", "https"]
logLevel = "DEBUG"
graceTimeOut = 5
providersThrottleDuration = "2s"
constraints = ["tag==api"]
[entryPoints]
  [entryPoints.http]
  address = ":80"
    [entryPoints.http.redirect]
    entryPoint = "https"
  [entryPoints.https]
  address = ":443"
  compress = true
    [entryPoints.https.tls]
    minVersion = "VersionTLS12"
    sniStrict = true
      [[entryPoints.https.tls.certificates]]
      certFile = "a.crt"
      keyFile = "a.key"
      [entryPoints.https.tls.clientCA]
      files = ["ca.pem"]
      optional = true
    [entryPoints.https.proxyProtocol]
    trustedIPs = ["10.0.0.0/8"]
[lifeCycle]
requestAcceptGraceTimeout = "10s"
[accessLog]
filePath = "/var/log/access.log"
format = "json"
  [accessLog.filters]
  statusCodes = ["500-599", "404"]
  retryAttempts = true
  minDuration = "10ms"
  [accessLog.fields]
  defaultMode = "keep"
    [accessLog.fields.names]
    ClientUsername = "drop"
    [accessLog.fields.headers]
    defaultMode = "redact"
[metrics]
  [metrics.prometheus]
  buckets = [0.1, 0.3, 1.2, 5]
  entryPoint = "metrics"
  [metrics.statsd]
  address = "localhost:8125"
  pushInterval = "10s"
[tracing]
backend = "datadog"
serviceName = "svc"
  [tracing.datadog]
  localAgentHostPort = "dd:8126"
[acme]
email = "ops@example.com"
storage = "acme.json"
entryPoint = "https"
onHostRule = true
  [[acme.domains]]
  main = "example.com"
  sans = ["www.example.com"]
  [acme.dnsChallenge]
  provider = "route53"
  delayBeforeCheck = 30
  resolvers = ["1.1.1.1:53"]
[docker]
endpoint = "tcp://127.0.0.1:2375"
watch = true
exposedByDefault = false
swarmMode = true
constraints = ["tag!=internal"]
  [docker.tls]
  ca = "ca.pem"
  insecureSkipVerify = true
[consul]
endpoint = "127.0.0.1:8500"
prefix = "kv"
password = "p"
[etcd]
useAPIV3 = true
[kubernetes]
namespaces = ["default", "kube-system"]
throttleDuration = "5s"
[marathon]
dialerTimeout = "2s"
  [marathon.basic]
  httpBasicAuthUser = "u"
[rancher]
accessKey = "ak"
  [rancher.api]
  endpoint = "http://rancher"
[eureka]
refreshSeconds = "1m"
[api]
entryPoint = "api"
dashboard = true
[ping]
entryPoint = "ping"
[respondingTimeouts]
idleTimeout = 60
[hostResolver]
cnameFlattening = true
)",
                                       c);
  // Has to stop the test on failure, because the checks below reach into sections that exist only
  // after a successful decode.
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(c.DefaultEntryPoints, (DefaultEntryPoints{"http", "https"}));
  // A bare number is read as seconds, so 5 becomes 5s, and likewise 30 for the DNS delay and 60
  // for the idle time-out. A string carries its own unit, as in "2s", "10ms" or "1m".
  EXPECT_EQ(c.GraceTimeOut.Std(), 5s);
  EXPECT_EQ(c.ProvidersThrottleDuration.Std(), 2s);
  EXPECT_EQ(c.Constraints.String(), "[tag==api]");
  EXPECT_EQ(c.EntryPoints.at("http")->Redirect->EntryPoint, "https");
  const EntryPoint& https = *c.EntryPoints.at("https");
  EXPECT_TRUE(https.Compress);
  EXPECT_EQ(https.TLS->Certificates.at(0).KeyFile, "a.key");
  EXPECT_TRUE(https.TLS->ClientCA.Optional);
  EXPECT_EQ(https.ProxyProtocol->TrustedIPs.at(0), "10.0.0.0/8");
  EXPECT_EQ(c.LifeCycle->RequestAcceptGraceTimeout.Std(), 10s);
  EXPECT_EQ(c.AccessLog->Filters->MinDuration.Std(), 10ms);
  EXPECT_EQ(c.AccessLog->Filters->StatusCodes.size(), 2u);
  EXPECT_EQ(c.AccessLog->Fields->Names.at("ClientUsername"), "drop");
  EXPECT_EQ(c.AccessLog->Fields->Headers->DefaultMode, "redact");
  EXPECT_EQ(c.Metrics->Prometheus->Buckets.size(), 4u);
  // Compared as text, unlike the durations around it: the value is expected exactly as written.
  EXPECT_EQ(c.Metrics->StatsD->PushInterval, "10s");
  EXPECT_EQ(c.Tracing->DataDog->LocalAgentHostPort, "dd:8126");
  EXPECT_EQ(c.ACME->Domains.at(0).SANs.at(0), "www.example.com");
  EXPECT_EQ(c.ACME->DNSChallenge->DelayBeforeCheck.Std(), 30s);
  EXPECT_EQ(c.Docker->Constraints.String(), "[tag!=internal]");
  EXPECT_TRUE(c.Docker->TLS->InsecureSkipVerify);
  EXPECT_TRUE(c.Docker->SwarmMode);
  EXPECT_EQ(c.Consul->Prefix, "kv");  // promoted through the key-value provider
  EXPECT_TRUE(c.Etcd->UseAPIV3);
  EXPECT_EQ(c.Kubernetes->Namespaces.String(), "[default kube-system]");
  EXPECT_EQ(c.Marathon->DialerTimeout.Std(), 2s);
  EXPECT_EQ(c.Marathon->Basic->HTTPBasicAuthUser, "u");
  EXPECT_EQ(c.Rancher->AccessKey, "ak");  // the deprecated embedded API settings
  // Decoding keeps the old access key and the new API table apart. Moving old credentials over is
  // left to SetEffectiveConfiguration, which is not called here.
  EXPECT_EQ(c.Rancher->API->Endpoint, "http://rancher");
  EXPECT_EQ(c.Eureka->RefreshSeconds.Std(), 1min);
  EXPECT_TRUE(c.API->Dashboard);
  EXPECT_EQ(c.RespondingTimeouts->IdleTimeout.Std(), 60s);
  EXPECT_TRUE(c.HostResolver->CnameFlattening);
  // The text has no file table, so the section must stay absent and not appear with default
  // values.
  EXPECT_FALSE(c.File);

  GlobalConfiguration bad;
  // The faulty value stands on the second line, after the table header, and the message must give
  // that line, the full dotted path of the key and the expected type.
  auto err = reflect::UnmarshalTOML("[docker]\nswarmModeRefreshSeconds = \"x\"\n", bad);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(),
            "toml: line 2: cannot decode string into field "
            "\"docker.swarmModeRefreshSeconds\" of type int32");
}

TEST(StaticJSON, FieldNamesAreKeysAndEverythingIsWritten) {
  GlobalConfiguration c;
  c.Docker.emplace();
  c.Docker->Watch = true;
  auto json = reflect::MarshalJSON(c);
  ASSERT_TRUE(json);
  // Unset fields are written too: null for absent sections and empty lists, zero, false or "" for
  // plain values. The opening brace in the pattern also pins LifeCycle as the first field.
  EXPECT_THAT(*json, HasSubstr(R"({"LifeCycle":null,"GraceTimeOut":0,"Debug":false,)"));
  EXPECT_THAT(*json, HasSubstr(R"("EntryPoints":null,"Cluster":null,"Constraints":null,)"));
  EXPECT_THAT(*json, HasSubstr(R"("Docker":{"Watch":true,"Filename":"","Constraints":null,)"
                               R"("Trace":false,"TemplateVersion":0,)"
                               R"("DebugLogGeneratedTemplate":false,"Endpoint":"","Domain":"",)"
                               R"("TLS":null,)"));
  // The closing brace pins HostResolver as the last field.
  EXPECT_THAT(*json, HasSubstr(R"("HostResolver":null})"));
  GlobalConfiguration back;
  ASSERT_TRUE(reflect::UnmarshalJSON(*json, back));
  // Completes the round trip: each null has to be read back as an absent section, or the result
  // would differ from c, where only Docker is present.
  EXPECT_EQ(back, c);
}

}  // namespace
}  // namespace korvane::configuration
