/*
 * Tests the anonymizer on two levels. Do is run on whole configuration records, and its JSON is
 * either decoded again to check single fields or searched as text to check layout. The mask
 * functions are then run on short quoted strings, first for what they replace and what they leave,
 * then for a pattern that cannot compile. One sample record supplies the fields for the first
 * test.
 */
#include "korvane/anonymize/anonymize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvane/cmd/configuration.h"
#include "platform/reflect/json.h"

namespace korvane::anonymize {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Hides the header's constant of the same name, so a change to the mask text there makes these
// tests fail instead of passing along with it.
constexpr std::string_view kMask = "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";

cmd::KorvaneConfiguration Sample() {
  cmd::KorvaneConfiguration c;
  c.ConfigFile = "/etc/korvane/deploy.toml";
  c.LogLevel = "DEBUG";
  c.RootCAs = tls::FilesOrContents{"ca.pem"};                   // unmarked list
  c.LifeCycle = configuration::LifeCycle{.GraceTimeOut = 10s};  // exported section, unmarked fields
  c.Docker.emplace();
  c.Docker->Endpoint = "tcp://10.0.0.5:2375";  // unmarked text
  // Set but empty: blanking must leave it empty, not turn it into "xxxx".
  c.Docker->Domain = "";
  c.Docker->Network = "web";
  c.Docker->TLS = types::ClientTLS{.CA = "ca.pem", .Cert = "c.pem", .Key = "k.pem"};
  c.Marathon.emplace();
  // Neither text mask would match this value, so only the blanking step can remove it.
  c.Marathon->DCOSToken = "secret-token";  // a credential
  c.Marathon->Endpoint = "http://127.0.0.1:8080";
  c.Marathon->Basic = provider::marathon::Basic{"user", "pass"};
  c.Mesos.emplace();  // its embedded settings are unmarked
  c.Mesos->Watch = true;
  c.Mesos->Constraints.push_back(types::Constraint{"tag", true, "x"});
  c.Tracing.emplace();
  c.Tracing->ServiceName = "ops@example.com";
  c.Tracing->Backend = "ops@example.info";
  c.File.emplace();
  c.File->Directory = "/etc/korvane/conf.d";
  c.Ping = ping::Handler{"10.0.0.1:8080"};
  c.ACME.emplace();
  c.ACME->Email = "a@b.com";
  c.ACME->DelayDontCheckDNS = 5s;
  c.Cluster = types::Cluster{.Node = "n1"};
  return c;
}

TEST(Do, KeepsExportedFieldsAndBlanksTheRest) {
  cmd::KorvaneConfiguration c = Sample();
  const cmd::KorvaneConfiguration before = c;
  auto text = Do(c, false);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(c, before);  // the record given is not changed

  cmd::KorvaneConfiguration out;
  // The masks edit serialised text, so decoding it also proves that they left the quotes and
  // structure intact.
  ASSERT_TRUE(reflect::UnmarshalJSON(*text, out)) << *text;
  EXPECT_EQ(out.ConfigFile, "/etc/korvane/deploy.toml");
  EXPECT_EQ(out.LogLevel, "DEBUG");
  EXPECT_TRUE(out.RootCAs.empty());
  EXPECT_THAT(*text, HasSubstr(R"("RootCAs":[])"));  // present and empty, not null
  EXPECT_EQ(out.LifeCycle->GraceTimeOut.Nanoseconds(), 0);
  // A blanked non-empty string reads "xxxx", while a kept one caught by a text mask reads kMask,
  // so the expected value shows which step acted.
  EXPECT_EQ(out.Docker->Endpoint, "xxxx");
  EXPECT_EQ(out.Docker->Domain, "");
  EXPECT_EQ(out.Docker->Network, "web");
  ASSERT_TRUE(out.Docker->TLS);  // a marked section with unmarked fields
  EXPECT_EQ(out.Docker->TLS->CA, "xxxx");
  EXPECT_EQ(out.Docker->TLS->Cert, "xxxx");
  EXPECT_EQ(out.Docker->TLS->Key, "xxxx");
  EXPECT_EQ(out.Marathon->DCOSToken, "xxxx");
  EXPECT_EQ(out.Marathon->Endpoint, kMask);  // kept, then masked as a URL
  EXPECT_EQ(out.Marathon->Basic->HTTPBasicAuthUser, "xxxx");
  EXPECT_EQ(out.Marathon->Basic->HTTPBasicPassword, "xxxx");
  EXPECT_FALSE(out.Mesos->Watch);
  EXPECT_TRUE(out.Mesos->Constraints.empty());
  EXPECT_EQ(out.Tracing->ServiceName, kMask);
  // The e-mail pattern wants two or three characters between the last dot and the closing quote.
  // "info" has four, so only the URL mask acts: it replaces "example.info" and leaves "ops@".
  EXPECT_EQ(out.Tracing->Backend, "ops@" + std::string(kMask));
  EXPECT_EQ(out.File->Directory, "/etc/korvane/conf.d");
  EXPECT_EQ(out.Ping->EntryPoint, kMask);
  ASSERT_TRUE(out.ACME);  // kept, every value blanked
  EXPECT_EQ(out.ACME->Email, "xxxx");
  EXPECT_EQ(out.ACME->DelayDontCheckDNS.Nanoseconds(), 0);
  EXPECT_FALSE(out.Cluster);
  // Searches the whole text, so a copy of the token under any other key would fail too.
  EXPECT_THAT(*text, Not(HasSubstr("secret-token")));
  EXPECT_THAT(*text, Not(HasSubstr("\n")));
}

TEST(Do, IndentsOneBlankPerLevel) {
  cmd::KorvaneConfiguration c;
  c.Ping = ping::Handler{"internal"};
  auto text = Do(c, true);
  ASSERT_TRUE(text);
  // Sections that are not set still appear, as null.
  EXPECT_THAT(*text, HasSubstr("{\n \"LifeCycle\": null,\n \"GraceTimeOut\": 0,"));
  EXPECT_THAT(*text, HasSubstr("\n \"Ping\": {\n  \"EntryPoint\": \"internal\"\n },"));
}

TEST(Masks, EmailsAndAddresses) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string m(kMask);
  const Case cases[] = {
      {R"("ops@example.com")", "\"" + m + "\""},
      {R"("first.last@mail.example.org")", "\"" + m + "\""},
      {R"("http://user:pw@host.example.com:8080/a/b?c=d")", "\"" + m + "\""},
      {R"("10.0.0.1:8080")", "\"" + m + "\""},
      {R"("see https://example.com/x.")", "\"see " + m + ".\""},
      {R"("fe80::1")", "\"" + m + "\""},
      {R"("::ffff:10.1.2.3")", "\"" + m + "\""},
      {R"("mail.example.com")", "\"" + m + "\""},
      {R"("docker.localhost")", R"("docker.localhost")"},
      {R"("/var/log/korvane/access.log")", R"("/var/log/korvane/access.log")"},
      {R"("tests/korvane.crt")", R"("tests/korvane.crt")"},
      {R"("a.com","b":"c")", "\"" + m + "\",\"b\":\"c\""},
  };
  for (const auto& c : cases) {
    auto emails = MaskEmails(c.in);
    ASSERT_TRUE(emails);
    auto urls = MaskURLs(*emails);
    ASSERT_TRUE(urls);
    EXPECT_EQ(*urls, c.want) << c.in;
  }
}

TEST(Masks, APatternThatDoesNotCompileFailsInsteadOfPassingTheTextThrough) {
  // The unclosed group makes RE2 reject the pattern, and Replace checks for that before it touches
  // the text.
  auto r = internal::MaskURLsWith("(https?://", R"("https://example.com")");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("anonymize: the URL pattern does not compile: "),
            std::string::npos)
      << r.error().Message();
}

}  // namespace
}  // namespace korvane::anonymize
