// Our reader and writer of BoltDB files held against the Go library itself (test/bolt): files
// that one writes, the other reads, and both write in turn, over keys, value sizes, page splits,
// merges and nested buckets; and a writer killed in the middle of its writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/file.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/clients/boltdb/file.h"
#include "platform/clients/boltdb/store.h"
#include "platform/clients/boltdb/tx.h"
#include "platform/clients/boltdb/workload.h"
#include "platform/testing/testing.h"
#include "test/bolt/bolt.h"
#include "test/peerprocess/peer_process.h"

namespace clients::boltdb {
namespace {

using namespace std::chrono_literals;
using test::bolt::Hex;

// A bucket path: the names from the top.
using Path = std::vector<std::string>;

struct Op {
  enum Kind { kBucket, kPut, kDel, kDelBucket, kSeq } kind;
  Path path;
  std::string key;
  std::string value;
  uint64_t n = 0;
};
using Tx = std::vector<Op>;

std::string PathText(const Path& p) {
  std::string out;
  for (const std::string& name : p) {
    out += (out.empty() ? "" : ".") + Hex(name);
  }
  return out;
}

// What the file must hold: buckets of values and nested buckets.
struct Model {
  struct Bucket {
    uint64_t seq = 0;
    std::map<std::string, std::string> values;
    std::map<std::string, std::unique_ptr<Bucket>> buckets;
  };
  Bucket root;

  Bucket* At(const Path& p, bool create) {
    Bucket* b = &root;
    for (const std::string& name : p) {
      auto& child = b->buckets[name];
      if (!child && create) {
        child = std::make_unique<Bucket>();
      }
      b = child.get();
    }
    return b;
  }

  void Apply(const Op& op) {
    switch (op.kind) {
      case Op::kBucket:
        At(op.path, true);
        break;
      case Op::kPut:
        At(op.path, false)->values[op.key] = op.value;
        break;
      case Op::kDel:
        At(op.path, false)->values.erase(op.key);
        break;
      case Op::kDelBucket: {
        Path parent(op.path.begin(), op.path.end() - 1);
        At(parent, false)->buckets.erase(op.path.back());
        break;
      }
      case Op::kSeq:
        At(op.path, false)->seq = op.n;
        break;
    }
  }

