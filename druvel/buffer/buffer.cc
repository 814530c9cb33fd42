#include "druvel/buffer/buffer.h"

#include <algorithm>
#include <string>
#include <utility>

#include "druvel/utils/dumpreq.h"
#include "druvel/utils/netutils.h"
#include "platform/logging/process.h"

namespace druvel::buffer {

namespace {

constexpr std::string_view kLogPrefix = "trindle/druvel/buffer: ";
constexpr int64_t kDefaultMemBytes = 1 << 20;
// The predicate is asked after attempts 1 to 10: at most 11 forwardings per request.
constexpr int kMaxAttempts = 10;
constexpr size_t kCopyBuffer = 32 * 1024;

// What the retry predicate sees of an attempt.
class attemptContext final : public context {
 public:
  attemptContext(const http::Request& r, int attempt, int code)
      : r_(r), attempt_(attempt), code_(code) {}
  std::string_view method() const override { return r_.Method(); }
  int attempt() const override { return attempt_; }
  int responseCode() const override { return code_; }

 private:
  const http::Request& r_;
  int attempt_;
  int code_;
};

// The writer of one attempt: keeps status, headers and body to itself, so that a discarded
// attempt leaves no trace at the client. It cannot flush (nothing is sent before the end) but
// passes hijacking and close notification on to the real writer.
class bufferWriter final : public http::ResponseWriter,
                           public http::Hijacker,
                           public http::CloseNotifier,
                           public http::Aborter {
 public:
  bufferWriter(http::ResponseWriter& w, int64_t memBytes, int64_t maxBytes)
      : buffer_(std::make_shared<bodyStore>(memBytes)), responseWriter_(w), maxBytes_(maxBytes) {}

  http::Header& Header() override { return header_; }
  void WriteHeader(int statusCode) override { code_ = statusCode; }
  // Stores the bytes; a write the store refuses is logged and still reported as written, and
  // the attempt's answer is then never delivered as it is (see refused()).
  http::Task<base::Result<size_t>> Write(std::string_view data) override {
    if (refused_) {
      co_return data.size();
    }
    if (sealed_) {
      refuse(base::NewError("can not write after reader has been called"));
      co_return data.size();
    }
    const int64_t total = buffer_->Size() + static_cast<int64_t>(data.size());
    if (maxBytes_ > 0 && total > maxBytes_) {
      refuse(base::Errorf("total size of %d exceeded allowed %d", total, maxBytes_));
      co_return data.size();
    }
    if (auto st = co_await buffer_->Append(data); !st) {
      refuse(st.error());
    }
    co_return data.size();
  }

  http::Hijacker* AsHijacker() override { return this; }
  http::CloseNotifier* AsCloseNotifier() override { return this; }
  http::Aborter* AsAborter() override { return this; }
  std::string_view TypeName() const override { return "*buffer.bufferWriter"; }

  // A cut answer is held back like a refused one: the client gets the error answer instead.
  void Abort() override { refuse(base::NewError("the upstream answer was cut off")); }

  http::Task<base::Result<http::Hijacked>> Hijack() override {
    http::Hijacker* h = responseWriter_.AsHijacker();
    if (h == nullptr) {
      logging::process::Warnf(
          "%supstream response writer of type %s cannot hand over its connection", kLogPrefix,
          responseWriter_.TypeName());
      co_return base::Errorf("the response writer of type %s does not support hijacking",
                             responseWriter_.TypeName());
    }
    auto conn = co_await h->Hijack();
    if (conn) {
      hijacked_ = true;
    }
    co_return conn;
  }

  base::Context CloseNotify() override {
    if (http::CloseNotifier* n = responseWriter_.AsCloseNotifier(); n != nullptr) {
      return n->CloseNotify();
    }
    logging::process::Warnf(
        "%supstream response writer of type %s offers no close notification; returning one "
        "that never fires",
        kLogPrefix, responseWriter_.TypeName());
    return base::Background();
  }

  int code() const { return code_; }
  bool hijacked() const { return hijacked_; }
  // The first write that the store refused (over the limit, or a failing file).
  const std::optional<base::Error>& refused() const { return refused_; }
  const http::Header& header() const { return header_; }
  size_t size() const { return static_cast<size_t>(buffer_->Size()); }

  // Ends writing; the stored body, or none when nothing was written.
  http::Task<base::Result<http::BodyPtr>> Reader() {
    sealed_ = true;
    if (auto st = co_await buffer_->Seal(); !st) {
      co_return st.error();
    }
    if (buffer_->Size() == 0) {
      co_return http::BodyPtr();
    }
    co_return buffer_->NewReader();
  }

 private:
  void refuse(base::Error err) {
    logging::process::Error(err.Message());
    refused_ = std::move(err);
  }

  http::Header header_;
  int code_ = 0;
  std::shared_ptr<bodyStore> buffer_;
  http::ResponseWriter& responseWriter_;
  bool hijacked_ = false;
  int64_t maxBytes_;
  bool sealed_ = false;
  std::optional<base::Error> refused_;
};

bool expectBody(const http::Request& r, const bufferWriter& bw) {
  const int code = bw.code();
  if (r.Method() == "HEAD" || (code >= 100 && code < 200) || code == http::StatusNoContent ||
      code == http::StatusNotModified) {
    return false;
  }
  return bw.header().Get("Content-Length") != "0";
}

optSetter sizeOption(int64_t Buffer::*field, int64_t m, std::string_view what) {
  return [field, m, what](Buffer& b) -> base::Status {
    if (m < 0) {
      return base::Errorf("%s bytes should be >= 0 got %d", what, m);
    }
    b.*field = m;
    return base::Ok();
  };
}

}  // namespace

http::Task<void> SizeErrHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r,
                                           const base::Error& err) {
  if (err.Is(&kMaxSizeReached)) {
    w.WriteHeader(http::StatusRequestEntityTooLarge);
    co_await w.Write(http::StatusText(http::StatusRequestEntityTooLarge));
    co_return;
  }
  co_await utils::DefaultErrorHandler->ServeHTTP(w, r, err);
}

