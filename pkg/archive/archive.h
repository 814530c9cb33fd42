// Backup archives as files: their kinds, the names the command line gives them and how they are
// saved. An archive holds private keys and the deployed configuration's credentials, so the file
// is readable by its owner only.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/base/error.h"

namespace quorvessa::archive {

// The archive kind; also the file's extension and the backup task's payload.
using Type = std::string;
inline constexpr std::string_view kTar = "tar";
inline constexpr std::string_view kZip = "zip";

// <dir of path>/<time>_<base>.<type>: the base is the path's last element without a trailing
// ".<type>", the time the clock's in the local zone as 2019-11-04T091958.
std::string GenerateName(const base::Clock& clock, std::string_view path, std::string_view type);

// Writes `archive` to `path`, creating missing directories (mode 0700) and the file (mode 0600;
// an existing file is truncated and set to 0600).
base::Status Save(const std::string& path, std::string_view archive);

// The path's extension without its dot; empty when there is none.
std::string GetExtension(std::string_view path);

}  // namespace quorvessa::archive
