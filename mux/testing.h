// Test support for the tests of routers only: checks a router's answer against a scan of every
// route in order, the answer its route index must reproduce.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "mux/mux.h"

namespace mux::testing {

inline ::testing::AssertionResult MatchesAsScan(Router& router, const http::Request& r) {
  RouteMatch want;
  bool wantOK = false;
  for (const auto& route : router.Routes()) {
    if (route->Match(r, want)) {
      wantOK = true;
      break;
    }
  }
  RouteMatch got;
  bool gotOK = router.Match(r, got);
  // Strict-slash redirects are made per match: they are compared by kind.
  std::set<const http::Handler*> routeHandlers;
  (void)router.Walk([&](Route* route, Router*, std::span<Route* const>) {
    routeHandlers.insert(route->GetHandler().get());
    return base::Ok();
  });
  bool sameHandler = got.Handler == want.Handler;
  if (want.Handler && !routeHandlers.count(want.Handler.get())) {
    sameHandler = got.Handler && !routeHandlers.count(got.Handler.get());
  }
  if (gotOK != wantOK || got.Route != want.Route || !sameHandler || got.Vars != want.Vars ||
      got.MatchErr != want.MatchErr) {
    return ::testing::AssertionFailure()
           << r.Method() << " " << r.Host() << r.URL().Path << "?" << r.URL().RawQuery
           << ": matched " << gotOK << " (scan " << wantOK << "), route "
           << (got.Route ? got.Route->GetName() : "-") << " (scan "
           << (want.Route ? want.Route->GetName() : "-") << ")";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace mux::testing
