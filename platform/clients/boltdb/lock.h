// The advisory file locks (flock(2)) that BoltDB files are shared under: a writer holds an
// exclusive lock while it writes, readers a shared one while they read. flock belongs to the
// open file, not to the descriptor or the process: descriptors made with dup share one lock, and
// two opens of the same file in one process exclude each other as two processes would.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace clients::boltdb {

// Takes `operation` (LOCK_SH or LOCK_EX) on `fd`, waiting at most `timeout` while another open
// file holds a lock that excludes it (then a time-out error naming `path`).
base::Status LockFile(int fd, int operation, base::Duration timeout, std::string_view path);

// A shared lock on one open file that several reads hold at once: the first one takes it, the
// last one drops it (one read dropping it would leave the others unprotected).
class SharedHold {
 public:
  explicit SharedHold(int fd) : fd_(fd) {}
  base::Status Acquire(base::Duration timeout, std::string_view path);
  void Release();

 private:
  const int fd_;
  std::mutex mutex_;
  int holders_ = 0;
};

}  // namespace clients::boltdb
