// Lease renewal: single renewals over short keep-alive streams, and the keeper thread that
// renews a lease and says at once when it must be taken as gone.
#include <atomic>
#include <thread>

#include "platform/base/fmt.h"
#include "platform/clients/etcd/internal.h"

namespace clients::etcd {

namespace internal {

base::Result<LeaseGrantResponse> KeepAliveOnce(Client::Impl& impl, const base::Context& ctx,
                                               int64_t id) {
  etcdserverpb::LeaseKeepAliveRequest pb;
  pb.set_id(id);
  etcdserverpb::LeaseKeepAliveResponse resp;
  // A renewal is safe to repeat: it only moves the expiry.
  auto st = impl.Call(ctx, "LeaseKeepAlive", kRequireLeader | kIdempotent,
                      [&](Endpoint& ep, grpc::ClientContext& cc) {
                        auto stream = ep.lease->LeaseKeepAlive(&cc);
                        bool got = stream->Write(pb) && stream->Read(&resp);
                        if (got) {
                          stream->WritesDone();
                        } else {
                          cc.TryCancel();
                        }
                        grpc::Status fin = stream->Finish();
                        if (got) {
                          return grpc::Status::OK;
                        }
                        if (fin.ok()) {
                          return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                              "keep-alive stream ended without an answer");
                        }
                        return fin;
                      });
  if (!st) {
    return st.error();
  }
  return LeaseGrantResponse{FromPB(resp.header()), resp.id(), resp.ttl()};
}

}  // namespace internal

namespace {

using Clock = std::chrono::steady_clock;

// When the holder must take a lease as gone: its time-to-live after the renewal was sent (the
// server cannot have counted from earlier), less a tenth for the drift between the clocks.
Clock::time_point LocalDeadline(Clock::time_point sent, int64_t ttlSeconds) {
  auto ttl = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(ttlSeconds));
  return sent + ttl - ttl / 10;
}

class KeeperImpl final : public LeaseKeeper {
 public:
  KeeperImpl(std::shared_ptr<Client::Impl> impl, int64_t id, base::Duration interval,
             Clock::time_point deadline)
      : impl_(std::move(impl)), id_(id), interval_(interval), deadline_(deadline) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    stopCtx_ = ctx;
    stop_ = cancel;
    thread_ = std::thread([this] { Run(); });
  }

  ~KeeperImpl() override { Stop(); }

  int64_t ID() const override { return id_; }
  base::Chan<base::Unit> Lost() const override { return lost_; }
  std::optional<base::Error> Err() const override {
    std::lock_guard lock(mutex_);
    return err_;
  }

  void PauseRenewals(bool paused) override { paused_.store(paused); }

  void Stop() override {
    stop_();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
      thread_.join();
    }
  }

 private:
  void Lose(base::Error err) {
    {
      std::lock_guard lock(mutex_);
      err_ = std::move(err);
    }
    lost_.Close();
  }

  void Run() {
    Clock::time_point next = Clock::now() + interval_;
    for (;;) {
      Clock::time_point wake = std::min(next, deadline_);
      if (stopCtx_.WaitFor(std::max<base::Duration>(wake - Clock::now(), base::Duration(0)))) {
        return;
      }
      Clock::time_point sent = Clock::now();
      if (sent >= deadline_) {
        Lose(base::Errorf("etcd lease %x expired: not renewed within its time-to-live", id_)
                 .WithIdentity(&kLeaseNotFound));
        return;
      }
      if (sent < next) {
        continue;
      }
      if (paused_.load()) {
        next = sent + interval_;
        continue;
      }
      // A renewal that cannot be answered before the lease runs out is of no use.
      auto [ctx, cancel] = base::WithDeadline(stopCtx_, deadline_);
      auto r = internal::KeepAliveOnce(*impl_, ctx, id_);
      cancel();
      if (stopCtx_.Ended()) {
        return;
      }
      if (r && r->TTL <= 0) {
        Lose(base::Errorf("etcd lease %x is gone", id_).WithIdentity(&kLeaseNotFound));
        return;
      }
      if (!r) {
        if (r.error().Is(&kLeaseNotFound)) {
          Lose(r.error());
          return;
        }
        next = Clock::now() + std::min<base::Duration>(interval_, std::chrono::milliseconds(200));
        continue;
      }
      deadline_ = LocalDeadline(sent, r->TTL);
      next = sent + interval_;
    }
  }

  std::shared_ptr<Client::Impl> impl_;
  const int64_t id_;
  const base::Duration interval_;
  Clock::time_point deadline_;  // the reading thread's own after construction
  base::Chan<base::Unit> lost_;
  base::Context stopCtx_;
  base::CancelFunc stop_;
  mutable std::mutex mutex_;
  std::optional<base::Error> err_;
  std::atomic<bool> paused_{false};
  std::thread thread_;
};

}  // namespace

base::Result<LeaseGrantResponse> Client::LeaseKeepAliveOnce(const base::Context& ctx, int64_t id) {
  return internal::KeepAliveOnce(*impl_, ctx, id);
}

base::Result<std::unique_ptr<LeaseKeeper>> Client::KeepAlive(const base::Context& ctx, int64_t id,
                                                             base::Duration interval) {
  // The first renewal fixes when the lease would end without the next one.
  Clock::time_point sent = Clock::now();
  auto r = internal::KeepAliveOnce(*impl_, ctx, id);
  if (!r) {
    return r.error();
  }
  if (r->TTL <= 0) {
    return base::Errorf("etcd lease %x is gone", id).WithIdentity(&kLeaseNotFound);
  }
  return std::unique_ptr<LeaseKeeper>(
      new KeeperImpl(impl_, id, interval, LocalDeadline(sent, r->TTL)));
}

}  // namespace clients::etcd
