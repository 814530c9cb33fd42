/*
 * Checks that Safe swaps whole snapshots, with one writer against several readers, and that the
 * panic guards report through the right path. The guard tests capture the standard logger to tell
 * a custom recover function, which logs nothing, from the default one. Panics on other threads are
 * awaited through a channel or the captured output.
 */
#include "korvane/safe/safe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "korvane/log/log.h"
#include "korvane/safe/routine.h"
#include "platform/base/chan.h"

namespace safe = korvane::safe;
using namespace std::chrono_literals;

namespace {

// At global scope the alias would collide with the C library's log().
namespace log = korvane::log;

// A snapshot whose parts must always be seen together.
struct Pair {
  // The writer gives a, b and m["v"] the same number, so a difference between them would mean that
  // a reader saw parts of two snapshots.
  int64_t a;
  int64_t b;
  std::map<std::string, int64_t> m;
};

}  // namespace

TEST(Safe, EmptyUntilTheFirstSet) {
  safe::Safe<std::map<std::string, int>> certs;
  EXPECT_EQ(certs.Get(), nullptr);
  certs.Set({{"a", 1}});
  ASSERT_NE(certs.Get(), nullptr);
  EXPECT_EQ(certs.Get()->at("a"), 1);
  // Set swaps the pointer and leaves the old map alone, so this one still holds only "a" after the
  // next Set.
  auto held = certs.Get();
  certs.Set({{"b", 2}});
  EXPECT_EQ(held->count("b"), 0u) << "a reader keeps the snapshot it took";
  auto s = safe::New(std::string("x"));
  EXPECT_EQ(*s.Get(), "x");
}

TEST(Safe, ConcurrentReadersSeeEverySwapWhole) {
  safe::Safe<Pair> holder(Pair{0, 0, {{"v", 0}}});
  std::atomic<bool> done{false};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; r++) {
    readers.emplace_back([&] {
      // Each reader keeps its own last value. The writer only counts upwards, so a smaller number
      // would be an older snapshot.
      int64_t last = 0;
      while (!done.load()) {
        auto p = holder.Get();
        ASSERT_EQ(p->a, p->b);
        ASSERT_EQ(p->m.at("v"), p->a);
        ASSERT_GE(p->a, last) << "never an older snapshot after a newer one";
        last = p->a;
        reads++;
      }
    });
  }
  for (int64_t i = 1; i <= 2000; i++) {
    holder.Set(Pair{i, i, {{"v", i}}});
  }
  // The writer may finish its 2000 swaps before the readers get going. Waiting for 1000 reads
  // ensures that the checks have run before done ends the loops.
  while (reads.load() < 1000) {
    std::this_thread::yield();
  }
  done = true;
  for (auto& t : readers) {
    t.join();
  }
  EXPECT_EQ(holder.Get()->a, 2000);
}

TEST(GoWithRecover, OnlyTheCustomRecoverSeesThePanic) {
  auto out = logging::CaptureStandardLogger(logging::Level::kInfo);
  // The recover function runs on a detached thread and holds its own copy of the channel handle.
  // Capacity 1 lets it leave the value without a waiting receiver.
  base::Chan<std::string> recovered(1);
  safe::GoWithRecover([] { throw base::Panic("custom"); },
                      [recovered](const base::Panic& p) { recovered.TrySend(p.Value()); });
  EXPECT_EQ(recovered.RecvFor(5s), "custom");
  // Other exceptions count as panics too.
  safe::GoWithRecover([] { throw std::runtime_error("runtime"); },
                      [recovered](const base::Panic& p) { recovered.TrySend(p.Value()); });
  EXPECT_EQ(recovered.RecvFor(5s), "runtime");
  EXPECT_EQ(out->Contents(), "") << "no default lines with a custom recover";

  safe::Go([] { throw base::Panic("default"); });
  EXPECT_TRUE(out->WaitFor(
      [](const std::string& s) { return s.find("Stack: ") != std::string::npos; }, 5s));
  EXPECT_NE(out->Contents().find("level=error msg=\"Error in background routine: default\""),
            std::string::npos)
      << out->Contents();
}

TEST(OperationWithRecover, PanicsBecomeErrors) {
  auto out = logging::CaptureStandardLogger(logging::Level::kInfo);
  auto panics = safe::OperationWithRecover([]() -> base::Status { throw base::Panic("oops"); });
  auto st = panics();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "panic in operation: oops");
  // No wait is needed here: the operation runs on the calling thread, so both lines are logged
  // before panics() returns.
  EXPECT_NE(out->Contents().find("Error in background routine: oops"), std::string::npos);
  EXPECT_NE(out->Contents().find("Stack: "), std::string::npos);

  auto fails = safe::OperationWithRecover([]() -> base::Status { return base::ErrEOF; });
  // An error that is returned, not thrown, passes through without the "panic in operation" prefix.
  EXPECT_TRUE(fails().error().Is(base::ErrEOF)) << "the same error";
  auto succeeds = safe::OperationWithRecover([]() -> base::Status { return base::Ok(); });
  EXPECT_TRUE(succeeds());
}
