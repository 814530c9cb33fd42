// Every time-out and size of the orchestration layer, in one place, so that tests can shorten
// them. The defaults are the production values.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/base/duration.h"
#include "platform/grpcserve/grpcserve.h"

namespace qvorch {

struct Tuning {
  // Leadership: the election key's lease and how often it is renewed. etcd counts lease
  // lifetimes in whole seconds. A dead leader's key lives on for its lease, which etcd extends
  // by its election time-out when its own raft leader changes too: with these, another manager
  // leads within 7 s of the leader's death (2 s is the least lease etcd grants at its election
  // time-out), and its node is DOWN within 10 s.
  base::Duration LeaderLeaseTTL = std::chrono::seconds(2);
  base::Duration LeaderKeepAlive = std::chrono::milliseconds(500);

  // The cluster store's limit for one call; past it the call fails UNAVAILABLE, so that a
  // control call without quorum ends within 10 s.
  base::Duration StoreTimeout = std::chrono::seconds(8);

  // Node liveness, judged by the leader from the heartbeats of the node links: a node is
  // DISCONNECTED after NodeDisconnectedAfter without one and DOWN after NodeDownAfter. After a
  // change of leader, a node not heard from yet is UNKNOWN for LeaderChangeGrace, then DOWN:
  // runners dial every manager again while no leader welcomes them, so a live one has linked
  // well within it. A manager whose join has not ended yet is UNKNOWN as long as its join may
  // last (JoinQueueLimit), and has its grace from the end of its join.
  base::Duration NodeDisconnectedAfter = std::chrono::seconds(3);
  base::Duration NodeDownAfter = std::chrono::seconds(5);
  base::Duration LeaderChangeGrace = std::chrono::seconds(3);

  // The reconciler: a pass on every change of the store and at least every ReconcileInterval;
  // the restart delay of a policy that names none; the roll-out of a service that names no
  // update configuration; the ended tasks kept per slot; the operations of one write.
  base::Duration ReconcileInterval = std::chrono::seconds(1);
  base::Duration DefaultRestartDelay = std::chrono::seconds(1);
  uint64_t DefaultUpdateParallelism = 1;
  base::Duration DefaultUpdateDelay = std::chrono::seconds(5);
  int TaskHistory = 5;
  int ReconcileBatchOps = 200;

  // The etcd member.
  int EtcdHeartbeatMs = 100;
  int EtcdElectionMs = 1000;
  uint64_t EtcdSnapshotCount = 10000;
  int EtcdMaxTxnOps = 1024;
  int64_t EtcdMaxRequestBytes = 8 << 20;
  std::string EtcdAutoCompactionRetention = "1h";  // periodic
  // The member's space quota; its log, <state>/etcd.log, has warnings and errors only.
  int64_t EtcdQuotaBytes = int64_t{2} << 30;
  std::string EtcdLogLevel = "warn";
  // How often the leader compacts the history older than its last pass, gives free pages
  // back and clears the space alarm once there is room.
  base::Duration StoreMaintenanceInterval = std::chrono::minutes(5);
  // And how often, while the space alarm is raised; every manager gives its own member's free
  // pages back at the same pace.
  base::Duration StoreAlarmInterval = std::chrono::seconds(10);
  base::Duration MemberStartTimeout = std::chrono::seconds(30);
  base::Duration MemberStopTimeout = std::chrono::seconds(10);
  base::Duration MemberRestartInitial = std::chrono::milliseconds(100);
  base::Duration MemberRestartMax = std::chrono::seconds(5);

  // Joining and the cluster port. A manager's join runs from the learner's addition to its
  // promotion within JoinTimeout, and its whole call, the wait for the joins before it
  // included, within JoinQueueLimit; a call that must reach the leader waits for one as long as
  // LeaderWait; the cluster port reads its certificate files again every CertificateRefresh.
  base::Duration JoinTimeout = std::chrono::seconds(60);
  base::Duration JoinQueueLimit = std::chrono::minutes(10);
  base::Duration LeaderWait = std::chrono::seconds(10);
  base::Duration CertificateRefresh = std::chrono::seconds(60);
  // The connections of the cluster port and the control socket that have not finished their
  // TLS handshake: how long each may take, and how many may wait for their client's hello.
  grpcserve::HandshakeLimits Handshake;

  // Node links. Runners heartbeat every HeartbeatPeriod; the dispatcher writes the task states
  // they report in one batch per StatusBatchWindow. A runner that hears nothing from its
  // dispatcher for LinkSilence drops the link, and it connects again with a back-off from
  // LinkBackOffInitial to LinkBackOffMax. It dials every manager it knows at once, giving each
  // LinkConnectTimeout to connect. A manager that does not lead answers a link within
  // LeaderWait; a runner gives it LinkAnswerTimeout.
  base::Duration HeartbeatPeriod = std::chrono::seconds(1);
  base::Duration StatusBatchWindow = std::chrono::milliseconds(50);
  base::Duration LinkSilence = std::chrono::seconds(3);
  base::Duration LinkBackOffInitial = std::chrono::milliseconds(250);
  base::Duration LinkBackOffMax = std::chrono::seconds(5);
  base::Duration LinkConnectTimeout = std::chrono::seconds(1);
  base::Duration LinkAnswerTimeout = std::chrono::seconds(15);
  // A set of assignments larger than AssignmentsMessageBytes goes in several messages; a link
  // whose unsent messages pass LinkQueueBytes is ended (the node, too slow to keep up, links
  // again and is sent its whole set).
  size_t AssignmentsMessageBytes = 1 << 20;
  size_t LinkQueueBytes = 64 << 20;

  // Tasks: how long Shutdown may take before Terminate.
  base::Duration TaskShutdownTimeout = std::chrono::seconds(10);

  // Node certificates: how often a node asks itself whether its certificate is due for
  // renewal (at two thirds of its life).
  base::Duration CertificateRenewalCheck = std::chrono::minutes(1);
};

}  // namespace qvorch
