// The span functions every middleware may call on a request: they act on the request's current
// span (the innermost span a tracing middleware started for it) and do nothing without one.
// Also the request's header map as a carrier of span contexts.
#pragma once

#include <opentracing/tracer.h>

#include <memory>
#include <string>
#include <string_view>

#include "korvane/log/log.h"
#include "platform/base/context.h"
#include "platform/base/fmt.h"
#include "platform/http/core/request.h"

namespace korvane::middlewares::tracing {

// --- carriers ---

// A request's header map as a carrier of the tracing interface's HTTP-headers format.
class HTTPHeadersCarrier final : public opentracing::HTTPHeadersReader,
                                 public opentracing::HTTPHeadersWriter {
 public:
  explicit HTTPHeadersCarrier(http::Header& h) : h_(h) {}
  // Replaces every value of the header, under the canonical form of its name.
  opentracing::expected<void> Set(opentracing::string_view key,
                                  opentracing::string_view value) const override;
  // Every value of every header, until the callback fails.
  opentracing::expected<void> ForeachKey(
      std::function<opentracing::expected<void>(opentracing::string_view key,
                                                opentracing::string_view value)>
          f) const override;

 private:
  http::Header& h_;
};

// --- span functions ---

// The request's current span, or null.
opentracing::Span* CurrentSpan(const http::Request& r);

// A span started for a request. While the scope lives, the span is the request's current span;
// when it ends, whichever way (a failure unwinding through it tags the span "error" = true),
// the span is finished and the request gets its former context back.
class SpanScope {
 public:
  SpanScope(http::Request& r, std::shared_ptr<opentracing::Span> span);
  SpanScope(SpanScope&& o) noexcept;
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;
  SpanScope& operator=(SpanScope&&) = delete;
  ~SpanScope();
  opentracing::Span* Span() const { return span_.get(); }

 private:
  http::Request* r_;
  base::Context saved_;
  std::shared_ptr<opentracing::Span> span_;
  int exceptions_;
};

// Starts a span on the process-wide current tracer as a child of the request's current span
// (or as the first span of a new trace) and makes it the request's current span for the
// scope's life. With `spanKindClient` the span is tagged "span.kind" = "client".
SpanScope StartSpan(http::Request& r, std::string_view operationName, bool spanKindClient,
                    const opentracing::StartSpanOptions& options = {});

// "http.method", "http.url" (without a password) and "http.host" of the request.
void LogRequest(opentracing::Span* span, const http::Request& r);
// "http.status_code", and "error" = true from 400 on.
void LogResponseCode(opentracing::Span* span, int code);
// Injects the current span's context into the request's own headers; a failure is logged at
// error level.
void InjectRequestHeaders(http::Request& r);
// Adds a log record {"event": message} to the current span.
void LogEvent(const http::Request& r, std::string message);
template <class... A>
void LogEventf(const http::Request& r, std::string_view format, const A&... a) {
  if (CurrentSpan(r) != nullptr) {
    LogEvent(r, base::Sprintf(format, a...));
  }
}
// Tags the current span "error" = true.
void SetError(const http::Request& r);
// SetError, the message at debug level in the process log, then LogEventf.
template <class... A>
void SetErrorAndDebugLog(const http::Request& r, std::string_view format, const A&... a) {
  SetError(r);
  log::Debugf(format, a...);
  LogEventf(r, format, a...);
}

}  // namespace korvane::middlewares::tracing
