/*
 * Runs one table of cases against whatever back-end a harness opens. Register ties the cases of a
 * suite to one shared Backend; the first case to run makes the harness, opens the store and seeds
 * it, and the later ones reuse them. Cases that need a capability ask for it first and, where it
 * is missing, expect kCallNotSupported instead of the behaviour. Whatever a case writes stays
 * below a root named after it, so cases neither disturb each other nor the seeded keys. A global
 * test environment closes the store at the end.
 */
#include "platform/clients/kv/conformance/conformance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/base/chan.h"
#include "platform/base/context.h"
#include "platform/clients/kv/candidate.h"
#include "platform/testing/testing.h"

namespace clients::kv::conformance {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a delivery that must come may take.
constexpr base::Duration kDeliveryTimeout = 10s;

// One back-end's state, shared by every case of a process.
struct Backend {
  std::function<std::unique_ptr<Harness>()> factory;
  std::once_flag once;
  std::unique_ptr<Harness> harness;
  StorePtr store;
  // Why the set-up stopped, or empty when it succeeded. Each case checks it, so one failed set-up
  // fails them all with the same reason.
  std::string failure;
};

struct Env {
  Harness& h;
  Capabilities caps;
  StorePtr store;
  std::string root;  // keys a case writes stay below it
};

struct Case {
  const char* name;
  void (*run)(Env& e);
};

// A macro rather than a function, so that ASSERT_FALSE leaves the calling case and failures show
// the caller's line; it therefore fits only functions that return void. The result is bound to r_
// once, so a call with side effects, such as a Put, runs a single time.
#define EXPECT_IDENTITY(result, identity)                                                \
  do {                                                                                   \
    const auto& r_ = (result);                                                           \
    ASSERT_FALSE(r_.has_value()) << #result << " succeeded; wanted " << (identity).name; \
    EXPECT_TRUE(r_.error().Is(&(identity))) << #result << ": " << r_.error().Message();  \
  } while (0)

#define EXPECT_NOT_SUPPORTED(result) EXPECT_IDENTITY(result, kCallNotSupported)

std::vector<std::string> Keys(const std::vector<KVPair>& pairs) {
  std::vector<std::string> keys;
  for (const KVPair& p : pairs) {
    keys.push_back(p.Key);
  }
  return keys;
}

// The next delivery of a watch, failing the case when none comes in time.
template <class T>
std::optional<T> Next(const base::Chan<T>& ch) {
  bool timedOut = false;
  // A closed channel also gives an empty value but records no failure here, which is why callers
  // assert on what they get.
  auto v = ch.RecvFor(kDeliveryTimeout, &timedOut);
  EXPECT_FALSE(timedOut) << "no delivery within " << base::FormatDuration(kDeliveryTimeout);
  return v;
}

// Waits until the watch channel is closed, dropping deliveries that were still buffered.
template <class T>
bool ClosedInTime(const base::Chan<T>& ch) {
  // The deadline covers the whole drain: each receive gets just the time that is left, so a
  // channel that keeps delivering cannot stretch the wait. An empty receive counts as closure only
  // if it did not time out.
  auto deadline = Clock::now() + kDeliveryTimeout;
  while (Clock::now() < deadline) {
    bool timedOut = false;
    auto v = ch.RecvFor(deadline - Clock::now(), &timedOut);
    if (!v && !timedOut) {
      return true;
    }
  }
  return false;
}

void GetAndKeyNotFound(Env& e) {
  auto p = e.store->Get("conformance/get/key");
  ASSERT_OK(p);
  EXPECT_EQ(p->Key, "conformance/get/key");
  EXPECT_EQ(p->Value, "value");
  // Index 0 marks an absent pair in the watch cases, so a stored key must have a higher one.
  EXPECT_GT(p->LastIndex, 0u);

  // An empty value is still a value: the key must be found, not reported as missing.
  auto empty = e.store->Get("conformance/get/empty");
  ASSERT_OK(empty);
  EXPECT_EQ(empty->Value, "");

  auto missing = e.store->Get("conformance/get/missing");
  EXPECT_IDENTITY(missing, kKeyNotFound);
  EXPECT_EQ(missing.error().Message(), "Key not found in store");
  // The two errors must stay distinct, since the other cases tell them apart by Is alone.
  EXPECT_FALSE(missing.error().Is(&kCallNotSupported));

  auto exists = e.store->Exists("conformance/get/key");
  ASSERT_OK(exists);
  EXPECT_TRUE(*exists);
  auto absent = e.store->Exists("conformance/get/missing");
  ASSERT_OK(absent);
  EXPECT_FALSE(*absent);

  EXPECT_IDENTITY(e.store->List("conformance/nothing"), kKeyNotFound);
}

void ListRecursive(Env& e) {
  const std::vector<std::string> want = {"conformance/list/a", "conformance/list/b/c",
                                         "conformance/list/b/d"};
  for (std::string_view dir : {"conformance/list", "conformance/list/"}) {
    auto l = e.store->List(dir);
    ASSERT_OK(l);
    // The seed also holds "conformance/listx/e". A back-end that matched the bare prefix
    // "conformance/list" would return four keys instead of three. The comparison covers the order
    // too.
    EXPECT_EQ(Keys(*l), want) << "List(" << dir << ")";
    // EXPECT_EQ does not stop the case, so this keeps the indexing below in range after a
    // mismatch.
    if (l->size() == 3) {
      EXPECT_EQ((*l)[0].Value, "1");
      EXPECT_EQ((*l)[2].Value, "3");
      EXPECT_GT((*l)[1].LastIndex, 0u);
    }
  }
  // A key with nothing below it is no directory.
  EXPECT_IDENTITY(e.store->List("conformance/list/a"), kKeyNotFound);
}

void PutGetDelete(Env& e) {
  const std::string k = e.root + "/k";
  if (!e.caps.Write) {
    EXPECT_NOT_SUPPORTED(e.store->Put(k, "v"));
    // Both removals name seeded keys, so the refusal cannot be mistaken for a complaint about a
    // missing key.
    EXPECT_NOT_SUPPORTED(e.store->Delete("conformance/get/key"));
    EXPECT_NOT_SUPPORTED(e.store->DeleteTree("conformance/list"));
    return;
  }
  ASSERT_OK(e.store->Put(k, "v1"));
  auto first = e.store->Get(k);
  ASSERT_OK(first);
  EXPECT_EQ(first->Value, "v1");
  // The lengths are given because both strings start with a NUL byte, which would otherwise end
  // them at once. The first contains 0xff, a byte that cannot occur in UTF-8; the second ends in a
  // valid two-byte character, so a text-only back-end must carry it.
  const std::string binary =
      e.caps.BinaryValues ? std::string("\0\xff\n\"x", 5) : std::string("\0\n\"x\xc3\xa9", 6);
  ASSERT_OK(e.store->Put(k, binary));
  auto second = e.store->Get(k);
  ASSERT_OK(second);
  EXPECT_EQ(second->Value, binary);
  EXPECT_GT(second->LastIndex, first->LastIndex);
  if (!e.caps.BinaryValues) {
    EXPECT_FALSE(e.store->Put(k, "\xff\xfe")) << "bytes the back-end cannot carry";
    auto kept = e.store->Get(k);
    ASSERT_OK(kept);
    EXPECT_EQ(kept->Value, binary) << "a refused write loses nothing";
  }

  ASSERT_OK(e.store->Delete(k));
  EXPECT_IDENTITY(e.store->Get(k), kKeyNotFound);
  // Delete accepts a key that is already gone, whereas AtomicDelete answers kKeyNotFound for one.
  EXPECT_TRUE(e.store->Delete(k).has_value()) << "removing an absent key";

  // A directory marker is not listed below its own directory.
  ASSERT_OK(e.store->Put(e.root + "/tree/", "", WriteOptions{.IsDir = true}));
  ASSERT_OK(e.store->Put(e.root + "/tree/a", "1"));
  ASSERT_OK(e.store->Put(e.root + "/tree/b/c", "2"));
  // This key shares the prefix "/tree" but lies outside the directory, so List must leave it out
  // and DeleteTree must spare it.
  ASSERT_OK(e.store->Put(e.root + "/treex/d", "3"));
  auto tree = e.store->List(e.root + "/tree");
  ASSERT_OK(tree);
  EXPECT_EQ(Keys(*tree), (std::vector<std::string>{e.root + "/tree/a", e.root + "/tree/b/c"}));

  ASSERT_OK(e.store->DeleteTree(e.root + "/tree"));
  EXPECT_IDENTITY(e.store->List(e.root + "/tree"), kKeyNotFound);
  EXPECT_IDENTITY(e.store->Get(e.root + "/tree/a"), kKeyNotFound);
  EXPECT_TRUE(e.store->Get(e.root + "/treex/d").has_value()) << "a sibling with the same prefix";
  EXPECT_TRUE(e.store->DeleteTree(e.root + "/absent").has_value());
}

void PutWithTTLLapses(Env& e) {
  const std::string k = e.root + "/short";
  if (!e.caps.Write) {
    EXPECT_NOT_SUPPORTED(e.store->Put(k, "v", WriteOptions{.TTL = e.h.ShortTTL()}));
    return;
  }
  if (!e.caps.TTL) {
    EXPECT_NOT_SUPPORTED(e.store->Put(k, "v", WriteOptions{.TTL = e.h.ShortTTL()}));
    return;
  }
  // Taken before the Put, so the measured time is at least the key's real age and a slow Put
  // cannot make a proper lapse look too early.
  auto start = Clock::now();
  ASSERT_OK(e.store->Put(k, "v", WriteOptions{.TTL = e.h.ShortTTL()}));
  ASSERT_OK(e.store->Put(e.root + "/long", "stays"));
  auto p = e.store->Get(k);
  ASSERT_OK(p);
  EXPECT_EQ(p->Value, "v");

  // With the harness defaults the key has 2 s + 3 s = 5 s from the start to lapse. Polling ends
  // early on kKeyNotFound; any other error fails the case at once.
  auto deadline = start + e.h.ShortTTL() + e.h.LapseGrace();
  bool lapsed = false;
  while (Clock::now() < deadline) {
    auto r = e.store->Get(k);
    if (!r && r.error().Is(&kKeyNotFound)) {
      lapsed = true;
      break;
    }
    ASSERT_OK(r);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(lapsed) << "the key outlived its time-to-live";
  // The floor is half the time-to-live, 1 s by default, which leaves room for back-ends that round
  // or count coarsely.
  EXPECT_GE(Clock::now() - start, e.h.ShortTTL() / 2) << "the key lapsed far too early";
  EXPECT_TRUE(e.store->Get(e.root + "/long").has_value()) << "a key without time-to-live";
}

void AtomicOperations(Env& e) {
  const std::string k = e.root + "/k";
  if (!e.caps.Write) {
    EXPECT_NOT_SUPPORTED(e.store->AtomicPut(k, "v", nullptr));
    EXPECT_NOT_SUPPORTED(e.store->AtomicDelete(k, KVPair{k, "v", 1}));
    return;
  }
  // A null previous pair demands that the key does not exist yet; a given pair demands that the
  // key is unchanged since that pair was obtained.
  auto created = e.store->AtomicPut(k, "v1", nullptr);
  ASSERT_OK(created);
  EXPECT_EQ(created->Value, "v1");
  auto read = e.store->Get(k);
  ASSERT_OK(read);
  // The returned pair must carry the index that a read reports, because callers hand it to their
  // next atomic call without reading again.
  EXPECT_EQ(read->LastIndex, created->LastIndex);

  EXPECT_IDENTITY(e.store->AtomicPut(k, "x", nullptr), kKeyExists);
  auto updated = e.store->AtomicPut(k, "v2", &*created);
  ASSERT_OK(updated);
  EXPECT_GT(updated->LastIndex, created->LastIndex);
  // The pair from the creation is stale after the update to "v2", so both this write and the
  // delete below must be refused and leave the key alone.
  EXPECT_IDENTITY(e.store->AtomicPut(k, "v3", &*created), kKeyModified);
  auto kept = e.store->Get(k);
  ASSERT_OK(kept);
  EXPECT_EQ(kept->Value, "v2");

  EXPECT_IDENTITY(e.store->AtomicDelete(k, *created), kKeyModified);
  ASSERT_OK(e.store->AtomicDelete(k, *updated));
  EXPECT_IDENTITY(e.store->Get(k), kKeyNotFound);
  // Once the key is gone, an old pair yields kKeyNotFound rather than kKeyModified, for the delete
  // and the put alike.
  EXPECT_IDENTITY(e.store->AtomicDelete(k, *updated), kKeyNotFound);
  EXPECT_IDENTITY(e.store->AtomicPut(k, "v4", &*updated), kKeyNotFound);
}

void WatchDeliversAtOnceAndOnChange(Env& e) {
  const std::string k = e.root + "/k";
  if (!e.caps.Watch) {
    EXPECT_NOT_SUPPORTED(e.store->Watch("conformance/get/key", base::Background()));
    return;
  }
  ASSERT_OK(e.store->Put(k, "v1"));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto ch = e.store->Watch(k, ctx);
  ASSERT_OK(ch);
  auto first = Next(*ch);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Value, "v1");
  EXPECT_EQ(first->Key, k);

  // Each change waits for its delivery before the next one is made, so the case does not depend on
  // whether a back-end merges quick changes.
  ASSERT_OK(e.store->Put(k, "v2"));
  auto second = Next(*ch);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Value, "v2");
  EXPECT_GT(second->LastIndex, first->LastIndex);

