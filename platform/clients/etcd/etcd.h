// A blocking client of etcd's v3 API for control-path threads: KV, Watch, Lease, Cluster,
// Maintenance and Election. The key-value store back-end and the orchestrator's cluster store
// stand on it. Every unary call carries a deadline (the context's, else the configured request
// time-out); connections come back by themselves and watches resume where they stopped. gRPC
// stays behind this header.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/chan.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace clients::etcd {

// ---- Errors ------------------------------------------------------------------------------------
// Every error of a call carries the gRPC status code in Code(). Errors the server names have
// their own identity; the rest carry kRPC. A call ended by its context carries base::kCanceled or
// base::kDeadlineExceeded instead.
extern const base::ErrorIdentity kRPC;
extern const base::ErrorIdentity kCompacted;        // the revision was compacted
extern const base::ErrorIdentity kFutureRevision;   // the revision is not there yet
extern const base::ErrorIdentity kNoLeader;         // the member knows no leader (no quorum)
extern const base::ErrorIdentity kRequestTimedOut;  // the server gave up waiting for consensus
extern const base::ErrorIdentity kLeaseNotFound;
extern const base::ErrorIdentity kMemberNotFound;
extern const base::ErrorIdentity kLearnerNotReady;  // a learner that has not caught up yet
extern const base::ErrorIdentity kTooManyOps;       // a Txn over the server's --max-txn-ops
extern const base::ErrorIdentity kRequestTooLarge;  // a request over --max-request-bytes
extern const base::ErrorIdentity kNotLeader;        // the call must go to the leader member
// Membership changes refused until every voter has been connected for a while.
extern const base::ErrorIdentity kUnhealthy;
extern const base::ErrorIdentity kNotEnoughStartedMembers;
extern const base::ErrorIdentity kInvalidAuthToken;

// gRPC status codes, as Code() carries them.
inline constexpr int kCodeCanceled = 1;
inline constexpr int kCodeUnknown = 2;
inline constexpr int kCodeInvalidArgument = 3;
inline constexpr int kCodeDeadlineExceeded = 4;
inline constexpr int kCodeNotFound = 5;
inline constexpr int kCodeFailedPrecondition = 9;
inline constexpr int kCodeOutOfRange = 11;
inline constexpr int kCodeUnavailable = 14;
inline constexpr int kCodeUnauthenticated = 16;

// ---- Configuration -----------------------------------------------------------------------------
struct TLSConfig {
  std::string CA;          // PEM roots that verify the server; empty: the system's roots
  std::string Cert;        // PEM client certificate chain for mutual TLS; empty: none
  std::string Key;         // PEM key of Cert
  std::string ServerName;  // name to check in the server's certificate instead of the host
  bool InsecureSkipVerify = false;
};

// The PEM files of a TLS configuration; an empty path leaves its part empty.
base::Result<TLSConfig> LoadTLSFiles(const std::string& caFile, const std::string& certFile,
                                     const std::string& keyFile);

struct Config {
  // "host:port", "http://host:port" or "https://host:port". With several, a call goes to one
  // that is reachable and moves on to the next when it is lost.
  std::vector<std::string> Endpoints;
  std::optional<TLSConfig> TLS;  // required when an endpoint says https
  // etcd's own authentication: when Username is set, the client logs in and sends the token.
  std::string Username;
  std::string Password;
  // The deadline of a unary call whose context has none.
  base::Duration RequestTimeout = std::chrono::seconds(5);
};

// ---- Records -----------------------------------------------------------------------------------
struct ResponseHeader {
  uint64_t ClusterID = 0;
  uint64_t MemberID = 0;
  int64_t Revision = 0;
  uint64_t RaftTerm = 0;
};

struct KeyValue {
  std::string Key;
  std::string Value;
  int64_t CreateRevision = 0;
  int64_t ModRevision = 0;
  int64_t Version = 0;
  int64_t Lease = 0;
};

// The range end that makes a request cover every key starting with `prefix` ("\0" for all keys
// when the prefix is empty or all 0xff).
std::string PrefixEnd(std::string_view prefix);

enum class SortOrder { kNone, kAscend, kDescend };
enum class SortTarget { kKey, kVersion, kCreate, kMod, kValue };

struct RangeRequest {
  std::string Key;
  std::string RangeEnd;  // empty: the one key
  int64_t Limit = 0;
  int64_t Revision = 0;  // 0: the latest
  SortOrder Order = SortOrder::kNone;
  SortTarget Target = SortTarget::kKey;
  bool Serializable = false;  // answered by the member alone, possibly stale
  bool KeysOnly = false;
  bool CountOnly = false;
  int64_t MinModRevision = 0;
  int64_t MaxModRevision = 0;
  int64_t MinCreateRevision = 0;
  int64_t MaxCreateRevision = 0;
};

