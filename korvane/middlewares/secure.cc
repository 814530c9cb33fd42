/*
 * Guards requests by host and scheme and adds security headers to responses. The constructor
 * computes two header lists from the options, one for SSL requests and one for the others.
 * ServeHTTP refuses hosts that are not allowed, then redirects where the options ask for it, and
 * otherwise puts a pointer to the matching list in the request's context while the next handler
 * runs. ModifyResponseHeaders reads that pointer back through the response's request, so it has to
 * be called before the next handler is done.
 */
#include "korvane/middlewares/secure.h"

#include "korvane/middlewares/request_state.h"
#include "mux/redirect.h"
#include "platform/base/fmt.h"
#include "platform/http/core/status.h"

namespace korvane::middlewares {

namespace {

// The headers the request step chose, for the response step.
const base::ContextKey<const Secure::Headers*> kSecureHeadersKey("secure-headers");

Secure::Headers Compute(const types::Headers& o, bool ssl) {
  Secure::Headers h;
  // Zero seconds means no header at all, not "max-age=0". With 10 seconds and both options below,
  // the value is "max-age=10; includeSubdomains; preload".
  if (o.STSSeconds != 0 && (ssl || o.ForceSTSHeader) && !o.IsDevelopment) {
    std::string sub;
    if (o.STSIncludeSubdomains) {
      sub += "; includeSubdomains";
    }
    if (o.STSPreload) {
      sub += "; preload";
    }
    h.emplace_back("Strict-Transport-Security", base::Sprintf("max-age=%d%s", o.STSSeconds, sub));
  }
  // A custom value wins over the plain switch, so the header is listed at most once; the XSS
  // header below works the same way.
  if (!o.CustomFrameOptionsValue.empty()) {
    h.emplace_back("X-Frame-Options", o.CustomFrameOptionsValue);
  } else if (o.FrameDeny) {
    h.emplace_back("X-Frame-Options", "DENY");
  }
  if (o.ContentTypeNosniff) {
    h.emplace_back("X-Content-Type-Options", "nosniff");
  }
  if (!o.CustomBrowserXSSValue.empty()) {
    h.emplace_back("X-XSS-Protection", o.CustomBrowserXSSValue);
  } else if (o.BrowserXSSFilter) {
    h.emplace_back("X-XSS-Protection", "1; mode=block");
  }
  // Unlike the transport security header, this one has no option that forces it onto plain
  // requests.
  if (!o.PublicKey.empty() && ssl && !o.IsDevelopment) {
    h.emplace_back("Public-Key-Pins", o.PublicKey);
  }
  if (!o.ContentSecurityPolicy.empty()) {
    h.emplace_back("Content-Security-Policy", o.ContentSecurityPolicy);
  }
  if (!o.ReferrerPolicy.empty()) {
    h.emplace_back("Referrer-Policy", o.ReferrerPolicy);
  }
  return h;
}

http::Task<void> ServeWithHeaders(http::Handler& next, http::ResponseWriter& w, http::Request& r,
                                  const Secure::Headers* headers) {
  RequestRestorer restore(r);
  // The context holds a pointer to a list inside the Secure object, which must therefore outlive
  // the request.
  r.SetContext(base::WithValue(restore.Saved(), kSecureHeadersKey, headers));
  co_await next.ServeHTTP(w, r);
}

}  // namespace

// Members are initialised in the order of their declaration, so opt_ must stay declared before the
// two lists computed from it.
Secure::Secure(types::Headers opt)
    : opt_(std::move(opt)),
      secureHeaders_(Compute(opt_, true)),
      plainHeaders_(Compute(opt_, false)) {
  // Header names are looked up once here, so that a request can use the known id and fall back to
  // the name for the rest.
  for (const std::string& h : opt_.HostsProxyHeaders) {
    hostsProxyHeaders_.emplace_back(http::LookupKnownHeader(h), h);
  }
}

// The first configured header with a value wins, in configuration order; an absent or empty one is
// passed over. The view may point into the request, so copy it to keep it longer.
std::string_view Secure::Host(const http::Request& r) const {
  for (const auto& [known, name] : hostsProxyHeaders_) {
    std::string_view v =
        known != http::KnownHeader::kNone ? r.Header.Get(known) : r.Header.Get(name);
    if (!v.empty()) {
      return v;
    }
  }
  return r.Host();
}

bool Secure::IsSSL(const http::Request& r) const {
  if (http::EqualFold(r.URL().Scheme, "https") || r.TLS != nullptr) {
    return true;
  }
  // One matching header is enough, but its value must equal the configured one exactly; only the
  // scheme above is compared without regard to case.
  for (const auto& [name, value] : opt_.SSLProxyHeaders) {
    if (r.Header.Get(name) == value) {
      return true;
    }
  }
  return false;
}

http::Task<void> Secure::Redirect(http::ResponseWriter& w, http::Request& r,
                                  std::string host) const {
  // Works on a copy, so the request keeps its own URL while the path and query carry over to the
  // target.
  http::URL u = r.URL();
  u.Scheme = "https";
  u.Host = std::move(host);
  const int status =
      opt_.SSLTemporaryRedirect ? http::StatusTemporaryRedirect : http::StatusMovedPermanently;
  auto redirect = mux::RedirectHandler(u.String(), status);
  co_await redirect->ServeHTTP(w, r);
}

http::Task<void> Secure::ServeHTTP(http::ResponseWriter& w, http::Request& r, http::Handler& next) {
  const std::string_view host = Host(r);
  // Comes before the redirects, so a host that is not allowed gets an error and is not sent on. An
  // empty list allows every host.
  if (!opt_.AllowedHosts.empty() && !opt_.IsDevelopment) {
    bool good = false;
    for (const std::string& allowed : opt_.AllowedHosts) {
      // The whole string is compared, port included: "a.example:8080" does not match an entry
      // "a.example".
      if (http::EqualFold(allowed, host)) {
        good = true;
        break;
      }
    }
    if (!good) {
      return http::Error(w, "Bad Host", http::StatusInternalServerError);
    }
  }
  const bool ssl = IsSSL(r);
  if (opt_.SSLRedirect && !ssl && !opt_.IsDevelopment) {
    return Redirect(w, r, opt_.SSLHost.empty() ? std::string(host) : opt_.SSLHost);
  }
  // Reached also by requests already on SSL, so a wrong host is corrected there too. The
  // development option does not switch this off.
  if (opt_.SSLForceHost && !opt_.SSLHost.empty() && opt_.SSLHost != host) {
    return Redirect(w, r, opt_.SSLHost);
  }
  const Headers& headers = ssl ? secureHeaders_ : plainHeaders_;
  // With nothing to add, the context is left alone, and the response step then finds no list.
  if (headers.empty()) {
    return next.ServeHTTP(w, r);
  }
  return ServeWithHeaders(next, w, r, &headers);
}

base::Status Secure::ModifyResponseHeaders(http::Response& res) const {
  if (res.Request == nullptr) {
    return base::Ok();
  }
  // The context value is itself a pointer, hence the two levels: null here means that no list was
  // attached to this request.
  const Headers* const* headers = res.Request->Context().Value(kSecureHeadersKey);
  if (headers == nullptr) {
    return base::Ok();
  }
  for (const auto& [name, value] : **headers) {
    // Replaces a value the response already has under that name, so the configured one wins.
    res.Header.Set(name, value);
  }
  return base::Ok();
}

// Returns null when the options define nothing to do, so the caller must check before putting the
// result in a chain.
std::shared_ptr<Secure> NewSecure(const std::optional<types::Headers>& headers) {
  if (!types::HasSecureHeadersDefined(headers)) {
    return nullptr;
  }
  return std::make_shared<Secure>(*headers);
}

}  // namespace korvane::middlewares