  // The dump lines, in the peer's order: values and buckets of a bucket together in key order.
  static void Dump(const Bucket& b, const Path& p, std::string& out) {
    out += "bucket " + PathText(p) + " seq " + std::to_string(b.seq) + "\n";
    auto v = b.values.begin();
    auto c = b.buckets.begin();
    while (v != b.values.end() || c != b.buckets.end()) {
      if (c == b.buckets.end() || (v != b.values.end() && v->first < c->first)) {
        out += "key " + PathText(p) + " " + Hex(v->first) + " " + Hex(v->second) + "\n";
        ++v;
        continue;
      }
      Path child = p;
      child.push_back(c->first);
      Dump(*c->second, child, out);
      ++c;
    }
  }
  std::string Dump() const {
    std::string out;
    for (const auto& [name, b] : root.buckets) {
      Dump(*b, {name}, out);
    }
    return out;
  }
};

std::string Script(const std::vector<Tx>& txs) {
  std::string s;
  for (const Tx& tx : txs) {
    for (const Op& op : tx) {
      switch (op.kind) {
        case Op::kBucket:
          s += "bucket " + PathText(op.path);
          break;
        case Op::kPut:
          s += "put " + PathText(op.path) + " " + Hex(op.key) + " " + Hex(op.value);
          break;
        case Op::kDel:
          s += "del " + PathText(op.path) + " " + Hex(op.key);
          break;
        case Op::kDelBucket:
          s += "delbucket " + PathText(op.path);
          break;
        case Op::kSeq:
          s += "seq " + PathText(op.path) + " " + std::to_string(op.n);
          break;
      }
      s += "\n";
    }
    s += "commit\n";
  }
  return s;
}

base::Result<TxBucket> BucketAt(WriteTx& tx, const Path& p, bool create) {
  TxBucket b = tx.Root();
  for (const std::string& name : p) {
    if (create) {
      auto c = b.CreateBucketIfNotExists(name);
      if (!c) {
        return c.error();
      }
      b = *c;
      continue;
    }
    auto c = b.Bucket(name);
    if (!c) {
      return c.error();
    }
    if (!*c) {
      return base::Errorf("no bucket %q", name);
    }
    b = **c;
  }
  return b;
}

// Our writer: each transaction under the file's exclusive lock, as the store takes it.
base::Status WriteOurs(const std::string& file, const std::vector<Tx>& txs, uint32_t pageSize) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return base::ErrnoError(errno, "open " + file);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (flock(fd, LOCK_EX) != 0) {
    return base::ErrnoError(errno, "flock");
  }
  if (lseek(fd, 0, SEEK_END) == 0) {
    if (auto st = WriteTx::Initialize(fd, pageSize); !st) {
      return st;
    }
  }
  for (const Tx& ops : txs) {
    auto tx = WriteTx::Begin(fd);
    if (!tx) {
      return tx.error();
    }
    for (const Op& op : ops) {
      auto b = BucketAt(
          **tx, op.kind == Op::kDelBucket ? Path(op.path.begin(), op.path.end() - 1) : op.path,
          op.kind == Op::kBucket);
      if (!b) {
        return b.error();
      }
      base::Status st = base::Ok();
      switch (op.kind) {
        case Op::kBucket:
          break;
        case Op::kPut:
          st = b->Put(op.key, op.value);
          break;
        case Op::kDel:
          st = b->Delete(op.key);
          break;
        case Op::kDelBucket:
          st = b->DeleteBucket(op.path.back());
          break;
        case Op::kSeq:
          st = b->SetSequence(op.n);
          break;
      }
      if (!st) {
        return st;
      }
    }
    if (auto st = (*tx)->Commit(); !st) {
      return st;
    }
  }
  return base::Ok();
}

void DumpOurs(const Bucket& b, const Path& p, std::string& out, base::Status& st) {
  out += "bucket " + PathText(p) + " seq " + std::to_string(b.Sequence()) + "\n";
  auto scan = b.ScanAll("", [&](std::string_view key, std::string_view value, bool bucket) {
    if (!bucket) {
      out += "key " + PathText(p) + " " + Hex(key) + " " + Hex(value) + "\n";
      return;
    }
    auto child = b.NestedBucket(key);
    if (!child || !*child) {
      st = child ? base::NewError("a nested bucket vanished") : child.error();
      return;
    }
    Path cp = p;
    cp.emplace_back(key);
    DumpOurs(**child, cp, out, st);
  });
  if (!scan) {
    st = scan;
  }
}

// Our reader's view of the file, in the peer's form without the check.
base::Result<std::string> DumpOurs(const std::string& file) {
  auto image = base::ReadFile(file);
  if (!image) {
    return image.error();
  }
  MemorySource source(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(image->data()), image->size()));
  auto db = Database::Open(source);
  if (!db) {
    return db.error();
  }
  std::string out = "tx " + std::to_string((*db)->TxID()) + "\n";
  std::vector<std::string> names;
  auto scan = (*db)->RootBucket().ScanAll(
      "", [&](std::string_view key, std::string_view, bool) { names.emplace_back(key); });
  if (!scan) {
    return scan.error();
  }
  for (const std::string& name : names) {
    auto b = (*db)->TopBucket(name);
    if (!b || !*b) {
      return b ? base::NewError("a bucket vanished") : b.error();
    }
    base::Status st = base::Ok();
    DumpOurs(**b, {name}, out, st);
    if (!st) {
      return st.error();
    }
  }
  return out;
}

std::string WithoutTx(const std::string& dump) { return dump.substr(dump.find('\n') + 1); }

class BoltPeer : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::peerprocess::TempDir();
    ASSERT_OK(dir_->Make("/tmp/qv-boltpeer-"));
    auto p = test::bolt::Peer::Build(dir_->Path());
    ASSERT_OK(p);
    peer_ = new test::bolt::Peer(*p);
  }
  static void TearDownTestSuite() {
    delete peer_;
    delete dir_;
  }
  void SetUp() override { ASSERT_NE(peer_, nullptr) << "the peer could not be built"; }

  std::string File(const std::string& name) const { return dir_->Path() + "/" + name; }

  static test::peerprocess::TempDir* dir_;
  static test::bolt::Peer* peer_;
};
test::peerprocess::TempDir* BoltPeer::dir_ = nullptr;
test::bolt::Peer* BoltPeer::peer_ = nullptr;

