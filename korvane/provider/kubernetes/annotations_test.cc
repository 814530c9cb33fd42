// The annotation vocabulary and the service weights.
#include "korvane/provider/kubernetes/annotations.h"

#include <gtest/gtest.h>

#include "korvane/provider/kubernetes/memory_client_test_util.h"
#include "korvane/provider/kubernetes/weights.h"
#include "korvane/provider/log_recorder_test_util.h"
#include "platform/reflect/json.h"

namespace korvane::provider::kubernetes {
namespace {

using testutil::IngressJSON;
using testutil::MemoryClient;
using testutil::SecretJSON;
using testutil::ServiceJSON;
using LogRecorder = provider::testutil::RecordLogs;

// Goes through the JSON decoder instead of filling the object by hand, so an escape in
// `annotations` is decoded once before a reader sees the value. The result is dereferenced
// unchecked: both arguments must be valid JSON objects. The namespace is "ns", and the Secrets and
// Services of the tests are stored under it.
k8s::Ingress IngressWith(std::string_view annotations, std::string_view spec = "{}") {
  return *k8s::DecodeIngress(IngressJSON("ns", "web", annotations, spec));
}

// The Service counterpart, with an empty spec, since the backend option readers take their
// settings from the annotations.
k8s::Service ServiceWith(std::string_view annotations) {
  return *k8s::DecodeService(ServiceJSON("ns", "svc", annotations, "{}"));
}

// Turns a record into one comparable text; an unset optional prints as "null". A marshalling error
// becomes part of the text, so it shows up as a mismatch in the expectation.
template <class T>
std::string JSON(const T& v) {
  auto out = reflect::MarshalJSON(v);
  return out ? *out : "marshal error: " + out.error().Message();
}

// Substring match over the recorded lines, so callers can leave out the level prefix or the tail
// of a message.
bool Logged(const LogRecorder& logs, std::string_view part) {
  for (const auto& l : logs.Lines()) {
    if (l.find(part) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(TemplateSafeString, QuotesLineBreaksAndEscapes) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"a.com/x", true},    {R"(^/(\\d+)$)", true},  {R"(\d)", false},   {"a\"b", false},
      {"a\nb", false},      {R"(\x41\u00e9)", true}, {R"(\377)", true},  {R"(\400)", false},
      {R"(\uD800)", false}, {R"(\U0010FFFF)", true}, {R"(end\)", false}, {R"(\')", false},
      {"tab\there", true},
  };
  for (const auto& c : cases) {
    // A Status converts to true when it holds no error, so `ok` means that the text is accepted.
    EXPECT_EQ(static_cast<bool>(templateSafeString(c.text)), c.ok) << c.text;
  }
}

// Covers the lookup order: the plain name beats the "korvane." form (3 wins over 5), and a legacy
// label name is read when the plain name is absent but loses to it otherwise ("a" wins over "b").
TEST(Annotations, NamesLegacyNamesAndTypedValues) {
  struct Case {
    std::string annotations;
    int32_t priority;
    std::string entryPoints;  // JSON of the list
  };
  const Case cases[] = {
      {R"({"korvane.ingress.kubernetes.io/priority":"5"})", 5, "null"},
      {R"({"korvane.ingress.kubernetes.io/priority":"5","ingress.kubernetes.io/priority":"3"})", 3,
       "null"},
      {R"({"korvane.frontend.priority":"7"})", 7, "null"},
      {R"({"korvane.frontend.entryPoints":"http, https"})", 0, R"(["http","https"])"},
      {R"({"ingress.kubernetes.io/frontend-entry-points":"a","korvane.frontend.entryPoints":"b"})",
       0, R"(["a"])"},
  };
  for (const auto& c : cases) {
    auto in = IngressWith(c.annotations);
    // The default is 0, so a `priority` of 0 in a case means that no spelling of the annotation
    // was found. An absent list prints as "null" in the same way.
    EXPECT_EQ(getIntValue(in.Meta.Annotations, annotation::kPriority, 0), c.priority)
        << c.annotations;
    EXPECT_EQ(JSON(getSliceStringValue(in.Meta.Annotations, annotation::kFrontendEntryPoints)),
              c.entryPoints)
        << c.annotations;
  }

  // Created before the failing read below, so that the fallback message is captured.
  LogRecorder logs;
  auto bad = IngressWith(R"({"ingress.kubernetes.io/priority":"x",
                             "ingress.kubernetes.io/preserve-host":""})");
  EXPECT_EQ(getIntValue(bad.Meta.Annotations, annotation::kPriority, 0), 0);
  EXPECT_TRUE(
      Logged(logs, R"(Unable to parse "ingress.kubernetes.io/priority": "x", falling back)"));
  // An empty value is unreadable too: the default stays.
  EXPECT_TRUE(getBoolValue(bad.Meta.Annotations, annotation::kPreserveHost, true));
}

// Follows authentication from the annotations through the Secret to the finished record. Secrets
// are looked up in the Ingress's own namespace, which is why the errors name "ns".
TEST(Annotations, Authentication) {
  MemoryClient client;
  // The Secrets differ in what the loaders check. "two" has too many entries for credentials.
  // "users" has CRLF ends and an empty line, which must vanish to leave two users. "blank" has an
  // entry but no credential in it. "tls" has the two entries a client certificate needs.
  client.Secret(SecretJSON("ns", "two", {{"a", "x:1"}, {"b", "y:2"}}))
      .Secret(SecretJSON("ns", "users", {{"auth", "alice:h1\r\n\r\nbob:h2"}}))
      .Secret(SecretJSON("ns", "blank", {{"auth", "\n\n"}}))
      .Secret(SecretJSON("ns", "tls", {{"tls.crt", "CERT"}, {"tls.key", "KEY"}}));
  struct Case {
    std::string annotations;
    std::string want;  // JSON of the auth record, or the error
  };
  // The type is matched without regard to case: "Basic" and "BASIC" both reach the credential
  // loader, while "ldap" is refused by name. For forward authentication, "auth-tls-insecure" alone
  // is enough to create the tls part, with an empty key; with a Secret, certificate and key come
  // back with a line break added.
  const Case cases[] = {
      {"{}", "null"},
      {R"({"ingress.kubernetes.io/auth-type":"Basic","ingress.kubernetes.io/auth-secret":"two"})",
       R"(error: failed to load auth credentials: found 2 elements for secret "ns"/"two", must be single element exactly)"},
      {R"({"ingress.kubernetes.io/auth-type":"BASIC","ingress.kubernetes.io/auth-secret":"users",
          "ingress.kubernetes.io/auth-header-field":"X-User"})",
       R"({"basic":{"Users":["alice:h1","bob:h2"]},"headerField":"X-User"})"},
      {R"({"ingress.kubernetes.io/auth-type":"digest","ingress.kubernetes.io/auth-secret":"blank"})",
       R"(error: failed to load auth credentials: secret "ns"/"blank" does not contain any credentials)"},
      {R"({"ingress.kubernetes.io/auth-type":"digest"})",
       "error: auth-secret annotation ingress.kubernetes.io/auth-secret must be set"},
      {R"({"ingress.kubernetes.io/auth-type":"basic","ingress.kubernetes.io/auth-secret":"nope"})",
       R"(error: failed to load auth credentials: secret "ns"/"nope" not found)"},
      {R"({"ingress.kubernetes.io/auth-type":"ldap"})",
       "error: unsupported auth-type on annotation ingress.kubernetes.io/auth-type: ldap"},
      {R"({"ingress.kubernetes.io/auth-type":"forward"})",
       "error: forward authentication requires a url"},
      {R"({"ingress.kubernetes.io/auth-type":"forward","ingress.kubernetes.io/auth-url":"https://auth",
          "ingress.kubernetes.io/auth-tls-insecure":"true"})",
       R"({"forward":{"address":"https://auth","tls":{"Key":"","insecureSkipVerify":true}}})"},
      {R"({"ingress.kubernetes.io/auth-type":"forward","ingress.kubernetes.io/auth-url":"https://auth",
          "ingress.kubernetes.io/auth-tls-secret":"tls","ingress.kubernetes.io/auth-trust-headers":"true",
          "ingress.kubernetes.io/auth-response-headers":"X-A, X-B"})",
       R"({"forward":{"address":"https://auth","tls":{"cert":"CERT\n","Key":"KEY\n"},"trustForwardHeader":true,"authResponseHeaders":["X-A","X-B"]}})"},
      {R"({"ingress.kubernetes.io/auth-type":"forward","ingress.kubernetes.io/auth-url":"https://auth",
          "ingress.kubernetes.io/auth-tls-secret":"users"})",
       R"(error: failed to load auth secret: found 1 elements for secret "ns"/"users", must be two elements exactly)"},
  };
  for (const auto& c : cases) {
    auto got = getAuthConfig(IngressWith(c.annotations), client);
    // Two levels are told apart here: a failed Result prints its error, while a successful one
    // holding no record prints "null", the outcome without "auth-type".
    EXPECT_EQ(got ? JSON(*got) : "error: " + got.error().Message(), c.want) << c.annotations;
  }
}

