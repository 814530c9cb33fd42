/*
 * Tests channels, select, contexts and timers against each other, often with real threads. The
 * tests pass no state to one another, though the timer queue serves the whole process, so its size
 * is only compared with an earlier reading. Threads use their test's locals by reference and are
 * joined before those locals go away. Select tests check the number Wait() returns: the position
 * of the case that fired, from zero in the order added, with Default and Timeout counted too.
 */
#include "platform/base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/context_bundle.h"
#include "platform/base/timer.h"
#include "platform/base/waitgroup.h"

using namespace std::chrono_literals;

TEST(Chan, RendezvousHandsOverInOrder) {
  base::Chan<int> ch;
  ch = base::MakeChan<int>();
  std::thread sender([&] {
    for (int i = 0; i < 100; i++) {
      ASSERT_TRUE(ch.Send(i));
    }
    // Ends the loop below: Recv() gives nullopt once the channel is closed, where an open one
    // would keep it waiting for a 101st value.
    ch.Close();
  });
  int want = 0;
  while (auto v = ch.Recv()) {
    EXPECT_EQ(*v, want++);
  }
  EXPECT_EQ(want, 100);
  sender.join();
  EXPECT_FALSE(ch.Send(1)) << "a send on a closed channel reports failure";
  EXPECT_FALSE(ch.TrySend(1));
}

TEST(Chan, BufferedDrainsAfterClose) {
  base::Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3)) << "full";
  ch.Close();
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  // An empty result alone could also mean that nothing has been sent yet; the flag tells a closed
  // channel apart.
  bool closed = false;
  EXPECT_EQ(ch.TryRecv(&closed), std::nullopt);
  EXPECT_TRUE(closed);
}

TEST(Chan, CloseWakesBlockedSendersAndReceivers) {
  base::Chan<int> ch;
  std::atomic<int> woke{0};
  std::thread r([&] {
    EXPECT_EQ(ch.Recv(), std::nullopt);
    woke++;
  });
  // With no buffer and no receiver, a send has nowhere to put its value and blocks until the
  // close.
  base::Chan<int> full(0);
  std::thread s([&] {
    EXPECT_FALSE(full.Send(1));
    woke++;
  });
  // Gives both threads time to block. The checks hold even if one is late, since a closed channel
  // gives the same results to a call that starts afterwards.
  std::this_thread::sleep_for(20ms);
  ch.Close();
  full.Close();
  r.join();
  s.join();
  EXPECT_EQ(woke, 2);
}

TEST(RingChan, DropsOldest) {
  base::RingChan<int> ring(1);
  // With room for one value, 2 pushes out 1 and 3 pushes out 2; no send blocks or fails.
  EXPECT_TRUE(ring.Send(1));
  EXPECT_TRUE(ring.Send(2));
  EXPECT_TRUE(ring.Send(3));
  EXPECT_EQ(ring.Recv(), 3);
  EXPECT_EQ(ring.Len(), 0u);
}

