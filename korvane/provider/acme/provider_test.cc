/*
 * Drives the ACME provider through its life cycle with a file store in a temporary directory and a
 * CA address that refuses connections, so no certificate is ever obtained and outcomes are read
 * from log lines, return values and the published configuration. The fixture builds the provider
 * but leaves Init to the tests, because accounts, certificates and settings must be in place
 * before it runs. Tests that need the running loops then call StartProvide, which runs Provide on
 * another thread and hands back its first publication. What those loops do later is asynchronous
 * and is awaited with Eventually.
 */
#include "korvane/provider/acme/provider.h"

#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "korvane/provider/acme/local_store.h"
#include "korvane/safe/pool.h"
#include "korvane/tls/certificate_store.h"
#include "platform/clients/acme/client.h"
#include "platform/testing/testing.h"
#include "test/tlsfixture/log_capture.h"
#include "test/tlsfixture/tls_fixture.h"

namespace korvane::provider::acme {
namespace {

using test::tlsfixture::LogCapture;

reflect::Bytes bytes(std::string_view s) { return reflect::Bytes(s.begin(), s.end()); }

// Nothing listens there: every client build fails at once.
constexpr std::string_view kDeadCA = "http://127.0.0.1:1/dir";

// Sets Domain.Main and leaves the other names of the domain empty, which is why the expected log
// lines show such a domain as "{d29.example []}".
Certificate heldCertificate(const std::string& name, long validSeconds) {
  auto pem = test::tlsfixture::MakeCertificate(
      {.CommonName = name, .DNSNames = {name}, .ValidSeconds = validSeconds});
  Certificate c;
  c.Domain.Main = name;
  c.Certificate = bytes(pem.Cert);
  c.Key = bytes(pem.Key);
  return c;
}

// An account whose small key keeps the tests fast; registered at `uri` when given.
Account storedAccount(const std::string& uri) {
  auto key = clients::acme::PrivateKey::Generate(clients::acme::KeyType::RSA2048);
  auto der = key->PKCS1DER();
  // "P256" is the client's key type value, as GetKeyType gives it for "EC256". It concerns
  // certificate keys, so it need not agree with the RSA account key beside it.
  Account a{.Email = "a@example.com", .PrivateKey = bytes(*der), .KeyType = "P256"};
  if (!uri.empty()) {
    a.Registration = RegistrationResource{.Body = {.Status = "valid"}, .URI = uri};
  }
  return a;
}

// Gives each test its own directory, store and provider. The provider shares store_, so a test can
// prepare state through the store and have the provider find it.
class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/acmeproviderXXXXXX";
    dir_ = mkdtemp(tmpl);
    store_ = NewLocalStore(dir_ + "/acme.json");
    p_ = std::make_shared<Provider>();
    p_->Store = store_;
    p_->CAServer = kDeadCA;
    p_->EntryPoint = "https";
  }
  void TearDown() override {
    // Null unless the test called StartProvide. The pool stops before the directory goes, so that
    // its routines are told to end while their store file still has a place.
    if (pool_) {
      pool_->Stop();
    }
    std::error_code ec;  // a save loop may still be replacing the file
    std::filesystem::remove_all(dir_, ec);
  }
  // Puts the certificates into the store, not into the provider, so call it before Init.
  void Hold(std::vector<Certificate> certs) {
    reflect::List<std::optional<Certificate>> list;
    for (auto& c : certs) {
      list.emplace_back(std::move(c));
    }
    ASSERT_OK(store_->SaveCertificates(list));
  }
  // Starts Provide and returns its first publication.
  types::ConfigMessage StartProvide() {
    pool_ = safe::NewPool(base::Background());
    base::Chan<types::ConfigMessage> ch;
    // Copies of a channel share one queue: the copy in the thread sends, this one receives, and
    // the member keeps a handle after the function returns.
    configs_ = ch;
    // Provide gets its own thread so that this one is free to receive what it publishes. The
    // lambda copies the shared pointer, which keeps the provider alive for as long as the detached
    // thread runs.
    std::thread([p = p_, ch, pool = pool_.get()] { (void)p->Provide(ch, *pool); }).detach();
    auto first = ch.Recv();
    EXPECT_TRUE(first.has_value());
    return first.value_or(types::ConfigMessage{});
  }

  std::string dir_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<Provider> p_;
  std::unique_ptr<safe::Pool> pool_;
  base::Chan<types::ConfigMessage> configs_;
};

