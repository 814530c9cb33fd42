// The datastore and the leadership on a real etcd (v3 API): every datastore of a test is a node,
// each test under a prefix of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include "korvane/cluster/datastore.h"
#include "korvane/cluster/leadership.h"
#include "korvane/types/kv_client.h"
#include "platform/base/encoding.h"
#include "platform/base/uuid.h"
#include "platform/clients/etcdv3/etcdv3.h"
#include "platform/clients/kv/store.h"
#include "platform/testing/testing.h"
#include "test/etcd/etcd.h"
#include "test/tlsfixture/log_capture.h"

namespace sample {

struct Doc {
  std::string Name;
  reflect::Map<std::string> Entries;
  bool operator==(const Doc&) const = default;
};
REFLECT(Doc, "sample.Doc", REFLECT_FIELD(Name), REFLECT_FIELD(Entries));

}  // namespace sample

namespace korvane::cluster {
namespace {

using namespace std::chrono_literals;
using sample::Doc;
using test::Eventually;

clients::kv::StorePtr Open(const std::string& url) {
  clients::etcdv3::Register();
  auto s = clients::kv::NewStore(clients::kv::ETCDV3, {url},
                                 clients::kv::Config{.ConnectionTimeout = 5s});
  EXPECT_TRUE(s) << (s ? "" : s.error().Message());
  return s ? *s : nullptr;
}

// A store on the member that the tests of this process share; fails naming the package when
// etcd is missing.
clients::kv::StorePtr Shared() {
  auto member = test::etcd::SharedMember();
  if (!member) {
    ADD_FAILURE() << member.error().Message();
    return nullptr;
  }
  return Open((*member)->ClientURL(0));
}

std::string FreshPrefix() { return "/qv-test/" + base::NewUUID(); }

std::string Gunzip(const std::string& data) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<bad gzip>";
}

// Datastore nodes on one prefix, each with a listener that records what it was handed.
struct Node {
  std::shared_ptr<Datastore<Doc>> ds;
  std::mutex mu;
  std::vector<Doc> seen;

  bool Saw(const std::function<bool(const Doc&)>& pred) {
    std::lock_guard lock(mu);
    return std::any_of(seen.begin(), seen.end(), pred);
  }
};

class DatastoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = Shared();
    ASSERT_NE(store_, nullptr);
    prefix_ = FreshPrefix();
  }
  // The watches end with the context; none may outlive the test (they decode into records
  // whose descriptors go when the process exits).
  void TearDown() override {
    cancel_();
    nodes_.clear();
    for (int i = 0; i < 1000 && datastoreCore::LiveWatches() > 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(datastoreCore::LiveWatches(), 0);
  }

  std::shared_ptr<Node> NewNode(Doc initial = {}, DatastoreTimings timings = {}) {
    auto node = std::make_shared<Node>();
    std::weak_ptr<Node> weak = node;
    auto ds = Datastore<Doc>::New(
        ctx_, molven::KvSource(store_, prefix_), std::move(initial),
        [weak](std::shared_ptr<const Doc> d) -> base::Status {
          if (auto n = weak.lock()) {
            std::lock_guard lock(n->mu);
            n->seen.push_back(*d);
          }
          return base::Ok();
        },
        timings);
    EXPECT_TRUE(ds) << (ds ? "" : ds.error().Message());
    node->ds = *ds;
    nodes_.push_back(node);
    return node;
  }

  std::string Raw(const std::string& key) {
    auto pair = store_->Get(key);
    return pair ? pair->Value : "";
  }

  clients::kv::StorePtr store_;
  std::string prefix_;
  std::pair<base::Context, base::CancelFunc> parent_ = base::WithCancel(base::Background());
  base::Context& ctx_ = parent_.first;
  base::CancelFunc& cancel_ = parent_.second;
  std::vector<std::shared_ptr<Node>> nodes_;
};

TEST_F(DatastoreTest, AnEmptyStoreLoadsAndTheObjectKeepsItsValues) {
  auto node = NewNode(Doc{"initial", {}});
  auto loaded = node->ds->Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ((*loaded)->Name, "initial");
  EXPECT_EQ(node->ds->Get()->Name, "initial");
  EXPECT_EQ(node->ds->LockKey(), prefix_ + "/lock");
}

