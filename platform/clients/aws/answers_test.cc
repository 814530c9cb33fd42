/*
 * Pins down how the ECS and EC2 decoders turn answers into values, using literal JSON and XML and
 * no network. The tests cover fields that are present, absent, null or of the wrong type, and the
 * error text that callers get to see.
 */
#include <gtest/gtest.h>

#include "platform/clients/aws/ec2.h"
#include "platform/clients/aws/ecs.h"

namespace aws {
namespace {

TEST(ECSAnswers, FieldsTheProviderReads) {
  // The first task fills the fields and also carries an unknown one, which must be ignored; the
  // second is nearly bare and shows the defaults.
  auto tasks = ecs::DecodeDescribeTasks(R"({"tasks":[
    {"taskArn":"arn:t/1","lastStatus":"RUNNING","group":"service:web",
     "containerInstanceArn":"arn:ci/1","taskDefinitionArn":"arn:td/web:3",
     "attachments":[{"id":"eni"}],"unknown":{"x":1},
     "containers":[{"name":"app","networkBindings":[{"containerPort":80,"hostPort":32768},
                                                    {"hostPort":9}],
                    "networkInterfaces":[{"privateIpv4Address":"10.0.0.5"}]}]},
    {"taskArn":"arn:t/2","containerInstanceArn":null}]})");
  ASSERT_TRUE(tasks) << tasks.error().Message();
  ASSERT_EQ(tasks->size(), 2u);
  const auto& t = (*tasks)[0];
  EXPECT_EQ(t.Group, "service:web");
  EXPECT_EQ(t.ContainerInstanceArn, "arn:ci/1");
  // Attachments are kept only as a count, so their contents do not matter here.
  EXPECT_EQ(t.Attachments, 1u);
  ASSERT_EQ(t.Containers.size(), 1u);
  ASSERT_EQ(t.Containers[0].NetworkBindings.size(), 2u);
  EXPECT_EQ(t.Containers[0].NetworkBindings[0].HostPort, 32768);
  EXPECT_EQ(t.Containers[0].NetworkBindings[1].ContainerPort, 0);  // absent
  EXPECT_EQ(t.Containers[0].NetworkInterfaces[0].PrivateIpv4Address, "10.0.0.5");
  // A JSON null reads as unset, not as an empty string.
  EXPECT_FALSE((*tasks)[1].ContainerInstanceArn);
  EXPECT_EQ((*tasks)[1].Attachments, 0u);

  auto def = ecs::DecodeDescribeTaskDefinition(
      R"({"taskDefinition":{"containerDefinitions":[{"name":"app",
          "portMappings":[{"containerPort":8080,"hostPort":0}],
          "dockerLabels":{"korvane.port":"8080","flag":null}}]}})");
  ASSERT_TRUE(def) << def.error().Message();
  const auto& c = def->ContainerDefinitions.at(0);
  EXPECT_EQ(c.PortMappings.at(0).ContainerPort, 8080);
  EXPECT_EQ(c.DockerLabels.at("korvane.port"), "8080");
  // A label whose value is null stays in the map with an empty value; at() would throw if it had
  // been dropped.
  EXPECT_EQ(c.DockerLabels.at("flag"), "");

  auto page = ecs::DecodeListTasks(R"({"taskArns":["a","b"],"nextToken":"p2"})");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Arns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(page->NextToken, "p2");
  auto instances = ecs::DecodeDescribeContainerInstances(
      R"({"containerInstances":[{"containerInstanceArn":"ci","ec2InstanceId":"i-1"}]})");
  ASSERT_TRUE(instances);
  EXPECT_EQ(instances->at(0).Ec2InstanceId, "i-1");
}

