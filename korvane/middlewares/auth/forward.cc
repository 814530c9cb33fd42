/*
 * Asks an outside server whether a request may go on. The constructor prepares the transport or
 * keeps the TLS error; Forward then builds a request from the incoming one through writeHeader,
 * sends it and reads the whole answer. A 2xx status leads to next with the chosen headers
 * replaced, and another status is passed back to the client. Failures on the way go through Fail
 * and end the request before next is called.
 */
#include "korvane/middlewares/auth/forward.h"

#include "druvel/utils/netutils.h"
#include "korvane/log/log.h"
#include "korvane/middlewares/tracing/span.h"
#include "korvane/types/client_tls.h"
#include "platform/base/net.h"
#include "platform/http/core/body.h"
#include "platform/http/core/status.h"

namespace korvane::middlewares::auth {

namespace {

constexpr std::string_view kXForwardedMethod = "X-Forwarded-Method";
constexpr std::string_view kXForwardedURI = "X-Forwarded-Uri";

// The forwarding library's hop-by-hop list, in one pass.
void RemoveHopHeaders(http::Header& h) {
  // Known headers are matched by their enum value. "Trailers" is compared as text, without regard
  // to case, among the fields that have no such value.
  h.RemoveIf([](const http::Header::Field& f) {
    switch (f.Known) {
      case http::KnownHeader::kConnection:
      case http::KnownHeader::kKeepAlive:
      case http::KnownHeader::kProxyAuthenticate:
      case http::KnownHeader::kProxyAuthorization:
      case http::KnownHeader::kTe:
      case http::KnownHeader::kTransferEncoding:
      case http::KnownHeader::kUpgrade:
        return true;
      case http::KnownHeader::kNone:
        return http::EqualFold(f.Key, "Trailers");
      default:
        return false;
    }
  });
}

// Sets `name` to the trusted incoming value when there is one, else to `fallback`; removes it
// when both are empty.
void SetForwarded(const http::Request& req, http::Header& out, bool trust, std::string_view name,
                  std::string_view fallback) {
  std::string_view value;
  if (trust) {
    value = req.Header.Get(name);
  }
  // A trusted header that is absent or empty also takes the fallback, so trust alone does not
  // leave the field blank.
  if (value.empty()) {
    value = fallback;
  }
  if (value.empty()) {
    out.Del(name);
  } else {
    out.Set(name, value);
  }
}

}  // namespace

void writeHeader(const http::Request& req, http::Request& forwardReq, bool trustForwardHeader) {
  http::Header& h = forwardReq.Header;
  // Works on a copy, so the removals and rewrites below leave the incoming request as it was for
  // next.
  h = req.Header.Clone();
  RemoveHopHeaders(h);

  if (auto hp = base::net::TrySplitHostPort(req.RemoteAddr)) {
    std::string_view clientIP = hp->first;
    std::string value;
    if (trustForwardHeader) {
      // Trusted earlier entries stay in front, in order: incoming "a, b" from client c becomes "a,
      // b, c". Untrusted ones are left out, and the value is just c.
      for (std::string_view prior : req.Header.ValuesOf(http::KnownHeader::kXForwardedFor)) {
        value += prior;
        value += ", ";
      }
    }
    value += clientIP;
    h.Set(http::KnownHeader::kXForwardedFor, value);
  } else if (!trustForwardHeader) {
    // With no client address to write, the cloned value would remain, so it is removed unless
    // incoming values are trusted.
    h.Del(http::KnownHeader::kXForwardedFor);
  }

  SetForwarded(req, h, trustForwardHeader, kXForwardedMethod, req.Method());
  SetForwarded(req, h, trustForwardHeader, "X-Forwarded-Proto",
               req.TLS != nullptr ? "https" : "http");
  // There is no fallback for the port, so without a trusted value the header is removed.
  SetForwarded(req, h, trustForwardHeader, "X-Forwarded-Port", {});
  SetForwarded(req, h, trustForwardHeader, "X-Forwarded-Host", req.Host());
  SetForwarded(req, h, trustForwardHeader, kXForwardedURI, req.URL().RequestURI());
}

ForwardAuth::ForwardAuth(types::Forward config, base::Duration timeout)
    : config_(std::move(config)), timeout_(timeout) {
  // Names are put in canonical form once, here, instead of on each request: "x-auth-user" becomes
  // "X-Auth-User".
  for (const std::string& name : config_.AuthResponseHeaders) {
    authResponseHeaders_.push_back(http::CanonicalHeaderKey(name));
  }
  if (!config_.TLS) {
    transport_ = http::DefaultTransport();
    return;
  }
  auto tls = types::CreateHTTPTLSConfig(*config_.TLS);
  if (!tls) {
    // transport_ stays unset on this path; Forward checks tlsError_ before it uses the transport.
    tlsError_ = tls.error();
    return;
  }
  http::TransportOptions options;
  options.TLSClient = std::move(*tls);
  auto transport = http::Transport::New(std::move(options));
  if (!transport) {
    tlsError_ = transport.error();
    return;
  }
  transport_ = std::move(*transport);
}

// The format needs two %s, the address first and then the error. Callers return right after, as
// the response status is already written.
void ForwardAuth::Fail(const http::Request& r, http::ResponseWriter& w, std::string_view format,
                       const base::Error& err) const {
  tracing::SetErrorAndDebugLog(r, format, config_.Address, err);
  w.WriteHeader(http::StatusInternalServerError);
}

http::Task<void> ForwardAuth::Forward(http::ResponseWriter& w, http::Request& r,
                                      http::Handler& next) const {
  if (tlsError_) {
    Fail(r, w, "Unable to configure TLS to call %s. Cause %s", *tlsError_);
    co_return;
  }
  auto address = http::Parse(config_.Address);
  if (!address) {
    Fail(r, w, "Error calling %s. Cause %s", address.error());
    co_return;
  }
  http::Request forwardReq;
  forwardReq.SetURL(*address);
  forwardReq.SetHost(address->Host);
  tracing::LogRequest(tracing::CurrentSpan(r), forwardReq);
  // Must come before InjectRequestHeaders, because it replaces the whole header set and would wipe
  // out tracing headers written earlier.
  writeHeader(r, forwardReq, config_.TrustForwardHeader);
  auto [ctx, cancel] = base::WithTimeout(r.Context(), timeout_);
  forwardReq.SetContext(ctx);
  // The span of the incoming request, which the authentication request's context carries on.
  tracing::InjectRequestHeaders(forwardReq);

  auto res = co_await transport_->RoundTrip(forwardReq);
  if (!res) {
    cancel();
    Fail(r, w, "Error calling %s. Cause: %s", res.error());
    co_return;
  }
  // Read in full before cancel, so the time limit covers the body too and a failed read can still
  // be answered with a 500.
  auto body = co_await http::ReadAll(*res->Body);
  (void)res->Body->Close();
  cancel();
  if (!body) {
    Fail(r, w, "Error reading body %s. Cause: %s", body.error());
    co_return;
  }

  // Both ends count as success: 204 lets the request pass, while 302 or 401 goes back to the
  // client.
  if (res->StatusCode < 200 || res->StatusCode > 299) {
    log::Debugf("Remote error %s. StatusCode: %d", config_.Address, res->StatusCode);
    druvel::utils::CopyHeaders(w.Header(), res->Header);
    // These headers concern the connection to the authentication server, not the one to the
    // client.
    RemoveHopHeaders(w.Header());
    // A relative location is resolved against the authentication server's address. Left as
    // "/login", it would send the client to that path on the host it had asked for.
    if (std::string_view location = res->Header.Get("Location"); !location.empty()) {
      auto resolved = address->Parse(location);
      if (!resolved) {
        Fail(r, w, "Error reading response location header %s. Cause: %s", resolved.error());
        co_return;
      }
      if (std::string s = resolved->String(); !s.empty()) {
        w.Header().Set("Location", s);
      }
    }
    tracing::LogResponseCode(tracing::CurrentSpan(r), res->StatusCode);
    w.WriteHeader(res->StatusCode);
    co_await w.Write(*body);
    co_return;
  }

  for (const std::string& name : authResponseHeaders_) {
    // Removed even when the answer lacks the header, so a value the client sent under that name
    // does not reach next as if the authentication server had set it.
    r.Header.Del(name);
    if (res->Header.Has(name)) {
      std::vector<std::string_view> values = res->Header.Values(name);
      r.Header.SetValues(name, values);
    }
  }
  // Rebuilds the request target from the parsed URL, so next sees the two agree.
  r.SetRequestURI(r.URL().RequestURI());
  co_await next.ServeHTTP(w, r);
}

}  // namespace korvane::middlewares::auth