std::string Bytes(std::mt19937_64& rng, size_t size) {
  std::string s(size, '\0');
  for (char& c : s) {
    c = static_cast<char>(rng());
  }
  return s;
}

struct Case {
  const char* name;
  uint32_t pageSize;
  std::vector<Tx> txs;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  const Path kv = {"korvane"};
  std::mt19937_64 rng(7);

  // A few small values: the buckets stay inline in the root bucket's leaf.
  cases.push_back({"inline buckets",
                   4096,
                   {{{Op::kBucket, kv},
                     {Op::kPut, kv, "/korvane/a", "1"},
                     {Op::kPut, kv, "/korvane/empty", ""},
                     {Op::kPut, kv, std::string("\0\xff", 2), std::string("\x00\x01", 2)},
                     {Op::kBucket, {"other"}},
                     {Op::kPut, {"other"}, "x", "y"}},
                    {{Op::kDel, kv, "/korvane/a"}, {Op::kPut, kv, "/korvane/b", "2"}}}});

  // Values around and far above the page size, on overflow pages, then made smaller and larger.
  for (uint32_t pageSize : {1024u, 4096u}) {
    Tx put{{Op::kBucket, kv}};
    const size_t sizes[] = {0, 1, 1000, 4000, 4080, 4096, 4097, 3 * 4096 + 7, 100000};
    for (size_t i = 0; i < std::size(sizes); i++) {
      put.push_back({Op::kPut, kv, "v" + std::to_string(i), Bytes(rng, sizes[i])});
    }
    Tx change{{Op::kPut, kv, "v8", "small now"},
              {Op::kPut, kv, "v1", Bytes(rng, 50000)},
              {Op::kDel, kv, "v5"}};
    Tx again{{Op::kPut, kv, "v8", Bytes(rng, 9000)}, {Op::kDel, kv, "v1"}};
    cases.push_back({pageSize == 1024 ? "values above a small page" : "values around a page",
                     pageSize,
                     {put, change, again}});
  }

  // Keys longer than a page: branch pages spill onto overflow pages too.
  {
    std::vector<Tx> txs{{{Op::kBucket, kv}}};
    for (int i = 0; i < 300; i++) {
      std::string key = Bytes(rng, 200 + rng() % 3000);
      txs.back().push_back({Op::kPut, kv, key, Bytes(rng, rng() % 100)});
      if (i % 3 == 0) {
        txs.push_back({{Op::kDel, kv, key}});
        txs.emplace_back();
      }
    }
    cases.push_back({"keys longer than a page", 1024, txs});
  }

  // Thousands of keys in random order: leaves split, and so do the branches above them.
  for (uint32_t pageSize : {1024u, 4096u}) {
    std::vector<Tx> txs{{{Op::kBucket, kv}}};
    std::vector<int> order(4000);
    for (int i = 0; i < 4000; i++) {
      order[i] = i;
    }
    std::shuffle(order.begin(), order.end(), rng);
    for (int i = 0; i < 4000; i++) {
      if (i % 800 == 0) {
        txs.emplace_back();
      }
      txs.back().push_back(
          {Op::kPut, kv, "/korvane/key/" + std::to_string(order[i]), Bytes(rng, 10 + rng() % 190)});
    }
    cases.push_back({pageSize == 1024 ? "many keys, small pages" : "many keys", pageSize, txs});
  }

  // Most keys removed in several transactions, then all: pages merge and go to the freelist,
  // the tree shrinks to one leaf and the bucket becomes inline again.
  {
    std::vector<Tx> txs{{{Op::kBucket, kv}}};
    std::vector<std::string> keys;
    for (int i = 0; i < 3000; i++) {
      keys.push_back("/korvane/k/" + std::to_string(i));
      txs.back().push_back({Op::kPut, kv, keys.back(), Bytes(rng, 20 + rng() % 300)});
    }
    std::shuffle(keys.begin(), keys.end(), rng);
    for (size_t i = 0; i + 20 < keys.size(); i++) {
      if (i % 500 == 0) {
        txs.emplace_back();
      }
      txs.back().push_back({Op::kDel, kv, keys[i]});
    }
    txs.emplace_back();
    for (size_t i = keys.size() - 20; i < keys.size(); i++) {
      txs.back().push_back({Op::kDel, kv, keys[i]});
    }
    txs.push_back({{Op::kPut, kv, "/korvane/again", "1"}});
    cases.push_back({"deletes merge and free pages", 1024, txs});
  }