TEST_F(DatastoreTest, ACommitStoresCompactJSONUnderGzipAndTheLockHoldsTheTransactionId) {
  auto node = NewNode();
  auto begun = node->ds->Begin();
  ASSERT_TRUE(begun) << begun.error().Message();
  // While the transaction holds the lock, the lock key holds its id: a version-4 UUID.
  static const std::regex uuid4(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(Raw(prefix_ + "/lock"), uuid4)) << Raw(prefix_ + "/lock");

  begun->Object->Name = "committed";
  begun->Object->Entries = reflect::Map<std::string>{{"b", "2"}, {"a", "<1>"}};
  ASSERT_TRUE(begun->Tx->Commit(begun->Object));
  std::string raw = Raw(prefix_ + "/object");
  ASSERT_GE(raw.size(), 2u);
  EXPECT_EQ(uint8_t(raw[0]), 0x1f);
  EXPECT_EQ(uint8_t(raw[1]), 0x8b);
  EXPECT_EQ(Gunzip(raw), R"({"Name":"committed","Entries":{"a":"\u003c1\u003e","b":"2"}})");
  EXPECT_EQ(node->ds->Get()->Name, "committed");

  // A second commit of the same transaction is refused and writes nothing.
  auto changed = std::make_shared<Doc>(*begun->Object);
  changed->Name = "again";
  auto again = begun->Tx->Commit(changed);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "transaction already used, please begin a new one");
  EXPECT_EQ(Raw(prefix_ + "/object"), raw);
  EXPECT_EQ(node->ds->Get()->Name, "committed");
}

TEST_F(DatastoreTest, ABase64ObjectStillLoads) {
  ASSERT_TRUE(store_->Put(prefix_ + "/object",
                          base::base64::StdEncoding.EncodeToString(R"({"Name":"b64"})")));
  auto node = NewNode();
  auto loaded = node->ds->Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ((*loaded)->Name, "b64");
}

TEST_F(DatastoreTest, BeginWaitsForTheHolderToCommitOrItsLockToLapse) {
  auto a = NewNode();
  auto b = NewNode();
  auto first = a->ds->Begin();
  ASSERT_TRUE(first);
  std::atomic<bool> committed{false};
  std::atomic<bool> bBegan{false};
  std::string nameSeenByB;
  std::thread waiter([&] {
    auto second = b->ds->Begin();
    ASSERT_TRUE(second) << second.error().Message();
    bBegan = true;
    EXPECT_TRUE(committed.load());
    nameSeenByB = second->Object->Name;
    ASSERT_TRUE(second->Tx->Commit(second->Object));
  });
  std::this_thread::sleep_for(300ms);  // gives b the chance to go wrong
  EXPECT_FALSE(bBegan.load());
  first->Object->Name = "from a";
  committed = true;
  ASSERT_TRUE(first->Tx->Commit(first->Object));
  waiter.join();
  // b's transaction started from what a committed.
  EXPECT_EQ(nameSeenByB, "from a");

  // Another node's lock that is not renewed lapses after its time-to-live.
  auto [renew, stopRenewing] = base::WithCancel(base::Background());
  auto other = store_->NewLock(
      prefix_ + "/lock", clients::kv::LockOptions{.Value = "other", .TTL = 2s, .RenewLock = renew});
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->Lock(base::Background()));
  stopRenewing();
  auto afterLapse = a->ds->Begin();
  ASSERT_TRUE(afterLapse) << afterLapse.error().Message();
  EXPECT_EQ(afterLapse->Object->Name, "from a");
}

