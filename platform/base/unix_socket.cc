#include "platform/base/unix_socket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/base/fmt.h"
#include "platform/base/uuid.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_BASE_SANITIZE_THREAD_ 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(QV_BASE_SANITIZE_THREAD_)
// The sanitizer's hook for a close system call made outside its interceptors.
extern "C" void __sanitizer_syscall_pre_impl_close(long fd);
#endif

namespace base {

void HandOffToGRPC(int fd) {
#if defined(__SANITIZE_THREAD__) || defined(QV_BASE_SANITIZE_THREAD_)
  __sanitizer_syscall_pre_impl_close(fd);
#else
  (void)fd;
#endif
}

void Fd::Reset() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

namespace {

Error socketError(std::string_view label, const std::string& path, std::string_view what) {
  return ErrnoError(errno, Sprintf("%s %s: %s", label, path, what));
}

// A socket file that nobody answers on is left from a server that ended without removing it.
// Anything else is left alone: another server's socket, or a file that was never ours.
Status clearStale(const std::string& path, std::string_view label) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? Ok() : Status(socketError(label, path, "lstat"));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return Errorf("%s %s: the path holds something that is not a socket", label, path);
  }
  // Without blocking: a server whose backlog is full answers EAGAIN, and it is served all the same.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return socketError(label, path, "socket");
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  int r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int err = errno;
  close(fd);
  if (r == 0 || err == EAGAIN) {
    return Errorf("%s %s: another process serves it", label, path);
  }
  if (err != ECONNREFUSED) {
    errno = err;
    return socketError(label, path, "connect");
  }
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return socketError(label, path, "unlink");
  }
  return Ok();
}

// Holds an exclusive lock on the open folder `dir` until it is closed. Servers that take one path
// over at the same time (the control nodes of one host, once the one that served it has ended)
// go one at a time: else each finds the path free or stale and moves its own socket in, the last
// one replacing the others', which then listen on a file that no longer has a name.
Status lockFolder(int dir, std::string_view label, const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (flock(dir, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return socketError(label, path, "lock its folder");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Errorf("%s %s: its folder stayed locked by another process for 10s", label, path);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Ok();
}

}  // namespace

// Mode 0600 from the start: the socket is bound in a private folder beside the path and moved
// into place, so that no other user can connect to it in between, whatever the umask. It listens
// before it has the path, so that a client never finds the path refusing connections.
Result<int> ListenUnixPrivate(const std::string& path, std::string_view label) {
  namespace fs = std::filesystem;
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return Errorf("%s %s: the path is longer than %d bytes", label, path,
                  sizeof(sockaddr_un::sun_path) - 1);
  }
  fs::path p(path);
  const std::string folder = p.has_parent_path() ? p.parent_path().string() : ".";
  Fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 && errno == EACCES) {
    // A folder we may only pass through: no lock, nothing else differs.
    dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } else if (dir.get() >= 0) {
    if (auto st = lockFolder(dir.get(), label, path); !st) {
      return st.error();
    }
  }
  if (dir.get() < 0) {
    return socketError(label, path, "open its folder");
  }
  if (auto st = clearStale(path, label); !st) {
    return st.error();
  }
  std::string tmpName = ".qvorch-" + NewUUID();
  if (mkdirat(dir.get(), tmpName.c_str(), 0700) != 0) {
    return socketError(label, path, "mkdir");
  }
  Fd tmp(openat(dir.get(), tmpName.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto cleanup = [&] {
    unlinkat(tmp.get(), "s", 0);
    unlinkat(dir.get(), tmpName.c_str(), AT_REMOVEDIR);
  };
  Fd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (tmp.get() < 0 || sock.get() < 0) {
    Error err = socketError(label, path, "socket");
    cleanup();
    return err;
  }
  // The folder by its descriptor: the bound path stays short whatever the folder's path.
  std::string bound = Sprintf("/proc/self/fd/%d/s", tmp.get());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, bound.c_str(), bound.size());
  if (bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      fchmodat(tmp.get(), "s", 0600, 0) != 0 || listen(sock.get(), SOMAXCONN) != 0 ||
      renameat(tmp.get(), "s", dir.get(), p.filename().c_str()) != 0) {
    Error err = socketError(label, path, "bind");
    cleanup();
    return err;
  }
  cleanup();
  return sock.Release();
}

}  // namespace base
