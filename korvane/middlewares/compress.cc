/*
 * Runs the next handler against a writer that begins by holding the answer and then settles, once
 * and for good, on plain or gzip output. Write makes that choice from the bytes held and the
 * headers set so far. Close makes it for an answer that ended while still held, so it has to run
 * after the handler returns. Either way the status goes out first and the held bytes follow, which
 * leaves the headers open to change until then.
 */
#include "korvane/middlewares/compress.h"

#include <string>

#include "korvane/log/log.h"
#include "korvane/middlewares/request_state.h"
#include "korvane/middlewares/wrapped_writer.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/gzip/gzip.h"
#include "platform/http/core/sniff.h"
#include "platform/http/core/status.h"

namespace korvane::middlewares {

namespace {

constexpr size_t kOutChunk = 16 << 10;

// Whether some Accept-Encoding value of the request offers gzip.
bool AcceptsGzip(const http::Request& r) {
  for (std::string_view value : r.Header.ValuesOf("Accept-Encoding")) {
    if (gzip::Accepted(value)) {
      return true;
    }
  }
  return false;
}

// Holds the status and the first bytes until the answer is long enough to be worth
// compressing, then streams it through deflate; shorter answers go out as they are.
class GzipWriter final : public wrappedWriter {
 public:
  explicit GzipWriter(http::ResponseWriter& w) : wrappedWriter(w) {}
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  void WriteHeader(int code) override {
    // Informational statuses pass straight through and are not remembered: a 103 followed by a 201
    // leaves code_ at 201.
    if (code >= 100 && code < 200) {
      rw_.WriteHeader(code);
      return;
    }
    // The first final status wins. Zero means none was given, which Code() turns into 200.
    if (code_ == 0) {
      code_ = code;
    }
  }

  http::Task<base::Result<size_t>> Write(std::string_view data) override {
    if (state_ == State::kHolding && rw_.Header().Has(http::KnownHeader::kContentEncoding)) {
      // Already encoded by the handler: nothing to hold it for.
      if (auto st = co_await StartPlain(); !st) {
        co_return st.error();
      }
    }
    switch (state_) {
      case State::kPlain:
        co_return co_await rw_.Write(data);
      case State::kGzip:
        if (auto st = co_await Deflate(data, gzip::Encoder::Flush::kNone); !st) {
          co_return st.error();
        }
        // Counts the caller's bytes, not the compressed ones, so the handler sees its whole write
        // accepted.
        co_return data.size();
      case State::kHolding:
        break;
    }
    held_.append(data);
    // The running total decides, not the size of one write: with writes of 500 bytes the third
    // brings it to 1500, and all 1500 go into the compressed stream.
    if (held_.size() >= kGzipMinSize) {
      if (auto st = co_await StartGzip(); !st) {
        co_return st.error();
      }
    }
    co_return data.size();
  }

  // Ends the answer: what is held goes out as it is, a compressed stream gets its end.
  http::Task<base::Status> Close() {
    switch (state_) {
      case State::kHolding:
        if (code_ == 0 && held_.empty()) {
          co_return base::Ok();  // nothing was answered here (or the connection was taken)
        }
        // A status without a body ends here too, since code_ is set even though nothing is held.
        co_return co_await StartPlain();
      case State::kGzip:
        co_return co_await Deflate({}, gzip::Encoder::Flush::kFinish);
      case State::kPlain:
        co_return base::Ok();
    }
    co_return base::Ok();
  }

  // Until it is known whether the answer is compressed, there is nothing to flush.
  http::Task<base::Status> Flush() override {
    if (state_ == State::kGzip) {
      // Passing the flush on alone would leave bytes sitting in the encoder; the sync flush first
      // pushes out what it has buffered.
      if (auto st = co_await Deflate({}, gzip::Encoder::Flush::kSync); !st) {
        co_return st;
      }
    }
    if (state_ != State::kHolding) {
      if (http::Flusher* f = rw_.AsFlusher(); f != nullptr) {
        co_return co_await f->Flush();
      }
    }
    co_return base::Ok();
  }

  std::string_view TypeName() const override { return "*middlewares.gzipWriter"; }

