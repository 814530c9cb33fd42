/*
 * Fills a fake cluster client with hand-built objects, prints them through the facade into a
 * string stream and compares the complete text, so column widths and trailing blanks are part of
 * what is checked. The fake also takes failures keyed by call name, which drive the error paths. A
 * test that prints more than one table empties the stream in between. The wording of ages is
 * tested apart, with both time points given, so those cases do not depend on the clock's movement.
 */
#include "pkg/list/list.h"

#include <gtest/gtest.h>

#include <sstream>

#include "pkg/api/core/fake_client.h"
#include "pkg/api/core/quorvessa.h"
#include "pkg/api/core/testing.h"

namespace quorvessa::list {
namespace {

namespace v1 = qvorch::v1;
using core::testing::FakeClusterClient;
using core::testing::LogLines;
using std::chrono::hours;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;

// The test framework builds a fresh fixture for each test, so objects, failures and output do not
// carry over. The facade and the test share the fake, so objects assigned after construction are
// still seen by the listings.
struct Listing : ::testing::Test {
  Listing() { facade.client = fake; }
  std::shared_ptr<FakeClusterClient> fake = std::make_shared<FakeClusterClient>();
  core::Quorvessa facade;
  std::ostringstream out;
};

// Builds an accepted node whose `id` also shapes its spec name and address: "3" gives ID 3, name
// "spec-3" and address 10.0.0.3. Keep ids to numbers that make a valid last part of an address.
v1::Node Node(const std::string& id, const std::string& host, v1::NodeRole role,
              v1::NodeStatus::State state, v1::NodeSpec::Availability availability,
              bool leader = false) {
  v1::Node n;
  n.mutable_meta()->set_id(id);
  n.mutable_spec()->mutable_annotations()->set_name("spec-" + id);
  n.mutable_spec()->set_desired_role(role);
  n.mutable_spec()->set_membership(v1::NodeSpec::ACCEPTED);
  n.mutable_spec()->set_availability(availability);
  // An empty `host` leaves the description without a host name, so the table has to fall back to
  // the spec's name; node 3 shows up as "spec-3".
  if (!host.empty()) {
    n.mutable_description()->set_hostname(host);
  }
  n.mutable_status()->set_state(state);
  n.mutable_status()->set_addr("10.0.0." + id);
  // Workers get no manager status, so their rows in the detailed table have no reachability to
  // show.
  if (role == v1::MANAGER) {
    n.mutable_manager_status()->set_leader(leader);
    n.mutable_manager_status()->set_reachability(v1::ManagerStatus::REACHABLE);
  }
  return n;
}

// Splits the time into whole seconds and the remaining nanoseconds: 1.5 s after the epoch is
// 1500000000 ns, stored as 1 and 500000000. For a time before the epoch the remainder would be
// negative; the callers here pass recent times.
void SetCreated(v1::Meta* meta, Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  meta->mutable_created_at()->set_seconds(ns / 1000000000);
  meta->mutable_created_at()->set_nanos(static_cast<int32_t>(ns % 1000000000));
}

// The leader mark, a drained data node's empty role, a drained leader keeping its mark, the
// description's host name before the spec's name, and columns 2 wider than their widest cell.
TEST_F(Listing, NodesBriefAndDetailed) {
  fake->nodes = {
      Node("1", "manager-01", v1::MANAGER, v1::NodeStatus::READY, v1::NodeSpec::DRAIN, true),
      Node("2", "m2", v1::MANAGER, v1::NodeStatus::READY, v1::NodeSpec::ACTIVE),
      Node("3", "", v1::WORKER, v1::NodeStatus::DOWN, v1::NodeSpec::ACTIVE),
      Node("4", "data", v1::WORKER, v1::NodeStatus::READY, v1::NodeSpec::DRAIN),
  };
  ASSERT_TRUE(Nodes(facade, false, out));
  // The widest name, "manager-01", has 10 characters, so the second column starts at 12. The last
  // cell gets no padding, but the drained data node's row still ends in blanks: they pad its
  // Availability cell, "DRAIN" filled up to 14.
  EXPECT_EQ(out.str(),
            "Name        Availability  Role\n"
            "----        ------------  ----\n"
            "manager-01  DRAIN         CONTROL NODE (Current Leader)\n"
            "m2          ACTIVE        CONTROL NODE\n"
            "spec-3      ACTIVE        DATA NODE\n"
            "data        DRAIN         \n");
  // Without emptying the stream, the next comparison would see the brief table in front of the
  // detailed one.
  out.str("");
  ASSERT_TRUE(Nodes(facade, true, out));
  // Rows of data nodes stop right after the address, with neither padding nor an empty
  // reachability cell.
  EXPECT_EQ(out.str(),
            "ID  Name        Membership  Status  Availability  Role                           IP   "
            "     Raft Reachability\n"
            "--  ----        ----------  ------  ------------  ----                           --   "
            "     -----------------\n"
            "1   manager-01  ACCEPTED    READY   DRAIN         CONTROL NODE (Current Leader)  "
            "10.0.0.1  REACHABLE\n"
            "2   m2          ACCEPTED    READY   ACTIVE        CONTROL NODE                   "
            "10.0.0.2  REACHABLE\n"
            "3   spec-3      ACCEPTED    DOWN    ACTIVE        DATA NODE                      "
            "10.0.0.3\n"
            "4   data        ACCEPTED    READY   DRAIN                                        "
            "10.0.0.4\n");
}

TEST_F(Listing, ReadFailuresComeBeforeAnyOutput) {
  // Both failures can be set at once because they are keyed by call: Nodes meets the first one and
  // Tasks the second.
  fake->failures = {{"listNodes", "boom"}, {"listTasks", "no tasks"}};
  auto st = Nodes(facade, false, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unable to get nodes list: boom");
  st = Tasks(facade, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unable to get tasks list: no tasks");
  // Assigning a new map also drops the listNodes failure, so the task read is the one call left to
  // fail. Services puts its own prefix before the same cause that Tasks reported above.
  fake->failures = {{"listTasks", "no tasks"}};
  st = Services(facade, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unable to get the services tasks list: no tasks");
  fake->failures = {{"listConfigs", "down"}};
  st = Configs(facade, out);
  ASSERT_FALSE(st);
  // Two prefixes are expected: the inner one names the read that failed, the outer one the listing
  // that needed it.
  EXPECT_EQ(st.error().Message(),
            "unable to get configuration data list: unable to get configuration indexer list: "
            "down");
  // The same stream went through the four calls without being emptied, so this one check covers
  // them together.
  EXPECT_EQ(out.str(), "");
}

// Running instances count tasks on live nodes only; a global service is "global".
TEST_F(Listing, ServicesAndTasks) {
  fake->nodes = {Node("1", "a", v1::MANAGER, v1::NodeStatus::READY, v1::NodeSpec::ACTIVE),
                 Node("2", "b", v1::WORKER, v1::NodeStatus::DOWN, v1::NodeSpec::ACTIVE)};
  // A negative `replicas` asks for a global service, as with -1 for s2; zero or more gives a
  // replicated one with that count.
  auto service = [](const std::string& id, const std::string& name, int64_t replicas) {
    v1::Service s;
    s.mutable_meta()->set_id(id);
    s.mutable_spec()->mutable_annotations()->set_name(name);
    if (replicas < 0) {
      s.mutable_spec()->mutable_global();
    } else {
      s.mutable_spec()->mutable_replicated()->set_replicas(replicas);
    }
    return s;
  };
  // s4 is there to be filtered out: its name is not one of the cluster's own services, and the
  // expected table has no row for it.
  fake->services = {service("s1", "quorvessa-api-service", 1),
                    service("s2", "quorvessa-server-service", -1),
                    service("s3", "quorvessa-cleanup-service", 2), service("s4", "other", 1)};
  // The desired state is RUNNING whatever `state` is, so t3 is a task that should run but has
  // failed. The fixed time, 1700000000 s and 120000000 ns, prints as 2023-11-14T22:13:20.12Z,
  // without the fraction's trailing zeros.
  auto task = [](const std::string& id, const std::string& svc, uint64_t slot,
                 const std::string& node, v1::TaskState state) {
    v1::Task t;
    t.mutable_meta()->set_id(id);
    t.set_service_id(svc);
    t.set_slot(slot);
    t.set_node_id(node);
    t.set_desired_state(v1::RUNNING);
    t.mutable_status()->set_state(state);
    t.mutable_status()->mutable_timestamp()->set_seconds(1700000000);
    t.mutable_status()->mutable_timestamp()->set_nanos(120000000);
    return t;
  };
  // t1 runs on node 2, which is down, so s1 counts 0 of 1. t2 and t3 are both on live node 1, but
  // t3 has failed, so s3 counts 1 of 2.
  fake->tasks = {task("t1", "s1", 1, "2", v1::RUNNING), task("t2", "s3", 1, "1", v1::RUNNING),
                 task("t3", "s3", 2, "1", v1::FAILED)};
  ASSERT_TRUE(Services(facade, out));
  EXPECT_EQ(out.str(),
            "ID  Name                       Instances\n"
            "--  ----                       ---------\n"
            "s1  quorvessa-api-service      0/1\n"
            "s2  quorvessa-server-service   global\n"
            "s3  quorvessa-cleanup-service  1/2\n");
  out.str("");
  ASSERT_TRUE(Tasks(facade, out));
  // The task table does not filter by node state: t1 is listed although its node is down. The
  // Service cell joins the service ID and the slot, as in "s3.2".
  EXPECT_EQ(out.str(),
            "ID  Service  Desired State  Last State                       Node\n"
            "--  -------  -------------  ----------                       ----\n"
            "t1  s1.1     RUNNING        RUNNING 2023-11-14T22:13:20.12Z  2\n"
            "t2  s3.1     RUNNING        RUNNING 2023-11-14T22:13:20.12Z  1\n"
            "t3  s3.2     RUNNING        FAILED 2023-11-14T22:13:20.12Z   1\n");
}

// The annotated configs first; an index config whose list does not decode is listed alone,
// with a warning; a good one is followed by its messages. Padding 4.
TEST_F(Listing, ConfigsAndSecrets) {
  // Configs and Secrets take no time argument, so creation times are set back from the present.
  // Three hours still reads "3 hours ago" after the short delay before printing.
  auto now = Clock::now();
  auto config = [&](const std::string& id, const std::string& name, const std::string& data,
                    std::map<std::string, std::string> labels) {
    v1::Config c;
    c.mutable_meta()->set_id(id);
    SetCreated(c.mutable_meta(), now - hours(3));
    c.mutable_spec()->mutable_annotations()->set_name(name);
    c.mutable_spec()->mutable_annotations()->mutable_labels()->insert(labels.begin(), labels.end());
    c.mutable_spec()->set_data(data);
    return c;
  };
  // i1 and i2 share these labels, so both count as index configs of provider "file", whatever
  // their names say.
  std::map<std::string, std::string> index = {{"configuration-element", "global-config"},
                                              {"provider", "file"}};
  // The index configs are stored before c1, so the expected order cannot come from storage order
  // alone. The list in i2 names "m1" and "gone"; no config has the latter ID, and it yields no
  // row.
  fake->configs = {
      config("i1", "quorvessa-cfgmsg-config-file-1", "not json", index),
      config("c1", "quorvessa-api-config-1", "", {}),
      config("i2", "quorvessa-cfgmsg-config-rest-1", R"(["m1","gone"])", index),
      config("m1", "quorvessa-cfgmsg-config-rest-chunk", "", {}),
  };
  // The collector is reached through a static accessor, so lines logged earlier could otherwise
  // add to the count checked below.
  LogLines::Get().Clear();
  ASSERT_TRUE(Configs(facade, out));
  EXPECT_EQ(out.str(),
            "ID    Name                                  Created\n"
            "--    ----                                  -------\n"
            "c1    quorvessa-api-config-1                3 hours ago\n"
            "i1    quorvessa-cfgmsg-config-file-1        3 hours ago\n"
            "i2    quorvessa-cfgmsg-config-rest-1        3 hours ago\n"
            "m1    quorvessa-cfgmsg-config-rest-chunk    3 hours ago\n");
  // The text stops where the decoder's own error would start, so the test does not depend on that
  // wording. One match is expected, from i1, since the data of i2 is a valid list.
  auto warned = LogLines::Get().With(
      "Unable to unmarshal config message list ID for provider \"file\", configs will be missing "
      "from the list: ");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logging::Level::kWarn);

  v1::Secret s;
  s.mutable_meta()->set_id("x");
  // 90 seconds is one and a half minutes and is expected as "1 minute ago": the part of a unit
  // left over is dropped.
  SetCreated(s.mutable_meta(), now - seconds(90));
  s.mutable_spec()->mutable_annotations()->set_name("quorvessa-configuration-secret-1");
  fake->secrets = {s};
  out.str("");
  ASSERT_TRUE(Secrets(facade, out));
  EXPECT_EQ(out.str(),
            "ID    Name                                Created\n"
            "--    ----                                -------\n"
            "x     quorvessa-configuration-secret-1    1 minute ago\n");
}

TEST(RelativeTime, Words) {
  auto now = Clock::now();
  constexpr hours kDay(24);
  struct Case {
    Clock::duration ago;
    std::string want;
  };
  // Most rows sit near a change of unit. Units are cut off, not rounded: 13 days is 1 week, 29
  // days is 4 weeks, and 59 days is 1 month of 30 days. Years count 360 days, so 359 days is still
  // 11 months. The exception is 700 days, short of two such years yet expected as "2 years". A
  // negative `ago` puts the time in the future.
  const Case cases[] = {
      {std::chrono::milliseconds(400), "now"},
      {seconds(1), "1 second ago"},
      {seconds(59), "59 seconds ago"},
      {seconds(90), "1 minute ago"},
      {hours(3), "3 hours ago"},
      {kDay + hours(1), "1 day ago"},
      {13 * kDay, "1 week ago"},
      {29 * kDay, "4 weeks ago"},
      {59 * kDay, "1 month ago"},
      {359 * kDay, "11 months ago"},
      {400 * kDay, "1 year ago"},
      {700 * kDay, "2 years ago"},
      {3 * 360 * kDay, "3 years ago"},
      {37 * 360 * kDay, "a long while ago"},
      {-2 * kDay, "2 days from now"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RelativeTime(now - c.ago, now), c.want);
  }
}

}  // namespace
}  // namespace quorvessa::list
