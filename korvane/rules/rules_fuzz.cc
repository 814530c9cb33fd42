// Rule texts and route templates from outside: parsing, building URLs and matching must never
// crash or hang, whatever the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvane/log/log.h"
#include "korvane/middlewares/request_host.h"
#include "korvane/rules/rules.h"
#include "mux/mux.h"

namespace {

http::Request RequestFrom(std::string_view text) {
  http::Request r;
  r.SetMethod("GET");
  r.SetHost(std::string(text.substr(0, 64)));
  r.MutableURL().Path = "/" + std::string(text);
  r.MutableURL().RawQuery = std::string(text);
  r.Header.Set("X-Fuzz", text);
  r.SetContext(base::WithValue(r.Context(), korvane::middlewares::RequestHostKey, r.Host()));
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Broken template arguments are logged; the fuzzer does not need to read them.
  static const bool quiet = (korvane::log::SetLevel(korvane::log::Level::kError), true);
  (void)quiet;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  http::Request req = RequestFrom(text);

  {
    auto router = mux::NewRouter();
    router->StrictSlash(size % 2 == 0);
    korvane::types::ServerRoute sr;
    sr.Route = router->NewRoute()->Name("fuzz");
    korvane::rules::Rules rules{&sr, nullptr};
    (void)rules.Parse(text);
    (void)rules.ParseDomains(text);
    mux::RouteMatch m;
    (void)router->Match(req, m);
  }

  // The same text as every kind of template.
  auto router = mux::NewRouter();
  std::string tpl(text);
  mux::Route* routes[] = {router->Path(tpl), router->PathPrefix(tpl), router->Host(tpl),
                          router->Queries({"k", tpl}), router->Headers({"X-Fuzz", tpl})};
  for (mux::Route* route : routes) {
    if (route == nullptr) {
      continue;
    }
    (void)route->URL({"v", tpl, "id", "1"});
    (void)route->GetPathRegexp();
  }
  router->SortRoutes();
  mux::RouteMatch m;
  (void)router->Match(req, m);
  (void)mux::CleanPath(text);
  return 0;
}
