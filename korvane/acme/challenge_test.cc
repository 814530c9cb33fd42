// The cluster mode's challenge providers on a real etcd: what one node presents, another node's
// look-up finds through the shared account document.
#include "korvane/acme/challenge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "korvane/acme/acme.h"
#include "korvane/acme/manager.h"
#include "korvane/types/kv_client.h"
#include "mux/mux.h"
#include "platform/base/strings.h"
#include "platform/base/uuid.h"
#include "platform/clients/acme/client.h"
#include "platform/clients/etcdv3/etcdv3.h"
#include "platform/http/server_test_util.h"
#include "platform/testing/testing.h"
#include "test/etcd/etcd.h"
#include "test/pebble/pebble.h"
#include "test/peerprocess/peer_process.h"
#include "test/tlsfixture/log_capture.h"
#include "test/tlsfixture/tls_fixture.h"

namespace korvane::acme {
namespace {

using namespace std::chrono_literals;
using test::Eventually;

std::string Text(const reflect::Bytes& b) { return std::string(b.begin(), b.end()); }

reflect::Bytes Await(http::Task<reflect::Bytes> task) {
  boost::asio::io_context io;
  reflect::Bytes out;
  boost::asio::co_spawn(io, std::move(task),
                        [&](std::exception_ptr, reflect::Bytes v) { out = std::move(v); });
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
  std::shared_ptr<cluster::Datastore<Account>> Node(Account initial = {}) {
    auto ds = cluster::Datastore<Account>::New(ctx_, molven::KvSource(store_, prefix_),
                                               std::move(initial));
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
  challengeTLSProvider a(Node());
  challengeTLSProvider b(Node());
  EXPECT_EQ(b.getCertificate("t.example"), nullptr);  // no challenge certificates at all

  ASSERT_TRUE(a.Present("t.example", "token", "token.thumb"));
  b.LookupWait = 20s;
  auto found = b.getCertificate("t.example");
  b.LookupWait = a.LookupWait = 2s;
  ASSERT_NE(found, nullptr);
  EXPECT_THAT(found->Leaf().DNSNames, ::testing::ElementsAre("t.example"));
  EXPECT_EQ(b.getCertificate("other.example"), nullptr);
  EXPECT_EQ(b.getCertificate("0123456789abcdef.acme.invalid"), nullptr);
  EXPECT_EQ(challengeTLSProvider(Node()).Timeout().Timeout, 60s);

  ASSERT_TRUE(b.CleanUp("t.example", "token", "token.thumb"));
  ASSERT_TRUE(Eventually([&] { return a.getCertificate("t.example") == nullptr; }, 20s));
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
  std::shared_ptr<Manager> NewManager(const std::function<void(ACME&)>& change) {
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
    http::TLSOptions tls;
    EXPECT_TRUE(m->CreateClusterConfig(settings, leadership_, tls, nullptr, nullptr));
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

}  // namespace
}  // namespace korvane::acme
