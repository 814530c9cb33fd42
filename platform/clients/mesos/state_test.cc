// The state document's decoding, and the state reader against fake masters: the leader hint,
// the fall-backs, the leader named on another host, and "no master".
#include "platform/clients/mesos/state.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test/fakeapi/fake_api.h"

namespace mesos {
namespace {

using nlohmann::json;
using test::fakeapi::FakeAPI;
using namespace std::chrono_literals;

TEST(DecodeState, ReadsTheMembersItUses) {
  // "other" is not a member the decoder reads. The second status leaves out almost everything, to
  // show that defaults are kept.
  auto s = DecodeState(R"({
    "leader": "master@10.0.0.1:5050", "other": [1, 2],
    "frameworks": [{"tasks": [{
      "id": "web.1", "name": "web", "slave_id": "s1", "state": "TASK_RUNNING",
      "statuses": [{"timestamp": 1.5, "state": "TASK_RUNNING", "healthy": false,
                    "labels": [{"key": "Docker.NetworkSettings.IPAddress", "value": "172.17.0.2"}],
                    "container_status": {"network_infos": [
                      {"ip_addresses": [{"ip_address": "10.0.0.9"}], "ip_address": "10.0.0.8"}]}},
                   {"state": "TASK_STAGING"}],
      "discovery": {"name": "web", "visibility": "EXTERNAL",
                    "labels": {"labels": [{"key": "k", "value": "v"}]},
                    "ports": {"ports": [{"protocol": "tcp", "number": 80, "name": "http"}]}},
      "labels": [{"key": "korvane.enable", "value": "true"}],
      "resources": {"ports": "[31000-31005]"}}]}],
    "slaves": [{"id": "s1", "pid": "slave(1)@10.0.0.5:5051"}]})");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Leader, "master@10.0.0.1:5050");
  ASSERT_EQ(s->Frameworks.size(), 1u);
  ASSERT_EQ(s->Frameworks[0].Tasks.size(), 1u);
  const Task& t = s->Frameworks[0].Tasks[0];
  EXPECT_EQ(t.ID, "web.1");
  EXPECT_EQ(t.SlaveID, "s1");
  EXPECT_EQ(t.Ports, "[31000-31005]");
  ASSERT_EQ(t.Statuses.size(), 2u);
  // An explicit false and a missing member have to stay different.
  EXPECT_EQ(t.Statuses[0].Healthy, std::optional<bool>(false));
  EXPECT_EQ(t.Statuses[1].Healthy, std::nullopt);
  EXPECT_EQ(t.Statuses[0].Labels,
            (std::vector<Label>{{"Docker.NetworkSettings.IPAddress", "172.17.0.2"}}));
  ASSERT_EQ(t.Statuses[0].ContainerStatus.NetworkInfos.size(), 1u);
  EXPECT_EQ(t.Statuses[0].ContainerStatus.NetworkInfos[0].IPAddresses[0].IPAddress, "10.0.0.9");
  EXPECT_EQ(t.Statuses[0].ContainerStatus.NetworkInfos[0].IPAddress, "10.0.0.8");
  // Both lists come out of their wrapper objects, unlike the task's own labels, which have none.
  EXPECT_EQ(t.Discovery.Labels, (std::vector<Label>{{"k", "v"}}));
  EXPECT_EQ(t.Discovery.Ports, (std::vector<DiscoveryPort>{{"tcp", 80, "http"}}));
  EXPECT_EQ(PIDHost(s->Slaves[0].PID), "10.0.0.5");

