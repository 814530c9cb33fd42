// The etcd member supervisor: members it starts on loopback with mutual TLS, joined as
// learners and promoted, losing members, and a survivor forced into a new cluster.
#include "platform/orchestrator/member.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/orchestrator/seal.h"
#include "platform/orchestrator/state.h"
#include "platform/orchestrator/status.h"
#include "platform/orchestrator/store.h"
#include "test/etcd/etcd.h"
#include "test/orchestrator/testing.h"
#include "test/tlsfixture/tls_fixture.h"

namespace qvorch {
namespace {

using test::orchestrator::Eventually;
using test::orchestrator::Timeout;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

// A temporary folder with the test CA; each member gets a state folder with its certificate.
class Members {
 public:
  Members() {
    char tmpl[] = "/tmp/qv-member-XXXXXX";
    dir_ = mkdtemp(tmpl);
    using test::tlsfixture::CertSpec;
    ca_ = test::tlsfixture::MakeCertificate(CertSpec{"qvorch-root", {}, {}, nullptr, true});
  }
  ~Members() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  MemberConfig Config(const std::string& name) {
    std::string state = dir_ + "/" + name;
    std::filesystem::create_directories(state + "/certs");
    using test::tlsfixture::CertSpec;
    auto cert = test::tlsfixture::MakeCertificate(
        CertSpec{name, {"qv-manager", name}, {"127.0.0.1"}, &ca_});
    WriteFile(state + "/certs/ca.crt", ca_.Cert);
    WriteFile(state + "/certs/node.crt", cert.Cert);
    WriteFile(state + "/certs/node.key", cert.Key);
    auto ports = test::etcd::FreePorts(2);
    MemberConfig c;
    c.Name = name;
    c.StateDir = state;
    c.AdvertiseIP = "127.0.0.1";
    c.ClientPort = ports.at(0);
    c.PeerPort = ports.at(1);
    c.CAFile = state + "/certs/ca.crt";
    c.CertFile = state + "/certs/node.crt";
    c.KeyFile = state + "/certs/node.key";
    c.ClusterToken = "qv-test";
    c.tuning.StoreTimeout = 3s;
    return c;
  }

