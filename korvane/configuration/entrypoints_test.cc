/*
 * Checks the word syntax of entry points by parsing sample definitions and comparing the records
 * they build. Most cases go through one helper that sets a single definition in an empty map, so
 * no entry carries over between them. The case about malformed certificates keeps one map over
 * several calls, because it looks at what earlier entries become when a later call fails or reuses
 * a name. The last case covers the default list, which grows from call to call.
 */
#include "korvane/configuration/entrypoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/logging/logger.h"
#include "platform/logging/writer.h"

namespace korvane::configuration {
namespace {

using ::testing::HasSubstr;

// Returns a copy of the single entry that `definition` produces. An entry stored without a value
// comes back as a default EntryPoint, so the caller's own checks report the difference.
EntryPoint Parse(const std::string& definition, std::string* logs = nullptr) {
  EntryPoints eps;
  // The capture has to be in place before Set, which writes its warnings while it parses.
  auto captured = logging::CaptureStandardLogger();
  auto status = eps.Set(definition);
  if (logs != nullptr) {
    *logs = captured->Contents();
  }
  EXPECT_TRUE(status) << definition;
  EXPECT_EQ(eps.size(), 1u);
  return eps.begin()->second.value_or(EntryPoint{});
}

TEST(EntryPointWords, BuildTheRecords) {
  EntryPoint web = Parse("Name:web Address::80 Compress:on");
  // The key ends at the first colon, so "Address::80" leaves ":80" as the value.
  EXPECT_EQ(web.Address, ":80");
  EXPECT_TRUE(web.Compress);
  EXPECT_FALSE(web.TLS);
  // Without any ForwardedHeaders word the record is still built, and it accepts the headers from
  // every peer.
  ASSERT_TRUE(web.ForwardedHeaders);
  EXPECT_TRUE(web.ForwardedHeaders->Insecure);

  EntryPoint acme = Parse("Name:secure Address::443 TLS");
  // A bare TLS word, without a colon or a value, turns TLS on with no certificates listed.
  ASSERT_TRUE(acme.TLS);
  EXPECT_TRUE(acme.TLS->Certificates.empty());

  // Pairs are separated by ";" and the two files of a pair by ",", so this value gives two
  // certificates, the second being b.crt with b.key. The space that ends a string piece keeps its
  // last word apart from the first word of the next piece.
  EntryPoint two = Parse("Name:https Address::4442 TLS:a.crt,a.key;b.crt,b.key CA:ca1,ca2 "
                         "CA.Optional:true TLS.MinVersion:VersionTLS12 "
                         "TLS.CipherSuites:TLS_A,TLS_B TLS.SniStrict:Enable "
                         "TLS.DefaultCertificate.Cert:d.crt TLS.DefaultCertificate.Key:d.key");
  ASSERT_TRUE(two.TLS);
  ASSERT_EQ(two.TLS->Certificates.size(), 2u);
  EXPECT_EQ(two.TLS->Certificates[1].CertFile, "b.crt");
  EXPECT_EQ(two.TLS->Certificates[1].KeyFile, "b.key");
  EXPECT_EQ(two.TLS->ClientCA.Files.size(), 2u);
  EXPECT_TRUE(two.TLS->ClientCA.Optional);
  EXPECT_EQ(two.TLS->MinVersion, "VersionTLS12");
  EXPECT_EQ(two.TLS->CipherSuites, (reflect::List<std::string>{"TLS_A", "TLS_B"}));
  // Switches take several spellings: "Enable" here, "on" for Compress, "true" and "TRUE"
  // elsewhere.
  EXPECT_TRUE(two.TLS->SniStrict);
  ASSERT_TRUE(two.TLS->DefaultCertificate);
  EXPECT_EQ(two.TLS->DefaultCertificate->KeyFile, "d.key");

  // Keys ignore case and dots may be underscores; a later word wins.
  EntryPoint keys = Parse("name:k address::1 ADDRESS::2 redirect_entrypoint:https "
                          "Redirect.Permanent:TRUE");
  EXPECT_EQ(keys.Address, ":2");
  ASSERT_TRUE(keys.Redirect);
  EXPECT_EQ(keys.Redirect->EntryPoint, "https");
  EXPECT_TRUE(keys.Redirect->Permanent);
  // Permanent alone does not say where to redirect to, so no record is built.
  EXPECT_FALSE(Parse("Name:p Redirect.Permanent:true").Redirect);

  EntryPoint wl = Parse("Name:w WhiteList.SourceRange: WhitelistSourceRange:1.2.3.4,5.6.7.8");
  ASSERT_TRUE(wl.WhiteList);
  // An empty value still splits into one empty piece, so the list holds "" and is not empty. The
  // older word fills its own field and is not merged into this one.
  EXPECT_EQ(wl.WhiteList->SourceRange, (reflect::List<std::string>{""}));
  EXPECT_EQ(wl.WhitelistSourceRange.size(), 2u);
}

TEST(EntryPointWords, ForwardedHeadersAndProxyProtocol) {
  EntryPoint trusted = Parse("Name:t ForwardedHeaders.TrustedIPs:10.0.0.1,10.0.0.2");
  // Naming trusted addresses switches off the accept-all default seen for a definition without
  // these words.
  EXPECT_FALSE(trusted.ForwardedHeaders->Insecure);
  EXPECT_EQ(trusted.ForwardedHeaders->TrustedIPs.size(), 2u);
  EntryPoint both =
      Parse("Name:t ForwardedHeaders.TrustedIPs:10.0.0.1 ForwardedHeaders.Insecure:true");
  // An explicit Insecure wins over that effect, and the address list is kept beside it.
  EXPECT_TRUE(both.ForwardedHeaders->Insecure);
  EXPECT_EQ(both.ForwardedHeaders->TrustedIPs.size(), 1u);
  EXPECT_FALSE(Parse("Name:t ForwardedHeaders.Insecure:no").ForwardedHeaders->Insecure);

  std::string logs;
  EntryPoint insecure = Parse("Name:p ProxyProtocol.Insecure:true", &logs);
  ASSERT_TRUE(insecure.ProxyProtocol);
  EXPECT_TRUE(insecure.ProxyProtocol->Insecure);
  EXPECT_THAT(logs, HasSubstr("level=warning msg=\"ProxyProtocol.Insecure:true is dangerous. "
                              "Please use 'ProxyProtocol.TrustedIPs:IPs' and remove "
                              "'ProxyProtocol.Insecure:true'"));
  // Parse overwrites `logs`, so the empty string expected below speaks for this call alone. Any
  // ProxyProtocol word builds the record, even one that says false, but the address list stays
  // nil.
  EntryPoint off = Parse("Name:p ProxyProtocol.Insecure:false", &logs);
  ASSERT_TRUE(off.ProxyProtocol);
  EXPECT_FALSE(off.ProxyProtocol->Insecure);
  EXPECT_TRUE(off.ProxyProtocol->TrustedIPs.IsNil());
  EXPECT_EQ(logs, "");
  // Unlike ForwardedHeaders, this record has no default.
  EXPECT_FALSE(Parse("Name:p").ProxyProtocol);
}

TEST(EntryPointWords, Authentication) {
  EntryPoint basic = Parse("Name:a Auth.Basic.Users:u1:h1,u2:h2 Auth.Basic.RemoveHeader:on "
                           "Auth.HeaderField:X-User");
  ASSERT_TRUE(basic.Auth && basic.Auth->Basic);
  // Commas separate the users; the colon inside "u1:h1" belongs to the user.
  EXPECT_EQ(basic.Auth->Basic->Users, (types::Users{"u1:h1", "u2:h2"}));
  EXPECT_TRUE(basic.Auth->Basic->RemoveHeader);
  EXPECT_FALSE(basic.Auth->Digest);
  EXPECT_EQ(basic.Auth->HeaderField, "X-User");
  // HeaderField only adds to an Auth record that basic, digest or forward words have built; alone
  // it builds none.
  EXPECT_FALSE(Parse("Name:a Auth.HeaderField:X").Auth);

  EntryPoint noKey = Parse("Name:f Auth.Forward.Address:https://auth Auth.Forward.TLS.Cert:c");
  ASSERT_TRUE(noKey.Auth && noKey.Auth->Forward);
  // A client certificate without its key gives no TLS record, and InsecureSkipVerify in the next
  // case does not change that.
  EXPECT_FALSE(noKey.Auth->Forward->TLS);
  EXPECT_FALSE(Parse("Name:f Auth.Forward.Address:a Auth.Forward.TLS.Cert:c "
                     "Auth.Forward.TLS.InsecureSkipVerify:yes")
                   .Auth->Forward->TLS);
  EntryPoint tls = Parse("Name:f Auth.Forward.Address:a Auth.Forward.TLS.Cert:c "
                         "Auth.Forward.TLS.Key:k Auth.Forward.TLS.CA:ca "
                         "Auth.Forward.TLS.CAOptional:true Auth.Forward.TrustForwardHeader:true "
                         "Auth.Forward.AuthResponseHeaders:X-A,X-B Auth.Digest.Users:d:r:h");
  ASSERT_TRUE(tls.Auth->Forward->TLS);
  EXPECT_EQ(tls.Auth->Forward->TLS->Key, "k");
  EXPECT_EQ(tls.Auth->Forward->TLS->CA, "ca");
  EXPECT_TRUE(tls.Auth->Forward->TLS->CAOptional);
  EXPECT_TRUE(tls.Auth->Forward->TrustForwardHeader);
  EXPECT_EQ(tls.Auth->Forward->AuthResponseHeaders.size(), 2u);
  EXPECT_EQ(tls.Auth->Digest->Users, (types::Users{"d:r:h"}));
}

TEST(EntryPointWords, BadCertificatesChangeNothing) {
  EntryPoints eps;
  ASSERT_TRUE(eps.Set("Name:http Address::80"));
  // "a.crt" has no comma and so is no pair of files; the message quotes it.
  auto status = eps.Set("Name:https TLS:a.crt");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "bad certificates format: a.crt");
  EXPECT_EQ(eps.size(), 1u);
  // The first pair is well formed but "c" is not, and the whole definition is refused: "http"
  // keeps :80 and never sees :81.
  EXPECT_FALSE(eps.Set("Name:http Address::81 TLS:a,b;c"));
  EXPECT_EQ(eps["http"]->Address, ":80");

  ASSERT_TRUE(eps.Set("Name:http Address::8080"));  // the same name replaces
  EXPECT_EQ(eps["http"]->Address, ":8080");
  ASSERT_TRUE(eps.Set("Address::9"));  // no Name word: the empty name
  EXPECT_EQ(eps[""]->Address, ":9");
  // The empty name comes first and prints as nothing, which leaves just the space before "http".
  EXPECT_EQ(eps.String(), "map[ http]");
  EXPECT_EQ(EntryPoints::Type(), "entrypoints");
}

TEST(DefaultEntryPoints, SetAppendsEveryPiece) {
  DefaultEntryPoints d;
  ASSERT_TRUE(d.Set("http,https"));
  EXPECT_EQ(d.size(), 2u);
  // Set adds to what is there, and empty text counts as one empty piece: the size goes from 2 to 3
  // and the joined form ends in a comma.
  ASSERT_TRUE(d.Set(""));
  EXPECT_EQ(d.size(), 3u);
  EXPECT_EQ(d.String(), "http,https,");
  EXPECT_EQ(DefaultEntryPoints::Type(), "defaultentrypoints");
}

}  // namespace
}  // namespace korvane::configuration