// Pins the line limit from both sides. A line of 65535 bytes is kept; the next one, one byte
// longer at 65536, ends the reading. "b:2" after it is therefore lost, yet the call still succeeds
// with the lines read so far.
TEST(Annotations, CredentialLinesStopAtSixtyFourKiB) {
  MemoryClient client;
  const std::string longest(64 * 1024 - 1, 'x');
  client.Secret(SecretJSON("ns", "s", {{"auth", "a:1\n" + longest + "\n" + longest + "y\nb:2"}}));
  auto lines = loadAuthCredentials("ns", "s", client);
  ASSERT_TRUE(lines) << lines.error().Message();
  EXPECT_EQ(*lines, (std::vector<std::string>{"a:1", longest}));
}

// Missing entries and empty entries give different messages, and each message lists just the
// entries concerned: with "tls.crt" filled and "tls.key" empty, only the key is named.
TEST(Annotations, CertificateBlocks) {
  struct Case {
    std::map<std::string, std::string> data;
    std::string want;
  };
  const Case cases[] = {
      {{}, "secret ns/s is missing the following TLS data entries: tls.crt, tls.key"},
      {{{"tls.crt", "C"}, {"tls.key", ""}},
       "secret ns/s contains the following empty TLS data entries: tls.key"},
      // Marked as content: a line break at the end, added only when missing.
      {{{"tls.crt", "C"}, {"tls.key", "K\n"}}, "C\n|K\n"},
  };
  for (const auto& c : cases) {
    auto secret = k8s::DecodeSecret(SecretJSON("ns", "s", c.data));
    ASSERT_TRUE(secret);
    auto got = getCertificateBlocks(*secret, "ns", "s");
    // The "|" separates certificate from key, so the line break ending each part can be checked.
    EXPECT_EQ(got ? got->first + "|" + got->second : got.error().Message(), c.want);
  }
}

