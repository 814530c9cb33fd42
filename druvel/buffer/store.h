// Memory-then-disk body stores of the buffering middleware: the first bytes of a body stay in
// memory, the rest goes to an anonymous file (mode 0600, never linked into a directory, or
// unlinked at once) in a private directory of the process, and disappears with the store.
// File work runs on a small I/O thread pool in bounded pieces, never on the calling worker.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/core/body.h"
#include "platform/http/core/stream.h"

namespace druvel::buffer {

// Identity of the request-size error; SizeErrHandler answers it with 413.
extern const base::ErrorIdentity kMaxSizeReached;
// "Maximum size %d was reached".
base::Error MaxSizeReachedError(int64_t max);

// The private directory (mode 0700, under $TMPDIR or /tmp) that spilled bodies live in; made on
// first use, removed at exit.
base::Result<std::string> TempDir();
// Blocks until every file operation started so far (writes, reads, closes) has ended.
void WaitForFileWork();

class spillFile;

// Bytes appended in order, read back from the start by any number of readers. Appending is for
// one coroutine at a time; readers hold the store, so it lives as long as the last of them.
class bodyStore : public std::enable_shared_from_this<bodyStore> {
 public:
  // Keeps up to `memBytes` in memory (0: everything goes to the file).
  explicit bodyStore(int64_t memBytes) : memBytes_(memBytes) {}
  ~bodyStore();
  bodyStore(const bodyStore&) = delete;
  bodyStore& operator=(const bodyStore&) = delete;

  // Fails when the file cannot be made or written; the store is unusable afterwards.
  http::Task<base::Status> Append(std::string_view data);
  // Writes out what waits for the file; call once appending is over, before reading.
  http::Task<base::Status> Seal();

  int64_t Size() const { return size_; }
  bool Spilled() const { return file_ != nullptr; }
  // A body reading the store from its start (a replay of the request, or the answer to copy).
  // Its Close does nothing: the store ends with its last holder.
  http::BodyPtr NewReader() const;

 private:
  friend class storeReader;

  int64_t memBytes_;
  std::string mem_;
  std::shared_ptr<spillFile> file_;  // null until the memory part is full
  std::string pending_;              // bytes on their way to the file, written in pieces
  int64_t fileSize_ = 0;             // bytes already in the file
  int64_t size_ = 0;
};

// Reads `body` to its end into a new store keeping `memBytes` in memory. When `maxBytes` is
// positive and the body is longer, reading stops with MaxSizeReachedError(maxBytes).
http::Task<base::Result<std::shared_ptr<bodyStore>>> ReadBody(http::Body& body, int64_t memBytes,
                                                              int64_t maxBytes);

}  // namespace druvel::buffer