  ASSERT_OK(e.store->Delete(k));
  auto removed = Next(*ch);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->LastIndex, 0u) << "a removed key comes as an absent pair";
  EXPECT_EQ(removed->Value, "");

  // The same watch must outlive the removal and report the key when it comes back.
  ASSERT_OK(e.store->Put(k, "v3"));
  auto again = Next(*ch);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Value, "v3");

  cancel();
  EXPECT_TRUE(ClosedInTime(*ch)) << "the watch outlived its stop signal";

  // A key that does not exist yet is delivered at once as absent.
  auto [ctx2, cancel2] = base::WithCancel(base::Background());
  auto absent = e.store->Watch(e.root + "/later", ctx2);
  ASSERT_OK(absent);
  auto none = Next(*absent);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->LastIndex, 0u);
  ASSERT_OK(e.store->Put(e.root + "/later", "here"));
  auto created = Next(*absent);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->Value, "here");
  cancel2();
  EXPECT_TRUE(ClosedInTime(*absent));
}

void WatchTreeDeliversAtOnceAndOnChange(Env& e) {
  const std::string dir = e.root + "/dir";
  if (!e.caps.Watch) {
    EXPECT_NOT_SUPPORTED(e.store->WatchTree("conformance/list", base::Background()));
    return;
  }
  // The watch starts before anything exists below the directory. List would answer kKeyNotFound
  // here, but a tree watch must deliver an empty list.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto ch = e.store->WatchTree(dir, ctx);
  ASSERT_OK(ch);
  auto first = Next(*ch);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty()) << "nothing below the directory yet";

  ASSERT_OK(e.store->Put(dir + "/a", "1"));
  auto one = Next(*ch);
  ASSERT_TRUE(one);
  EXPECT_EQ(Keys(*one), (std::vector<std::string>{dir + "/a"}));

  ASSERT_OK(e.store->Put(dir + "/b/c", "2"));
  auto two = Next(*ch);
  ASSERT_TRUE(two);
  // A delivery is the full listing, not the difference, so the key written earlier appears again.
  EXPECT_EQ(Keys(*two), (std::vector<std::string>{dir + "/a", dir + "/b/c"}));

  // A key beside the directory changes nothing below it: the next delivery is the removal.
  ASSERT_OK(e.store->Put(e.root + "/dirx/z", "3"));
  ASSERT_OK(e.store->Put(dir + "/b/c", "changed"));
  // The write to "dirx/z" must cause no delivery of its own: one sent before the second write
  // would still hold "2" for "b/c" and fail the check on "changed".
  auto changed = Next(*ch);
  ASSERT_TRUE(changed);
  ASSERT_EQ(changed->size(), 2u);
  EXPECT_EQ((*changed)[1].Value, "changed");

  ASSERT_OK(e.store->Delete(dir + "/a"));
  auto removed = Next(*ch);
  ASSERT_TRUE(removed);
  EXPECT_EQ(Keys(*removed), (std::vector<std::string>{dir + "/b/c"}));

  cancel();
  EXPECT_TRUE(ClosedInTime(*ch));
}

