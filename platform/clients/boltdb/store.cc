#include "platform/clients/boltdb/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/clients/boltdb/file.h"
#include "platform/clients/boltdb/format.h"
#include "platform/clients/boltdb/lock.h"
#include "platform/clients/boltdb/tx.h"
#include "platform/clients/kv/routines.h"

namespace clients::boltdb {

namespace {

using namespace std::chrono_literals;

// The modification index before every value.
constexpr size_t kIndexSize = 8;
// An entry of the time-to-live bucket: the index of the value it lapses, then the time it lapses
// at, in nanoseconds of the Unix epoch.
constexpr size_t kExpirySize = 16;
// How often a waiting Lock looks whether the holder is gone.
constexpr base::Duration kLockPoll = 200ms;

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Encode(uint64_t index, std::string_view value) {
  std::string stored(kIndexSize, '\0');
  format::Put<uint64_t>(stored, 0, index);
  stored += value;
  return stored;
}

base::Result<kv::KVPair> Decode(std::string_view key, std::string_view stored) {
  if (stored.size() < kIndexSize) {
    return CorruptError(
        base::Sprintf("the value of %q is shorter than its %d-byte index", key, kIndexSize));
  }
  return kv::KVPair{std::string(key), std::string(stored.substr(kIndexSize)),
                    format::U64(stored, 0)};
}

struct Expiry {
  uint64_t index = 0;
  int64_t at = 0;
};

std::optional<Expiry> DecodeExpiry(std::string_view v) {
  if (v.size() != kExpirySize) {
    return std::nullopt;
  }
  return Expiry{format::U64(v, 0), static_cast<int64_t>(format::U64(v, 8))};
}

std::string EncodeExpiry(uint64_t index, int64_t at) {
  std::string v(kExpirySize, '\0');
  format::Put<uint64_t>(v, 0, index);
  format::Put<uint64_t>(v, 8, static_cast<uint64_t>(at));
  return v;
}

// Whether the pair under `stored` has lapsed by `now`: an entry applies to the value written with
// it only, so that a writer that does not know of time-to-lives can write the key again.
bool Lapsed(const std::optional<Expiry>& e, uint64_t index, int64_t now) {
  return e && e->index == index && e->at <= now;
}

// The keys below a directory, as List takes them.
std::string Below(std::string_view directory) {
  std::string prefix(base::strings::TrimRight(directory, "/"));
  prefix += '/';
  return prefix;
}

base::Status SyncDirectoryOf(const std::string& path) {
  std::string dir = path.substr(0, path.find_last_of('/') + 1);
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return base::ErrnoError(errno, "open " + dir);
  }
  int r = fsync(fd);
  int err = errno;
  ::close(fd);
  if (r != 0) {
    return base::ErrnoError(err, "fsync " + dir);
  }
  return base::Ok();
}

// A new database at `path`, which must not exist (or, with `replace`, is an empty file this
// writer holds the lock of): written whole beside it, then moved into place, so that no reader
// ever meets a half-made one.
base::Status CreateDatabase(const std::string& path, bool replace) {
  std::string tmp = path + ".new-XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600: the file may hold secrets
  if (fd < 0) {
    return base::ErrnoError(errno, "create " + path);
  }
  auto st = WriteTx::Initialize(fd, static_cast<uint32_t>(sysconf(_SC_PAGESIZE)));
  ::close(fd);
  if (st) {
    int r = replace ? rename(tmp.c_str(), path.c_str()) : link(tmp.c_str(), path.c_str());
    if (r != 0 && !(errno == EEXIST && !replace)) {
      st = base::ErrnoError(errno, "create " + path);
    }
  }
  ::unlink(tmp.c_str());
  if (!st) {
    return st;
  }
  return SyncDirectoryOf(path);
}

// What a store shares with its locks' renewal routines.
struct Core {
  Core(std::string p, kv::Config c)
      : path(std::move(p)), config(std::move(c)), expiryBucket(config.Bucket + ".ttl") {}

  const std::string path;
  const kv::Config config;
  // Beside the bucket of the keys: the lapse time of each key written with a time-to-live.
  const std::string expiryBucket;
  kv::Routines routines;
  // The store's own reads and writes: the kept descriptor shares one lock, so this keeps a
  // write of the store from running beside its own reads.
  std::shared_mutex access;

