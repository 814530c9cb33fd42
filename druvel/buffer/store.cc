#include "druvel/buffer/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>

#include "platform/base/fmt.h"
#include "platform/http/core/off_worker.h"
#include "platform/logging/process.h"

namespace druvel::buffer {

namespace asio = boost::asio;

const base::ErrorIdentity kMaxSizeReached{"maximum size reached"};

base::Error MaxSizeReachedError(int64_t max) {
  return base::Errorf("Maximum size %d was reached", max).WithIdentity(&kMaxSizeReached);
}

namespace {

// What one hand-over to the I/O pool moves at most: bounds the memory a request holds beyond
// its threshold and the time one file operation takes.
constexpr size_t kFileChunk = 256 * 1024;
constexpr size_t kCopyBuffer = 32 * 1024;
// Two threads keep one slow disk write from holding up every other spilling request, without
// giving the file system more parallel writers than it gains from.
constexpr int kIOThreads = 2;

// Counts the operations handed to the pool, so that WaitForFileWork can wait for them.
struct fileWork {
  std::mutex mu;
  std::condition_variable idle;
  int64_t pending = 0;

  void Begin() {
    std::lock_guard lock(mu);
    pending++;
  }
  void End() {
    std::lock_guard lock(mu);
    if (--pending == 0) {
      idle.notify_all();
    }
  }
};

fileWork& work() {
  static auto* w = new fileWork();
  return *w;
}

// Never destroyed: a body released during exit may still hand its close over.
asio::thread_pool& ioPool() {
  static auto* pool = new asio::thread_pool(kIOThreads);
  return *pool;
}

void runOnPool(std::function<void()> fn) {
  work().Begin();
  asio::post(ioPool(), [fn = std::move(fn)]() mutable {
    fn();
    // What the job holds goes first: the last hold on a file hands its close over, which is
    // counted before this job stops counting.
    fn = nullptr;
    work().End();
  });
}

// One operation on the I/O pool, counted from its hand-over until it is dropped.
class countedWork {
 public:
  countedWork() { work().Begin(); }
  countedWork(countedWork&& o) noexcept : live_(std::exchange(o.live_, false)) {}
  countedWork& operator=(countedWork&&) = delete;
  ~countedWork() {
    if (live_) {
      work().End();
    }
  }

 private:
  bool live_ = true;
};

// Runs the blocking `fn` on the I/O pool and resumes the calling coroutine on its own executor
// with the result. Callers pass a named function object: g++ 12 may destroy a temporary inside a
// co_await expression twice.
template <class R>
http::Task<R> onIOPool(const std::function<R()>& fn) {
  // What the job holds goes first: the last hold on a file hands its close over, which is
  // counted before this job stops counting.
  return http::RunOffWorker(ioPool(),
                            [fn = std::function<R()>(fn), counted = countedWork()]() mutable {
                              R result = fn();
                              fn = nullptr;
                              return result;
                            });
}

class privateDir {
 public:
  privateDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    tmpl += "/korvane-buffer-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      err_ = base::ErrnoError(errno, "unable to create the buffer directory");
      return;
    }
    path_ = std::move(tmpl);
  }
  ~privateDir() {
    if (!path_.empty()) {
      ::rmdir(path_.c_str());
    }
  }
  base::Result<std::string> Path() const {
    if (path_.empty()) {
      return err_;
    }
    return path_;
  }

 private:
  std::string path_;
  base::Error err_;
};

privateDir& theDir() {
  static privateDir dir;
  return dir;
}

// A file without a name in the private directory; O_TMPFILE where the file system has it,
// otherwise a unique name that is unlinked before any byte is written.
base::Result<int> openAnonymous() {
  auto path = theDir().Path();
  if (!path) {
    return path.error();
  }
  int fd = ::open(path->c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    return fd;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return base::ErrnoError(errno, "unable to create a buffer file");
  }
  std::string name = *path + "/body-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    return base::ErrnoError(errno, "unable to create a buffer file");
  }
  ::unlink(name.c_str());
  return fd;
}

base::Status writeAll(int fd, std::string_view data, int64_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return base::ErrnoError(errno, "unable to write the buffer file");
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return base::Ok();
}

base::Result<std::string> readAt(int fd, int64_t offset, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out.data() + got, n - got, offset + static_cast<int64_t>(got));
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      return base::ErrnoError(errno, "unable to read the buffer file");
    }
    if (r == 0) {
      break;
    }
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

}  // namespace

base::Result<std::string> TempDir() { return theDir().Path(); }

void WaitForFileWork() {
  fileWork& w = work();
  std::unique_lock lock(w.mu);
  w.idle.wait(lock, [&] { return w.pending == 0; });
}

