// Liveness through the dispatcher's inputs, on a fake clock.
#include "platform/orchestrator/liveness.h"

#include <gtest/gtest.h>

namespace qvorch {
namespace {

using namespace std::chrono_literals;
using State = v1::NodeStatus;
using Reach = v1::ManagerStatus;

v1::Node Record(std::string id, State::State recorded = State::READY,
                base::Time created = base::UnixTime(0)) {
  v1::Node n;
  n.mutable_meta()->set_id(std::move(id));
  *n.mutable_meta()->mutable_created_at() = ToTimestamp(created);
  n.mutable_status()->set_state(recorded);
  return n;
}

class QvorchLiveness : public ::testing::Test {
 protected:
  QvorchLiveness()
      : clock_(std::make_shared<base::FakeClock>(base::UnixTime(1000))), live_(clock_, Grace5s()) {}

  static Tuning Grace5s() {
    Tuning t;
    t.LeaderChangeGrace = 5s;
    return t;
  }

  // The verdict on `id` once `after` has passed since the last step.
  Liveness::Verdict At(base::Duration after, const v1::Node& node) {
    clock_->Advance(after);
    return live_.Judge(node);
  }
  bool Signalled() { return live_.Changes().TryRecv().has_value(); }

  std::shared_ptr<base::FakeClock> clock_;
  Liveness live_;
};

const Liveness::Verdict kReady{State::READY, Reach::REACHABLE};
const Liveness::Verdict kDisconnected{State::DISCONNECTED, Reach::REACHABLE};
const Liveness::Verdict kDown{State::DOWN, Reach::UNREACHABLE};
const Liveness::Verdict kUnknown{State::UNKNOWN, Reach::UNKNOWN};

TEST_F(QvorchLiveness, HeartbeatsLinksAndLeaving) {
  const v1::Node w = Record("w");
  // Not heard from since the leadership began: unknown for the grace time, then down.
  EXPECT_EQ(At(0s, w), kUnknown);
  EXPECT_EQ(At(4900ms, w), kUnknown);
  EXPECT_EQ(At(100ms, w), kDown);

  live_.HeartbeatSeen("w");
  EXPECT_TRUE(Signalled());
  EXPECT_EQ(At(0s, w), kReady);
  EXPECT_EQ(At(2900ms, w), kReady);
  EXPECT_EQ(At(100ms, w), kDisconnected);
  EXPECT_EQ(At(1900ms, w), kDisconnected);
  EXPECT_EQ(At(100ms, w), kDown);

  // A broken link is disconnected at once, and down when the heartbeats have been missing
  // for the down time.
  live_.HeartbeatSeen("w");
  EXPECT_TRUE(Signalled());
  clock_->Advance(1s);
  live_.HeartbeatSeen("w");
  EXPECT_FALSE(Signalled()) << "a heartbeat that changes nothing wakes nobody";
  live_.LinkGone("w");
  EXPECT_TRUE(Signalled());
  EXPECT_EQ(At(0s, w), kDisconnected);
  EXPECT_EQ(At(4900ms, w), kDisconnected);
  EXPECT_EQ(At(100ms, w), kDown);

  // Leaving is down at once, until the node comes back.
  live_.HeartbeatSeen("w");
  EXPECT_EQ(At(0s, w), kReady);
  live_.NodeLeaving("w");
  EXPECT_TRUE(Signalled());
  EXPECT_EQ(At(0s, w), kDown);
  EXPECT_EQ(At(10s, w), kDown);
  live_.HeartbeatSeen("w");
  EXPECT_EQ(At(0s, w), kReady);
}

TEST_F(QvorchLiveness, ANewLeadershipForgetsWhatItDidNotSee) {
  live_.HeartbeatSeen("w");
  EXPECT_EQ(At(1s, Record("w")), kReady);

  clock_->Advance(1s);
  live_.StartTerm();
  EXPECT_EQ(At(0s, Record("w")), kUnknown);
  // A node its record already says is down stays down: nothing new is known of it.
  EXPECT_EQ(At(0s, Record("gone", State::DOWN)), kDown);
  // The grace of a node that joined during the leadership counts from its joining.
  const v1::Node joined = Record("joined", State::UNKNOWN, clock_->Now() + 10s);
  EXPECT_EQ(At(6s, Record("w")), kDown);
  EXPECT_EQ(At(0s, joined), kUnknown);
  EXPECT_EQ(At(9s, joined), kDown);
}

// A manager's record is made before its join, which can outlast the grace (queued behind other
// joins, or while etcd refuses a new member right after the last one): it is no sign of a dead
// node until the join has ended, or could no longer be running.
TEST_F(QvorchLiveness, AJoiningManagerHasItsGraceFromTheEndOfItsJoin) {
  Tuning t = Grace5s();
  t.JoinQueueLimit = 60s;
  Liveness live(clock_, t);
  auto manager = [&](std::string id, uint64_t raftID) {
    v1::Node n = Record(std::move(id), State::UNKNOWN, clock_->Now());
    n.set_role(v1::MANAGER);
    n.mutable_manager_status()->set_raft_id(raftID);
    return n;
  };
  auto at = [&](base::Duration after, const v1::Node& n) {
    clock_->Advance(after);
    return live.Judge(n);
  };
  const v1::Node joining = manager("m", 0);
  const v1::Node stuck = manager("stuck", 0);
  EXPECT_EQ(at(0s, joining), kUnknown);
  EXPECT_EQ(at(0s, stuck), kUnknown);
  EXPECT_EQ(at(30s, joining), kUnknown) << "still joining, well past the grace";
  const v1::Node voter = manager("m", 0x51);
  EXPECT_EQ(at(0s, voter), kUnknown) << "its join ended: the grace starts";
  EXPECT_EQ(at(4900ms, voter), kUnknown);
  EXPECT_EQ(at(100ms, voter), kDown);
  // A join that never ends: down once no join could be running any more.
  EXPECT_EQ(at(24900ms, stuck), kUnknown);
  EXPECT_EQ(at(100ms, stuck), kDown);
  // One that links after its join is ready, like any node.
  live.HeartbeatSeen("m");
  EXPECT_EQ(at(0s, voter), kReady);
}

// Silences are measured on the steady clock: a step of the system's time, forwards or back,
// judges no node, while the steady time that passes does.
TEST(QvorchLivenessClocks, AStepOfTheWallClockChangesNoVerdict) {
  auto wall = std::make_shared<base::FakeClock>(base::UnixTime(1000));
  auto steady = std::make_shared<FakeSteadyClock>();
  Liveness live(wall, {}, steady);
  const v1::Node w = Record("w");
  const v1::Node quiet = Record("quiet");
  live.HeartbeatSeen("w");

  wall->Advance(5s);  // NTP, a resumed VM
  EXPECT_EQ(live.Judge(w), kReady);
  EXPECT_EQ(live.Judge(quiet), kUnknown) << "the grace after a leader change goes on";
  const v1::Node joined = Record("joined", State::UNKNOWN, wall->Now());

  steady->Advance(3s);
  EXPECT_EQ(live.Judge(w), kDisconnected);
  EXPECT_EQ(live.Judge(joined), kUnknown);
  wall->Advance(-1h);
  EXPECT_EQ(live.Judge(w), kDisconnected);
  steady->Advance(2s);
  EXPECT_EQ(live.Judge(w), kDown);
  EXPECT_EQ(live.Judge(quiet), kDown);
  EXPECT_EQ(live.Judge(joined), kUnknown) << "its grace counts from when it was first judged";
  steady->Advance(3s);
  EXPECT_EQ(live.Judge(joined), kDown);
}

}  // namespace
}  // namespace qvorch