  std::mutex mutex;  // guards what follows
  bool closed = false;
  int keptFd = -1;
  std::unique_ptr<SharedHold> keptHold;
  // Locks this store holds: their time-to-live and the index of the key's value.
  struct Held {
    base::Duration ttl;
    uint64_t index;
  };
  std::map<std::string, Held, std::less<>> held;

  base::Status CheckOpen() {
    std::lock_guard lock(mutex);
    if (closed) {
      return kv::ErrStoreClosed;
    }
    return base::Ok();
  }

  // Reading.

  struct View {
    const Bucket& data;
    const std::optional<Bucket>& expiry;
    int64_t now;

    // The pair under `key`, unless absent or lapsed.
    base::Result<std::optional<kv::KVPair>> Get(std::string_view key) const {
      auto v = data.Get(key);
      if (!v) {
        return v.error();
      }
      if (!*v) {
        return std::nullopt;
      }
      auto p = Decode(key, **v);
      if (!p) {
        return p.error();
      }
      if (expiry) {
        auto e = expiry->Get(key);
        if (!e) {
          return e.error();
        }
        if (*e && Lapsed(DecodeExpiry(**e), p->LastIndex, now)) {
          return std::nullopt;
        }
      }
      return std::make_optional(std::move(*p));
    }
  };

  // Runs `fn` on the newest committed state of the file, under a shared lock.
  base::Status Read(const std::function<base::Status(const View&)>& fn) {
    if (auto st = CheckOpen(); !st) {
      return st;
    }
    std::shared_lock own(access);
    int fd = -1;
    SharedHold* hold = nullptr;
    if (config.PersistConnection) {
      std::lock_guard lock(mutex);
      if (keptFd < 0) {
        keptFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (keptFd < 0) {
          return base::ErrnoError(errno, "open " + path).WithIdentity(&base::kNotExist);
        }
        keptHold = std::make_unique<SharedHold>(keptFd);
      }
      fd = keptFd;
      hold = keptHold.get();
    } else {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        return base::ErrnoError(errno, "open " + path).WithIdentity(&base::kNotExist);
      }
    }
    struct Release {
      int fd;
      SharedHold* hold;
      ~Release() {
        if (hold != nullptr) {
          hold->Release();
        } else {
          ::close(fd);  // drops the lock with the open file
        }
      }
    };
    if (hold != nullptr) {
      if (auto st = hold->Acquire(config.Timeout(), path); !st) {
        return st;
      }
    } else if (auto st = LockFile(fd, LOCK_SH, config.Timeout(), path); !st) {
      ::close(fd);
      return st;
    }
    Release release{fd, hold};
    struct stat info {};
    if (fstat(fd, &info) != 0) {
      return base::ErrnoError(errno, "stat " + path);
    }
    FileSource source(fd, static_cast<uint64_t>(info.st_size));
    auto db = Database::Open(source);
    if (!db) {
      return db.error();
    }
    auto data = (*db)->TopBucket(config.Bucket);
    if (!data) {
      return data.error();
    }
    if (!*data) {
      return kv::ErrKeyNotFound;
    }
    auto expiry = (*db)->TopBucket(expiryBucket);
    if (!expiry) {
      return expiry.error();
    }
    return fn(View{**data, *expiry, NowNanos()});
  }

  base::Result<std::optional<kv::KVPair>> ReadKey(std::string_view key) {
    std::optional<kv::KVPair> pair;
    auto st = Read([&](const View& v) -> base::Status {
      auto p = v.Get(key);
      if (!p) {
        return p.error();
      }
      pair = std::move(*p);
      return base::Ok();
    });
    // No file or no bucket yet: nothing is held.
    if (!st && !st.error().Is(&kv::kKeyNotFound) && !st.error().Is(&base::kNotExist)) {
      return st.error();
    }
    return pair;
  }

  // Writing.

  // One write transaction as the store sees it: pairs with their index, time-to-lives, the
  // store's own lock keys.
  class Writer {
   public:
    Writer(Core& core, WriteTx& tx) : core_(core), tx_(tx), now_(NowNanos()) {}

    base::Status Open() {
      auto data = tx_.Root().Bucket(core_.config.Bucket);
      if (!data) {
        return data.error();
      }
      data_ = *data;
      auto expiry = tx_.Root().Bucket(core_.expiryBucket);
      if (!expiry) {
        return expiry.error();
      }
      expiry_ = *expiry;
      return Purge();
    }

