// Private to the etcd client: the channels and stubs behind Client, the call loop that every
// unary method goes through, and the conversions between the wire messages and our records.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/chan.h"
#include "platform/clients/etcd/etcd.h"
#include "platform/clients/etcd/proto/election.grpc.pb.h"
#include "platform/clients/etcd/proto/rpc.grpc.pb.h"

namespace clients::etcd {

namespace internal {

using Deadline = std::chrono::steady_clock::time_point;

// What a call may do when it fails.
enum CallFlags : unsigned {
  kRequireLeader = 1,  // the member refuses it at once when it knows no leader
  kIdempotent = 2,     // safe to send again after a transport failure
};

struct Endpoint {
  std::string address;  // as configured, for messages
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<etcdserverpb::KV::Stub> kv;
  std::unique_ptr<etcdserverpb::Watch::Stub> watch;
  std::unique_ptr<etcdserverpb::Lease::Stub> lease;
  std::unique_ptr<etcdserverpb::Cluster::Stub> cluster;
  std::unique_ptr<etcdserverpb::Maintenance::Stub> maintenance;
  std::unique_ptr<etcdserverpb::Auth::Stub> auth;
  std::unique_ptr<v3electionpb::Election::Stub> election;
};

// Cancels a grpc::ClientContext when a base::Context ends, for as long as it lives. The
// callback may run on another thread while the call finishes, hence the shared, locked pointer.
class CancelOnDone {
 public:
  CancelOnDone(const base::Context& ctx, grpc::ClientContext* cc);
  ~CancelOnDone();
  CancelOnDone(const CancelOnDone&) = delete;
  CancelOnDone& operator=(const CancelOnDone&) = delete;

 private:
  struct Target {
    std::mutex mutex;
    grpc::ClientContext* cc;
  };
  std::shared_ptr<Target> target_;
  base::ContextRegistration registration_;
};

// The error of a failed call.
base::Error FromStatus(std::string_view method, const Endpoint& ep, const grpc::Status& st);
// The error of a call that its context ended.
base::Error ContextError(std::string_view method, const base::Context& ctx);

// What watchers and observers share: a thread that reads a server stream into a channel, the
// live stream's context (so that stopping ends a blocked read), and the reader's side.
template <class T>
class StreamThread {
 public:
  StreamThread() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    stopCtx_ = ctx;
    stop_ = cancel;
  }
  ~StreamThread() { Stop(); }

  void Start(std::function<void()> run) { thread_ = std::thread(std::move(run)); }

  // The next item; once the stream is over, the error it ended with (`closed` when stopped).
  base::Result<T> Receive(const base::Context& ctx, std::string_view method,
                          const base::Error& closed) {
    std::optional<base::Result<T>> got;
    base::Select()
        .Recv(out_, [&](std::optional<base::Result<T>> v) { got = std::move(v); })
        .Recv(ctx.Done(), [](std::optional<base::Unit>) {})
        .Wait();
    if (got) {
      return std::move(*got);
    }
    if (ctx.Ended()) {
      return ContextError(method, ctx);
    }
    std::lock_guard lock(mutex_);
    return final_.value_or(closed);
  }

  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      if (cc_ != nullptr) {
        cc_->TryCancel();
      }
    }
    stop_();
    out_.Close();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
      thread_.join();
    }
  }

  // From the reading thread: the stream being read now; false when stopping.
  bool Attach(grpc::ClientContext* cc) {
    std::lock_guard lock(mutex_);
    cc_ = stopping_ ? nullptr : cc;
    return !stopping_;
  }
  void Detach() {
    std::lock_guard lock(mutex_);
    cc_ = nullptr;
  }
  bool Stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }
  // Hands an item to the reader; false when the reader went away.
  bool Send(T item) { return out_.Send(std::move(item)); }
  // Ends the stream: the reader gets `err` after what is already queued.
  void End(base::Error err) {
    {
      std::lock_guard lock(mutex_);
      final_ = std::move(err);
    }
    out_.Close();
  }
  // Waits `d` unless stopped first; true when stopped.
  bool Sleep(base::Duration d) { return stopCtx_.WaitFor(d); }
  const base::Context& StopContext() const { return stopCtx_; }

 private:
  base::Chan<base::Result<T>> out_{16};
  base::Context stopCtx_;
  base::CancelFunc stop_;
  std::mutex mutex_;  // guards stopping_, cc_ and final_
  bool stopping_ = false;
  grpc::ClientContext* cc_ = nullptr;
  std::optional<base::Error> final_;
  std::thread thread_;
};

// Wire conversions.
ResponseHeader FromPB(const etcdserverpb::ResponseHeader& h);
KeyValue FromPB(const mvccpb::KeyValue& kv);
Event FromPB(const mvccpb::Event& e);

}  // namespace internal

struct Client::Impl {
  Config config;
  std::vector<internal::Endpoint> endpoints;
  std::atomic<size_t> current{0};

  std::mutex tokenMutex;
  std::string token;

  // The endpoint a call should go to now.
  size_t Pick();
  // A call on `index` failed for want of a connection: later calls try the next endpoint.
  void Lost(size_t index);

  // The deadline of a unary call: the context's, else now plus the request time-out.
  internal::Deadline CallDeadline(const base::Context& ctx) const;
  // Deadline, credentials and metadata of one attempt.
  void Prepare(grpc::ClientContext& cc, std::optional<internal::Deadline> deadline, unsigned flags);

  // Runs `attempt` until it succeeds, fails for good, or the deadline passes. Calls refused for
  // want of a leader are retried (they were never applied); so are idempotent calls that found
  // no connection, and any call whose auth token had expired.
  using Attempt = std::function<grpc::Status(internal::Endpoint&, grpc::ClientContext&)>;
  base::Status Call(const base::Context& ctx, std::string_view method, unsigned flags,
                    const Attempt& attempt, std::optional<internal::Deadline> deadline = {});

  base::Status Authenticate(const base::Context& ctx, internal::Endpoint& ep,
                            internal::Deadline deadline);
  // Logs in when a user is configured and no token is held yet.
  base::Status EnsureToken(const base::Context& ctx, internal::Endpoint& ep,
                           internal::Deadline deadline);
  // Forgets a token the server no longer accepts.
  void DropToken();
};

namespace internal {
// One lease renewal over its own keep-alive stream.
base::Result<LeaseGrantResponse> KeepAliveOnce(Client::Impl& impl, const base::Context& ctx,
                                               int64_t id);
// Whether a stream that ended with `err` may be opened again.
bool Transient(const base::Error& err);
}  // namespace internal

}  // namespace clients::etcd
