// Watch streams: one thread per watch reads the stream and re-opens it after a failure from the
// revision after the last event delivered.
#include <algorithm>
#include <future>
#include <thread>

#include "platform/base/fmt.h"
#include "platform/clients/etcd/internal.h"

namespace clients::etcd {

namespace {

using internal::Endpoint;

// A stream that ended for good: the reason handed to the reader.
base::Error Closed() { return base::Error("etcd watch canceled", &base::kClosed); }

class WatcherImpl final : public Watcher {
 public:
  WatcherImpl(std::shared_ptr<Client::Impl> impl, WatchRequest req)
      : impl_(std::move(impl)), req_(std::move(req)), next_(req_.StartRevision) {}

  ~WatcherImpl() override { Cancel(); }

  // Starts the reading thread; returns once the server created the watch.
  base::Status Start(const base::Context& ctx) {
    auto created = created_.get_future();
    stream_.Start([this] { Run(); });
    internal::Deadline deadline = impl_->CallDeadline(ctx);
    while (created.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      if (ctx.Ended()) {
        Cancel();
        return internal::ContextError("Watch", ctx);
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        Cancel();
        return base::Error("etcd Watch: no watch created before the deadline", &kRPC)
            .WithCode(kCodeDeadlineExceeded)
            .WithTimeout();
      }
    }
    return created.get();
  }

  base::Result<WatchResponse> Next(const base::Context& ctx) override {
    return stream_.Receive(ctx, "Watch", Closed());
  }

  void Cancel() override { stream_.Stop(); }

  int64_t CompactRevision() const override { return compactRevision_.load(); }

 private:
  // Ends the watch: the reader gets `err` after what is already queued.
  void Finish(base::Error err) {
    if (!createdSet_) {
      createdSet_ = true;
      created_.set_value(err);
    }
    stream_.End(std::move(err));
  }

  etcdserverpb::WatchRequest CreateRequest() const {
    etcdserverpb::WatchRequest wr;
    auto* c = wr.mutable_create_request();
    c->set_key(req_.Key);
    c->set_range_end(req_.RangeEnd);
    c->set_start_revision(next_);
    c->set_prev_kv(req_.PrevKV);
    c->set_progress_notify(req_.ProgressNotify);
    if (req_.NoPut) {
      c->add_filters(etcdserverpb::WatchCreateRequest::NOPUT);
    }
    if (req_.NoDelete) {
      c->add_filters(etcdserverpb::WatchCreateRequest::NODELETE);
    }
    // Large batches come in pieces instead of failing the stream; they are joined here.
    c->set_fragment(true);
    return wr;
  }

  // How one stream ended.
  struct Outcome {
    enum Kind { kBroken, kReopen, kFinal, kGone } kind = kBroken;
    base::Error err;  // for kFinal
  };

  // Reads one stream until it ends. Returns the error that ended it, or none when the watch
  // is over (finished or stopped).
  std::optional<base::Error> ReadStream(Endpoint& ep, size_t index) {
    grpc::ClientContext cc;
    impl_->Prepare(cc, std::nullopt, internal::kRequireLeader);
    if (!stream_.Attach(&cc)) {
      return std::nullopt;
    }
    auto stream = ep.watch->Watch(&cc);
    Outcome out;
    if (stream->Write(CreateRequest())) {
      out = Pump(*stream);
    }
    if (out.kind != Outcome::kBroken) {
      cc.TryCancel();
    }
    grpc::Status st = stream->Finish();
    stream_.Detach();
    if (stream_.Stopping() || out.kind == Outcome::kGone) {
      return std::nullopt;
    }
    switch (out.kind) {
      case Outcome::kFinal:
        Finish(out.err);
        return std::nullopt;
      case Outcome::kReopen:
        return base::Error("etcd watch canceled by the server", &kRPC).WithCode(kCodeUnavailable);
      default:
        break;
    }
    if (st.ok()) {
      return base::Error("etcd watch stream closed by the server", &kRPC)
          .WithCode(kCodeUnavailable);
    }
    base::Error err = internal::FromStatus("Watch", ep, st);
    if (st.error_code() == grpc::StatusCode::UNAVAILABLE) {
      impl_->Lost(index);
    }
    if (err.Is(&kInvalidAuthToken)) {
      impl_->DropToken();
    }
    return err;
  }

