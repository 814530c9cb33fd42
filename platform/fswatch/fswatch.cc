#include "platform/fswatch/fswatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/fmt.h"

namespace fswatch {

namespace {

constexpr uint32_t kMask =
    IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR;

// The pause between two reads of the queue.
constexpr int kSettleMillis = 50;

bool opOf(uint32_t mask, Op& op) {
  if ((mask & IN_CREATE) != 0) {
    op = Op::kCreate;
  } else if ((mask & IN_MODIFY) != 0) {
    op = Op::kWrite;
  } else if ((mask & IN_DELETE) != 0) {
    op = Op::kRemove;
  } else if ((mask & IN_MOVED_TO) != 0) {
    op = Op::kRenameIn;
  } else if ((mask & IN_MOVED_FROM) != 0) {
    op = Op::kRenameOut;
  } else if ((mask & IN_ATTRIB) != 0) {
    op = Op::kAttrib;
  } else {
    return false;  // IN_IGNORED, IN_DELETE_SELF and the like: nothing about an entry
  }
  return true;
}

}  // namespace

std::string_view OpName(Op op) {
  switch (op) {
    case Op::kCreate:
      return "CREATE";
    case Op::kWrite:
      return "WRITE";
    case Op::kRemove:
      return "REMOVE";
    case Op::kRenameIn:
      return "RENAME_IN";
    case Op::kRenameOut:
      return "RENAME_OUT";
    case Op::kAttrib:
      return "CHMOD";
    case Op::kOverflow:
      return "OVERFLOW";
  }
  return "?";
}

base::Result<std::unique_ptr<Watcher>> Watcher::New(const std::string& dir) {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    return base::Errorf("error creating file watcher: %s", base::ErrnoError(errno));
  }
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int err = errno;
    close(fd);
    return base::Errorf("error creating file watcher: %s", base::ErrnoError(err));
  }
  if (inotify_add_watch(fd, dir.c_str(), kMask) < 0) {
    int err = errno;
    close(fd);
    close(wake);
    return base::Errorf("error adding file watcher: %s", base::ErrnoError(err, dir));
  }
  std::unique_ptr<Watcher> w(new Watcher(fd, wake));
  w->reader_ = std::thread([p = w.get()] { p->run(); });
  return w;
}

Watcher::~Watcher() { Close(); }

void Watcher::Close() {
  if (fd_ < 0) {
    return;
  }
  uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
  // A reader blocked on a full channel gets false from its send and ends.
  events_.Close();
  errors_.Close();
  if (reader_.joinable()) {
    reader_.join();
  }
  close(fd_);
  close(wake_);
  fd_ = -1;
  wake_ = -1;
}

void Watcher::run() {
  alignas(inotify_event) char buf[64 * 1024];
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
  while (true) {
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      (void)errors_.Send(base::ErrnoError(errno, "inotify poll"));
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      return;
    }
    if ((fds[0].revents & POLLIN) == 0) {
      continue;
    }
    ssize_t len = read(fd_, buf, sizeof buf);
    if (len < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      (void)errors_.Send(base::ErrnoError(errno, "inotify read"));
      return;
    }
    deliver(buf, static_cast<size_t>(len));
    if (events_.Closed()) {
      return;
    }
    // A file written over and over (a log kept beside the watched configuration) would wake
    // this thread once a write. Pausing before the next read lets the kernel fold the repeats
    // into the one queued event (it merges an event identical to the last one unread), so such
    // a writer costs a few reads a second; a change is seen at most the pause later.
    if (poll(&fds[1], 1, kSettleMillis) > 0) {
      return;
    }
  }
}

void Watcher::deliver(const char* buf, size_t len) {
  size_t off = 0;
  while (off + sizeof(inotify_event) <= len) {
    inotify_event ev;
    std::memcpy(&ev, buf + off, sizeof ev);
    const char* name = buf + off + sizeof(inotify_event);
    off += sizeof(inotify_event) + ev.len;
    if ((ev.mask & IN_Q_OVERFLOW) != 0) {
      if (!errors_.Send(base::NewError("inotify queue overflow")) ||
          !events_.Send(Event{"", Op::kOverflow})) {
        return;
      }
      continue;
    }
    Op op;
    if (!opOf(ev.mask, op)) {
      continue;
    }
    // The name is padded with NULs up to ev.len.
    std::string entry(name, strnlen(name, ev.len));
    if (!events_.Send(Event{std::move(entry), op})) {
      return;
    }
  }
}

}  // namespace fswatch
