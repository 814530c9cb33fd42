// The supervisor of a control node's etcd member: it runs etcd as a child process in its own
// process group (client URL on loopback, peer URL on the advertise address, mutual TLS on
// both), waits for it to be healthy, restarts it with back-off when it dies and stops it with
// the node. It also carries the membership steps: add a learner, promote it once it has caught
// up, remove a member, move raft leadership away.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/clients/etcd/etcd.h"
#include "platform/orchestrator/tuning.h"

namespace qvorch {

struct MemberConfig {
  std::string Name;      // the member's name: the node ID
  std::string StateDir;  // data in <StateDir>/etcd (0700), etcd's log in <StateDir>/etcd.log
  std::string AdvertiseIP;
  // Where the peer URL listens; empty: the advertise IP.
  std::string ListenIP;
  int ClientPort = 0;
  int PeerPort = 0;
  // Mutual TLS on both URLs: the cluster CA and this manager's certificate and key.
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;
  // A revocation list the peer port checks every peer certificate against; empty: none.
  std::string PeerCRLFile;
  // The name the local client checks in the member's certificate; empty: its IP, 127.0.0.1.
  std::string ServerName;
  // When set, clients and peers must present a certificate for this DNS name as well; the peer
  // is then known by its certificate, not by the address it connects from.
  std::string AllowedHostname;
  // How an empty data directory starts: alone as a new cluster when empty, otherwise as a
  // member of the cluster listed here ("name=https://ip:port,...", this member included).
  std::string InitialCluster;
  std::string ClusterToken;
  // Makes the existing data directory a cluster of this member alone; used on the first start
  // only, never on restarts.
  bool ForceNewCluster = false;
  // The member ID etcd gave this member when it was added; 0 when not known yet. The member
  // that answers on the client port must carry it (or this member's name): another etcd on
  // the same port is never taken for this one.
  uint64_t ExpectedID = 0;
  std::string Binary = "/usr/bin/etcd";
  Tuning tuning;
};

// What a joining member needs to start.
struct JoinInfo {
  uint64_t ID = 0;
  std::string InitialCluster;
};

class Member {
 public:
  // Starts the member and waits until it is healthy (it answers as this member and knows a
  // leader). A member that does not come up, that exits before its first healthy answer, or
  // whose client port is answered by another member is an error naming the port and carrying
  // the end of its log.
  static base::Result<std::unique_ptr<Member>> Start(const base::Context& ctx, MemberConfig cfg);
  ~Member();  // stops it, within the configured stop time-out
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;

  // SIGTERM to the member's process group; SIGKILL once the context ends first.
  base::Status Stop(const base::Context& ctx);

  // A client of the local member.
  std::shared_ptr<clients::etcd::Client> Client() const;
  uint64_t ID() const;
  std::string ClientURL() const;
  std::string PeerURL() const;
  // The process now running (it changes with restarts); -1 when none.
  pid_t Pid() const;
  int Restarts() const;
  const std::string& LogPath() const;

  // Membership. Calls go to the local member, which forwards them to the raft leader.
  base::Result<JoinInfo> AddLearner(const base::Context& ctx, const std::string& name,
                                    const std::string& peerURL);
  // Retries while etcd says the learner has not caught up, until the context ends.
  base::Status Promote(const base::Context& ctx, uint64_t id);
  base::Status Remove(const base::Context& ctx, uint64_t id);
  // Hands raft leadership to another voter when this member holds it.
  base::Status MoveLeaderAway(const base::Context& ctx);

  struct Impl;

 private:
  explicit Member(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The last `n` lines of a file, for errors.
std::string TailOfFile(const std::string& path, size_t n);

}  // namespace qvorch
