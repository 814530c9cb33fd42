// Private unix listening sockets: created mode 0600 whatever the umask, replacing a socket file
// left by a server that ended without removing it. The layer's control socket and the control
// API's local endpoint listen this way.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.h"

namespace base {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(int fd) {
    Reset();
    fd_ = fd;
    return *this;
  }
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset();

 private:
  int fd_;
};

// A listening socket at `path`. A socket file there that refuses connections is removed first;
// one that is served, or anything that is not a socket, fails. Errors start with `label` and
// the path ("control socket /run/x.sock: bind: ...").
Result<int> ListenUnixPrivate(const std::string& path, std::string_view label);

// Called just before an accepted connection `fd` is handed to gRPC, which closes it on a thread
// of its own. A ThreadSanitizer build sees no call that an uninstrumented library makes, that
// close included: the descriptor is marked closed here, or the sanitizer would take the next
// descriptor of the same number, opened and closed by our threads, for this one and report a race
// between them. Does nothing in other builds.
void HandOffToGRPC(int fd);

}  // namespace base
