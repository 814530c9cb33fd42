#include "korvane/middlewares/errorpages/error_pages.h"

#include "druvel/forward/forward.h"
#include "druvel/utils/netutils.h"
#include "korvane/log/log.h"
#include "platform/base/strings.h"
#include "platform/http/core/status.h"

namespace korvane::middlewares::errorpages {

namespace {

// Flushes the client writer when it can; succeeds doing nothing otherwise.
http::Task<base::Status> FlushOf(http::ResponseWriter& w) {
  if (http::Flusher* f = w.AsFlusher(); f != nullptr) {
    co_return co_await f->Flush();
  }
  co_return base::Ok();
}

// What both writers offer around the client's writer: flushing and connection take-over of their
// own, close notification and abort as the client's writer offers them.
class clientWrapper : public http::ResponseWriter,
                      public http::Flusher,
                      public http::Hijacker,
                      public http::Aborter {
 public:
  // The type names as messages print them, with and without close notification.
  clientWrapper(http::ResponseWriter& w, std::string_view withCloseNotify,
                std::string_view withoutCloseNotify)
      : responseWriter_(w),
        withCloseNotify_(withCloseNotify),
        withoutCloseNotify_(withoutCloseNotify) {}

  // The client writer's connection, or an error naming the writer's type.
  http::Task<base::Result<http::Hijacked>> Hijack() override {
    http::Hijacker* h = responseWriter_.AsHijacker();
    if (h == nullptr) {
      co_return base::Errorf("%s is not a http.Hijacker", responseWriter_.TypeName());
    }
    co_return co_await h->Hijack();
  }

  http::Flusher* AsFlusher() override { return this; }
  http::Hijacker* AsHijacker() override { return this; }
  http::CloseNotifier* AsCloseNotifier() override { return responseWriter_.AsCloseNotifier(); }
  http::Aborter* AsAborter() override {
    return responseWriter_.AsAborter() != nullptr ? this : nullptr;
  }
  std::string_view TypeName() const override {
    return responseWriter_.AsCloseNotifier() != nullptr ? withCloseNotify_ : withoutCloseNotify_;
  }

 protected:
  http::ResponseWriter& responseWriter_;

 private:
  const std::string_view withCloseNotify_;
  const std::string_view withoutCloseNotify_;
};

// Wraps the client's writer while the frontend answers: an answer whose status is in the ranges
// is held back whole; any other goes through.
class codeCatcher final : public clientWrapper {
 public:
  codeCatcher(http::ResponseWriter& w, const types::HTTPCodeRanges& ranges)
      : clientWrapper(w, "*errorpages.codeCatcherWithCloseNotify", "*errorpages.codeCatcher"),
        httpCodeRanges_(ranges) {}

  // Once the answer has gone on, the client's own map: trailers set after the body reach it.
  http::Header& Header() override { return headersSent_ ? responseWriter_.Header() : headerMap_; }

  void WriteHeader(int code) override {
    if (headersSent_ || caughtFilteredCode_) {
      return;
    }
    code_ = code;
    if (httpCodeRanges_.Contains(code)) {
      caughtFilteredCode_ = true;
      return;
    }
    druvel::utils::CopyHeaders(responseWriter_.Header(), headerMap_);
    responseWriter_.WriteHeader(code);
    headersSent_ = true;
  }

  http::Task<base::Result<size_t>> Write(std::string_view data) override {
    if (firstWrite_) {
      firstWrite_ = false;
      WriteHeader(code_);
    }
    if (caughtFilteredCode_) {
      co_return data.size();
    }
    co_return co_await responseWriter_.Write(data);
  }

  http::Task<base::Status> Flush() override {
    WriteHeader(code_);
    return FlushOf(responseWriter_);
  }

  // A failed answer that is being replaced by the page needs no failing itself.
  void Abort() override {
    if (!caughtFilteredCode_) {
      responseWriter_.AsAborter()->Abort();
    }
  }

  int getCode() const { return code_; }
  bool isFilteredCode() const { return caughtFilteredCode_; }

 private:
  const types::HTTPCodeRanges& httpCodeRanges_;
  http::Header headerMap_;
  int code_ = 200;
  bool firstWrite_ = true;
  bool caughtFilteredCode_ = false;
  bool headersSent_ = false;
};

// Collects the page. A page backend that flushes streams it to the client from then on, with
// its own status and headers.
class responseRecorder final : public clientWrapper {
 public:
  explicit responseRecorder(http::ResponseWriter& w)
      : clientWrapper(w, "*errorpages.responseRecorderWithCloseNotify",
                      "*errorpages.responseRecorderWithoutCloseNotify") {}

