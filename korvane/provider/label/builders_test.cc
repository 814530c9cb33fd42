/*
 * Runs each section builder on small label sets and compares both the returned record and the
 * captured log lines with what the case expects. The tests hand a builder and a table of cases to
 * one shared checking template, which starts the capture, builds once and compares. Where a
 * section has many flags, more cases are generated from tables pairing a key ending with a pointer
 * to the member it should set. Records are compared whole, so a field the case leaves out is
 * checked to hold its default.
 */
#include "korvane/provider/label/builders.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/base/fmt.h"
#include "test/tlsfixture/log_capture.h"

namespace korvane::provider::label {
namespace {

using namespace std::chrono_literals;
using test::tlsfixture::LogCapture;
using Lines = std::vector<std::string>;
using List = reflect::List<std::string>;
using Map = reflect::Map<std::string>;

// T is the full return type of the builder, in most tests an optional, so that a case can expect
// std::nullopt for a section the labels do not configure. GetErrorPages returns a map, and there
// an empty Pages() plays that part. The tables fill this aggregate by position, so reordering the
// members would break every one of them.
template <class T>
struct Case {
  // Printed by both comparisons in Check, so it has to single out the case within its table.
  std::string name;
  Labels labels;
  T want;
  Lines logs;  // none when left out
};

// Every case builds its record from its labels alone and logs exactly its lines.
template <class T, class Build>
void Check(Build build, const std::vector<Case<T>>& cases) {
  // EXPECT rather than ASSERT is used in the loop, so one failing case is reported and the
  // remaining ones still run.
  for (const auto& c : cases) {
    // The capture has to start before the builder is called, because the builder logs while it
    // reads the labels. The expected lines of a case hold nothing from the cases before it.
    auto& log = LogCapture::Start();
    // One call yields both the record and the lines, so the two comparisons below judge the same
    // run.
    T got = build(c.labels);
    EXPECT_EQ(got, c.want) << c.name << "\n got: " << base::Sprintf("%+v", got)
                           << "\nwant: " << base::Sprintf("%+v", c.want);
    // Compares the vectors as a whole, so order and number of the lines count too. A case with no
    // logs entry therefore demands silence from the builder, not merely the absence of errors.
    EXPECT_EQ(log.Lines(), c.logs) << c.name;
  }
}

// The line logged for an unreadable bool, with the value quoted twice: once by the label reader
// and once by the parse error. For key k and value yes it reads: error: Unable to parse "k":
// "yes", falling back to false. strconv.ParseBool: parsing "yes": invalid syntax.
std::string BoolError(std::string_view key, std::string_view value) {
  return base::Sprintf(
      "error: Unable to parse %q: %q, falling back to false. strconv.ParseBool: parsing %q: "
      "invalid syntax",
      key, value, value);
}

// The warning for a label that has been replaced. The key found comes first and the one to use
// second; swapping the arguments would still compile, as both are string views.
std::string Deprecated(std::string_view old, std::string_view replacement) {
  return base::Sprintf("warning: Deprecated configuration found: %s. Please use %s.", old,
                       replacement);
}

// The source range decides whether there is a white list at all: the forwarded-for flag alone
// gives none. The deprecated key is warned about whenever it is set, even when the new key
// supplies the list.
TEST(GetWhiteList, NewKeyWinsOverTheDeprecatedOne) {
  using W = types::WhiteList;
  // The second case also fixes that the forwarded-for flag belongs to the new key only: with the
  // list taken from the deprecated key, the flag is expected false although its label says true.
  // Its log order is fixed as well, the warning coming before the debug line about the empty new
  // key. The first case shows that the blank after a comma is not part of a list item.
  Check<std::optional<W>>(
      GetWhiteList,
      {
          {"new key",
           {{"korvane.frontend.whiteList.sourceRange", "10.0.0.0/8, 192.168.0.0/16"},
            {"korvane.frontend.whiteList.useXForwardedFor", "true"}},
           W{List({"10.0.0.0/8", "192.168.0.0/16"}), true}},
          {"deprecated key under an empty new one",
           {{"korvane.frontend.whiteList.sourceRange", ""},
            {"korvane.frontend.whitelistSourceRange", "10.0.0.0/8"},
            {"korvane.frontend.whiteList.useXForwardedFor", "true"}},
           W{List({"10.0.0.0/8"}), false},
           {Deprecated("korvane.frontend.whitelistSourceRange",
                       "korvane.frontend.whiteList.sourceRange"),
            "debug: Could not load \"korvane.frontend.whiteList.sourceRange\"."}},
          {"both keys",
           {{"korvane.frontend.whiteList.sourceRange", "1.1.1.1"},
            {"korvane.frontend.whitelistSourceRange", "2.2.2.2"}},
           W{List({"1.1.1.1"}), false},
           {Deprecated("korvane.frontend.whitelistSourceRange",
                       "korvane.frontend.whiteList.sourceRange")}},
          {"bad forwarded-for flag",
           {{"korvane.frontend.whiteList.sourceRange", "1.1.1.1"},
            {"korvane.frontend.whiteList.useXForwardedFor", "yes"}},
           W{List({"1.1.1.1"}), false},
           {BoolError("korvane.frontend.whiteList.useXForwardedFor", "yes")}},
          {"none", {{"korvane.frontend.whiteList.useXForwardedFor", "true"}}, std::nullopt},
      });
}

// An entry point is enough for a redirect, while a regex and a replacement count only together.
// When all three are set the entry point wins and the other two are left empty in the record.
TEST(GetRedirect, EntryPointOrRegexWithReplacement) {
  using R = types::Redirect;
  // T is named here because a braced table gives the compiler nothing to deduce it from. The bad
  // permanent flag shows an order inside the builder: the flag is read, and its error logged, even
  // though no redirect results. The last case keeps the Kubernetes spelling "entrypoint" from
  // being accepted by this builder.
  Check<std::optional<R>>(
      GetRedirect,
      {
          {"entry point",
           {{"korvane.frontend.redirect.entryPoint", "https"},
            {"korvane.frontend.redirect.permanent", "true"}},
           R{.EntryPoint = "https", .Permanent = true}},
          {"regex and replacement",
           {{"korvane.frontend.redirect.regex", "^http://(.*)"},
            {"korvane.frontend.redirect.replacement", "https://$1"}},
           R{.Regex = "^http://(.*)", .Replacement = "https://$1"}},
          {"entry point first",
           {{"korvane.frontend.redirect.entryPoint", "https"},
            {"korvane.frontend.redirect.regex", "^http://(.*)"},
            {"korvane.frontend.redirect.replacement", "https://$1"}},
           R{.EntryPoint = "https"}},
          {"regex alone", {{"korvane.frontend.redirect.regex", "^http://(.*)"}}, std::nullopt},
          {"replacement alone",
           {{"korvane.frontend.redirect.replacement", "https://$1"}},
           std::nullopt},
          {"a bad permanent flag is reported without a redirect",
           {{"korvane.frontend.redirect.permanent", "yes"}},
           std::nullopt,
           {BoolError("korvane.frontend.redirect.permanent", "yes")}},
          {"the lower-case entry-point key is not this one",
           {{"korvane.frontend.redirect.entrypoint", "https"}},
           std::nullopt},
      });
}

// Being switched on is separate from the flags' values: "pem" set to "false" still gives a record,
// with everything in it off, whereas an empty label gives none. The older "passTLSCert" key does
// not lie under this prefix.
TEST(GetTLSClientCert, AnyLabelUnderThePrefixSwitchesItOn) {
  using H = types::TLSClientHeaders;
  using I = types::TLSClientCertificateInfos;
  using DN = types::TLSCLientCertificateDNInfos;
  // Nested records follow the same pattern one level down. With only an issuer label the infos
  // record holds an Issuer and no Subject, and with only "pem" there are no infos at all. In "some
  // infos" the serial number label is "false", so the expected Subject names just the common name.
  Check<std::optional<H>>(
      GetTLSClientCert,
      {
          {"none", {{"korvane.frontend.passTLSCert", "true"}}, std::nullopt},
          {"an empty label switches nothing",
           {{"korvane.frontend.passTLSClientCert.infos.subject", ""}},
           std::nullopt},
          {"pem false alone", {{"korvane.frontend.passTLSClientCert.pem", "false"}}, H{}},
          {"some infos",
           {{"korvane.frontend.passTLSClientCert.pem", "true"},
            {"korvane.frontend.passTLSClientCert.infos.notAfter", "true"},
            {"korvane.frontend.passTLSClientCert.infos.subject.commonName", "true"},
            {"korvane.frontend.passTLSClientCert.infos.subject.serialNumber", "false"}},
           H{true, I{.NotAfter = true, .Subject = DN{.CommonName = true}}}},
          {"issuer only",
           {{"korvane.frontend.passTLSClientCert.infos.issuer.country", "true"}},
           H{false, I{.Issuer = DN{.Country = true}}}},
      });

  // Each flag alone, so that every key is seen to reach its own field.
  std::vector<Case<std::optional<H>>> single;
  // Pairs the last part of a key with the member it must set. The name is a std::string so that it
  // can be appended to the key prefix with + below.
  const std::pair<std::string, bool I::*> infoFlags[] = {
      {"notAfter", &I::NotAfter}, {"notBefore", &I::NotBefore}, {"sans", &I::Sans}};
  for (const auto& [field, member] : infoFlags) {
    // A new record for every flag, so that a flag set in an earlier round cannot leak into this
    // expectation.
    I infos;
    infos.*member = true;
    // Since whole records are compared, a key wired to the wrong member fails twice over: its own
    // flag is missing and another one is set.
    single.push_back(
        {field, {{"korvane.frontend.passTLSClientCert.infos." + field, "true"}}, H{false, infos}});
  }
  // The seven name fields are the same for subject and issuer, so one table serves both. The loop
  // below makes 14 cases from it, which with the three infos flags gives 17.
  const std::pair<std::string, bool DN::*> dnFlags[] = {{"country", &DN::Country},
                                                        {"province", &DN::Province},
                                                        {"locality", &DN::Locality},
                                                        {"organization", &DN::Organization},
                                                        {"commonName", &DN::CommonName},
                                                        {"serialNumber", &DN::SerialNumber},
                                                        {"domainComponent", &DN::DomainComponent}};
  for (const auto& [field, member] : dnFlags) {
    DN dn;
    dn.*member = true;
    // Subject and issuer get separate cases with the same dn value, so a builder that read subject
    // keys into the issuer, or the other way round, would be caught.
    single.push_back({"subject." + field,
                      {{"korvane.frontend.passTLSClientCert.infos.subject." + field, "true"}},
                      H{false, I{.Subject = dn}}});
    single.push_back({"issuer." + field,
                      {{"korvane.frontend.passTLSClientCert.infos.issuer." + field, "true"}},
                      H{false, I{.Issuer = dn}}});
  }
  // No template argument is needed here: T is deduced from the type of the vector, unlike in the
  // calls that pass a braced table.
  Check(GetTLSClientCert, single);
}

// The methods are tried as basic, digest, forward, and the first one configured hides the others,
// so a record never expects two of them. The header field is added to the chosen method but does
// not bring the section into being.
TEST(GetAuth, OneMethodInOrderOfPrecedence) {
  using A = types::Auth;
  // For basic users the deprecated key beats the new one when both are set, the reverse of the
  // white list, and only the warning tells the operator. The forward case fills its records by
  // position, where the key file precedes the insecure flag although the labels are listed the
  // other way round. Without any TLS label the forward record carries no TLS record, rather than
  // an empty one.
  Check<std::optional<A>>(
      GetAuth,
      {
          {"basic",
           {{"korvane.frontend.auth.basic.users", "u1:h1, u2:h2"},
            {"korvane.frontend.auth.basic.usersFile", "/etc/users"},
            {"korvane.frontend.auth.basic.removeHeader", "true"},
            {"korvane.frontend.auth.headerField", "X-User"}},
           A{.Basic = types::Basic{List({"u1:h1", "u2:h2"}), "/etc/users", true},
             .HeaderField = "X-User"}},
          {"the deprecated basic list wins",
           {{"korvane.frontend.auth.basic", "old:h"},
            {"korvane.frontend.auth.basic.users", "new:h"}},
           A{.Basic = types::Basic{.Users = List({"old:h"})}},
           {Deprecated("korvane.frontend.auth.basic", "korvane.frontend.auth.basic.users")}},
          {"basic before forward",
           {{"korvane.frontend.auth.basic.users", "u:h"},
            {"korvane.frontend.auth.forward.address", "http://auth"}},
           A{.Basic = types::Basic{.Users = List({"u:h"})}}},
          {"digest before forward",
           {{"korvane.frontend.auth.digest.users", "u:r:h"},
            {"korvane.frontend.auth.digest.usersFile", "/etc/digest"},
            {"korvane.frontend.auth.digest.removeHeader", "true"},
            {"korvane.frontend.auth.forward.address", "http://auth"}},
           A{.Digest = types::Digest{List({"u:r:h"}), "/etc/digest", true}}},
          {"forward with TLS",
           {{"korvane.frontend.auth.forward.address", "https://auth"},
            {"korvane.frontend.auth.forward.authResponseHeaders", "X-A, X-B"},
            {"korvane.frontend.auth.forward.trustForwardHeader", "true"},
            {"korvane.frontend.auth.forward.tls.ca", "/ca.pem"},
            {"korvane.frontend.auth.forward.tls.caOptional", "true"},
            {"korvane.frontend.auth.forward.tls.cert", "/cert.pem"},
            {"korvane.frontend.auth.forward.tls.insecureSkipVerify", "true"},
            {"korvane.frontend.auth.forward.tls.key", "/key.pem"}},
           A{.Forward =
                 types::Forward{"https://auth",
                                types::ClientTLS{"/ca.pem", true, "/cert.pem", "/key.pem", true},
                                true, List({"X-A", "X-B"})}}},
          {"forward without TLS",
           {{"korvane.frontend.auth.forward.address", "https://auth"}},
           A{.Forward = types::Forward{.Address = "https://auth"}}},
          {"a value on the section key alone", {{"korvane.frontend.auth", "x"}}, std::nullopt},
          {"a header field alone", {{"korvane.frontend.auth.headerField", "X-User"}}, std::nullopt},
      });
}

// Labels sharing a page name are gathered into one page: three "foo" labels and one "bar" label
// give two pages. A name may contain neither a dot nor a blank, so "foo.bar.status" and "a
// b.status" are refused.
TEST(GetErrorPages, PagesByNameAndField) {
  using P = types::ErrorPage;
  using Pages = reflect::Map<std::optional<P>>;
  // Two kinds of error are told apart. A key that does not split is logged with its empty
  // sub-match and makes no page, while a key with an unknown field is logged without a sub-match
  // and leaves a page with default fields. The two bad keys are reported in key order, "a
  // b.status" before "foo", not in the order the case lists them. "errorsfoo.status" is ignored
  // silently because the prefix ends in a dot.
  Check<Pages>(
      GetErrorPages,
      {
          {"status list",
           {{"korvane.frontend.errors.foo.status", "500-599, 404"}},
           Pages{{"foo", P{.Status = List({"500-599", "404"})}}}},
          {"two pages",
           {{"korvane.frontend.errors.foo.status", "404"},
            {"korvane.frontend.errors.foo.backend", "errors"},
            {"korvane.frontend.errors.foo.query", "/{status}.html"},
            {"korvane.frontend.errors.bar.status", "500"}},
           Pages{{"bar", P{.Status = List({"500"})}},
                 {"foo", P{List({"404"}), "errors", "/{status}.html"}}}},
          {"an empty status is an empty list",
           {{"korvane.frontend.errors.foo.status", ""}},
           Pages{{"foo", P{.Status = List::Empty()}}}},
          {"a dotted page name is skipped",
           {{"korvane.frontend.errors.foo.bar.status", "500"}},
           Pages(),
           {"error: Invalid page error label: korvane.frontend.errors.foo.bar.status, sub-match: "
            "[]"}},
          {"a key without a field is skipped",
           {{"korvane.frontend.errors.foo", "500"}, {"korvane.frontend.errors.a b.status", "1"}},
           Pages(),
           {"error: Invalid page error label: korvane.frontend.errors.a b.status, sub-match: []",
            "error: Invalid page error label: korvane.frontend.errors.foo, sub-match: []"}},
          {"an unknown field still makes the page",
           {{"korvane.frontend.errors.foo.code", "500"}},
           Pages{{"foo", P{}}},
           {"error: Invalid page error label: korvane.frontend.errors.foo.code"}},
          {"none", {{"korvane.frontend.errorsfoo.status", "500"}}, Pages()},
      });
}

// The extractor function is what makes the section exist. Without it the rate sets are not even
// parsed, which is why the last case has an average of "x" and still expects no log line.
TEST(GetRateLimit, ExtractorAndRateSets) {
  using RL = types::RateLimit;
  using Rates = reflect::Map<std::optional<types::Rate>>;
  // Builds an expected rate from its three values. Passing {} for the period gives a zero
  // duration, which stands for a period that is missing or could not be read.
  auto rate = [](varsk::parse::Duration period, int64_t average, int64_t burst) {
    return types::Rate{period, average, burst};
  };
  // A period may be a bare number of seconds, so "10" is 10s, or a duration text, so "1m30s" is
  // 90s. A burst of 9223372036854775808 is one more than int64 can hold and becomes 0 with an
  // error, whereas 9223372036854775807 is accepted. A bad value costs only its own field, and the
  // rest of the rate is kept. An empty label creates no rate, but an unknown field such as
  // "r1.foo" creates a zero one.
  Check<std::optional<RL>>(
      GetRateLimit,
      {
          {"a bad burst is zero and reported",
           {{"korvane.frontend.rateLimit.extractorFunc", "client.ip"},
            {"korvane.frontend.rateLimit.rateSet.r1.period", "10"},
            {"korvane.frontend.rateLimit.rateSet.r1.average", "100"},
            {"korvane.frontend.rateLimit.rateSet.r1.burst", "x"}},
           RL{Rates{{"r1", rate(10s, 100, 0)}}, "client.ip"},
           {"error: Unable to parse \"korvane.frontend.rateLimit.rateSet.r1.burst\": \"x\". "
            "strconv.ParseInt: parsing \"x\": invalid syntax"}},
          {"duration texts and 64-bit range",
           {{"korvane.frontend.rateLimit.extractorFunc", "request.host"},
            {"korvane.frontend.rateLimit.rateSet.a.period", "1m30s"},
            {"korvane.frontend.rateLimit.rateSet.a.average", "-5"},
            {"korvane.frontend.rateLimit.rateSet.a.burst", "9223372036854775808"},
            {"korvane.frontend.rateLimit.rateSet.b.period", "ten"},
            {"korvane.frontend.rateLimit.rateSet.b.burst", "9223372036854775807"}},
           RL{Rates{{"a", rate(90s, -5, 0)}, {"b", rate({}, 0, INT64_MAX)}}, "request.host"},
           {"error: Unable to parse \"korvane.frontend.rateLimit.rateSet.a.burst\": "
            "\"9223372036854775808\". strconv.ParseInt: parsing \"9223372036854775808\": value "
            "out of range",
            "error: Unable to parse \"korvane.frontend.rateLimit.rateSet.b.period\": \"ten\". "
            "time: invalid duration \"ten\""}},
          {"extractor without rate sets",
           {{"korvane.frontend.rateLimit.extractorFunc", "client.ip"},
            {"korvane.frontend.rateLimit.rateSet.r1.average", ""}},
           RL{Rates(), "client.ip"}},
          {"bad rate keys",
           {{"korvane.frontend.rateLimit.extractorFunc", "client.ip"},
            {"korvane.frontend.rateLimit.rateSet.r1.foo", "1"},
            {"korvane.frontend.rateLimit.rateSet.a.b.period", "1"}},
           RL{Rates{{"r1", rate({}, 0, 0)}}, "client.ip"},
           {"error: Invalid rate limit label: korvane.frontend.rateLimit.rateSet.a.b.period, "
            "sub-match: []",
            "error: Invalid rate limit label: korvane.frontend.rateLimit.rateSet.r1.foo"}},
          {"rate sets without an extractor",
           {{"korvane.frontend.rateLimit.rateSet.r1.average", "x"},
            {"korvane.frontend.rateLimit.extractorfunc", "client.ip"}},
           std::nullopt},
      });
}

// Covers every header key at once, then which single labels are enough to make the section appear,
// and last each flag on its own.
TEST(GetHeaders, PresentWhenSomethingIsDefined) {
  using H = types::Headers;
  // Shared start of the keys in this test. It is a std::string, so p + "name" yields the complete
  // key.
  const std::string p = "korvane.frontend.headers.";
  H full;
  // Header names are expected in canonical form: the labels below say "x-req" and "X-RESP", the
  // record "X-Req" and "X-Resp".
  full.CustomRequestHeaders = Map{{"X-Req", "1"}};
  full.CustomResponseHeaders = Map{{"X-Resp", "2"}};
  full.SSLProxyHeaders = Map{{"X-Forwarded-Proto", "https"}};
  full.AllowedHosts = List({"a.example", "b.example"});
  full.HostsProxyHeaders = List({"X-Forwarded-Host"});
  // Forced header cases are the exception to canonical names. "X-API-Key" must keep its spelling,
  // since that spelling is the whole purpose of the setting.
  full.ForceCase = List({"X-API-Key"});
  full.SSLRedirect = full.SSLTemporaryRedirect = full.SSLForceHost = true;
  full.SSLHost = "secure.example";
  // 365 days of 86400 seconds, a whole year.
  full.STSSeconds = 31536000;
  full.STSIncludeSubdomains = full.STSPreload = full.ForceSTSHeader = full.FrameDeny = true;
  full.CustomFrameOptionsValue = "SAMEORIGIN";
  full.ContentTypeNosniff = full.BrowserXSSFilter = full.IsDevelopment = true;
  // Contains a blank, a semicolon and an equals sign to show that plain text options are taken
  // over unchanged and not split like lists or maps.
  full.CustomBrowserXSSValue = "1; report=/xss";
  full.ContentSecurityPolicy = "default-src 'self'";
  full.PublicKey = "pin-sha256=\"x\"";
  full.ReferrerPolicy = "origin";
  // Has one label for each field set in full above. A new header option should be added to both,
  // or the first case no longer covers the whole record.
  const Labels every{
      {p + "customRequestHeaders", "x-req:1"},
      {p + "customResponseHeaders", "X-RESP:2"},
      {p + "SSLProxyHeaders", "X-Forwarded-Proto:https"},
      {p + "allowedHosts", "a.example,b.example"},
      {p + "hostsProxyHeaders", "X-Forwarded-Host"},
      {p + "forceCase", "X-API-Key"},
      {p + "SSLRedirect", "true"},
      {p + "SSLTemporaryRedirect", "true"},
      {p + "SSLForceHost", "true"},
      {p + "SSLHost", "secure.example"},
      {p + "STSSeconds", "31536000"},
      {p + "STSIncludeSubdomains", "true"},
      {p + "STSPreload", "true"},
      {p + "forceSTSHeader", "true"},
      {p + "frameDeny", "true"},
      {p + "customFrameOptionsValue", "SAMEORIGIN"},
      {p + "contentTypeNosniff", "true"},
      {p + "browserXSSFilter", "true"},
      {p + "customBrowserXSSValue", "1; report=/xss"},
      {p + "contentSecurityPolicy", "default-src 'self'"},
      {p + "publicKey", "pin-sha256=\"x\""},
      {p + "referrerPolicy", "origin"},
      {p + "isDevelopment", "true"},
  };
  // Presence depends on the values read, not on labels being there: "frameDeny" set to "false" and
  // an unreadable STSSeconds, which falls back to 0, both leave nothing defined and so give no
  // section. This differs from the client certificate section, where a "false" label is enough.
  // The custom header case shows "||" separating entries and ":" separating name from value.
  Check<std::optional<H>>(
      GetHeaders,
      {
          {"every key", every, full},
          {"forced case alone", {{p + "forceCase", "X-Foo"}}, H{.ForceCase = List({"X-Foo"})}},
          {"custom request headers alone",
           {{p + "customRequestHeaders", "x-a:1||x-b:2"}},
           H{.CustomRequestHeaders = Map{{"X-A", "1"}, {"X-B", "2"}}}},
          {"one security option", {{p + "STSSeconds", "60"}}, H{.STSSeconds = 60}},
          {"false flags define nothing", {{p + "frameDeny", "false"}}, std::nullopt},
          {"a bad number defines nothing",
           {{p + "STSSeconds", "1y"}},
           std::nullopt,
           {"error: Unable to parse \"korvane.frontend.headers.STSSeconds\": \"1y\", falling back "
            "to 0. strconv.ParseInt: parsing \"1y\": invalid syntax"}},
          {"none", {{"korvane.frontend.rule", "Host:a"}}, std::nullopt},
      });

  // Each flag alone defines a security header, and only its own field.
  const std::pair<std::string, bool H::*> flags[] = {
      {"SSLRedirect", &H::SSLRedirect},
      {"SSLTemporaryRedirect", &H::SSLTemporaryRedirect},
      {"SSLForceHost", &H::SSLForceHost},
      {"STSIncludeSubdomains", &H::STSIncludeSubdomains},
      {"STSPreload", &H::STSPreload},
      {"forceSTSHeader", &H::ForceSTSHeader},
      {"frameDeny", &H::FrameDeny},
      {"contentTypeNosniff", &H::ContentTypeNosniff},
      {"browserXSSFilter", &H::BrowserXSSFilter},
      {"isDevelopment", &H::IsDevelopment},
  };
  // Generated like the single client certificate cases, and again deducing T from the vector's
  // type.
  std::vector<Case<std::optional<H>>> single;
  for (const auto& [field, member] : flags) {
    // Declared inside the loop so that each expectation has exactly one flag set.
    H want;
    want.*member = true;
    single.push_back({field, {{p + field, "true"}}, want});
  }
  Check(GetHeaders, single);
}

// Zero and negative amounts are valid settings, so the section cannot use 0 to mean unset. An
// amount that cannot be parsed falls back to the smallest int64 instead, and that value yields no
// section.
TEST(GetMaxConn, AnyAmountOnceSet) {
  using M = types::MaxConn;
  // The extractor defaults to "request.host" when its key is missing or spelled with a capital F,
  // and the misspelled key causes no message. An extractor without an amount configures nothing.
  Check<std::optional<M>>(
      GetMaxConn,
      {
          {"zero", {{"korvane.backend.maxconn.amount", "0"}}, M{0, "request.host"}},
          {"negative with its extractor",
           {{"korvane.backend.maxconn.amount", "-5"},
            {"korvane.backend.maxconn.extractorfunc", "client.ip"}},
           M{-5, "client.ip"}},
          {"the extractor key is all lower-case",
           {{"korvane.backend.maxconn.amount", "10"},
            {"korvane.backend.maxconn.extractorFunc", "client.ip"}},
           M{10, "request.host"}},
          {"unparsable amount",
           {{"korvane.backend.maxconn.amount", "abc"}},
           std::nullopt,
           {"error: Unable to parse \"korvane.backend.maxconn.amount\": \"abc\", falling back to "
            "-9223372036854775808. strconv.ParseInt: parsing \"abc\": invalid syntax"}},
          {"extractor alone",
           {{"korvane.backend.maxconn.extractorfunc", "client.ip"}},
           std::nullopt},
      });
}

// The path alone decides whether there is a health check; an interval beside an empty path is
// dropped without a message.
TEST(GetHealthCheck, NeedsAPath) {
  using HC = types::HealthCheck;
  // The interval stays a text, "5s", and is not parsed here, while the port is a number. A bad
  // port is logged and becomes 0 but does not cost the health check. Header names are made
  // canonical as in the frontend headers, "x-probe" becoming "X-Probe".
  Check<std::optional<HC>>(
      GetHealthCheck,
      {
          {"every key",
           {{"korvane.backend.healthcheck.path", "/health"},
            {"korvane.backend.healthcheck.scheme", "https"},
            {"korvane.backend.healthcheck.port", "8080"},
            {"korvane.backend.healthcheck.interval", "5s"},
            {"korvane.backend.healthcheck.hostname", "backend.local"},
            {"korvane.backend.healthcheck.headers", "x-probe:1"}},
           HC{"https", "/health", 8080, "5s", "backend.local", Map{{"X-Probe", "1"}}}},
          {"bad port",
           {{"korvane.backend.healthcheck.path", "/health"},
            {"korvane.backend.healthcheck.port", "http"}},
           HC{.Path = "/health"},
           {"error: Unable to parse \"korvane.backend.healthcheck.port\": \"http\", falling back "
            "to 0. strconv.ParseInt: parsing \"http\": invalid syntax"}},
          {"empty path",
           {{"korvane.backend.healthcheck.path", ""},
            {"korvane.backend.healthcheck.interval", "5s"}},
           std::nullopt},
      });
}

// Three small backend sections with different conditions: a flush interval key, any label under
// the buffering prefix, and the exact circuit breaker expression key.
TEST(BackendSections, ForwardingBufferingBreaker) {
  Check<std::optional<types::ResponseForwarding>>(
      GetResponseForwarding,
      {
          {"interval",
           {{"korvane.backend.responseForwarding.flushInterval", "100ms"}},
           types::ResponseForwarding{"100ms"}},
          // The key is tested as a prefix, so a longer key gives the default interval.
          {"default interval",
           {{"korvane.backend.responseForwarding.flushIntervalMs", "100"}},
           types::ResponseForwarding{"0"}},
          {"empty", {{"korvane.backend.responseForwarding.flushInterval", ""}}, std::nullopt},
      });
  // The four sizes all differ, 10485760 and 2097152 for requests and one byte more for each
  // response size, so that two swapped fields cannot go unnoticed. An unreadable size such as
  // "1e6" is logged and becomes 0, yet the section is still present because its label was not
  // empty.
  Check<std::optional<types::Buffering>>(
      GetBuffering,
      {
          {"every key",
           {{"korvane.backend.buffering.maxRequestBodyBytes", "10485760"},
            {"korvane.backend.buffering.memRequestBodyBytes", "2097152"},
            {"korvane.backend.buffering.maxResponseBodyBytes", "10485761"},
            {"korvane.backend.buffering.memResponseBodyBytes", "2097153"},
            {"korvane.backend.buffering.retryExpression", "IsNetworkError() && Attempts() <= 2"}},
           types::Buffering{10485760, 2097152, 10485761, 2097153,
                            "IsNetworkError() && Attempts() <= 2"}},
          {"a bad size is zero",
           {{"korvane.backend.buffering.maxRequestBodyBytes", "1e6"}},
           types::Buffering{},
           {"error: Unable to parse \"korvane.backend.buffering.maxRequestBodyBytes\": \"1e6\", "
            "falling back to 0. strconv.ParseInt: parsing \"1e6\": invalid syntax"}},
          {"none", {{"korvane.backend.maxconn.amount", "1"}}, std::nullopt},
      });
  // A breaker given under the deprecated key is expected to be ignored here without even a
  // warning, unlike other deprecated keys in these tests.
  Check<std::optional<types::CircuitBreaker>>(
      GetCircuitBreaker,
      {
          {"expression",
           {{"korvane.backend.circuitbreaker.expression", "NetworkErrorRatio() > 0.5"}},
           types::CircuitBreaker{"NetworkErrorRatio() > 0.5"}},
          {"the deprecated key is not read here",
           {{"korvane.backend.circuitbreaker", "NetworkErrorRatio() > 0.5"}},
           std::nullopt},
      });
}

// Any non-empty label at or below the load-balancer key brings the section into being, with method
// "wrr" unless another is given. What the label says then decides only its own field.
TEST(GetLoadBalancer, MethodAndStickiness) {
  using LB = types::LoadBalancer;
  // Stickiness needs its own flag: a cookie name alone yields the section but no Stickiness
  // record, while the flag without a name yields an empty one. The deprecated flag sets the
  // separate sticky bool and creates no Stickiness. A value on the bare section key, here "drr",
  // is not taken as the method. The unreadable stickiness flag is expected to be logged exactly
  // once.
  Check<std::optional<LB>>(
      GetLoadBalancer,
      {
          {"a cookie name alone gives no stickiness",
           {{"korvane.backend.loadbalancer.stickiness.cookieName", "sid"}},
           LB{"wrr", false, std::nullopt}},
          {"method", {{"korvane.backend.loadbalancer.method", "drr"}}, LB{.Method = "drr"}},
          {"stickiness with its cookie",
           {{"korvane.backend.loadbalancer.stickiness", "true"},
            {"korvane.backend.loadbalancer.stickiness.cookieName", "sid"}},
           LB{"wrr", false, types::Stickiness{"sid"}}},
          {"stickiness without a cookie name",
           {{"korvane.backend.loadbalancer.stickiness", "true"}},
           LB{"wrr", false, types::Stickiness{}}},
          {"the deprecated sticky flag",
           {{"korvane.backend.loadbalancer.sticky", "true"}},
           LB{"wrr", true, std::nullopt},
           {Deprecated("korvane.backend.loadbalancer.sticky",
                       "korvane.backend.loadbalancer.stickiness")}},
          {"a bad stickiness flag",
           {{"korvane.backend.loadbalancer.stickiness", "yes"}},
           LB{.Method = "wrr"},
           {BoolError("korvane.backend.loadbalancer.stickiness", "yes")}},
          {"the deprecated method value only switches the section on",
           {{"korvane.backend.loadbalancer", "drr"}},
           LB{.Method = "wrr"}},
          {"none", {{"korvane.backend.circuitbreaker.expression", "x"}}, std::nullopt},
      });
}

}  // namespace
}  // namespace korvane::provider::label