// Runs the redirect, whitelist and header readers on the same Ingress, so a case also shows that
// annotations of one kind leave the other records unset.
TEST(Annotations, FrontendRecords) {
  struct Case {
    std::string annotations;
    std::string baseName;
    std::string path;
    // This and the next two fields are the expected JSON of the three records, "null" where the
    // reader gives none.
    std::string redirect;
    std::string whiteList;
    std::string headers;
  };
  // Backslashes pass through JSON first: \\\\d reaches the reader as \\d, a known escape, and the
  // redirect is kept; \\d arrives as \d and the redirect is dropped. An app root gives the same
  // pattern for "a.com/" with path "/" and for "a.com" with an empty path. Header names in the
  // custom map are canonicalised (x-a becomes X-A), but the force-case list keeps its spelling.
  const Case cases[] = {
      {R"({"ingress.kubernetes.io/redirect-regex":"^/(\\\\d+)$","ingress.kubernetes.io/redirect-replacement":"/n/$1"})",
       "a.com/", "/x", R"({"regex":"^/(\\\\d+)$","replacement":"/n/$1"})", "null", "null"},
      {R"({"ingress.kubernetes.io/redirect-regex":"^/(\\d+)$","ingress.kubernetes.io/redirect-replacement":"/n/$1"})",
       "a.com/", "/x", "null", "null", "null"},
      {R"({"ingress.kubernetes.io/app-root":"/app","ingress.kubernetes.io/redirect-permanent":"true"})",
       "a.com/", "/", R"({"regex":"a.com/$","replacement":"a.com/app","permanent":true})", "null",
       "null"},
      {R"({"ingress.kubernetes.io/app-root":"/app"})", "a.com", "",
       R"({"regex":"a.com/$","replacement":"a.com/app"})", "null", "null"},
      {R"({"ingress.kubernetes.io/redirect-entry-point":"https","ingress.kubernetes.io/whitelist-source-range":"10.0.0.0/8, 1.2.3.4",
          "ingress.kubernetes.io/whitelist-x-forwarded-for":"true"})",
       "a", "/x", R"({"entryPoint":"https"})",
       R"({"sourceRange":["10.0.0.0/8","1.2.3.4"],"useXForwardedFor":true})", "null"},
      {R"({"ingress.kubernetes.io/force-case":"x-id"})", "a", "/x", "null", "null",
       R"({"forceCase":["x-id"]})"},
      {R"({"ingress.kubernetes.io/custom-request-headers":"x-a:1 || x-b: 2","ingress.kubernetes.io/hsts-max-age":"60"})",
       "a", "/x", "null", "null",
       R"({"customRequestHeaders":{"X-A":"1","X-B":"2"},"stsSeconds":60})"},
  };
  for (const auto& c : cases) {
    auto in = IngressWith(c.annotations);
    EXPECT_EQ(JSON(getFrontendRedirect(in, c.baseName, c.path)), c.redirect) << c.annotations;
    EXPECT_EQ(JSON(getWhiteList(in)), c.whiteList) << c.annotations;
    EXPECT_EQ(JSON(getHeader(in)), c.headers) << c.annotations;
  }
}