TEST(Select, TimeoutDefaultAndReadyCase) {
  base::Chan<int> a;
  base::Chan<int> b(1);
  int fired = base::Select().Recv(a, [](auto) {}).Default([] {}).Wait();
  EXPECT_EQ(fired, 1);
  // Taken before the select starts its time-out, so the measured span can't come out shorter than
  // 30ms.
  auto start = std::chrono::steady_clock::now();
  fired = base::Select().Recv(a, [](auto) {}).Timeout(30ms, [] {}).Wait();
  EXPECT_EQ(fired, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  // The buffer holds the value without a receiver, so b's case is ready while a's is not.
  b.TrySend(7);
  int got = 0;
  fired =
      base::Select().Recv(a, [](auto) {}).Recv(b, [&](std::optional<int> v) { got = *v; }).Wait();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(got, 7);
  auto nil = base::Chan<int>::NilChan();
  fired = base::Select().Recv(nil, [](auto) {}).Send(nil, 1, [](bool) {}).Default([] {}).Wait();
  EXPECT_EQ(fired, 2) << "nil channels are never ready";
}

// Many senders and receivers selecting over several channels: every value arrives exactly once.
TEST(Select, StressEveryValueOnce) {
  constexpr int kSenders = 4, kReceivers = 4, kPerSender = 2000;
  // Two channels hand over directly and one has a buffer, so the selects meet both kinds at once.
  std::vector<base::Chan<int>> chans{base::Chan<int>(0), base::Chan<int>(0), base::Chan<int>(3)};
  base::Chan<base::Unit> stop;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; s++) {
    threads.emplace_back([&, s] {
      for (int i = 1; i <= kPerSender; i++) {
        // Sender 0 sends 1 to 2000 and sender 3 sends 6001 to 8000: together each number from 1 to
        // 8000 once.
        int v = s * kPerSender + i;
        bool sent = false;
        while (!sent) {
          base::Select()
              .Send(chans[0], v, [&](bool ok) { sent = ok; })
              .Send(chans[1], v, [&](bool ok) { sent = ok; })
              .Send(chans[2], v, [&](bool ok) { sent = ok; })
              .Wait();
        }
      }
    });
  }
  std::vector<std::thread> receivers;
  for (int r = 0; r < kReceivers; r++) {
    receivers.emplace_back([&] {
      bool done = false;
      while (!done) {
        auto take = [&](std::optional<int> v) {
          if (v) {
            sum += *v;
            count++;
          }
        };
        base::Select()
            .Recv(chans[0], take)
            .Recv(chans[1], take)
            .Recv(chans[2], take)
            .Recv(stop, [&](auto) { done = true; })
            .Wait();
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  // Joined senders don't mean received values: up to three may still sit in the buffered channel.
  // Closing stop now would let the receivers choose that case and leave them there.
  while (count.load() < kSenders * kPerSender) {
    std::this_thread::sleep_for(1ms);
  }
  stop.Close();
  for (auto& t : receivers) {
    t.join();
  }
  long n = kSenders * kPerSender;
  EXPECT_EQ(count.load(), n);
  // The sum is 8000 * 8001 / 2 = 32004000. It catches one value lost and another doubled, which
  // the count alone would miss.
  EXPECT_EQ(sum.load(), n * (n + 1) / 2);
}

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = base::WithCancel(base::Background());
  auto [child, childCancel] = base::WithCancel(parent);
  std::atomic<int> calls{0};
  // The registration has to be kept in a variable: its destructor stops the callback.
  auto reg = child.OnDone([&] { calls++; });
  EXPECT_FALSE(child.Err());
  cancel();
  EXPECT_EQ(child.Err()->Message(), "context canceled");
  EXPECT_TRUE(child.Err()->Is(base::ErrCanceled));
  // No waiting is needed: cancel() runs the parent's callbacks on this thread, one of them ends
  // the child, and that runs the child's callback before cancel() returns.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(child.Done().Recv(), std::nullopt) << "Done is closed";
  // Registering on an ended context runs at once.
  auto late = child.OnDone([&] { calls++; });
  EXPECT_EQ(calls, 2);
  // Ending a node that has already ended returns early, so neither call runs a callback again.
  childCancel();
  cancel();
  EXPECT_EQ(calls, 2);
}

TEST(Context, DeadlineAndValues) {
  static const base::ContextKey<std::string> kName("name");
  auto valued = base::WithValue(base::Background(), kName, std::string("x"));
  auto [ctx, cancel] = base::WithTimeout(valued, 20ms);
  ASSERT_NE(ctx.Value(kName), nullptr);
  EXPECT_EQ(*ctx.Value(kName), "x");
  EXPECT_TRUE(ctx.Deadline().has_value());
  EXPECT_TRUE(ctx.WaitFor(2s));
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err()->Timeout());
  // A later deadline than the parent's keeps the parent's.
  auto [inner, innerCancel] = base::WithTimeout(ctx, 1h);
  // The parent's earlier deadline makes this a plain cancel child. Its parent has already ended,
  // so it ends while being made and takes over the parent's error.
  EXPECT_EQ(inner.Err()->Message(), "context deadline exceeded");
  cancel();
  innerCancel();
}

// A bundle's values are found under their own keys, below and above other values, and live as
// long as a context that carries them; a value put nearer the leaf under the same key wins.
TEST(Context, BundleValuesAreFoundUnderTheirOwnKeys) {
  // Keys are told apart by address, not by type or name, so the two int keys don't clash.
  static const base::ContextKey<int> kNumber("number");
  static const base::ContextKey<std::string> kName("name");
  static const base::ContextKey<int> kOther("other");
  struct Pair final : base::ContextBundle {
    Pair(int n, std::string s) : number(n), name(std::move(s)) {
      Put(kNumber, number);
      Put(kName, name);
    }
    int number;
    std::string name;
  };
  auto [own, canceler] = base::WithCanceler(base::Background());
  base::Context ctx = base::WithValue(
      base::WithBundle(base::WithValue(own, kOther, 7), std::make_shared<Pair>(3, "x")), kOther, 8);
  // Unobserved() below expects two holders of the cancel node: the value node next to it and the
  // canceler. This handle would be a third.
  own = base::Context();
  ASSERT_NE(ctx.Value(kNumber), nullptr);
  EXPECT_EQ(*ctx.Value(kNumber), 3);
  EXPECT_EQ(*ctx.Value(kName), "x");
  // The lookup walks from the leaf towards the root, so it meets 8 before the bundle and the 7
  // beneath it.
  EXPECT_EQ(*ctx.Value(kOther), 8);
  // Has to come before shadowed is made, which holds ctx's node as its parent and would count as
  // an observer.
  EXPECT_TRUE(canceler.Unobserved(ctx));
  base::Context shadowed = base::WithValue(ctx, kNumber, 4);
  EXPECT_EQ(*shadowed.Value(kNumber), 4);
  EXPECT_EQ(*shadowed.Value(kName), "x");
  EXPECT_EQ(base::Background().Value(kName), nullptr);
}

TEST(Context, StoppedRegistrationNeverRuns) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  bool ran = false;
  auto reg = ctx.OnDone([&] { ran = true; });
  EXPECT_TRUE(reg.Stop());
  cancel();
  EXPECT_FALSE(ran);
}

// Once Stop() is back the callback is done with what it uses: a Stop() that comes while it runs
// on the ending thread waits for it, and one that comes before its turn keeps it from running.
TEST(Context, StopWaitsForARunningCallback) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<bool> entered{false};
  std::atomic<bool> go{false};
  std::atomic<bool> finished{false};
  auto reg = ctx.OnDone([&] {
    entered = true;
    entered.notify_all();
    go.wait(false);
    finished = true;
  });
  // cancel() runs the callback on this thread and so doesn't return until go is set.
  std::thread ender([cancel = cancel] { cancel(); });
  // Makes sure the callback is running; an earlier Stop() would simply remove it and return true.
  entered.wait(false);
  // Lets the callback go on after a while: a Stop() that did not wait would be back before.
  std::thread opener([&] {
    std::this_thread::sleep_for(20ms);
    go = true;
    go.notify_all();
  });
  EXPECT_FALSE(reg.Stop()) << "it was running";
  EXPECT_TRUE(finished);
  ender.join();
  opener.join();
}

