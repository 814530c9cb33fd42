// The cluster mode on a real etcd, with pebble as the CA: what one node presents, another node's
// look-up finds through the shared account document; the leader's jobs and the handshakes.
#include "korvane/acme/challenge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "korvane/acme/acme.h"
#include "korvane/acme/manager.h"
#include "korvane/types/kv_client.h"
#include "mux/mux.h"
#include "platform/base/strings.h"
#include "platform/base/uuid.h"
#include "platform/clients/acme/client.h"
#include "platform/clients/etcdv3/etcdv3.h"
#include "platform/http/server/server_test_util.h"
#include "platform/testing/testing.h"
#include "test/etcd/etcd.h"
#include "test/fakedns/fake_dns.h"
#include "test/pebble/pebble.h"
#include "test/peerprocess/peer_process.h"
#include "test/tlsfixture/log_capture.h"
#include "test/tlsfixture/tls_fixture.h"

namespace korvane::acme {
namespace {

using namespace std::chrono_literals;
using test::Eventually;

std::string Text(const reflect::Bytes& b) { return std::string(b.begin(), b.end()); }

// Runs the look-up to its end. Its store reads come back from another thread, without counting
// as work of the loop: the guard keeps the loop running until the answer is there.
reflect::Bytes Await(http::Task<reflect::Bytes> task) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  reflect::Bytes out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr, reflect::Bytes v) {
    out = std::move(v);
    guard.reset();
  });
  io.run();
  return out;
}

class ChallengeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clients::etcdv3::Register();
    auto member = test::etcd::SharedMember();
    ASSERT_TRUE(member) << member.error().Message();
    auto s = clients::kv::NewStore(clients::kv::ETCDV3, {(*member)->ClientURL(0)},
                                   clients::kv::Config{.ConnectionTimeout = 5s});
    ASSERT_TRUE(s) << s.error().Message();
    store_ = *s;
    prefix_ = "/qv-acme/" + base::NewUUID();
  }
  // The datastores' watches end with the context; none may outlive the test (they decode into
  // records whose descriptors go when the process exits).
  void TearDown() override {
    cancel_();
    for (int i = 0; i < 1000 && cluster::datastoreCore::LiveWatches() > 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(cluster::datastoreCore::LiveWatches(), 0);
  }

  // One node's datastore of the account.
  std::shared_ptr<cluster::Datastore<Account>> Node(Account initial = {},
                                                    cluster::Listener<Account> listener = nullptr) {
    auto ds = cluster::Datastore<Account>::New(ctx_, molven::KvSource(store_, prefix_),
                                               std::move(initial), std::move(listener));
    EXPECT_TRUE(ds) << (ds ? "" : ds.error().Message());
    return ds ? *ds : nullptr;
  }

  clients::kv::StorePtr store_;
  std::string prefix_;
  std::pair<base::Context, base::CancelFunc> parent_ = base::WithCancel(base::Background());
  base::Context& ctx_ = parent_.first;
  base::CancelFunc& cancel_ = parent_.second;
};

TEST_F(ChallengeTest, AnHTTPTokenPresentedOnOneNodeIsFoundOnAnother) {
  auto& logs = test::tlsfixture::LogCapture::Start();
  challengeHTTPProvider a(Node());
  challengeHTTPProvider b(Node());
  b.LookupWait = 20s;

  // No challenge map at all: empty at once, without a retry.
  EXPECT_TRUE(Await(b.getTokenValue("tok", "a.example")).empty());
  EXPECT_FALSE(logs.Has("Error getting challenge for token"));

  ASSERT_TRUE(a.Present("a.example", "tok", "tok.thumb"));
  EXPECT_EQ(Text(Await(b.getTokenValue("tok", "a.example"))), "tok.thumb");
  // Another domain of the token: nothing, after the retries.
  b.LookupWait = 2s;
  EXPECT_TRUE(Await(b.getTokenValue("tok", "b.example")).empty());
  EXPECT_TRUE(logs.Has("Error getting challenge for token retrying in"));
  EXPECT_TRUE(logs.Has("Error getting challenge for token: cannot find challenge for token tok"));

  // Cleaning up the token's last domain removes the token.
  ASSERT_TRUE(a.Present("c.example", "tok", "tok.thumb"));
  ASSERT_TRUE(b.CleanUp("a.example", "tok", ""));
  ASSERT_TRUE(b.CleanUp("c.example", "tok", ""));
  auto reader = Node();
  auto loaded = reader->Load();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE((*loaded)->HTTPChallenge.IsNil());
  EXPECT_FALSE((*loaded)->HTTPChallenge.contains("tok"));

  for (const clients::acme::ChallengeProvider* p :
       {static_cast<const clients::acme::ChallengeProvider*>(&a),
        static_cast<const clients::acme::ChallengeProvider*>(&b)}) {
    EXPECT_EQ(p->Timeout().Timeout, 60s);
    EXPECT_EQ(p->Timeout().Interval, 5s);
  }
}

