/*
 * Exercises the pool with real threads: a panic that ends only its own routine, Stop waiting for
 * slow routines, restarts with new channels and contexts, and registration during a stop. The
 * tests synchronise through channels, a wait group and timed receives, so most failures show up as
 * a timeout and not as a hang. Results are read after Stop has returned, when the routines that
 * write them have ended.
 */
#include "korvane/safe/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "korvane/log/log.h"
#include "platform/base/waitgroup.h"

namespace safe = korvane::safe;
using namespace std::chrono_literals;

namespace {

// At global scope the alias would collide with the C library's log().
namespace log = korvane::log;

// Kept out of line so that it has a stack frame of its own, whose name the first test looks for.
[[gnu::noinline]] void PanickingRoutine() { throw base::Panic("routine broke"); }

}  // namespace

TEST(Pool, PanicIsLoggedWithItsStackAndThePoolKeepsRunning) {
  auto out = logging::CaptureStandardLogger(logging::Level::kInfo);
  auto pool = safe::NewPool(base::Background());
  std::atomic<bool> survivorStopped{false};
  pool->Go([&](base::Chan<bool> stop) {
    stop.Recv();
    survivorStopped = true;
  });
  pool->Go([](base::Chan<bool>) { PanickingRoutine(); });
  // The stack is logged after the panic value, so once "Stack: " appears the error line is in the
  // output as well.
  ASSERT_TRUE(out->WaitFor(
      [](const std::string& s) { return s.find("Stack: ") != std::string::npos; }, 5s));
  std::string text = out->Contents();
  EXPECT_NE(text.find("level=error msg=\"Error in background routine: routine broke\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("PanickingRoutine"), std::string::npos) << "the stack names the routine";
  // The pool still takes routines, and Stop does not wait for the one that panicked.
  base::Chan<int> ran(1);
  pool->GoCtx([ran](base::Context ctx) {
    ran.TrySend(1);
    ctx.Wait();
  });
  EXPECT_EQ(ran.RecvFor(5s), 1);
  // Returns even though one routine panicked: RunProtected swallowed the exception, so that thread
  // still reached Done().
  pool->Stop();
  EXPECT_TRUE(survivorStopped);
}

TEST(Pool, StopCancelsContextRoutinesAndWaitsForThem) {
  auto pool = safe::NewPool(base::Background());
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; i++) {
    pool->GoCtx([&](base::Context ctx) {
      ctx.Wait();
      EXPECT_EQ(ctx.Err()->Message(), "context canceled");
      // Without the pause the routines might finish in time by luck, even if Stop did not wait.
      std::this_thread::sleep_for(20ms);  // slow to wind down: Stop must wait
      finished++;
    });
  }
  pool->Stop();
  EXPECT_EQ(finished, 3);
  EXPECT_FALSE(pool->Ctx().Err()) << "Stop leaves the base context alone";
  // Derived after Stop and before Cleanup, so its error can only come from the base context being
  // cancelled.
  auto derived = base::WithCancel(pool->Ctx());
  pool->Cleanup();
  EXPECT_TRUE(derived.first.Err()) << "Cleanup ends contexts derived from Ctx()";
  derived.second();
}

TEST(Pool, EachStartRunsEveryRoutineOnceWithAFreshStopChannel) {
  auto pool = safe::NewPool(base::Background());
  std::mutex mutex;
  std::vector<std::vector<base::Chan<bool>>> seen(3);
  base::WaitGroup started;
  auto routine = [&](int index) {
    return [&, index](base::Chan<bool> stop) {
      EXPECT_FALSE(stop.Closed());
      EXPECT_EQ(stop.Len(), 0u);
      {
        std::lock_guard lock(mutex);
        seen[index].push_back(stop);
      }
      started.Done();
      EXPECT_EQ(stop.Recv(), true);
    };
  };
  // Added before the launches, because each routine calls Done() as soon as it has recorded its
  // channel.
  started.Add(3);
  for (int i = 0; i < 3; i++) {
    pool->Go(routine(i));
  }
  // The first run comes from Go, the second and third from Start, so after run n each list holds n
  // channels. In run 2, for example, channels[1] is compared with channels[0].
  for (int run = 1; run <= 3; run++) {
    ASSERT_TRUE(started.WaitFor(5s));
    pool->Stop();
    std::lock_guard lock(mutex);
    for (const auto& channels : seen) {
      ASSERT_EQ(channels.size(), static_cast<size_t>(run));
      for (const auto& ch : channels) {
        EXPECT_TRUE(ch.Closed());
      }
      if (run > 1) {
        EXPECT_FALSE(channels[run - 1] == channels[run - 2]) << "a new channel per start";
      }
    }
    if (run < 3) {
      started.Add(3);
      // The routines launched by Start take this mutex to record their channels. It is locked
      // again afterwards because the guard still unlocks it at the end of the iteration.
      mutex.unlock();
      pool->Start();
      mutex.lock();
    }
  }
}

TEST(Pool, AddGoCtxWaitsForStartAndGetsAFreshContextEachTime) {
  auto pool = safe::NewPool(base::Background());
  // Buffered, so a routine can leave its context here before the test is ready to receive it.
  base::Chan<base::Context> contexts(4);
  pool->AddGoCtx([contexts](base::Context ctx) {
    contexts.TrySend(ctx);
    ctx.Wait();
  });
  EXPECT_EQ(contexts.RecvFor(50ms), std::nullopt) << "nothing runs before Start";
  pool->Start();
  auto first = contexts.RecvFor(5s);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->Err());
  pool->Stop();
  EXPECT_TRUE(first->Err());
  pool->Start();
  auto second = contexts.RecvFor(5s);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->Err()) << "a new, live context";
  pool->Cleanup();
}

// A routine that registers another while the pool stops does not deadlock Stop: the late
// routine starts already told to stop and is waited for.
TEST(Pool, RegisteringWhileStoppingNeverBlocksStop) {
  auto pool = safe::NewPool(base::Background());
  std::atomic<bool> lateSawStop{false};
  std::atomic<bool> lateCtxEnded{false};
  pool->Go([&](base::Chan<bool> stop) {
    stop.Recv();
    std::this_thread::sleep_for(10ms);  // Stop is waiting now
    // stopping_ was set before the signal that woke this routine, so Go fills the late channel
    // before launching. This routine is still counted while it registers the others, so the wait
    // group cannot reach zero in between.
    pool->Go([&](base::Chan<bool> late) { lateSawStop = late.RecvFor(5s) == true; });
    pool->GoCtx([&](base::Context ctx) { lateCtxEnded = ctx.Err().has_value(); });
  });
  pool->Stop();
  EXPECT_TRUE(lateSawStop);
  EXPECT_TRUE(lateCtxEnded);
}