void LockHeldRenewedAndLostOnTTL(Env& e) {
  const std::string key = e.root + "/lock";
  if (!e.caps.Lock) {
    EXPECT_NOT_SUPPORTED(e.store->NewLock(key, LockOptions{.Value = "one"}));
    return;
  }
  // The rival works through a second store, so exclusion is tested between two clients of the
  // back-end and not just within one.
  auto other = e.h.Open();
  ASSERT_OK(other);
  const base::Duration ttl = e.h.ShortTTL();

  // Cancelling this context ends the renewal without unlocking, which imitates a holder that has
  // stalled while its lock is still in place.
  auto [renew, stopRenewing] = base::WithCancel(base::Background());
  auto first = e.store->NewLock(key, LockOptions{.Value = "one", .TTL = ttl, .RenewLock = renew});
  ASSERT_OK(first);
  auto lost1 = (*first)->Lock(base::Background());
  ASSERT_OK(lost1);
  auto held = e.store->Get(key);
  ASSERT_OK(held);
  EXPECT_EQ(held->Value, "one");

  // Held, and renewed beyond its time-to-live: another holder waits in vain.
  {
    auto second = (*other)->NewLock(key, LockOptions{.Value = "two", .TTL = ttl});
    ASSERT_OK(second);
    // The rival waits for twice the time-to-live, 4 s by default, and must fail because this wait
    // runs out. The check below allows 100 ms of slack, so at least 3.9 s must pass; a quicker
    // failure means Lock gave up instead of waiting.
    auto [wait, cancelWait] = base::WithTimeout(base::Background(), ttl * 2);
    auto start = Clock::now();
    auto r = (*second)->Lock(wait);
    EXPECT_FALSE(r.has_value()) << "two holders at once";
    EXPECT_GE(Clock::now() - start, ttl * 2 - 100ms);
    cancelWait();
  }
  bool closed = false;
  // The channel from Lock closes when the lock is lost. This looks without waiting, as it must
  // still be open.
  lost1->TryRecv(&closed);
  EXPECT_FALSE(closed) << "a renewed lock was lost";

  // Lost once its renewal stops: it lapses and the other holder gets it. The holder has just
  // written its own lock key, as a transaction's commit does: that keeps the lock's
  // time-to-live.
  ASSERT_OK(e.store->Put(key, "one"));
  stopRenewing();
  auto third = (*other)->NewLock(key, LockOptions{.Value = "three", .TTL = ttl});
  ASSERT_OK(third);
  // By default 2 s + 3 s + 5 s = 10 s: the time-to-live, the lateness the back-end is allowed, and
  // a margin for the rival to take the lock.
  auto [wait, cancelWait] = base::WithTimeout(base::Background(), ttl + e.h.LapseGrace() + 5s);
  auto lost3 = (*third)->Lock(wait);
  ASSERT_OK(lost3);
  EXPECT_TRUE(ClosedInTime(*lost1)) << "the first holder was not told of the loss";
  auto now = e.store->Get(key);
  ASSERT_OK(now);
  EXPECT_EQ(now->Value, "three");
  (void)(*first)->Unlock();

  // Unlock frees it at once.
  ASSERT_OK((*third)->Unlock());
  EXPECT_TRUE(ClosedInTime(*lost3));
  auto fourth = e.store->NewLock(key, LockOptions{.Value = "four", .TTL = ttl});
  ASSERT_OK(fourth);
  auto [soon, cancelSoon] = base::WithTimeout(base::Background(), 5s);
  auto lost4 = (*fourth)->Lock(soon);
  ASSERT_OK(lost4);
  ASSERT_OK((*fourth)->Unlock());
  cancelWait();
  cancelSoon();
  (*other)->Close();
}