TEST(Annotations, YAMLRecords) {
  LogRecorder logs;
  // The \n sequences are JSON escapes inside a raw literal; decoding the Ingress turns them into
  // the line breaks that YAML needs.
  auto in = IngressWith(R"({
      "ingress.kubernetes.io/rate-limit":"extractorfunc: client.ip\nrateset:\n  r1:\n    period: 10s\n    average: 100\n    burst: 200\n",
      "ingress.kubernetes.io/error-pages":"foo:\n  status:\n  - 404\n  - \"500-503\"\n  backend: errors\n  query: /{status}.html\n",
      "ingress.kubernetes.io/pass-client-tls-cert":"pem: true\ninfos:\n  sans: true\n  subject:\n    commonname: true\n  issuer:\n    country: true\n"})");
  // The period is printed in nanoseconds: 10s becomes 10000000000. The lower-case YAML key
  // "extractorfunc" fills the field printed as "extractorFunc".
  EXPECT_EQ(
      JSON(getRateLimit(in)),
      R"({"rateset":{"r1":{"period":10000000000,"average":100,"burst":200}},"extractorFunc":"client.ip"})");
  // A bare 404 in the YAML is accepted as text, so numbers and quoted ranges can share one status
  // list.
  EXPECT_EQ(JSON(getErrorPages(in)),
            R"({"foo":{"status":["404","500-503"],"backend":"errors","query":"/{status}.html"}})");
  EXPECT_EQ(JSON(getPassTLSClientCert(in)),
            R"({"pem":true,"infos":{"notAfter":false,"notBefore":false,"sans":true,)"
            R"("subject":{"country":false,"province":false,"locality":false,"organization":false,)"
            R"("commonName":true,"serialNumber":false,"domainComponent":false},)"
            R"("issuer":{"country":true,"province":false,"locality":false,"organization":false,)"
            R"("commonName":false,"serialNumber":false,"domainComponent":false}}})");

  // Text that does not parse, or does not fit the record, leaves the option unset.
  auto bad = IngressWith(R"({"ingress.kubernetes.io/rate-limit":"rateset: [1, 2",
                             "ingress.kubernetes.io/error-pages":"foo:\n  status: 12\n",
                             "ingress.kubernetes.io/pass-client-tls-cert":"pem: maybe"})");
  // The three values fail differently: an unclosed list, a number where a list belongs, and a word
  // that is not a boolean.
  EXPECT_FALSE(getRateLimit(bad));
  EXPECT_TRUE(getErrorPages(bad).empty());
  EXPECT_FALSE(getPassTLSClientCert(bad));
  // The recorder has been running since the start of the test, so a count of exactly three also
  // shows that the valid records above logged no YAML error.
  size_t errors = 0;
  for (const auto& l : logs.Lines()) {
    errors += l.starts_with("error:yaml: ");
  }
  EXPECT_EQ(errors, 3u);
}