optSetter MaxRequestBodyBytes(int64_t m) {
  return sizeOption(&Buffer::maxRequestBodyBytes_, m, "max");
}
optSetter MemRequestBodyBytes(int64_t m) {
  return sizeOption(&Buffer::memRequestBodyBytes_, m, "mem");
}
optSetter MaxResponseBodyBytes(int64_t m) {
  return sizeOption(&Buffer::maxResponseBodyBytes_, m, "max");
}
optSetter MemResponseBodyBytes(int64_t m) {
  return sizeOption(&Buffer::memResponseBodyBytes_, m, "mem");
}

optSetter Retry(std::string_view predicate) {
  return [predicate = std::string(predicate)](Buffer& b) -> base::Status {
    auto p = parseExpression(predicate);
    if (!p) {
      return p.error();
    }
    b.retryPredicate_ = std::move(*p);
    return base::Ok();
  };
}

optSetter CondSetter(bool condition, optSetter setter) {
  if (condition) {
    return setter;
  }
  return [](Buffer&) { return base::Ok(); };
}

base::Result<std::shared_ptr<Buffer>> Buffer::New(http::HandlerPtr next,
                                                  const std::vector<optSetter>& options) {
  auto b = std::make_shared<Buffer>(Key{}, std::move(next));
  for (const optSetter& o : options) {
    if (auto st = o(*b); !st) {
      return st.error();
    }
  }
  if (b->errHandler_ == nullptr) {
    b->errHandler_ = std::make_shared<SizeErrHandler>();
  }
  return b;
}

int64_t Buffer::requestMemBytes() const {
  int64_t mem = memRequestBodyBytes_ == 0 ? kDefaultMemBytes : memRequestBodyBytes_;
  if (maxRequestBodyBytes_ > 0 && mem > maxRequestBodyBytes_) {
    mem = maxRequestBodyBytes_;
  }
  return mem;
}

http::Request Buffer::copyRequest(const http::Request& r, const std::shared_ptr<bodyStore>& body,
                                  int64_t size) const {
  http::Request out = r;
  out.SetURL(utils::CopyURL(r.URL()));
  out.Header = r.Header.Clone();
  out.ContentLength = size;
  out.TransferEncoding.clear();  // a chunked request leaves with its length known
  out.Body = size == 0 ? http::NoBody() : body->NewReader();
  return out;
}

http::Task<void> Buffer::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  utils::ServeTrace trace(kLogPrefix, r);

  if (maxRequestBodyBytes_ > 0 && r.ContentLength > maxRequestBodyBytes_) {
    const base::Error err = MaxSizeReachedError(maxRequestBodyBytes_);
    logging::process::Errorf("%srequest body over limit, err: %v", kLogPrefix, err);
    co_await errHandler_->ServeHTTP(w, r, err);
    co_return;
  }

  // Held until the request ends, whatever way it ends; a spilled body's file goes with it.
  auto body = co_await ReadBody(r.Body != nullptr ? *r.Body : *http::NoBody(), requestMemBytes(),
                                maxRequestBodyBytes_);
  if (!body) {
    logging::process::Errorf("%serror when reading request body, err: %v", kLogPrefix,
                             body.error());
    co_await errHandler_->ServeHTTP(w, r, body.error());
    co_return;
  }
  const int64_t size = (*body)->Size();

  for (int attempt = 1;; attempt++) {
    http::Request outreq = copyRequest(r, *body, size);
    // One writer per attempt; a discarded attempt's stores go as soon as the next one starts.
    bufferWriter bw(w, memResponseBodyBytes_, maxResponseBodyBytes_);
    co_await next_->ServeHTTP(bw, outreq);

    if (bw.hijacked()) {
      logging::process::Debugf(
          "%sconnection was hijacked downstream. Not taking any action in buffer.", kLogPrefix);
      co_return;
    }

    http::BodyPtr reader;
    if (expectBody(r, bw)) {
      auto rd = co_await bw.Reader();
      if (!rd) {
        logging::process::Errorf("%sfailed to read response, err: %v", kLogPrefix, rd.error());
        co_await errHandler_->ServeHTTP(w, r, rd.error());
        co_return;
      }
      reader = std::move(*rd);
    }

    if (retryPredicate_ && attempt <= kMaxAttempts &&
        (*retryPredicate_)(attemptContext(r, attempt, bw.code()))) {
      logging::process::Debugf("%sretry Request(%v %v) attempt %v", kLogPrefix, r.Method(),
                               r.URL().String(), attempt + 1);
      continue;
    }

    // An answer that did not fit (or whose file failed) would reach the client cut short under
    // the backend's status and length: it fails as a whole instead.
    if (bw.refused()) {
      co_await errHandler_->ServeHTTP(w, r, *bw.refused());
      co_return;
    }

    utils::CopyHeaders(w.Header(), bw.header());
    w.WriteHeader(bw.code() == 0 ? http::StatusOK : bw.code());
    if (reader == nullptr) {
      co_return;
    }
    const size_t bufSize = std::min<size_t>(kCopyBuffer, bw.size());
    std::unique_ptr<char[]> buf(new char[bufSize]);
    for (;;) {
      auto n = co_await reader->Read(std::span<char>(buf.get(), bufSize));
      if (!n) {
        break;
      }
      if (auto wr = co_await w.Write(std::string_view(buf.get(), *n)); !wr) {
        break;
      }
    }
    co_return;
  }
}

}  // namespace druvel::buffer
