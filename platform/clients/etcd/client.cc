/*
 * Implements the etcd client: requests are turned into protobuf, sent over gRPC to one of several
 * endpoints, and the replies or failures turned back into plain structs and base errors. Unary
 * calls go through Impl::Call, which picks an endpoint, makes sure a token is held if a user name
 * is set, runs the caller's lambda and decides whether to try again. Calls share the current
 * endpoint index, an atomic, and the auth token, guarded by tokenMutex. Client::New must have
 * filled the endpoint list before a call is made, since Pick divides by its size. The flags passed
 * to Call matter most when adding a method: kIdempotent allows a resend after a lost connection,
 * and kRequireLeader asks the member to refuse when it sees no leader.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <thread>

#include "platform/base/file.h"
#include "platform/base/fmt.h"
#include "platform/base/net.h"
#include "platform/base/strings.h"
#include "platform/clients/etcd/internal.h"

namespace clients::etcd {

// These identities are matched by address, as in err.Is(&kNoLeader), so callers test the kind of
// failure without parsing text. kRPC is the general one, given to failures that match none of the
// known server messages.
const base::ErrorIdentity kRPC{"etcd rpc error"};
const base::ErrorIdentity kCompacted{"etcd compacted"};
const base::ErrorIdentity kFutureRevision{"etcd future revision"};
const base::ErrorIdentity kNoLeader{"etcd no leader"};
const base::ErrorIdentity kRequestTimedOut{"etcd request timed out"};
const base::ErrorIdentity kLeaseNotFound{"etcd lease not found"};
const base::ErrorIdentity kMemberNotFound{"etcd member not found"};
const base::ErrorIdentity kLearnerNotReady{"etcd learner not ready"};
const base::ErrorIdentity kTooManyOps{"etcd too many ops"};
const base::ErrorIdentity kRequestTooLarge{"etcd request too large"};
const base::ErrorIdentity kNotLeader{"etcd not leader"};
const base::ErrorIdentity kUnhealthy{"etcd unhealthy cluster"};
const base::ErrorIdentity kNotEnoughStartedMembers{"etcd not enough started members"};
const base::ErrorIdentity kInvalidAuthToken{"etcd invalid auth token"};

namespace internal {

namespace {

// The texts etcd's server gives the errors that callers act on.
struct KnownError {
  // Compared with starts_with, so a server message that goes on after this text, for example with
  // a reason after a comma, still matches.
  std::string_view prefix;
  const base::ErrorIdentity* identity;
};
// Searched from the top, and the first match wins. No entry is a prefix of another, so the order
// is free today; a new entry that extends an existing text would have to come before it.
constexpr KnownError kKnownErrors[] = {
    {"etcdserver: mvcc: required revision has been compacted", &kCompacted},
    {"etcdserver: mvcc: required revision is a future revision", &kFutureRevision},
    {"etcdserver: no leader", &kNoLeader},
    {"etcdserver: request timed out", &kRequestTimedOut},
    {"etcdserver: requested lease not found", &kLeaseNotFound},
    {"etcdserver: member not found", &kMemberNotFound},
    {"etcdserver: can only promote a learner member which is in sync with leader",
     &kLearnerNotReady},
    {"etcdserver: too many operations in txn request", &kTooManyOps},
    {"etcdserver: request is too large", &kRequestTooLarge},
    {"etcdserver: not leader", &kNotLeader},
    {"etcdserver: unhealthy cluster", &kUnhealthy},
    {"etcdserver: re-configuration failed due to not enough started members",
     &kNotEnoughStartedMembers},
    {"etcdserver: invalid auth token", &kInvalidAuthToken},
};

}  // namespace

// Ties a gRPC call to the caller's context: when the context ends, the call is cancelled. The
// callback holds its own shared reference to the target, so it can still run after this object is
// gone. The ClientContext is only borrowed and must outlive this object, which is why callers
// declare it first.
CancelOnDone::CancelOnDone(const base::Context& ctx, grpc::ClientContext* cc)
    : target_(std::make_shared<Target>()) {
  target_->cc = cc;
  registration_ = ctx.OnDone([t = target_] {
    std::lock_guard lock(t->mutex);
    if (t->cc != nullptr) {
      t->cc->TryCancel();
    }
  });
}

// Clearing the pointer under the mutex closes the gap that Stop alone might leave. A callback
// already inside TryCancel makes this wait until it is done, and one that gets the lock later sees
// null and does nothing, so the ClientContext can be destroyed right afterwards.
CancelOnDone::~CancelOnDone() {
  registration_.Stop();
  std::lock_guard lock(target_->mutex);
  target_->cc = nullptr;
}

// Maps a failed gRPC status to a base error. The message is tried first because it tells apart
// failures that share one status code; only an unrecognised message falls through to the switch on
// the code. Call relies on the identities set here to choose its retries.
base::Error FromStatus(std::string_view method, const Endpoint& ep, const grpc::Status& st) {
  const std::string& msg = st.error_message();
  for (const auto& k : kKnownErrors) {
    if (msg.starts_with(k.prefix)) {
      base::Error err(msg, k.identity);
      err.WithCode(st.error_code());
      // These two pass once a leader is elected or the load drops, so they are marked temporary;
      // the other known errors are not.
      if (k.identity == &kNoLeader || k.identity == &kRequestTimedOut) {
        err.WithTemporary();
      }
      return err;
    }
  }
  switch (st.error_code()) {
    case grpc::StatusCode::DEADLINE_EXCEEDED: {
      base::Error err(base::Sprintf("etcd %s at %s: deadline exceeded", method, ep.address), &kRPC);
      // The local deadline error is attached as the cause, so the failure can be traced to a
      // deadline whether gRPC or the context noticed it first.
      err.WithCode(kCodeDeadlineExceeded).WithTimeout().WithCause(base::ErrDeadlineExceeded);
      return err;
    }
    case grpc::StatusCode::UNAVAILABLE: {
      base::Error err(base::Sprintf("etcd %s at %s: unavailable: %s", method, ep.address, msg),
                      &kRPC);
      err.WithCode(kCodeUnavailable).WithTemporary();
      return err;
    }
    default: {
      // The server's own message is kept unchanged when there is one. With an empty message and
      // code 12, a Put gives "etcd Put: code 12".
      base::Error err(
          msg.empty() ? base::Sprintf("etcd %s: code %d", method, static_cast<int>(st.error_code()))
                      : msg,
          &kRPC);
      err.WithCode(st.error_code());
      return err;
    }
  }
}

// Used when the caller's context ended, so that the caller sees its own cancellation or deadline
// and not the CANCELLED status that TryCancel produces. The identity is copied from the cause for
// matching, and a context that reports no error counts as cancelled.
base::Error ContextError(std::string_view method, const base::Context& ctx) {
  base::Error cause = ctx.Err().value_or(base::ErrCanceled);
  base::Error err = base::Errorf("etcd %s: %v", method, cause);
  err.WithIdentity(cause.Identity());
  err.WithCode(cause.Is(base::ErrDeadlineExceeded) ? kCodeDeadlineExceeded : kCodeCanceled);
  // Only a deadline counts as a timeout; a plain cancel does not.
  err.WithTimeout(cause.Is(base::ErrDeadlineExceeded));
  return err;
}

// Tells whether a failure may go away by itself. This is wider than the rule Call uses for its own
// retries: it also accepts an exceeded deadline, RESOURCE_EXHAUSTED, ABORTED and INTERNAL.
bool Transient(const base::Error& err) {
  // Tested ahead of the code so that these two are final whatever status code came with them. A
  // compacted revision never comes back, so the same request would fail again.
  if (err.Is(&kCompacted) || err.Is(&kFutureRevision)) {
    return false;
  }
  switch (err.Code()) {
    case kCodeUnavailable:
    case kCodeDeadlineExceeded:
    case kCodeUnauthenticated:  // the token lapsed; a new one is fetched
    case 8:                     // RESOURCE_EXHAUSTED
    case 10:                    // ABORTED
    case 13:                    // INTERNAL: a stream reset by the transport
      return true;
    default:
      return false;
  }
}

// Filled by position, so the arguments must stay in the field order of ResponseHeader. A swap of
// neighbouring integers would still compile.
ResponseHeader FromPB(const etcdserverpb::ResponseHeader& h) {
  return ResponseHeader{h.cluster_id(), h.member_id(), h.revision(), h.raft_term()};
}

// Also filled by position: create revision, mod revision, version and lease follow each other as
// integers, and a wrong order would go unnoticed by the compiler.
KeyValue FromPB(const mvccpb::KeyValue& kv) {
  return KeyValue{kv.key(),          kv.value(),   kv.create_revision(),
                  kv.mod_revision(), kv.version(), kv.lease()};
}

Event FromPB(const mvccpb::Event& e) {
  Event out;
  // Whatever is not DELETE is reported as a put.
  out.Type = e.type() == mvccpb::Event::DELETE ? EventType::kDelete : EventType::kPut;
  out.Kv = FromPB(e.kv());
  // PrevKV is left at its default when the server sent no previous value, which differs from a
  // previous value that is empty.
  if (e.has_prev_kv()) {
    out.PrevKV = FromPB(e.prev_kv());
  }
  return out;
}

}  // namespace internal

using internal::Deadline;
using internal::Endpoint;
using internal::FromPB;

namespace {

using internal::FromPB;

// The gRPC target of an endpoint: IP literals need no resolver; names go through DNS.
struct Target {
  std::string uri;
  bool tls = false;
};

// Splits off the scheme, drops trailing slashes, demands a port and picks the gRPC resolver by the
// kind of host. For example, etcd-a:2379/ loses its slash, fails both address parses and becomes a
// dns target for etcd-a:2379 with tls false. An endpoint without a scheme is treated like http.
base::Result<Target> ParseEndpoint(std::string_view endpoint) {
  Target t;
  std::string_view rest = endpoint;
  if (rest.starts_with("https://")) {
    t.tls = true;
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  }
  while (rest.ends_with("/")) {
    rest.remove_suffix(1);
  }
  if (rest.empty()) {
    return base::Errorf("invalid etcd endpoint %q", endpoint);
  }
  auto hp = base::net::TrySplitHostPort(rest);
  if (!hp) {
    // Decides only which error text is given. A bare name such as etcd-a has no colon, and a
    // bracketed IPv6 literal ending in ] has nothing after the bracket, so both are reported as
    // missing a port; other malformed input gets the general message.
    const bool noPort = rest.starts_with('[') ? rest.ends_with(']') : !rest.contains(':');
    return noPort ? base::Errorf("invalid etcd endpoint %q: missing port", endpoint)
                  : base::Errorf("invalid etcd endpoint %q", endpoint);
  }
  std::string h(hp->first);
  in_addr a4;
  in6_addr a6;
  // The host alone is parsed to find its kind, but the target is built from the unsplit text,
  // which keeps the port and the brackets that gRPC expects around an IPv6 literal.
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    t.uri = "ipv4:" + std::string(rest);
  } else if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    t.uri = "ipv6:" + std::string(rest);
  } else {
    t.uri = "dns:///" + std::string(rest);
  }
  return t;
}

// Builds channel credentials in one of two ways, depending on whether the server's certificate is
// to be verified. A client certificate is optional in both.
std::shared_ptr<grpc::ChannelCredentials> Credentials(const TLSConfig& tls) {
  if (tls.InsecureSkipVerify) {
    std::vector<grpc::experimental::IdentityKeyCertPair> identity;
    // The identity provider is set up only if a certificate was given, because watching for
    // identity pairs needs a provider to supply them.
    if (!tls.Cert.empty()) {
      identity.push_back({tls.Key, tls.Cert});
    }
    grpc::experimental::TlsChannelCredentialsOptions o;
    if (!identity.empty()) {
      o.set_certificate_provider(
          std::make_shared<grpc::experimental::StaticDataCertificateProvider>(identity));
      o.watch_identity_key_cert_pairs();
    }
    // Turning verification off takes all three settings: the chain check, the per-call host check,
    // and the verifier, which would otherwise compare the host name. tls.CA plays no part on this
    // branch.
    o.set_verify_server_certs(false);
    o.set_check_call_host(false);
    o.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
    return grpc::experimental::TlsCredentials(o);
  }
  // With an empty CA, gRPC falls back to its default root certificates.
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = tls.CA;
  o.pem_private_key = tls.Key;
  o.pem_cert_chain = tls.Cert;
  return grpc::SslCredentials(o);
}

// Deadlines are kept on the steady clock, while gRPC is given a system clock time here. The time
// left is carried over: a deadline 3 seconds ahead becomes system now plus 3 seconds, and one
// already past stays in the past.
std::chrono::system_clock::time_point ToSystem(Deadline d) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             d - std::chrono::steady_clock::now());
}

etcdserverpb::RangeRequest ToPB(const RangeRequest& r) {
  etcdserverpb::RangeRequest pb;
  pb.set_key(r.Key);
  pb.set_range_end(r.RangeEnd);
  pb.set_limit(r.Limit);
  pb.set_revision(r.Revision);
  // The sort enums are cast by number, so the values of Order and Target must stay equal to those
  // in etcd's protobuf definition.
  pb.set_sort_order(static_cast<etcdserverpb::RangeRequest::SortOrder>(r.Order));
  pb.set_sort_target(static_cast<etcdserverpb::RangeRequest::SortTarget>(r.Target));
  pb.set_serializable(r.Serializable);
  pb.set_keys_only(r.KeysOnly);
  pb.set_count_only(r.CountOnly);
  pb.set_min_mod_revision(r.MinModRevision);
  pb.set_max_mod_revision(r.MaxModRevision);
  pb.set_min_create_revision(r.MinCreateRevision);
  pb.set_max_create_revision(r.MaxCreateRevision);
  return pb;
}

etcdserverpb::PutRequest ToPB(const PutRequest& r) {
  etcdserverpb::PutRequest pb;
  pb.set_key(r.Key);
  pb.set_value(r.Value);
  pb.set_lease(r.Lease);
  pb.set_prev_kv(r.PrevKV);
  pb.set_ignore_value(r.IgnoreValue);
  pb.set_ignore_lease(r.IgnoreLease);
  return pb;
}

etcdserverpb::DeleteRangeRequest ToPB(const DeleteRangeRequest& r) {
  etcdserverpb::DeleteRangeRequest pb;
  pb.set_key(r.Key);
  pb.set_range_end(r.RangeEnd);
  pb.set_prev_kv(r.PrevKV);
  return pb;
}

// The value compared against sits in a protobuf oneof, so the switch must set the field that
// belongs to the target. Value comparisons take c.Value, and the four others take c.Number.
void ToPB(const Compare& c, etcdserverpb::Compare* pb) {
  pb->set_result(static_cast<etcdserverpb::Compare::CompareResult>(c.Result));
  pb->set_target(static_cast<etcdserverpb::Compare::CompareTarget>(c.Target));
  pb->set_key(c.Key);
  pb->set_range_end(c.RangeEnd);
  switch (c.Target) {
    case CompareTarget::kVersion:
      pb->set_version(c.Number);
      break;
    case CompareTarget::kCreate:
      pb->set_create_revision(c.Number);
      break;
    case CompareTarget::kMod:
      pb->set_mod_revision(c.Number);
      break;
    case CompareTarget::kValue:
      pb->set_value(c.Value);
      break;
    case CompareTarget::kLease:
      pb->set_lease(c.Number);
      break;
  }
}

// The last branch takes whatever is neither a range nor a put, which today is the delete. A new
// kind of operation needs its own branch before it.
void ToPB(const RequestOp& op, etcdserverpb::RequestOp* pb) {
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, RangeRequest>) {
          *pb->mutable_request_range() = ToPB(r);
        } else if constexpr (std::is_same_v<T, PutRequest>) {
          *pb->mutable_request_put() = ToPB(r);
        } else {
          *pb->mutable_request_delete_range() = ToPB(r);
        }
      },
      op);
}

RangeResponse FromPB(const etcdserverpb::RangeResponse& pb) {
  RangeResponse r;
  r.Header = FromPB(pb.header());
  r.Kvs.reserve(pb.kvs_size());
  for (const auto& kv : pb.kvs()) {
    r.Kvs.push_back(FromPB(kv));
  }
  // With a limit in the request, More tells that keys were left out, while Count is etcd's count
  // of the keys in the range and can exceed the size of Kvs.
  r.More = pb.more();
  r.Count = pb.count();
  return r;
}

PutResponse FromPB(const etcdserverpb::PutResponse& pb) {
  PutResponse r;
  r.Header = FromPB(pb.header());
  if (pb.has_prev_kv()) {
    r.PrevKV = FromPB(pb.prev_kv());
  }
  return r;
}

DeleteRangeResponse FromPB(const etcdserverpb::DeleteRangeResponse& pb) {
  DeleteRangeResponse r;
  r.Header = FromPB(pb.header());
  r.Deleted = pb.deleted();
  for (const auto& kv : pb.prev_kvs()) {
    r.PrevKVs.push_back(FromPB(kv));
  }
  return r;
}

Member FromPB(const etcdserverpb::Member& pb) {
  Member m;
  m.ID = pb.id();
  m.Name = pb.name();
  m.PeerURLs.assign(pb.peerurls().begin(), pb.peerurls().end());
  m.ClientURLs.assign(pb.clienturls().begin(), pb.clienturls().end());
  m.IsLearner = pb.islearner();
  return m;
}

// A template because the list, remove and promote replies are separate protobuf types that share
// only the header() and members() accessors.
template <class PB>
MemberListResponse MembersFromPB(const PB& pb) {
  MemberListResponse r;
  r.Header = FromPB(pb.header());
  for (const auto& m : pb.members()) {
    r.Members.push_back(FromPB(m));
  }
  return r;
}

v3electionpb::LeaderKey ToPB(const LeaderKey& k) {
  v3electionpb::LeaderKey pb;
  pb.set_name(k.Name);
  pb.set_key(k.Key);
  pb.set_rev(k.Rev);
  pb.set_lease(k.Lease);
  return pb;
}

}  // namespace

// ---- Compare helpers and prefixes --------------------------------------------------------------

Compare Compare::Version(std::string key, CompareResult r, int64_t version) {
  return Compare{r, CompareTarget::kVersion, std::move(key), {}, version, {}};
}
Compare Compare::CreateRevision(std::string key, CompareResult r, int64_t revision) {
  return Compare{r, CompareTarget::kCreate, std::move(key), {}, revision, {}};
}
Compare Compare::ModRevision(std::string key, CompareResult r, int64_t revision) {
  return Compare{r, CompareTarget::kMod, std::move(key), {}, revision, {}};
}
Compare Compare::ValueIs(std::string key, CompareResult r, std::string value) {
  return Compare{r, CompareTarget::kValue, std::move(key), {}, 0, std::move(value)};
}
Compare Compare::LeaseIs(std::string key, CompareResult r, int64_t lease) {
  return Compare{r, CompareTarget::kLease, std::move(key), {}, lease, {}};
}

// Gives the exclusive end of the range holding the keys that start with the prefix, by raising the
// last byte that can still grow. "ab" gives "ac"; "a" followed by 0xff drops that byte and gives
// "b". An empty prefix, or one made only of 0xff bytes, runs out and yields the single zero byte.
std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    // Seen as unsigned because a plain char may be signed: 0xff would then read as -1, pass the
    // test below and wrap to zero instead of being dropped.
    auto& last = reinterpret_cast<unsigned char&>(end.back());
    if (last < 0xff) {
      last++;
      return end;
    }
    end.pop_back();
  }
  // Every key: etcd reads "\0" as the end of the key space.
  return std::string(1, '\0');
}

// Reads up to three PEM files. An empty path is skipped and leaves its field empty, so a caller
// can give just a CA. After the first file that can't be read the later ones are not tried, and
// the error names that file.
base::Result<TLSConfig> LoadTLSFiles(const std::string& caFile, const std::string& certFile,
                                     const std::string& keyFile) {
  TLSConfig t;
  base::Error err;
  bool failed = false;
  auto load = [&](const std::string& path, std::string& out) {
    if (path.empty() || failed) {
      return;
    }
    auto content = base::ReadFile(path);
    if (!content) {
      err = base::Errorf("unable to read %s", path);
      failed = true;
      return;
    }
    out = std::move(*content);
  };
  load(caFile, t.CA);
  load(certFile, t.Cert);
  load(keyFile, t.Key);
  if (failed) {
    return err;
  }
  return t;
}

// ---- Impl --------------------------------------------------------------------------------------

size_t Client::Impl::Pick() {
  const size_t n = endpoints.size();
  const size_t cur = current.load(std::memory_order_relaxed) % n;
  if (n == 1) {
    return 0;
  }
  for (size_t i = 0; i < n; i++) {
    size_t idx = (cur + i) % n;
    // Passing true also asks an idle channel to start connecting.
    if (endpoints[idx].channel->GetState(true) != GRPC_CHANNEL_TRANSIENT_FAILURE) {
      if (idx != cur) {
        current.store(idx, std::memory_order_relaxed);
      }
      return idx;
    }
  }
  // With every channel failing the current one is kept; the call then waits on it for a
  // connection, because Prepare sets wait_for_ready.
  return cur;
}

// Moves on from an endpoint that just failed, but only if it is still the current one. If two
// calls fail on endpoint 2 of 3, the first moves the index to 0 and the second finds 0 instead of
// 2 and changes nothing, so the healthy endpoint is not skipped.
void Client::Impl::Lost(size_t index) {
  if (endpoints.size() > 1) {
    size_t expected = index;
    current.compare_exchange_strong(expected, (index + 1) % endpoints.size());
  }
}

// The caller's deadline wins even when it is later than RequestTimeout, which applies only to a
// context without one.
Deadline Client::Impl::CallDeadline(const base::Context& ctx) const {
  if (auto d = ctx.Deadline()) {
    return *d;
  }
  return std::chrono::steady_clock::now() + config.RequestTimeout;
}

// Sets up a ClientContext before its call starts; metadata added after that would not be sent.
// Without a deadline none is set, and the call may then wait for a connection without limit.
void Client::Impl::Prepare(grpc::ClientContext& cc, std::optional<Deadline> deadline,
                           unsigned flags) {
  if (deadline) {
    cc.set_deadline(ToSystem(*deadline));
  }
  // Calls wait for a connection (up to their deadline) instead of failing while a member
  // restarts.
  cc.set_wait_for_ready(true);
  // With this metadata an etcd member cut off from its leader refuses the call instead of holding
  // it.
  if (flags & internal::kRequireLeader) {
    cc.AddMetadata("hasleader", "true");
  }
  // The token can be replaced or cleared by another call at the same moment, so it is read under
  // the lock.
  std::lock_guard lock(tokenMutex);
  if (!token.empty()) {
    cc.AddMetadata("token", token);
  }
}

// Logs in only when a user name is configured and no token is held. The lock is released before
// the login call, so other calls are not held up by the network; two calls may then both log in,
// and the token stored last stays.
base::Status Client::Impl::EnsureToken(const base::Context& ctx, Endpoint& ep, Deadline deadline) {
  if (config.Username.empty()) {
    return base::Ok();
  }
  {
    std::lock_guard lock(tokenMutex);
    if (!token.empty()) {
      return base::Ok();
    }
  }
  return Authenticate(ctx, ep, deadline);
}

// An empty token means "not logged in", so the next EnsureToken fetches a new one.
void Client::Impl::DropToken() {
  std::lock_guard lock(tokenMutex);
  token.clear();
}

// Sends its request directly and not through Call, which itself depends on a token being present.
// A failure here therefore gets no retry, and Call returns it at once.
base::Status Client::Impl::Authenticate(const base::Context& ctx, Endpoint& ep, Deadline deadline) {
  grpc::ClientContext cc;
  cc.set_deadline(ToSystem(deadline));
  cc.set_wait_for_ready(true);
  internal::CancelOnDone cancel(ctx, &cc);
  etcdserverpb::AuthenticateRequest req;
  req.set_name(config.Username);
  req.set_password(config.Password);
  etcdserverpb::AuthenticateResponse resp;
  grpc::Status st = ep.auth->Authenticate(&cc, req, &resp);
  if (!st.ok()) {
    // Checked first, since a cancelled context also shows up as a failed status and would
    // otherwise be reported as a rejected login.
    if (ctx.Ended()) {
      return internal::ContextError("Authenticate", ctx);
    }
    return base::Errorf("etcd authentication as %q failed: %v", config.Username,
                        internal::FromStatus("Authenticate", ep, st));
  }
  std::lock_guard lock(tokenMutex);
  token = resp.token();
  return base::Ok();
}

// Runs one unary call with retries. The deadline is fixed once and covers the logins, the attempts
// and the pauses between them, so retrying never extends it. The attempt lambda may run several
// times and must leave its request unchanged between runs.
base::Status Client::Impl::Call(const base::Context& ctx, std::string_view method, unsigned flags,
                                const Attempt& attempt, std::optional<Deadline> deadline) {
  if (!deadline) {
    deadline = CallDeadline(ctx);
  }
  auto wait = std::chrono::milliseconds(25);
  bool reauthenticated = false;
  for (;;) {
    if (ctx.Ended()) {
      return internal::ContextError(method, ctx);
    }
    size_t idx = Pick();
    Endpoint& ep = endpoints[idx];
    if (auto st = EnsureToken(ctx, ep, *deadline); !st) {
      return st;
    }
    // Made anew in each round, because gRPC does not allow a ClientContext to be used for a second
    // call.
    grpc::ClientContext cc;
    Prepare(cc, deadline, flags);
    grpc::Status st;
    {
      // The inner block ends the cancellation hook as soon as the attempt returns, while cc is
      // still alive.
      internal::CancelOnDone cancel(ctx, &cc);
      st = attempt(ep, cc);
    }
    if (st.ok()) {
      return base::Ok();
    }
    if (ctx.Ended()) {
      return internal::ContextError(method, ctx);
    }
    base::Error err = internal::FromStatus(method, ep, st);
    bool retry = false;
    // Tested before the status code because etcd sends this error as UNAVAILABLE too. Here the
    // connection works, so the endpoint is kept, and the call is repeated even without
    // kIdempotent.
    if (err.Is(&kNoLeader)) {
      retry = true;
    } else if (err.Is(&kInvalidAuthToken) && !reauthenticated) {
      DropToken();
      // One new login per call: a second rejection of the token is returned to the caller, which
      // prevents an endless loop of logins. The pause is zero because the new token can be tried
      // at once.
      reauthenticated = true;
      retry = true;
      wait = std::chrono::milliseconds(0);
    } else if (st.error_code() == grpc::StatusCode::UNAVAILABLE) {
      // The next call starts elsewhere in either case, but this one is resent only if idempotent:
      // the member may have applied the request before the connection broke.
      Lost(idx);
      retry = (flags & internal::kIdempotent) != 0;
    }
    // If the next attempt could not start before the deadline, the real error is returned now,
    // which says more than a deadline error after a useless wait.
    if (!retry || std::chrono::steady_clock::now() + wait >= *deadline) {
      return err;
    }
    if (ctx.WaitFor(wait)) {
      return internal::ContextError(method, ctx);
    }
    // Doubles from 25 ms up to the cap: 25, 50, 100, 200, 400, 500, 500. The lower bound also
    // lifts the zero left by a new login back to 25.
    wait = std::clamp(wait * 2, std::chrono::milliseconds(25), std::chrono::milliseconds(500));
  }
}

// ---- Client ------------------------------------------------------------------------------------

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

// Builds one channel and one set of stubs per endpoint. Creating a channel does not connect, so an
// unreachable member is no error here; only an empty list or a malformed endpoint is.
base::Result<std::shared_ptr<Client>> Client::New(Config config) {
  if (config.Endpoints.empty()) {
    return base::NewError("etcd: no endpoint given");
  }
  auto impl = std::make_shared<Impl>();
  for (const auto& e : config.Endpoints) {
    auto target = ParseEndpoint(base::strings::TrimSpace(e));
    if (!target) {
      return target.error();
    }
    if (target->tls && !config.TLS) {
      config.TLS = TLSConfig{};
    }
    grpc::ChannelArguments args;
    // For gRPC -1 means no limit on this side, so large range replies are not cut off by the
    // client's default maximum. The server's own limits still apply and come back as
    // kRequestTooLarge.
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
    // With calls open, a ping goes out after 10 seconds of silence and may take 5 seconds to be
    // answered, so a dead connection is noticed after about 15 seconds.
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
    // A restarted member is found again within a second.
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 2000);
    // Each client keeps its own connections, so that closing one never disturbs another.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // A member whose gRPC service is stopping answers the calls still reaching its HTTP server
    // with a bare 200 and no gRPC status. The channel's retry layer takes that for a status it
    // can read and aborts the process; without it the call fails as an unknown error. Calls
    // are tried again here, by Call, where they can be.
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    std::shared_ptr<grpc::ChannelCredentials> creds;
    if (config.TLS) {
      creds = Credentials(*config.TLS);
      if (!config.TLS->ServerName.empty()) {
        // The server's certificate is then checked against this name and not the host in the
        // endpoint, for example when connecting by IP.
        args.SetSslTargetNameOverride(config.TLS->ServerName);
      }
    } else {
      creds = grpc::InsecureChannelCredentials();
    }
    Endpoint ep;
    ep.address = std::string(base::strings::TrimSpace(e));
    ep.channel = grpc::CreateCustomChannel(target->uri, creds, args);
    ep.kv = etcdserverpb::KV::NewStub(ep.channel);
    ep.watch = etcdserverpb::Watch::NewStub(ep.channel);
    ep.lease = etcdserverpb::Lease::NewStub(ep.channel);
    ep.cluster = etcdserverpb::Cluster::NewStub(ep.channel);
    ep.maintenance = etcdserverpb::Maintenance::NewStub(ep.channel);
    ep.auth = etcdserverpb::Auth::NewStub(ep.channel);
    ep.election = v3electionpb::Election::NewStub(ep.channel);
    impl->endpoints.push_back(std::move(ep));
  }
  // Moved only after the loop, which still reads the endpoints and the TLS settings from it.
  impl->config = std::move(config);
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

// Reads can be repeated without effect, hence kIdempotent. A serializable read is answered from
// the member's own data and stays useful without a leader, so only linearizable reads ask for one.
base::Result<RangeResponse> Client::Range(const base::Context& ctx, const RangeRequest& req) {
  auto pb = ToPB(req);
  etcdserverpb::RangeResponse resp;
  unsigned flags =
      internal::kIdempotent | (req.Serializable ? 0u : unsigned{internal::kRequireLeader});
  auto st = impl_->Call(ctx, "Range", flags, [&](Endpoint& ep, grpc::ClientContext& cc) {
    return ep.kv->Range(&cc, pb, &resp);
  });
  if (!st) {
    return st.error();
  }
  return FromPB(resp);
}

base::Result<RangeResponse> Client::Get(const base::Context& ctx, std::string key) {
  RangeRequest req;
  req.Key = std::move(key);
  return Range(ctx, req);
}

// Not marked idempotent: if the connection is lost after etcd applied the put, a resend would
// write again, creating another revision and another watch event. The caller gets the error and
// must decide, knowing that the write may have happened.
base::Result<PutResponse> Client::Put(const base::Context& ctx, const PutRequest& req) {
  auto pb = ToPB(req);
  etcdserverpb::PutResponse resp;
  auto st = impl_->Call(
      ctx, "Put", internal::kRequireLeader,
      [&](Endpoint& ep, grpc::ClientContext& cc) { return ep.kv->Put(&cc, pb, &resp); });
  if (!st) {
    return st.error();
  }
  return FromPB(resp);
}

base::Result<DeleteRangeResponse> Client::DeleteRange(const base::Context& ctx,
                                                      const DeleteRangeRequest& req) {
  auto pb = ToPB(req);
  etcdserverpb::DeleteRangeResponse resp;
  auto st = impl_->Call(
      ctx, "DeleteRange", internal::kRequireLeader,
      [&](Endpoint& ep, grpc::ClientContext& cc) { return ep.kv->DeleteRange(&cc, pb, &resp); });
  if (!st) {
    return st.error();
  }
  return FromPB(resp);
}

// Sends the compares with both branches, and converts the replies of the branch that ran, in the
// order of its operations.
base::Result<TxnResponse> Client::Txn(const base::Context& ctx, const TxnRequest& req) {
  etcdserverpb::TxnRequest pb;
  // Stays true only if both branches hold nothing but ranges, since it isn't known beforehand
  // which one will run. A single put in Failure is enough to rule out a resend; a transaction
  // without operations counts as read-only.
  bool readOnly = true;
  for (const auto& c : req.Compares) {
    ToPB(c, pb.add_compare());
  }
  for (const auto& op : req.Success) {
    ToPB(op, pb.add_success());
    readOnly = readOnly && std::holds_alternative<RangeRequest>(op);
  }
  for (const auto& op : req.Failure) {
    ToPB(op, pb.add_failure());
    readOnly = readOnly && std::holds_alternative<RangeRequest>(op);
  }
  etcdserverpb::TxnResponse resp;
  unsigned flags = internal::kRequireLeader | (readOnly ? unsigned{internal::kIdempotent} : 0u);
  auto st = impl_->Call(ctx, "Txn", flags, [&](Endpoint& ep, grpc::ClientContext& cc) {
    return ep.kv->Txn(&cc, pb, &resp);
  });
  if (!st) {
    return st.error();
  }
  TxnResponse out;
  out.Header = FromPB(resp.header());
  out.Succeeded = resp.succeeded();
  out.Responses.reserve(resp.responses_size());
  for (const auto& r : resp.responses()) {
    switch (r.response_case()) {
      case etcdserverpb::ResponseOp::kResponseRange:
        out.Responses.emplace_back(FromPB(r.response_range()));
        break;
      case etcdserverpb::ResponseOp::kResponsePut:
        out.Responses.emplace_back(FromPB(r.response_put()));
        break;
      case etcdserverpb::ResponseOp::kResponseDeleteRange:
        out.Responses.emplace_back(FromPB(r.response_delete_range()));
        break;
      // Covers an empty reply and a nested transaction. By now etcd has already run the
      // transaction, so this error does not mean that its writes were left undone.
      default:
        return base::NewError("etcd Txn: unexpected response kind");
    }
  }
  return out;
}

// A repeat at the same revision is answered with kCompacted even if the first request did the
// work, so it is not resent. With physical set, etcd replies only after the old data is removed
// from its store.
base::Result<ResponseHeader> Client::Compact(const base::Context& ctx, int64_t revision,
                                             bool physical) {
  etcdserverpb::CompactionRequest pb;
  pb.set_revision(revision);
  pb.set_physical(physical);
  etcdserverpb::CompactionResponse resp;
  auto st = impl_->Call(
      ctx, "Compact", internal::kRequireLeader,
      [&](Endpoint& ep, grpc::ClientContext& cc) { return ep.kv->Compact(&cc, pb, &resp); });
  if (!st) {
    return st.error();
  }
  return FromPB(resp.header());
}

// An id of 0 lets etcd choose one. A resend could then leave a second lease that nobody knows of,
// so the call is not idempotent. The TTL in the reply is the one etcd granted and may differ from
// the one asked for.
base::Result<LeaseGrantResponse> Client::LeaseGrant(const base::Context& ctx, int64_t ttlSeconds,
                                                    int64_t id) {
  etcdserverpb::LeaseGrantRequest pb;
  pb.set_ttl(ttlSeconds);
  pb.set_id(id);
  etcdserverpb::LeaseGrantResponse resp;
  auto st = impl_->Call(
      ctx, "LeaseGrant", internal::kRequireLeader,
      [&](Endpoint& ep, grpc::ClientContext& cc) { return ep.lease->LeaseGrant(&cc, pb, &resp); });
  if (!st) {
    return st.error();
  }
  // etcd can report a failure inside a reply whose gRPC status is OK, so the status alone is not
  // enough.
  if (!resp.error().empty()) {
    return base::Error(resp.error(), &kRPC).WithCode(kCodeUnknown);
  }
  return LeaseGrantResponse{FromPB(resp.header()), resp.id(), resp.ttl()};
}

// A resend after a revoke that did succeed would report kLeaseNotFound, so the first error is
// passed on instead.
base::Status Client::LeaseRevoke(const base::Context& ctx, int64_t id) {
  etcdserverpb::LeaseRevokeRequest pb;
  pb.set_id(id);
  etcdserverpb::LeaseRevokeResponse resp;
  return impl_->Call(
      ctx, "LeaseRevoke", internal::kRequireLeader,
      [&](Endpoint& ep, grpc::ClientContext& cc) { return ep.lease->LeaseRevoke(&cc, pb, &resp); });
}

// For a lease that has expired or doesn't exist, etcd answers with a TTL of -1 and no error. That
// value is passed through, so callers must check it.
base::Result<LeaseTimeToLiveResponse> Client::LeaseTimeToLive(const base::Context& ctx, int64_t id,
                                                              bool keys) {
  etcdserverpb::LeaseTimeToLiveRequest pb;
  pb.set_id(id);
  pb.set_keys(keys);
  etcdserverpb::LeaseTimeToLiveResponse resp;
  auto st = impl_->Call(ctx, "LeaseTimeToLive", internal::kRequireLeader | internal::kIdempotent,
                        [&](Endpoint& ep, grpc::ClientContext& cc) {
                          return ep.lease->LeaseTimeToLive(&cc, pb, &resp);
                        });
  if (!st) {
    return st.error();
  }
  LeaseTimeToLiveResponse out{FromPB(resp.header()), resp.id(), resp.ttl(), resp.grantedttl(), {}};
  out.Keys.assign(resp.keys().begin(), resp.keys().end());
  return out;
}

// Changes the cluster's membership and is therefore not resent after a lost connection; the caller
// can look at MemberList to learn whether the member was added. The URLs are taken by value so
// that they can be moved into the request.
base::Result<MemberAddResponse> Client::MemberAdd(const base::Context& ctx,
                                                  std::vector<std::string> peerURLs,
                                                  bool isLearner) {
  etcdserverpb::MemberAddRequest pb;
  for (auto& u : peerURLs) {
    pb.add_peerurls(std::move(u));
  }
  pb.set_islearner(isLearner);
  etcdserverpb::MemberAddResponse resp;
  auto st = impl_->Call(
      ctx, "MemberAdd", internal::kRequireLeader,
      [&](Endpoint& ep, grpc::ClientContext& cc) { return ep.cluster->MemberAdd(&cc, pb, &resp); });
  if (!st) {
    return st.error();
  }
  MemberAddResponse out;
  out.Header = FromPB(resp.header());
  out.Added = FromPB(resp.member());
  for (const auto& m : resp.members()) {
    out.Members.push_back(FromPB(m));
  }
  return out;
}

base::Result<MemberListResponse> Client::MemberRemove(const base::Context& ctx, uint64_t id) {
  etcdserverpb::MemberRemoveRequest pb;
  pb.set_id(id);
  etcdserverpb::MemberRemoveResponse resp;
  auto st = impl_->Call(ctx, "MemberRemove", internal::kRequireLeader,
                        [&](Endpoint& ep, grpc::ClientContext& cc) {
                          return ep.cluster->MemberRemove(&cc, pb, &resp);
                        });
  if (!st) {
    return st.error();
  }
  return MembersFromPB(resp);
}

// A learner that has not caught up is refused with kLearnerNotReady, which Call does not retry;
// waiting and asking again is left to the caller.
base::Result<MemberListResponse> Client::MemberPromote(const base::Context& ctx, uint64_t id) {
  etcdserverpb::MemberPromoteRequest pb;
  pb.set_id(id);
  etcdserverpb::MemberPromoteResponse resp;
  auto st = impl_->Call(ctx, "MemberPromote", internal::kRequireLeader,
                        [&](Endpoint& ep, grpc::ClientContext& cc) {
                          return ep.cluster->MemberPromote(&cc, pb, &resp);
                        });
  if (!st) {
    return st.error();
  }
  return MembersFromPB(resp);
}

// Does not ask for a leader, so the list can be read even while the cluster has lost its quorum.
base::Result<MemberListResponse> Client::MemberList(const base::Context& ctx) {
  etcdserverpb::MemberListRequest pb;
  etcdserverpb::MemberListResponse resp;
  auto st = impl_->Call(ctx, "MemberList", internal::kIdempotent,
                        [&](Endpoint& ep, grpc::ClientContext& cc) {
                          return ep.cluster->MemberList(&cc, pb, &resp);
                        });
  if (!st) {
    return st.error();
  }
  return MembersFromPB(resp);
}

// Describes the one member that answered: sizes, applied index and errors are its own. Call
// chooses that member, so with several endpoints two calls in a row may describe different ones.
base::Result<StatusResponse> Client::Status(const base::Context& ctx) {
  etcdserverpb::StatusRequest pb;
  etcdserverpb::StatusResponse resp;
  auto st =
      impl_->Call(ctx, "Status", internal::kIdempotent, [&](Endpoint& ep, grpc::ClientContext& cc) {
        return ep.maintenance->Status(&cc, pb, &resp);
      });
  if (!st) {
    return st.error();
  }
  StatusResponse out;
  out.Header = FromPB(resp.header());
  out.Version = resp.version();
  out.DbSize = resp.dbsize();
  out.Leader = resp.leader();
  out.RaftIndex = resp.raftindex();
  out.RaftTerm = resp.raftterm();
  out.RaftAppliedIndex = resp.raftappliedindex();
  out.Errors.assign(resp.errors().begin(), resp.errors().end());
  out.DbSizeInUse = resp.dbsizeinuse();
  out.IsLearner = resp.islearner();
  return out;
}

// Asks for the active alarms and keeps the members that ran out of space. An empty list means that
// no such alarm is raised, and other alarm kinds are dropped.
base::Result<std::vector<uint64_t>> Client::NoSpaceAlarms(const base::Context& ctx) {
  etcdserverpb::AlarmRequest pb;
  pb.set_action(etcdserverpb::AlarmRequest::GET);
  etcdserverpb::AlarmResponse resp;
  auto st = impl_->Call(
      ctx, "Alarm", internal::kIdempotent,
      [&](Endpoint& ep, grpc::ClientContext& cc) { return ep.maintenance->Alarm(&cc, pb, &resp); });
  if (!st) {
    return st.error();
  }
  std::vector<uint64_t> out;
  for (const auto& a : resp.alarms()) {
    if (a.alarm() == etcdserverpb::NOSPACE) {
      out.push_back(a.memberid());
    }
  }
  return out;
}

// Clearing an alarm that is already cleared changes nothing, so a resend is allowed.
base::Status Client::ClearNoSpaceAlarm(const base::Context& ctx, uint64_t memberID) {
  etcdserverpb::AlarmRequest pb;
  pb.set_action(etcdserverpb::AlarmRequest::DEACTIVATE);
  pb.set_memberid(memberID);
  pb.set_alarm(etcdserverpb::NOSPACE);
  etcdserverpb::AlarmResponse resp;
  return impl_->Call(
      ctx, "Alarm", internal::kIdempotent,
      [&](Endpoint& ep, grpc::ClientContext& cc) { return ep.maintenance->Alarm(&cc, pb, &resp); });
}

// Works on the one member that is reached, not on the whole cluster, and a retry may reach another
// one. To defragment a chosen member, use a client with just that endpoint.
base::Status Client::Defragment(const base::Context& ctx) {
  etcdserverpb::DefragmentRequest pb;
  etcdserverpb::DefragmentResponse resp;
  return impl_->Call(ctx, "Defragment", internal::kIdempotent,
                     [&](Endpoint& ep, grpc::ClientContext& cc) {
                       return ep.maintenance->Defragment(&cc, pb, &resp);
                     });
}

// Only the current leader accepts this. Call doesn't search for it: another member's refusal comes
// back as kNotLeader, so the client should point at the leader.
base::Status Client::MoveLeader(const base::Context& ctx, uint64_t targetID) {
  etcdserverpb::MoveLeaderRequest pb;
  pb.set_targetid(targetID);
  etcdserverpb::MoveLeaderResponse resp;
  return impl_->Call(ctx, "MoveLeader", 0, [&](Endpoint& ep, grpc::ClientContext& cc) {
    return ep.maintenance->MoveLeader(&cc, pb, &resp);
  });
}

// Blocks until this candidate is elected. The returned key proves the leadership and is what
// Proclaim and Resign need; it lives no longer than the lease.
base::Result<LeaderKey> Client::Campaign(const base::Context& ctx, std::string name, int64_t lease,
                                         std::string value) {
  v3electionpb::CampaignRequest pb;
  pb.set_name(std::move(name));
  pb.set_lease(lease);
  pb.set_value(std::move(value));
  v3electionpb::CampaignResponse resp;
  // Waiting is what a campaign does: no deadline but the caller's.
  std::optional<Deadline> deadline = ctx.Deadline();
  if (!deadline) {
    // 24 * 365 is 8760 hours, one year. Passing it explicitly keeps Call from falling back to
    // RequestTimeout, which would end the campaign early.
    deadline = std::chrono::steady_clock::now() + std::chrono::hours(24 * 365);
  }
  auto st = impl_->Call(
      ctx, "Campaign", internal::kRequireLeader,
      [&](Endpoint& ep, grpc::ClientContext& cc) { return ep.election->Campaign(&cc, pb, &resp); },
      deadline);
  if (!st) {
    return st.error();
  }
  const auto& l = resp.leader();
  return LeaderKey{l.name(), l.key(), l.rev(), l.lease()};
}

// Replaces the leader's value without a new election. It needs the key from Campaign, and etcd
// refuses it once that leadership is lost.
base::Status Client::Proclaim(const base::Context& ctx, const LeaderKey& leader,
                              std::string value) {
  v3electionpb::ProclaimRequest pb;
  *pb.mutable_leader() = ToPB(leader);
  pb.set_value(std::move(value));
  v3electionpb::ProclaimResponse resp;
  return impl_->Call(
      ctx, "Proclaim", internal::kRequireLeader,
      [&](Endpoint& ep, grpc::ClientContext& cc) { return ep.election->Proclaim(&cc, pb, &resp); });
}

// Returns the key and value of the current leader, or an empty optional if nobody holds the
// election, so a vacant election is a normal result and not an error.
base::Result<std::optional<KeyValue>> Client::Leader(const base::Context& ctx, std::string name) {
  v3electionpb::LeaderRequest pb;
  pb.set_name(std::move(name));
  v3electionpb::LeaderResponse resp;
  bool none = false;
  auto st = impl_->Call(ctx, "Leader", internal::kRequireLeader | internal::kIdempotent,
                        [&](Endpoint& ep, grpc::ClientContext& cc) {
                          grpc::Status s = ep.election->Leader(&cc, pb, &resp);
                          // This is the election service's own answer about a name, unlike the
                          // server error kNoLeader about the cluster. Turning it into OK inside
                          // the attempt makes Call stop here instead of returning it as a failure.
                          if (!s.ok() && s.error_message() == "election: no leader") {
                            none = true;
                            return grpc::Status::OK;
                          }
                          return s;
                        });
  if (!st) {
    return st.error();
  }
  if (none || !resp.has_kv()) {
    return std::optional<KeyValue>();
  }
  return std::optional<KeyValue>(FromPB(resp.kv()));
}

// Gives up the leadership held under this key, so that the next candidate waiting in Campaign can
// win. The lease itself is not revoked here.
base::Status Client::Resign(const base::Context& ctx, const LeaderKey& leader) {
  v3electionpb::ResignRequest pb;
  *pb.mutable_leader() = ToPB(leader);
  v3electionpb::ResignResponse resp;
  return impl_->Call(
      ctx, "Resign", internal::kRequireLeader,
      [&](Endpoint& ep, grpc::ClientContext& cc) { return ep.election->Resign(&cc, pb, &resp); });
}

}  // namespace clients::etcd
