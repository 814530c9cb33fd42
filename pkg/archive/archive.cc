/*
 * Names a backup file after the moment it is made, writes the backup's bytes to disk for its owner
 * alone, and reads the kind back from a file name. The functions share no state. A name built by
 * the first can be passed on to the save, which makes the directories it needs before it opens the
 * file.
 */
#include "pkg/archive/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "platform/base/fmt.h"

namespace quorvessa::archive {

namespace fs = std::filesystem;

std::string GenerateName(const base::Clock& clock, std::string_view path, std::string_view type) {
  const fs::path p{std::string(path)};
  std::string name = p.filename().string();
  const std::string suffix = "." + std::string(type);
  // Only the suffix of the requested type is cut: cluster.zip with type tar keeps its name and
  // ends as cluster.zip.tar.
  if (name.ends_with(suffix)) {
    name.resize(name.size() - suffix.size());
  }
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock.Now()));
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H%M%S", &local);
  const std::string file = base::Sprintf("%s_%s.%s", stamp, name, type);
  return (p.parent_path() / file).string();
}

base::Status Save(const std::string& path, std::string_view archive) {
  // The missing directories, outermost first; an existing one keeps its mode.
  std::vector<fs::path> missing;
  for (fs::path d = fs::path(path).parent_path(); !d.empty() && !fs::exists(d);
       d = d.parent_path()) {
    missing.push_back(d);
  }
  // The list was filled from the deepest directory up, and mkdir makes one level at a time, so it
  // is walked backwards.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Errorf("unable to save archive %s: %s", path, std::strerror(errno));
    }
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return base::Errorf("unable to create archive file: %s", std::strerror(errno));
  }
  // The mode given to open counts only for a new file, so an existing one is narrowed here, before
  // any bytes are written.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return base::Errorf("unable to create archive file: %s", std::strerror(err));
  }
  // A write may take fewer bytes than offered, so the loop resumes at the offset reached.
  for (size_t off = 0; off < archive.size();) {
    ssize_t n = ::write(fd, archive.data() + off, archive.size() - off);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Errorf("unable to write archive file: %s", std::strerror(err));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    return base::Errorf("unable to write archive file: %s", std::strerror(errno));
  }
  return base::Ok();
}

std::string GetExtension(std::string_view path) {
  std::string ext = fs::path(std::string(path)).extension().string();
  return ext.empty() ? ext : ext.substr(1);
}

}  // namespace quorvessa::archive
