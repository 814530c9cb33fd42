/*
 * Checks the spec builders in memory, without a cluster: what a spec holds when no option is
 * given, what each option sets, and that the later of two options for the same part wins. Presence
 * is checked besides values, because a message field that was merely touched differs from one
 * never set. The payload text and the role names have tests of their own.
 */
#include "pkg/service/service.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

namespace quorvessa::service {
namespace {

using google::protobuf::util::MessageDifferencer;

TEST(NewSpec, WithoutOptionsOnlyTheUpdateConfiguration) {
  v1::ServiceSpec want;
  want.mutable_update()->set_parallelism(1);
  want.mutable_update()->set_delay_ns(5'000'000'000);
  v1::ServiceSpec got = NewSpec();
  // Comparing the complete message also catches a part that was set without being expected.
  EXPECT_TRUE(MessageDifferencer::Equals(got, want)) << got.DebugString();
  EXPECT_FALSE(got.has_task());
  EXPECT_FALSE(got.has_annotations());
  EXPECT_EQ(got.mode_case(), v1::ServiceSpec::MODE_NOT_SET);

  // The empty configuration replaces the default one, so the update part is still present but both
  // of its values fall to 0 instead of 1 and 5 s.
  v1::ServiceSpec empty = NewSpec(WithUpdateConfig(v1::UpdateConfig{}));
  EXPECT_TRUE(empty.has_update());
  EXPECT_EQ(empty.update().parallelism(), 0u) << "every task at once";
  EXPECT_EQ(empty.update().delay_ns(), 0);
}

TEST(NewSpec, OptionsSetTheirPartAndALaterOneWins) {
  v1::ResourceReference config;
  config.set_id("cfg1");
  config.set_type(v1::ResourceReference::CONFIG);
  v1::Placement shared;
  // Two constraints, so that a later placement option which appended would leave three, while one
  // which replaces leaves a single one.
  shared.add_constraints("node.hostname==a");
  shared.add_constraints("node.role==worker");

  v1::ServiceSpec spec =
      NewSpec(WithAnnotationName("first"), WithAnnotationName("quorvessa-api"),
              WithAnnotationLabels({{"quorvessa.role", "api"}}), WithResourceReferences({config}),
              WithKindAndPayload("api", GenerateFakePayload(false)),
              WithRestartCondition(v1::RestartPolicy::ON_FAILURE), WithPlacement(shared),
              WithManagerPlacement());

  EXPECT_EQ(spec.annotations().name(), "quorvessa-api");
  ASSERT_EQ(spec.annotations().labels().size(), 1);
  EXPECT_EQ(spec.annotations().labels().at("quorvessa.role"), "api");
  ASSERT_EQ(spec.task().resources_size(), 1);
  EXPECT_EQ(spec.task().resources(0).id(), "cfg1");
  EXPECT_EQ(spec.task().runtime().kind(), "api");
  EXPECT_EQ(spec.task().runtime().payload().type_url(), "quorvessa");
  EXPECT_EQ(spec.task().runtime().payload().value(), "fake payload");
  EXPECT_EQ(spec.task().runtime().payload().value().size(), 12u);
  EXPECT_EQ(spec.task().restart().condition(), v1::RestartPolicy::ON_FAILURE);
  EXPECT_FALSE(spec.task().restart().has_delay_ns()) << "only the condition";
  EXPECT_EQ(spec.task().restart().max_attempts(), 0u);
  ASSERT_EQ(spec.task().placement().constraints_size(), 1) << "the later placement replaces";
  EXPECT_EQ(spec.task().placement().constraints(0), "node.role==manager");
  EXPECT_EQ(spec.update().parallelism(), 1u);

  v1::ServiceSpec node = NewSpec(WithPlacement(shared), WithNodePlacement("abc"));
  ASSERT_EQ(node.task().placement().constraints_size(), 1);
  EXPECT_EQ(node.task().placement().constraints(0), "node.id==abc");
  v1::ServiceSpec placed = NewSpec(WithPlacement(shared));
  EXPECT_TRUE(MessageDifferencer::Equals(placed.task().placement(), shared));

  // The restart conditions keep the toolkit's numbers.
  EXPECT_EQ(static_cast<int>(v1::RestartPolicy::NONE), 0);
  EXPECT_EQ(static_cast<int>(v1::RestartPolicy::ANY), 2);
}

TEST(GenerateFakePayload, TimeTextOrTheFixedBytes) {
  EXPECT_EQ(GenerateFakePayload(false), "fake payload");
  // Up to the space after the offset the shortest text has 26 characters: 19 for date and time, 6
  // for the offset with its space, 1 more space. A longer text therefore has a zone name too.
  std::string t = GenerateFakePayload(true);
  // "2006-01-02 15:04:05.999999999 -0700 MST"
  ASSERT_GT(t.size(), 26u) << t;
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[10], ' ');
  EXPECT_EQ(t[13], ':');
  // The fraction varies in length, so the offset has no fixed position and is searched for from
  // the end of the seconds onwards.
  EXPECT_TRUE(t.find(" +", 19) != std::string::npos || t.find(" -", 19) != std::string::npos)
      << "the zone offset: " << t;
}

TEST(NodeRoleNames, TheTwoRolesOnly) {
  EXPECT_EQ(NodeRoleNames.at(v1::MANAGER), "CONTROL NODE");
  EXPECT_EQ(NodeRoleNames.at(v1::WORKER), "DATA NODE");
  EXPECT_EQ(NodeRoleNames.size(), 2u);
  // Uses count because at would throw for a role without an entry.
  EXPECT_EQ(NodeRoleNames.count(static_cast<v1::NodeRole>(7)), 0u);
}

}  // namespace
}  // namespace quorvessa::service
