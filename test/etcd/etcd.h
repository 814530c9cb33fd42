// etcd members for tests: Debian's etcd-server (3.4) started on loopback with free ports, its
// own data folder and log, and ended with the test (test/peerprocess runs it). One member or a
// small cluster, in plain text or with mutual TLS; the v2 API is on. Used by the etcd client's, the
// key-value stores' and the orchestrator's tests.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/clients/etcd/etcd.h"
#include "test/peerprocess/peer_process.h"

namespace test::etcd {

inline constexpr const char* kEtcdBinary = "/usr/bin/etcd";

struct Options {
  int Members = 1;
  // https on client and peer URLs, both requiring a client certificate from the test CA.
  bool TLS = false;
  bool EnableV2 = true;
  int HeartbeatMs = 100;
  int ElectionMs = 1000;
  // Appended to every member's command line, e.g. "--auto-compaction-retention=1".
  std::vector<std::string> ExtraFlags;
  base::Duration StartTimeout = std::chrono::seconds(30);
};

// PEM files of the test CA and of a client certificate it signed.
struct TLSFiles {
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;
};

class Cluster {
 public:
  // Starts every member and waits until each one answers a linearizable read. Fails naming the
  // Debian package when etcd is not installed, and with the end of the member's log when it
  // does not come up.
  static base::Result<std::unique_ptr<Cluster>> Start(Options options = {});
  // Kills every member still running and removes the folder.
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  size_t Size() const { return members_.size(); }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string ClientURL(size_t i) const;
  std::string PeerURL(size_t i) const;
  int ClientPort(size_t i) const { return members_[i].clientPort; }
  // The client URLs of every member.
  std::vector<std::string> Endpoints() const;
  // A client configuration for member `i` (every member when `i` is npos), TLS included.
  clients::etcd::Config ClientConfig(size_t i = std::string::npos) const;
  // Files of the test CA and a client certificate; empty without TLS.
  const TLSFiles& ClientTLS() const { return clientTLS_; }
  const std::string& Dir() const { return dir_; }
  std::string DataDir(size_t i) const;
  int PeerPort(size_t i) const { return members_[i].peerPort; }
  pid_t Pid(size_t i) const { return members_[i].process ? members_[i].process->Pid() : -1; }
  bool Running(size_t i) const { return Pid(i) > 0; }
  // The member's log so far.
  std::string Log(size_t i) const;

  // Sends `sig` to the member's process group and waits for it to end.
  void Kill(size_t i, int sig = SIGKILL);
  // SIGSTOP and SIGCONT: the member stops answering without closing its connections.
  void Pause(size_t i);
  void Resume(size_t i);
  // Starts a stopped member again on its data folder. With `waitForQuorum`, waits until it
  // answers a linearizable read; otherwise only until it answers at all.
  base::Status Restart(size_t i, bool waitForQuorum = true);

 private:
  struct Member {
    std::string name;
    int clientPort = 0;
    int peerPort = 0;
    std::unique_ptr<peerprocess::Process> process;  // none once ended
    std::vector<std::string> args;
  };
  Cluster();
  base::Status Spawn(size_t i);
  base::Status WaitReady(size_t i, bool linearizable, base::Duration timeout);

  Options options_;
  std::string dir_;
  TLSFiles clientTLS_;
  std::vector<Member> members_;
};

// Free loopback TCP ports, distinct from one another (bound to port 0, then released).
std::vector<int> FreePorts(size_t n);

// One member with the default options for every test of a process that shares it: started at
// the first call and ended when the process exits. Its start's error when it did not come up.
base::Result<Cluster*> SharedMember();

}  // namespace test::etcd
