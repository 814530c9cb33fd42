#include "korvane/middlewares/retry.h"

#include "korvane/log/log.h"
#include "platform/http/client/trace.h"
#include "platform/http/core/body.h"

namespace korvane::middlewares {

namespace {

// One request's replay state. It stands in for the request body, so that no attempt can close
// the real one, and the transport's trace hooks hold it: they may fire after the request has
// been answered (a body writer finishing late).
class retryState final : public http::Body {
 public:
  explicit retryState(http::BodyPtr body) : body_(std::move(body)) {}

  http::Task<base::Result<size_t>> Read(std::span<char> buf) override { return body_->Read(buf); }
  base::Status Close() override { return base::Ok(); }

  const http::BodyPtr& Wrapped() const { return body_; }

  // Whether the current attempt may still be thrown away and replayed.
  bool ShouldRetry() const { return shouldRetry_; }
  void SetShouldRetry(bool v) { shouldRetry_ = v; }
  void DisableRetries() { shouldRetry_ = false; }

 private:
  http::BodyPtr body_;
  // Trace hooks run on the request's executor, as the attempt does.
  bool shouldRetry_ = false;
};

// One attempt's writer. While the attempt may be replayed, it keeps the status and the body
// from the client and the headers in a map of its own; once the attempt is final, the status
// goes on with those headers and everything after it passes through.
class retryResponseWriter final : public http::ResponseWriter,
                                  public http::Flusher,
                                  public http::Hijacker,
                                  public http::Aborter {
 public:
  retryResponseWriter(http::ResponseWriter& w, retryState& state) : w_(w), state_(state) {}

  http::Header& Header() override { return written_ ? w_.Header() : headers_; }

  void WriteHeader(int code) override {
    if (state_.ShouldRetry() && code == 503) {
      // 503 is the chain's own "no server to send it to": replaying would not help.
      state_.DisableRetries();
    }
    if (state_.ShouldRetry() || written_) {
      return;
    }
    http::Header& dst = w_.Header();
    for (std::string_view key : headers_.Keys()) {
      dst.SetValues(key, headers_.Values(key));
    }
    w_.WriteHeader(code);
    written_ = true;
  }

  http::Task<base::Result<size_t>> Write(std::string_view data) override {
    if (state_.ShouldRetry()) {
      co_return data.size();
    }
    if (!written_) {
      WriteHeader(200);  // the headers of the final attempt go with the implied status
    }
    co_return co_await w_.Write(data);
  }

  http::Task<base::Status> Flush() override {
    // A replayable attempt has nothing the client may see yet; flushing would commit a status.
    if (state_.ShouldRetry()) {
      co_return base::Ok();
    }
    if (!written_) {
      WriteHeader(200);
    }
    if (http::Flusher* f = w_.AsFlusher(); f != nullptr) {
      co_return co_await f->Flush();
    }
    co_return base::Ok();
  }

  http::Task<base::Result<http::Hijacked>> Hijack() override {
    http::Hijacker* h = w_.AsHijacker();
    if (h == nullptr) {
      co_return base::Errorf("%s is not a http.Hijacker", w_.TypeName());
    }
    auto conn = co_await h->Hijack();
    if (conn) {
      // The connection has been taken over: a further attempt could not answer on it.
      state_.DisableRetries();
    }
    co_return conn;
  }

  void Abort() override {
    if (!state_.ShouldRetry()) {
      w_.AsAborter()->Abort();
    }
  }

  http::Flusher* AsFlusher() override { return this; }
  http::Hijacker* AsHijacker() override { return this; }
  http::CloseNotifier* AsCloseNotifier() override { return w_.AsCloseNotifier(); }
  http::Aborter* AsAborter() override { return w_.AsAborter() != nullptr ? this : nullptr; }
  std::string_view TypeName() const override {
    return w_.AsCloseNotifier() != nullptr ? "*middlewares.retryResponseWriterWithCloseNotify"
                                           : "*middlewares.retryResponseWriterWithoutCloseNotify";
  }

 private:
  http::ResponseWriter& w_;
  retryState& state_;
  http::Header headers_;
  bool written_ = false;
};

}  // namespace

Retry::Retry(int attempts, http::HandlerPtr next, std::shared_ptr<RetryListener> listener)
    : attempts_(attempts), next_(std::move(next)), listener_(std::move(listener)) {}

std::shared_ptr<Retry> NewRetry(int attempts, http::HandlerPtr next,
                                std::shared_ptr<RetryListener> listener) {
  return std::make_shared<Retry>(attempts, std::move(next), std::move(listener));
}

http::Task<void> Retry::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (attempts_ <= 1) {
    // One attempt: nothing to hold back, nothing to watch.
    return next_->ServeHTTP(w, r);
  }
  return serveAttempts(w, r);
}

http::Task<void> Retry::serveAttempts(http::ResponseWriter& w, http::Request& r) {
  auto state = std::make_shared<retryState>(r.Body);
  r.Body = state;
  const base::Context saved = r.Context();
  http::ClientTrace trace;
  trace.WroteHeaders = [state] { state->DisableRetries(); };
  trace.WroteRequest = [state](const http::WroteRequestInfo&) { state->DisableRetries(); };
  const base::Context traced = http::WithClientTrace(saved, std::move(trace));
  r.SetContext(traced);
  const auto line = r.SaveLine();

  for (int attempt = 1;;) {
    state->SetShouldRetry(attempt < attempts_);
    {
      retryResponseWriter attemptWriter(w, *state);
      co_await next_->ServeHTTP(attemptWriter, r);
    }
    r.RestoreLine(line);
    if (!state->ShouldRetry()) {
      break;
    }
    attempt++;
    log::Debugf("New attempt %d for request: %v", attempt, r.URL());
    if (listener_) {
      r.SetContext(saved);
      listener_->Retried(r, attempt);
      r.SetContext(traced);
    }
  }

  r.SetContext(saved);
  r.Body = state->Wrapped();
  (void)r.Body->Close();
}

}  // namespace korvane::middlewares