void LeaderElection(Env& e) {
  if (!e.caps.Lock) {
    // The campaign fails on its error channel, ends, and runs again when asked.
    Candidate c(e.store, e.root + "/leader", "node", e.h.ShortTTL());
    for (int round = 0; round < 2; round++) {
      auto campaign = c.RunForElection();
      auto first = Next(campaign.Elected);
      ASSERT_TRUE(first);
      EXPECT_FALSE(*first);
      auto err = Next(campaign.Errors);
      ASSERT_TRUE(err);
      EXPECT_TRUE(err->Is(&kCallNotSupported)) << err->Message();
      // The next round must not start before this close: while a campaign is still running,
      // RunForElection hands back its old channels instead of starting a new one.
      EXPECT_TRUE(ClosedInTime(campaign.Elected));
    }
    return;
  }
  auto other = e.h.Open();
  ASSERT_OK(other);
  const std::string key = e.root + "/leader";
  Candidate one(e.store, key, "node-one", e.h.ShortTTL());
  Candidate two(*other, key, "node-two", e.h.ShortTTL());
  auto c1 = one.RunForElection();
  auto c2 = two.RunForElection();
  // A candidate tries for the lock only after its opening false has been taken, so both channels
  // must be read before the two can compete.
  auto r1 = Next(c1.Elected);
  auto r2 = Next(c2.Elected);
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(*r1) << "a round starts as worker";
  EXPECT_FALSE(*r2);

  // Exactly one is elected, and the election key names it.
  auto electedOne = [&](Candidate::Campaign& a, Candidate::Campaign& b) -> int {
    // The result is 1 or 2 for the candidate that reports true first, -1 when a channel delivers
    // false or is closed, and 0 when nothing comes in time. The caller accepts positive values
    // alone.
    int winner = 0;
    base::Select()
        .Recv(a.Elected, [&](std::optional<bool> v) { winner = v && *v ? 1 : -1; })
        .Recv(b.Elected, [&](std::optional<bool> v) { winner = v && *v ? 2 : -1; })
        .Timeout(kDeliveryTimeout, [&] { winner = 0; })
        .Wait();
    return winner;
  };
  int leader = electedOne(c1, c2);
  ASSERT_GT(leader, 0) << "nobody was elected";
  Candidate& winner = leader == 1 ? one : two;
  Candidate& loser = leader == 1 ? two : one;
  auto& loserCampaign = leader == 1 ? c2 : c1;
  auto& winnerCampaign = leader == 1 ? c1 : c2;
  // The candidate sets its flag before it sends true, and it takes the lock before that, so the
  // flag and the key can be checked as soon as the election has been read.
  EXPECT_TRUE(winner.IsLeader());
  EXPECT_FALSE(loser.IsLeader());
  auto named = e.store->Get(key);
  ASSERT_OK(named);
  EXPECT_EQ(named->Value, leader == 1 ? "node-one" : "node-two");

  // Resigning hands the lead to the other.
  winner.Resign();
  // The loser has been waiting in Lock all along and gets it when the winner unlocks. Its true is
  // read first because the winner sends its false only after kResignPause, at the start of its
  // next round.
  auto took = Next(loserCampaign.Elected);
  ASSERT_TRUE(took);
  EXPECT_TRUE(*took);
  auto stepped = Next(winnerCampaign.Elected);
  ASSERT_TRUE(stepped);
  EXPECT_FALSE(*stepped);
  auto renamed = e.store->Get(key);
  ASSERT_OK(renamed);
  EXPECT_EQ(renamed->Value, leader == 1 ? "node-two" : "node-one");

  // Stopping the first may pass the lock to the second, whose true nobody reads. Its own Stop
  // still returns, because a delivery is abandoned once the campaign is stopped.
  one.Stop();
  two.Stop();
  EXPECT_TRUE(ClosedInTime(c1.Elected));
  EXPECT_TRUE(ClosedInTime(c2.Elected));
  (*other)->Close();
}

