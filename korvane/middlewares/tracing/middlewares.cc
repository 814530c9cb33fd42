#include "korvane/middlewares/tracing/middlewares.h"

#include "korvane/middlewares/tracing/span.h"
#include "korvane/middlewares/tracing/status_recorder.h"

namespace korvane::middlewares::tracing {

namespace {

// The address called: the URL's scheme, user name (no password) and host, then the request
// target as the client sent it. The balancer points the URL at a server and leaves the path
// and query in it, so they come from the target alone.
std::string CalledURL(const http::Request& r) {
  const http::URL& u = r.URL();
  std::string out;
  if (!u.Scheme.empty()) {
    out += u.Scheme;
    out += ':';
  }
  if (!u.Scheme.empty() || !u.Host.empty() || u.User) {
    out += "//";
    if (u.User) {
      out += http::Userinfo::User(u.User->Username()).String();
      out += '@';
    }
    out += u.Host;
  }
  out += r.RequestURI().empty() ? u.RequestURI() : r.RequestURI();
  return out;
}

}  // namespace

http::Task<void> entryPointMiddleware::ServeHTTP(http::ResponseWriter& w, http::Request& r,
                                                 http::Handler& next) {
  opentracing::StartSpanOptions options;
  // No trace headers, or unreadable ones, mean no parent.
  HTTPHeadersCarrier carrier(r.Header);
  auto extracted = tracing_->Extract(carrier);
  std::unique_ptr<opentracing::SpanContext> parent =
      extracted ? std::move(*extracted) : std::unique_ptr<opentracing::SpanContext>();
  if (parent != nullptr) {
    options.references.emplace_back(opentracing::SpanReferenceType::ChildOfRef, parent.get());
  }
  // A server span from its start: a back-end that lets the server side join the caller's span
  // decides at the start.
  options.tags.emplace_back("span.kind", "server");
  std::shared_ptr<opentracing::Span> span = tracing_->StartSpan(
      EntryPointSpanName(entryPoint_, r.Host(), tracing_->SpanNameLimit), options);
  if (span == nullptr) {
    co_await next.ServeHTTP(w, r);
    co_return;
  }
  span->SetTag("component", tracing_->ServiceName);
  LogRequest(span.get(), r);
  SpanScope scope(r, span);
  statusCodeRecoder recorder(w);
  co_await next.ServeHTTP(recorder, r);
  LogResponseCode(span.get(), recorder.Status());
  if (recorder.Aborted()) {
    span->SetTag("error", true);
  }
}

http::Task<void> forwarderMiddleware::ServeHTTP(http::ResponseWriter& w, http::Request& r,
                                                http::Handler& next) {
  SpanScope scope = StartSpan(r, opName_, true);
  opentracing::Span* span = scope.Span();
  if (span != nullptr) {
    span->SetTag("frontend.name", frontend_);
    span->SetTag("backend.name", backend_);
    span->SetTag("http.method", r.Method());
    span->SetTag("http.url", CalledURL(r));
    span->SetTag("http.host", r.Host());
  }
  InjectRequestHeaders(r);
  statusCodeRecoder recorder(w);
  co_await next.ServeHTTP(recorder, r);
  LogResponseCode(span, recorder.Status());
  if (span != nullptr && recorder.Aborted()) {
    span->SetTag("error", true);
  }
}

template <class Base>
http::Task<void> HandlerWrapperStep<Base>::serve(http::ResponseWriter& w, http::Request& r,
                                                 NextOf<Base> next) {
  SpanScope scope = StartSpan(r, name_, clientSpanKind_);
  if (next_ != nullptr) {
    co_await CallNext(*next_, w, r, next);
  }
}

template class HandlerWrapperStep<http::Handler>;
template class HandlerWrapperStep<ChainedHandler>;

}  // namespace korvane::middlewares::tracing
