#include "korvane/version/version.h"

#include <string>

#include "mux/mux.h"
#include "platform/http/core/status.h"
#include "platform/reflect/json.h"

namespace korvane::version {
namespace {

struct versionResponse {
  std::string Version;
  std::string Codename;
  bool operator==(const versionResponse&) const = default;
};
REFLECT(versionResponse, "version.versionResponse", REFLECT_FIELD(Version),
        REFLECT_FIELD(Codename));

}  // namespace

void Handler::AddRoutes(mux::Router& router) const {
  router.Methods({"GET"})
      ->Path("/api/version")
      ->HandlerFunc([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
        // The record is two fixed texts; a failure to render it is not reported, as the
        // engine's version route never did.
        auto body =
            reflect::MarshalJSON(versionResponse{std::string(Version), std::string(Codename)});
        if (!body) {
          co_return;
        }
        w.Header().Set("Content-Type", "application/json; charset=UTF-8");
        w.WriteHeader(http::StatusOK);
        (void)co_await w.Write(*body);
      });
}

}  // namespace korvane::version