  template <class Stream>
  Outcome Pump(Stream& stream) {
    etcdserverpb::WatchResponse resp;
    WatchResponse pending;
    while (stream.Read(&resp)) {
      if (resp.compact_revision() != 0) {
        compactRevision_.store(resp.compact_revision());
        return {Outcome::kFinal,
                base::Error(base::Sprintf("etcdserver: mvcc: required revision has been "
                                          "compacted (oldest revision %d)",
                                          resp.compact_revision()),
                            &kCompacted)
                    .WithCode(kCodeOutOfRange)};
      }
      if (resp.canceled()) {
        const std::string& reason = resp.cancel_reason();
        if (reason.empty() || reason.find("no leader") != std::string::npos) {
          return {Outcome::kReopen, {}};
        }
        return {Outcome::kFinal, base::Error(reason, &kRPC).WithCode(kCodeUnknown)};
      }
      if (resp.created()) {
        if (next_ == 0) {
          next_ = resp.header().revision() + 1;
        }
        if (!createdSet_) {
          createdSet_ = true;
          created_.set_value(base::Ok());
        }
        backoff_ = std::chrono::milliseconds(50);
        continue;
      }
      for (const auto& e : resp.events()) {
        pending.Events.push_back(internal::FromPB(e));
      }
      if (resp.fragment()) {
        continue;
      }
      pending.Header = internal::FromPB(resp.header());
      if (pending.Events.empty()) {
        // A progress notification: every change up to the header's revision has been sent.
        next_ = std::max(next_, pending.Header.Revision + 1);
        if (!req_.ProgressNotify) {
          continue;
        }
      } else {
        next_ = pending.Events.back().Kv.ModRevision + 1;
      }
      if (!stream_.Send(std::move(pending))) {
        return {Outcome::kGone, {}};
      }
      pending = WatchResponse{};
    }
    return {};
  }

  void Run() {
    while (!stream_.Stopping()) {
      size_t index = impl_->Pick();
      Endpoint& ep = impl_->endpoints[index];
      internal::Deadline authDeadline =
          std::chrono::steady_clock::now() + impl_->config.RequestTimeout;
      std::optional<base::Error> err;
      if (auto st = impl_->EnsureToken(stream_.StopContext(), ep, authDeadline); !st) {
        err = st.error();
      } else {
        err = ReadStream(ep, index);
      }
      if (!err) {
        return;
      }
      if (!internal::Transient(*err)) {
        Finish(*err);
        return;
      }
      if (stream_.Sleep(backoff_)) {
        return;
      }
      backoff_ = std::min<base::Duration>(backoff_ * 2, std::chrono::seconds(2));
    }
  }

  std::shared_ptr<Client::Impl> impl_;
  const WatchRequest req_;
  // The reading thread's own.
  int64_t next_;  // the revision the stream resumes from
  base::Duration backoff_ = std::chrono::milliseconds(50);
  bool createdSet_ = false;
  std::promise<base::Status> created_;
  std::atomic<int64_t> compactRevision_{0};
  internal::StreamThread<WatchResponse> stream_;  // last: its thread reads the members above
};

}  // namespace

base::Result<std::unique_ptr<Watcher>> Client::Watch(const base::Context& ctx, WatchRequest req) {
  auto w = std::make_unique<WatcherImpl>(impl_, std::move(req));
  if (auto st = w->Start(ctx); !st) {
    return st.error();
  }
  return std::unique_ptr<Watcher>(std::move(w));
}

}  // namespace clients::etcd
