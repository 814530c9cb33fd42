// Where log lines go: standard output and error, files opened for append, in-memory buffers
// (tests), and pipes whose lines come back as log calls (the pipe writer per level).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace logging {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` or fails.
  virtual base::Status Write(std::string_view data) = 0;
  virtual base::Status Close() { return base::Ok(); }
  // The file descriptor written to, or -1; lets formatters tell a terminal.
  virtual int Fd() const { return -1; }
};

// write(2) of all of `data` to `fd`, again after an interruption or a short write.
base::Status WriteAll(int fd, std::string_view data);
// As WriteAll, for a regular file opened for appending, without the descriptor's file position:
// threads that share the descriptor then wait for one another only inside the file system,
// where write(2) has them queue for the position first. Falls back to write(2) where the
// kernel or the file cannot append so.
base::Status AppendAll(int fd, std::string_view data);

// Standard output and standard error; Close does nothing.
std::shared_ptr<Writer> Stdout();
std::shared_ptr<Writer> Stderr();

// A file the writer owns; closed by Close or on destruction.
class FileWriter final : public Writer {
 public:
  // open(2) with `flags` and `mode`; the error reads as Go's "open <path>: <reason>".
  static base::Result<std::shared_ptr<FileWriter>> Open(const std::string& path, int flags,
                                                        int mode);
  FileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileWriter() override;

  base::Status Write(std::string_view data) override;
  // A second Close fails with "close <path>: file already closed".
  base::Status Close() override;
  int Fd() const override;
  const std::string& Path() const { return path_; }

 private:
  mutable std::mutex mutex_;
  int fd_;
  std::string path_;
};

// Collects what is written; for tests.
class MemoryWriter final : public Writer {
 public:
  base::Status Write(std::string_view data) override;
  std::string Contents() const;
  // Waits until the contents satisfy `done` or `timeout` passes; returns whether they did.
  bool WaitFor(const std::function<bool(const std::string&)>& done,
               std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::string contents_;
};

// "io: read/write on closed pipe": a write after the reader has stopped.
extern const base::Error ErrClosedPipe;

// The write end of a pipe read by its own background task, which splits the bytes into lines
// (line feed ends a line; a carriage return before it is dropped; a last line without a line
// feed still counts) and hands each line to `onLine`. A line may hold up to max(64 KiB,
// maxLine) - 1 bytes; a longer one stops the reader with the error "token too long" passed to
// `onError`. After the reader stops, writes fail with ErrClosedPipe. Destroying the writer
// closes it, so the reader ends even when nobody calls Close.
class PipeWriter final : public Writer {
 public:
  struct State;
  explicit PipeWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~PipeWriter() override;

  base::Status Write(std::string_view data) override;
  // Ends the input: the reader logs what is left and stops.
  base::Status Close() override;
  // Waits until the reader has stopped; true when it did within `timeout`.
  bool WaitReaderDone(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<State> state_;
};

std::shared_ptr<PipeWriter> NewPipeWriter(size_t maxLine,
                                          std::function<void(std::string_view line)> onLine,
                                          std::function<void(const base::Error& err)> onError);

}  // namespace logging