void CloseEndsWatchesAndCalls(Env& e) {
  // Uses a store of its own, because closing the shared one would break whichever cases run after
  // this.
  auto s = e.h.Open();
  ASSERT_OK(s);
  if (e.caps.Watch) {
    auto ch = (*s)->Watch("conformance/get/key", base::Background());
    ASSERT_OK(ch);
    auto first = Next(*ch);
    ASSERT_TRUE(first);
    (*s)->Close();
    EXPECT_TRUE(ClosedInTime(*ch)) << "a watch outlived its store";
  } else {
    (*s)->Close();
  }
  (*s)->Close();
  // Close has been called twice by now, so this covers a repeated call as well.
  EXPECT_IDENTITY((*s)->Get("conformance/get/key"), kStoreClosed);
}

// A name serves both as the test's name and as the root of its keys, so it must be unique. The
// entries are literals and function addresses, so the table is ready even when Register runs
// during another source's static initialisation.
const Case kCases[] = {
    {"GetAndKeyNotFound", GetAndKeyNotFound},
    {"ListRecursive", ListRecursive},
    {"PutGetDelete", PutGetDelete},
    {"PutWithTTLLapses", PutWithTTLLapses},
    {"AtomicOperations", AtomicOperations},
    {"WatchDeliversAtOnceAndOnChange", WatchDeliversAtOnceAndOnChange},
    {"WatchTreeDeliversAtOnceAndOnChange", WatchTreeDeliversAtOnceAndOnChange},
    {"LockHeldRenewedAndLostOnTTL", LockHeldRenewedAndLostOnTTL},
    {"LeaderElection", LeaderElection},
    {"CloseEndsWatchesAndCalls", CloseEndsWatchesAndCalls},
};

