// The account document's certificate list: de-duplication, look-ups, the renewal test, the
// domain keys, the version-1 reset, and entries whose pair does not load.
#include "korvane/acme/account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/reflect/json.h"
#include "test/tlsfixture/log_capture.h"
#include "test/tlsfixture/tls_fixture.h"

namespace korvane::acme {
namespace {

using test::tlsfixture::CertSpec;
using test::tlsfixture::MakeCertificate;
using test::tlsfixture::PEM;
using ::testing::HasSubstr;

constexpr long kDay = 24 * 3600;

reflect::Bytes Bytes(const std::string& s) {
  return reflect::Bytes(std::vector<uint8_t>(s.begin(), s.end()));
}

types::Domain D(std::string main, std::vector<std::string> sans = {}) {
  types::Domain d;
  d.Main = std::move(main);
  // Without SANs the list keeps its default state instead of being assigned an empty vector.
  if (!sans.empty()) {
    d.SANs = reflect::List<std::string>(std::move(sans));
  }
  return d;
}

// An entry for `domain` whose leaf is valid for `days`, signed by an issuer valid for
// `issuerDays` (none: self-signed).
DomainsCertificate Entry(const types::Domain& domain, long days, long issuerDays = 0) {
  // The leaf carries the main name and the SANs, so it covers what the entry claims.
  std::vector<std::string> names{domain.Main};
  names.insert(names.end(), domain.SANs.begin(), domain.SANs.end());
  std::string chain;
  PEM leaf;
  if (issuerDays > 0) {
    // The leaf's spec points at `ca`, which therefore has to live until the leaf is made.
    PEM ca = MakeCertificate(
        CertSpec{.CommonName = "issuer", .CA = true, .ValidSeconds = issuerDays * kDay});
    leaf = MakeCertificate(CertSpec{
        .CommonName = domain.Main, .DNSNames = names, .Issuer = &ca, .ValidSeconds = days * kDay});
    // Leaf first, then the issuer, so that needRenew finds two certificates to check.
    chain = leaf.Cert + ca.Cert;
  } else {
    leaf = MakeCertificate(
        CertSpec{.CommonName = domain.Main, .DNSNames = names, .ValidSeconds = days * kDay});
    chain = leaf.Cert;
  }
  DomainsCertificate e;
  e.Domains = domain;
  // The fields are positional: the key comes before the chain.
  e.Certificate = Certificate{domain.Main, "", "", Bytes(leaf.Key), Bytes(chain)};
  return e;
}

std::vector<std::string> Mains(const DomainsCertificates& list) {
  std::vector<std::string> out;
  for (const auto& c : list.Certs) {
    // The first SAN is enough to tell apart the two a.example entries, which differ in SAN order.
    out.push_back(c.Domains.Main + (c.Domains.SANs.empty() ? "" : "+" + c.Domains.SANs[0]));
  }
  return out;
}

TEST(DomainsCertificates, InitKeepsTheLaterExpiringDuplicateAndDropsEmptyEntriesSilently) {
  // Capture starts before Init so that its log lines are seen.
  auto& logs = test::tlsfixture::LogCapture::Start();
  DomainsCertificates list;
  // The 10-day duplicate stands before the 80-day one, so keeping whichever came first would fail.
  list.Certs = reflect::List<DomainsCertificate>(std::vector<DomainsCertificate>{
      Entry(D("b.example", {"c.example"}), 10), Entry(D("b.example", {"c.example"}), 80),
      Entry(D("a.example", {"x.example", "y.example"}), 40),
      Entry(D("a.example", {"y.example", "x.example"}), 40),  // another order: not a duplicate
  });
  DomainsCertificate noKey = Entry(D("empty.example"), 40);
  noKey.Certificate->PrivateKey = reflect::Bytes();
  DomainsCertificate noCert;
  noCert.Domains = D("none.example");
  list.Certs.push_back(noKey);
  list.Certs.push_back(noCert);

  ASSERT_TRUE(list.Init());
  EXPECT_EQ(Mains(list), (std::vector<std::string>{"a.example+x.example", "a.example+y.example",
                                                   "b.example+c.example"}));
  auto kept = list.exists(D("b.example", {"c.example"}));
  ASSERT_TRUE(kept);
  // 70 days lies between the two lifetimes, so this holds just for the 80-day entry, with room for
  // the time the test takes.
  EXPECT_GT(kept->tlsCert->Leaf().NotAfter,
            std::chrono::system_clock::now() + std::chrono::hours(24 * 70));

  int warnings = 0;
  for (const auto& line : logs.Lines()) {
    // The text stops before the date, which changes with each run.
    if (line.find("Remove duplicate cert: {Main:b.example SANs:[c.example]}, expiration :") !=
        std::string::npos) {
      warnings++;
    }
    // Entries without a key or certificate are removed without a log line that names them.
    EXPECT_THAT(line, ::testing::Not(HasSubstr("empty.example")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("none.example")));
  }
  EXPECT_EQ(warnings, 1);
}

TEST(DomainsCertificates, LooksUpByNameAndByWildcard) {
  DomainsCertificates list;
  list.Certs = reflect::List<DomainsCertificate>(std::vector<DomainsCertificate>{
      Entry(D("main.example.com"), 40),
      Entry(D("w.other", {"*.example.com"}), 40),
      Entry(D("bare.other", {"example.com"}), 40),
  });
  ASSERT_TRUE(list.Init());
  // Dereferences the result of exists, so it must be given a main name that is in the list and has
  // no SANs.
  auto pairOf = [&](const std::string& main) { return list.exists(D(main))->tlsCert; };
  auto wildcard = list.exists(D("w.other", {"*.example.com"}))->tlsCert;
  auto bare = list.exists(D("bare.other", {"example.com"}))->tlsCert;
  struct Case {
    std::string name;
    http::CertificatePtr want;
  };
  // The bare example.com needs an entry of its own, because the wildcard asks for a label in front
  // of it.
  const Case cases[] = {
      {"main.example.com", pairOf("main.example.com")},
      {"a.example.com", wildcard},
      {"example.com", bare},
      {"a.b.example.com", nullptr},  // one label only
      {"unknown.test", nullptr},
  };
  for (const auto& c : cases) {
    // Compares pointers, which shows which entry answered and not merely that one did.
    EXPECT_EQ(list.getCertificateForDomain(c.name), c.want) << c.name;
  }
}

TEST(DomainsCertificate, NeedsRenewalWhenAnyCertificateOfTheChainExpiresWithin30Days) {
  struct Case {
    long leafDays, issuerDays;
    bool want;
  };
  // In the first case the leaf is good for 80 days and the issuer's 10 days alone make the entry
  // due. Zero issuer days means self-signed; 29 and 31 sit one day either side of the limit.
  const Case cases[] = {{80, 10, true}, {80, 100, false}, {29, 0, true}, {31, 0, false}};
  for (const auto& c : cases) {
    DomainsCertificates list;
    list.Certs = reflect::List<DomainsCertificate>(
        std::vector<DomainsCertificate>{Entry(D("r.example"), c.leafDays, c.issuerDays)});
    // Without Init there would be no loaded pair, and needRenew would return true for each case.
    ASSERT_TRUE(list.Init());
    EXPECT_EQ(list.Certs[0].needRenew(), c.want) << c.leafDays << "/" << c.issuerDays;
  }
}

TEST(DomainsCertificates, DomainKeysSortTheSANsInPlace) {
  DomainsCertificates list;
  list.Certs = reflect::List<DomainsCertificate>(
      std::vector<DomainsCertificate>{Entry(D("a", {"c", "a", "b"}), 40), Entry(D("z"), 40)});
  ASSERT_TRUE(list.Init());
  auto keys = list.toDomainsMap();
  EXPECT_EQ(keys.size(), 2u);
  // The SAN "a" repeats the main name and is left out, so the key is not "a,a,b,c".
  EXPECT_TRUE(keys.contains("a,b,c"));
  EXPECT_TRUE(keys.contains("z"));
  EXPECT_EQ(list.Certs[0].Domains.SANs, (reflect::List<std::string>{"a", "b", "c"}));
}

TEST(DomainsCertificates, AnEntryWhosePairDoesNotLoadIsKeptOutButNeverCrashes) {
  DomainsCertificates list;
  DomainsCertificate broken = Entry(D("broken.example"), 40);
  // The bytes are not empty, so the entry survives removeEmpty and fails at loading instead.
  broken.Certificate->Certificate = Bytes("not a certificate");
  // The good duplicate has just 5 days left, yet it still sorts ahead of the broken entry, whose
  // expiry counts as the earliest possible time.
  list.Certs = reflect::List<DomainsCertificate>(std::vector<DomainsCertificate>{
      broken, Entry(D("good.example"), 40), Entry(D("broken.example"), 5)});
  // Init reports the load error even though the list is usable afterwards.
  EXPECT_FALSE(list.Init());
  // The loaded duplicate wins over the broken one; the others were loaded all the same.
  ASSERT_EQ(list.Certs.size(), 2u);
  EXPECT_NE(list.getCertificateForDomain("good.example"), nullptr);
  EXPECT_NE(list.getCertificateForDomain("broken.example"), nullptr);

  // With no duplicate to replace it, the broken entry stays in the list without a pair.
  DomainsCertificates alone;
  alone.Certs = reflect::List<DomainsCertificate>(std::vector<DomainsCertificate>{broken});
  EXPECT_FALSE(alone.Init());
  ASSERT_EQ(alone.Certs.size(), 1u);
  EXPECT_EQ(alone.getCertificateForDomain("broken.example"), nullptr);
  // Being due is what lets such an entry be picked for renewal.
  EXPECT_TRUE(alone.Certs[0].needRenew());
  EXPECT_TRUE(alone.toDomainsMap().empty());
  // Renewal finds the entry by its domains, not by its pair, so it can repair one that never
  // loaded.
  EXPECT_TRUE(
      alone.renewCertificates(*Entry(D("broken.example"), 40).Certificate, D("broken.example")));
  EXPECT_NE(alone.getCertificateForDomain("broken.example"), nullptr);
}

TEST(Account, InitClearsAVersion1RegistrationOnly) {
  struct Case {
    std::string uri;
    bool cleared;
  };
  // The last case has the version 1 path but no digits after it, so it is left alone.
  const Case cases[] = {
      {"https://ca.example/acme/reg/12345", true},
      {"https://ca.example/acme/acct/12345", false},
      {"https://ca.example/acme/reg/", false},
  };
  for (const auto& c : cases) {
    auto account = NewAccount("me@example.com", {}, "EC256");
    ASSERT_TRUE(account);
    // NewAccount sets no registration, so one is added before Init looks at it.
    account->Registration = Registration{};
    account->Registration->URI = c.uri;
    ASSERT_TRUE(account->Init());
    EXPECT_EQ(account->Email.empty(), c.cleared) << c.uri;
    EXPECT_EQ(account->PrivateKey.empty(), c.cleared) << c.uri;
    EXPECT_EQ(!account->Registration, c.cleared) << c.uri;
    // The key type is mapped from "EC256" and survives the reset, so it is the same in all cases.
    EXPECT_EQ(account->KeyType, "P256");
  }
}

TEST(Account, ANewAccountHasAnRSAKeyAndEncodesAsTheStoredDocument) {
  reflect::List<DomainsCertificate> certs(
      std::vector<DomainsCertificate>{Entry(D("n.example"), 40)});
  auto account = NewAccount("me@example.com", certs, "");
  ASSERT_TRUE(account);
  EXPECT_FALSE(account->GetPrivateKey().Empty());
  // An empty key type falls back to "4096".
  EXPECT_EQ(account->KeyType, "4096");
  ASSERT_EQ(account->DomainsCertificate.Certs.size(), 1u);
  EXPECT_NE(account->DomainsCertificate.Certs[0].tlsCert, nullptr);
  auto json = reflect::MarshalJSON(*account);
  ASSERT_TRUE(json);
  // A missing registration is written as null, not left out.
  EXPECT_THAT(*json, HasSubstr(R"("Email":"me@example.com","Registration":null,"PrivateKey":")"));
  EXPECT_THAT(*json, HasSubstr(R"("ChallengeCerts":{},"HTTPChallenge":null)"));
  EXPECT_THAT(*json, HasSubstr(R"("DomainsCertificate":{"Certs":[{"Domains":{"Main":"n.example")"));
  Account back;
  ASSERT_TRUE(reflect::UnmarshalJSON(*json, back));
  // Equality ignores the loaded pairs, which are not encoded; the decoded account has none until
  // its Init runs.
  EXPECT_EQ(back, *account);
}

}  // namespace
}  // namespace korvane::acme
