/*
 * Provides the outputs that log lines go to: descriptors, files, memory and a pipe that turns
 * written bytes back into lines. Descriptor and file writers go through WriteAll, which finishes
 * partial writes. A pipe writer shares its state with a detached reader thread: Write fills a
 * bounded buffer, the reader empties it and hands each line to a callback, and Close lets the
 * reader drain what is left and stop.
 */
#include "platform/logging/writer.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/base/panic.h"
#include "platform/base/timer.h"

namespace logging {

// Repeats until all bytes are out: if 3 of 5 bytes are taken, the next round writes the other 2.
// After an error, part of the data may already be written.
base::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return base::ErrnoError(errno, "write");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

base::Status AppendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // An offset other than -1 leaves the file position alone; RWF_APPEND writes at the end.
    iovec iov{const_cast<char*>(data.data()), data.size()};
    ssize_t n = ::pwritev2(fd, &iov, 1, 0, RWF_APPEND);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // The kernel or the file refuses this kind of write; a pipe, for one, gives ESPIPE because
      // it has no offsets. Only the bytes still unwritten go to WriteAll.
      if (errno == EOPNOTSUPP || errno == ENOSYS || errno == ESPIPE) {
        return WriteAll(fd, data);
      }
      return base::ErrnoError(errno, "write");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

namespace {

// Borrows the descriptor: it never closes it and takes no lock around writes.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Status Write(std::string_view data) override { return WriteAll(fd_, data); }
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

// The longest line the pipe reader takes when asked for less.
constexpr size_t kMinLineLimit = 64 * 1024;
// How much a pipe holds before writers wait for the reader.
constexpr size_t kPipeCapacity = 256 * 1024;

}  // namespace

// The pointer is deliberately never freed, so the writer stays usable during static destruction.
// All calls share one writer.
std::shared_ptr<Writer> Stdout() {
  static const auto* w = new std::shared_ptr<Writer>(std::make_shared<FdWriter>(STDOUT_FILENO));
  return *w;
}

std::shared_ptr<Writer> Stderr() {
  static const auto* w = new std::shared_ptr<Writer>(std::make_shared<FdWriter>(STDERR_FILENO));
  return *w;
}

base::Result<std::shared_ptr<FileWriter>> FileWriter::Open(const std::string& path, int flags,
                                                           int mode) {
  int fd;
  do {
    // O_CLOEXEC keeps the file from being inherited by programs this process executes.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return base::ErrnoError(errno, "open " + path);
  }
  return std::make_shared<FileWriter>(fd, path);
}

FileWriter::~FileWriter() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// The lock is held for the whole write, so Close can't release the descriptor halfway through.
base::Status FileWriter::Write(std::string_view data) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) {
    return base::Error("write " + path_ + ": file already closed");
  }
  return WriteAll(fd_, data);
}

base::Status FileWriter::Close() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) {
    return base::Error("close " + path_ + ": file already closed");
  }
  int fd = fd_;
  // Cleared before the close, so later calls report a closed file instead of using a number the
  // system may have given to another file.
  fd_ = -1;
  // Linux has released the descriptor even when close reports EINTR, so that case counts as
  // success and isn't retried.
  if (::close(fd) != 0 && errno != EINTR) {
    return base::ErrnoError(errno, "close " + path_);
  }
  return base::Ok();
}

int FileWriter::Fd() const {
  std::lock_guard lock(mutex_);
  return fd_;
}

base::Status MemoryWriter::Write(std::string_view data) {
  {
    std::lock_guard lock(mutex_);
    contents_.append(data);
  }
  // Notified after the lock is released, so a woken waiter needn't block on it at once.
  cv_.notify_all();
  return base::Ok();
}

std::string MemoryWriter::Contents() const {
  std::lock_guard lock(mutex_);
  return contents_;
}

// The condition is tested before waiting and after each wake-up, with the lock held, so the text
// can't change under it. On timeout the result is its final answer.
bool MemoryWriter::WaitFor(const std::function<bool(const std::string&)>& done,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return done(contents_); });
}

const base::Error ErrClosedPipe("io: read/write on closed pipe", &base::kClosed);

