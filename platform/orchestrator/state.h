// A node's state directory: what it is (node.json), its key and certificates (certs/), the
// cluster's DEK (keys/dek, managers) and the etcd member's data (etcd/). Every file is 0600 and
// every folder 0700, and files are replaced atomically. With an unlock key, the node key and
// the DEK are wrapped with it: without the key, a copy of the directory gives neither.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/file.h"
#include "platform/orchestrator/proto/join.pb.h"

namespace qvorch {

// The message of a state that needs the unlock key and got none, and of a wrong key.
inline constexpr std::string_view kLockedState =
    "the node's state is locked: the unlock key is required";
inline constexpr std::string_view kWrongUnlockKey = "the unlock key does not open the node's state";

class StateDir {
 public:
  explicit StateDir(std::string path);

  const std::string& Path() const { return path_; }
  std::string NodeStatePath() const { return path_ + "/node.json"; }
  std::string KeyPath() const { return path_ + "/certs/node.key"; }
  std::string CertPath() const { return path_ + "/certs/node.crt"; }
  std::string CAPath() const { return path_ + "/certs/ca.crt"; }
  // The manager certificates the etcd member's peer port refuses.
  std::string PeerCRLPath() const { return path_ + "/certs/peer.crl"; }
  std::string DEKPath() const { return path_ + "/keys/dek"; }
  std::string EtcdDataPath() const { return path_ + "/etcd"; }

  // Creates the directory and its folders, 0700; a folder of another mode is set to 0700.
  base::Status Prepare() const;

  // Whether node.json is there: the node has joined or bootstrapped.
  bool HasNodeState() const;
  // Whether the etcd member's data is there.
  bool HasEtcdData() const;
  base::Result<v1::NodeState> ReadNodeState() const;
  base::Status WriteNodeState(const v1::NodeState& state) const;

  // The node key, wrapped when `unlockKey` is not empty. Reading a wrapped key without the
  // unlock key fails with kLockedState, with a wrong one with kWrongUnlockKey.
  base::Status WriteKey(std::string_view keyPEM, std::string_view unlockKey) const;
  base::Result<std::string> ReadKey(std::string_view unlockKey) const;
  // Whether the node key on disk is wrapped.
  bool Locked() const;
  // The DEK, likewise.
  base::Status WriteDEK(std::string_view dek, std::string_view unlockKey) const;
  base::Result<std::string> ReadDEK(std::string_view unlockKey) const;

  base::Status WriteCertificates(std::string_view certPEM, std::string_view caPEM) const;
  base::Result<std::string> ReadCert() const;
  base::Result<std::string> ReadCA() const;

 private:
  std::string path_;
};

// Creates the folder (and its parents) or takes the one there, and gives it mode 0700.
base::Status MakePrivateDir(const std::string& path);
// Replaces `path` atomically with a file of mode 0600 holding `data`.
base::Status WritePrivateFile(const std::string& path, std::string_view data);
using base::ReadFile;

// A copy of a clear key for programs that can only read keys from files (etcd, and the cluster
// port's certificate reloading) while the key on disk is wrapped. It lives in a private folder
// on a memory file system (`runtimeDir`, else $XDG_RUNTIME_DIR, else /dev/shm), never on the
// disk that holds the state, and is removed with this object.
class RuntimeKey {
 public:
  static base::Result<std::unique_ptr<RuntimeKey>> Write(std::string_view runtimeDir,
                                                         std::string_view name,
                                                         std::string_view keyPEM);
  ~RuntimeKey();
  RuntimeKey(const RuntimeKey&) = delete;
  RuntimeKey& operator=(const RuntimeKey&) = delete;

  const std::string& Path() const { return file_; }
  // Replaces the key (after a certificate renewal).
  base::Status Replace(std::string_view keyPEM) const;

 private:
  RuntimeKey(std::string dir, std::string file) : dir_(std::move(dir)), file_(std::move(file)) {}
  std::string dir_;
  std::string file_;
};

}  // namespace qvorch