TEST_F(ChallengeTest, ATLSChallengeCertificateStoredByOneNodeIsFoundByServerNameOnAnother) {
  // Each provider's index follows its datastore, as the manager's change notices make it.
  // The watch may bring a change before the provider is there: the holder is set under its lock.
  struct Holder {
    std::mutex mu;
    std::weak_ptr<challengeTLSProvider> provider;
  };
  auto following = [&] {
    auto holder = std::make_shared<Holder>();
    auto ds = Node({}, [holder](std::shared_ptr<const Account>) {
      std::shared_ptr<challengeTLSProvider> p;
      {
        std::lock_guard lock(holder->mu);
        p = holder->provider.lock();
      }
      if (p) {
        p->Refresh();
      }
      return base::Ok();
    });
    auto p = std::make_shared<challengeTLSProvider>(ds);
    std::lock_guard lock(holder->mu);
    holder->provider = p;
    return p;
  };
  auto a = following();
  auto b = following();
  EXPECT_EQ(b->Find("t.example"), nullptr);  // no challenge certificates at all

  ASSERT_TRUE(a->Present("t.example", "token", "token.thumb"));
  // The presenting node has it when Present returns, before the CA is told to look.
  ASSERT_NE(a->Find("t.example"), nullptr);
  ASSERT_TRUE(Eventually([&] { return b->Find("t.example") != nullptr; }, 20s));
  http::CertificatePtr found = b->Find("t.example");
  EXPECT_THAT(found->Leaf().DNSNames, ::testing::ElementsAre("t.example"));
  EXPECT_EQ(b->Find("other.example"), nullptr);
  EXPECT_EQ(b->Find("0123456789abcdef.acme.invalid"), nullptr);
  EXPECT_FALSE(b->Presenting("t.example"));
  EXPECT_EQ(challengeTLSProvider(Node()).Timeout().Timeout, 60s);

  ASSERT_TRUE(b->CleanUp("t.example", "token", "token.thumb"));
  EXPECT_EQ(b->Find("t.example"), nullptr);
  ASSERT_TRUE(Eventually([&] { return a->Find("t.example") == nullptr; }, 20s));
}