// Owned jointly by the writer and the reader thread, so either may finish first.
struct PipeWriter::State {
  std::mutex mutex;
  std::condition_variable readable;  // data or the writer's close
  std::condition_variable writable;  // room, or the reader's end
  std::string buffer;
  bool writerClosed = false;
  bool readerDone = false;
};

namespace {

// The reader task: lines out of the pipe, until the writer closes it or a line is too long.
void ReadLines(std::shared_ptr<PipeWriter::State> state, size_t limit,
               const std::function<void(std::string_view)>& onLine,
               const std::function<void(const base::Error&)>& onError) {
  // Keeps an unfinished line between rounds: "sec" waits here until "ond\n" completes it.
  std::string pending;
  auto emit = [&](std::string_view line) {
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    try {
      onLine(line);
    } catch (const base::Panic&) {
      // A line at the panic level has been written; the pipe goes on serving its writers.
    }
  };
  // Wakes writers waiting for room, which then get ErrClosedPipe, and callers of WaitReaderDone.
  auto finish = [&] {
    {
      std::lock_guard lock(state->mutex);
      state->readerDone = true;
      state->buffer.clear();
    }
    state->writable.notify_all();
  };
  for (;;) {
    std::string chunk;
    bool closed;
    {
      std::unique_lock lock(state->mutex);
      state->readable.wait(lock, [&] { return !state->buffer.empty() || state->writerClosed; });
      // Takes the whole buffer at once, so the callbacks run without the lock and writers can go
      // on.
      chunk.swap(state->buffer);
      // Read under the same lock as the data: once it is true, Write refuses more, so this chunk
      // is the last.
      closed = state->writerClosed;
    }
    state->writable.notify_all();
    pending += chunk;
    size_t start = 0;
    // With "a\nbc\nd", it emits "a" and "bc" and leaves "d" pending.
    for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      if (nl - start >= limit) {
        break;
      }
      emit(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
    size_t firstBreak = pending.find('\n');
    // Measures the first remaining line, whether finished or not. At the default limit, 65535
    // bytes pass and 65536 end the reader, dropping whatever follows.
    if ((firstBreak != std::string::npos ? firstBreak : pending.size()) >= limit) {
      onError(base::Error("token too long"));
      finish();
      return;
    }
    if (closed) {
      if (!pending.empty()) {
        emit(pending);
      }
      finish();
      return;
    }
  }
}

}  // namespace

std::shared_ptr<PipeWriter> NewPipeWriter(size_t maxLine,
                                          std::function<void(std::string_view line)> onLine,
                                          std::function<void(const base::Error& err)> onError) {
  auto state = std::make_shared<PipeWriter::State>();
  // Small limits are raised: 100 becomes 65536, while 100000 stays.
  size_t limit = std::max(maxLine, kMinLineLimit);
  std::thread([state, limit, onLine = std::move(onLine), onError = std::move(onError)] {
    base::BlockDispatchedSignals();
    ReadLines(state, limit, onLine, onError);
  }).detach();
  return std::make_shared<PipeWriter>(std::move(state));
}

// Without this close the reader would wait for data forever.
PipeWriter::~PipeWriter() { Close(); }

base::Status PipeWriter::Write(std::string_view data) {
  std::unique_lock lock(state_->mutex);
  state_->writable.wait(lock, [&] {
    // Tests the size before appending, so one write may overshoot the capacity but is never split;
    // a write larger than the whole buffer still gets through.
    return state_->readerDone || state_->writerClosed || state_->buffer.size() < kPipeCapacity;
  });
  if (state_->readerDone || state_->writerClosed) {
    return ErrClosedPipe;
  }
  state_->buffer.append(data);
  lock.unlock();
  state_->readable.notify_one();
  return base::Ok();
}

base::Status PipeWriter::Close() {
  {
    std::lock_guard lock(state_->mutex);
    state_->writerClosed = true;
  }
  state_->readable.notify_one();
  // Room and the reader's end share this condition, so all waiters are woken and each tests its
  // own.
  state_->writable.notify_all();
  return base::Ok();
}

bool PipeWriter::WaitReaderDone(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->writable.wait_for(lock, timeout, [&] { return state_->readerDone; });
}

}  // namespace logging
