// Assignment sets split for the link and joined again, and the bound on a link's queue.
#include "platform/orchestrator/assignments.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

namespace qvorch {
namespace {

// Each index adds a task, a config and a removal, so a split has to cross the kinds of item.
// `payload` pads only the tasks.
v1::Assignments Set(int tasks, size_t payload) {
  v1::Assignments a;
  a.set_generation(7);
  a.set_full(true);
  for (int i = 0; i < tasks; i++) {
    auto* t = a.add_tasks();
    t->mutable_meta()->set_id("task-" + std::to_string(i));
    t->set_node_id(std::string(payload, 'n'));
    auto* c = a.add_configs();
    c->mutable_meta()->set_id("config-" + std::to_string(i));
    a.add_remove_tasks("gone-" + std::to_string(i));
  }
  return a;
}

TEST(QvorchAssignments, SplitsPastTheSizeAndJoinsToTheSameSet) {
  struct Case {
    int tasks;
    size_t payload;
    size_t max;
    size_t minParts;
  };
  // The first set fits in one message. The second holds some 200,000 bytes of tasks, which at
  // 16,384 a part needs at least 12. In the third each task alone is over the limit, so the four
  // cannot share parts.
  for (const Case& c :
       {Case{3, 10, 1 << 20, 1}, Case{200, 1000, 16 << 10, 12}, Case{4, 50000, 16 << 10, 4}}) {
    const v1::Assignments whole = Set(c.tasks, c.payload);
    auto parts = SplitAssignments(whole, c.max);
    ASSERT_GE(parts.size(), c.minParts) << c.tasks;
    AssignmentsJoiner joiner;
    std::optional<v1::Assignments> joined;
    for (size_t i = 0; i < parts.size(); i++) {
      EXPECT_EQ(parts[i].more(), i + 1 < parts.size());
      EXPECT_EQ(parts[i].generation(), 7);
      EXPECT_TRUE(parts[i].full());
      // A part is over the size only when it holds a single item larger than that.
      if (parts[i].ByteSizeLong() > c.max) {
        EXPECT_EQ(parts[i].tasks_size() + parts[i].configs_size() + parts[i].remove_tasks_size(),
                  1);
      }
      joined = joiner.Take(parts[i]);
      EXPECT_EQ(joined.has_value(), i + 1 == parts.size());
    }
    ASSERT_TRUE(joined);
    // Repeated fields are compared in order, so splitting and joining must also preserve the order
    // of the items.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*joined, whole)) << c.tasks;
  }
}

TEST(QvorchAssignments, AnUnfinishedSetGivesWayToANewOne) {
  auto first = SplitAssignments(Set(50, 1000), 8 << 10);
  ASSERT_GT(first.size(), 1u);
  AssignmentsJoiner joiner;
  EXPECT_FALSE(joiner.Take(first[0]));
  // Generation 8 against the pending 7 makes the joiner drop what it held, and without `more` this
  // set comes out at once. The single task below shows that nothing of the older set was merged
  // in.
  v1::Assignments next = Set(1, 10);
  next.set_generation(8);
  auto out = joiner.Take(next);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->tasks_size(), 1);
}

TEST(QvorchAssignments, TheLinkQueueRefusesPastItsBound) {
  v1::LinkResponse r;
  *r.mutable_assignments() = Set(10, 1000);
  const size_t n = r.ByteSizeLong();
  // Room for exactly three: the third push reaches the bound without passing it and is accepted,
  // and the fourth is refused until Pop frees `n` bytes.
  LinkQueue q(3 * n);
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(q.Push(r));
  }
  EXPECT_FALSE(q.Push(r));
  EXPECT_EQ(q.Bytes(), 3 * n);
  ASSERT_TRUE(q.Pop());
  EXPECT_TRUE(q.Push(r));
  // One message larger than the bound still goes when nothing waits before it.
  LinkQueue small(1);
  EXPECT_TRUE(small.Push(r));
  EXPECT_FALSE(small.Push(r));
}

}  // namespace
}  // namespace qvorch
