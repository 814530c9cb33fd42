/*
 * Checks the ACME domain rules from tables of cases, then how key type names are resolved and what
 * a new account's private key looks like. Where a rule also logs, the standard logger is captured
 * before the call and its text is compared afterwards, so a changed warning fails as surely as a
 * changed result. Within the tables an empty error or warning marks the case that must succeed or
 * stay quiet.
 */
#include "korvane/provider/acme/domains.h"

#include <gmock/gmock.h>

#include "platform/base/strings.h"
#include "platform/logging/logger.h"
#include "platform/logging/writer.h"
#include "platform/testing/testing.h"

namespace korvane::provider::acme {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Without SANs the list keeps its default state instead of being built from an empty vector.
types::Domain domain(std::string main, std::vector<std::string> sans = {}) {
  types::Domain d;
  d.Main = std::move(main);
  if (!sans.empty()) {
    d.SANs = reflect::List<std::string>(std::move(sans));
  }
  return d;
}

// How often `what` appears in the log text, whose quotes the plain format escapes.
size_t count(const std::string& logText, const std::string& what) {
  std::string text = logText;
  // Erasing the backslash moves the quote to `at`, and the step forward passes it, so \"a.b\" in
  // the log compares equal to "a.b" in a case.
  for (size_t at = text.find("\\\""); at != std::string::npos; at = text.find("\\\"", at)) {
    text.erase(at, 1);
    at++;
  }
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    n++;
  }
  return n;
}

TEST(DomainRules, GetValidDomains) {
  Configuration dns;
  dns.DNSChallenge = DNSChallenge{};
  Configuration http;
  http.HTTPChallenge = HTTPChallenge{.EntryPoint = "web"};
  // The same "*.b.c" with "b.c" passes with `dns` and fails with `http`. A wildcard among the
  // SANs, as in "a.b" with "*.c.d", is accepted even without a DNS challenge and with wildcards
  // not allowed, because the rule looks at the main name.
  struct Case {
    const Configuration* config;
    types::Domain domain;
    bool wildcardAllowed;
    std::vector<std::string> names;
    std::string error;
  } cases[] = {
      {&dns,
       domain(""),
       true,
       {},
       "unable to generate a certificate in ACME provider when no domain is given"},
      {&dns,
       domain("*.b.c"),
       false,
       {},
       R"(unable to generate a wildcard certificate in ACME provider for domain "*.b.c" from a 'Host' rule)"},
      {&dns, domain("*.b.c", {"b.c"}), true, {"*.b.c", "b.c"}, ""},
      {&http,
       domain("*.b.c", {"b.c"}),
       true,
       {},
       R"(unable to generate a wildcard certificate in ACME provider for domain "*.b.c,b.c" : ACME needs a DNSChallenge)"},
      {&dns,
       domain("*.*.c"),
       true,
       {},
       R"(unable to generate a wildcard certificate in ACME provider for domain "*.*.c" : ACME does not allow '*.*' wildcard domain)"},
      {&http, domain("a.b", {"*.c.d"}), false, {"a.b", "*.c.d"}, ""},
      {&http, domain(" A.B. ", {"c.D"}), false, {"a.b", "c.d"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain.Main);
    auto out = logging::CaptureStandardLogger();
    auto got = getValidDomains(*c.config, c.domain, c.wildcardAllowed);
    if (c.error.empty()) {
      ASSERT_OK(got);
      EXPECT_THAT(*got, ElementsAreArray(c.names));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
    // The warning is expected to show the name already trimmed and in lower case but with its dot
    // still on, while the returned name has lost it.
    if (c.domain.Main == " A.B. ") {
      EXPECT_THAT(out->Contents(),
                  HasSubstr("FQDN detected, please remove the trailing dot: a.b."));
    }
  }
}

TEST(DomainRules, DeleteUnnecessaryDomains) {
  // The three fragments tell the reasons for dropping a name apart: an exact repeat, cover by an
  // earlier domain, and cover by a wildcard placed after it.
  const std::string dup = "is duplicated in the configuration but will be process by ACME";
  const std::string validated = "is duplicated in the configuration or validated by the domain";
  const std::string wildcard =
      "will not be processed by ACME provider because it is validated by the wildcard";
  // When "*.b.c" covers "a.b.c", the main name of the second domain, the SAN "d.e" that is left
  // moves up to be its main name. A domain with nothing left disappears from the result.
  struct Case {
    std::string name;
    types::Domains in;
    types::Domains want;
    std::string warning;
  } cases[] = {
      {"same domain twice", {domain("a.b"), domain("a.b")}, {domain("a.b")}, dup},
      {"SAN of an earlier domain",
       {domain("x.y", {"a.b"}), domain("a.b")},
       {domain("x.y", {"a.b"})},
       "Domain \"a.b\" " + validated + " {x.y [a.b]}"},
      {"earlier wildcard",
       {domain("*.b.c"), domain("a.b.c", {"d.e"})},
       {domain("*.b.c"), domain("d.e", {})},
       "Domain \"a.b.c\" " + validated + " {*.b.c []}"},
      {"later wildcard",
       {domain("a.b.c"), domain("*.b.c")},
       {domain("*.b.c")},
       "Domain \"a.b.c\" " + wildcard + " \"*.b.c\""},
      {"distinct",
       {domain("a.b"), domain("c.d", {"e.f"})},
       {domain("a.b"), domain("c.d", {"e.f"})},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = logging::CaptureStandardLogger();
    types::Domains got = deleteUnnecessaryDomains(c.in);
    // Stops the test on a wrong size, since the loop below indexes `want` by the size of `got`.
    ASSERT_EQ(got.size(), c.want.size()) << got.String();
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].Main, c.want[i].Main);
      EXPECT_THAT(got[i].SANs, ElementsAreArray(c.want[i].SANs));
    }
    if (!c.warning.empty()) {
      // One warning per dropped name: reporting a duplicate once for each copy would fail here.
      EXPECT_EQ(count(out->Contents(), c.warning), 1u) << out->Contents();
    } else {
      EXPECT_EQ(out->Contents(), "");
    }
  }
}

