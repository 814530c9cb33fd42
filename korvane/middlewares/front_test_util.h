// Test support for this room: our server in front of a router whose routes run the middlewares
// under test and end in a forwarder to a real backend, the path rewriters of a route nested as
// the proxy server nests them, and a blocking client that does not follow redirects.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "druvel/forward/forward.h"
#include "korvane/middlewares/chain/chain.h"
#include "korvane/middlewares/path_rewrite.h"
#include "korvane/rules/rules.h"
#include "mux/mux.h"
#include "platform/base/strings.h"
#include "platform/http/client/client.h"
#include "platform/http/server/server_test_util.h"
#include "test/httptest/httptest.h"

namespace korvane::middlewares::testing {

// `h` with `next` after it.
inline http::HandlerPtr Bind(ChainedHandlerPtr h, http::HandlerPtr next) {
  return NewChain({std::move(h)}, std::move(next));
}

// Points each request at the backend at `addr` ("127.0.0.1:port"), as a balancer does, and
// forwards it there.
inline http::HandlerPtr ForwardTo(std::string addr,
                                  std::vector<druvel::forward::optSetter> opts = {}) {
  auto f = druvel::forward::Forwarder::New(opts);
  std::shared_ptr<druvel::forward::Forwarder> fwd = *f;
  return http::HandlerFunc::New(
      [fwd, addr](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
        auto saved = r.SaveLine();
        r.SetURLTarget("http", addr);
        co_await fwd->ServeHTTP(w, r);
        r.RestoreLine(std::move(saved));
      });
}

// The route's path rewriters around `h`, outermost first: regex strip, strip, add, regex
// replace ("expression replacement"), replace.
inline http::HandlerPtr WithPathModifiers(const types::ServerRoute& sr, http::HandlerPtr h) {
  if (!sr.ReplacePath.empty()) {
    auto rp = std::make_shared<ReplacePath>();
    rp->Handler = std::move(h);
    rp->Path = sr.ReplacePath;
    h = rp;
  }
  if (!sr.ReplacePathRegex.empty()) {
    auto parts = base::strings::Split(sr.ReplacePathRegex, " ");
    if (parts.size() == 2) {
      h = NewReplacePathRegexHandler(parts[0], parts[1], std::move(h));
    }
  }
  if (!sr.AddPrefix.empty()) {
    auto ap = std::make_shared<AddPrefix>();
    ap->Handler = std::move(h);
    ap->Prefix = sr.AddPrefix;
    h = ap;
  }
  if (!sr.StripPrefixes.empty()) {
    auto sp = std::make_shared<StripPrefix>();
    sp->Handler = std::move(h);
    sp->Prefixes = sr.StripPrefixes;
    h = sp;
  }
  if (!sr.StripPrefixesRegex.empty()) {
    h = NewStripPrefixRegex(std::move(h), sr.StripPrefixesRegex);
  }
  return h;
}

// A route of `router` for the rule text, serving `h` behind the rule's path rewriters.
inline void AddRoute(mux::Router& router, std::string_view rule, http::HandlerPtr h) {
  types::ServerRoute sr;
  sr.Route = router.NewRoute();
  rules::Rules rules{&sr, nullptr};
  auto route = rules.Parse(rule);
  if (!route) {
    throw std::runtime_error(route.error().Message());
  }
  (*route)->Handler(WithPathModifiers(sr, std::move(h)));
}

// Our server on a loopback port with `root` as its handler.
struct Front {
  explicit Front(http::HandlerPtr root, std::function<void(http::Server&)> configure = {})
      : server(std::move(root), std::move(configure)) {}
  std::string URL(std::string_view target, std::string_view scheme = "http") const {
    return std::string(scheme) + "://" + server.addr + std::string(target);
  }
  http::testing::TestServer server;
};

struct Answer {
  int Status = 0;
  http::Header Header;
  std::string Body;
  std::string Error;  // set when the exchange failed
};

// Sends `req` (headers as "Name", "value" pairs) and reads the whole answer; redirects are not
// followed.
inline Answer Do(http::Request req, std::vector<std::pair<std::string, std::string>> headers = {},
                 http::RoundTripperPtr transport = nullptr) {
  for (const auto& [k, v] : headers) {
    if (http::EqualFold(k, "Host")) {
      req.SetHost(v);
    } else {
      req.Header.Add(k, v);
    }
  }
  http::Client c;
  c.Transport = std::move(transport);
  c.CheckRedirect = [](const http::Request&, const std::vector<http::Request>&) -> base::Status {
    return http::ErrUseLastResponse;
  };
  auto res = c.Do(std::move(req));
  if (!res) {
    return Answer{0, {}, {}, res.error().Message()};
  }
  return Answer{res->StatusCode, res->Header, std::string(http::BodyText(*res)), {}};
}

inline Answer Get(const std::string& url,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  return Do(httptest::NewRequest("GET", url), std::move(headers));
}

}  // namespace korvane::middlewares::testing
