/*
 * Clears paths for unix sockets, tells whether a state directory has content, and moves such
 * content into a "backup" subdirectory. For the move, prepareStateDir checks the path, deletes the
 * previous backup and calls copyDir, which walks the tree depth first, hands files to copyFile and
 * links to CopyLink, and unlinks a source only after its copy succeeded. A failure deep in the
 * tree marks each directory above it as incomplete, but at the top level it is only logged.
 */
#include "pkg/node/statedir.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "korvane/log/log.h"
#include "platform/base/fmt.h"

namespace quorvessa::node::internal {
namespace {

namespace log = korvane::log;

// Reads errno itself, so it must run straight after the failed call, before a cleanup such as
// close can overwrite the value.
base::Error Errno(std::string_view op, const std::string& path) {
  return base::ErrnoError(errno, std::string(op) + " " + path);
}

// The names in `dir`, without "." and "..".
base::Result<std::vector<std::string>> ReadDir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    return Errno("open", dir);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and sets errno only on failure; the zero
  // set here tells the two apart.
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  // Saved before closedir, which may change errno, and put back below for Errno to read.
  const int err = errno;
  closedir(d);
  if (err != 0) {
    errno = err;
    return Errno("readdirent", dir);
  }
  return names;
}

// Every missing directory of `path`, each made in `mode`.
base::Status MkdirAll(const std::string& path, mode_t mode) {
  std::string prefix;
  for (const auto& part : std::filesystem::path(path)) {
    // For "/a/b" the prefix grows as "/", "/a", "/a/b". The root and the empty last part of a path
    // with a trailing slash need no mkdir.
    prefix = prefix.empty() ? part.string() : (std::filesystem::path(prefix) / part).string();
    if (part == "/" || part.empty()) {
      continue;
    }
    if (mkdir(prefix.c_str(), mode) == 0 || errno == EEXIST) {
      continue;
    }
    return Errno("mkdir", prefix);
  }
  struct stat st {};
  // EEXIST is accepted above even when a file has that name, so the result is checked here. stat
  // follows links, so a link to a directory passes.
  if (stat(path.c_str(), &st) != 0) {
    return Errno("stat", path);
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Errorf("mkdir %s: not a directory", path);
  }
  return base::Ok();
}

// A missing path is no error for remove_all, so a first run without a backup passes.
base::Status RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // removes symbolic links, never what they name
  if (ec) {
    return base::Errorf("unlinkat %s: %s", path, ec.message());
  }
  return base::Ok();
}

// A symbolic link made again at `target`.
base::Status CopyLink(const std::string& source, const std::string& target) {
  std::vector<char> buf(PATH_MAX + 1);
  const ssize_t n = readlink(source.c_str(), buf.data(), buf.size() - 1);
  if (n < 0) {
    return Errno("readlink", source);
  }
  // readlink does not end the text with a NUL, so the string is cut to the returned length.
  if (symlink(std::string(buf.data(), static_cast<size_t>(n)).c_str(), target.c_str()) != 0) {
    return Errno("symlink", target);
  }
  return base::Ok();
}

}  // namespace

base::Status prepareSock(const std::string& path) {
  struct stat st {};
  // lstat sees a symbolic link as a link, so it ends at the refusal below even when it names a
  // socket.
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return base::Ok();
    }
    return Errno("lstat", path);
  }
  if (S_ISSOCK(st.st_mode) || S_ISREG(st.st_mode)) {
    if (unlink(path.c_str()) != 0) {
      return Errno("remove", path);
    }
    return base::Ok();
  }
  if (S_ISDIR(st.st_mode)) {
    // rmdir is itself the test for emptiness: it fails on a directory with content, so nothing
    // created just before the call is lost. POSIX allows either of the two error codes below for
    // that case.
    if (rmdir(path.c_str()) == 0) {
      return base::Ok();
    }
    if (errno == ENOTEMPTY || errno == EEXIST) {
      return base::Errorf("refusing to remove %q: a directory that is not empty", path);
    }
    return Errno("remove", path);
  }
  return base::Errorf(
      "refusing to remove %q: neither a socket, a regular file nor an empty directory", path);
}

base::Result<bool> isNodeRecovering(const std::string& stateDir, const std::string& hostname) {
  struct stat st {};
  if (stat(stateDir.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return false;
    }
    return Errno("stat", stateDir);
  }
  auto names = ReadDir(stateDir);
  if (!names) {
    return base::Errorf(
        "unable to bootstrap the cluster: unable to read the state directory %q for the "
        "bootstrap node %q: %v",
        stateDir, hostname, names.error());
  }
  for (const auto& name : *names) {
    // ext file systems have this directory at their root from the start, so a newly formatted
    // volume still counts as empty. One other name is enough for true, "backup" included.
    if (name != "lost+found") {
      return true;
    }
  }
  return false;
}

