// Observing an election: one thread per observer reads the leader stream and re-opens it after
// a failure.
#include "platform/clients/etcd/internal.h"

namespace clients::etcd {

namespace {

// Follows the leader of one election on a thread that starts with the object and lives until it is
// stopped or meets an error not worth retrying. Run picks an endpoint, makes sure of a token and
// lets ReadStream pass each leader into the channel of stream_, from which Next takes them.
// Cancel, which the destructor also calls, ends a blocked read and joins the thread.
class ObserverImpl final : public Observer {
 public:
  ObserverImpl(std::shared_ptr<Client::Impl> impl, std::string name)
      : impl_(std::move(impl)), name_(std::move(name)) {
    stream_.Start([this] { Run(); });
  }

  ~ObserverImpl() override { Cancel(); }

  base::Result<KeyValue> Next(const base::Context& ctx) override {
    return stream_.Receive(ctx, "Observe", base::Error("etcd observe canceled", &base::kClosed));
  }

  void Cancel() override { stream_.Stop(); }

 private:
  // Reads one stream; the error that broke it, or none when the observer is over.
  std::optional<base::Error> ReadStream(internal::Endpoint& ep, size_t index,
                                        base::Duration& backoff) {
    v3electionpb::LeaderRequest req;
    req.set_name(name_);
    grpc::ClientContext cc;
    // No deadline: the stream stays open for as long as the election is observed.
    impl_->Prepare(cc, std::nullopt, internal::kRequireLeader);
    // Attached before the call starts, so that a Stop from here on can cancel it.
    if (!stream_.Attach(&cc)) {
      return std::nullopt;
    }
    auto stream = ep.election->Observe(&cc, req);
    v3electionpb::LeaderResponse resp;
    bool gone = false;
    while (stream->Read(&resp)) {
      backoff = std::chrono::milliseconds(50);
      if (!stream_.Send(internal::FromPB(resp.kv()))) {
        gone = true;
        cc.TryCancel();
        break;
      }
    }
    grpc::Status st = stream->Finish();
    // Must come before cc goes out of scope, or Stop could cancel a context that no longer exists.
    stream_.Detach();
    if (gone || stream_.Stopping()) {
      return std::nullopt;
    }
    // A clean close still has to return an error, because Run takes none as the sign to finish.
    if (st.ok()) {
      return base::Error("etcd observe stream closed by the server", &kRPC)
          .WithCode(kCodeUnavailable);
    }
    base::Error err = internal::FromStatus("Observe", ep, st);
    if (st.error_code() == grpc::StatusCode::UNAVAILABLE) {
      impl_->Lost(index);
    }
    if (err.Is(&kInvalidAuthToken)) {
      impl_->DropToken();
    }
    return err;
  }

  void Run() {
    base::Duration backoff = std::chrono::milliseconds(50);
    while (!stream_.Stopping()) {
      size_t index = impl_->Pick();
      internal::Endpoint& ep = impl_->endpoints[index];
      auto authDeadline = std::chrono::steady_clock::now() + impl_->config.RequestTimeout;
      std::optional<base::Error> err;
      if (auto st = impl_->EnsureToken(stream_.StopContext(), ep, authDeadline); !st) {
        err = st.error();
      } else {
        err = ReadStream(ep, index, backoff);
      }
      if (!err) {
        return;
      }
      if (!internal::Transient(*err)) {
        stream_.End(*err);
        return;
      }
      if (stream_.Sleep(backoff)) {
        return;
      }
      // Waits grow 50, 100, 200 ms and so on up to 2 s; a leader received in ReadStream sets them
      // back to 50 ms.
      backoff = std::min<base::Duration>(backoff * 2, std::chrono::seconds(2));
    }
  }

  std::shared_ptr<Client::Impl> impl_;
  const std::string name_;
  internal::StreamThread<KeyValue> stream_;  // last: its thread reads the members above
};

}  // namespace

base::Result<std::unique_ptr<Observer>> Client::Observe(const base::Context& ctx,
                                                        std::string name) {
  // ctx is checked only here; the observer outlives it, and stream failures show up in Next.
  if (ctx.Ended()) {
    return internal::ContextError("Observe", ctx);
  }
  return std::unique_ptr<Observer>(new ObserverImpl(impl_, std::move(name)));
}

}  // namespace clients::etcd
