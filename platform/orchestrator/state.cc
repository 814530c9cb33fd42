/*
 * Keeps a node's identity, keys and certificates on disk and hands out clear copies of the key at
 * run time. StateDir derives the paths, and its writes all end in WritePrivateFile, which swaps in
 * a finished temporary file. The node key and the DEK first pass through a wrapping layer that
 * seals them when an unlock key is given and marks the file, so that reading can tell the two
 * forms apart. Prepare has to run before the first write, since writing a file does not create its
 * folder.
 */
#include "platform/orchestrator/state.h"

#include <fcntl.h>
#include <google/protobuf/util/json_util.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/base/fmt.h"
#include "platform/orchestrator/seal.h"
#include "platform/orchestrator/status.h"
#include "platform/orchestrator/token.h"

namespace qvorch {

namespace {

// A wrapped file: this mark, then the sealed bytes (seal.h) under the unlock key.
constexpr std::string_view kWrapMark = "QVWRAP01";

// Seal and Open check the length as well, but here a key of the wrong length gets kInvalidArgument
// and is not taken for a wrong key.
base::Status CheckUnlockKey(std::string_view key) {
  if (key.size() != kUnlockKeySize) {
    return StatusError(Code::kInvalidArgument, "the unlock key must be 32 bytes");
  }
  return base::Ok();
}

// `what` is the associated data of the seal, so a wrapped DEK put in place of the node key does
// not open. Reader and writer must pass the same text, and changing it makes existing wrapped
// files unreadable.
base::Status WriteMaybeWrapped(const std::string& path, std::string_view what,
                               std::string_view data, std::string_view unlockKey) {
  if (unlockKey.empty()) {
    return WritePrivateFile(path, data);
  }
  if (auto st = CheckUnlockKey(unlockKey); !st) {
    return st;
  }
  auto sealed = Seal(unlockKey, what, data);
  if (!sealed) {
    return sealed.error();
  }
  return WritePrivateFile(path, std::string(kWrapMark) + *sealed);
}

base::Result<std::string> ReadMaybeWrapped(const std::string& path, std::string_view what,
                                           std::string_view unlockKey) {
  auto data = ReadFile(path);
  if (!data) {
    return data.error();
  }
  // The mark in the file decides, not the argument: a file without it is returned as it stands,
  // even when an unlock key is given.
  if (!std::string_view(*data).starts_with(kWrapMark)) {
    return data;
  }
  if (unlockKey.empty()) {
    return StatusError(Code::kFailedPrecondition, std::string(kLockedState));
  }
  if (auto st = CheckUnlockKey(unlockKey); !st) {
    return st.error();
  }
  auto opened = Open(unlockKey, what, std::string_view(*data).substr(kWrapMark.size()));
  // Altered or truncated bytes fail in the same way as a wrong key and get the same message.
  if (!opened) {
    return StatusError(Code::kPermissionDenied, std::string(kWrongUnlockKey));
  }
  return opened;
}

}  // namespace

base::Status MakePrivateDir(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    return base::Errorf("unable to create %s: %s", path, ec.message());
  }
  struct stat st;
  // lstat does not follow a link, so a link to a folder is refused although create_directories
  // accepts it.
  if (lstat(path.c_str(), &st) != 0) {
    return base::ErrnoError(errno, "unable to read " + path);
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Errorf("%s is not a directory", path);
  }
  // Under a umask of 022 a new folder starts as 0755 and is narrowed here. Parents created on the
  // way keep the mode they got.
  if ((st.st_mode & 07777) != 0700 && chmod(path.c_str(), 0700) != 0) {
    return base::ErrnoError(errno, "unable to set the mode of " + path);
  }
  return base::Ok();
}

base::Status WritePrivateFile(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp";
  // Clears what an interrupted write left behind; O_EXCL would fail on it. An error shows up in
  // the open below.
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return base::ErrnoError(errno, "unable to create " + tmp);
  }
  size_t done = 0;
  // write may take only part of the data, so the loop goes on from `done`; a call interrupted by a
  // signal is repeated.
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // Saved first, because close and unlink may overwrite errno.
      int e = errno;
      close(fd);
      unlink(tmp.c_str());
      return base::ErrnoError(e, "unable to write " + tmp);
    }
    done += static_cast<size_t>(n);
  }
  // The mode is set on the descriptor, so a umask never widens it and no window shows more.
  if (fchmod(fd, 0600) != 0 || fsync(fd) != 0) {
    int e = errno;
    close(fd);
    unlink(tmp.c_str());
    return base::ErrnoError(e, "unable to write " + tmp);
  }
  close(fd);
  // The temporary file is in the same folder, so the rename is atomic, and its data is already
  // synced: a reader finds the old content or all of the new.
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return base::ErrnoError(e, "unable to replace " + path);
  }
  // Syncing the folder makes the rename itself last through a crash. A failure is not reported, as
  // the new file is in place by then. A bare file name has an empty parent, hence ".".
  std::string dir = std::filesystem::path(path).parent_path().string();
  int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return base::Ok();
}

StateDir::StateDir(std::string path) : path_(std::move(path)) {
  // "/a/b//" becomes "/a/b", while a lone "/" is kept.
  while (path_.size() > 1 && path_.back() == '/') {
    path_.pop_back();
  }
}

