/*
 * Feeds literal JSON and XML texts to the decoders and checks both the values read and the inputs
 * refused. No Client is built, so requests, paging and status handling are not exercised here. The
 * extension test chains FindServiceExtension into DecodeLabelsXML, the same path the client takes
 * for labels.
 */
#include "platform/clients/servicefabric/servicefabric.h"

#include <gtest/gtest.h>

namespace servicefabric {
namespace {

TEST(Decode, ReadsPagesAndRefusesWrongTypes) {
  auto apps = DecodeApplications(
      R"({"ContinuationToken":"t2","Items":[{"Id":"app","Name":"fabric:/app","TypeName":"AppType",
          "TypeVersion":"1.0.0","Parameters":[{"Key":"k","Value":"v"}],"HealthState":"Ok"}]})");
  ASSERT_TRUE(apps) << apps.error().Message();
  EXPECT_EQ(apps->ContinuationToken, "t2");
  ASSERT_EQ(apps->Items.size(), 1u);
  EXPECT_EQ(apps->Items[0].ID, "app");
  ASSERT_EQ(apps->Items[0].Parameters.size(), 1u);
  EXPECT_EQ(apps->Items[0].Parameters[0].Value, "v");

  // One size is a text and the other a number, covering both forms that Int accepts.
  auto parts = DecodePartitions(
      R"({"Items":[{"PartitionInformation":{"Id":"p1","ServicePartitionKind":"Int64Range"},
          "MinReplicaSetSize":"2","TargetReplicaSetSize":3,"ServiceKind":"Stateful"}]})");
  ASSERT_TRUE(parts) << parts.error().Message();
  EXPECT_EQ(parts->Items[0].PartitionInformation.ID, "p1");
  EXPECT_EQ(parts->Items[0].MinReplicaSetSize, 2);
  EXPECT_EQ(parts->Items[0].TargetReplicaSetSize, 3);

  // The build duration is a number in the JSON but a string in the record, so this goes through
  // the integer branch of Text.
  auto replicas = DecodeReplicas(
      R"({"Items":[{"ReplicaId":"r1","Address":"{}","ReplicaRole":"Primary",
          "LastInBuildDurationInSeconds":4}]})");
  ASSERT_TRUE(replicas) << replicas.error().Message();
  EXPECT_EQ(replicas->Items[0].ID, "r1");
  EXPECT_EQ(replicas->Items[0].Base.ReplicaRole, "Primary");
  EXPECT_EQ(replicas->Items[0].Base.LastInBuildDurationInSeconds, "4");
  auto instances = DecodeInstances(R"({"Items":[{"InstanceId":"i1","ReplicaStatus":"Ready"}]})");
  ASSERT_TRUE(instances);
  EXPECT_EQ(instances->Items[0].ID, "i1");

  // The cases go from the outside in: not JSON, not an object, Items not a list, an item not an
  // object, a member of the wrong type, then two faults inside Parameters.
  for (const char* bad :
       {"", "[]", "{\"Items\":{}}", "{\"Items\":[1]}", "{\"Items\":[{\"Id\":[]}]}",
        "{\"Items\":[{\"Parameters\":[1]}]}", "{\"Items\":[{\"Parameters\":[{\"Key\":{}}]}]}"}) {
    EXPECT_FALSE(DecodeApplications(bad)) << bad;
  }
  // The mismatch sits in a nested object, so this fails only if the inner Reader's error is handed
  // to the outer one.
  EXPECT_FALSE(DecodePartitions(R"({"Items":[{"PartitionInformation":{"Id":true}}]})"));
  EXPECT_FALSE(DecodeServices(R"({"Items":[{"IsServiceGroup":"yes"}]})"));
}

TEST(Decode, PropertiesKeepTextValuesOnly) {
  // The Int64 property is dropped without an error, which leaves one item.
  auto props = DecodeProperties(
      R"({"Properties":[{"Name":"korvane.enable","Value":{"Kind":"String","Data":"true"}},
          {"Name":"n","Value":{"Kind":"Int64","Data":3}}]})");
  ASSERT_TRUE(props) << props.error().Message();
  ASSERT_EQ(props->Items.size(), 1u);
  EXPECT_EQ(props->Items[0], (std::pair<std::string, std::string>("korvane.enable", "true")));
  // With Kind "String" the Data is read, and an object there fails the answer.
  EXPECT_FALSE(DecodeProperties(R"({"Properties":[{"Value":{"Kind":"String","Data":{}}}]})"));
}

TEST(ServiceExtension, MatchesTypeExactlyAndExtensionIgnoringCase) {
  // Both types carry an extension with the same key, so "web" instead of "other" proves that the
  // type name was matched first. "KORVANE" checks the case folding.
  constexpr std::string_view body = R"([
    {"ServiceTypeDescription":{"ServiceTypeName":"OtherType",
      "Extensions":[{"Key":"Korvane","Value":"<Labels><Label Key=\"a\">other</Label></Labels>"}]}},
    {"ServiceTypeDescription":{"ServiceTypeName":"WebType",
      "Extensions":[{"Key":"Else","Value":"x"},
                    {"Key":"KORVANE","Value":"<Labels><Label Key=\"a\">web</Label></Labels>"}]}}])";
  auto xml = FindServiceExtension(body, "WebType", "Korvane");
  ASSERT_TRUE(xml);
  auto labels = DecodeLabelsXML(*xml);
  ASSERT_TRUE(labels);
  EXPECT_EQ(*labels, (StringMap{{"a", "web"}}));
  // An unknown type is a success with empty text, while a body that is no list is an error.
  auto none = FindServiceExtension(body, "MissingType", "Korvane");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  EXPECT_FALSE(FindServiceExtension("{}", "WebType", "Korvane"));
}

TEST(LabelsXML, ReadsLabelElements) {
  // The keyless Label and the Other element must vanish, and "&amp;" must arrive as "&".
  auto labels = DecodeLabelsXML(
      R"(<Labels xmlns="urn:example:labels"><Label Key="korvane.enable">true</Label>)"
      R"(<Label>keyless</Label><Label Key="korvane.frontend.rule">PathPrefix:/a&amp;b</Label>)"
      R"(<Other Key="x">y</Other></Labels>)");
  ASSERT_TRUE(labels) << labels.error().Message();
  EXPECT_EQ(*labels,
            (StringMap{{"korvane.enable", "true"}, {"korvane.frontend.rule", "PathPrefix:/a&b"}}));
  EXPECT_TRUE(DecodeLabelsXML("")->empty());
  EXPECT_FALSE(DecodeLabelsXML("<Labels><Label Key=\"a\">x</Labels>"));
}

}  // namespace
}  // namespace servicefabric