TEST(Context, CallbacksStopRegistrationsOfTheirNode) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Both are declared ahead of the callbacks, which reach them by reference and need them filled
  // in before cancel().
  base::ContextRegistration own;
  base::ContextRegistration later;
  bool laterRan = false;
  bool stoppedLater = false;
  auto first = ctx.OnDone([&] {
    // Waiting here would never end, as the callback would wait for itself; Stop() compares thread
    // ids and returns false instead.
    EXPECT_FALSE(own.Stop()) << "its own registration: it is running, on this thread";
    stoppedLater = later.Stop();
  });
  own = std::move(first);
  // Callbacks run in the order they were registered, so the first one gets to stop this one before
  // its turn.
  later = ctx.OnDone([&] { laterRan = true; });
  cancel();
  EXPECT_TRUE(stoppedLater) << "the node had ended, but the callback had not run yet";
  EXPECT_FALSE(laterRan);
}

// A canceler's context is unobserved only while its owner's handle is the one thing that holds
// it: any other handle, child, channel or registration, or its end, could tell it was reused.
TEST(Context, CancelerTellsWhetherAnyoneCouldObserveItsContext) {
  static const base::ContextKey<int> kKey("key");
  using Hold =
      std::function<std::shared_ptr<void>(const base::Context& top, const base::Context& own)>;
  // hold adds one more holder to the context and returns it as a shared_ptr<void>, so that the
  // loop can drop each kind in the same way.
  struct Case {
    const char* name;
    Hold hold;
    bool unobservedOnceDropped;
  };
  const Case cases[] = {
      {"a copy", [](auto& top, auto&) { return std::make_shared<base::Context>(top); }, true},
      {"a copy under the values",
       [](auto&, auto& own) { return std::make_shared<base::Context>(own); }, true},
      {"a value child",
       [](auto& top, auto&) {
         return std::make_shared<base::Context>(base::WithValue(top, kKey, 2));
       },
       true},
      {"a cancel child, not cancelled",
       [](auto& top, auto&) {
         auto child =
             std::make_shared<std::pair<base::Context, base::CancelFunc>>(base::WithCancel(top));
         // Leaves the cancel function as the only holder of the child's node. Dropping it destroys
         // the node, which takes its registration off the parent without any cancel.
         child->first = base::Context();
         return child;
       },
       true},
      {"a registration",
       [](auto& top, auto&) {
         return std::make_shared<base::ContextRegistration>(top.OnDone([] {}));
       },
       true},
      // Its channel stays made: who took it may still wait on it.
      {"its channel",
       [](auto& top, auto&) { return std::make_shared<base::Chan<base::Unit>>(top.Done()); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [own, canceler] = base::WithCanceler(base::Background());
    base::Context top = base::WithValue(base::WithValue(own, kKey, 0), kKey, 1);
    std::shared_ptr<void> held = c.hold(top, own);
    // Only now, since hold may copy it; kept longer, it would make the answer false in each case.
    own = base::Context();
    EXPECT_FALSE(canceler.Unobserved(top));
    held.reset();
    EXPECT_EQ(canceler.Unobserved(top), c.unobservedOnceDropped);
  }
  auto [ctx, canceler] = base::WithCanceler(base::Background());
  EXPECT_TRUE(canceler.Unobserved(ctx));
  base::Context valued = base::WithValue(ctx, kKey, 1);
  EXPECT_FALSE(canceler.Unobserved(ctx)) << "its value child holds it";
  EXPECT_FALSE(canceler.Unobserved(valued)) << "ctx holds it";
  valued = base::Context();
  EXPECT_FALSE(canceler.Unobserved(base::WithValue(base::Background(), kKey, 1)));
  auto [other, cancelOther] = base::WithCancel(ctx);
  EXPECT_FALSE(canceler.Unobserved(other)) << "a cancel node between them";
  cancelOther();
  other = base::Context();
  EXPECT_FALSE(canceler.Unobserved(ctx)) << "the cancelled child still holds it";
  // The function holds the child's node, and that node holds ctx as its parent; clearing it
  // releases both.
  cancelOther = nullptr;
  EXPECT_TRUE(canceler.Unobserved(ctx));
  canceler.Cancel();
  EXPECT_TRUE(ctx.Err()->Is(base::ErrCanceled));
  EXPECT_FALSE(canceler.Unobserved(ctx)) << "it ended";
  EXPECT_FALSE(base::Canceler().Unobserved(ctx));
}

TEST(Timer, TimerTickerAndAfter) {
  base::Timer t(10ms);
  EXPECT_TRUE(t.C().RecvFor(2s).has_value());
  base::Timer stopped(1h);
  EXPECT_TRUE(stopped.Stop());
  base::Ticker ticker(5ms);
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(ticker.C().RecvFor(2s).has_value());
  }
  ticker.Stop();
  EXPECT_TRUE(base::After(1ms).RecvFor(2s).has_value());
  base::WaitGroup wg;
  // Counted before the threads start, so that WaitFor() can't find a zero count before they have
  // run.
  wg.Add(2);
  std::thread a([&] { wg.Done(); });
  std::thread b([&] { wg.Done(); });
  EXPECT_TRUE(wg.WaitFor(2s));
  a.join();
  b.join();
}

// Go's select never pairs a case with another case of the same select.
TEST(Select, NeverCommunicatesWithItself) {
  base::Chan<int> ch;
  int fired = base::Select()
                  .Recv(ch, [](std::optional<int>) {})
                  .Send(ch, 1, [](bool) {})
                  .Timeout(20ms, [] {})
                  .Wait();
  EXPECT_EQ(fired, 2) << "only the time-out can fire";
  std::optional<int> got;
  std::thread receiver([&] { got = ch.Recv(); });
  // The select's own receive is no partner for its send, so only the other thread can take the 7.
  fired = base::Select().Recv(ch, [](std::optional<int>) {}).Send(ch, 7, [](bool) {}).Wait();
  receiver.join();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(got, 7);
}

// Stopped timers with long delays do not pile up in the timer queue until they are due.
TEST(Timer, StoppedTimersLeaveTheQueue) {
  size_t before = base::timer_internal::QueuedTimers();
  for (int i = 0; i < 5000; i++) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 1h);
    // Ending the context stops its timer, which would otherwise stay queued for an hour.
    cancel();
  }
  base::Timer wake(1ms);  // the timer thread wakes up and sweeps
  EXPECT_TRUE(wake.C().RecvFor(5s).has_value());
  // Polls for about 100ms at least, as the sweep runs on another thread. Fewer than half of the
  // 5000 stopped timers may remain.
  for (int i = 0; i < 100 && base::timer_internal::QueuedTimers() > before + 2500; i++) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LT(base::timer_internal::QueuedTimers(), before + 2500);
}

