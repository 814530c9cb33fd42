// The cluster manager's domain rules and its handshake choice, without a store: the settings and
// the account come straight in.
#include "korvane/acme/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "korvane/acme/acme.h"
#include "test/tlsfixture/log_capture.h"
#include "test/tlsfixture/tls_fixture.h"

namespace korvane::acme {
namespace {

using test::tlsfixture::CertSpec;
using test::tlsfixture::MakeCertificate;
using ::testing::ElementsAre;

reflect::Bytes Bytes(const std::string& s) {
  return reflect::Bytes(std::vector<uint8_t>(s.begin(), s.end()));
}

types::Domain D(std::vector<std::string> names) {
  types::Domain d;
  d.Set(names);
  return d;
}

// Makes a real key and certificate for the names, so that Init can load the pair and the handshake
// test can read the names back from the leaf.
DomainsCertificate Entry(const types::Domain& domain) {
  auto names = domain.ToStrArray();
  auto pem = MakeCertificate(CertSpec{.CommonName = names[0], .DNSNames = names});
  DomainsCertificate e;
  e.Domains = domain;
  e.Certificate = Certificate{names[0], "", "", Bytes(pem.Key), Bytes(pem.Cert)};
  return e;
}

// Calls configure alone, so the manager has no store, leadership or client. Tests built on it may
// use only methods that need none of these.
std::shared_ptr<Manager> WithSettings(const std::function<void(ACME&)>& change = nullptr) {
  ACME settings;
  settings.Storage = "/acme";
  settings.EntryPoint = "https";
  if (change) {
    change(settings);
  }
  auto m = std::make_shared<Manager>();
  m->configure(settings);
  return m;
}

TEST(ManagerDomains, ValidationPruningAndCoverage) {
  auto& logs = test::tlsfixture::LogCapture::Start();
  auto plain = WithSettings();
  auto dns = WithSettings([](ACME& a) { a.DNSProvider = "exec"; });
  // One string serves both outcomes: the canonical names joined, or the error message. The loop
  // below turns either result into text and compares once.
  struct Case {
    Manager* m;
    std::vector<std::string> names;
    bool wildcardAllowed;
    std::string want;  // the names joined with ",", or the error
  };
  const Case cases[] = {
      {plain.get(), {""}, true, "unable to generate a certificate when no domain is given"},
      {plain.get(),
       {"*.a.example"},
       false,
       "unable to generate a wildcard certificate for domain \"*.a.example\" from a 'Host' rule"},
      {plain.get(),
       {"*.a.example", "b.example"},
       true,
       "unable to generate a wildcard certificate for domain \"*.a.example,b.example\" : ACME "
       "needs a DNSChallenge"},
      {dns.get(),
       {"*.*.a.example"},
       true,
       "unable to generate a wildcard certificate for domain \"*.*.a.example\" : ACME does not "
       "allow '*.*' wildcard domain"},
      {dns.get(), {"*.a.example"}, true, "*.a.example"},
      {plain.get(), {"A.Example.", "b.EXAMPLE"}, false, "a.example.,b.example"},
  };
  for (const auto& c : cases) {
    auto got = c.m->getValidDomains(D(c.names), c.wildcardAllowed);
    std::string text = got ? base::strings::Join(*got, ",") : got.error().Message();
    EXPECT_EQ(text, c.want) << base::strings::Join(c.names, ",");
  }

  // Five domains go in and two stay. The second {a, b} repeats the first, {b} is covered by it,
  // and {x.w.example} is covered by {*.w.example}.
  auto pruned = WithSettings([](ACME& a) {
    a.Domains = types::Domains(
        std::vector<types::Domain>{D({"a.example", "b.example"}), D({"a.example", "b.example"}),
                                   D({"b.example"}), D({"*.w.example"}), D({"x.w.example"})});
  });
  pruned->deleteUnnecessaryDomains();
  std::vector<std::string> kept;
  for (const auto& d : pruned->settings().Domains) {
    kept.push_back(base::strings::Join(d.ToStrArray(), ","));
  }
  EXPECT_THAT(kept, ElementsAre("a.example,b.example", "*.w.example"));
  EXPECT_TRUE(
      logs.Has("The domain {a.example [b.example]} is duplicated in the configuration "
               "but will be process by ACME only once."));
  EXPECT_TRUE(
      logs.Has("Domain \"b.example\" is duplicated in the configuration or validated by "
               "the domain {a.example [b.example]}. It will be processed once."));

  // Names already covered: by a stored certificate (a wildcard one too), by a configured
  // domain; the rest need a certificate.
  auto covered = WithSettings(
      [](ACME& a) { a.Domains = types::Domains(std::vector<types::Domain>{D({"conf.example"})}); });
  // Two of the four names asked for below are covered by this account: stored.example exactly and
  // x.w.example by the wildcard. conf.example is covered by the settings, which leaves
  // new.example.
  auto account = std::make_shared<Account>();
  account->DomainsCertificate.Certs = reflect::List<DomainsCertificate>(
      std::vector<DomainsCertificate>{Entry(D({"stored.example"})), Entry(D({"*.w.example"}))});
  // Here the account is passed straight to getUncheckedDomains without going through
  // changeListener, so the test loads the pairs itself.
  ASSERT_TRUE(account->Init());
  EXPECT_THAT(covered->getUncheckedDomains(
                  {"stored.example", "x.w.example", "conf.example", "new.example"}, account),
              ElementsAre("new.example"));
  EXPECT_TRUE(covered->getUncheckedDomains({"stored.example"}, account).empty());
  EXPECT_TRUE(logs.Has("No ACME certificate to generate for domains [\"stored.example\"]."));
}

TEST(ManagerHandshake, StoredWildcardsAndTheOnDemandTest) {
  auto& logs = test::tlsfixture::LogCapture::Start();
  auto account = std::make_shared<Account>();
  // Init is not called on this account; changeListener does that on its own copy.
  account->DomainsCertificate.Certs =
      reflect::List<DomainsCertificate>(std::vector<DomainsCertificate>{Entry(D({"*.a.example"}))});

  auto m = WithSettings();
  ASSERT_TRUE(m->changeListener(account));  // not leading: no client is built
  // The capital X shows that the lookup ignores case. The wildcard stands for exactly one label,
  // so x.a.example matches and the bare a.example below does not.
  auto hit = m->getCertificate(http::ClientHelloInfo{.ServerName = "X.a.example"});
  ASSERT_TRUE(hit);
  ASSERT_NE(*hit, nullptr);
  EXPECT_THAT((*hit)->Leaf().DNSNames, ElementsAre("*.a.example"));
  auto miss = m->getCertificate(http::ClientHelloInfo{.ServerName = "a.example"});
  // A miss is a success holding null, not an error; that is the result on which
  // CreateClusterConfig's callback uses its fallback.
  ASSERT_TRUE(miss);
  EXPECT_EQ(*miss, nullptr);
  EXPECT_TRUE(logs.Has("No certificate found or generated for a.example"));

  // With OnDemand, a name the entry point does not route gets nothing, silently.
  ACME settings;
  settings.Storage = "/acme";
  settings.OnDemand = true;
  auto onDemand = std::make_shared<Manager>();
  std::vector<std::string> asked;
  // Refuses every name and records it, so the test can prove that the check was asked exactly
  // once, and about the requested name.
  onDemand->configure(settings, [&](const std::string& name) {
    asked.push_back(name);
    return false;
  });
  ASSERT_TRUE(onDemand->changeListener(account));
  // A new capture is started because the first half already logged this very message for the same
  // name, which would make the final check fail.
  auto& quiet = test::tlsfixture::LogCapture::Start();
  auto refused = onDemand->getCertificate(http::ClientHelloInfo{.ServerName = "a.example"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, nullptr);
  EXPECT_THAT(asked, ElementsAre("a.example"));
  EXPECT_FALSE(quiet.Has("No certificate found or generated"));
}

// A job that throws (any exception, a panic too) is logged with its stack; the jobs queued
// after it still run.
TEST(ManagerJobs, TheRunnerGoesOnAfterAJobThatThrows) {
  auto& logs = test::tlsfixture::LogCapture::Start();
  // Declared before the manager and so destroyed after it. The manager's destructor joins the
  // runner, so the job that refers to this promise cannot outlive it.
  std::promise<void> ran;
  auto m = WithSettings();
  m->runJobs();
  // The two failures differ on purpose: one is a standard exception, the other a panic, and the
  // runner has to survive both.
  m->push([] { throw std::runtime_error("job failed"); });
  m->push([] { throw base::Panic("job panicked"); });
  m->push([&] { ran.set_value(); });
  // Jobs run in order, so once the third has run, the first two have ended and their log lines can
  // be checked without more waiting. The time limit turns a dead runner into a failed test instead
  // of a hang.
  ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << base::strings::Join(logs.Lines(), "\n");
  EXPECT_TRUE(logs.Has("Error in background routine: job failed"));
  EXPECT_TRUE(logs.Has("Error in background routine: job panicked"));
  EXPECT_TRUE(logs.Has("Stack: "));
}

}  // namespace
}  // namespace korvane::acme