    base::Result<std::optional<kv::KVPair>> Get(std::string_view key) const {
      if (!data_) {
        return std::nullopt;
      }
      auto v = data_->Get(key);
      if (!v) {
        return v.error();
      }
      if (!*v) {
        return std::nullopt;
      }
      auto p = Decode(key, **v);
      if (!p) {
        return p.error();
      }
      return std::make_optional(std::move(*p));
    }

    // Writes the pair with the next index; with a time-to-live it lapses that long from now.
    // A lock key this store holds keeps the lock's time-to-live.
    base::Result<kv::KVPair> Put(std::string_view key, std::string_view value, base::Duration ttl) {
      if (!data_) {
        auto data = tx_.Root().CreateBucketIfNotExists(core_.config.Bucket);
        if (!data) {
          return data.error();
        }
        data_ = *data;
      }
      auto old = Get(key);
      if (!old) {
        return old.error();
      }
      std::optional<Core::Held> held;
      {
        std::lock_guard lock(core_.mutex);
        if (auto it = core_.held.find(key); it != core_.held.end()) {
          held = it->second;
        }
      }
      if (ttl <= base::Duration::zero() && held) {
        ttl = held->ttl;
      }
      // Above every index this bucket gave and above the key's own, even when another writer
      // that does not keep the sequence wrote it.
      uint64_t index = std::max(data_->Sequence(), *old ? (*old)->LastIndex : 0) + 1;
      if (auto st = data_->SetSequence(index); !st) {
        return st.error();
      }
      if (auto st = data_->Put(key, Encode(index, value)); !st) {
        return st.error();
      }
      if (ttl > base::Duration::zero()) {
        if (auto st = SetExpiry(key, index, ttl); !st) {
          return st.error();
        }
      } else if (auto st = DropExpiry(key); !st) {
        return st.error();
      }
      if (held) {
        std::lock_guard lock(core_.mutex);
        if (auto it = core_.held.find(key); it != core_.held.end()) {
          it->second.index = index;
        }
      }
      return kv::KVPair{std::string(key), std::string(value), index};
    }

    base::Status Delete(std::string_view key) {
      if (!data_) {
        return base::Ok();
      }
      if (auto st = data_->Delete(key); !st) {
        return st;
      }
      return DropExpiry(key);
    }

    base::Status DeleteTree(std::string_view directory) {
      if (!data_) {
        return base::Ok();
      }
      std::vector<std::string> keys;
      auto st =
          data_->Scan(Below(directory), [&](std::string_view key, std::string_view, bool bucket) {
            if (!bucket) {
              keys.emplace_back(key);
            }
          });
      if (!st) {
        return st;
      }
      std::string_view self = base::strings::TrimRight(directory, "/");
      if (!self.empty()) {
        keys.emplace_back(self);
      }
      for (const std::string& k : keys) {
        if (auto d = Delete(k); !d) {
          return d;
        }
      }
      return base::Ok();
    }

    base::Status SetExpiry(std::string_view key, uint64_t index, base::Duration ttl) {
      if (!expiry_) {
        auto e = tx_.Root().CreateBucketIfNotExists(core_.expiryBucket);
        if (!e) {
          return e.error();
        }
        expiry_ = *e;
      }
      int64_t at = now_ + std::chrono::duration_cast<std::chrono::nanoseconds>(ttl).count();
      return expiry_->Put(key, EncodeExpiry(index, at));
    }

   private:
    base::Status DropExpiry(std::string_view key) {
      return expiry_ ? expiry_->Delete(key) : base::Ok();
    }

    // Removes the keys whose time-to-live has passed, and the entries of keys written again
    // since by a writer that does not know of them.
    base::Status Purge() {
      if (!expiry_) {
        return base::Ok();
      }
      std::vector<std::pair<std::string, std::optional<Expiry>>> entries;
      auto st = expiry_->Scan("", [&](std::string_view key, std::string_view value, bool bucket) {
        if (!bucket) {
          entries.emplace_back(std::string(key), DecodeExpiry(value));
        }
      });
      if (!st) {
        return st;
      }
      for (const auto& [key, e] : entries) {
        auto p = Get(key);
        if (!p) {
          return p.error();
        }
        bool current = *p && e && e->index == (*p)->LastIndex;
        if (current && e->at > now_) {
          continue;
        }
        if (current) {
          if (auto d = data_->Delete(key); !d) {
            return d;
          }
        }
        if (auto d = expiry_->Delete(key); !d) {
          return d;
        }
      }
      return base::Ok();
    }