// Joins the five backend records into one line per Service, so a case also shows which options
// stay unset.
TEST(Annotations, ServiceRecords) {
  LogRecorder logs;
  struct Case {
    std::string annotations;
    std::string want;  // circuit breaker, load balancer, max conn, buffering, forwarding
  };
  const Case cases[] = {
      {"{}", R"(null {"method":"wrr"} null null null)"},
      {R"({"ingress.kubernetes.io/load-balancer-method":"DRR"})",
       R"(null {"method":"wrr"} null null null)"},
      {R"({"korvane.backend.loadbalancer.method":"drr","ingress.kubernetes.io/affinity":"true",
          "ingress.kubernetes.io/session-cookie-name":"c","korvane.backend.loadbalancer.sticky":" TRUE "})",
       R"(null {"method":"drr","sticky":true,"stickiness":{"cookieName":"c"}} null null null)"},
      {R"({"ingress.kubernetes.io/max-conn-amount":"10"})",
       R"(null {"method":"wrr"} null null null)"},
      {R"x({"ingress.kubernetes.io/max-conn-amount":"10","ingress.kubernetes.io/max-conn-extractor-func":"client.ip",
          "ingress.kubernetes.io/circuit-breaker-expression":"NetworkErrorRatio() > 0.5",
          "ingress.kubernetes.io/buffering":"maxrequestbodybytes: 10\nretryexpression: IsNetworkError()",
          "ingress.kubernetes.io/responseforwarding-flushinterval":"10ms"})x",
       R"x({"expression":"NetworkErrorRatio() \u003e 0.5"} {"method":"wrr"} {"amount":10,"extractorFunc":"client.ip"} {"maxRequestBodyBytes":10,"retryExpression":"IsNetworkError()"} {"flushInterval":"10ms"})x"},
  };
  for (const auto& c : cases) {
    auto s = ServiceWith(c.annotations);
    EXPECT_EQ(JSON(getCircuitBreaker(s)) + " " + JSON(getLoadBalancer(s)) + " " +
                  JSON(getMaxConn(s)) + " " + JSON(getBuffering(s)) + " " +
                  JSON(getResponseForwarding(s)),
              c.want)
        << c.annotations;
  }
  // Comes from the third case, the one that sets the old sticky label. The label still takes
  // effect there, in addition to the warning.
  EXPECT_TRUE(Logged(logs,
                     "warning:Deprecated configuration found: "
                     "korvane.backend.loadbalancer.sticky. Please use "
                     "ingress.kubernetes.io/affinity."));
}

// Values are whole thousandths of a percent, so 100% is 100000. Further digits are cut, not
// rounded: 12.3456 gives 12345, and 0.0005 gives 0. The percent sign is optional, but a second one
// is an error.
TEST(PercentageValue, TextAndWeights) {
  struct Case {
    std::string text;
    std::string want;  // value and its printed form, or the error
  };
  const Case cases[] = {
      {"12.3456%", "12345 12.345%"},
      {"12.3456", "12345 12.345%"},
      {"0.0005", "0 0.000%"},
      {"100%", "100000 100.000%"},
      {"abc", "error"},
      {"10%%", "error"},
  };
  for (const auto& c : cases) {
    auto v = percentageValue::newPercentageValueFromString(c.text);
    EXPECT_EQ(v ? std::to_string(v->value()) + " " + v->String() : "error", c.want) << c.text;
  }
  // The float form takes a fraction, not a percentage: 1.0 is the whole, where the text "1.0"
  // would be one percent.
  EXPECT_EQ(percentageValue::newPercentageValueFromFloat64(1.0).value(), 100000);
  // The weight is the share divided by the number of instances, 50000 / 2 = 25000. A count of zero
  // gives 0 instead of a division by zero.
  EXPECT_EQ(percentageValue(50000).computeWeight(2), 25000);
  EXPECT_EQ(percentageValue(50000).computeWeight(0), 0);
}

// Services a (2 pods), b (3 pods), c (no ready pod), x (external) and d (never under a path).
MemoryClient WeightedServices() {
  MemoryClient client;
  // Makes an endpoints list of `n` ready addresses plus one that is not ready. The extra address
  // must not be counted: with n = 0 the service still has an address, but no instance to send
  // traffic to.
  auto pods = [](int n) {
    std::string addresses;
    for (int i = 0; i < n; ++i) {
      addresses += (i ? "," : "") + std::string(R"({"ip":"10.0.0.)") + std::to_string(i) + "\"}";
    }
    return "[{\"addresses\":[" + addresses + "],\"notReadyAddresses\":[{\"ip\":\"10.9.9.9\"}]}]";
  };
  // The explicit first pair fixes the element type, which lets the following ones be written as
  // plain braces.
  for (auto [name, n] : {std::pair{"a", 2}, {"b", 3}, {"c", 0}}) {
    client.Service(ServiceJSON("ns", name, "{}", R"({"ports":[{"port":80}]})"))
        .Endpoints(testutil::EndpointsJSON("ns", name, pods(n)));
  }
  // Has no endpoints object at all; the allocator is expected to count such a service as one
  // instance.
  client.Service(ServiceJSON("ns", "x", "{}", R"({"type":"ExternalName","externalName":"ext"})"));
  return client;
}

