/*
 * Sends requests through a router holding the version route and checks the recorded answers, for
 * GET and for methods it must refuse.
 */
#include "pkg/version/version.h"

#include <gtest/gtest.h>

#include "mux/mux.h"
#include "platform/http/proxy/recorder.h"
#include "test/asynctest/asynctest.h"
#include "test/httptest/httptest.h"

TEST(VersionRoute, GetAnswersTheVersionAndCodenameOnly) {
  auto router = mux::NewRouter();
  quorvessa::version::Handler{}.AddRoutes(*router);

  http::Recorder w;
  http::Request get = httptest::NewRequest("GET", "http://localhost/api/version");
  asynctest::Run(router->ServeHTTP(w, get));
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.HeaderMap.Get("Content-Type"), "application/json; charset=UTF-8");
  // The whole body is compared, so a new version, an added field or a changed key order fails
  // here.
  EXPECT_EQ(w.Body, R"({"Version":"v1.1.15","Codename":"Ostrane"})");

  // HEAD is listed too: the GET route must not answer it.
  for (std::string_view method : {"POST", "HEAD", "DELETE"}) {
    mux::RouteMatch match;
    EXPECT_FALSE(router->Match(httptest::NewRequest(method, "http://localhost/api/version"), match))
        << method;
    http::Recorder other;
    http::Request r = httptest::NewRequest(method, "http://localhost/api/version");
    asynctest::Run(router->ServeHTTP(other, r));
    EXPECT_NE(other.Code, 200) << method;
  }
}
