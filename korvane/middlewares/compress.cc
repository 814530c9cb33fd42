#include "korvane/middlewares/compress.h"

#include <zlib.h>

#include <cstdlib>
#include <string>

#include "korvane/log/log.h"
#include "korvane/middlewares/request_state.h"
#include "korvane/middlewares/wrapped_writer.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/http/sniff.h"
#include "platform/http/status.h"

namespace korvane::middlewares {

namespace {

constexpr size_t kOutChunk = 16 << 10;

// The quality in the parameters of one Accept-Encoding item ("q=0.5"): 1 without one, 0 for
// one that does not read.
double Quality(std::string_view params) {
  double q = 1;
  while (!params.empty()) {
    const size_t semi = params.find(';');
    std::string_view p = base::strings::TrimSpace(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      const std::string number(p.substr(2));
      char* end = nullptr;
      q = std::strtod(number.c_str(), &end);
      if (number.empty() || end != number.c_str() + number.size()) {
        q = 0;
      }
    }
  }
  return q;
}

// Whether some item of Accept-Encoding names gzip with a quality above zero.
bool AcceptsGzip(const http::Request& r) {
  for (std::string_view value : r.Header.ValuesOf("Accept-Encoding")) {
    while (!value.empty()) {
      const size_t comma = value.find(',');
      std::string_view item = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      const size_t semi = item.find(';');
      if (http::EqualFold(base::strings::TrimSpace(item.substr(0, semi)), "gzip") &&
          Quality(semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1)) >
              0) {
        return true;
      }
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
  ~GzipWriter() override {
    if (state_ == State::kGzip) {
      deflateEnd(&z_);
    }
  }

  void WriteHeader(int code) override {
    if (code >= 100 && code < 200) {
      rw_.WriteHeader(code);
      return;
    }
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
        if (auto st = co_await Deflate(data, Z_NO_FLUSH); !st) {
          co_return st.error();
        }
        co_return data.size();
      case State::kHolding:
        break;
    }
    held_.append(data);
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
        co_return co_await StartPlain();
      case State::kGzip:
        co_return co_await Deflate({}, Z_FINISH);
      case State::kPlain:
        co_return base::Ok();
    }
    co_return base::Ok();
  }

  // Until it is known whether the answer is compressed, there is nothing to flush.
  http::Task<base::Status> Flush() override {
    if (state_ == State::kGzip) {
      if (auto st = co_await Deflate({}, Z_SYNC_FLUSH); !st) {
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
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      log::Error("gzip: cannot start the compression stream");
      co_return co_await StartPlain();
    }
    state_ = State::kGzip;
    if (!h.Has(http::KnownHeader::kContentType)) {
      // Sniffed from the plain bytes: the server would otherwise look at compressed ones.
      h.Set(http::KnownHeader::kContentType,
            http::DetectContentType(std::string_view(held_).substr(0, http::kSniffLen)));
    }
    h.Set(http::KnownHeader::kContentEncoding, "gzip");
    h.Del(http::KnownHeader::kContentLength);
    rw_.WriteHeader(Code());
    std::string held = std::move(held_);
    co_return co_await Deflate(held, Z_NO_FLUSH);
  }

  http::Task<base::Status> Deflate(std::string_view in, int flush) {
    if (out_.empty()) {
      out_.resize(kOutChunk);
    }
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    while (true) {
      z_.next_out = reinterpret_cast<Bytef*>(out_.data());
      z_.avail_out = static_cast<uInt>(out_.size());
      const int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) {
        co_return base::NewError("gzip: compression failed");
      }
      const size_t produced = out_.size() - z_.avail_out;
      if (produced > 0) {
        auto n = co_await rw_.Write(std::string_view(out_.data(), produced));
        if (!n) {
          co_return n.error();
        }
      }
      // Done when deflate had room left: all input taken and, for a flush, all output given.
      if (z_.avail_out != 0 || rc == Z_STREAM_END) {
        break;
      }
    }
    co_return base::Ok();
  }

  State state_ = State::kHolding;
  int code_ = 0;
  std::string held_;
  std::string out_;
  z_stream z_{};
};

http::Task<void> Gzip(http::Handler& next, http::ResponseWriter& w, http::Request& r) {
  w.Header().Add("Vary", "Accept-Encoding");
  if (!AcceptsGzip(r)) {
    co_await next.ServeHTTP(w, r);
    co_return;
  }
  GzipWriter gw(w);
  co_await next.ServeHTTP(gw, r);
  if (auto st = co_await gw.Close(); !st) {
    log::Debugf("gzip: answer not completed: %v", st.error());
  }
}

}  // namespace

http::Task<void> Compress::ServeHTTP(http::ResponseWriter& w, http::Request& r,
                                     http::Handler& next) {
  if (r.Header.Get(http::KnownHeader::kContentType).starts_with("application/grpc")) {
    return next.ServeHTTP(w, r);
  }
  return Gzip(next, w, r);
}

}  // namespace korvane::middlewares
