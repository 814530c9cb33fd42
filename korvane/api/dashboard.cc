#include "korvane/api/handler.h"
#include "korvane/log/log.h"
#include "mux/mux.h"
#include "mux/redirect.h"
#include "platform/http/core/handler.h"
#include "platform/http/core/status.h"

namespace korvane::api {
namespace {

http::Task<void> redirect(http::ResponseWriter& w, http::Request& r, std::string location) {
  // Named, not a temporary of the co_await expression (g++ 12 may destroy those twice).
  const http::HandlerPtr to = mux::RedirectHandler(std::move(location), http::StatusFound);
  co_await to->ServeHTTP(w, r);
}

}  // namespace

std::string ForwardedPrefix(const http::Request& r) {
  std::string_view prefix = r.Header.Get("X-Forwarded-Prefix");
  if (prefix.size() > 1 && prefix[0] == '/' && prefix[1] != '/' && prefix[1] != '\\') {
    return std::string(prefix);
  }
  return {};
}

void DashboardHandler::AddRoutes(mux::Router& router) const {
  if (!Assets) {
    log::Error("No assets for dashboard");
    return;
  }
  router.Methods({"GET"})->Path("/")->HandlerFunc([](http::ResponseWriter& w, http::Request& r) {
    return redirect(w, r, ForwardedPrefix(r) + "/dashboard/");
  });
  router.Methods({"GET"})
      ->Path("/dashboard/status")
      ->HandlerFunc(
          [](http::ResponseWriter& w, http::Request& r) { return redirect(w, r, "/dashboard/"); });
  router.Methods({"GET"})
      ->PathPrefix("/dashboard/")
      ->HandlerFunc(
          [assets = Assets](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
            // The file server sees the path below "/dashboard/" (its own shallow copy of the
            // request, so the router's view stays as it was).
            http::Request inner = r;
            http::URL& u = inner.MutableURL();
            u.Path = u.Path.substr(std::string_view("/dashboard/").size());
            if (!u.RawPath.empty() && u.RawPath.starts_with("/dashboard/")) {
              u.RawPath = u.RawPath.substr(std::string_view("/dashboard/").size());
            } else {
              u.RawPath.clear();
            }
            co_await assets->ServeHTTP(w, inner);
          });
}

}  // namespace korvane::api