    Core& core_;
    WriteTx& tx_;
    const int64_t now_;
    std::optional<TxBucket> data_;
    std::optional<TxBucket> expiry_;
  };

  // The database file open for writing under an exclusive lock: made when missing or empty, and
  // opened again when another writer replaced it while this one waited.
  base::Result<int> OpenForWriting() {
    for (int attempt = 0; attempt < 8; attempt++) {
      int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) {
        if (auto st = CreateDatabase(path, false); !st) {
          return st.error();
        }
        continue;
      }
      if (fd < 0) {
        return base::ErrnoError(errno, "open " + path);
      }
      if (auto st = LockFile(fd, LOCK_EX, config.Timeout(), path); !st) {
        ::close(fd);
        return st.error();
      }
      struct stat opened {
      }, named{};
      if (fstat(fd, &opened) != 0 || ::stat(path.c_str(), &named) != 0 ||
          opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) {
        ::close(fd);
        continue;
      }
      if (opened.st_size == 0) {
        auto st = CreateDatabase(path, true);
        ::close(fd);
        if (!st) {
          return st.error();
        }
        continue;
      }
      return fd;
    }
    return base::Errorf("boltdb: %s was replaced at every attempt to open it", path);
  }

  // Runs `fn` in one write transaction and commits what it changed. An error of `fn` writes
  // nothing.
  base::Status Update(const std::function<base::Status(Writer&)>& fn) {
    if (auto st = CheckOpen(); !st) {
      return st;
    }
    std::unique_lock own(access);
    auto fd = OpenForWriting();
    if (!fd) {
      return fd.error();
    }
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{*fd};
    auto tx = WriteTx::Begin(*fd);
    if (!tx) {
      return tx.error();
    }
    Writer w(*this, **tx);
    if (auto st = w.Open(); !st) {
      return st;
    }
    if (auto st = fn(w); !st) {
      return st;
    }
    if (auto st = (*tx)->Commit(); !st) {
      return st;
    }
    // A kept descriptor of a file that was replaced since would read the old one.
    std::lock_guard lock(mutex);
    struct stat written {
    }, kept{};
    if (keptFd >= 0 && (fstat(*fd, &written) != 0 || fstat(keptFd, &kept) != 0 ||
                        written.st_ino != kept.st_ino || written.st_dev != kept.st_dev)) {
      keptHold.reset();
      ::close(keptFd);
      keptFd = -1;
    }
    return base::Ok();
  }

  void Close() {
    routines.Close();
    std::unique_lock own(access);
    std::lock_guard lock(mutex);
    closed = true;
    keptHold.reset();
    if (keptFd >= 0) {
      ::close(keptFd);
      keptFd = -1;
    }
  }
};

// A lock: the key holds the lock's value while held, with the lock's time-to-live, which the
// holder renews at a third of it; a holder that stops renewing (or dies) loses the lock when the
// time-to-live has passed.
class FileLock final : public kv::Locker {
 public:
  FileLock(std::shared_ptr<Core> core, std::string key, kv::LockOptions options)
      : core_(std::move(core)),
        key_(std::move(key)),
        options_(kv::WithDefaults(std::move(options))) {}
  ~FileLock() override { (void)Unlock(); }

  base::Result<base::Chan<base::Unit>> Lock(const base::Context& stop) override {
    if (locked_) {
      return base::NewError("boltdb: the lock is held already");
    }
    kv::BoundContext bound(stop, core_->routines.Closed());
    while (true) {
      // A read first, under the shared lock, while the key is held; a file that cannot be read
      // (made yet) is left to the write to make or to report.
      auto current = core_->ReadKey(key_);
      bool taken = false;
      if (!current || !*current) {
        auto st = core_->Update([&](Core::Writer& w) -> base::Status {
          auto now = w.Get(key_);
          if (!now) {
            return now.error();
          }
          if (*now) {
            return base::Ok();  // taken by another in the meantime
          }
          {
            std::lock_guard lock(core_->mutex);
            core_->held[key_] = Core::Held{options_.TTL, 0};
          }
          auto p = w.Put(key_, options_.Value, options_.TTL);
          if (!p) {
            std::lock_guard lock(core_->mutex);
            core_->held.erase(key_);
            return p.error();
          }
          taken = true;
          return base::Ok();
        });
        if (!st) {
          std::lock_guard lock(core_->mutex);
          core_->held.erase(key_);
          return st.error();
        }
      }
      if (taken) {
        break;
      }
      if (bound.Ctx().WaitFor(std::min(kLockPoll, options_.TTL / 4))) {
        return bound.Ctx().Err().value_or(kv::ErrStoreClosed);
      }
    }
    locked_ = true;
    return keeper_.Start(core_->routines,
                         [core = core_, key = key_, options = options_](const base::Context& held) {
                           Keep(*core, key, options, held);
                         });
  }