 private:
  std::string dir_;
  test::tlsfixture::PEM ca_;
};

std::unique_ptr<Member> StartMember(MemberConfig cfg) {
  auto m = Member::Start(Timeout(40s), std::move(cfg));
  if (!m) {
    ADD_FAILURE() << m.error().Message();
    return nullptr;
  }
  return std::move(*m);
}

// Adds `cfg` to the cluster of `leader` as a learner, starts it and promotes it.
std::unique_ptr<Member> Join(Member& leader, MemberConfig cfg) {
  auto ctx = Timeout(40s);
  auto info = leader.AddLearner(ctx, cfg.Name, "https://127.0.0.1:" + std::to_string(cfg.PeerPort));
  if (!info) {
    ADD_FAILURE() << info.error().Message();
    return nullptr;
  }
  cfg.InitialCluster = info->InitialCluster;
  cfg.ExpectedID = info->ID;
  auto m = StartMember(std::move(cfg));
  if (!m) {
    return nullptr;
  }
  EXPECT_EQ(m->ID(), info->ID);
  auto promoted = leader.Promote(ctx, info->ID);
  EXPECT_TRUE(promoted) << promoted.error().Message();
  // Again: etcd may answer a promotion that it applied with "not a learner" (its own retry, on
  // the way to its raft leader, after a lost answer), and a voter is what was asked for.
  promoted = leader.Promote(ctx, info->ID);
  EXPECT_TRUE(promoted) << promoted.error().Message();
  return m;
}

// The leader that `m` knows of; 0 when it knows none or does not answer.
uint64_t LeaderSeenBy(const Member& m) {
  auto st = m.Client()->Status(Timeout(1s));
  return st ? st->Leader : 0;
}

// Asks whichever member leads now to hand raft leadership to `to`, until `to` leads.
bool MoveLeadershipTo(const Member& to, std::initializer_list<const Member*> others) {
  return Eventually(
      [&] {
        const uint64_t leader = LeaderSeenBy(to);
        for (const Member* m : others) {
          if (m->ID() == leader) {
            (void)m->Client()->MoveLeader(Timeout(3s), to.ID());
          }
        }
        return leader == to.ID();
      },
      30s);
}

// Kills the member's processes and waits until its supervisor has seen them end.
bool Kill(const Member& m) {
  kill(-m.Pid(), SIGKILL);
  return Eventually([&] { return m.Pid() < 0; });
}

v1::Service MakeService(std::string name) {
  v1::Service s;
  s.mutable_spec()->mutable_annotations()->set_name(std::move(name));
  return s;
}

TEST(QvorchMember, ThreeMembersLoseOneThenTwoThenForceANewCluster) {
  Members members;
  MemberConfig c1 = members.Config("m1");
  auto m1 = StartMember(c1);
  ASSERT_TRUE(m1);
  // The data directory is private.
  struct stat st;
  ASSERT_EQ(stat((c1.StateDir + "/etcd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);

  // m2 and m3 are not restarted by their supervisors during this test once killed.
  MemberConfig c2 = members.Config("m2");
  MemberConfig c3 = members.Config("m3");
  c2.tuning.MemberRestartInitial = c3.tuning.MemberRestartInitial = 10min;
  c2.tuning.MemberRestartMax = c3.tuning.MemberRestartMax = 10min;
  auto m2 = Join(*m1, c2);
  ASSERT_TRUE(m2);
  auto m3 = Join(*m1, c3);
  ASSERT_TRUE(m3);
  auto list = m1->Client()->MemberList(Timeout(5s));
  ASSERT_OK(list);
  ASSERT_EQ(list->Members.size(), 3u);
  for (const auto& m : list->Members) {
    EXPECT_FALSE(m.IsLearner) << m.Name;
  }

  std::string dek = NewDEK();
  auto store = Store::New({.Client = m1->Client(), .DEK = dek});
  ASSERT_OK(store);
  // The store whose time-out the loss of quorum is measured against.
  auto bounded = Store::New({.Client = m1->Client(), .DEK = dek, .Timeout = 3s});
  ASSERT_OK(bounded);
  ASSERT_OK((*store)->Create(Timeout(10s), MakeService("before")));
  v1::Secret secret;
  secret.mutable_spec()->mutable_annotations()->set_name("sec");
  secret.mutable_spec()->set_data("kept");
  ASSERT_OK((*store)->Create(Timeout(10s), secret));

  // One member lost, and it led: the two others elect a new leader and writes go on. (Which
  // member leads is chosen here: on a loaded machine leadership may move at any time.)
  ASSERT_TRUE(MoveLeadershipTo(*m3, {m1.get(), m2.get()}));
  ASSERT_TRUE(Kill(*m3));
  ASSERT_TRUE(Eventually(
      [&] {
        const uint64_t leader = LeaderSeenBy(*m1);
        return leader != 0 && leader != m3->ID();
      },
      30s))
      << "no new leader";
  ASSERT_OK((*store)->Create(Timeout(15s), MakeService("one-down")));

  // Two lost: no quorum, and a write fails UNAVAILABLE within the store's time-out. It was sent,
  // so whether it will be applied is not known.
  ASSERT_TRUE(Kill(*m2));
  auto start = Clock::now();
  auto r = (*bounded)->Create(Timeout(30s), MakeService("no-quorum"));
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), Code::kUnavailable) << r.error().Message();
  EXPECT_EQ(r.error().Message(), kOutcomeUnknown);
  EXPECT_LT(took, 5s);

  // The survivor, forced into a cluster of its own, has everything committed before.
  c1.ForceNewCluster = true;
  store->reset();
  bounded->reset();
  ASSERT_OK(m1->Stop(Timeout(10s)));
  m1.reset();
  auto survivor = StartMember(c1);
  ASSERT_TRUE(survivor);
  auto again = Store::New({.Client = survivor->Client(), .DEK = dek});
  ASSERT_OK(again);
  auto services = (*again)->ListServices(Timeout(10s));
  ASSERT_OK(services);
  std::vector<std::string> names;
  for (const auto& s : *services) {
    names.push_back(s.spec().annotations().name());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"before", "one-down"}));
  auto secrets = (*again)->ListSecrets(Timeout(10s));
  ASSERT_OK(secrets);
  ASSERT_EQ(secrets->size(), 1u);
  EXPECT_EQ((*secrets)[0].spec().data(), "kept");
  ASSERT_OK((*again)->Create(Timeout(10s), MakeService("after")));
  auto alone = survivor->Client()->MemberList(Timeout(5s));
  ASSERT_OK(alone);
  EXPECT_EQ(alone->Members.size(), 1u);
}

TEST(QvorchMember, RestartsADeadMemberAndStopsWithTheNode) {
  Members members;
  MemberConfig cfg = members.Config("solo");
  cfg.tuning.MemberRestartInitial = 50ms;
  auto m = StartMember(cfg);
  ASSERT_TRUE(m);
  pid_t first = m->Pid();
  ASSERT_GT(first, 0);
  ASSERT_OK(m->Client()->Put(Timeout(5s), clients::etcd::PutRequest{.Key = "/k", .Value = "v"}));
  kill(-first, SIGKILL);
  // The supervisor brings it back on the same data; the client finds it again.
  auto r = m->Client()->Get(Timeout(20s), "/k");
  ASSERT_OK(r);
  ASSERT_EQ(r->Kvs.size(), 1u);
  EXPECT_EQ(m->Restarts(), 1);
  pid_t second = m->Pid();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  ASSERT_OK(m->MoveLeaderAway(Timeout(5s)));  // alone: nobody to hand over to
  // Its log grows with warnings only, not with every step of its work.
  EXPECT_THAT(ReadFile(m->LogPath()).value_or(""),
              ::testing::Not(::testing::HasSubstr(R"("level":"info")")));

  ASSERT_OK(m->Stop(Timeout(10s)));
  EXPECT_EQ(m->Pid(), -1);
  EXPECT_NE(kill(second, 0), 0) << "the member is gone";
}

TEST(QvorchMember, AFailedStartCarriesTheEndOfTheLog) {
  Members members;
  MemberConfig cfg = members.Config("busy");
  // Something else holds the peer port.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(cfg.PeerPort);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  cfg.tuning.MemberStartTimeout = 15s;
  auto m = Member::Start(Timeout(20s), cfg);
  close(fd);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Message().find("address already in use"), std::string::npos)
      << m.error().Message();
  EXPECT_NE(m.error().Message().find("etcd.log"), std::string::npos);