TEST(DomainRules, CoverageAndRetry) {
  // An entry is several names joined with a comma. "*.b.c" covers "a.b.c" but not its own base
  // "b.c", which is why "b.c" is still unchecked below.
  std::vector<std::string> existing = {"x.y,*.b.c", "d.e"};
  EXPECT_TRUE(isDomainAlreadyChecked("a.b.c", existing));
  EXPECT_FALSE(isDomainAlreadyChecked("b.c", existing));
  EXPECT_TRUE(isDomainAlreadyChecked("x.y", existing));
  EXPECT_THAT(searchUncheckedDomains({"a.b.c", "b.c", "d.e", "f.g"}, existing),
              ElementsAreArray({"b.c", "f.g"}));
  EXPECT_TRUE(searchUncheckedDomains({"d.e"}, existing).empty());

  Configuration dns;
  dns.DNSChallenge = DNSChallenge{};
  Configuration none;
  // "a.b.c" is covered by "*.b.c" without being its base, so that pair needs no retry. A bare "*."
  // in the list gives false even though "*.b.c" and "b.c" are both there.
  struct Case {
    const Configuration* config;
    std::vector<std::string> names;
    bool retry;
  } cases[] = {
      {&dns, {"*.b.c", "b.c"}, true},        {&dns, {"*.b.c", "a.b.c"}, false},
      {&none, {"*.b.c", "b.c"}, false},      {&dns, {"*.b.c"}, false},
      {&dns, {"b.c", "*.", "*.b.c"}, false}, {&dns, {"x.y", "*.x.y"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(useCertificateWithRetry(*c.config, c.names), c.retry)
        << base::strings::Join(c.names, ",");
  }
}

TEST(AccountRecords, KeyTypesAndNewAccount) {
  // Names match with regard to case: "rsa4096" is unknown and falls back to 4096 with a message,
  // as the empty name does.
  struct Case {
    std::string name, value, message;
  } cases[] = {
      {"EC256", "P256", ""},
      {"EC384", "P384", ""},
      {"RSA2048", "2048", ""},
      {"RSA4096", "4096", ""},
      {"RSA8192", "8192", ""},
      {"", "4096", "The key type is empty. Use default key type 4096."},
      {"rsa4096", "4096",
       "Unable to determine key type value \\\"rsa4096\\\". Use default key type 4096."},
  };
  for (const auto& c : cases) {
    auto out = logging::CaptureStandardLogger();
    EXPECT_EQ(GetKeyType(c.name), c.value) << c.name;
    if (c.message.empty()) {
      EXPECT_EQ(out->Contents(), "") << c.name;
    } else {
      // This looks at the raw log text, so the expected message carries the escaped quotes that
      // `count` would have removed.
      EXPECT_THAT(out->Contents(), HasSubstr(c.message)) << c.name;
    }
  }
  auto account = NewAccount("a@example.com", "EC256");
  ASSERT_OK(account);
  EXPECT_EQ(account->GetEmail(), "a@example.com");
  EXPECT_EQ(account->KeyType, "P256");
  EXPECT_FALSE(account->GetRegistration());
  auto key = account->GetPrivateKey();
  ASSERT_FALSE(key.Empty());
  // The account's own key is RSA with 4096 bits although EC256 was asked for; the requested type
  // shows up in `KeyType` alone.
  EXPECT_TRUE(key.IsRSA());
  EXPECT_EQ(key.Bits(), 4096);

  // Three bytes that are no key give an empty key and a log line, so callers have to test
  // `Empty()`.
  auto out = logging::CaptureStandardLogger();
  Account broken{.Email = "b@example.com", .PrivateKey = {1, 2, 3}};
  EXPECT_TRUE(broken.GetPrivateKey().Empty());
  EXPECT_THAT(out->Contents(), HasSubstr("private key"));
}

}  // namespace
}  // namespace korvane::provider::acme
