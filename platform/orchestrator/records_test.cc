// Identifiers, names, sealing and the stored form of records.
#include "platform/orchestrator/records.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/orchestrator/codec.h"
#include "platform/orchestrator/seal.h"
#include "platform/orchestrator/status.h"

namespace qvorch {
namespace {

// Among 1000 draws of 128 random bits a repeat is practically impossible, so a smaller set means
// the generator is broken.
TEST(QvorchIDs, AreTwentyFiveBase36DigitsAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; i++) {
    std::string id = NewID();
    ASSERT_EQ(id.size(), kIDLength);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    // Generated IDs must pass the same check as those that callers choose.
    EXPECT_TRUE(ValidateID(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(QvorchIDs, ValidationAndNames) {
  struct Case {
    std::string text;
    bool id;
    bool name;
  };
  // Most rows are valid names but not valid IDs, which shows that the two checks differ. The 65
  // letters are one over the ID limit and well within the name limit, while kMaxNameLength + 1 is
  // too long for both. The byte 0xff never occurs in valid UTF-8.
  const Case cases[] = {
      {"abc123", true, true},
      {"", false, false},
      {"ABC", false, true},
      {"a/b", false, true},
      {"quorvessa-cfgmsg-config-docker-1700000000000000000", false, true},
      {"name with spaces", false, true},
      {std::string(65, 'a'), false, true},
      {std::string(kMaxNameLength + 1, 'a'), false, false},
      {"tab\there", false, false},
      {"bad\xff utf8", false, false},
  };
  for (const auto& c : cases) {
    auto id = ValidateID(c.text);
    EXPECT_EQ(id.has_value(), c.id) << c.text;
    if (!id) {
      EXPECT_EQ(CodeOf(id.error()), Code::kInvalidArgument);
    }
    auto name = ValidateName(c.text);
    EXPECT_EQ(name.has_value(), c.name) << c.text;
    if (!name) {
      EXPECT_EQ(CodeOf(name.error()), Code::kInvalidArgument);
    }
  }
}

// A sealed value is bound to its key and to the place it was sealed for; the first half shows the
// round trip, the table the ways it must fail.
TEST(QvorchSeal, OpensOnlyWithItsKeyAndPlace) {
  std::string dek = NewDEK();
  ASSERT_EQ(dek.size(), kDEKSize);
  auto sealed = Seal(dek, "/qvorch/v1/secrets/a", "top secret");
  ASSERT_TRUE(sealed);
  // Sealing adds a fixed number of bytes, whatever the text.
  EXPECT_EQ(sealed->size(), std::string("top secret").size() + kSealOverhead);
  EXPECT_EQ(sealed->find("top secret"), std::string::npos);
  auto opened = Open(dek, "/qvorch/v1/secrets/a", *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "top secret");
  // Two seals of one value differ (fresh nonce).
  EXPECT_NE(*Seal(dek, "/qvorch/v1/secrets/a", "top secret"), *sealed);

  std::string flipped = *sealed;
  // Flipping a bit always changes the byte, whereas assigning a constant could happen to match the
  // random output.
  flipped[14] ^= 1;
  struct Case {
    const char* name;
    std::string key;
    std::string place;
    std::string bytes;
  };
  // Each row departs from the successful call above in one respect only, so a failure points at
  // the check that is missing. The short key lacks one byte and must be refused as an error.
  const Case cases[] = {
      {"other key", NewDEK(), "/qvorch/v1/secrets/a", *sealed},
      {"other place", dek, "/qvorch/v1/secrets/b", *sealed},
      {"altered", dek, "/qvorch/v1/secrets/a", flipped},
      {"truncated", dek, "/qvorch/v1/secrets/a", sealed->substr(0, 20)},
      {"short key", dek.substr(1), "/qvorch/v1/secrets/a", *sealed},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Open(c.key, c.place, c.bytes)) << c.name;
  }
  // Empty text is a legitimate value: opening it succeeds with an empty string, which is not the
  // same as failing.
  auto empty = Seal(dek, "k", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*Open(dek, "k", *empty), "");
}

TEST(QvorchCodec, KeysAndStoredForm) {
  EXPECT_EQ(ObjectKey(v1::TASKS, "abc"), "/qvorch/v1/tasks/abc");
  EXPECT_EQ(NameKey(v1::CONFIGS, "x-1"), "/qvorch/v1/names/configs/x-1");
  struct Case {
    const char* key;
    bool object;
    v1::Table table;
  };
  // Name and leader keys share the /qvorch/v1/ prefix with objects but must not parse as such, nor
  // may a key with an empty ID or an extra segment. The table is compared only when a key parses,
  // so the {} in the other rows is never read.
  const Case cases[] = {
      {"/qvorch/v1/nodes/n1", true, v1::NODES},
      {"/qvorch/v1/clusters/c", true, v1::CLUSTERS},
      {"/qvorch/v1/names/services/web", false, {}},
      {"/qvorch/v1/leader/694d7f1e3b2a", false, {}},
      {"/qvorch/v1/nodes/", false, {}},
      {"/qvorch/v1/nodes/a/b", false, {}},
      {"/other/v1/nodes/n1", false, {}},
  };
  for (const auto& c : cases) {
    auto p = ParseObjectKey(c.key);
    EXPECT_EQ(p.has_value(), c.object) << c.key;
    if (p) {
      EXPECT_EQ(p->first, c.table) << c.key;
    }
  }

  std::string dek = NewDEK();
  v1::Secret s;
  s.mutable_meta()->set_id("s1");
  // Differs from the 42 passed to DecodeValue below, so the check there can tell which of the two
  // versions wins.
  s.mutable_meta()->set_version(7);
  s.mutable_spec()->mutable_annotations()->set_name("tls");
  s.mutable_spec()->set_data("private key bytes");
  std::string key = ObjectKey(v1::SECRETS, "s1");
  auto value = EncodeValue(dek, key, Wrap(s));
  ASSERT_TRUE(value);
  EXPECT_EQ(value->find("private key bytes"), std::string::npos);
  // The name must not show either: the whole record is sealed, not just the secret's data.
  EXPECT_EQ(value->find("tls"), std::string::npos);
  auto back = DecodeValue(dek, v1::SECRETS, key, *value, 42);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->secret().spec().data(), "private key bytes");
  EXPECT_EQ(back->secret().meta().version(), 42);  // the version is the store's, never stored

  v1::Config c;
  c.mutable_meta()->set_id("c1");
  c.mutable_spec()->set_data("account key in a config");
  auto config = EncodeValue(dek, ObjectKey(v1::CONFIGS, "c1"), Wrap(c));
  ASSERT_TRUE(config);
  // A config goes through the same sealing as a secret, so its data must not be readable in the
  // stored bytes.
  EXPECT_EQ(config->find("account key"), std::string::npos) << "every table is sealed";
  auto moved = DecodeValue(dek, v1::CONFIGS, ObjectKey(v1::CONFIGS, "c2"), *config, 1);
  EXPECT_FALSE(moved) << "a value opens only under its own key";

  // A value that does not open or parse is unusable, never a crash.
  auto wrong = DecodeValue(NewDEK(), v1::SECRETS, key, *value, 1);
  ASSERT_FALSE(wrong);
  // A wrong key and bytes that were never sealed give the same code, so callers cannot tell them
  // apart by it.
  EXPECT_EQ(CodeOf(wrong.error()), Code::kInternal);
  auto garbage = DecodeValue(dek, v1::NODES, "/qvorch/v1/nodes/x", "\xff\xff\xff", 1);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(CodeOf(garbage.error()), Code::kInternal);
}

// Protobuf stores enums as numbers, so renumbering would change the meaning of records already
// written. The order of task states counts too: the reconciler compares desired states with "<".
TEST(QvorchRecords, EnumerationValuesAndNames) {
  // Fixed values that callers rely on.
  EXPECT_EQ(v1::WORKER, 0);
  EXPECT_EQ(v1::MANAGER, 1);
  EXPECT_EQ(v1::NodeSpec::DRAIN, 2);
  EXPECT_EQ(v1::NodeStatus::READY, 2);
  EXPECT_EQ(v1::NodeStatus::DISCONNECTED, 3);
  EXPECT_EQ(v1::RestartPolicy::ON_FAILURE, 1);
  EXPECT_EQ(v1::ResourceReference::SECRET, 1);
  EXPECT_EQ(v1::ResourceReference::CONFIG, 2);
  EXPECT_EQ(v1::ORPHANED, 13);
  EXPECT_EQ(TaskStateName(v1::RUNNING), "RUNNING");
  // These are entries 1 and 6 of the name table, the last being 6, so an entry lost or inserted
  // between them would shift the second and fail here.
  EXPECT_EQ(UpdateStateName(v1::UpdateStatus::UPDATING), "updating");
  EXPECT_EQ(UpdateStateName(v1::UpdateStatus::ROLLBACK_COMPLETED), "rollback-completed");
  EXPECT_EQ(CodeName(Code::kFailedPrecondition), "FailedPrecondition");
}

}  // namespace
}  // namespace qvorch
