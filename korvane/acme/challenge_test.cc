// The cluster mode's challenge providers on a real etcd: what one node presents, another node's
// look-up finds through the shared account document.
#include "korvane/acme/challenge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/base/uuid.h"
#include "platform/clients/etcdv3/etcdv3.h"
#include "platform/testing/testing.h"
#include "test/etcd/etcd.h"
#include "test/tlsfixture/log_capture.h"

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
  void TearDown() override { cancel_(); }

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

}  // namespace
}  // namespace korvane::acme