class CaseTest : public testing::Test {
 public:
  CaseTest(std::shared_ptr<Backend> backend, const Case& c) : backend_(std::move(backend)), c_(c) {}

  void TestBody() override {
    Backend& b = *backend_;
    // A failure is recorded and the lambda returns normally, so call_once counts it as done and
    // later cases do not repeat a slow set-up that failed.
    std::call_once(b.once, [&b] {
      b.harness = b.factory();
      if (!b.harness) {
        b.failure = "the harness could not be made";
        return;
      }
      auto s = b.harness->Open();
      if (!s) {
        b.failure = "open: " + s.error().Message();
        return;
      }
      b.store = *s;
      if (b.harness->Caps().Write) {
        for (const auto& [k, v] : SeedData()) {
          if (auto st = b.store->Put(k, v); !st) {
            b.failure = "seeding " + k + ": " + st.error().Message();
            return;
          }
        }
      }
    });
    // After a failed set-up the harness or the store may be null, so the case must stop before
    // they are used below.
    ASSERT_TRUE(b.failure.empty()) << b.failure;
    // For PutGetDelete, for example, the root is "conformance/PutGetDelete" and its first key is
    // "conformance/PutGetDelete/k".
    Env e{*b.harness, b.harness->Caps(), b.store, std::string("conformance/") + c_.name};
    c_.run(e);
  }

