/*
 * Checks chain following, caching, depth limits and failure handling by running real lookups
 * against fake DNS servers on loopback addresses. A test puts records into the server, names it in
 * a temporary resolv.conf, builds a resolver on the server's port, then compares the returned pair
 * and often the server's query counts, which show whether an answer came from the cache. Cache
 * expiry follows a fake clock that moves only when a test advances it, while reply delays and
 * time-outs pass in real time.
 */
#include "korvane/hostresolver/hostresolver.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <fstream>

#include "test/fakedns/fake_dns.h"

namespace korvane::hostresolver {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using test::fakedns::FakeDNSServer;
using Names = std::pair<std::string, std::string>;

class ResolverTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the tests can use primary_
  // without a null check.
  void SetUp() override {
    // The process id and the test name keep test runs at the same time out of each other's
    // directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("hostresolver_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    auto s = FakeDNSServer::Start("127.0.0.1");
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    primary_ = std::move(*s);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A second server on another loopback address at the same port.
  std::unique_ptr<FakeDNSServer> Second(const std::string& address) {
    // The port must be the same because a resolver has one Port for all the name servers in its
    // file. Null means that the address could not be used, and the caller has to check for it.
    auto s = FakeDNSServer::Start(address, primary_->Port());
    return s.has_value() ? std::move(*s) : nullptr;
  }

  // Writes to the same path on each call and replaces the earlier content. The stream is closed
  // when the function returns, so the file is complete before a resolver reads it.
  std::string WriteResolvConf(const std::vector<std::string>& servers) {
    const auto path = dir_ / "resolv.conf";
    std::ofstream out(path);
    out << "# test resolver\n";
    for (const auto& s : servers) {
      out << "nameserver " << s << "\n";
    }
    return path.string();
  }

  // Each resolver starts with an empty cache of its own, but all of them share the fixture's
  // clock.
  std::unique_ptr<Resolver> NewResolver(const std::string& resolvConf, int depth = 5) {
    auto r = std::make_unique<Resolver>();
    r->CnameFlattening = true;
    r->ResolvConfig = resolvConf;
    r->ResolvDepth = depth;
    // After a test has dropped primary_ there is no port to copy, so such a test sets Port itself
    // before the first lookup.
    r->Port = primary_ != nullptr ? primary_->Port() : 53;
    r->Timeout = milliseconds(2000);
    r->Clock = clock_;
    return r;
  }

  // The two TTLs differ widely so that a test can tell which one sets the expiry of the cached
  // chain: 60 s from the first step or 3600 s from the second.
  void AddShopChain(FakeDNSServer& s) {
    s.AddCNAME("a.shop.test", "b.shop.test", 60);
    s.AddCNAME("b.shop.test", "c.shop.test", 3600);
  }

  std::filesystem::path dir_;
  std::unique_ptr<FakeDNSServer> primary_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(base::UnixTime(1e9));
};

TEST_F(ResolverTest, FollowsTheChainAndCachesItForTheFirstTTL) {
  AddShopChain(*primary_);
  auto r = NewResolver(WriteResolvConf({"127.0.0.1"}));
  EXPECT_EQ(r->CNAMEFlatten("a.shop.test"), Names("a.shop.test", "c.shop.test"));
  EXPECT_EQ(primary_->Queries("a.shop.test"), 1);
  EXPECT_EQ(primary_->Queries("b.shop.test"), 1);
  // The last name is asked too, since only an answer without a CNAME shows that the chain has
  // ended: two links cost three queries.
  EXPECT_EQ(primary_->Queries("c.shop.test"), 1);

  clock_->Advance(seconds(59));
  EXPECT_EQ(r->CNAMEFlatten("a.shop.test"), Names("a.shop.test", "c.shop.test"));
  EXPECT_EQ(primary_->TotalQueries(), 3);  // a hit sends nothing

  clock_->Advance(seconds(2));  // the first step's 60 s have passed
  // 59 + 2 = 61 s is past the first TTL but far below the second, so a new walk here proves that
  // the first step decides.
  EXPECT_EQ(r->CNAMEFlatten("a.shop.test"), Names("a.shop.test", "c.shop.test"));
  EXPECT_EQ(primary_->Queries("a.shop.test"), 2);

  // A host without a CNAME maps to itself.
  EXPECT_EQ(r->CNAMEFlatten("c.shop.test"), Names("c.shop.test", "c.shop.test"));
}

TEST_F(ResolverTest, StopsAtTheDepth) {
  AddShopChain(*primary_);
  // Builds n1 to n10 with nine links, more than the default depth of 5, so that the depth and not
  // the end of the chain stops the walk.
  for (int i = 1; i < 10; i++) {
    primary_->AddCNAME("n" + std::to_string(i) + ".test", "n" + std::to_string(i + 1) + ".test",
                       30);
  }
  const std::string conf = WriteResolvConf({"127.0.0.1"});
  EXPECT_EQ(NewResolver(conf, 1)->CNAMEFlatten("a.shop.test"), Names("a.shop.test", "b.shop.test"));
  // Five steps ask n1 to n5, and the answer for n5 names n6. That name is returned without being
  // asked itself.
  EXPECT_EQ(NewResolver(conf, 5)->CNAMEFlatten("n1.test"), Names("n1.test", "n6.test"));
  EXPECT_EQ(primary_->Queries("n5.test"), 1);
  EXPECT_EQ(primary_->Queries("n6.test"), 0);

  const int before = primary_->TotalQueries();
  // This resolver is new, so the result cannot come from the chain that the depth 1 resolver
  // cached for the same host.
  EXPECT_EQ(NewResolver(conf, 0)->CNAMEFlatten("a.shop.test"), Names("a.shop.test", "a.shop.test"));
  EXPECT_EQ(primary_->TotalQueries(), before);  // depth 0 asks nothing
}

TEST_F(ResolverTest, AsksEveryServerAndFollowsTheLongestTTL) {
  auto second = Second("127.0.0.2");
  if (second == nullptr) {
    GTEST_SKIP() << "127.0.0.2 is not usable here";
  }
  // Both servers answer for the same name with different targets; 300 s beats 60 s, so the walk
  // goes on from the second server's target.
  primary_->AddCNAME("www.shop.test", "short.shop.test", 60);
  second->AddCNAME("www.shop.test", "long.shop.test", 300);
  auto r = NewResolver(WriteResolvConf({"127.0.0.1", "127.0.0.2"}));
  EXPECT_EQ(r->CNAMEFlatten("www.shop.test"), Names("www.shop.test", "long.shop.test"));
  // The next step goes to both servers again, including the one whose answer was not followed.
  EXPECT_EQ(primary_->Queries("long.shop.test"), 1);
  EXPECT_EQ(second->Queries("long.shop.test"), 1);

  // A server whose first answer is not a CNAME is skipped; the other one still counts.
  primary_->AddA("api.shop.test", 600);
  second->AddCNAME("api.shop.test", "edge.shop.test", 30);
  EXPECT_EQ(r->CNAMEFlatten("api.shop.test"), Names("api.shop.test", "edge.shop.test"));

  // A silent server costs its time-out and is skipped.
  primary_->SetHandler(
      [](const clients::dns::Message&) { return std::vector<std::vector<uint8_t>>{}; });
  second->AddCNAME("slow.shop.test", "fast.shop.test", 30);
  // The silent server is met on both steps, for the slow name and for the fast one, so a short
  // limit keeps the test quick.
  r->Timeout = milliseconds(200);
  EXPECT_EQ(r->CNAMEFlatten("slow.shop.test"), Names("slow.shop.test", "fast.shop.test"));
}

TEST_F(ResolverTest, NeverFailsWhenDNSFails) {
  AddShopChain(*primary_);
  // No resolver file: the host maps to itself, for the cache's 30 minutes.
  const std::string conf = (dir_ / "resolv.conf").string();
  // The path is the one WriteResolvConf uses, so the file can appear later without a change to the
  // resolver.
  auto r = NewResolver(conf);
  EXPECT_EQ(r->CNAMEFlatten("a.shop.test"), Names("a.shop.test", "a.shop.test"));
  WriteResolvConf({"127.0.0.1"});
  clock_->Advance(minutes(29));
  // The file exists by now, but the cached result still answers, which is why the server sees no
  // query. At 29 + 2 = 31 minutes the entry has expired and the chain is found.
  EXPECT_EQ(r->CNAMEFlatten("a.shop.test"), Names("a.shop.test", "a.shop.test"));
  EXPECT_EQ(primary_->TotalQueries(), 0);
  clock_->Advance(minutes(2));
  EXPECT_EQ(r->CNAMEFlatten("a.shop.test"), Names("a.shop.test", "c.shop.test"));

  // A server that refuses (nothing listens) or fails half-way ends the chain where it stands.
  const uint16_t port = primary_->Port();
  // Dropping the server after its port was noted leaves a port on which nothing listens.
  primary_.reset();
  auto dead = NewResolver(conf);
  dead->Port = port;
  EXPECT_EQ(dead->CNAMEFlatten("b.shop.test"), Names("b.shop.test", "b.shop.test"));

  // Garbage and errors from the server are not answers either.
  auto s = FakeDNSServer::Start("127.0.0.1");
  ASSERT_TRUE(s.has_value());
  (*s)->SetHandler([&](const clients::dns::Message& q) {
    // The reply repeats the query's id and questions, so that its failure code is the reason it
    // does not count, not a mismatch with the query.
    clients::dns::Message reply;
    reply.Id = q.Id;
    reply.Response = true;
    reply.Rcode = clients::dns::RcodeServerFailure;
    reply.Questions = q.Questions;
    // Each query gets two datagrams: two bytes, too short for a DNS header, and then the
    // well-formed failure reply.
    return std::vector<std::vector<uint8_t>>{{0xde, 0xad}, *clients::dns::Pack(reply)};
  });
  auto failing = NewResolver(conf);
  failing->Port = (*s)->Port();
  EXPECT_EQ(failing->CNAMEFlatten("x.shop.test"), Names("x.shop.test", "x.shop.test"));
  EXPECT_EQ((*s)->Queries("x.shop.test"), 1);
}

TEST_F(ResolverTest, AsynchronousLookupLeavesTheLoopFree) {
  AddShopChain(*primary_);
  primary_->SetDelay(milliseconds(100));
  auto r = NewResolver(WriteResolvConf({"127.0.0.1"}));
  boost::asio::io_context ctx;
  Names got;
  bool done = false;
  int ticks = 0;
  boost::asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        got = co_await r->CNAMEFlattenAsync("a.shop.test");
        done = true;
      },
      boost::asio::detached);
  // Shares the single thread of ctx with the lookup, so its timer can fire only while the lookup
  // is suspended. A lookup that blocked the thread would leave ticks near zero.
  boost::asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
        while (!done) {
          t.expires_after(milliseconds(10));
          co_await t.async_wait(boost::asio::use_awaitable);
          // A tick that comes after the lookup has finished is not counted, as it says nothing
          // about the waiting time.
          ticks += done ? 0 : 1;
        }
      },
      boost::asio::detached);
  // Returns when both coroutines have ended, so the locals they capture by reference outlive them.
  ctx.run();
  EXPECT_EQ(got, Names("a.shop.test", "c.shop.test"));
  // Three steps of 100 ms each: the other coroutine kept running meanwhile.
  EXPECT_GE(ticks, 5);
}

TEST_F(ResolverTest, BracketsIPv6Servers) {
  auto v6 = FakeDNSServer::Start("::1");
  if (!v6.has_value()) {
    GTEST_SKIP() << "no IPv6 loopback: " << v6.error().Message();
  }
  (*v6)->AddCNAME("six.shop.test", "target.shop.test", 30);
  auto r = NewResolver(WriteResolvConf({"::1"}));
  // This server chose its own port, so the port copied from primary_ has to be replaced.
  r->Port = (*v6)->Port();
  EXPECT_EQ(r->CNAMEFlatten("six.shop.test"), Names("six.shop.test", "target.shop.test"));
}

}  // namespace
}  // namespace korvane::hostresolver