  // Buckets in buckets, inline and on pages, sequences, and nested buckets removed whole.
  {
    const Path a = {"a"}, ab = {"a", "b"}, abc = {"a", "b", "c"}, ad = {"a", "d"},
               ade = {"a", "d", "e"};
    Tx make{{Op::kBucket, abc},
            {Op::kBucket, ad},
            {Op::kPut, a, "x", "in a"},
            {Op::kSeq, ab, "", "", 41},
            {Op::kPut, abc, "deep", "value"}};
    Tx grow;
    for (int i = 0; i < 500; i++) {
      grow.push_back({Op::kPut, ab, "k" + std::to_string(i), Bytes(rng, 50)});
      grow.push_back({Op::kPut, ad, "k" + std::to_string(i), Bytes(rng, 30)});
    }
    grow.push_back({Op::kPut, abc, "big", Bytes(rng, 20000)});
    // Changes deep down only: the buckets above them are written again for their headers.
    Tx deep{{Op::kPut, abc, "deep", "changed"},
            {Op::kDel, ad, "k10"},
            {Op::kSeq, abc, "", "", 5},
            {Op::kBucket, ade},
            {Op::kPut, ade, "e", "in e"}};
    Tx deeper{{Op::kPut, ade, "f", Bytes(rng, 5000)}, {Op::kSeq, ad, "", "", 9}};
    Tx drop{{Op::kDelBucket, ab}, {Op::kBucket, {"z"}}};
    Tx last{{Op::kPut, a, "y", "after"}, {Op::kDel, ade, "e"}};
    cases.push_back({"nested buckets", 4096, {make, grow, deep, deeper, drop, last}});
  }
  return cases;
}

std::string Expected(const std::vector<Tx>& txs) {
  Model m;
  for (const Tx& tx : txs) {
    for (const Op& op : tx) {
      m.Apply(op);
    }
  }
  return m.Dump();
}

// After each transaction, the library finds the file sound and holding what was written.
TEST_F(BoltPeer, OursWritesTheLibraryReads) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::string file = File("ours.db");
    std::filesystem::remove(file);
    for (size_t i = 0; i < c.txs.size(); i++) {
      SCOPED_TRACE("transaction " + std::to_string(i));
      ASSERT_OK(WriteOurs(file, {c.txs[i]}, c.pageSize));
      // Dumps of the small transactions at the end of long cases are enough.
      if (c.txs.size() > 12 && i + 4 < c.txs.size() && i % 25 != 0) {
        continue;
      }
      auto theirs = peer_->Dump(file);
      ASSERT_OK(theirs);
      std::string want = Expected({c.txs.begin(), c.txs.begin() + static_cast<ptrdiff_t>(i) + 1});
      ASSERT_EQ(WithoutTx(*theirs), want + "check ok\n");
      auto ours = DumpOurs(file);
      ASSERT_OK(ours);
      EXPECT_EQ(WithoutTx(*ours), want);
    }
  }
}

TEST_F(BoltPeer, TheLibraryWritesOursReads) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::string file = File("theirs.db");
    std::filesystem::remove(file);
    ASSERT_OK(peer_->Write(file, Script(c.txs), c.pageSize));
    auto ours = DumpOurs(file);
    ASSERT_OK(ours);
    EXPECT_EQ(WithoutTx(*ours), Expected(c.txs));
  }
}

// Each writer goes on from the state the other one left: its freelist, its splits and inline
// buckets.
TEST_F(BoltPeer, BothWriteInTurn) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::string file = File("both.db");
    std::filesystem::remove(file);
    for (size_t i = 0; i < c.txs.size(); i++) {
      std::vector<Tx> one{c.txs[i]};
      if (i % 2 == 0) {
        ASSERT_OK(WriteOurs(file, one, c.pageSize));
      } else {
        ASSERT_OK(peer_->Write(file, Script(one), c.pageSize));
      }
    }
    auto theirs = peer_->Dump(file);
    ASSERT_OK(theirs);
    std::string want = Expected(c.txs);
    EXPECT_EQ(WithoutTx(*theirs), want + "check ok\n");
    auto ours = DumpOurs(file);
    ASSERT_OK(ours);
    EXPECT_EQ(*ours + "check ok\n", *theirs);
  }
}

