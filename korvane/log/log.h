// The one door through which every component of the proxy engine logs: the process logger of
// platform/logging (a replaceable current logger with the level operations forwarded to it and
// the settings of the process-wide structured logger), plus the log file (open, close, reopen
// after rotation) and pipes whose lines become log lines.
//
//   log::Infof("Starting server on %s", addr);
//   log::WithField("backend", name).Debug("Creating backend");
//
// The level is checked before the values are touched: nothing is formatted below it.
#pragma once

#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/logging/process.h"

namespace korvane::log {

using namespace ::logging::process;  // NOLINT(google-build-using-namespace): the facade is it

// Opens `path` for appending (created with mode 0666 before the umask; its directory must
// exist) and moves the process-wide output to it, closing the file held before. On failure the
// output and the held file stay as they were.
base::Status OpenFile(const std::string& path);
// Moves the output back to standard output and closes the held file.
base::Status CloseFile();
// Reopens the log file under its path (after an outside rotation moved it away), then closes
// the old one. When the reopen fails, "error opening log file: %s" is returned and logging goes
// on into the old file.
base::Status RotateFile();

// A pipe whose lines are logged through the facade at level number `level` (0 panic, 1 fatal,
// 2 error, 3 warn, 4 info, 5 debug, any other: Print); lines may hold up to max(64 KiB,
// maxSize) bytes. A read failure or an over-long line ends the reader with
// "Error while reading from Writer: %s". The write end closes when its last reference goes.
std::shared_ptr<logging::PipeWriter> CustomWriterLevel(int level, size_t maxSize);

}  // namespace korvane::log
