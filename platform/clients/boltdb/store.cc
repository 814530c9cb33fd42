#include "platform/clients/boltdb/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/clients/boltdb/file.h"

namespace clients::boltdb {

namespace {

// The modification index before every value.
constexpr size_t kIndexSize = 8;

class Store final : public kv::Store {
 public:
  Store(std::string path, kv::Config config) : path_(std::move(path)), config_(std::move(config)) {}
  ~Store() override { Close(); }

  base::Result<kv::KVPair> Get(std::string_view key) override {
    kv::KVPair pair;
    auto st = WithBucket([&](const Bucket& b) -> base::Status {
      auto v = b.Get(key);
      if (!v) {
        return v.error();
      }
      if (!*v) {
        return kv::ErrKeyNotFound;
      }
      auto p = Decode(key, **v);
      if (!p) {
        return p.error();
      }
      pair = std::move(*p);
      return base::Ok();
    });
    if (!st) {
      return st.error();
    }
    return pair;
  }

  base::Result<bool> Exists(std::string_view key) override {
    bool found = false;
    auto st = WithBucket([&](const Bucket& b) -> base::Status {
      auto v = b.Get(key);
      if (!v) {
        return v.error();
      }
      found = v->has_value();
      return base::Ok();
    });
    if (!st) {
      return st.error();
    }
    return found;
  }

  base::Result<std::vector<kv::KVPair>> List(std::string_view directory) override {
    std::string prefix(base::strings::TrimRight(directory, "/"));
    prefix += '/';
    std::vector<kv::KVPair> pairs;
    auto st = WithBucket([&](const Bucket& b) -> base::Status {
      base::Status failed = base::Ok();
      auto scan = b.Scan(prefix, [&](std::string_view key, std::string_view value) {
        if (key == prefix || !failed) {
          return;
        }
        auto p = Decode(key, value);
        if (!p) {
          failed = p.error();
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

  base::Status Put(std::string_view, std::string_view, const kv::WriteOptions&) override {
    return Unsupported();
  }
  base::Status Delete(std::string_view) override { return Unsupported(); }
  base::Status DeleteTree(std::string_view) override { return Unsupported(); }
  base::Result<base::Chan<kv::KVPair>> Watch(std::string_view, const base::Context&) override {
    return Unsupported();
  }
  base::Result<base::Chan<std::vector<kv::KVPair>>> WatchTree(std::string_view,
                                                              const base::Context&) override {
    return Unsupported();
  }
  base::Result<std::unique_ptr<kv::Locker>> NewLock(std::string_view,
                                                    const kv::LockOptions&) override {
    return Unsupported();
  }
  base::Result<kv::KVPair> AtomicPut(std::string_view, std::string_view, const kv::KVPair*,
                                     const kv::WriteOptions&) override {
    return Unsupported();
  }
  base::Status AtomicDelete(std::string_view, const kv::KVPair&) override { return Unsupported(); }

  void Close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  base::Error Unsupported() const { return base::Errorf("boltdb: %v", kv::ErrCallNotSupported); }

  static base::Result<kv::KVPair> Decode(std::string_view key, std::string_view stored) {
    if (stored.size() < kIndexSize) {
      return CorruptError(
          base::Sprintf("the value of %q is shorter than its %d-byte index", key, kIndexSize));
    }
    uint64_t index = 0;
    for (size_t i = 0; i < kIndexSize; i++) {
      index |= uint64_t{static_cast<uint8_t>(stored[i])} << (8 * i);
    }
    return kv::KVPair{std::string(key), std::string(stored.substr(kIndexSize)), index};
  }

  // Runs `fn` on the bucket of the file's newest committed state, under a shared file lock.
  base::Status WithBucket(const std::function<base::Status(const Bucket&)>& fn) {
    int fd = -1;
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        return kv::ErrStoreClosed;
      }
      fd = config_.PersistConnection && fd_ >= 0 ? dup(fd_) : -1;
    }
    if (fd < 0) {
      fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        return base::ErrnoError(errno, "open " + path_).WithIdentity(&base::kNotExist);
      }
      if (config_.PersistConnection) {
        std::lock_guard lock(mutex_);
        if (fd_ < 0 && !closed_) {
          fd_ = dup(fd);
        }
      }
    }
    // The lock belongs to the open file, which a kept descriptor shares: it is dropped
    // explicitly, so that a writer never waits for more than the read.
    struct Closer {
      int fd;
      ~Closer() {
        ::flock(fd, LOCK_UN);
        ::close(fd);
      }
    } closer{fd};
    if (auto st = LockShared(fd); !st) {
      return st;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) {
      return base::ErrnoError(errno, "stat " + path_);
    }
    FileSource source(fd, static_cast<uint64_t>(info.st_size));
    auto db = Database::Open(source);
    if (!db) {
      return db.error();
    }
    auto bucket = (*db)->TopBucket(config_.Bucket);
    if (!bucket) {
      return bucket.error();
    }
    if (!*bucket) {
      return kv::ErrKeyNotFound;
    }
    return fn(**bucket);
  }

  // A writer holds the file's lock exclusively while it has the file open; wait for it.
  base::Status LockShared(int fd) const {
    auto deadline = std::chrono::steady_clock::now() + config_.Timeout();
    while (flock(fd, LOCK_SH | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        return base::ErrnoError(errno, "flock " + path_);
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return base::Errorf("boltdb: %s stayed locked by a writer for %v", path_, config_.Timeout())
            .WithTimeout();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return base::Ok();
  }

  const std::string path_;
  const kv::Config config_;
  std::mutex mutex_;
  bool closed_ = false;
  int fd_ = -1;  // kept open with PersistConnection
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
  return std::make_shared<Store>(endpoints[0], config);
}

void Register() { kv::AddStore(kv::BOLTDB, New); }

}  // namespace clients::boltdb
