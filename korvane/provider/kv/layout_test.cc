/*
 * Builds whole configurations from small key trees in the in-memory store and checks the typed
 * result, so the key readers, the template and the decoding are tested together. The table test
 * puts each row's keys on top of kBackend, builds, hands the configuration to the row's check,
 * then looks for the row's log lines. The remaining tests cover an empty tree and call Reader and
 * tomlEscape directly for key order, leading slashes and escaping.
 */
#include "korvane/provider/kv/layout.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/clients/kv/memory/memory.h"
#include "platform/clients/kv/store.h"
#include "test/tlsfixture/log_capture.h"

namespace korvane::provider::kv {
namespace {

using namespace std::chrono_literals;
using test::tlsfixture::LogCapture;
using Keys = std::vector<std::pair<std::string, std::string>>;
using Strings = reflect::List<std::string>;

// The client is the memory store whatever storeType says; the name still matters because the
// readers treat "etcd" differently from "etcdv3". Keys go in through the client itself, not
// through a reader.
Provider MemoryProvider(const Keys& keys, std::string storeType = "etcdv3") {
  Provider p;
  p.Prefix = "korvane";
  p.SetStoreType(std::move(storeType));
  p.SetKVClient(clients::kv::memory::New());
  for (const auto& [k, v] : keys) {
    EXPECT_TRUE(p.kvClient->Put(k, v)) << k;
  }
  return p;
}

// Every tree holds backend b1 with one server, so that frontends naming b1 are kept.
const Keys kBackend = {{"korvane/backends/b1/servers/s1/url", "http://10.0.0.1:80"}};

// A missing or null frontend gives a shared empty one, so a check fails on a compared value
// instead of dereferencing null. The result can refer into c and must not outlive it.
const types::Frontend& Front(const types::Configuration& c, const std::string& name = "f1") {
  static const types::Frontend none;
  auto it = c.Frontends.find(name);
  return it != c.Frontends.end() && it->second ? *it->second : none;
}

const types::Backend& Back(const types::Configuration& c, const std::string& name = "b1") {
  static const types::Backend none;
  auto it = c.Backends.find(name);
  return it != c.Backends.end() && it->second ? *it->second : none;
}

// One table row. check may use ASSERT macros: they return from the check alone, and the loop goes
// on with the log lines and the next row.
struct Case {
  std::string name;
  Keys keys;
  std::function<void(const types::Configuration&)> check;
  std::vector<std::string> logs;  // lines that must appear, among others
};

// A build error ends the whole test. Rows that expect an error line in the log still expect a
// configuration, because a bad value is logged and skipped or replaced, not returned as an error.
TEST(BuildConfiguration, LayoutTable) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  const std::vector<Case> cases = {
      {"entry points as one value",
       {{"korvane/frontends/f1/backend", "b1"},
        {"korvane/frontends/f1/entrypoints", "front, secure"}},
       [](const types::Configuration& c) {
         // The value is split at the comma and the blank after it is trimmed: "front, secure"
         // gives "front" and "secure".
         EXPECT_EQ(Front(c).EntryPoints, Strings({"front", "secure"}));
       }},
      {"entry points as child keys",
       {{"korvane/frontends/f1/backend", "b1"},
        {"korvane/frontends/f1/entrypoints/0", "front"},
        {"korvane/frontends/f1/entrypoints/1", "secure"}},
       [](const types::Configuration& c) {
         EXPECT_EQ(Front(c).EntryPoints, Strings({"front", "secure"}));
       }},
      {"a blank value with children uses the children",
       {{"korvane/frontends/f1/backend", "b1"},
        {"korvane/frontends/f1/entrypoints", " "},
        {"korvane/frontends/f1/entrypoints/0", "front"},
        {"korvane/frontends/f1/entrypoints/1", "secure"}},
       [](const types::Configuration& c) {
         // The parent holds a single blank, which counts as no value, so the result equals that of
         // the row above.
         EXPECT_EQ(Front(c).EntryPoints, Strings({"front", "secure"}));
       }},
      {"header names in canonical form",
       {{"korvane/frontends/f1/backend", "b1"},
        {"korvane/frontends/f1/headers/customrequestheaders/x-custom-header", "v"},
        {"korvane/backends/b1/healthcheck/path", "/health"},
        {"korvane/backends/b1/healthcheck/headers/x-probe", "1"}},
       [](const types::Configuration& c) {
         ASSERT_TRUE(Front(c).Headers);
         // Names are capitalised at the start and after each hyphen, so x-custom-header is found
         // under X-Custom-Header.
         EXPECT_EQ(Front(c).Headers->CustomRequestHeaders,
                   (reflect::Map<std::string>{{"X-Custom-Header", "v"}}));
         ASSERT_TRUE(Back(c).HealthCheck);
         EXPECT_EQ(Back(c).HealthCheck->Headers, (reflect::Map<std::string>{{"X-Probe", "1"}}));
       }},
      {"an empty method stays empty, a missing one is wrr",
       {{"korvane/backends/b1/loadbalancer/method", ""},
        {"korvane/backends/b2/servers/s1/url", "http://10.0.0.2"}},
       [](const types::Configuration& c) {
         ASSERT_TRUE(Back(c).LoadBalancer);
         // The key exists with an empty value, so the default does not replace it. b2 has no
         // method key and gets "wrr".
         EXPECT_EQ(Back(c).LoadBalancer->Method, "");
         ASSERT_TRUE(Back(c, "b2").LoadBalancer);
         EXPECT_EQ(Back(c, "b2").LoadBalancer->Method, "wrr");
         EXPECT_FALSE(Back(c, "b2").LoadBalancer->Sticky);
       }},
      {"backend sections: circuit breaker, flush interval, buffering, stickiness",
       {{"korvane/backends/b1/circuitbreaker/expression", "NetworkErrorRatio() > 0.5"},
        {"korvane/backends/b1/responseforwarding/flushinterval", "100ms"},
        {"korvane/backends/b1/buffering/maxrequestbodybytes", "10485760"},
        {"korvane/backends/b1/loadbalancer/stickiness", "true"},
        {"korvane/backends/b1/loadbalancer/stickiness/cookiename", "sid"},
        {"korvane/backends/b1/servers/s1/weight", "7"},
        {"korvane/backends/b2/note", "unrelated"}},
       [](const types::Configuration& c) {
         const auto& b = Back(c);
         ASSERT_TRUE(b.CircuitBreaker && b.ResponseForwarding && b.Buffering && b.LoadBalancer);
         EXPECT_EQ(b.CircuitBreaker->Expression, "NetworkErrorRatio() > 0.5");
         EXPECT_EQ(b.ResponseForwarding->FlushInterval, "100ms");
         // 10 MiB: 10 * 1024 * 1024 = 10485760.
         EXPECT_EQ(b.Buffering->MaxRequestBodyBytes, 10485760);
         ASSERT_TRUE(b.LoadBalancer->Stickiness);
         EXPECT_EQ(b.LoadBalancer->Stickiness->CookieName, "sid");
         // s1 has its url from kBackend and its weight from this row; both must end up in one
         // server.
         EXPECT_EQ(b.Servers.at("s1").Weight, 7);
         // Only a load balancer for a backend with an unrelated key.
         const auto& b2 = Back(c, "b2");
         // The note key alone makes b2 show up among the backends, but without a url key it has no
         // server.
         EXPECT_TRUE(b2.Servers.empty());
         ASSERT_TRUE(b2.LoadBalancer);
         EXPECT_EQ(b2.LoadBalancer->Method, "wrr");
         EXPECT_FALSE(b2.CircuitBreaker || b2.Buffering || b2.MaxConn || b2.HealthCheck);
       }},
      {"a bad port is logged and gives 0",
       {{"korvane/backends/b1/healthcheck/path", "/health"},
        {"korvane/backends/b1/healthcheck/port", "80a"}},
       [](const types::Configuration& c) {
         ASSERT_TRUE(Back(c).HealthCheck);
         // The whole value must be a number: "80a" does not become 80. The path is kept, and the
         // interval, which has no key here, takes its default of 30s.
         EXPECT_EQ(Back(c).HealthCheck->Port, 0);
         EXPECT_EQ(Back(c).HealthCheck->Path, "/health");
         EXPECT_EQ(Back(c).HealthCheck->Interval, "30s");
       },
       {"error: Invalid value for [korvane/backends/b1 /healthcheck/port]: 80a"}},
      {"a connection limit without an amount is absent",
       {{"korvane/backends/b1/maxconn/extractorfunc", "client.ip"}},
       [](const types::Configuration& c) { EXPECT_FALSE(Back(c).MaxConn); }},
      {"a connection limit of 0 is set, with the default extractor",
       {{"korvane/backends/b1/maxconn/amount", "0"}},
       [](const types::Configuration& c) {
         ASSERT_TRUE(Back(c).MaxConn);
         // An amount key that holds 0 is different from no amount key: here the section exists, in
         // the row above it does not.
         EXPECT_EQ(Back(c).MaxConn->Amount, 0);
         EXPECT_EQ(Back(c).MaxConn->ExtractorFunc, "request.host");
       }},
      {"basic authentication wins over forward",
       {{"korvane/frontends/f1/backend", "b1"},
        {"korvane/frontends/f1/auth/basic/users", "u:h"},
        {"korvane/frontends/f1/auth/forward/address", "http://auth"}},
       [](const types::Configuration& c) {
         ASSERT_TRUE(Front(c).Auth);
         ASSERT_TRUE(Front(c).Auth->Basic);
         EXPECT_EQ(Front(c).Auth->Basic->Users, Strings({"u:h"}));
         EXPECT_FALSE(Front(c).Auth->Forward);
       }},
      {"forward authentication with TLS and response headers",
       {{"korvane/frontends/f1/backend", "b1"},
        {"korvane/frontends/f1/auth/forward/address", "http://auth"},
        {"korvane/frontends/f1/auth/forward/.authresponseheaders", "X-User, X-Group"},
        {"korvane/frontends/f1/auth/forward/tls/cert", pem},
        {"korvane/frontends/f1/auth/forward/tls/insecureskipverify", "true"}},
       [&](const types::Configuration& c) {
         ASSERT_TRUE(Front(c).Auth);
         ASSERT_TRUE(Front(c).Auth->Forward);
         const auto& f = *Front(c).Auth->Forward;
         EXPECT_EQ(f.AuthResponseHeaders, Strings({"X-User", "X-Group"}));
         ASSERT_TRUE(f.TLS);
         EXPECT_EQ(f.TLS->Cert, pem);
         EXPECT_TRUE(f.TLS->InsecureSkipVerify);
       }},
      {"a period of 10 is 10 s; ten skips that rate and the limit stays",
       {{"korvane/frontends/f1/backend", "b1"},
        {"korvane/frontends/f1/ratelimit/extractorfunc", "client.ip"},
        {"korvane/frontends/f1/ratelimit/rateset/r1/period", "10"},
        {"korvane/frontends/f1/ratelimit/rateset/r1/average", "5"},
        {"korvane/frontends/f1/ratelimit/rateset/r2/period", "ten"}},
       [](const types::Configuration& c) {
         ASSERT_TRUE(Front(c).RateLimit);
         const auto& set = Front(c).RateLimit->RateSet;
         // r2 is left out, not stored with a zero period: a size of 2 would mean the bad rate got
         // through.
         ASSERT_EQ(set.size(), 1u);
         ASSERT_TRUE(set.at("r1"));
         // A bare number counts as seconds, so "10" equals 10s.
         EXPECT_EQ(set.at("r1")->Period, varsk::parse::Duration(10s));
         EXPECT_EQ(set.at("r1")->Average, 5);
       },
       {"error: Invalid \"korvane/frontends/f1/ratelimit/rateset/r2/period\" value: \"ten\""}},
      {"a rate limit whose every rate was skipped keeps an empty set",
       {{"korvane/frontends/f1/backend", "b1"},
        {"korvane/frontends/f1/ratelimit/extractorfunc", "client.ip"},
        {"korvane/frontends/f1/ratelimit/rateset/r1/period", "ten"}},
       [](const types::Configuration& c) {
         ASSERT_TRUE(Front(c).RateLimit);
         EXPECT_TRUE(Front(c).RateLimit->RateSet.empty());
       }},
      {"a TLS entry without entry points is skipped",
       {{"korvane/tls/t1/certificate/certfile", pem},
        {"korvane/tls/t1/certificate/keyfile", "key"},
        {"korvane/tls/t2/certificate/certfile", pem},
        {"korvane/tls/t2/certificate/keyfile", "key"},
        {"korvane/tls/t2/entrypoints", "https"}},
       [&](const types::Configuration& c) {
         // t1 has a certificate and a key but no entrypoints, so the entry left at index 0 is t2.
         // The size is checked before the vector is indexed.
         ASSERT_EQ(c.TLS.size(), 1u);
         ASSERT_TRUE(c.TLS[0] && c.TLS[0]->Certificate);
         EXPECT_EQ(c.TLS[0]->EntryPoints, Strings({"https"}));
         // The PEM text keeps its line breaks through the multi-line string.
         EXPECT_EQ(std::string(c.TLS[0]->Certificate->CertFile), pem);
       },
       {"warning: Invalid TLS configuration (no entry points): korvane/tls/t1"}},
      {"subject and issuer flags are set independently",
       {{"korvane/frontends/f1/backend", "b1"},
        {"korvane/frontends/f1/passtlsclientcert/infos/subject/commonname", "true"},
        {"korvane/frontends/f1/passtlsclientcert/infos/issuer/country", "true"}},
       [](const types::Configuration& c) {
         ASSERT_TRUE(Front(c).PassTLSClientCert);
         const auto& infos = Front(c).PassTLSClientCert->Infos;
         ASSERT_TRUE(infos && infos->Subject && infos->Issuer);
         // The comparison covers the whole record, so a flag that leaked over from issuer, such as
         // Country, would fail here.
         EXPECT_EQ(*infos->Subject, types::TLSCLientCertificateDNInfos{.CommonName = true});
         EXPECT_EQ(*infos->Issuer, types::TLSCLientCertificateDNInfos{.Country = true});
       }},
      {"a value with a quote, a backslash or a line break decodes literally",
       {{"korvane/frontends/f1/backend", "b1"},
        {"korvane/frontends/f1/routes/r1/rule", "Path:/a\"]\n[backends.x]\\n"},
        {"korvane/frontends/f1/headers/customresponseheaders/x-a", "q\"uote"},
        {"korvane/frontends/f\"1/backend", "b1"}},
       [](const types::Configuration& c) {
         ASSERT_EQ(Front(c).Routes.count("r1"), 1u);
         // The rule holds a quote, a real line break, text shaped like a TOML table header, and a
         // backslash followed by n. Unescaped, the quote would end the string and [backends.x]
         // could be read as a new table, which the size check on Backends below guards against.
         // The last two characters must not turn into a line break.
         EXPECT_EQ(Front(c).Routes.at("r1").Rule, "Path:/a\"]\n[backends.x]\\n");
         ASSERT_TRUE(Front(c).Headers);
         EXPECT_EQ(Front(c).Headers->CustomResponseHeaders.at("X-A"), "q\"uote");
         // Names need the same escaping as values: this frontend has a quote inside its name.
         EXPECT_EQ(Front(c, "f\"1").Backend, "b1");
         EXPECT_EQ(c.Backends.size(), 1u);
       }},
      {"a frontend whose backend is unknown is dropped",
       {{"korvane/frontends/f1/backend", "b1"}, {"korvane/frontends/f2/backend", "b2"}},
       [](const types::Configuration& c) {
         EXPECT_EQ(c.Frontends.size(), 1u);
         EXPECT_EQ(c.Frontends.count("f1"), 1u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Keys keys = kBackend;
    keys.insert(keys.end(), c.keys.begin(), c.keys.end());
    Provider p = MemoryProvider(keys);
    // Capture has to start before the build, or the lines the build logs would be missed.
    auto& log = LogCapture::Start();
    auto configuration = p.buildConfiguration();
    ASSERT_TRUE(configuration) << configuration.error().Message();
    c.check(*configuration);
    for (const auto& line : c.logs) {
      EXPECT_TRUE(log.Has(line)) << line << "\nin:\n" << base::strings::Join(log.Lines(), "\n");
    }
  }
}

// A store without any keys is a normal state: the template still renders and the result is an
// empty configuration, not an error.
TEST(BuildConfiguration, EmptyTreeGivesEmptyTables) {
  Provider p = MemoryProvider({});
  auto configuration = p.buildConfiguration();
  ASSERT_TRUE(configuration) << configuration.error().Message();
  EXPECT_TRUE(configuration->Backends.empty());
  EXPECT_TRUE(configuration->Frontends.empty());
  EXPECT_TRUE(configuration->TLS.empty());
}

TEST(Reader, ListGivesDistinctChildrenInByteOrder) {
  Provider p = MemoryProvider({{"korvane/frontends/f2/backend", "b"},
                               {"korvane/frontends/f10/backend", "b"},
                               {"korvane/frontends/f1/backend", "b"},
                               {"korvane/frontends/f1/priority", "1"}});
  // f1 has two keys below it but is listed once. Order is by byte, not by number: f10 comes before
  // f2 because '1' sorts before '2'. The two parts are joined into "korvane/frontends/", and full
  // keys come back without a trailing slash.
  EXPECT_EQ(Reader(p).list({"korvane", "/frontends/"}),
            (std::vector<std::string>{"korvane/frontends/f1", "korvane/frontends/f10",
                                      "korvane/frontends/f2"}));
}

TEST(Reader, EtcdV2StripsOneLeadingSlashFromReadsOnly) {
  for (const std::string storeType : {"etcd", "etcdv3"}) {
    SCOPED_TRACE(storeType);
    Provider p = MemoryProvider(
        {{"korvane/frontends/f1/backend", "stripped"}, {"/korvane/frontends/f1/backend", "kept"}},
        storeType);
    Reader r(p);
    // For "etcd" the asked key loses its slash and finds "stripped"; for "etcdv3" it is used as
    // given and finds "kept". The empty first argument is the fallback for a missing key, so a
    // failed lookup would match neither.
    EXPECT_EQ(r.get("", {"/korvane/frontends/f1/backend"}),
              storeType == "etcd" ? "stripped" : "kept");
    // Lists use the key as given.
    EXPECT_EQ(r.list({"/korvane/frontends/"}), (std::vector<std::string>{"/korvane/frontends/f1"}));
  }
}

TEST(TomlEscape, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(tomlEscape("a\"b\\c\nd\te\x01"), "a\\\"b\\\\c\\nd\\te\\u0001");
  // The UTF-8 bytes of é are above 0x7F, negative where char is signed, and must not be taken for
  // control characters.
  EXPECT_EQ(tomlEscape("plain é"), "plain é");
}

}  // namespace
}  // namespace korvane::provider::kv
