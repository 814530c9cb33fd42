// Leader election among candidates, each talking to its own member of a 3-member cluster.
#include "platform/orchestrator/election.h"

#include <gtest/gtest.h>

#include <thread>

#include "test/etcd/etcd.h"
#include "test/orchestrator/testing.h"

namespace qvorch {
namespace {

using test::orchestrator::Timeout;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::shared_ptr<clients::etcd::Client> ClientOf(const test::etcd::Cluster& c, size_t i) {
  auto client = clients::etcd::Client::New(c.ClientConfig(i));
  EXPECT_TRUE(client);
  return *client;
}

// The member that is not the raft leader and the one that is.
std::pair<size_t, size_t> FollowerAndLeader(const test::etcd::Cluster& c) {
  size_t follower = 0;
  size_t leader = 0;
  for (size_t i = 0; i < c.Size(); i++) {
    auto st = ClientOf(c, i)->Status(Timeout(5s));
    EXPECT_TRUE(st);
    if (st && st->Leader == st->Header.MemberID) {
      leader = i;
    } else {
      follower = i;
    }
  }
  return {follower, leader};
}

TEST(QvorchElection, AnotherCandidateLeadsSoonAfterTheHolderIsCutOff) {
  auto cluster = test::etcd::Cluster::Start({.Members = 3});
  ASSERT_TRUE(cluster) << cluster.error().Message();
  // The holder's member must not be the raft leader: a new raft leader renews every lease.
  auto [a, b] = FollowerAndLeader(**cluster);
  Election holder({.Client = ClientOf(**cluster, a), .Value = "node-a"});
  Election other({.Client = ClientOf(**cluster, b), .Value = "node-b"});
  ASSERT_OK(holder.Campaign(Timeout(10s)));
  EXPECT_TRUE(holder.Leading());
  auto leader = other.Leader(Timeout(5s));
  ASSERT_OK(leader);
  EXPECT_EQ(leader->value_or(""), "node-a");

  Clock::time_point won;
  std::optional<base::Status> second;
  std::thread campaigner([&] {
    second = other.Campaign(Timeout(30s));
    won = Clock::now();
  });
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(second.has_value()) << "only one leader at a time";

  // The holder's member dies: its lease can no longer be renewed.
  auto killed = Clock::now();
  (*cluster)->Kill(a);
  auto lost = holder.Lost().RecvFor(10s);
  auto lostAt = Clock::now();
  EXPECT_FALSE(lost.has_value());
  EXPECT_TRUE(holder.Lost().Closed());
  EXPECT_FALSE(holder.Leading());
  campaigner.join();
  ASSERT_TRUE(second.has_value());
  ASSERT_OK(*second);
  EXPECT_LE(won - killed, 5s);
  EXPECT_LE(lostAt - killed, 3500ms);
  // The old holder knew it had lost before the new one could lead.
  EXPECT_LE(lostAt, won);
  leader = other.Leader(Timeout(5s));
  ASSERT_OK(leader);
  EXPECT_EQ(leader->value_or(""), "node-b");
}

TEST(QvorchElection, ResignHandsOverAtOnceAndObserversSeeIt) {
  auto cluster = test::etcd::Cluster::Start();
  ASSERT_TRUE(cluster) << cluster.error().Message();
  auto client = ClientOf(**cluster, 0);
  // Nothing here waits for a lease to lapse: they stretch with the build, so that a sanitizer's
  // on a loaded machine renews them in time.
  const base::Duration ttl = test::Scaled(Tuning{}.LeaderLeaseTTL);
  Election first({.Client = client, .Value = "first", .TTL = ttl});
  Election second({.Client = client, .Value = "second", .TTL = ttl});
  auto none = first.Leader(Timeout(5s));
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  ASSERT_OK(first.Campaign(Timeout(10s)));
  auto observer = second.Observe(Timeout(5s));
  ASSERT_OK(observer);
  auto seen = (*observer)->Next(Timeout(5s));
  ASSERT_OK(seen);
  EXPECT_EQ(seen->Value, "first");

  std::optional<base::Status> won;
  std::thread campaigner([&] { won = second.Campaign(Timeout(20s)); });
  std::this_thread::sleep_for(300ms);
  auto start = Clock::now();
  ASSERT_OK(first.Resign(Timeout(5s)));
  EXPECT_TRUE(first.Lost().Closed());
  campaigner.join();
  ASSERT_TRUE(won.has_value());
  ASSERT_OK(*won);
  EXPECT_LT(Clock::now() - start, 2s);
  seen = (*observer)->Next(Timeout(5s));
  ASSERT_OK(seen);
  EXPECT_EQ(seen->Value, "second");
  EXPECT_TRUE(second.Leading());
  EXPECT_FALSE(second.Lost().Closed());
}

}  // namespace
}  // namespace qvorch