// A file whose writer kept no freelist on disk (the library's NoFreelistSync): ours finds the
// free pages by walking what is in use, and writes the freelist from then on.
TEST_F(BoltPeer, OursWritesOnAFileWithoutItsFreelist) {
  const std::string file = File("nofreelist.db");
  std::filesystem::copy_file("testdata/file_corpus/nofreelist.db", file,
                             std::filesystem::copy_options::overwrite_existing);
  auto before = peer_->Dump(file);
  ASSERT_OK(before);
  ASSERT_TRUE(before->ends_with("check ok\n")) << *before;
  const Path kv = {"korvane"}, nested = {"korvane", "/korvane/nested"};
  ASSERT_OK(WriteOurs(file,
                      {{{Op::kPut, kv, "/korvane/k99", "new"},
                        {Op::kDel, kv, "/korvane/k50"},
                        {Op::kDel, nested, "n00"}}},
                      512));
  auto after = peer_->Dump(file);
  ASSERT_OK(after);
  EXPECT_TRUE(after->ends_with("check ok\n")) << *after;
  EXPECT_TRUE(base::strings::Contains(*after, Hex("/korvane/k99") + " " + Hex("new")));
  EXPECT_FALSE(base::strings::Contains(*after, Hex("/korvane/k50")));
  EXPECT_FALSE(base::strings::Contains(*after, " " + Hex("n00") + " "));
  auto ours = DumpOurs(file);
  ASSERT_OK(ours);
  EXPECT_EQ(*ours + "check ok\n", *after);
}

// The store's keys in a file the writer of workload.h was killed on, as a map.
base::Result<std::map<std::string, std::string>> StoreState(const std::string& file) {
  auto s = New({file}, kv::Config{.Bucket = "korvane"});
  if (!s) {
    return s.error();
  }
  std::map<std::string, std::string> state;
  auto pairs = (*s)->List("/k");
  if (!pairs && !pairs.error().Is(&kv::kKeyNotFound)) {
    return pairs.error();
  }
  if (pairs) {
    for (const kv::KVPair& p : *pairs) {
      state[p.Key] = p.Value;
    }
  }
  return state;
}

TEST_F(BoltPeer, AKilledWriterLosesNoCommitAndLeavesAGoodFile) {
  const std::string file = File("killed.db");
  std::filesystem::remove(file);
  std::map<std::string, std::string> committed;  // the state after `done` steps
  uint64_t done = 0;
  std::mt19937_64 rng(11);
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string log = File("writer-" + std::to_string(round) + ".log");
    test::peerprocess::Process writer;
    ASSERT_OK(writer.Start({QV_BOLTDB_WRITER, file, std::to_string(done + 1)}, {}, log));
    // Killed once it has committed a good many steps, at a moment of its own.
    ASSERT_TRUE(
        ::test::Eventually([&] { return base::ReadFile(log).value_or("").size() > 2000; }, 60s))
        << writer.LogTail();
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 200));
    writer.Kill();

    // Every step it printed was committed; the one after it may have been too.
    std::vector<std::string> lines = base::strings::Split(base::ReadFile(log).value_or(""), "\n");
    ASSERT_GE(lines.size(), 2u);
    const uint64_t printed = std::stoull(lines[lines.size() - 2]);
    ASSERT_GT(printed, done);
    for (uint64_t i = done + 1; i <= printed; i++) {
      workload::Apply(i, committed);
    }
    auto state = StoreState(file);
    ASSERT_OK(state);
    done = printed;
    if (*state != committed) {
      workload::Apply(printed + 1, committed);
      done = printed + 1;
    }
    ASSERT_EQ(*state, committed) << "the file holds neither the state after step " << printed
                                 << " nor the one after the next";

    // Both readers see the same committed state, and the library finds the file sound.
    auto theirs = peer_->Dump(file);
    ASSERT_OK(theirs);
    EXPECT_TRUE(theirs->ends_with("check ok\n")) << *theirs;
    auto ours = DumpOurs(file);
    ASSERT_OK(ours);
    EXPECT_EQ(*ours + "check ok\n", *theirs);
  }
}

}  // namespace
}  // namespace clients::boltdb