  // In order: no JSON, no object, a number as leader, an object in place of a list, a list element
  // that is no object, then wrong types ever deeper. 1e40 fails because it is no integer, before
  // its range is looked at.
  const char* bad[] = {
      "",
      "[]",
      R"({"leader": 5})",
      R"({"frameworks": {}})",
      R"({"frameworks": [{"tasks": [5]}]})",
      R"({"frameworks": [{"tasks": [{"statuses": [{"healthy": "yes"}]}]}]})",
      R"({"frameworks": [{"tasks": [{"discovery": {"ports": {"ports": [{"number": 1e40}]}}}]}]})",
      R"({"slaves": [{"pid": ["x"]}]})"};
  for (const char* body : bad) {
    EXPECT_FALSE(DecodeState(body)) << body;
  }
}

// A fake master answering the state document `doc` (a JSON value or a status), only with the
// request's "Content-Type: application/json".
std::unique_ptr<FakeAPI> Master(json doc, int status = 200, std::string listen = "127.0.0.1:0") {
  // Port 0 in the default `listen` lets the system choose a free port, so several fakes can run
  // side by side; Addr() tells which one it is.
  json route = {{"method", "GET"},
                {"path", "/master/state.json"},
                {"headers", {{"Content-Type", "application/json"}}},
                {"status", status},
                {"body", doc}};
  // The braces around `route` make a JSON list with one element, and the outer ones an object with
  // the member "routes".
  auto fake = FakeAPI::Start(json{{"routes", {route}}}.dump(), {.TCP = listen});
  // EXPECT and not ASSERT, since ASSERT needs a function returning void; the null pointer returned
  // instead is caught by the callers' ASSERT_TRUE.
  EXPECT_TRUE(fake) << fake.error().Message();
  return fake ? std::move(*fake) : nullptr;
}

json Doc(std::string leader, std::string slave) {
  // The braces around "id" make, from the inside out, a pair, an object and a list of one slave.
  // The slave's id serves as a tag that tells whose document GetState returned.
  return {{"leader", leader}, {"slaves", {{{"id", slave}}}}};
}

TEST(GetState, HintFirstThenTheOthersInOrder) {
  // Decodes without error but has no "leader", so it can't supply the state.
  auto leaderless = Master({{"slaves", json::array()}});
  auto broken = Master("not json");
  auto unavailable = Master({{"message", "busy"}}, 503);
  // The leader's host equals the host the fake listens on, so no second read follows, and the 5050
  // in the id does not matter.
  auto good = Master(Doc("master@127.0.0.1:5050", "from-good"));
  auto other = Master(Doc("master@127.0.0.1:5050", "from-other"));
  ASSERT_TRUE(leaderless && broken && unavailable && good && other);

  struct Case {
    std::string name;
    std::vector<std::string> masters;
    std::string wantSlave;  // empty: "no master"; "error:" and the error otherwise
  };
  const Case cases[] = {
      {"the hint answers", {good->Addr(), other->Addr()}, "from-good"},
      {"no hint: the others in order", {"", other->Addr(), good->Addr()}, "from-other"},
      {"a 503, a broken document and one without leader are passed over",
       {unavailable->Addr(), broken->Addr(), leaderless->Addr(), good->Addr()},
       "from-good"},
      {"the default endpoint is cut at its first colon and reaches nothing",
       {"http://127.0.0.1:5050"},
       ""},
      {"nobody answers", {"127.0.0.1:1", leaderless->Addr()}, ""},
      {"a document that does not decode is the error when no master counts",
       {"127.0.0.1:1", broken->Addr()},
       "error:the state document of " + broken->Addr() +
           " does not decode: state document: "
           "invalid JSON"},
      {"no masters at all", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = GetState(base::Background(), c.masters, 5s);
    if (c.wantSlave.empty() || c.wantSlave.starts_with("error:")) {
      ASSERT_FALSE(s);
      // substr(6) removes the "error:" tag, leaving the message to compare in full.
      EXPECT_EQ(s.error().Message(), c.wantSlave.empty() ? "no master" : c.wantSlave.substr(6));
      // The mark must be there exactly when a decoding error is expected, and missing from "no
      // master".
      EXPECT_EQ(s.error().Is(&kUndecodableState), !c.wantSlave.empty());
      continue;
    }
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_EQ(s->Slaves.size(), 1u);
    EXPECT_EQ(s->Slaves[0].ID, c.wantSlave);
  }
}

TEST(GetState, ALeaderOnAnotherHostIsReadAtTheCandidatesPort) {
  auto follower = Master(Doc("master@127.0.0.2:5050", "from-follower"));
  ASSERT_TRUE(follower);
  std::string port = follower->Addr().substr(follower->Addr().find(':') + 1);
  // Bound to the follower's port on the other loopback address. The follower's document gives 5050
  // as the leader's port, so the test passes only when the candidate's port is used.
  auto leader = Master(Doc("master@127.0.0.2:" + port, "from-leader"), 200, "127.0.0.2:" + port);
  ASSERT_TRUE(leader);
  auto s = GetState(base::Background(), {follower->Addr()}, 5s);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Slaves[0].ID, "from-leader");
  // One request is enough: the leader's own document is not followed any further.
  EXPECT_EQ(leader->Requests().size(), 1u);
}

}  // namespace
}  // namespace mesos