struct RangeResponse {
  ResponseHeader Header;
  std::vector<KeyValue> Kvs;
  bool More = false;
  int64_t Count = 0;
};

struct PutRequest {
  std::string Key;
  std::string Value;
  int64_t Lease = 0;
  bool PrevKV = false;
  bool IgnoreValue = false;
  bool IgnoreLease = false;
};

struct PutResponse {
  ResponseHeader Header;
  std::optional<KeyValue> PrevKV;
};

struct DeleteRangeRequest {
  std::string Key;
  std::string RangeEnd;
  bool PrevKV = false;
};

struct DeleteRangeResponse {
  ResponseHeader Header;
  int64_t Deleted = 0;
  std::vector<KeyValue> PrevKVs;
};

enum class CompareResult { kEqual, kGreater, kLess, kNotEqual };
enum class CompareTarget { kVersion, kCreate, kMod, kValue, kLease };

struct Compare {
  CompareResult Result = CompareResult::kEqual;
  CompareTarget Target = CompareTarget::kVersion;
  std::string Key;
  std::string RangeEnd;
  int64_t Number = 0;  // version, revision or lease, by Target
  std::string Value;   // for kValue

  static Compare Version(std::string key, CompareResult r, int64_t version);
  static Compare CreateRevision(std::string key, CompareResult r, int64_t revision);
  static Compare ModRevision(std::string key, CompareResult r, int64_t revision);
  static Compare ValueIs(std::string key, CompareResult r, std::string value);
  static Compare LeaseIs(std::string key, CompareResult r, int64_t lease);
};

using RequestOp = std::variant<RangeRequest, PutRequest, DeleteRangeRequest>;
using ResponseOp = std::variant<RangeResponse, PutResponse, DeleteRangeResponse>;

struct TxnRequest {
  std::vector<Compare> Compares;
  std::vector<RequestOp> Success;
  std::vector<RequestOp> Failure;
};

struct TxnResponse {
  ResponseHeader Header;
  bool Succeeded = false;
  std::vector<ResponseOp> Responses;  // of the branch that ran
};

enum class EventType { kPut, kDelete };

struct Event {
  EventType Type = EventType::kPut;
  KeyValue Kv;  // for a delete: the key, with ModRevision the revision of the deletion
  std::optional<KeyValue> PrevKV;
};

struct WatchRequest {
  std::string Key;
  std::string RangeEnd;
  int64_t StartRevision = 0;  // 0: changes after the current revision
  bool PrevKV = false;
  bool ProgressNotify = false;
  bool NoPut = false;
  bool NoDelete = false;
};

struct WatchResponse {
  ResponseHeader Header;
  std::vector<Event> Events;  // empty in a progress notification
};

struct LeaseGrantResponse {
  ResponseHeader Header;
  int64_t ID = 0;
  int64_t TTL = 0;  // seconds
};

struct LeaseTimeToLiveResponse {
  ResponseHeader Header;
  int64_t ID = 0;
  int64_t TTL = 0;  // remaining seconds; -1 when the lease is gone
  int64_t GrantedTTL = 0;
  std::vector<std::string> Keys;
};

struct Member {
  uint64_t ID = 0;
  std::string Name;  // empty for a member that was added but has not started yet
  std::vector<std::string> PeerURLs;
  std::vector<std::string> ClientURLs;
  bool IsLearner = false;
};

struct MemberAddResponse {
  ResponseHeader Header;
  Member Added;
  std::vector<Member> Members;
};

struct MemberListResponse {
  ResponseHeader Header;
  std::vector<Member> Members;
};

struct StatusResponse {
  ResponseHeader Header;
  std::string Version;
  int64_t DbSize = 0;
  uint64_t Leader = 0;  // member ID of the leader; 0 when none is known
  uint64_t RaftIndex = 0;
  uint64_t RaftTerm = 0;
  uint64_t RaftAppliedIndex = 0;
  std::vector<std::string> Errors;
  int64_t DbSizeInUse = 0;
  bool IsLearner = false;
};

// The key a campaign won, needed to proclaim and to resign.
struct LeaderKey {
  std::string Name;
  std::string Key;
  int64_t Rev = 0;
  int64_t Lease = 0;
};

// ---- Streams -----------------------------------------------------------------------------------
class Client;

// One watch. Events come in revision order; a broken stream is re-opened from the revision
// after the last one delivered, so nothing is missed or repeated. Next ends with kCompacted
// (CompactRevision() tells the oldest revision left) when the history it needs is gone, and with
// base::kClosed after Cancel.
class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual base::Result<WatchResponse> Next(const base::Context& ctx) = 0;
  virtual void Cancel() = 0;
  virtual int64_t CompactRevision() const = 0;
};

