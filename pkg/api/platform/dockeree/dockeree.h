// Docker Enterprise client bundles: the zip archive an operator downloads from the control plane
// (CA, client certificate and key, and env.sh naming the endpoint), extracted into one private
// directory per machine, and the endpoint read back from it. The Docker client constructors,
// the autodiscovery task and the Docker provider take their endpoint and TLS files from here.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace quorvessa::platform::dockeree {

// $TMPDIR (when set and not empty, else "/tmp") joined with "quorvessa" and "ucp_bundle".
std::string DefaultBundleDir();

// True when `dir` can be listed and holds "env.sh", "key.pem", "cert.pem" and "ca.pem".
bool BundleExists(const std::string& dir);

// Makes `dir` and its missing parents with mode 0700, one component at a time, never through a
// symbolic link. An existing component owned by another user (root excepted for the parents)
// or writable by group or others (sticky parents such as /tmp excepted) is refused, as is a
// bundle directory itself open to group or others; the error names the path.
base::Status PrepareBundleDir(const std::string& dir);

// Extracts the zip `archive` into `dest` (prepared as PrepareBundleDir does). Directory entries
// are skipped and no directory is created for an entry; absolute names, names that climb with
// "..", and links are refused with an error naming the entry. Files are opened without
// following links, and their modes lose setuid, setgid, sticky and group/other write bits. The
// first error ends the extraction; files written before it stay.
base::Status UnzipBundle(const std::string& archive, const std::string& dest);

// Prepares `dir` as PrepareBundleDir does and, unless it already holds a bundle, extracts the
// zip `archive` into it; a bundle already there is used whatever the archive holds. One caller
// at a time in the process: start-up, the autodiscovery task, the providers runner and the
// Docker provider may all ask for the one directory at once.
base::Status EnsureBundle(const std::string& archive, const std::string& dir);

// The endpoint from `dir`/env.sh: the rest of the first line that begins with
// "export DOCKER_HOST=", unchanged.
base::Result<std::string> ExtractHost(const std::string& dir);

// ExtractHost over the text of an env.sh (lines up to 64 KiB).
base::Result<std::string> ParseDockerHost(std::string_view envsh);

}  // namespace quorvessa::platform::dockeree