base::Status StateDir::Prepare() const {
  // The directory itself is listed because MakePrivateDir sets the mode of the last folder in a
  // path only. The etcd folder is not created here.
  for (const std::string& dir : {path_, path_ + "/certs", path_ + "/keys"}) {
    if (auto st = MakePrivateDir(dir); !st) {
      return st;
    }
  }
  return base::Ok();
}

bool StateDir::HasNodeState() const { return access(NodeStatePath().c_str(), F_OK) == 0; }

bool StateDir::HasEtcdData() const {
  // etcd creates `member` inside its data directory, so an empty etcd folder does not count as
  // data.
  return access((EtcdDataPath() + "/member").c_str(), F_OK) == 0;
}

base::Result<v1::NodeState> StateDir::ReadNodeState() const {
  auto text = ReadFile(NodeStatePath());
  if (!text) {
    return text.error();
  }
  v1::NodeState state;
  // With the default options a field the message does not know is an error, so a node.json with
  // extra fields is refused.
  auto st = google::protobuf::util::JsonStringToMessage(*text, &state);
  if (!st.ok()) {
    return base::Errorf("%s is not a node state: %s", NodeStatePath(), std::string(st.message()));
  }
  return state;
}

base::Status StateDir::WriteNodeState(const v1::NodeState& state) const {
  std::string text;
  google::protobuf::util::JsonPrintOptions o;
  o.add_whitespace = true;
  // Writes field names as in the proto file; the parser accepts these as well as the camel-case
  // form.
  o.preserve_proto_field_names = true;
  auto st = google::protobuf::util::MessageToJsonString(state, &text, o);
  if (!st.ok()) {
    return base::Errorf("unable to encode the node state: %s", std::string(st.message()));
  }
  return WritePrivateFile(NodeStatePath(), text);
}

base::Status StateDir::WriteKey(std::string_view keyPEM, std::string_view unlockKey) const {
  return WriteMaybeWrapped(KeyPath(), "qvorch node key", keyPEM, unlockKey);
}

base::Result<std::string> StateDir::ReadKey(std::string_view unlockKey) const {
  return ReadMaybeWrapped(KeyPath(), "qvorch node key", unlockKey);
}

// Looks at the mark alone and needs no key. A missing or unreadable key file counts as not locked.
bool StateDir::Locked() const {
  auto data = ReadFile(KeyPath());
  return data && std::string_view(*data).starts_with(kWrapMark);
}

base::Status StateDir::WriteDEK(std::string_view dek, std::string_view unlockKey) const {
  return WriteMaybeWrapped(DEKPath(), "qvorch dek", dek, unlockKey);
}

base::Result<std::string> StateDir::ReadDEK(std::string_view unlockKey) const {
  auto dek = ReadMaybeWrapped(DEKPath(), "qvorch dek", unlockKey);
  // Also catches a clear file of the wrong length, such as 33 bytes after an added newline.
  if (dek && dek->size() != kDEKSize) {
    return base::Errorf("%s does not hold a data-encryption key", DEKPath());
  }
  return dek;
}

base::Status StateDir::WriteCertificates(std::string_view certPEM, std::string_view caPEM) const {
  // Each file is replaced atomically, but not the pair. If the CA fails, the old certificate
  // stays; if the certificate fails, the new CA is already there.
  if (auto st = WritePrivateFile(CAPath(), caPEM); !st) {
    return st;
  }
  return WritePrivateFile(CertPath(), certPEM);
}

base::Result<std::string> StateDir::ReadCert() const { return ReadFile(CertPath()); }
base::Result<std::string> StateDir::ReadCA() const { return ReadFile(CAPath()); }

// The folder's name comes from `name` alone, so two live objects in one runtime directory need
// different names: the second would remove the first one's folder.
base::Result<std::unique_ptr<RuntimeKey>> RuntimeKey::Write(std::string_view runtimeDir,
                                                            std::string_view name,
                                                            std::string_view keyPEM) {
  std::string base(runtimeDir);
  if (base.empty()) {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    // An XDG_RUNTIME_DIR that is set but empty counts as not set.
    base = xdg != nullptr && *xdg != '\0' ? xdg : "/dev/shm";
  }
  std::string dir = base + "/qvorch-" + std::string(name);
  // A folder left by a process that was killed is replaced, but only if it is ours: never
  // follow a link someone else put there.
  struct stat st;
  if (lstat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
      return base::Errorf("%s exists and is not a folder of this user", dir);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) {
      return base::Errorf("unable to remove %s: %s", dir, ec.message());
    }
  }
  // mkdir makes one level and fails on anything already there, so the base directory must exist,
  // and a path that appears after the check above is not taken over.
  if (mkdir(dir.c_str(), 0700) != 0) {
    return base::ErrnoError(errno, "unable to create " + dir);
  }
  // Built before the key is written, so that when Replace fails the destructor removes the folder.
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<RuntimeKey> key(new RuntimeKey(dir, dir + "/node.key"));
  if (auto w = key->Replace(keyPEM); !w) {
    return w.error();
  }
  return key;
}

RuntimeKey::~RuntimeKey() {
  std::error_code ec;
  // The error is dropped, since a destructor has nobody to report it to and must not throw.
  std::filesystem::remove_all(dir_, ec);
}

base::Status RuntimeKey::Replace(std::string_view keyPEM) const {
  // The path stays the same, so programs that were given it find the new key when they next read
  // the file.
  return WritePrivateFile(file_, keyPEM);
}

}  // namespace qvorch
