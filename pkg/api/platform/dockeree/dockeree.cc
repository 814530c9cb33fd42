/*
 * Unpacks a client bundle into a directory closed to group and others, and reads the engine's
 * endpoint out of it. OpenBundleDir walks the path one component at a time and returns a
 * descriptor; UnzipBundle creates its files relative to that descriptor, so they go into the
 * directory that was checked. EnsureBundle holds one mutex across prepare, look and extract.
 * ExtractHost has to come after it, since it needs env.sh on disk, and passes the text to
 * ParseDockerHost.
 */
#include "pkg/api/platform/dockeree/dockeree.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/base/fmt.h"

namespace quorvessa::platform::dockeree {

namespace {

constexpr size_t kMaxLine = 64 * 1024;

// Owns one descriptor, with -1 for none. Moving sets the source to -1, so a descriptor has one
// owner and is closed once, on early returns too.
class FD {
 public:
  explicit FD(int fd = -1) : fd_(fd) {}
  FD(FD&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FD& operator=(FD&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~FD() { Reset(); }
  int Get() const { return fd_; }
  bool Ok() const { return fd_ >= 0; }

 private:
  void Reset() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = -1;
  }
  int fd_;
};

// Drops empty pieces: "/a//b/" gives "a" and "b". "." and ".." are kept for the callers to judge.
std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) {
      next = path.size();
    }
    if (next > pos) {
      out.push_back(path.substr(pos, next - pos));
    }
    pos = next + 1;
  }
  return out;
}

std::string Join(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') {
    return dir + std::string(name);
  }
  return dir + "/" + std::string(name);
}

// Opens `dir` (made as PrepareBundleDir says) for use with the *at calls.
base::Result<FD> OpenBundleDir(const std::string& dir) {
  if (dir.empty()) {
    return base::NewError("unable to create destination directory: empty path");
  }
  std::string abs = dir;
  if (abs.front() != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      return base::ErrnoError(errno, "unable to create destination directory: getcwd");
    }
    abs = Join(cwd, dir);
  }
  const uid_t me = ::geteuid();
  FD cur(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur.Ok()) {
    return base::ErrnoError(errno, "unable to create destination directory: open /");
  }
  std::string walked;
  auto parts = Components(abs);
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    walked += "/" + part;
    // Also hits relative paths such as "./x", since the working directory is only put in front and
    // nothing is normalised.
    if (part == "." || part == "..") {
      return base::Errorf("unable to create destination directory: %q holds %q", dir, part);
    }
    // Creating first and accepting EEXIST leaves no gap between a test and the mkdir. The result
    // also decides which checks apply below.
    bool created = ::mkdirat(cur.Get(), part.c_str(), 0700) == 0;
    if (!created && errno != EEXIST) {
      return base::ErrnoError(errno, "unable to create destination directory: mkdir " + walked);
    }
    // O_NOFOLLOW applies to the last name of a path, and each name is opened alone here, so a link
    // anywhere along the way is caught.
    FD next(::openat(cur.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.Ok()) {
      int err = errno;
      if (err == ELOOP || err == ENOTDIR) {
        return base::Errorf(
            "unable to create destination directory: %s is not a directory (or is a symbolic "
            "link)",
            walked);
      }
      return base::ErrnoError(err, "unable to create destination directory: open " + walked);
    }
    struct stat st {};
    // Asks the open descriptor, not the path, so the checked directory is the one entered next
    // even if the name is changed meanwhile.
    if (::fstat(next.Get(), &st) != 0) {
      return base::ErrnoError(errno, "unable to create destination directory: stat " + walked);
    }
    const bool last = i + 1 == parts.size();
    // On a first run with /tmp/quorvessa/ucp_bundle, /tmp is checked as a parent and the two new
    // directories as the bundle's own.
    if (created || last) {
      // The bundle's own directories: ours alone.
      if (st.st_uid != me) {
        return base::Errorf("refusing bundle directory %s: owned by another user (uid %d)", walked,
                            st.st_uid);
      }
      if ((st.st_mode & 077) != 0) {
        return base::Errorf("refusing bundle directory %s: open to group or others (mode %04o)",
                            walked, st.st_mode & 07777);
      }
    } else {
      if (st.st_uid != me && st.st_uid != 0) {
        return base::Errorf("refusing bundle directory %s: owned by another user (uid %d)", walked,
                            st.st_uid);
      }
      // Mode 01777, as /tmp commonly has, passes because the sticky bit stops users from renaming
      // or removing each other's entries; 0777 fails.
      if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
        return base::Errorf("refusing bundle directory %s: writable by group or others (mode %04o)",
                            walked, st.st_mode & 07777);
      }
    }
    cur = std::move(next);
  }
  return cur;
}

// Refuses names that would leave the destination.
base::Status CheckEntryName(std::string_view name) {
  if (name.empty() || name.front() == '/') {
    return base::Errorf("illegal file path in bundle: %q", name);
  }
  // Compares whole components, so "a..b" passes while "a/../../evil" does not.
  for (const auto& part : Components(std::string(name))) {
    if (part == "..") {
      return base::Errorf("illegal file path in bundle: %q", name);
    }
  }
  return base::Ok();
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

}  // namespace