// While this node presents a name, a look-up of that name waits for the commit; one of any
// other name does not wait at all.
TEST_F(ChallengeTest, ALookUpWaitsOnlyForANameThisNodeIsPresenting) {
  auto p = std::make_shared<challengeTLSProvider>(Node());
  p->LookupWait = 60s;
  // Another node holds the document: the Present waits for its lock.
  auto held = Node()->Begin();
  ASSERT_TRUE(held) << held.error().Message();
  std::thread presenting([&] { EXPECT_TRUE(p->Present("p.example", "token", "token.thumb")); });
  ASSERT_TRUE(Eventually([&] { return p->Presenting("p.example"); }));
  EXPECT_EQ(p->getCertificate("other.example"), nullptr);
  auto waiting = std::async(std::launch::async, [&] { return p->getCertificate("p.example"); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  held = base::Error("released");  // drops the transaction and its lock
  auto cert = waiting.get();
  ASSERT_NE(cert, nullptr);
  EXPECT_THAT(cert->Leaf().DNSNames, ::testing::ElementsAre("p.example"));
  presenting.join();
  EXPECT_FALSE(p->Presenting("p.example"));
}

// ---- the manager's account at an election won (pebble as the CA) ----

class ElectionTest : public ChallengeTest {
 protected:
  void SetUp() override {
    ChallengeTest::SetUp();
    auto ports = test::peerprocess::FreePorts(2);
    auto ca = test::pebble::Pebble::Start(
        {.HTTPPort = ports[0], .TLSPort = ports[1], .AlwaysValid = true});
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = std::move(*ca);
    setenv(clients::acme::kCACertificatesEnv, ca_->CAFile().c_str(), 1);
  }

  // A manager over the test's account prefix, as set up on a node whose election is won by
  // calling its listener.
  std::shared_ptr<Manager> NewManager(const std::function<void(ACME&)>& change,
                                      OnDemandCheck check = nullptr,
                                      const std::function<void(Manager&)>& time = nullptr) {
    types::Cluster cluster;
    cluster.Node = "n1";
    cluster.Store = types::Store();
    cluster.Store->Client = std::make_shared<types::KVClient>(store_);
    cluster.Store->Prefix = prefix_ + "-cluster";
    leadership_ = cluster::NewLeadership(ctx_, cluster);
    ACME settings;
    settings.Email = "new@qv.test";
    settings.Storage = prefix_;
    settings.EntryPoint = "https";
    settings.CAServer = ca_->DirectoryURL();
    settings.KeyType = "EC256";
    settings.HTTPChallenge = provider::acme::HTTPChallenge{"http"};
    change(settings);
    auto m = std::make_shared<Manager>();
    m->Timings.ChallengeLookupWait = 2s;
    if (time) {
      time(*m);
    }
    tls_ = http::TLSOptions();
    if (fallback_) {
      tls_.Certificates = {fallback_};
    }
    EXPECT_TRUE(m->CreateClusterConfig(settings, leadership_, tls_, nullptr, std::move(check)));
    return m;
  }

  // Stores `account` as the shared document.
  void Seed(Account account) {
    auto ds = Node();
    auto begun = ds->Begin();
    ASSERT_TRUE(begun) << begun.error().Message();
    *begun->Object = std::move(account);
    ASSERT_TRUE(begun->Tx->Commit(begun->Object));
  }

  Account Stored() {
    auto loaded = Node()->Load();
    EXPECT_TRUE(loaded);
    return loaded ? Account(**loaded) : Account();
  }

  static DomainsCertificate Entry(const std::string& name = "kept.example", long days = 40) {
    auto pem = test::tlsfixture::MakeCertificate(
        {.CommonName = name, .DNSNames = {name}, .ValidSeconds = days * 86400});
    DomainsCertificate e;
    e.Domains.Main = name;
    e.Certificate = Certificate{
        name, "", "", reflect::Bytes(std::vector<uint8_t>(pem.Key.begin(), pem.Key.end())),
        reflect::Bytes(std::vector<uint8_t>(pem.Cert.begin(), pem.Cert.end()))};
    return e;
  }

  std::unique_ptr<test::pebble::Pebble> ca_;
  std::shared_ptr<cluster::Leadership> leadership_;
  http::TLSOptions tls_;           // the ACME entry point's, as the last manager set it up
  http::CertificatePtr fallback_;  // the entry point's own certificate, when set
};

TEST_F(ElectionTest, AnAccountOfAnotherCAOrWithoutEmailIsReplacedKeepingItsCertificates) {
  for (const char* uri : {"https://other-ca.example/acme/acct/1", ""}) {
    SCOPED_TRACE(uri);
    prefix_ = "/qv-election/" + base::NewUUID();
    auto old = NewAccount(*uri ? "old@qv.test" : "", {}, "RSA2048");
    ASSERT_TRUE(old);
    if (*uri) {
      old->Registration = Registration{};
      old->Registration->URI = uri;
    }
    old->DomainsCertificate.Certs.push_back(Entry());
    Seed(*old);
    auto m = NewManager([](ACME&) {});
    auto st = m->leadershipListener(true);
    ASSERT_TRUE(st) << st.error().Message();
    Account now = Stored();
    EXPECT_EQ(now.Email, "new@qv.test");
    ASSERT_TRUE(now.Registration);
    EXPECT_THAT(now.Registration->URI, ::testing::HasSubstr("127.0.0.1"));
    EXPECT_NE(now.PrivateKey, old->PrivateKey);
    EXPECT_EQ(now.KeyType, "P256");
    ASSERT_EQ(now.DomainsCertificate.Certs.size(), 1u);
    EXPECT_EQ(now.DomainsCertificate.Certs[0].Domains.Main, "kept.example");
  }
}

TEST_F(ElectionTest, AKeptAccountGetsTheKeyTypeAndWithoutChallengeNoJobRuns) {
  auto kept = NewAccount("kept@qv.test", {}, "RSA2048");
  ASSERT_TRUE(kept);
  kept->KeyType.clear();
  kept->Registration = Registration{};
  kept->Registration->URI = "https://127.0.0.1:14000/my-account/1";
  Seed(*kept);
  auto& logs = test::tlsfixture::LogCapture::Start();
  auto m = NewManager([](ACME&) {});
  ASSERT_TRUE(m->leadershipListener(true));
  // Its jobs run (and are done with) before the next manager's election.
  ASSERT_TRUE(Eventually([&] { return logs.Has("Testing certificate renew..."); }));
  Account now = Stored();
  EXPECT_EQ(now.Email, "kept@qv.test");
  EXPECT_EQ(now.PrivateKey, kept->PrivateKey);
  EXPECT_EQ(now.KeyType, "P256");

  test::tlsfixture::LogCapture::Start();
  prefix_ = "/qv-election/" + base::NewUUID();
  auto none = NewManager([](ACME& a) { a.HTTPChallenge.reset(); });
  auto st = none->leadershipListener(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "ACME challenge not specified, please select TLS or HTTP or DNS Challenge");
  EXPECT_FALSE(logs.Has("Retrieving ACME certificates..."));
}

TEST_F(ElectionTest, TheRenewalJobRenewsWhatExpiresWithin30DaysAndStoresIt) {
  auto& logs = test::tlsfixture::LogCapture::Start();
  auto m = NewManager([](ACME&) {});
  ASSERT_TRUE(m->leadershipListener(true));  // registers the account, starts the runner
  ASSERT_TRUE(Eventually([&] { return logs.Has("Testing certificate renew..."); }));
  {
    auto ds = Node();
    auto begun = ds->Begin();
    ASSERT_TRUE(begun);
    begun->Object->DomainsCertificate.Certs.push_back(Entry("r29.example", 29));
    begun->Object->DomainsCertificate.Certs.push_back(Entry("r31.example", 31));
    ASSERT_TRUE(begun->Tx->Commit(begun->Object));
  }
  Account before = Stored();
  ASSERT_EQ(before.DomainsCertificate.Certs.size(), 2u);
  // The manager's copy of the document has the new entries before the job reads it.
  ASSERT_TRUE(Eventually([&] {
    auto a = m->account();
    return a && a->DomainsCertificate.Certs.size() == 2;
  }));
  m->renewCertificates();
  auto certOf = [](const Account& a, const std::string& main) {
    for (const auto& c : a.DomainsCertificate.Certs) {
      if (c.Domains.Main == main && c.Certificate) {
        return c.Certificate->Certificate;
      }
    }
    return reflect::Bytes();
  };
  EXPECT_TRUE(Eventually(
      [&] { return !(certOf(Stored(), "r29.example") == certOf(before, "r29.example")); }, 60s))
      << base::strings::Join(logs.Lines(), "\n");
  EXPECT_TRUE(logs.Has("Renewed certificate from  LE: {Main:r29.example SANs:[]}"));
  EXPECT_TRUE(Eventually([&] {
    return logs.Has("Certificate successfully renewed in data store: {Main:r29.example");
  }));
  EXPECT_EQ(certOf(Stored(), "r31.example"), certOf(before, "r31.example"));
  EXPECT_FALSE(logs.Has("Renewing certificate from LE : {Main:r31.example"));
}

// A renewed certificate that cannot be stored in time is logged; the next renewal job renews
// the entry again and stores it.
TEST_F(ElectionTest, ARenewedCertificateThatCannotBeStoredIsRenewedNextTime) {
  auto& logs = test::tlsfixture::LogCapture::Start();
  auto m = NewManager([](ACME&) {}, nullptr,
                      [](Manager& manager) { manager.Timings.StoreRenewedWait = 1s; });
  ASSERT_TRUE(m->leadershipListener(true));
  ASSERT_TRUE(Eventually([&] { return logs.Has("Testing certificate renew..."); }));
  auto setEntry = [&](bool present) {
    auto begun = Node()->Begin();
    ASSERT_TRUE(begun);
    begun->Object->DomainsCertificate.Certs.clear();
    if (present) {
      begun->Object->DomainsCertificate.Certs.push_back(Entry("r29.example", 29));
    }
    ASSERT_TRUE(begun->Tx->Commit(begun->Object));
  };
  setEntry(true);
  ASSERT_TRUE(Eventually([&] {
    auto a = m->account();
    return a && a->DomainsCertificate.Certs.size() == 1;
  }));
  {
    // Another node holds the document while the renewal presents its challenge, and drops the
    // entry.
    auto held = Node()->Begin();
    ASSERT_TRUE(held);
    m->renewCertificates();
    ASSERT_TRUE(Eventually([&] { return logs.Has("Challenge Present r29.example"); }, 60s));
    held->Object->DomainsCertificate.Certs.clear();
    ASSERT_TRUE(held->Tx->Commit(held->Object));
  }
  ASSERT_TRUE(Eventually(
      [&] {
        return logs.Has(
            "Datastore cannot sync: error renewing certificate in datastore: "
            "certificate to renew not found for domain r29.example");
      },
      60s))
      << base::strings::Join(logs.Lines(), "\n");
  EXPECT_TRUE(
      logs.Has("Renewed certificate storage error: error renewing certificate in "
               "datastore: certificate to renew not found for domain r29.example"));

  setEntry(true);
  Account before = Stored();
  ASSERT_TRUE(Eventually([&] {
    auto a = m->account();
    return a && a->DomainsCertificate.Certs.size() == 1;
  }));
  m->renewCertificates();
  ASSERT_TRUE(Eventually(
      [&] { return logs.Has("Certificate successfully renewed in data store: {Main:r29.example"); },
      60s));
  Account after = Stored();
  ASSERT_EQ(after.DomainsCertificate.Certs.size(), 1u);
  EXPECT_FALSE(after.DomainsCertificate.Certs[0].Certificate->Certificate ==
               before.DomainsCertificate.Certs[0].Certificate->Certificate);
}

// The manager's challenge route: the token from the path, the Host without its port (the whole
// Host when it has none); a token without a value answers 404.
TEST_F(ElectionTest, TheChallengeRouteAnswersUnderTheHostWithoutItsPort) {
  auto m = NewManager([](ACME&) {});
  challengeHTTPProvider presenter(Node());
  ASSERT_TRUE(presenter.Present("a.example", "tok", "tok.key"));
  auto router = mux::NewRouter();
  m->AddRoutes(*router);
  http::testing::TestServer server(router);
  auto ask = [&](const std::string& host, const std::string& token) {
    int fd = http::testing::Dial(server.port, 150000);
    http::testing::SendAll(fd, "GET /.well-known/acme-challenge/" + token +
                                   " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    std::string out = http::testing::ReadAll(fd);
    ::close(fd);
    return out;
  };
  EXPECT_THAT(ask("a.example:80", "tok"), ::testing::EndsWith("\r\n\r\ntok.key"));
  EXPECT_THAT(ask("a.example", "tok"), ::testing::EndsWith("\r\n\r\ntok.key"));
  EXPECT_THAT(ask("a.example", "unknown"), ::testing::StartsWith("HTTP/1.1 404"));
}

// ---- Host-rule jobs ----

std::vector<std::string> Mains(const Account& a) {
  std::vector<std::string> out;
  for (const auto& c : a.DomainsCertificate.Certs) {
    out.push_back(c.Domains.Main + "[" + base::strings::Join(c.Domains.SANs, ",") + "]");
  }
  return out;
}

TEST_F(ElectionTest, HostRuleJobsObtainOnlyTheNamesNoCertificateCoversYet) {
  auto& logs = test::tlsfixture::LogCapture::Start();
  auto m = NewManager([](ACME& a) {
    a.Domains = types::Domains(std::vector<types::Domain>{types::Domain{"conf.example", {}}});
  });
  ASSERT_TRUE(m->leadershipListener(true));
  ASSERT_TRUE(Eventually([&] { return logs.Has("Retrieved ACME certificates"); }, 60s));
  // Queued back to back: the second job sees what the first one committed.
  m->LoadCertificateForDomains({"a.example", "b.example"});
  m->LoadCertificateForDomains({"b.example", "c.example"});
  m->LoadCertificateForDomains({"conf.example", "a.example"});  // covered: nothing to obtain
  m->LoadCertificateForDomains({"*.w.example"});
  ASSERT_TRUE(Eventually([&] { return Stored().DomainsCertificate.Certs.size() >= 3; }, 60s))
      << base::strings::Join(logs.Lines(), "\n");
  ASSERT_TRUE(Eventually([&] {
    return logs.Has(
        "unable to generate a wildcard certificate for domain \"*.w.example\" "
        "from a 'Host' rule");
  }));
  EXPECT_THAT(Mains(Stored()), ::testing::UnorderedElementsAre(
                                   "conf.example[]", "a.example[b.example]", "c.example[]"));
  EXPECT_TRUE(logs.Has("Error getting valid domain: unable to generate a wildcard certificate"));
}

TEST_F(ElectionTest, AHostRuleJobWaitsForAClientThenGivesUp) {
  auto& logs = test::tlsfixture::LogCapture::Start();
  // Never elected, and the account has no registration: no client is ever built.
  auto m =
      NewManager([](ACME&) {}, nullptr, [](Manager& manager) { manager.Timings.ClientWait = 2s; });
  m->runJobs();
  m->LoadCertificateForDomains({"late.example"});
  ASSERT_TRUE(Eventually([&] {
    return logs.Has("Error getting ACME client: ACME client still not built, retrying in");
  }));
  EXPECT_TRUE(Eventually(
      [&] {
        for (const auto& l : logs.Lines()) {
          if (l.find("Error getting ACME client: ACME client still not built") !=
                  std::string::npos &&
              l.find("retrying") == std::string::npos) {
            return true;
          }
        }
        return false;
      },
      20s));
  EXPECT_TRUE(Stored().DomainsCertificate.Certs.empty());
}

// ---- on demand, in a live handshake ----

TEST_F(ElectionTest, OnDemandObtainsInTheHandshakeWhileTheWorkerServesOthers) {
  auto local = test::tlsfixture::MakeCertificate({.CommonName = "local", .DNSNames = {"local"}});
  auto own = http::Certificate::FromPEM(local.Cert, local.Key);
  ASSERT_TRUE(own);
  fallback_ = *own;
  std::vector<std::string> asked;
  std::mutex askedMu;
  auto m = NewManager([](ACME& a) { a.OnDemand = true; },
                      [&](const std::string& name) {
                        std::lock_guard lock(askedMu);
                        asked.push_back(name);
                        return name == "od.example";
                      });
  auto& logs = test::tlsfixture::LogCapture::Start();
  ASSERT_TRUE(m->leadershipListener(true));
  auto cfg = http::TLSConfig::New(tls_);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  http::testing::TestServer server(
      http::HandlerFunc::New([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
        (void)co_await w.Write("served");
      }),
      [&](http::Server& s) {
        s.Workers = 1;
        s.TLS = *cfg;
      });

  // Another node holds the account's lock: the obtaining waits for it to present its challenge,
  // and with it the handshake that asked for the name.
  auto holder = Node()->Begin();
  ASSERT_TRUE(holder) << holder.error().Message();
  std::thread waiting([&, port = server.port] {
    auto r = test::tlsfixture::Connect(port, {.ServerName = "od.example", .TimeoutSeconds = 90});
    EXPECT_TRUE(r.Handshake) << r.Error;
    EXPECT_THAT(r.DNSNames, ::testing::ElementsAre("od.example"));
    EXPECT_THAT(r.Response, ::testing::EndsWith("served"));
  });
  bool obtained = Eventually([&] { return logs.Has("Challenge Present od.example"); }, 60s);
  if (!obtained) {
    holder = base::Error("released");
    waiting.join();
  }
  ASSERT_TRUE(obtained) << base::strings::Join(logs.Lines(), "\n");
  // The one worker still serves: a refused name gets the entry point's own certificate.
  auto other = test::tlsfixture::Connect(server.port, {.ServerName = "other.example"});
  EXPECT_TRUE(other.Handshake) << other.Error;
  EXPECT_EQ(other.CommonName, "local");
  EXPECT_THAT(other.Response, ::testing::EndsWith("served"));
  holder = base::Error("released");  // drops the transaction and its lock
  waiting.join();
  EXPECT_THAT(Mains(Stored()), ::testing::ElementsAre("od.example[]"));
  std::lock_guard lock(askedMu);
  EXPECT_THAT(asked, ::testing::Contains("other.example"));
}

// ---- retrieval: the leader obtains, the follower answers the CA ----

class ValidatingTest : public ChallengeTest {
 protected:
  void SetUp() override {
    ChallengeTest::SetUp();
    auto dns = test::fakedns::FakeDNSServer::Start("127.0.0.1");
    ASSERT_TRUE(dns) << dns.error().Message();
    dns_ = std::move(*dns);
    dns_->AddA("conf.example", 60, {127, 0, 0, 1});
  }

  std::shared_ptr<Manager> Start(const std::string& node, ACME settings, http::TLSOptions& tls,
                                 base::Duration lookupWait = 10s) {
    types::Cluster cluster;
    cluster.Node = node;
    cluster.Store = types::Store();
    cluster.Store->Client = std::make_shared<types::KVClient>(store_);
    cluster.Store->Prefix = prefix_ + "-cluster";
    leaderships_.push_back(cluster::NewLeadership(ctx_, cluster));
    auto m = std::make_shared<Manager>();
    m->Timings.ChallengeLookupWait = lookupWait;
    EXPECT_TRUE(m->CreateClusterConfig(settings, leaderships_.back(), tls, nullptr, nullptr));
    return m;
  }

  Account Stored() {
    auto loaded = Node()->Load();
    EXPECT_TRUE(loaded);
    return loaded ? Account(**loaded) : Account();
  }

  std::unique_ptr<test::fakedns::FakeDNSServer> dns_;
  std::vector<std::shared_ptr<cluster::Leadership>> leaderships_;
};

TEST_F(ValidatingTest, TheLeaderObtainsTheConfiguredDomainThroughTheFollowersPorts) {
  for (bool tlsALPN : {false, true}) {
    SCOPED_TRACE(tlsALPN ? "TLS-ALPN-01" : "HTTP-01");
    prefix_ = "/qv-retrieval/" + base::NewUUID();
    auto& logs = test::tlsfixture::LogCapture::Start();
    ACME settings;
    settings.Email = "admin@qv.test";
    settings.Storage = prefix_;
    settings.EntryPoint = "https";
    settings.KeyType = "EC256";
    settings.Domains =
        types::Domains(std::vector<types::Domain>{types::Domain{"conf.example", {}}});
    if (tlsALPN) {
      settings.TLSChallenge = provider::acme::TLSChallenge{};
    } else {
      settings.HTTPChallenge = provider::acme::HTTPChallenge{"http"};
    }

    // The follower's entry points, where pebble validates. Its TLS port asks the follower's
    // manager, which is made once pebble's address is known.
    http::TLSOptions followerTLS;
    http::TLSOptions relay;
    relay.GetCertificate =
        [&](const http::ClientHelloInfo& hello) -> base::Result<http::CertificatePtr> {
      return followerTLS.GetCertificate ? followerTLS.GetCertificate(hello)
                                        : base::Result<http::CertificatePtr>(nullptr);
    };
    auto relayConfig = http::TLSConfig::New(relay);
    ASSERT_TRUE(relayConfig) << relayConfig.error().Message();
    auto challengeRoutes = mux::NewRouter();
    http::testing::TestServer httpPort(challengeRoutes);
    http::testing::TestServer tlsPort(
        http::HandlerFunc::New([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
          (void)co_await w.Write("follower");
        }),
        [&](http::Server& s) { s.TLS = *relayConfig; });
    auto ca = test::pebble::Pebble::Start(
        {.HTTPPort = httpPort.port,
         .TLSPort = tlsPort.port,
         .DNSServer = dns_->Address() + ":" + std::to_string(dns_->Port())});
    ASSERT_TRUE(ca) << ca.error().Message();
    setenv(clients::acme::kCACertificatesEnv, (*ca)->CAFile().c_str(), 1);
    settings.CAServer = (*ca)->DirectoryURL();
    auto follower = Start("follower", settings, followerTLS);
    follower->AddRoutes(*challengeRoutes);

    http::TLSOptions leaderTLS;
    auto leader = Start("leader", settings, leaderTLS);
    ASSERT_TRUE(leader->leadershipListener(true));
    ASSERT_TRUE(Eventually([&] { return logs.Has("Retrieved ACME certificates"); }, 90s));
    ASSERT_THAT(Mains(Stored()), ::testing::ElementsAre("conf.example[]"))
        << base::strings::Join(logs.Lines(), "\n") << (*ca)->LogTail();
    // Either node's handshake gets it once the change reached it.
    ASSERT_TRUE(Eventually(
        [&] {
          auto r = test::tlsfixture::Connect(tlsPort.port, {.ServerName = "conf.example"});
          return r.Handshake && r.DNSNames == std::vector<std::string>{"conf.example"};
        },
        30s));
    auto got = leader->getCertificate(http::ClientHelloInfo{.ServerName = "conf.example"});
    ASSERT_TRUE(Eventually(
        [&] {
          got = leader->getCertificate(http::ClientHelloInfo{.ServerName = "conf.example"});
          return got && *got;
        },
        30s));
    EXPECT_THAT((*got)->Leaf().DNSNames, ::testing::ElementsAre("conf.example"));
  }
}

// Any client can offer "acme-tls/1" with any name. Fifty such clients, over and over while
// pebble validates a real TLS-ALPN-01 challenge on the same port, each get an answer at once
// (the entry point's own certificate), and the certificate is issued: their look-ups neither
// wait for a challenge that will never come, nor hold the threads the validator's handshake
// and the Present need.
TEST_F(ValidatingTest, HostileValidationHandshakesNeitherWaitNorHoldUpIssuance) {
  auto& logs = test::tlsfixture::LogCapture::Start();
  prefix_ = "/qv-hostile/" + base::NewUUID();
  ACME settings;
  settings.Email = "admin@qv.test";
  settings.Storage = prefix_;
  settings.EntryPoint = "https";
  settings.KeyType = "EC256";
  settings.TLSChallenge = provider::acme::TLSChallenge{};

  auto local = test::tlsfixture::MakeCertificate({.CommonName = "local", .DNSNames = {"local"}});
  auto own = http::Certificate::FromPEM(local.Cert, local.Key);
  ASSERT_TRUE(own);
  http::TLSOptions nodeTLS;
  nodeTLS.Certificates = {*own};
  http::TLSOptions relay;
  relay.GetCertificate =
      [&](const http::ClientHelloInfo& hello) -> base::Result<http::CertificatePtr> {
    return nodeTLS.GetCertificate ? nodeTLS.GetCertificate(hello)
                                  : base::Result<http::CertificatePtr>(*own);
  };
  auto relayConfig = http::TLSConfig::New(relay);
  ASSERT_TRUE(relayConfig) << relayConfig.error().Message();
  http::testing::TestServer tlsPort(
      http::HandlerFunc::New([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
        (void)co_await w.Write("node");
      }),
      [&](http::Server& s) { s.TLS = *relayConfig; });
  auto ports = test::peerprocess::FreePorts(1);
  auto ca = test::pebble::Pebble::Start(
      {.HTTPPort = ports[0],
       .TLSPort = tlsPort.port,
       .DNSServer = dns_->Address() + ":" + std::to_string(dns_->Port())});
  ASSERT_TRUE(ca) << ca.error().Message();
  setenv(clients::acme::kCACertificatesEnv, (*ca)->CAFile().c_str(), 1);
  settings.CAServer = (*ca)->DirectoryURL();
  auto node = Start("node", settings, nodeTLS, kChallengeLookupWait);
  ASSERT_TRUE(node->leadershipListener(true));

  // Another name's challenge is pending in the document: a look-up of any other name used to
  // wait a minute for a certificate of its own.
  {
    auto begun = Node()->Begin();
    ASSERT_TRUE(begun) << begun.error().Message();
    auto seed = tlsALPN01ChallengeCert("seed.example", "seed.thumb");
    ASSERT_TRUE(seed);
    begun->Object->ChallengeCerts.SetNil(false);
    begun->Object->ChallengeCerts["seed.example"] = *seed;
    ASSERT_TRUE(begun->Tx->Commit(begun->Object));
  }
  ASSERT_TRUE(Eventually([&] {
    auto a = node->account();
    return a && a->ChallengeCerts.contains("seed.example");
  }));

  std::atomic<bool> issued{false};
  std::atomic<int> answered{0};
  std::mutex failuresMu;
  std::vector<std::string> failures;
  std::vector<std::thread> hostile;
  for (int i = 0; i < 50; i++) {
    hostile.emplace_back([&, i, port = tlsPort.port] {
      do {
        auto r = test::tlsfixture::Connect(
            port, {.ServerName = "h" + std::to_string(i) + ".hostile.example",
                   .ALPN = {"acme-tls/1"},
                   .TimeoutSeconds = 5});
        if (!r.Handshake || r.CommonName != "local") {
          std::lock_guard lock(failuresMu);
          failures.push_back(r.Handshake ? "served " + r.CommonName : r.Error);
        }
        answered++;
        std::this_thread::sleep_for(200ms);
      } while (!issued.load());
    });
  }
  ASSERT_TRUE(Eventually([&] { return answered.load() >= 50; }, 60s));
  node->LoadCertificateForDomains({"conf.example"});
  bool stored = Eventually(
      [&] {
        auto names = Mains(Stored());
        return std::find(names.begin(), names.end(), "conf.example[]") != names.end();
      },
      90s);
  issued = true;
  for (auto& t : hostile) {
    t.join();
  }
  ASSERT_TRUE(stored) << base::strings::Join(logs.Lines(), "\n") << (*ca)->LogTail();
  EXPECT_TRUE(failures.empty()) << failures.size() << " hostile handshakes failed, the first: "
                                << (failures.empty() ? "" : failures[0]);
  // And the port serves it once the change notice has come.
  EXPECT_TRUE(Eventually([&] {
    auto r = test::tlsfixture::Connect(tlsPort.port, {.ServerName = "conf.example"});
    return r.Handshake && r.DNSNames == std::vector<std::string>{"conf.example"};
  }));
}

}  // namespace
}  // namespace korvane::acme