TEST_F(DatastoreTest, CancellingTheContextEndsAWaitingBegin) {
  auto node = NewNode();
  auto held = node->ds->Begin();
  ASSERT_TRUE(held);
  std::atomic<bool> done{false};
  std::string err;
  std::thread waiter([&] {
    auto second = node->ds->Begin();
    EXPECT_FALSE(second);
    if (!second) {
      err = second.error().Message();
    }
    done = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done.load());
  cancel_();
  EXPECT_TRUE(Eventually([&] { return done.load(); }, 5s));
  waiter.join();
  EXPECT_EQ(err, "context canceled");
}

// A datastore that its owners drop lives on in its watch until the context ends; once no watch
// is counted live, the routine has let go of the core and the core of its store (a program
// that exits then must find none of it still running).
TEST_F(DatastoreTest, AWatchCountedOutHoldsNothingAnyMore) {
  auto member = test::etcd::SharedMember();
  ASSERT_TRUE(member) << member.error().Message();
  auto store = Open((*member)->ClientURL(0));
  ASSERT_NE(store, nullptr);
  std::weak_ptr<clients::kv::Store> weak = store;
  auto ds = Datastore<Doc>::New(ctx_, molven::KvSource(std::move(store), prefix_), Doc{});
  ASSERT_TRUE(ds) << ds.error().Message();
  ds->reset();
  EXPECT_FALSE(weak.expired()) << "the watch holds the datastore";

  cancel_();
  const auto end = std::chrono::steady_clock::now() + test::Scaled(10s);
  while (datastoreCore::LiveWatches() > 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::yield();
  }
  ASSERT_EQ(datastoreCore::LiveWatches(), 0);
  EXPECT_TRUE(weak.expired());
}

TEST_F(DatastoreTest, EveryListenerSeesEachCommitAndADeletedEntryStaysDeleted) {
  auto a = NewNode();
  auto b = NewNode();
  auto tx = a->ds->Begin();
  ASSERT_TRUE(tx);
  tx->Object->Entries = reflect::Map<std::string>{{"x", "1"}, {"y", "2"}};
  ASSERT_TRUE(tx->Tx->Commit(tx->Object));
  for (auto* n : {a.get(), b.get()}) {
    EXPECT_TRUE(
        Eventually([&] { return n->Saw([](const Doc& d) { return d.Entries.size() == 2; }); }));
  }
  ASSERT_TRUE(Eventually([&] { return b->ds->Get()->Entries.size() == 2; }));

  auto del = b->ds->Begin();
  ASSERT_TRUE(del);
  del->Object->Entries.erase("x");
  ASSERT_TRUE(del->Tx->Commit(del->Object));
  ASSERT_TRUE(Eventually([&] { return a->ds->Get()->Entries.size() == 1; }));

  // a's next commit does not bring "x" back.
  auto next = a->ds->Begin();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Object->Entries.count("x"), 0u);
  next->Object->Name = "later";
  ASSERT_TRUE(next->Tx->Commit(next->Object));
  auto loaded = b->ds->Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->Name, "later");
  EXPECT_EQ((*loaded)->Entries, (reflect::Map<std::string>{{"y", "2"}}));
}

// ---- leadership ----

types::Cluster ClusterOn(clients::kv::StorePtr store, const std::string& prefix,
                         const std::string& node) {
  types::Cluster c;
  c.Node = node;
  c.Store = types::Store();
  c.Store->Client = std::make_shared<types::KVClient>(std::move(store));
  c.Store->Prefix = prefix;
  return c;
}

// A leadership in a pool of its own (the server's, in the engine), recording what its listeners
// heard and whether its pool routine runs.
struct Contender {
  Contender(clients::kv::StorePtr store, const std::string& prefix, const std::string& node,
            LeadershipTimings timings = {.LockTTL = 2s})
      : pool(base::Background()),
        leadership(NewLeadership(base::Background(), ClusterOn(store, prefix, node), timings)) {
    leadership->AddListener([this](bool elected) -> base::Status {
      std::lock_guard lock(mu);
      heard.push_back(elected);
      return base::NewError("first listener fails");
    });
    leadership->AddListener([this](bool elected) -> base::Status {
      std::lock_guard lock(mu);
      secondHeard.push_back(elected);
      return base::Ok();
    });
    leadership->AddGoCtx([this](base::Context ctx) {
      running = true;
      ctx.Wait();
      running = false;
    });
  }
  ~Contender() {
    pool.Cleanup();
    leadership->Cleanup();
  }
  std::vector<bool> Heard() {
    std::lock_guard lock(mu);
    return heard;
  }
  std::vector<bool> SecondHeard() {
    std::lock_guard lock(mu);
    return secondHeard;
  }

