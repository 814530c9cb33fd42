/*
 * Serves the build's version and codename as JSON, through one stateless GET handler mounted by
 * AddRoutes.
 */
#include "pkg/version/version.h"

#include <string>

#include "korvane/log/log.h"
#include "mux/mux.h"
#include "platform/http/core/status.h"
#include "platform/reflect/json.h"

namespace quorvessa::version {
namespace {

// The field names become the JSON keys clients read, so renaming one changes the API's answer.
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
        auto body =
            reflect::MarshalJSON(versionResponse{std::string(Version), std::string(Codename)});
        // Encoding comes before any header or status is written, so a failure can still be
        // answered as a plain-text 500; co_return then keeps the JSON answer from following it.
        if (!body) {
          korvane::log::Errorf("Error during rendering json: %v", body.error());
          w.Header().Set("Content-Type", "text/plain; charset=utf-8");
          w.Header().Set("X-Content-Type-Options", "nosniff");
          w.WriteHeader(http::StatusInternalServerError);
          (void)co_await w.Write(body.error().Message() + "\n");
          co_return;
        }
        w.Header().Set("Content-Type", "application/json; charset=UTF-8");
        w.WriteHeader(http::StatusOK);
        (void)co_await w.Write(*body);
      });
}

}  // namespace quorvessa::version
