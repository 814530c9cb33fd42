/*
 * Polls flock without blocking until it succeeds, fails or times out, and counts holders so that
 * overlapping reads share one lock on a descriptor.
 */
#include "platform/clients/boltdb/lock.h"

#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/base/fmt.h"

namespace clients::boltdb {

base::Status LockFile(int fd, int operation, base::Duration timeout, std::string_view path) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The lock is tried before the deadline is checked, so a zero timeout still gets one attempt.
  while (flock(fd, operation | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return base::ErrnoError(errno, base::Sprintf("flock %s", path));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Errorf("boltdb: %s stayed locked by %s for %v", path,
                          operation == LOCK_SH ? "a writer" : "another reader or writer", timeout)
          .WithTimeout();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return base::Ok();
}

base::Status SharedHold::Acquire(base::Duration timeout, std::string_view path) {
  std::lock_guard lock(mutex_);
  if (holders_ == 0) {
    // A failure leaves the count at zero: the next caller tries again, and the failed one must not
    // call Release.
    if (auto st = LockFile(fd_, LOCK_SH, timeout, path); !st) {
      return st;
    }
  }
  holders_++;
  return base::Ok();
}

void SharedHold::Release() {
  std::lock_guard lock(mutex_);
  // Unlocking under the mutex keeps a new first holder from locking in between and losing its lock
  // here.
  if (--holders_ == 0) {
    ::flock(fd_, LOCK_UN);
  }
}

}  // namespace clients::boltdb