  base::Status Unlock() override {
    if (!locked_) {
      return base::Ok();
    }
    locked_ = false;
    keeper_.Stop();
    std::optional<uint64_t> index = HeldIndex(*core_, key_);
    auto st = core_->Update([&](Core::Writer& w) -> base::Status {
      auto now = w.Get(key_);
      if (!now) {
        return now.error();
      }
      if (*now && index && (*now)->LastIndex == *index) {
        return w.Delete(key_);
      }
      return base::Ok();  // a lock already lost is no failure to release
    });
    std::lock_guard lock(core_->mutex);
    core_->held.erase(key_);
    if (!st && st.error().Is(&kv::kStoreClosed)) {
      return base::Ok();  // the lock lapses on its own
    }
    return st;
  }

 private:
  static std::optional<uint64_t> HeldIndex(Core& core, std::string_view key) {
    std::lock_guard lock(core.mutex);
    auto it = core.held.find(key);
    return it == core.held.end() ? std::nullopt : std::make_optional(it->second.index);
  }

  // Renews the lock until released; returns when it is lost (lapsed, removed, written by
  // another) or the file stayed out of reach for as long as the lock lives.
  static void Keep(Core& core, const std::string& key, const kv::LockOptions& options,
                   const base::Context& held) {
    auto lastSeen = std::chrono::steady_clock::now();
    while (!held.WaitFor(options.TTL / 3)) {
      std::optional<uint64_t> index = HeldIndex(core, key);
      bool lost = false;
      base::Status st = base::Ok();
      if (!options.RenewLock.Ended()) {
        st = core.Update([&](Core::Writer& w) -> base::Status {
          auto now = w.Get(key);
          if (!now) {
            return now.error();
          }
          if (!*now || !index || (*now)->LastIndex != *index) {
            lost = true;
            return base::Ok();
          }
          return w.SetExpiry(key, *index, options.TTL);
        });
      } else {
        auto now = core.ReadKey(key);
        if (!now) {
          st = now.error();
        } else {
          lost = !*now || !index || (*now)->LastIndex != *index;
        }
      }
      if (lost) {
        return;
      }
      if (st) {
        lastSeen = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - lastSeen >= options.TTL) {
        return;
      }
    }
  }

  std::shared_ptr<Core> core_;
  std::string key_;
  kv::LockOptions options_;
  bool locked_ = false;
  kv::LockKeeper keeper_;
};

