#include "korvane/middlewares/tracing/span.h"

#include <exception>

#include "platform/clients/tracer/tracer.h"

namespace korvane::middlewares::tracing {

namespace {

const base::ContextKey<std::shared_ptr<opentracing::Span>> kSpanKey("tracing-span");

opentracing::string_view OT(std::string_view s) { return {s.data(), s.size()}; }

// The URL as text with no password: a user name alone stays.
std::string WithoutPassword(const http::URL& u) {
  if (!u.User || !u.User->Password().second) {
    return u.String();
  }
  http::URL copy = u;
  copy.User = http::Userinfo::User(u.User->Username());
  return copy.String();
}

}  // namespace

opentracing::expected<void> HTTPHeadersCarrier::Set(opentracing::string_view key,
                                                    opentracing::string_view value) const {
  h_.Set(std::string_view(key.data(), key.size()), std::string_view(value.data(), value.size()));
  return {};
}

opentracing::expected<void> HTTPHeadersCarrier::ForeachKey(
    std::function<opentracing::expected<void>(opentracing::string_view key,
                                              opentracing::string_view value)>
        f) const {
  for (const http::Header::Field& field : h_.Fields()) {
    if (auto r = f(OT(field.Key), OT(field.Value)); !r) {
      return r;
    }
  }
  return {};
}

opentracing::Span* CurrentSpan(const http::Request& r) {
  const std::shared_ptr<opentracing::Span>* s = r.Context().Value(kSpanKey);
  return s != nullptr ? s->get() : nullptr;
}

SpanScope::SpanScope(http::Request& r, std::shared_ptr<opentracing::Span> span)
    : r_(&r), saved_(r.Context()), span_(std::move(span)), exceptions_(std::uncaught_exceptions()) {
  if (span_) {
    r.SetContext(base::WithValue(saved_, kSpanKey, span_));
  }
}

SpanScope::SpanScope(SpanScope&& o) noexcept
    : r_(o.r_), saved_(std::move(o.saved_)), span_(std::move(o.span_)), exceptions_(o.exceptions_) {
  o.r_ = nullptr;
}

SpanScope::~SpanScope() {
  if (r_ == nullptr || span_ == nullptr) {
    return;
  }
  // Unwinding: the rest of the chain failed, and the span says so.
  if (std::uncaught_exceptions() > exceptions_) {
    span_->SetTag("error", true);
  }
  span_->Finish();
  r_->SetContext(std::move(saved_));
}

SpanScope StartSpan(http::Request& r, std::string_view operationName, bool spanKindClient,
                    const opentracing::StartSpanOptions& options) {
  opentracing::StartSpanOptions o = options;
  if (opentracing::Span* parent = CurrentSpan(r)) {
    o.references.emplace_back(opentracing::SpanReferenceType::ChildOfRef, &parent->context());
  }
  if (spanKindClient) {
    o.tags.emplace_back("span.kind", "client");
  }
  std::shared_ptr<opentracing::Span> span =
      clients::tracer::Global()->StartSpanWithOptions(OT(operationName), o);
  return SpanScope(r, std::move(span));
}

void LogRequest(opentracing::Span* span, const http::Request& r) {
  if (span == nullptr) {
    return;
  }
  span->SetTag("http.method", r.Method());
  span->SetTag("http.url", WithoutPassword(r.URL()));
  span->SetTag("http.host", r.Host());
}

void LogResponseCode(opentracing::Span* span, int code) {
  if (span == nullptr) {
    return;
  }
  span->SetTag("http.status_code", static_cast<uint16_t>(code));
  if (code >= 400) {
    span->SetTag("error", true);
  }
}

void InjectRequestHeaders(http::Request& r) {
  opentracing::Span* span = CurrentSpan(r);
  if (span == nullptr) {
    return;
  }
  HTTPHeadersCarrier carrier(r.Header);
  if (auto st = clients::tracer::Global()->Inject(span->context(), carrier); !st) {
    log::Error(st.error().message());
  }
}

void LogEvent(const http::Request& r, std::string message) {
  if (opentracing::Span* span = CurrentSpan(r)) {
    span->Log({{"event", std::move(message)}});
  }
}

void SetError(const http::Request& r) {
  if (opentracing::Span* span = CurrentSpan(r)) {
    span->SetTag("error", true);
  }
}

}  // namespace korvane::middlewares::tracing