TEST(ECSAnswers, MalformedAnswersFail) {
  struct Case {
    base::Result<bool> got;
    std::string want;
  };
  // The decoders return different result types, so this keeps just success or the error and lets
  // one table hold them all.
  auto ok = [](const auto& r) -> base::Result<bool> {
    if (!r) {
      return r.error();
    }
    return true;
  };
  // The rows run from the outermost shape to nested fields: one value of the wrong type fails the
  // whole answer. Absent fields take defaults in the test above, but a missing task definition is
  // an error.
  const Case cases[] = {
      {ok(ecs::DecodeListClusters("[]")), "not a JSON object"},
      {ok(ecs::DecodeListClusters(R"({"clusterArns":"a"})")), "\"clusterArns\" is not an array"},
      {ok(ecs::DecodeListTasks(R"({"taskArns":[1]})")), "not an array of strings"},
      {ok(ecs::DecodeDescribeTasks(R"({"tasks":[{"taskArn":7}]})")), "\"taskArn\" is not a string"},
      {ok(ecs::DecodeDescribeTasks(
           R"({"tasks":[{"containers":[{"networkBindings":[{"hostPort":"80"}]}]}]})")),
       "\"hostPort\" is not an integer"},
      {ok(ecs::DecodeDescribeTaskDefinition("{}")), "no task definition"},
      {ok(ecs::DecodeDescribeTaskDefinition(
           R"({"taskDefinition":{"containerDefinitions":[{"dockerLabels":{"a":1}}]}})")),
       "an object of strings"},
  };
  // Only part of the message is compared, so the text around it may change freely.
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.want;
    EXPECT_NE(c.got.error().Message().find(c.want), std::string::npos) << c.got.error().Message();
  }
}

TEST(EC2Answers, DescribeInstancesAndErrors) {
  // The two reservations hold two instances and one; the decoder flattens them into a single list
  // of three, in document order.
  auto page = ec2::DecodeDescribeInstances(R"(<?xml version="1.0" encoding="UTF-8"?>
<DescribeInstancesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
  <reservationSet>
    <item><instancesSet>
      <item><instanceId>i-1</instanceId><privateIpAddress>10.0.0.1</privateIpAddress>
        <instanceState><code>16</code><name>running</name></instanceState></item>
      <item><instanceId>i-2</instanceId></item>
    </instancesSet></item>
    <item><instancesSet><item><privateIpAddress>10.0.0.3</privateIpAddress>
      <instanceState><name>stopped</name></instanceState></item></instancesSet></item>
  </reservationSet>
  <nextToken>next</nextToken>
</DescribeInstancesResponse>)");
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->Instances.size(), 3u);
  EXPECT_EQ(page->Instances[0].InstanceId, "i-1");
  EXPECT_EQ(page->Instances[0].PrivateIpAddress, "10.0.0.1");
  EXPECT_EQ(page->Instances[0].StateName, "running");
  // The second instance has no state and the third no id. Both must read as unset, so that a
  // caller can tell them from empty text.
  EXPECT_FALSE(page->Instances[1].StateName);
  EXPECT_FALSE(page->Instances[2].InstanceId);
  EXPECT_EQ(page->Instances[2].StateName, "stopped");
  EXPECT_EQ(page->NextToken, "next");

  // The first is cut off before its root closes; the second is well formed but has the wrong root,
  // which must not pass for an empty page.
  EXPECT_FALSE(ec2::DecodeDescribeInstances("<DescribeInstancesResponse>"));
  EXPECT_FALSE(ec2::DecodeDescribeInstances("<Other/>"));
  // When the body holds a code and a message, the text is built from these and the 400 does not
  // appear in it.
  EXPECT_EQ(ec2::DecodeQueryError(400,
                                  "<Response><Errors><Error><Code>AuthFailure</Code>"
                                  "<Message>denied</Message></Error></Errors></Response>")
                .Message(),
            "AuthFailure: denied");
  // This body is not XML, so the status code is all there is left to report.
  EXPECT_EQ(ec2::DecodeQueryError(503, "busy").Message(), "status code 503");
}

}  // namespace
}  // namespace aws