  cfg.Binary = "/nonexistent/etcd";
  m = Member::Start(Timeout(5s), cfg);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Message().find("etcd-server"), std::string::npos) << m.error().Message();
}

// Another node's etcd on this member's client port: never taken for this member. Whether this
// member's own process is still starting or has already failed to take the port, the start
// fails at once, naming the port.
TEST(QvorchMember, AnotherMemberOnTheClientPortIsNotTakenForThisOne) {
  Members members;
  auto first = StartMember(members.Config("first"));
  ASSERT_TRUE(first);
  MemberConfig cfg = members.Config("second");
  cfg.ClientPort = std::stoi(first->ClientURL().substr(first->ClientURL().rfind(':') + 1));
  const std::string port = "127.0.0.1:" + std::to_string(cfg.ClientPort);

  // A process that starts but never answers: only the first member answers on the port.
  MemberConfig slow = cfg;
  slow.Binary = slow.StateDir + "/slow-etcd";
  WriteFile(slow.Binary, "#!/bin/sh\nexec sleep 600\n");
  ASSERT_EQ(chmod(slow.Binary.c_str(), 0700), 0);
  auto started = Clock::now();
  auto m = Member::Start(Timeout(40s), slow);
  ASSERT_FALSE(m) << "took " << std::hex << (*m)->ID() << " (the first member is " << first->ID()
                  << ") for its own";
  EXPECT_NE(m.error().Message().find("answered by another etcd member"), std::string::npos)
      << m.error().Message();
  EXPECT_NE(m.error().Message().find(port), std::string::npos) << m.error().Message();
  EXPECT_LT(Clock::now() - started, 10s);

  // The real process, which cannot listen on the port and exits.
  m = Member::Start(Timeout(40s), cfg);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Message().find(port), std::string::npos) << m.error().Message();
  EXPECT_LT(Clock::now() - started, 20s);
  // The first member is left alone.
  EXPECT_GT(LeaderSeenBy(*first), 0u);
}

}  // namespace
}  // namespace qvorch