  http::Header& Header() override { return HeaderMap; }
  void WriteHeader(int code) override { Code = code; }

  http::Task<base::Result<size_t>> Write(std::string_view data) override {
    if (err_) {
      co_return *err_;
    }
    Body.append(data);
    co_return data.size();
  }

  http::Task<base::Status> Flush() override {
    if (!streamingResponseStarted_) {
      druvel::utils::CopyHeaders(responseWriter_.Header(), HeaderMap);
      responseWriter_.WriteHeader(Code);
      streamingResponseStarted_ = true;
    }
    auto n = co_await responseWriter_.Write(Body);
    if (!n) {
      log::Errorf("Error writing response in responseRecorder: %v", n.error());
      err_ = n.error();
    }
    Body.clear();
    co_return co_await FlushOf(responseWriter_);
  }

  // The page broke off: once it streams, the client's answer fails at once; before, it fails
  // after the part that came (aborted()).
  void Abort() override {
    aborted_ = true;
    if (streamingResponseStarted_) {
      responseWriter_.AsAborter()->Abort();
    }
  }

  bool aborted() const { return aborted_; }

  int Code = 200;
  http::Header HeaderMap;
  std::string Body;

 private:
  std::optional<base::Error> err_;
  bool streamingResponseStarted_ = false;
  bool aborted_ = false;
};

base::Result<http::Request> newRequest(const std::string& baseURL) {
  auto u = http::Parse(baseURL);
  if (!u) {
    return base::Errorf("error pages: error when parse URL: %v", u.error());
  }
  auto target = http::Parse(u->String());
  if (!target) {
    return base::Errorf("error pages: error when create query: %v", target.error());
  }
  http::Request req;
  req.SetURL(*target);
  req.SetHost(target->Host);
  req.SetRequestURI(target->RequestURI());
  return req;
}

}  // namespace

base::Result<std::shared_ptr<Handler>> NewHandler(const types::ErrorPage& errorPage,
                                                  std::string backendName) {
  if (backendName.empty()) {
    return base::NewError("error pages: backend name is mandatory ");
  }
  auto ranges = types::NewHTTPCodeRanges(errorPage.Status);
  if (!ranges) {
    return ranges.error();
  }
  std::shared_ptr<Handler> h(new Handler());
  h->BackendName = std::move(backendName);
  h->httpCodeRanges_ = std::move(*ranges);
  h->backendQuery_ = errorPage.Query;
  return h;
}

base::Status Handler::PostLoad(http::HandlerPtr backendHandler) {
  if (backendHandler) {
    backendHandler_ = std::move(backendHandler);
    return base::Ok();
  }
  auto forwarder = druvel::forward::Forwarder::New();
  if (!forwarder) {
    return forwarder.error();
  }
  backendHandler_ = std::move(*forwarder);
  backendURL_ = FallbackURL;
  return base::Ok();
}

http::Task<void> Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r,
                                    http::Handler& next) {
  if (!backendHandler_) {
    log::Errorf("Error pages: no backend handler.");
    return next.ServeHTTP(w, r);
  }
  return serveHTTP(w, r, next);
}

http::Task<void> Handler::serveHTTP(http::ResponseWriter& w, http::Request& r,
                                    http::Handler& next) const {
  codeCatcher catcher(w, httpCodeRanges_);
  co_await next.ServeHTTP(catcher, r);
  if (!catcher.isFilteredCode()) {
    co_return;
  }
  const int code = catcher.getCode();
  log::Errorf("Caught HTTP Status Code %d, returning error page", code);

  std::string url = backendURL_;
  if (!backendQuery_.empty()) {
    url += '/';
    url += base::strings::ReplaceAll(base::strings::TrimPrefix(backendQuery_, "/"), "{status}",
                                     std::to_string(code));
  }
  auto pageReq = newRequest(url);
  if (!pageReq) {
    log::Errorf("%v", pageReq.error());
    w.WriteHeader(code);
    co_await w.Write(http::StatusText(code));
    co_return;
  }
  responseRecorder page(w);
  druvel::utils::CopyHeaders(pageReq->Header, r.Header);
  pageReq->SetContext(r.Context());
  co_await backendHandler_->ServeHTTP(page, *pageReq);

  druvel::utils::CopyHeaders(w.Header(), page.HeaderMap);
  w.WriteHeader(code);
  (void)co_await w.Write(page.Body);
  if (page.aborted()) {
    if (http::Aborter* a = w.AsAborter(); a != nullptr) {
      a->Abort();
    }
  }
}

}  // namespace korvane::middlewares::errorpages