 protected:
  std::string NotAHijacker(std::string_view wrappedType) const override {
    return base::Sprintf("%s is not a http.Hijacker", wrappedType);
  }

 private:
  enum class State { kHolding, kPlain, kGzip };

  int Code() const { return code_ == 0 ? http::StatusOK : code_; }

  http::Task<base::Status> StartPlain() {
    // The state changes before anything is sent. When Write made this call, its switch then takes
    // the plain branch and sends the new data behind the held bytes.
    state_ = State::kPlain;
    rw_.WriteHeader(Code());
    if (held_.empty()) {
      co_return base::Ok();
    }
    std::string held = std::move(held_);
    auto n = co_await rw_.Write(held);
    if (!n) {
      co_return n.error();
    }
    co_return base::Ok();
  }

  http::Task<base::Status> StartGzip() {
    http::Header& h = rw_.Header();
    if (h.Has(http::KnownHeader::kContentEncoding)) {
      co_return co_await StartPlain();
    }
    // The encoder starts before any header is touched, so a failure here can still fall back to a
    // plain answer.
    if (auto st = encoder_.Start(); !st) {
      log::Error(st.error().Message());
      co_return co_await StartPlain();
    }
    state_ = State::kGzip;
    if (!h.Has(http::KnownHeader::kContentType)) {
      // Sniffed from the plain bytes: the server would otherwise look at compressed ones.
      h.Set(http::KnownHeader::kContentType,
            http::DetectContentType(std::string_view(held_).substr(0, http::kSniffLen)));
    }
    h.Set(http::KnownHeader::kContentEncoding, "gzip");
    // A length set by the handler counts plain bytes and would not match the compressed body. It
    // must go before WriteHeader sends the headers.
    h.Del(http::KnownHeader::kContentLength);
    rw_.WriteHeader(Code());
    std::string held = std::move(held_);
    co_return co_await Deflate(held, gzip::Encoder::Flush::kNone);
  }

  // Feeds one piece of input and drains the encoder in rounds of at most kOutChunk bytes until it
  // reports done. A round may yield nothing, as deflate keeps small input back, and then nothing
  // is written.
  http::Task<base::Status> Deflate(std::string_view in, gzip::Encoder::Flush flush) {
    // Allocated on first use, so answers that stay plain never pay for the buffer.
    if (out_.empty()) {
      out_.resize(kOutChunk);
    }
    encoder_.Input(in);
    for (bool done = false; !done;) {
      auto produced = encoder_.Output(out_, flush, &done);
      if (!produced) {
        co_return produced.error();
      }
      if (*produced > 0) {
        auto n = co_await rw_.Write(std::string_view(out_.data(), *produced));
        if (!n) {
          co_return n.error();
        }
      }
    }
    co_return base::Ok();
  }

  State state_ = State::kHolding;
  int code_ = 0;
  std::string held_;
  std::string out_;
  gzip::Encoder encoder_;
};

http::Task<void> Gzip(http::Handler& next, http::ResponseWriter& w, http::Request& r) {
  // Added even when this client gets a plain answer: a cache has to know that the choice depended
  // on Accept-Encoding.
  w.Header().Add("Vary", "Accept-Encoding");
  if (!AcceptsGzip(r)) {
    co_await next.ServeHTTP(w, r);
    co_return;
  }
  GzipWriter gw(w);
  co_await next.ServeHTTP(gw, r);
  // The status has already been passed on when Close fails, so the error can only be logged.
  if (auto st = co_await gw.Close(); !st) {
    log::Debugf("gzip: answer not completed: %v", st.error());
  }
}

}  // namespace

http::Task<void> Compress::ServeHTTP(http::ResponseWriter& w, http::Request& r,
                                     http::Handler& next) {
  // The prefix also covers subtypes such as application/grpc+proto. This path bypasses Gzip
  // altogether, so it adds no Vary either.
  if (r.Header.Get(http::KnownHeader::kContentType).starts_with("application/grpc")) {
    return next.ServeHTTP(w, r);
  }
  return Gzip(next, w, r);
}

}  // namespace korvane::middlewares
