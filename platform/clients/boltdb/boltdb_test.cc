/*
 * Checks the store by what callers see: it reads prepared fixtures, damages copies of them, and
 * writes databases from several stores, threads and a writer that bypasses the store. Most tests
 * go through the local Open and then Get, List, Put or AtomicPut, so page parsing, file locks and
 * index numbering are judged by their results. Tests that change a file work in a TempDir, because
 * the fixtures in testdata are shared between tests and read in place. WriteDirectly stands for a
 * second program: it takes the file lock itself and commits a transaction the store knows nothing
 * of.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "platform/base/file.h"
#include "platform/base/strings.h"
#include "platform/clients/boltdb/lock.h"
#include "platform/clients/boltdb/store.h"
#include "platform/clients/boltdb/tx.h"
#include "platform/clients/kv/conformance/conformance.h"
#include "platform/testing/testing.h"

namespace clients::boltdb {
namespace {

using namespace std::chrono_literals;

// The fixtures in testdata were written by the real library (testdata/gen/main.go).
base::Result<kv::StorePtr> Open(const std::string& path, kv::Config config = {}) {
  // New refuses an empty bucket name, so tests that set only a timeout or PersistConnection get
  // the bucket they share here. A test that names its own bucket keeps it.
  if (config.Bucket.empty()) {
    config.Bucket = "korvane";
  }
  return New({path}, config);
}

// A folder of its own for files a test writes; removed at the end.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qv-boltdb-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& Path() const { return path_; }
  // Replaces a file of the same name. The temporary stream is destroyed at the end of its
  // statement, so the bytes are flushed and the file is closed before the path is returned and
  // opened by a store.
  std::string Write(const std::string& name, const std::string& bytes) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

 private:
  std::string path_;
};

// Every store of the harness on one file, which the first write creates.
class FileHarness : public kv::conformance::Harness {
 public:
  // The namespace is spelled out because a plain Open would find this member instead. The path
  // stays the same for the life of the harness, so stores opened one after another share their
  // data.
  base::Result<kv::StorePtr> Open() override { return boltdb::Open(dir_.Path() + "/kv.db"); }
  kv::conformance::Capabilities Caps() const override {
    return {.Write = true, .TTL = true, .Watch = false, .Lock = true};
  }

 private:
  TempDir dir_;
};

// The variable is there for its initializer, which registers the suite during static
// initialization, before the tests run. Each call of the lambda makes a new harness and with it a
// new folder, so one harness doesn't see the keys of another.
const bool registered =
    kv::conformance::Register("BoltDBConformance", [] { return std::make_unique<FileHarness>(); });

TEST(BoltDB, ReadsBranchPagesOverflowValuesAndSkipsNestedBuckets) {
  auto s = Open("testdata/large.db");
  ASSERT_TRUE(s) << s.error().Message();
  auto servers = (*s)->List("/korvane/backends");
  ASSERT_TRUE(servers) << servers.error().Message();
  ASSERT_EQ(servers->size(), 200u);
  EXPECT_EQ(servers->front().Key, "/korvane/backends/b000/servers/s1/url");
  EXPECT_EQ(servers->front().Value, "http://10.0.0.0:8080");
  EXPECT_EQ(servers->back().Key, "/korvane/backends/b199/servers/s1/url");
  EXPECT_EQ(servers->back().Value, "http://10.0.0.199:8080");
  EXPECT_LT(servers->front().LastIndex, servers->back().LastIndex);

  auto cert = (*s)->Get("/korvane/tls/t1/certificate/certfile");
  ASSERT_TRUE(cert) << cert.error().Message();
  std::string want;
  // 640 times 16 characters make 10240 bytes, more than two pages of 4096, so the value can only
  // be read whole if the overflow pages after the first one are read with it.
  for (int i = 0; i < 640; i++) {
    want += "0123456789abcdef";
  }
  EXPECT_EQ(cert->Value, want);

  // The name exists in the leaf page, but its element is flagged as a bucket; Bucket::Get treats
  // such an element as no value, which surfaces as key-not-found.
  EXPECT_TRUE((*s)->Get("/korvane/nested").error().Is(&kv::kKeyNotFound)) << "a nested bucket";
  auto all = (*s)->List("/korvane");
  ASSERT_TRUE(all);
  // The 200 server URLs and the one certificate. A nested bucket reported as a pair would make it
  // 202.
  EXPECT_EQ(all->size(), 201u);
}

TEST(BoltDB, ReadsAnInlineBucketAndNothingOfOtherBuckets) {
  auto s = Open("testdata/small.db");
  ASSERT_TRUE(s);
  auto backend = (*s)->Get("/korvane/frontends/f1/backend");
  ASSERT_TRUE(backend) << backend.error().Message();
  EXPECT_EQ(backend->Value, "b1");
  EXPECT_EQ(backend->LastIndex, 3u);
  auto all = (*s)->List("/korvane/");
  ASSERT_TRUE(all);
  std::vector<std::string> keys;
  for (const auto& p : *all) {
    keys.push_back(p.Key);
  }
  // Comparing whole vectors pins the order of the keys as well as the set: pairs come back sorted,
  // and a key leaking in from another bucket would fail the test.
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "/korvane/backends/b1/servers/s1/url", "/korvane/backends/b1/servers/s1/weight",
                "/korvane/frontends/f1/backend", "/korvane/frontends/f1/empty"}));

  // The same key is stored in both buckets with different values, so a lookup that ignored the
  // configured bucket would return "b1" here.
  auto other = Open("testdata/small.db", kv::Config{.Bucket = "other"});
  ASSERT_TRUE(other);
  auto fromOther = (*other)->Get("/korvane/frontends/f1/backend");
  ASSERT_TRUE(fromOther);
  EXPECT_EQ(fromOther->Value, "from another bucket");
}

TEST(BoltDB, EveryReadIsKeyNotFoundWhileTheBucketIsMissing) {
  auto s = Open("testdata/nobucket.db");
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->Get("/korvane/frontends/f1/backend").error().Is(&kv::kKeyNotFound));
  EXPECT_TRUE((*s)->List("/korvane").error().Is(&kv::kKeyNotFound));
  auto exists = (*s)->Exists("/korvane/alive");
  // The assertion tests the result and not the bool inside it: Exists has to fail with an error
  // rather than succeed with the answer false.
  ASSERT_FALSE(exists) << "the connection test must fail without the bucket";
  EXPECT_TRUE(exists.error().Is(&kv::kKeyNotFound));
}

TEST(BoltDB, OpeningNeedsOneFileAndABucket) {
  EXPECT_FALSE(New({}, kv::Config{.Bucket = "korvane"}));
  EXPECT_FALSE(New({"a.db", "b.db"}, kv::Config{.Bucket = "korvane"}));
  EXPECT_FALSE(New({"testdata/small.db"}, kv::Config{}));
  auto missing = Open("testdata/absent.db");
  ASSERT_TRUE(missing) << "the file is opened at each operation";
  auto r = (*missing)->Get("/korvane/a");
  ASSERT_FALSE(r);
  // A missing file and a missing key are different errors, so a caller can tell a database that
  // isn't there from one that lacks the key.
  EXPECT_TRUE(r.error().Is(&base::kNotExist)) << r.error().Message();
  EXPECT_FALSE(r.error().Is(&kv::kKeyNotFound));
}

// Page offsets in the 4 KiB-page fixtures.
constexpr size_t kPage = 4096;
// Gives the byte offset of the first page with these flags and at least one element, or npos. The
// search starts at page 2, behind the two meta pages. In the page header the flags are at byte 8
// and the element count at byte 10; the low byte of each is enough for the fixtures used here.
size_t FindPage(const std::string& image, uint16_t flags) {
  for (size_t off = 2 * kPage; off + kPage <= image.size(); off += kPage) {
    if (static_cast<uint8_t>(image[off + 8]) == flags && image[off + 10] != 0) {
      return off;
    }
  }
  return std::string::npos;
}
// Writes the lowest byte first, the order in which the file keeps its numbers: 0x7fffffff becomes
// ff ff ff 7f. The four bytes from `at` must lie inside the image, since nothing is checked here.
void PutU32(std::string& image, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) {
    image[at + i] = static_cast<char>(v >> (8 * i));
  }
}

TEST(BoltDB, DamagedFilesAreClearErrors) {
  const std::string f1 = "/korvane/frontends/f1/backend";
  const std::string b000 = "/korvane/backends/b000/servers/s1/url";
  // One kind of damage and what must follow from it. The key exists in the undamaged fixture, so a
  // failed read can only come from the damage; the same key is used for the write afterwards.
  struct Case {
    const char* name;
    const char* fixture;
    std::string key;
    std::function<void(std::string&)> damage;
    const char* wantText;  // part of the error; empty: key-not-found (an older state is read)
    // Whether a write goes on: over an empty file (a new database), or from the older state.
    // Any other write fails and leaves the file as it was.
    bool writable = false;
  };
  const Case cases[] = {
      {"empty file", "small.db", f1, [](std::string& b) { b.clear(); }, "holds no meta page", true},
      {"not a database", "small.db", f1, [](std::string& b) { b.assign(64 * 1024, 'x'); },
       "no valid meta page"},
      {"both meta pages zeroed", "small.db", f1,
       [](std::string& b) { std::fill(b.begin(), b.begin() + 2 * kPage, '\0'); },
       "no valid meta page"},
      {"truncated after the meta pages", "small.db", f1,
       [](std::string& b) { b.resize(2 * kPage); }, "beyond the end of the file"},
      {"truncated inside the pages", "large.db", b000,
       [](std::string& b) { b.resize(b.size() / 2); }, "beyond the end of the file"},
      {"branch page pointing to itself", "large.db", b000,
       [](std::string& b) {
         size_t at = FindPage(b, 0x01);
         uint16_t count = static_cast<uint8_t>(b[at + 10]);
         for (uint16_t i = 0; i < count; i++) {
           // Elements are 16 bytes each and start after the 16-byte header; the child's page id
           // fills the last 8 bytes, hence the two halves. A page at offset 12288 gets the id 3,
           // its own. Every element is changed so that whichever child a lookup picks, it lands on
           // this page again until the depth limit stops it.
           PutU32(b, at + 16 + 16 * i + 8, static_cast<uint32_t>(at / kPage));
           PutU32(b, at + 16 + 16 * i + 12, 0);
         }
       },
       "deeper than any real one"},
      {"leaf element pointing outside its page", "large.db", b000,
       [](std::string& b) { PutU32(b, FindPage(b, 0x02) + 16 + 4, 0x7fffffff); },
       "outside its page"},
      {"page of a type this reader does not know", "large.db", b000,
       [](std::string& b) { b[FindPage(b, 0x01) + 8] = 0x20; }, "unknown page flags 0x20"},
      // The meta page of the last commit is damaged: the state before it is read, where the
      // bucket did not exist yet.
      {"newest meta page damaged", "small.db", f1, [](std::string& b) { b[16 + 20] ^= 1; }, "",
       true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    std::string image = base::ReadFile(std::string("testdata/") + c.fixture).value_or("");
    c.damage(image);
    // The name is the same for every case, so each one overwrites the image left by the case
    // before it, including anything a successful Put wrote there.
    auto s = Open(dir.Write("damaged.db", image));
    ASSERT_TRUE(s);
    for (bool list : {false, true}) {
      base::Status r = base::Ok();
      // Both calls may run in either round, but only the one chosen by `list` can set r. If the
      // chosen call succeeds, r stays Ok and the assertion below fails, so a damaged file that
      // reads without an error is noticed.
      if (auto l = (*s)->List("/korvane"); list && !l) {
        r = l.error();
      } else if (auto g = (*s)->Get(c.key); !list && !g) {
        r = g.error();
      }
      ASSERT_FALSE(r) << c.name << (list ? " (list)" : " (get)");
      // With the older meta page in force the file is valid, only without the bucket, so the error
      // must be the ordinary key-not-found and not one about damage.
      if (*c.wantText == '\0') {
        EXPECT_TRUE(r.error().Is(&kv::kKeyNotFound)) << c.name << ": " << r.error().Message();
        continue;
      }
      EXPECT_FALSE(r.error().Is(&kv::kKeyNotFound)) << c.name;
      EXPECT_TRUE(base::strings::Contains(r.error().Message(), c.wantText))
          << c.name << ": " << r.error().Message();
    }

    auto put = (*s)->Put(c.key, "written");
    if (c.writable) {
      ASSERT_OK(put) << c.name;
      auto got = (*s)->Get(c.key);
      ASSERT_OK(got) << c.name;
      EXPECT_EQ(got->Value, "written") << c.name;
      continue;
    }
    EXPECT_FALSE(put) << c.name << ": a write over a damaged file";
    // Compares every byte with the damaged image, so a write that fails halfway through would show
    // even if it had only touched a free page.
    EXPECT_EQ(base::ReadFile(dir.Path() + "/damaged.db").value_or(""), image)
        << c.name << ": a failed write changed the file";
  }
}

TEST(BoltDB, AValueWithoutItsIndexIsAnError) {
  auto s = Open("testdata/small.db", kv::Config{.Bucket = "broken"});
  ASSERT_TRUE(s);
  auto r = (*s)->Get("/korvane/short");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::strings::Contains(r.error().Message(), "shorter than its 8-byte index"))
      << r.error().Message();
  // One bad value fails the whole listing; it isn't left out silently, which would look to the
  // caller like a deleted key.
  EXPECT_FALSE((*s)->List("/korvane"));
}

TEST(BoltDB, WaitsForAWriterToReleaseTheFile) {
  TempDir dir;
  std::string path = dir.Write("locked.db", base::ReadFile("testdata/small.db").value_or(""));
  // A flock lock belongs to the open file description, not to the process. This separate open
  // therefore blocks the store just as another process would.
  int writer = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(flock(writer, LOCK_EX), 0);
  // The timeout bounds how long the read waits for the lock; it must end in a timeout error and
  // not in a wait for as long as the writer holds the file.
  auto s = Open(path, kv::Config{.ConnectionTimeout = 200ms});
  ASSERT_TRUE(s);
  auto blocked = (*s)->Get("/korvane/frontends/f1/backend");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Timeout()) << blocked.error().Message();
  ::close(writer);
  // Closing the writer's descriptor dropped its lock, and the same store reads again without being
  // reopened: a timeout does not spoil it.
  EXPECT_TRUE((*s)->Get("/korvane/frontends/f1/backend"));
}

TEST(BoltDB, PersistConnectionKeepsTheFileOpen) {
  TempDir dir;
  std::string path = dir.Write("kept.db", base::ReadFile("testdata/small.db").value_or(""));
  auto kept = Open(path, kv::Config{.PersistConnection = true});
  auto reopened = Open(path);
  ASSERT_TRUE(kept && reopened);
  // This read has to come before the removal, because the file is opened by the first operation
  // and not by Open.
  ASSERT_TRUE((*kept)->Get("/korvane/frontends/f1/backend"));
  // Removing the name leaves the file itself alive for descriptors that are already open. The kept
  // one goes on reading it, while the other store opens the path anew and finds nothing.
  ASSERT_EQ(std::remove(path.c_str()), 0);
  EXPECT_TRUE((*kept)->Get("/korvane/frontends/f1/backend"));
  EXPECT_FALSE((*reopened)->Get("/korvane/frontends/f1/backend"));
}

// The kept file is locked only while it is read: a writer gets it between reads at once.
TEST(BoltDB, PersistConnectionLocksOnlyDuringARead) {
  TempDir dir;
  std::string path = dir.Write("kept.db", base::ReadFile("testdata/small.db").value_or(""));
  auto kept = Open(path, kv::Config{.PersistConnection = true});
  ASSERT_TRUE(kept);
  for (int i = 0; i < 2; i++) {  // the read that keeps the file, then one through it
    ASSERT_TRUE((*kept)->Get("/korvane/frontends/f1/backend"));
    int writer = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    // LOCK_NB makes the attempt fail at once if the store still holds its shared lock, so this
    // shows that the lock is gone as soon as Get has returned.
    EXPECT_EQ(flock(writer, LOCK_EX | LOCK_NB), 0) << "read " << i << ": " << strerror(errno);
    ::close(writer);
  }
}

// A value as the store keeps it: its index, then its bytes.
std::string Stored(uint64_t index, std::string_view value) {
  std::string out(8, '\0');
  // The index takes eight bytes, lowest first: Stored(1000, "x") is e8 03, six zero bytes and then
  // the x.
  for (int i = 0; i < 8; i++) {
    out[i] = static_cast<char>(index >> (8 * i));
  }
  return out + std::string(value);
}

// One transaction of a writer that knows nothing of the store: the writer itself, under the
// file's exclusive lock, on the bucket of the keys.
base::Status WriteDirectly(const std::string& path,
                           const std::function<base::Status(TxBucket&)>& fn) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return base::ErrnoError(errno, "open");
  }
  // Closes the descriptor on every way out, which also releases the lock. It is declared before
  // the transaction, so it is destroyed after it, and the transaction has a valid, locked
  // descriptor to the end.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The lock comes before Begin, so the state the transaction starts from can't be replaced by
  // another writer that respects the lock. This waits without a limit.
  if (flock(fd, LOCK_EX) != 0) {
    return base::ErrnoError(errno, "flock");
  }
  auto tx = WriteTx::Begin(fd);
  if (!tx) {
    return tx.error();
  }
  auto b = (*tx)->Root().CreateBucketIfNotExists("korvane");
  if (!b) {
    return b.error();
  }
  // An error from the callback returns before Commit is called, so a transaction that was only
  // partly filled isn't committed.
  if (auto st = fn(*b); !st) {
    return st;
  }
  return (*tx)->Commit();
}

TEST(BoltDB, ATimeToLiveAppliesOnlyToTheValueWrittenWithIt) {
  TempDir dir;
  const std::string path = dir.Path() + "/kv.db";
  auto s = Open(path);
  ASSERT_OK(s);
  ASSERT_OK((*s)->Put("/korvane/a", "lapses", kv::WriteOptions{.TTL = 300ms}));
  // This key serves as a clock: it is written after /korvane/a with the same time to live, so once
  // it has lapsed, the time given to the first key has passed too.
  ASSERT_OK((*s)->Put("/korvane/b", "lapses too", kv::WriteOptions{.TTL = 300ms}));
  // Another program writes /korvane/a again, with an index of its own.
  ASSERT_OK(WriteDirectly(
      path, [](TxBucket& b) { return b.Put("/korvane/a", Stored(1000, "written again")); }));
  ASSERT_TRUE(::test::Eventually(
      [&] {
        auto r = (*s)->Get("/korvane/b");
        return !r && r.error().Is(&kv::kKeyNotFound);
      },
      10s));
  // Waits a further full time to live, so that a late expiry of the rewritten key would have
  // happened before it is read.
  std::this_thread::sleep_for(300ms);
  auto a = (*s)->Get("/korvane/a");
  ASSERT_OK(a);
  EXPECT_EQ(a->Value, "written again");
  // The index is the one the other writer chose. Anything else would mean that the store had
  // written the key itself in the meantime.
  EXPECT_EQ(a->LastIndex, 1000u);
  auto all = (*s)->List("/korvane");
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().Key, "/korvane/a");
}

// A file written by a program that numbers values its own way (small.db: indexes 1 to 5, the
// bucket's sequence left at 0): every key written again gets an index above its own.
TEST(BoltDB, IndexesGrowPastThoseOfAnotherWriter) {
  TempDir dir;
  auto s = Open(dir.Write("go.db", base::ReadFile("testdata/small.db").value_or("")));
  ASSERT_OK(s);
  auto before = (*s)->List("/korvane");
  ASSERT_OK(before);
  ASSERT_EQ(before->size(), 4u);
  for (auto it = before->rbegin(); it != before->rend(); ++it) {
    // Passes the pair read at the start as the expected state, so the write succeeds only while
    // the file still holds that index.
    auto written = (*s)->AtomicPut(it->Key, "again", &*it);
    ASSERT_OK(written) << it->Key;
    EXPECT_GT(written->LastIndex, it->LastIndex) << it->Key;
    // The same old pair is offered a second time. It is refused only because the first write moved
    // the index; had the new index equalled the old one, this stale write would have gone through.
    EXPECT_TRUE((*s)->AtomicPut(it->Key, "stale", &*it).error().Is(&kv::kKeyModified));
  }
}

TEST(BoltDB, AMissingOrEmptyFileBecomesADatabaseAtTheFirstWrite) {
  for (bool empty : {false, true}) {
    TempDir dir;
    // The two starting points are a file of zero bytes and a path with no file at all.
    const std::string path = empty ? dir.Write("kv.db", "") : dir.Path() + "/kv.db";
    auto s = Open(path);
    ASSERT_OK(s);
    if (!empty) {
      auto r = (*s)->Get("/korvane/a");
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(&base::kNotExist)) << "a read makes no file";
    }
    // A lock as the first write; then a plain value.
    auto lock = (*s)->NewLock("/korvane/lock", kv::LockOptions{.Value = "me", .TTL = 5s});
    ASSERT_OK(lock);
    ASSERT_OK((*lock)->Lock(base::Background()));
    ASSERT_OK((*lock)->Unlock());
    ASSERT_OK((*s)->Put("/korvane/a", "1"));
    // A second store has to find the value in the file, which rules out an answer from anything
    // the first store keeps in memory.
    auto other = Open(path);
    ASSERT_OK(other);
    auto got = (*other)->Get("/korvane/a");
    ASSERT_OK(got);
    EXPECT_EQ(got->Value, "1");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    if (!empty) {
      // The mode is checked only where the store created the file; in the other round the test
      // made it, with the mode its own stream gave it.
      EXPECT_EQ(info.st_mode & 0777, 0600u) << "the file may hold secrets";
    }
    // The folder must hold the database and nothing else, so a temporary file forgotten while the
    // database was created would make the count 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                            std::filesystem::directory_iterator()),
              1)
        << "a file was left beside the database";
  }
}

// Stores of one process exclude each other as processes do: increments that read, then write
// atomically, all arrive.
TEST(BoltDB, WritersOfSeveralStoresLoseNoUpdate) {
  TempDir dir;
  const std::string path = dir.Path() + "/kv.db";
  constexpr int kThreads = 4, kEach = 20;
  auto first = Open(path);
  ASSERT_OK(first);
  // Creates the file before the threads start. Without it a first Get would fail with not-exist,
  // which the threads count as a failure since it isn't key-not-found.
  ASSERT_OK((*first)->Put("/korvane/start", ""));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      auto s = Open(path);
      for (int i = 0; s && i < kEach; i++) {
        while (true) {
          auto cur = (*s)->Get("/korvane/counter");
          if (!cur && !cur.error().Is(&kv::kKeyNotFound)) {
            failures++;
            return;
          }
          int n = cur ? std::stoi(cur->Value) : 0;
          // A null previous pair asks for the key to be absent. When several threads find no
          // counter, one creates it and the others get kKeyExists; later races end in
          // kKeyModified. Both mean that nothing was written, so the loop reads again and retries
          // with the new value.
          auto w =
              (*s)->AtomicPut("/korvane/counter", std::to_string(n + 1), cur ? &*cur : nullptr);
          if (w) {
            break;
          }
          if (!w.error().Is(&kv::kKeyModified) && !w.error().Is(&kv::kKeyExists)) {
            failures++;
            return;
          }
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(failures.load(), 0);
  auto s = Open(path);
  ASSERT_OK(s);
  auto counter = (*s)->Get("/korvane/counter");
  ASSERT_OK(counter);
  // 4 threads with 20 increments each must give 80; a single lost update, or a thread whose store
  // did not open, leaves less.
  EXPECT_EQ(counter->Value, std::to_string(kThreads * kEach));
}

// A writer commits fifty keys at a time, all with the same tag, while reads go on beside it
// (several at once through a kept descriptor too): each read sees one whole transaction.
TEST(BoltDB, ReadsSeeWholeTransactions) {
  for (bool persist : {false, true}) {
    TempDir dir;
    const std::string path = dir.Path() + "/kv.db";
    auto s = Open(path, kv::Config{.PersistConnection = persist});
    ASSERT_OK(s);
    ASSERT_OK((*s)->Put("/korvane/start", ""));
    auto write = [&](int tag) {
      return WriteDirectly(path, [&](TxBucket& b) -> base::Status {
        for (int k = 0; k < 50; k++) {
          std::string value = "tag " + std::to_string(tag) + " ";
          // Sizes run from 200 to 3199 bytes and change with each tag, so the layout of the pages
          // keeps moving: key 2 has 259 bytes with tag 1 and 296 with tag 2. The text before the
          // padding is far shorter than 200 bytes, so it is never cut.
          value.resize(200 + (tag * 37 + k * 11) % 3000, 'x');
          if (auto st = b.Put("/korvane/k/" + std::to_string(k), Stored(tag, value)); !st) {
            return st;
          }
        }
        return base::Ok();
      });
    };
    // The fifty keys exist before a reader starts, so any other count seen later comes from a
    // mixed read.
    ASSERT_OK(write(0));
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    // One slot for each reader, written by that thread alone and read here after the join, so the
    // strings need no lock.
    std::vector<std::string> problems(3);
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; r++) {
      readers.emplace_back([&, r] {
        while (!done && problems[r].empty()) {
          auto l = (*s)->List("/korvane/k");
          if (!l) {
            problems[r] = l.error().Message();
            break;
          }
          for (const kv::KVPair& p : *l) {
            // The index and the text of a value both carry the tag. A mix of two commits shows as
            // a wrong count, as indexes that differ within the list, or as a value that doesn't
            // belong to its index.
            if (l->size() != 50 || p.LastIndex != l->front().LastIndex ||
                !p.Value.starts_with("tag " + std::to_string(p.LastIndex) + " ")) {
              problems[r] = "a read mixed transactions: " + p.Key + " " + p.Value.substr(0, 12);
              break;
            }
          }
          reads++;
        }
      });
    }
    for (int tag = 1; tag <= 40; tag++) {
      ASSERT_OK(write(tag));
    }
    done = true;
    for (auto& t : readers) {
      t.join();
    }
    for (const std::string& p : problems) {
      EXPECT_EQ(p, "") << (persist ? "kept descriptor" : "one per read");
    }
    // Without a single completed read the checks above would have proved nothing.
    EXPECT_GT(reads.load(), 0);
  }
}

TEST(BoltDB, ASharedLockOfTwoReadsOutlivesTheFirst) {
  TempDir dir;
  const std::string path = dir.Write("kv.db", base::ReadFile("testdata/small.db").value_or(""));
  int fd = ::open(path.c_str(), O_RDONLY);
  int writer = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_GE(writer, 0);
  SharedHold hold(fd);
  ASSERT_OK(hold.Acquire(1s, path));
  // The kernel doesn't count flock calls on one descriptor: a single unlock would free the file
  // for both reads. The hold has to do the counting, so only the second Release may unlock.
  ASSERT_OK(hold.Acquire(1s, path));
  hold.Release();
  EXPECT_NE(flock(writer, LOCK_EX | LOCK_NB), 0) << "the second read lost its lock";
  hold.Release();
  EXPECT_EQ(flock(writer, LOCK_EX | LOCK_NB), 0) << strerror(errno);
  ::close(fd);
  ::close(writer);
}

// A store that keeps its descriptor goes on reading the file it opened; once it has written the
// file that replaced it, it reads that one.
TEST(BoltDB, AKeptDescriptorFollowsTheStoresOwnWrite) {
  TempDir dir;
  const std::string path = dir.Write("kv.db", base::ReadFile("testdata/small.db").value_or(""));
  auto kept = Open(path, kv::Config{.PersistConnection = true});
  ASSERT_OK(kept);
  ASSERT_OK((*kept)->Get("/korvane/frontends/f1/backend"));
  // The rename puts another file under the path, while the kept descriptor still refers to the old
  // one.
  std::filesystem::rename(dir.Write("next.db", base::ReadFile("testdata/provider.db").value_or("")),
                          path);
  ASSERT_OK((*kept)->Put("/korvane/frontends/f1/backend", "b2"));
  auto got = (*kept)->Get("/korvane/frontends/f1/backend");
  ASSERT_OK(got);
  EXPECT_EQ(got->Value, "b2");
  // small.db has no such key, so finding it proves that reads now come from the new file and not
  // from the old one with the write applied.
  auto route = (*kept)->Get("/korvane/frontends/f1/routes/r1/rule");
  ASSERT_OK(route) << "the file that replaced it";
}

}  // namespace
}  // namespace clients::boltdb