 private:
  std::shared_ptr<Backend> backend_;
  const Case& c_;
};

// Closes the store and lets the harness stop its peers once every case has run.
class Teardown : public testing::Environment {
 public:
  explicit Teardown(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}
  void TearDown() override {
    // The store is null when the set-up failed or when no case ran, for instance because a filter
    // left them all out.
    if (backend_->store) {
      backend_->store->Close();
    }
    // This reference to the store is dropped before the harness, whose peers the store talks to.
    backend_->store.reset();
    backend_->harness.reset();
  }

 private:
  std::shared_ptr<Backend> backend_;
};

}  // namespace

const std::vector<std::pair<std::string, std::string>>& SeedData() {
  // Built on first use and deliberately not freed, so the reference stays valid through static
  // initialisation and exit.
  static const auto* seed = new std::vector<std::pair<std::string, std::string>>{
      {"conformance/get/key", "value"}, {"conformance/get/empty", ""},
      {"conformance/list/a", "1"},      {"conformance/list/b/c", "2"},
      {"conformance/list/b/d", "3"},    {"conformance/listx/e", "beside the directory"},
  };
  return *seed;
}

bool Register(const std::string& suite, std::function<std::unique_ptr<Harness>()> factory) {
  auto backend = std::make_shared<Backend>();
  backend->factory = std::move(factory);
  for (const Case& c : kCases) {
    // The factory shares ownership of the backend but keeps the case by reference, which holds
    // because kCases lives as long as the program. Registering makes no harness, so a process
    // whose filter skips the suite starts no back-end.
    testing::RegisterTest(suite.c_str(), c.name, nullptr, nullptr, __FILE__, __LINE__,
                          [backend, &c]() -> testing::Test* { return new CaseTest(backend, c); });
  }
  // GoogleTest takes ownership of the environment and deletes it, as it does with the tests that
  // the factory makes.
  testing::AddGlobalTestEnvironment(new Teardown(backend));
  return true;
}

}  // namespace clients::kv::conformance