// Only hosts are compared: "ca.example:14000" matches "ca.example" because ports are left aside.
// An account URL that cannot be parsed counts as a mismatch, and dropping an account is not an
// error, since Init succeeds in every row.
TEST_F(ProviderTest, InitKeepsOnlyAccountsOfTheCAHost) {
  struct Case {
    std::string uri, caServer;
    bool kept;
  } cases[] = {
      {"https://ca.example:14000/my-account/1", "https://ca.example/dir", true},
      {"https://other.example/my-account/1", "https://ca.example/dir", false},
      {"not a url\x7f", "https://ca.example/dir", false},
      {"https://ca.example/my-account/1", "", false},
      // An empty CAServer stands for the default directory, whose accounts are kept.
      {std::string(kDefaultCAServer) + "/acct/1", "", true},
      {"", "https://ca.example/dir", true},  // unregistered: nothing to compare
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri + " / " + c.caServer);
    // Started afresh for each row: the fifth expects no mismatch line although the fourth has just
    // caused one.
    auto& logs = LogCapture::Start();
    ASSERT_OK(store_->SaveAccount(storedAccount(c.uri)));
    Provider p;
    p.Store = store_;
    p.CAServer = c.caServer;
    ASSERT_OK(p.Init({}));
    EXPECT_EQ(p.heldAccount().has_value(), c.kept);
    EXPECT_EQ(logs.Has("Account URI does not match the current CAServer"), !c.kept);
  }

  // Without a store Init fails outright, as there is nowhere to read the account from.
  Provider none;
  auto failed = none.Init({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no store found for the ACME provider");
}

// The order is DNS-01, HTTP-01, TLS-ALPN-01. A section that is present but has an empty provider
// or entry point counts as absent, so the choice falls through to the next one.
TEST_F(ProviderTest, ChallengeSectionsChooseOneSolver) {
  DNSChallenge dns{.Provider = "rfc2136"};
  DNSChallenge dnsNoProvider;
  HTTPChallenge http{.EntryPoint = "web"};
  HTTPChallenge httpNoEntryPoint;
  struct Case {
    std::optional<DNSChallenge> dns;
    std::optional<HTTPChallenge> http;
    bool tls;
    ChallengeKind want;
  } cases[] = {
      {dns, http, true, ChallengeKind::DNS01},
      {dnsNoProvider, http, false, ChallengeKind::HTTP01},
      {dnsNoProvider, httpNoEntryPoint, true, ChallengeKind::TLSALPN01},
      {std::nullopt, http, true, ChallengeKind::HTTP01},
      {dnsNoProvider, httpNoEntryPoint, false, ChallengeKind::None},
      {std::nullopt, std::nullopt, false, ChallengeKind::None},
  };
  for (const auto& c : cases) {
    Configuration config;
    config.DNSChallenge = c.dns;
    config.HTTPChallenge = c.http;
    if (c.tls) {
      config.TLSChallenge = TLSChallenge{};
    }
    EXPECT_EQ(chooseChallenge(config), c.want) << static_cast<int>(c.want);
  }
}

TEST_F(ProviderTest, RenewalPicksCertificatesDueWithin30Days) {
  auto bad = heldCertificate("badkey.example", 90 * 86400);
  // The chain stays valid for 90 days, so the date alone would not select this certificate. It is
  // renewed because its key pair does not load.
  bad.Key = bytes("not a key");
  Hold({heldCertificate("d31.example", 31 * 86400), heldCertificate("d29.example", 29 * 86400),
        bad});
  ASSERT_OK(store_->SaveAccount(storedAccount("")));
  ASSERT_OK(p_->Init({}));
  // Started after Init, so that the checks see what the renewal itself logs. With 30 days as the
  // limit, 31 days left is not yet due and 29 days is.
  auto& logs = LogCapture::Start();
  p_->renewCertificates();
  EXPECT_FALSE(logs.Has("d31.example"));
  EXPECT_TRUE(logs.Has("Error renewing certificate from LE : {d29.example []}"));
  EXPECT_TRUE(
      logs.Has("Failed to load TLS keypair from ACME certificate for domain "
               "\"badkey.example\""));
  EXPECT_TRUE(logs.Has("Error renewing certificate from LE : {badkey.example []}"));
  // A failed build keeps no client: the second certificate tried again and failed again.
  EXPECT_FALSE(p_->getClient());
}

TEST_F(ProviderTest, PublishesHeldCertificatesAndFollowsHostRules) {
  auto held = heldCertificate("held.example", 90 * 86400);
  Hold({held});
  auto staticPEM = test::tlsfixture::MakeCertificate({.CommonName = "static.example"});
  auto certStore = std::make_shared<tls::CertificateStore>();
  // Set before Init; a name found here must later count as covered although the ACME store holds
  // nothing for it.
  certStore->StaticCerts.Set(tls::CertificateMap{
      {"static.example", *http::Certificate::FromPEM(staticPEM.Cert, staticPEM.Key)}});
  p_->SetCertificateStore(certStore);
  base::Chan<types::Configuration> listener;
  p_->SetConfigListenerChan(listener);
  ASSERT_OK(p_->Init({}));

  auto first = StartProvide();
  EXPECT_EQ(first.ProviderName, "ACME");
  ASSERT_TRUE(first.Configuration);
  EXPECT_FALSE(first.Configuration->Backends.IsNil());
  EXPECT_FALSE(first.Configuration->Frontends.IsNil());
  ASSERT_EQ(first.Configuration->TLS.size(), 1u);
  const auto& entry = *first.Configuration->TLS[0];
  // The entry point is the provider's own, set to "https" in SetUp.
  EXPECT_THAT(entry.EntryPoints, ::testing::ElementsAre("https"));
  // CertFile and KeyFile carry the PEM text itself here, not paths.
  EXPECT_EQ(entry.Certificate->CertFile,
            std::string(held.Certificate.begin(), held.Certificate.end()));
  EXPECT_EQ(entry.Certificate->KeyFile, std::string(held.Key.begin(), held.Key.end()));

  auto& logs = LogCapture::Start();
  types::Configuration config;
  auto frontend = [](std::string ep, std::string rule) {
    types::Frontend f;
    f.EntryPoints = reflect::List<std::string>(std::vector<std::string>{std::move(ep)});
    f.Routes["r"] = types::Route{.Rule = std::move(rule)};
    return std::optional<types::Frontend>(std::move(f));
  };
  // One rule for each outcome: a new name that must be requested, a name on an entry point other
  // than the provider's, one covered by a static certificate and one covered by a held
  // certificate.
  config.Frontends["acme"] = frontend("https", "Host:new.example");
  config.Frontends["other"] = frontend("http", "Host:ignored.example");
  config.Frontends["static"] = frontend("https", "Host:static.example");
  config.Frontends["held"] = frontend("https", "Host:held.example");
  // Blocks until the host-rule loop takes the configuration, so Provide must already be running.
  p_->ListenConfiguration(config);
  EXPECT_TRUE(test::Eventually([&] {
    return logs.Has(
        "Unable to obtain ACME certificate for domains \"new.example\" detected "
        "thanks to rule \"Host:new.example\"");
  }));
  EXPECT_TRUE(test::Eventually([&] {
    return logs.Has("No ACME certificate generation required for domains [\"static.example\"]") &&
           logs.Has("No ACME certificate generation required for domains [\"held.example\"]");
  }));
  // Checked last, once the other three frontends have left their lines, so that silence about this
  // one means something.
  EXPECT_FALSE(logs.Has("ignored.example"));
}

TEST_F(ProviderTest, CoverageCountsHeldStaticInFlightAndConfiguredNames) {
  Hold({heldCertificate("a.b.c", 90 * 86400)});
  p_->Domains = types::Domains{types::Domain{.Main = "conf.example"}};
  ASSERT_OK(p_->Init({}));
  // Holding "a.b.c" does not cover its parent "b.c", which therefore comes back as still to be
  // obtained.
  EXPECT_THAT(p_->getUncheckedDomains({"b.c", "a.b.c"}, false), ::testing::ElementsAre("b.c"));
  EXPECT_THAT(p_->getUncheckedDomains({"conf.example"}, false),
              ::testing::ElementsAre("conf.example"));
  // The flag decides whether configured names count as covered: the same name was returned above
  // with false and is dropped here with true.
  EXPECT_TRUE(p_->getUncheckedDomains({"conf.example"}, true).empty());

  // A CA that takes the connection and never answers holds the first request in the client
  // build, its names in flight.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Nothing ever calls accept: the kernel completes the connection from the backlog, and the
  // client then waits for a reply that does not come.
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The port was left at zero for bind, so the kernel chose a free one and getsockname read it
  // back.
  p_->CAServer = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/dir";
  ASSERT_OK(store_->SaveAccount(storedAccount("")));
  // A second Init, so that the provider takes up the account saved since the first.
  ASSERT_OK(p_->Init({}));

  auto& logs = LogCapture::Start();
  std::thread first(
      [&] { (void)p_->resolveCertificate(types::Domain{.Main = "x.example"}, true); });
  // This line shows that the first request has reached the client build, with its name already
  // marked as in flight. Asking earlier could let the second request win the race.
  ASSERT_TRUE(test::Eventually([&] { return logs.Has("Building ACME client..."); }));
  // "x.example" is neither held nor configured, so the first request alone can cover it. The
  // second returns success with no certificate instead of waiting.
  auto second = p_->resolveCertificate(types::Domain{.Main = "x.example"}, true);
  ASSERT_OK(second);
  EXPECT_FALSE(second->has_value());
  EXPECT_TRUE(logs.Has("No ACME certificate generation required for domains [\"x.example\"]"));
  ::close(fd);
  // Closing the listening socket drops the connection nobody accepted, which ends the first
  // request's wait and lets the join return.
  first.join();
}

// On-demand handshakes may come while Provide prunes the configured domains: the coverage
// check they run reads the configured list as Provide replaces it (a race ThreadSanitizer
// reports when the list is rewritten in place).
TEST_F(ProviderTest, OnDemandRequestsDuringStartUpSeeTheConfiguredDomains) {
  // One exact duplicate and one subdomain: the pruning removes the first and keeps the second,
  // leaving two entries.
  p_->Domains =
      types::Domains{types::Domain{.Main = "conf.example"}, types::Domain{.Main = "conf.example"},
                     types::Domain{.Main = "x.conf.example"}};
  ASSERT_OK(store_->SaveAccount(storedAccount("")));
  ASSERT_OK(p_->Init({}));
  std::atomic<bool> started{false};
  std::atomic<int> asked{0};
  std::vector<std::thread> handshakes;
  for (int i = 0; i < 4; i++) {
    handshakes.emplace_back([&, i] {
      // Configured names count as covered on this path: nothing is asked of the CA for them.
      while (!started.load() || asked.load() < 40) {
        auto cert = p_->ListenRequest(i % 2 == 0 ? "conf.example" : "od.example");
        if (i % 2 == 0) {
          // A covered name gives success with a null certificate. The result for "od.example" is
          // left unchecked, as that name is not configured and its request goes on to the dead CA.
          EXPECT_TRUE(cert && *cert == nullptr);
        }
        asked++;
      }
    });
  }
  auto& logs = LogCapture::Start();
  (void)StartProvide();
  started = true;
  for (auto& t : handshakes) {
    t.join();
  }
  // Provide has pruned the list by the time it runs its first renewal.
  ASSERT_TRUE(test::Eventually([&] { return logs.Has("Testing certificate renew..."); }));
  // Domains belongs to Provide while it prunes, so it may be read here only after the renewal line
  // awaited above.
  EXPECT_EQ(p_->Domains.size(), 2u);  // the duplicate is gone
  EXPECT_TRUE(logs.Has("The domain {conf.example []} is duplicated in the configuration"));
  // The routine of each configured domain ends before the test does.
  for (const char* name : {"conf.example", "x.conf.example"}) {
    EXPECT_TRUE(test::Eventually([&] {
      return logs.Has(std::string("Unable to obtain ACME certificate for domains \"") + name +
                      "\" : ");
    })) << name;
  }
}

TEST_F(ProviderTest, TLSALPNCertificateComesFromTheStore) {
  // No Init is needed, because the lookup goes straight to the store. A domain with nothing stored
  // gives success and null, not an error.
  auto none = p_->GetTLSALPNCertificate("a.example");
  ASSERT_OK(none);
  EXPECT_EQ(*none, nullptr);
  auto pem =
      test::tlsfixture::MakeCertificate({.CommonName = "a.example", .DNSNames = {"a.example"}});
  // The lookup goes by the domain passed here, not by the record's own Domain, whose "TEMP-" name
  // differs from it.
  ASSERT_OK(store_->AddTLSChallenge("a.example", Certificate{.Domain = {.Main = "TEMP-a.example"},
                                                             .Certificate = bytes(pem.Cert),
                                                             .Key = bytes(pem.Key)}));
  auto got = p_->GetTLSALPNCertificate("a.example");
  ASSERT_OK(got);
  ASSERT_NE(*got, nullptr);
  EXPECT_EQ((*got)->Leaf().CommonName, "a.example");
  // Stored bytes that are not PEM are accepted by the store and give an error when the certificate
  // is asked for, unlike the null for a missing one.
  ASSERT_OK(store_->AddTLSChallenge("b.example", Certificate{.Domain = {.Main = "TEMP-b.example"},
                                                             .Certificate = bytes("x"),
                                                             .Key = bytes("y")}));
  EXPECT_FALSE(p_->GetTLSALPNCertificate("b.example"));
}

}  // namespace
}  // namespace korvane::provider::acme