  safe::Pool pool;
  std::shared_ptr<Leadership> leadership;
  std::mutex mu;
  std::vector<bool> heard, secondHeard;
  std::atomic<bool> running{false};
};

TEST(Leadership, ListenersHearFalseThenTrueAndRoutinesRunOnlyWhileLeading) {
  auto store = Shared();
  ASSERT_NE(store, nullptr);
  std::string prefix = FreshPrefix();
  auto logs = &test::tlsfixture::LogCapture::Start();

  auto a = std::make_unique<Contender>(store, prefix, "node-a");
  a->leadership->Participate(a->pool);
  ASSERT_TRUE(Eventually([&] { return a->leadership->IsLeader(); }));
  EXPECT_TRUE(Eventually([&] { return a->running.load(); }));
  // The listeners hear of it after the flag is set and the routines are started.
  EXPECT_TRUE(Eventually([&] { return a->SecondHeard().size() == 2; }));
  EXPECT_EQ(a->Heard(), (std::vector<bool>{false, true}));
  EXPECT_EQ(a->SecondHeard(), (std::vector<bool>{false, true}));
  EXPECT_TRUE(logs->Has("Error calling Leadership listener: first listener fails"));
  EXPECT_TRUE(logs->Has("Node node-a elected leader \u265A"));
  auto value = store->Get(prefix + "/leader");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->Value, "node-a");

  Contender b(store, prefix, "node-b");
  b.leadership->Participate(b.pool);
  ASSERT_TRUE(Eventually([&] { return b.Heard().size() == 1; }));
  EXPECT_FALSE(b.leadership->IsLeader());
  EXPECT_FALSE(b.running.load());

  // The leader goes: its routine stops, and b leads.
  a.reset();
  EXPECT_TRUE(Eventually([&] { return b.leadership->IsLeader(); }, 15s));
  EXPECT_TRUE(Eventually([&] { return b.running.load(); }));
  EXPECT_TRUE(Eventually([&] { return b.SecondHeard().size() == 2; }));
  EXPECT_EQ(b.Heard(), (std::vector<bool>{false, true}));

  // Resigning hands the lock on; with nobody else, b takes it again after a false.
  b.leadership->Resign();
  EXPECT_TRUE(Eventually([&] { return b.Heard().size() == 4; }, 15s));
  EXPECT_EQ(b.Heard(), (std::vector<bool>{false, true, false, true}));
  EXPECT_TRUE(logs->Has("Node node-b resigned"));
}

TEST(Leadership, AnElectionErrorAfterLongUptimeDoesNotEndParticipation) {
  auto own = test::etcd::Cluster::Start();
  ASSERT_TRUE(own) << own.error().Message();
  auto store = Open((*own)->ClientURL(0));
  ASSERT_NE(store, nullptr);
  auto logs = &test::tlsfixture::LogCapture::Start();
  Contender c(store, FreshPrefix(), "node-r",
              LeadershipTimings{.LockTTL = 2s, .RetryLimit = 6s, .StableRun = 1s});
  c.leadership->Participate(c.pool);
  ASSERT_TRUE(Eventually([&] { return c.leadership->IsLeader(); }));
  // Longer than the retry limit since participation began.
  std::this_thread::sleep_for(7s);

  // With the store gone, the next campaign round fails.
  (*own)->Kill(0);
  c.leadership->Resign();
  ASSERT_TRUE(Eventually([&] { return logs->Has("Leadership election error"); }, 40s));
  ASSERT_TRUE((*own)->Restart(0));
  EXPECT_TRUE(Eventually([&] { return c.leadership->IsLeader(); }, 30s));
  EXPECT_FALSE(logs->Has("Cannot elect leadership"));
}

}  // namespace
}  // namespace korvane::cluster