// Puts the services under the same path "/p", so that they compete for one total of 100%.
std::string Paths(std::initializer_list<std::string_view> services) {
  std::string out;
  for (auto s : services) {
    out += std::string(out.empty() ? "" : ",") + R"({"path":"/p","backend":{"serviceName":")" +
           std::string(s) + R"(","servicePort":80}})";
  }
  return "[" + out + "]";
}

// Checks the whole allocation: parse the percentages, sum them per host and path, give what
// remains to the services without a percentage, then divide by ready instances.
TEST(FractionalWeightAllocator, SharesPerPathAndHost) {
  auto client = WeightedServices();
  auto rule = [](std::string_view host, std::initializer_list<std::string_view> services) {
    return R"({"host":")" + std::string(host) + R"(","http":{"paths":)" + Paths(services) + "}}";
  };
  auto spec = [](std::string rules) { return R"({"rules":[)" + rules + "]}"; };
  // The text goes into a JSON string, so callers write \\n: C++ leaves \n, and JSON decoding makes
  // it the line break between two YAML entries.
  auto weights = [](std::string_view yaml) {
    return R"({"ingress.kubernetes.io/service-weights":")" + std::string(yaml) + "\"}";
  };
  struct Case {
    std::string name;
    std::string annotations;
    std::string spec;
    std::string want;  // the printed allocator or the error
  };
  // For a: 10% with b omitted, a gets 10 / 2 = 5% per pod and b the remaining 90 / 3 = 30%. A
  // service without ready pods still uses up its share: c: 50% prints 0 and leaves a just 50 / 2 =
  // 25%. A total below 100 is an error only where no omitted service can take the rest, judged
  // separately for h1 and h2. The expected text is in name order, whatever the path order.
  const Case cases[] = {
      {"50/50", weights("a: 50%\\nb: 50%"), spec(rule("h", {"a", "b"})), "[a: 25.000% b: 16.666%]"},
      {"above 100", weights("a: 60%\\nb: 50%"), spec(rule("h", {"a", "b"})),
       "percentage value 110.000% must not exceed 100%"},
      {"a lone 40", weights("a: 40%"), spec(rule("h", {"a"})),
       "the sum of weights(40.000%) in the path h/p must be 100% when no omitted fractional "
       "service left"},
      {"not a number", weights("a: abc"), spec(rule("h", {"a"})),
       R"(invalid percentage value "abc")"},
      {"the rest shared by instance", weights("a: 10%"), spec(rule("h", {"a", "b"})),
       "[a: 5.000% b: 30.000%]"},
      {"no ready endpoints", weights("c: 50%"), spec(rule("h", {"c", "a"})),
       "[a: 25.000% c: 0.000%]"},
      {"omitted services without instances", weights("a: 50%"), spec(rule("h", {"a", "c"})),
       "[a: 25.000% c: 0.000%]"},
      {"external name counts once", weights("a: 50%"), spec(rule("h", {"a", "x"})),
       "[a: 25.000% x: 50.000%]"},
      {"one path under two hosts", weights("a: 50%"),
       spec(rule("h1", {"a", "b"}) + "," + rule("h2", {"a"})),
       "the sum of weights(50.000%) in the path h2/p must be 100% when no omitted fractional "
       "service left"},
      {"a weighted service under no path", weights("d: 30%"), spec(rule("h", {"a"})),
       "[a: 50.000%]"},
      {"a missing service", weights("a: 100%"), spec(rule("h", {"a", "gone"})),
       "service not found for ns/gone"},
  };
  for (const auto& c : cases) {
    auto in = IngressWith(c.annotations, c.spec);
    auto got = newFractionalWeightAllocator(in, client);
    EXPECT_EQ(got ? got->String() : got.error().Message(), c.want) << c.name;
  }

  // The same service can weigh differently per host. Under h1, b shares with a and gets 50000 / 3
  // = 16666; under h2 it is alone and gets 100000 / 3 = 33333.
  auto in = IngressWith(weights("a: 50%"), spec(rule("h1", {"a", "b"}) + "," + rule("h2", {"b"})));
  auto two = newFractionalWeightAllocator(in, client);
  ASSERT_TRUE(two) << two.error().Message();
  EXPECT_EQ(two->getWeight("h1", "/p", "b"), 16666);
  EXPECT_EQ(two->getWeight("h2", "/p", "b"), 33333);
  // An unknown host yields a weight of 0, not an error.
  EXPECT_EQ(two->getWeight("h3", "/p", "b"), 0);
}

}  // namespace
}  // namespace korvane::provider::kubernetes