std::string DefaultBundleDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  return Join(Join(base, "quorvessa"), "ucp_bundle");
}

bool BundleExists(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return false;
  }
  std::set<std::string> want = {"env.sh", "key.pem", "cert.pem", "ca.pem"};
  // Crosses off each wanted name; extra files do no harm, and what is left over is missing.
  // Neither file type nor content is looked at.
  while (dirent* e = ::readdir(d)) {
    want.erase(e->d_name);
  }
  ::closedir(d);
  return want.empty();
}

base::Status PrepareBundleDir(const std::string& dir) {
  auto fd = OpenBundleDir(dir);
  if (!fd) {
    return fd.error();
  }
  return base::Ok();
}

base::Status EnsureBundle(const std::string& archive, const std::string& dir) {
  // Shared by calls for whatever directory. A caller that waited for a successful extraction finds
  // the bundle complete and skips its own.
  static std::mutex mu;
  std::lock_guard lock(mu);
  // Comes before the look for a bundle, so a complete one in a directory with the wrong owner or
  // mode is refused too.
  if (auto st = PrepareBundleDir(dir); !st) {
    return st;
  }
  if (BundleExists(dir)) {
    return base::Ok();
  }
  return UnzipBundle(archive, dir);
}

base::Status UnzipBundle(const std::string& archivePath, const std::string& dest) {
  auto dirfd = OpenBundleDir(dest);
  if (!dirfd) {
    return dirfd.error();
  }
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  // The central directory, as the zip format means it to be read: a cut archive fails before
  // anything is written.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return base::Errorf("open %s: %s", archivePath, archive_error_string(a.get()));
  }
  while (true) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) {
      break;
    }
    // libarchive's codes fall as things get worse, so warnings go on and only worse results end
    // the extraction.
    if (r < ARCHIVE_WARN) {
      return base::Errorf("zip: %s: %s", archivePath, archive_error_string(a.get()));
    }
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      continue;
    }
    if (auto st = CheckEntryName(name); !st) {
      return st.error();
    }
    // A hard link is tested apart, because its entry can carry the type of a regular file.
    if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
      return base::Errorf("refusing bundle entry %q: not a regular file", name);
    }
    // 06777 becomes 0755 and 0666 becomes 0644.
    mode_t mode = archive_entry_perm(entry) & 0755;
    if ((mode & 0600) == 0) {
      mode |= 0600;
    }
    FD out(::openat(dirfd->Get(), name.c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out.Ok()) {
      return base::ErrnoError(errno, "open " + Join(dest, name));
    }
    // An existing file keeps its old mode through O_CREAT; give it the entry's.
    if (::fchmod(out.Get(), mode) != 0) {
      return base::ErrnoError(errno, "chmod " + Join(dest, name));
    }
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
      r = archive_read_data_block(a.get(), &buf, &size, &offset);
      if (r == ARCHIVE_EOF) {
        break;
      }
      if (r < ARCHIVE_WARN) {
        return base::Errorf("zip: %s: %s", name, archive_error_string(a.get()));
      }
      const char* p = static_cast<const char*>(buf);
      // write may take fewer bytes than it was given, so the loop moves on by n until the block is
      // used up.
      while (size > 0) {
        ssize_t n = ::write(out.Get(), p, size);
        if (n < 0) {
          if (errno == EINTR) {
            continue;
          }
          return base::ErrnoError(errno, "write " + Join(dest, name));
        }
        p += n;
        size -= static_cast<size_t>(n);
      }
    }
  }
  return base::Ok();
}

base::Result<std::string> ParseDockerHost(std::string_view text) {
  static constexpr std::string_view kPrefix = "export DOCKER_HOST=";
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Without a newline nl is npos and the rest of the text is the line, so a last line needs no
    // terminator.
    std::string_view line = text.substr(0, nl);
    // 65536 bytes still pass. An overlong line ends the scan even if the wanted one follows it;
    // lines after the match are not measured.
    if (line.size() > kMaxLine) {
      return base::NewError("unable to scan env.sh file: bufio.Scanner: token too long");
    }
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.starts_with(kPrefix)) {
      return std::string(line.substr(kPrefix.size()));
    }
    if (nl == std::string_view::npos) {
      break;
    }
    text.remove_prefix(nl + 1);
  }
  return base::NewError("DOCKER_HOST variable not found");
}

base::Result<std::string> ExtractHost(const std::string& dir) {
  std::string path = Join(dir, "env.sh");
  FD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.Ok()) {
    return base::Errorf("unable to open env.sh file: %v", base::ErrnoError(errno, "open " + path));
  }
  std::string text;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return base::Errorf("unable to scan env.sh file: %v",
                          base::ErrnoError(errno, "read " + path));
    }
    if (n == 0) {
      break;
    }
    text.append(buf, static_cast<size_t>(n));
    // Checked after each read of at most 16 KiB, so the text stays near the 16 MiB limit.
    if (text.size() > (16 << 20)) {
      return base::NewError("unable to scan env.sh file: file too large");
    }
  }
  return ParseDockerHost(text);
}

}  // namespace quorvessa::platform::dockeree
