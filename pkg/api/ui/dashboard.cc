/*
 * Sends browsers to the dashboard and serves its files. The root and the view addresses redirect
 * to the entry page under a checked forwarded prefix; the file route strips "/dashboard/" from the
 * request's own URL before the file server sees it.
 */
#include "pkg/api/ui/dashboard.h"

#include "korvane/log/log.h"
#include "mux/mux.h"
#include "mux/redirect.h"
#include "platform/http/core/status.h"
#include "platform/http/proxy/fs.h"

namespace quorvessa::ui {

namespace {

constexpr std::string_view kDashboard = "/dashboard/";

http::Task<void> RedirectToDashboard(http::ResponseWriter& w, http::Request& r) {
  std::string target(ForwardedPrefix(r));
  target += kDashboard;
  co_await mux::Redirect(w, r, std::move(target), http::StatusFound);
}

}  // namespace

std::string_view ForwardedPrefix(const http::Request& r) {
  std::string_view prefix = r.Header.Get(http::KnownHeader::kXForwardedPrefix);
  // With "/" or "\" second, a browser would read what follows as a host name.
  if (prefix.size() <= 1 || prefix[0] != '/' || prefix[1] == '/' || prefix[1] == '\\') {
    return {};
  }
  // A browser drops tabs and line breaks from a Location, which would turn "/\t/host" into an
  // address of another site.
  for (char c : prefix) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return {};
    }
  }
  return prefix;
}

void DashboardHandler::AddRoutes(mux::Router& router) const {
  if (!Assets) {
    korvane::log::Error("No assets for dashboard");
    return;
  }
  router.Methods({"GET"})->Path("/")->HandlerFunc(&RedirectToDashboard);
  // Both view prefixes also lie under "/dashboard/", so they are added ahead of the file route.
  router.Methods({"GET"})->PathPrefix("/dashboard/metrics")->HandlerFunc(&RedirectToDashboard);
  router.Methods({"GET"})->PathPrefix("/dashboard/cluster")->HandlerFunc(&RedirectToDashboard);
  router.Methods({"GET"})
      ->PathPrefix(kDashboard)
      ->HandlerFunc([files = http::FileServer(Assets)](http::ResponseWriter& w,
                                                       http::Request& r) -> http::Task<void> {
        // The files see the path below "/dashboard/" (the route matched that prefix).
        if (!r.URL().Path.starts_with(kDashboard)) {
          return http::NotFound(w, r);
        }
        http::URL& u = r.MutableURL();
        u.Path.erase(0, kDashboard.size());
        // The escaped path has to shrink along with Path; one spelled otherwise, such as
        // "/%64ashboard/app.js", is dropped.
        if (u.RawPath.starts_with(kDashboard)) {
          u.RawPath.erase(0, kDashboard.size());
        } else {
          u.RawPath.clear();
        }
        return files->ServeHTTP(w, r);
      });
}

}  // namespace quorvessa::ui