// The descriptor of a spilled body. Operations in flight hold it, so it is closed only after the
// last of them; the close itself (which frees the file's blocks) runs on the pool as well.
class spillFile {
 public:
  explicit spillFile(int fd) : fd_(fd) {}
  ~spillFile() {
    runOnPool([fd = fd_] {
      if (::close(fd) != 0) {
        logging::process::Errorf("trindle/druvel/buffer: failed to close body, err: %v",
                                 base::ErrnoError(errno));
      }
    });
  }
  spillFile(const spillFile&) = delete;
  spillFile& operator=(const spillFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

namespace {

http::Task<base::Result<std::shared_ptr<spillFile>>> newSpillFile() {
  const std::function<base::Result<int>()> open = [] { return openAnonymous(); };
  auto fd = co_await onIOPool(open);
  if (!fd) {
    co_return fd.error();
  }
  co_return std::make_shared<spillFile>(*fd);
}

http::Task<base::Status> writeFile(std::shared_ptr<spillFile> f, std::string data, int64_t offset) {
  const std::function<base::Status()> write = [f = std::move(f), data = std::move(data), offset] {
    return writeAll(f->fd(), data, offset);
  };
  co_return co_await onIOPool(write);
}

}  // namespace

bodyStore::~bodyStore() = default;

http::Task<base::Status> bodyStore::Append(std::string_view data) {
  if (static_cast<int64_t>(mem_.size()) < memBytes_) {
    const size_t room = static_cast<size_t>(memBytes_) - mem_.size();
    const size_t n = std::min(room, data.size());
    mem_.append(data.substr(0, n));
    data.remove_prefix(n);
    size_ += static_cast<int64_t>(n);
  }
  if (data.empty()) {
    co_return base::Ok();
  }
  if (file_ == nullptr) {
    auto f = co_await newSpillFile();
    if (!f) {
      co_return f.error();
    }
    file_ = std::move(*f);
  }
  while (!data.empty()) {
    const size_t n = std::min(kFileChunk - pending_.size(), data.size());
    pending_.append(data.substr(0, n));
    data.remove_prefix(n);
    size_ += static_cast<int64_t>(n);
    if (pending_.size() == kFileChunk) {
      if (auto st = co_await Seal(); !st) {
        co_return st;
      }
    }
  }
  co_return base::Ok();
}

http::Task<base::Status> bodyStore::Seal() {
  if (pending_.empty()) {
    co_return base::Ok();
  }
  std::string chunk = std::move(pending_);
  pending_ = std::string();
  const int64_t offset = fileSize_;
  fileSize_ += static_cast<int64_t>(chunk.size());
  co_return co_await writeFile(file_, std::move(chunk), offset);
}

// Reads the memory part in place and the file part a chunk at a time through the pool.
class storeReader final : public http::Body {
 public:
  explicit storeReader(std::shared_ptr<const bodyStore> store) : store_(std::move(store)) {}

  http::Task<base::Result<size_t>> Read(std::span<char> buf) override {
    const bodyStore& s = *store_;
    if (pos_ >= s.size_) {
      co_return base::ErrEOF;
    }
    if (buf.empty()) {
      co_return 0;
    }
    const int64_t memSize = static_cast<int64_t>(s.mem_.size());
    if (pos_ < memSize) {
      const size_t n = std::min(buf.size(), static_cast<size_t>(memSize - pos_));
      std::memcpy(buf.data(), s.mem_.data() + pos_, n);
      pos_ += static_cast<int64_t>(n);
      co_return n;
    }
    if (chunkPos_ == chunk_.size()) {
      const int64_t offset = pos_ - memSize;
      const size_t want = static_cast<size_t>(std::min<int64_t>(kFileChunk, s.size_ - pos_));
      const std::function<base::Result<std::string>()> read = [f = s.file_, offset, want] {
        return readAt(f->fd(), offset, want);
      };
      auto c = co_await onIOPool(read);
      if (!c) {
        co_return c.error();
      }
      if (c->empty()) {
        co_return base::ErrUnexpectedEOF;
      }
      chunk_ = std::move(*c);
      chunkPos_ = 0;
    }
    const size_t n = std::min(buf.size(), chunk_.size() - chunkPos_);
    std::memcpy(buf.data(), chunk_.data() + chunkPos_, n);
    chunkPos_ += n;
    pos_ += static_cast<int64_t>(n);
    co_return n;
  }

 private:
  std::shared_ptr<const bodyStore> store_;
  int64_t pos_ = 0;
  std::string chunk_;
  size_t chunkPos_ = 0;
};

http::BodyPtr bodyStore::NewReader() const {
  return std::make_shared<storeReader>(shared_from_this());
}

http::Task<base::Result<std::shared_ptr<bodyStore>>> ReadBody(http::Body& body, int64_t memBytes,
                                                              int64_t maxBytes) {
  auto store = std::make_shared<bodyStore>(memBytes);
  if (&body == http::NoBody().get()) {
    co_return store;
  }
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  for (;;) {
    auto n = co_await body.Read(std::span<char>(buf.get(), kCopyBuffer));
    if (!n) {
      if (n.error().Identity() == &base::kEOF) {
        break;
      }
      co_return n.error();
    }
    if (maxBytes > 0 && store->Size() + static_cast<int64_t>(*n) > maxBytes) {
      co_return MaxSizeReachedError(maxBytes);
    }
    if (auto st = co_await store->Append(std::string_view(buf.get(), *n)); !st) {
      co_return st.error();
    }
  }
  if (auto st = co_await store->Seal(); !st) {
    co_return st.error();
  }
  co_return store;
}

}  // namespace druvel::buffer
