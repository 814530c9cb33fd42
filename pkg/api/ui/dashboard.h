// The dashboard's file routes on a control node's API server: "/" and the addresses of the
// dashboard's own views redirect to "/dashboard/", under which the embedded files are served.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace mux {
class Router;
}
namespace http {
class FileSystem;
class Request;
}  // namespace http

namespace quorvessa::ui {

struct DashboardHandler {
  // The dashboard's files (genstatic::FileSystem()); without them no route is added.
  std::shared_ptr<const http::FileSystem> Assets;

  // GET "/", "/dashboard/metrics…" and "/dashboard/cluster…" answer 302 to the forwarded prefix
  // followed by "/dashboard/"; GET "/dashboard/<path>" serves <path> from Assets.
  void AddRoutes(mux::Router& router) const;
};

// The request's "X-Forwarded-Prefix" when it is a path of this site: longer than one character,
// beginning with "/", with neither "/" nor "\" second, and free of control characters; else "".
std::string_view ForwardedPrefix(const http::Request& r);

}  // namespace quorvessa::ui
