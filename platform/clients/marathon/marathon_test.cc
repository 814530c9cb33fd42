// The application-list decoder and the event-record parser.
#include "platform/clients/marathon/marathon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace marathon {
namespace {

using ::testing::HasSubstr;

// One application uses the members the decoder knows, the other sets two of them to null. Unknown
// members such as "protocol" are there to be ignored.
TEST(MarathonDecode, ApplicationsWithTheirEmbeddedRecords) {
  auto apps = DecodeApplications(R"({"apps": [
    {"id": "/shop/web", "labels": {"korvane.port": "80", "count": 3},
     "tasks": [{"id": "t1", "host": "h1", "state": "TASK_RUNNING", "ports": [31000, 31001],
                "ipAddresses": [{"ipAddress": "10.0.0.1", "protocol": "IPv4"}],
                "startedAt": "2026-01-01T00:00:00.000Z"}],
     "deployments": [{"id": "d1"}, {"id": "d2"}],
     "readinessChecks": [{"name": "r", "timeoutSeconds": 30}, {}],
     "readinessCheckResults": [{"taskId": "t1", "ready": true}],
     "portDefinitions": [{"port": 80}, {"name": "no port"}],
     "ipAddress": {"discovery": {"ports": [{"number": 8080}]}},
     "networks": [{"mode": "container", "name": "n"}],
     "constraints": [["hostname", "UNIQUE"], ["rack", "CLUSTER", "a"]]},
    {"id": "/bare", "labels": null, "ipAddress": null}
  ]})");
  ASSERT_TRUE(apps) << apps.error().Message();
  ASSERT_EQ(apps->size(), 2u);
  const Application& a = (*apps)[0];
  EXPECT_EQ(a.ID, "/shop/web");
  EXPECT_EQ(a.Labels, (Labels{{"korvane.port", "80"}}));  // the number is left out
  ASSERT_EQ(a.Tasks.size(), 1u);
  EXPECT_EQ(a.Tasks[0].Ports, (std::vector<int>{31000, 31001}));
  EXPECT_EQ(a.Tasks[0].IPAddresses, (std::vector<std::string>{"10.0.0.1"}));
  EXPECT_EQ(a.Tasks[0].StartedAt, "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(a.Deployments, 2u);
  // The second check is {}, so its 0 shows that a check without a timeout keeps its place in the
  // list.
  EXPECT_EQ(a.ReadinessCheckTimeouts, (std::vector<int64_t>{30, 0}));
  ASSERT_EQ(a.ReadinessCheckResults.size(), 1u);
  EXPECT_TRUE(a.ReadinessCheckResults[0].Ready);
  // The second definition has a name but no port; it must stay as an empty optional, not vanish or
  // turn into 0.
  EXPECT_EQ(a.PortDefinitions, (std::vector<std::optional<int>>{80, std::nullopt}));
  EXPECT_TRUE(a.HasIPAddress);
  EXPECT_EQ(a.DiscoveryPorts, (std::vector<int>{8080}));
  ASSERT_TRUE(a.Networks);
  EXPECT_EQ((*a.Networks)[0].Mode, "container");
  EXPECT_EQ(a.Constraints[0], (std::vector<std::string>{"hostname", "UNIQUE"}));
  const Application& bare = (*apps)[1];
  // A null member must read like an absent one: no empty map here, and no IP address flag below.
  EXPECT_FALSE(bare.Labels);
  EXPECT_FALSE(bare.HasIPAddress);
  EXPECT_FALSE(bare.Networks);
}

// The bodies run from the outermost shape inwards, to show that an error names the member at any
// depth.
TEST(MarathonDecode, MalformedListsFailWithThePath) {
  struct Case {
    std::string body;
    // Part of the message, not the whole: for {"apps": [{"id": 7}]} it reads ".apps[0].id:
    // expected a string, got number".
    std::string want;
  } cases[] = {
      {"not json", "invalid JSON"},
      {"[]", "expected an object"},
      {R"({"apps": {}})", "expected a list"},
      {R"({"apps": [{"id": 7}]})", "[0].id: expected a string"},
      {R"({"apps": [{"tasks": [{"ports": ["80"]}]}]})", "tasks[0].ports[0]: expected an integer"},
      {R"({"apps": [{"readinessCheckResults": [{"ready": "yes"}]}]})", "ready: expected a boolean"},
      {R"({"apps": [{"constraints": [["a", 1]]}]})", "expected strings"},
  };
  for (const auto& c : cases) {
    auto apps = DecodeApplications(c.body);
    // An assertion, not an expectation, because the next line reads the error, which exists only
    // on failure.
    ASSERT_FALSE(apps) << c.body;
    EXPECT_THAT(apps.error().Message(), HasSubstr(c.want)) << c.body;
  }
}

TEST(MarathonDecode, EventRecordsOfTheWantedTypesOnly) {
  // Bits 1, 7, 9 and 10 make 0x682, and bits 13 to 18 make 0x7e000. Written as a number so that a
  // change in the order of kEventTypes fails the comparison below.
  constexpr uint64_t kWanted = 0x7e682;
  EXPECT_EQ(EventBit("status_update_event") | EventBit("add_health_check_event") |
                EventBit("failed_health_check_event") | EventBit("health_status_changed_event") |
                EventBit("deployment_success") | EventBit("deployment_failed") |
                EventBit("deployment_info") | EventBit("deployment_step_success") |
                EventBit("deployment_step_failure") | EventBit("app_terminated_event"),
            kWanted);
  // The cases cover a type from the record, a type from the data, types outside the filter, an
  // unlisted type, and wanted records with unusable data. "not even JSON" passes without an error
  // because "event_stream_attached", bit 5, is not in the mask and its data is never parsed; "[1]"
  // is valid JSON but fails for not being an object.
  struct Case {
    apiclient::ServerSentEvent record;
    std::string want;  // the name delivered, "" for none, "error" for a failure
  } cases[] = {
      {{"status_update_event", R"({"eventType":"status_update_event"})", ""},
       "status_update_event"},
      {{"message", R"({"eventType":"deployment_info"})", ""}, "deployment_info"},
      {{"group_change_success", R"({})", ""}, ""},
      {{"event_stream_attached", "not even JSON", ""}, ""},
      {{"something_new", R"({})", ""}, ""},
      {{"deployment_success", "not json", ""}, "error"},
      {{"deployment_success", "[1]", ""}, "error"},
  };
  for (const auto& c : cases) {
    auto event = DecodeEvent(c.record, kWanted);
    if (c.want == "error") {
      EXPECT_FALSE(event) << c.record.Event;
      continue;
    }
    ASSERT_TRUE(event) << event.error().Message();
    // A dropped record is a success without an event, which is compared as an empty name.
    EXPECT_EQ(*event ? (*event)->Name : "", c.want) << c.record.Event;
  }
}

}  // namespace
}  // namespace marathon
