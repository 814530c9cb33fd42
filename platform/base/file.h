// Whole-file reads for the rooms that load configuration, certificates, templates and users
// files from disk.
#pragma once

#include <string>

#include "platform/base/error.h"

namespace base {

// The content of the file at `path`. Errors read "open <path>: <strerror>" or
// "read <path>: <strerror>" (a directory opens but does not read); a missing file carries
// kNotExist.
Result<std::string> ReadFile(const std::string& path);

}  // namespace base
