// fswatch: changes to the entries of one directory (not of its sub-directories), read from
// inotify on a thread of the watcher's own and delivered on channels. The file provider watches
// its configuration's folder with it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/base/chan.h"
#include "platform/base/error.h"

namespace fswatch {

// What happened to a directory entry. kOverflow names no entry: the kernel dropped events, so
// any entry may have changed.
enum class Op : uint8_t {
  kCreate,
  kWrite,
  kRemove,
  kRenameIn,   // an entry moved (or renamed) onto this name
  kRenameOut,  // the entry under this name moved away
  kAttrib,     // permissions, owner, times, links
  kOverflow,
};

std::string_view OpName(Op op);

struct Event {
  std::string Name;  // the entry's name inside the directory; empty for kOverflow
  Op Kind = Op::kWrite;
};

class Watcher {
 public:
  // Watches `dir`: "error creating file watcher: ..." or "error adding file watcher: ..." when
  // inotify refuses.
  static base::Result<std::unique_ptr<Watcher>> New(const std::string& dir);
  ~Watcher();  // Close
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // One event per inotify record, in the kernel's order. A queue overflow sends an error
  // ("inotify queue overflow") on Errors and then one kOverflow event. Both channels are
  // closed by Close.
  const base::Chan<Event>& Events() const { return events_; }
  const base::Chan<base::Error>& Errors() const { return errors_; }

  // Stops the reader thread, closes the inotify descriptor and both channels. Idempotent; not
  // to be called from two threads at once.
  void Close();

 private:
  Watcher(int inotifyFd, int wakeFd) : fd_(inotifyFd), wake_(wakeFd) {}
  void run();
  void deliver(const char* buf, size_t len);

  int fd_;
  int wake_;  // an eventfd that ends the reader's poll
  base::Chan<Event> events_{64};
  base::Chan<base::Error> errors_{8};
  std::thread reader_;
};

}  // namespace fswatch