base::Status prepareStateDir(const std::string& stateDir) {
  struct stat st {};
  if (stat(stateDir.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return base::Ok();
    }
    return Errno("stat", stateDir);
  }
  // The old state moves away entry by entry: the root of the file system is never one.
  char* real = realpath(stateDir.c_str(), nullptr);
  // realpath resolves links, so a link to "/" is caught. If it fails and returns null, the lexical
  // check still catches spellings such as "/./" or "/tmp/..".
  const bool root = real != nullptr && std::string_view(real) == "/";
  free(real);  // NOLINT(cppcoreguidelines-no-malloc): realpath's buffer
  if (root || std::filesystem::path(stateDir).lexically_normal() == "/") {
    return base::Errorf("refusing to use %q as a state directory", stateDir);
  }
  const std::string backup = (std::filesystem::path(stateDir) / "backup").string();
  // Must come before copyDir lists the directory: an old "backup" would otherwise be listed as an
  // entry to copy into itself.
  if (auto removed = RemoveAll(backup); !removed) {
    return removed;
  }
  // The mask keeps the permission, setuid, setgid and sticky bits. Entries that could not be moved
  // do not make this call fail.
  return copyDir(stateDir, backup, st.st_mode & 07777, false);
}

// `removeSources` decides only about `source` itself; its entries are unlinked once copied with
// either value. With false, "state/db/x" ends up as "state/backup/db/x", "db" is removed and
// "state" stays.
base::Status copyDir(const std::string& source, const std::string& target, mode_t mode,
                     bool removeSources) {
  // Listed before the target is made, so that a target inside the source is not copied.
  auto names = ReadDir(source);
  if (!names) {
    return names.error();
  }
  if (auto made = MkdirAll(target, mode); !made) {
    return made;
  }
  bool allCopied = true;
  for (const auto& name : *names) {
    const std::string from = (std::filesystem::path(source) / name).string();
    const std::string to = (std::filesystem::path(target) / name).string();
    struct stat st {};
    if (lstat(from.c_str(), &st) != 0) {
      allCopied = false;
      log::Warnf("Unable to make the backup of the file %s, remove it: %v", from,
                 Errno("lstat", from));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // Nested directories are made in the mode of the top call, not their own, and are removed
      // once emptied.
      if (auto copied = copyDir(from, to, mode, true); !copied) {
        allCopied = false;
        log::Warnf("Unable to make the backup of the directory %s: %v", from, copied.error());
      }
      continue;
    }
    base::Status copied = S_ISLNK(st.st_mode) ? CopyLink(from, to) : copyFile(from, to, false);
    // A failed copy skips the unlink, so the source stays; a failed unlink leaves the entry in
    // both places. copyFile gets false above so that this one unlink serves files and links alike.
    if (copied && unlink(from.c_str()) != 0) {
      log::Warnf("Unable to remove the file %s: %v", from, Errno("remove", from));
      allCopied = false;
      continue;
    }
    if (!copied) {
      allCopied = false;
      log::Warnf("Unable to make the backup of the file %s, remove it: %v", from, copied.error());
    }
  }
  if (!removeSources) {
    return base::Ok();
  }
  if (!allCopied) {
    return base::Errorf("%s: some entries could not be copied and stay in place", source);
  }
  // Not a recursive delete: an entry that appeared after the listing makes this fail instead of
  // being lost.
  if (rmdir(source.c_str()) != 0) {
    return Errno("remove", source);
  }
  return base::Ok();
}

base::Status copyFile(const std::string& source, const std::string& target, bool removeSource) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the fstat below then refuses
  // it. O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
  const int in = open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) {
    return Errno("open", source);
  }
  struct stat st {};
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    base::Error err = S_ISREG(st.st_mode) ? Errno("stat", source)
                                          : base::Errorf("%s: not a regular file", source);
    close(in);
    return err;
  }
  const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    base::Error err = Errno("open", target);
    close(in);
    return err;
  }
  std::optional<base::Error> failed;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      failed = Errno("read", source);
      break;
    }
    if (n == 0) {
      break;
    }
    // write may take less than asked: of 65536 bytes it may accept 40000, and the next turn sends
    // the other 25536 from offset 40000.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) {
        continue;
      }
      if (w < 0) {
        failed = Errno("write", target);
        break;
      }
      done += w;
    }
    if (failed) {
      break;
    }
  }
  // Unlike the mode given to open, the one set by fchmod is not cut by the umask, so the target
  // gets the source's exact bits.
  if (!failed && fchmod(out, st.st_mode & 07777) != 0) {
    failed = Errno("chmod", target);
  }
  // close can report a write error that was delayed until now, so it is checked before the source
  // may be removed.
  if (close(out) != 0 && !failed) {
    failed = Errno("close", target);
  }
  close(in);
  if (failed) {
    // O_EXCL made the open fail on an existing target, so the file removed here was created by
    // this call.
    unlink(target.c_str());
    return *failed;
  }
  // Reached only with a complete target. If this unlink fails, both files remain and the caller
  // gets the error.
  if (removeSource && unlink(source.c_str()) != 0) {
    return Errno("remove", source);
  }
  return base::Ok();
}

}  // namespace quorvessa::node::internal