// Parents cancelled while children are made, waited on and cancelled on other threads: every
// child ends, every callback runs once.
TEST(Context, StressCancelAcrossThreads) {
  constexpr int kRounds = 60, kChildren = 8;
  std::atomic<int> callbacks{0};
  for (int round = 0; round < kRounds; round++) {
    auto [parent, cancelParent] = base::WithCancel(base::Background());
    std::vector<std::thread> threads;
    // Sized up front, so that each thread writes its own element and the vector never moves. The
    // registrations outlive the threads' locals, which keeps the callbacks registered.
    std::vector<base::ContextRegistration> regs(kChildren);
    for (int i = 0; i < kChildren; i++) {
      threads.emplace_back([&, i, parent] {
        auto [child, cancelChild] =
            i % 2 == 0 ? base::WithCancel(parent) : base::WithTimeout(parent, 1h);
        // If the child has already ended, the callback runs right here and the registration stays
        // empty; it still counts once.
        regs[i] = child.OnDone([&] { callbacks++; });
        if (i % 3 == 0) {
          cancelChild();
        }
        base::Select().Recv(child.Done(), [](auto) {}).Wait();
        EXPECT_TRUE(child.Err().has_value());
        cancelChild();
      });
    }
    // Doesn't wait for the threads, so the cancel may come before, while or after a child is made.
    cancelParent();
    for (auto& t : threads) {
      t.join();
    }
  }
  EXPECT_EQ(callbacks.load(), kRounds * kChildren);
}