class Store final : public kv::Store {
 public:
  explicit Store(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~Store() override { Close(); }

  base::Result<kv::KVPair> Get(std::string_view key) override {
    std::optional<kv::KVPair> pair;
    auto st = core_->Read([&](const Core::View& v) -> base::Status {
      auto p = v.Get(key);
      if (!p) {
        return p.error();
      }
      pair = std::move(*p);
      return base::Ok();
    });
    if (!st) {
      return st.error();
    }
    if (!pair) {
      return kv::ErrKeyNotFound;
    }
    return std::move(*pair);
  }

  base::Result<bool> Exists(std::string_view key) override {
    bool found = false;
    auto st = core_->Read([&](const Core::View& v) -> base::Status {
      auto p = v.Get(key);
      if (!p) {
        return p.error();
      }
      found = p->has_value();
      return base::Ok();
    });
    if (!st) {
      return st.error();
    }
    return found;
  }

  base::Result<std::vector<kv::KVPair>> List(std::string_view directory) override {
    const std::string prefix = Below(directory);
    std::vector<kv::KVPair> pairs;
    auto st = core_->Read([&](const Core::View& v) -> base::Status {
      std::map<std::string, Expiry, std::less<>> expiries;
      if (v.expiry) {
        auto scan = v.expiry->Scan(prefix, [&](std::string_view key, std::string_view value) {
          if (auto e = DecodeExpiry(value)) {
            expiries.emplace(std::string(key), *e);
          }
        });
        if (!scan) {
          return scan;
        }
      }
      base::Status failed = base::Ok();
      auto scan = v.data.Scan(prefix, [&](std::string_view key, std::string_view value) {
        if (key == prefix || !failed) {
          return;
        }
        auto p = Decode(key, value);
        if (!p) {
          failed = p.error();
          return;
        }
        auto e = expiries.find(key);
        if (e != expiries.end() && Lapsed(e->second, p->LastIndex, v.now)) {
          return;
        }
        pairs.push_back(std::move(*p));
      });
      return scan ? failed : scan;
    });
    if (!st) {
      return st.error();
    }
    if (pairs.empty()) {
      return kv::ErrKeyNotFound;
    }
    return pairs;
  }

  base::Status Put(std::string_view key, std::string_view value,
                   const kv::WriteOptions& options) override {
    return core_->Update([&](Core::Writer& w) -> base::Status {
      auto p = w.Put(key, options.IsDir ? std::string_view() : value, options.TTL);
      if (!p) {
        return p.error();
      }
      return base::Ok();
    });
  }

  base::Status Delete(std::string_view key) override {
    return core_->Update([&](Core::Writer& w) { return w.Delete(key); });
  }

  base::Status DeleteTree(std::string_view directory) override {
    return core_->Update([&](Core::Writer& w) { return w.DeleteTree(directory); });
  }

  base::Result<kv::KVPair> AtomicPut(std::string_view key, std::string_view value,
                                     const kv::KVPair* previous,
                                     const kv::WriteOptions& options) override {
    kv::KVPair written;
    auto st = core_->Update([&](Core::Writer& w) -> base::Status {
      auto current = w.Get(key);
      if (!current) {
        return current.error();
      }
      if (previous == nullptr && *current) {
        return kv::ErrKeyExists;
      }
      if (previous != nullptr && !*current) {
        return kv::ErrKeyNotFound;
      }
      if (previous != nullptr && (*current)->LastIndex != previous->LastIndex) {
        return kv::ErrKeyModified;
      }
      auto p = w.Put(key, value, options.TTL);
      if (!p) {
        return p.error();
      }
      written = std::move(*p);
      return base::Ok();
    });
    if (!st) {
      return st.error();
    }
    return written;
  }

  base::Status AtomicDelete(std::string_view key, const kv::KVPair& previous) override {
    return core_->Update([&](Core::Writer& w) -> base::Status {
      auto current = w.Get(key);
      if (!current) {
        return current.error();
      }
      if (!*current) {
        return kv::ErrKeyNotFound;
      }
      if ((*current)->LastIndex != previous.LastIndex) {
        return kv::ErrKeyModified;
      }
      return w.Delete(key);
    });
  }

  base::Result<base::Chan<kv::KVPair>> Watch(std::string_view, const base::Context&) override {
    return Unsupported();
  }
  base::Result<base::Chan<std::vector<kv::KVPair>>> WatchTree(std::string_view,
                                                              const base::Context&) override {
    return Unsupported();
  }

  base::Result<std::unique_ptr<kv::Locker>> NewLock(std::string_view key,
                                                    const kv::LockOptions& options) override {
    if (auto st = core_->CheckOpen(); !st) {
      return st.error();
    }
    return std::unique_ptr<kv::Locker>(new FileLock(core_, std::string(key), options));
  }

  void Close() override { core_->Close(); }

 private:
  base::Error Unsupported() const {
    if (auto st = core_->CheckOpen(); !st) {
      return st.error();
    }
    return base::Errorf("boltdb: %v", kv::ErrCallNotSupported);
  }

  std::shared_ptr<Core> core_;
};

}  // namespace

base::Result<kv::StorePtr> New(const std::vector<std::string>& endpoints,
                               const kv::Config& config) {
  if (endpoints.size() != 1) {
    return base::Errorf("boltdb: exactly one endpoint, the file's path, is needed (got %d)",
                        endpoints.size());
  }
  if (config.Bucket.empty()) {
    return base::NewError("boltdb: a bucket name is needed");
  }
  return std::make_shared<Store>(std::make_shared<Core>(endpoints[0], config));
}

void Register() { kv::AddStore(kv::BOLTDB, New); }

}  // namespace clients::boltdb