// A lease renewed once per interval from a thread of its own. Lost() is closed as soon as the
// lease must be taken as gone: the server said so, or nine tenths of its time-to-live have
// passed since the last renewal that was sent and answered (the tenth allows for the two
// clocks running at slightly different rates).
class LeaseKeeper {
 public:
  virtual ~LeaseKeeper() = default;  // stops renewing; the lease then lapses on the server
  virtual int64_t ID() const = 0;
  virtual base::Chan<base::Unit> Lost() const = 0;
  // Why the lease is gone; none while it lives.
  virtual std::optional<base::Error> Err() const = 0;
  virtual void Stop() = 0;
  // Tests: while paused, no renewal is sent, as when the member cannot be reached; the lease
  // is then lost at its time like any other.
  virtual void PauseRenewals(bool paused) = 0;
};

// The leaders of one election as they change. A broken stream is re-opened, which repeats the
// current leader.
class Observer {
 public:
  virtual ~Observer() = default;
  // The leader's key and value.
  virtual base::Result<KeyValue> Next(const base::Context& ctx) = 0;
  virtual void Cancel() = 0;
};

// ---- Client ------------------------------------------------------------------------------------
class Client {
 public:
  // Builds the channels; connecting happens in the background, so this fails only on a bad
  // configuration.
  static base::Result<std::shared_ptr<Client>> New(Config config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // KV. Calls refused because the member knows no leader are retried until the deadline:
  // they were never applied.
  base::Result<RangeResponse> Range(const base::Context& ctx, const RangeRequest& req);
  base::Result<RangeResponse> Get(const base::Context& ctx, std::string key);
  base::Result<PutResponse> Put(const base::Context& ctx, const PutRequest& req);
  base::Result<DeleteRangeResponse> DeleteRange(const base::Context& ctx,
                                                const DeleteRangeRequest& req);
  base::Result<TxnResponse> Txn(const base::Context& ctx, const TxnRequest& req);
  base::Result<ResponseHeader> Compact(const base::Context& ctx, int64_t revision,
                                       bool physical = false);

  // Returns once the server has created the watch.
  base::Result<std::unique_ptr<Watcher>> Watch(const base::Context& ctx, WatchRequest req);

  // Lease.
  base::Result<LeaseGrantResponse> LeaseGrant(const base::Context& ctx, int64_t ttlSeconds,
                                              int64_t id = 0);
  base::Status LeaseRevoke(const base::Context& ctx, int64_t id);
  // One renewal; the answer's TTL is 0 or less when the lease is gone.
  base::Result<LeaseGrantResponse> LeaseKeepAliveOnce(const base::Context& ctx, int64_t id);
  base::Result<LeaseTimeToLiveResponse> LeaseTimeToLive(const base::Context& ctx, int64_t id,
                                                        bool keys = false);
  // Renews `id` every `interval` until stopped; fails when the first renewal does.
  base::Result<std::unique_ptr<LeaseKeeper>> KeepAlive(const base::Context& ctx, int64_t id,
                                                       base::Duration interval);

  // Cluster.
  base::Result<MemberAddResponse> MemberAdd(const base::Context& ctx,
                                            std::vector<std::string> peerURLs, bool isLearner);
  base::Result<MemberListResponse> MemberRemove(const base::Context& ctx, uint64_t id);
  base::Result<MemberListResponse> MemberPromote(const base::Context& ctx, uint64_t id);
  base::Result<MemberListResponse> MemberList(const base::Context& ctx);

  // Maintenance: the member behind the current endpoint.
  base::Result<StatusResponse> Status(const base::Context& ctx);
  // The members under the space alarm (etcd's NOSPACE), and its clearing for one of them.
  base::Result<std::vector<uint64_t>> NoSpaceAlarms(const base::Context& ctx);
  base::Status ClearNoSpaceAlarm(const base::Context& ctx, uint64_t memberID);
  // Gives the member's free pages back to the file system; the member does nothing else
  // meanwhile.
  base::Status Defragment(const base::Context& ctx);
  // Hands raft leadership to `targetID`; must reach the leader member.
  base::Status MoveLeader(const base::Context& ctx, uint64_t targetID);

  // Election. Campaign blocks until `lease` holds the election; its only deadline is the
  // context's.
  base::Result<LeaderKey> Campaign(const base::Context& ctx, std::string name, int64_t lease,
                                   std::string value);
  base::Status Proclaim(const base::Context& ctx, const LeaderKey& leader, std::string value);
  // The leader's key and value; none while nobody holds the election.
  base::Result<std::optional<KeyValue>> Leader(const base::Context& ctx, std::string name);
  base::Result<std::unique_ptr<Observer>> Observe(const base::Context& ctx, std::string name);
  base::Status Resign(const base::Context& ctx, const LeaderKey& leader);

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace clients::etcd
