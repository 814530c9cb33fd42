/*
 * Tests the engine's API by sending requests through a real router in this process and comparing
 * the recorded answers. Most tests fill a Handler, build a router from it with Routes and send
 * requests with Serve. Settings, statistics and dashboard assets have to be in place before Routes
 * is called, because the router works on a copy of the Handler. The expected bodies are mostly
 * compared as exact text, so the order of keys and the escaping are part of what is checked. The
 * last test covers the text form of a time and changes the process's time zone while it runs.
 */
#include "korvane/api/handler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "korvane/anonymize/anonymize.h"
#include "korvane/api/stats.h"
#include "korvane/middlewares/stats.h"
#include "mux/mux.h"
#include "platform/http/proxy/recorder.h"
#include "platform/reflect/json.h"
#include "test/asynctest/asynctest.h"
#include "test/httptest/httptest.h"

namespace korvane::api {
namespace {

const std::string kMask(anonymize::kMask);

// Runs one request to its end and returns the recorded answer, so the caller always sees a
// finished response. Each header is set, not added: of two entries with the same name the later
// wins.
http::Recorder Serve(mux::Router& router, std::string_view method, std::string_view path,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Recorder w;
  http::Request r = httptest::NewRequest(method, "http://localhost" + std::string(path));
  for (const auto& [k, v] : headers) {
    r.Header.Set(k, v);
  }
  asynctest::Run(router.ServeHTTP(w, r));
  return w;
}

// Text that does not decode is reported as a failure, but the test goes on with whatever was
// decoded.
types::Configurations Configs(const std::string& json) {
  types::Configurations c;
  EXPECT_TRUE(reflect::UnmarshalJSON(json, c));
  return c;
}

// The Handler passed in is gone when this returns. The router stays usable because AddRoutes gave
// its routes a shared copy.
std::shared_ptr<mux::Router> Routes(Handler h) {
  auto router = mux::NewRouter();
  h.AddRoutes(*router);
  return router;
}

// Each new Handler makes its own holder for the configurations, so what is set here is not seen by
// other tests.
Handler Over(const std::string& json) {
  Handler h;
  h.CurrentConfigurations->Set(Configs(json));
  return h;
}

TEST(EngineAPI, ProviderRoutesWalkTheHeldConfiguration) {
  auto router = Routes(Over(R"({
    "web":{"backends":{"b":{"servers":{"s":{"url":"http://10.0.0.1:80","weight":2}}},
                       "empty":{}},
           "frontends":{"f":{"backend":"b","routes":{"r":{"rule":"Host:a<b>&c"}}},
                        "bare":{"backend":"b"}}},
    "rest":{"frontends":{"hidden":{"backend":"x"}}},
    "docker":{"frontends":{"only":{"backend":"b"}}}})"));
  struct Case {
    std::string path;
    int code;
    std::string body;
  };
  // A part that exists answers 200 even when its content is null; a name missing at any step down
  // the path answers 404.
  const Case cases[] = {
      // "rest" is the name the REST provider's configuration is asked for by; it is held as
      // "web", and a provider really named "rest" cannot be reached.
      {"/api/providers/rest/frontends/f/routes/r", 200, R"({"rule":"Host:a\u003cb\u003e\u0026c"})"},
      {"/api/providers/rest/frontends/hidden", 404, "404 page not found\n"},
      {"/api/providers/web/backends/b/servers/s", 200,
       R"({"url":"http://10.0.0.1:80","weight":2})"},
      {"/api/providers/web/backends/b/servers", 200,
       R"({"s":{"url":"http://10.0.0.1:80","weight":2}})"},
      {"/api/providers/web/backends/empty", 200, "{}"},
      // Absent collections answer null.
      {"/api/providers/web/backends/empty/servers", 200, "null"},
      {"/api/providers/web/frontends/bare/routes", 200, "null"},
      {"/api/providers/docker/backends", 200, "null"},
      {"/api/providers/docker/frontends", 200,
       R"({"only":{"backend":"b","priority":0,"basicAuth":null}})"},
      {"/api/providers/docker", 200,
       R"({"frontends":{"only":{"backend":"b","priority":0,"basicAuth":null}}})"},
      // The first name that is not found.
      {"/api/providers/nope/backends", 404, "404 page not found\n"},
      {"/api/providers/web/backends/nope/servers", 404, "404 page not found\n"},
      {"/api/providers/web/backends/b/servers/nope", 404, "404 page not found\n"},
      {"/api/providers/web/frontends/nope/routes/r", 404, "404 page not found\n"},
      {"/api/providers/web/frontends/f/routes/nope", 404, "404 page not found\n"},
      // Paths that are not routes.
      {"/api/providers/web/backend", 404, "404 page not found\n"},
      {"/api/providers/web/backends/b/servers/s/x", 404, "404 page not found\n"},
      {"/api/providers/web/", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto w = Serve(*router, "GET", c.path);
    EXPECT_EQ(w.Code, c.code) << c.path;
    EXPECT_EQ(w.Body, c.body) << c.path;
    // The JSON content type is checked on found parts only, as the 404 answers are plain text.
    if (c.code == 200) {
      EXPECT_EQ(w.HeaderMap.Get("Content-Type"), "application/json; charset=UTF-8") << c.path;
    }
  }
  // A path that exists for GET alone refuses another method with 405 and an empty body, unlike an
  // unknown path, which gives 404 with a text.
  auto post = Serve(*router, "POST", "/api/providers/web");
  EXPECT_EQ(post.Code, 405);
  EXPECT_EQ(post.Body, "");
}

TEST(EngineAPI, EmptyConfigurationAnswersAnEmptyObject) {
  // Nothing has been set on this Handler, yet its holder starts with an empty set of
  // configurations and not an absent one, hence "{}" and not "null".
  Handler h;
  auto router = Routes(h);
  for (std::string_view path : {"/api", "/api/providers"}) {
    auto w = Serve(*router, "GET", path);
    EXPECT_EQ(w.Code, 200) << path;
    EXPECT_EQ(w.Body, "{}") << path;
  }
  auto missing = Serve(*router, "GET", "/api/providers/docker");
  EXPECT_EQ(missing.Code, 404);
  EXPECT_EQ(missing.Body, "404 page not found\n");
  EXPECT_EQ(missing.HeaderMap.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(EngineAPI, CredentialsAreMaskedAndTheHeldRecordsStayAsTheyAre) {
  // Has one secret in each place that is masked: the old basicAuth list, the basic and digest
  // users and the forwarding key. "nocolon" has no user part to keep, so it must vanish whole,
  // while the certificate must come through unchanged.
  const std::string json = R"({"p":{"frontends":{"f":{"backend":"b",
      "basicAuth":["old:$apr1$h1"],
      "auth":{"basic":{"Users":["alice:$apr1$h2","nocolon"]},
              "digest":{"Users":["bob:realm:h3"]},
              "forward":{"address":"http://auth","tls":{"cert":"CERT","Key":"KEY"}}}}}}})";
  Handler h = Over(json);
  auto router = Routes(h);
  // The five masks fill, in order, the hash of "old", the hash of "alice", the whole of "nocolon",
  // the hash of "bob" and the key. The realm stays readable.
  const std::string frontend = base::Sprintf(
      R"({"backend":"b","priority":0,"basicAuth":["old:%s"],"auth":{"basic":{"Users":["alice:%s","%s"]},"digest":{"Users":["bob:realm:%s"]},"forward":{"address":"http://auth","tls":{"cert":"CERT","Key":"%s"}}}})",
      kMask, kMask, kMask, kMask, kMask);
  struct Case {
    std::string path, body;
  };
  // The same frontend is asked for at four depths. Each depth goes through its own pair of check
  // and mask functions, so one that is missed shows up in its own case.
  const Case cases[] = {
      {"/api", R"({"p":{"frontends":{"f":)" + frontend + "}}}"},
      {"/api/providers/p", R"({"frontends":{"f":)" + frontend + "}}"},
      {"/api/providers/p/frontends", R"({"f":)" + frontend + "}"},
      {"/api/providers/p/frontends/f", frontend},
  };
  for (const auto& c : cases) {
    auto w = Serve(*router, "GET", c.path);
    EXPECT_EQ(w.Code, 200) << c.path;
    EXPECT_EQ(w.Body, c.body) << c.path;
  }
  // Compares the held configurations with a fresh decoding of the same text. It fails if any of
  // the requests above wrote its masks into the shared snapshot.
  EXPECT_EQ(*h.CurrentConfigurations->Get(), Configs(json));
}

TEST(EngineAPI, HealthOfAFreshCollector) {
  // No collector is set, so the routes make an empty one. No recorder is made in its place, which
  // is why "recent_errors" must be absent.
  auto router = Routes(Handler{});
  auto w = Serve(*router, "GET", "/health");
  ASSERT_EQ(w.Code, 200);
  nlohmann::json body = nlohmann::json::parse(w.Body);
  EXPECT_EQ(body["hostname"], "");
  EXPECT_EQ(body["count"], 0);
  EXPECT_EQ(body["total_count"], 0);
  EXPECT_EQ(body["status_code_count"], nlohmann::json::object());
  EXPECT_EQ(body["total_metrics_counts"], nlohmann::json::object());
  EXPECT_EQ(body["average_response_time"], "0s");
  EXPECT_FALSE(body.contains("recent_errors"));
  // The keys in the answer's order.
  EXPECT_TRUE(w.Body.starts_with(R"({"pid":)")) << w.Body;
  // The order is checked on the raw text because the parsed object keeps its keys sorted and would
  // hide a change in it.
  EXPECT_TRUE(w.Body.ends_with(R"("total_metrics_counts":{},"average_metrics_timers":{}})"))
      << w.Body;
}

TEST(EngineAPI, HealthCountsAnswersAndAddsTheRecentErrors) {
  Handler h;
  // Set before Routes is called, so the router's copy points at this same collector and reads what
  // is recorded below.
  h.Stats = NewStats();
  h.StatsRecorder = middlewares::NewStatsRecorder(5);
  // The three answers sum to 30 + 10 + 20 = 60 ms and 100 + 19 + 1 = 120 bytes. Divided by 3 they
  // give the expected averages of 20 ms, or 0.02 s, and 40 bytes.
  h.Stats->Record(200, std::chrono::milliseconds(30), 100);
  h.Stats->Record(404, std::chrono::milliseconds(10), 19);
  h.Stats->Record(200, std::chrono::milliseconds(20), 1);
  auto router = Routes(h);
  auto w = Serve(*router, "GET", "/health");
  nlohmann::json body = nlohmann::json::parse(w.Body);
  EXPECT_EQ(body["total_status_code_count"], nlohmann::json::parse(R"({"200":2,"404":1})"));
  EXPECT_EQ(body["total_count"], 3);
  EXPECT_EQ(body["total_response_size"], 120);
  EXPECT_EQ(body["average_response_size"], 40);
  EXPECT_EQ(body["total_response_time"], "60ms");
  EXPECT_EQ(body["average_response_time"], "20ms");
  EXPECT_DOUBLE_EQ(body["average_response_time_sec"].get<double>(), 0.02);
  // The recorder's key comes last.
  EXPECT_TRUE(w.Body.ends_with(R"("average_metrics_timers":{},"recent_errors":[]})")) << w.Body;
}

TEST(EngineAPI, StatsMiddlewareCountsStatusAndBodySize) {
  // The collector is put in front of a handler as a middleware, so the count comes from a real
  // response: status 503 and the 4 bytes of "abcd".
  auto stats = NewStats();
  http::HandlerPtr final =
      http::HandlerFunc::New([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
        w.WriteHeader(503);
        (void)co_await w.Write("abcd");
      });
  auto chain = middlewares::NewChain({stats}, final);
  http::Recorder w;
  http::Request r = httptest::NewRequest("GET", "http://localhost/");
  asynctest::Run(chain->ServeHTTP(w, r));
  nlohmann::json body = nlohmann::json::parse(stats->DataJSON());
  EXPECT_EQ(body["total_status_code_count"], nlohmann::json::parse(R"({"503":1})"));
  EXPECT_EQ(body["total_response_size"], 4);
}

TEST(EngineAPI, DebugVarsOnlyWithDebug) {
  // Debug is off by default, and then neither the variables nor the profile routes exist: they
  // answer 404, not a refusal.
  auto without = Routes(Handler{});
  EXPECT_EQ(Serve(*without, "GET", "/debug/vars").Code, 404);
  Handler h;
  h.Debug = true;
  auto router = Routes(h);
  auto w = Serve(*router, "GET", "/debug/vars");
  ASSERT_EQ(w.Code, 200);
  EXPECT_EQ(w.HeaderMap.Get("Content-Type"), "application/json; charset=utf-8");
  // The start and end are compared as text, since parsing would accept any layout and any order of
  // keys.
  EXPECT_TRUE(w.Body.starts_with("{\n\"Goroutines\": ")) << w.Body;
  EXPECT_TRUE(w.Body.ends_with("\n}\n")) << w.Body;
  nlohmann::json vars = nlohmann::json::parse(w.Body);
  EXPECT_GE(vars["Goroutines"].get<int>(), 1);
  EXPECT_TRUE(vars["cmdline"].is_array());
  EXPECT_TRUE(vars["memstats"].is_object());
  EXPECT_EQ(Serve(*router, "GET", "/debug/pprof/").Code, 200);
  EXPECT_EQ(Serve(*router, "GET", "/debug/pprof/trace").Code, 501);
  EXPECT_EQ(Serve(*router, "GET", "/debug/pprof/heap").Code, 501);
  EXPECT_EQ(Serve(*without, "GET", "/debug/pprof/").Code, 404);
}

TEST(EngineAPI, CommandLineSecretsAreMasked) {
  struct Case {
    std::vector<std::string> in, want;
  };
  // A value joined by "=" is masked behind its flag, and a value in the next argument is replaced
  // whole. "--tokens" only begins like a secret flag and keeps its value. A "--token" at the very
  // end has nothing after it to mask and must not add an argument.
  const Case cases[] = {
      {{"quorvessa", "start-data-node", "--token=SWMTKN-1-secret", "--advertise=1.2.3.4"},
       {"quorvessa", "start-data-node", "--token=" + kMask, "--advertise=1.2.3.4"}},
      {{"q", "-token", "secret", "--kubernetes.bearer", "b", "-privatekey=k", "--tokens=x"},
       {"q", "-token", kMask, "--kubernetes.bearer", kMask, "-privatekey=" + kMask, "--tokens=x"}},
      {{"q", "--token"}, {"q", "--token"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskedCommandLine(c.in), c.want);
  }
}

TEST(EngineAPI, VersionRoute) {
  auto router = Routes(Handler{});
  auto w = Serve(*router, "GET", "/api/version");
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.Body, R"({"Version":"dev","Codename":"talvrin"})");
}

TEST(EngineAPI, DashboardRoutes) {
  Handler h;
  h.Dashboard = true;
  // Without assets nothing is added.
  EXPECT_EQ(Serve(*Routes(h), "GET", "/").Code, 404);

  std::string seen;
  // Stands in for the file server and notes the path it is given. `seen` is declared before the
  // router and so outlives every request that writes to it.
  h.DashboardAssets = http::HandlerFunc::New(
      [&seen](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
        seen = r.URL().Path;
        (void)co_await w.Write("asset");
      });
  auto router = Routes(h);
  struct Case {
    std::string path, prefix, location;
  };
  // A usable prefix such as "/ops" goes in front of the target. A lone "/" is too short to count,
  // and a second "/" or "\" would make a browser read what follows as a host, so such values are
  // ignored like a full URL. "/dashboard/status" redirects without the prefix even when a usable
  // one is sent.
  const Case cases[] = {
      {"/", "", "/dashboard/"},
      {"/", "/ops", "/ops/dashboard/"},
      {"/", "/", "/dashboard/"},
      {"/", "//evil.example", "/dashboard/"},
      {"/", "/\\evil.example", "/dashboard/"},
      {"/", "http://evil.example", "/dashboard/"},
      {"/dashboard/status", "/ops", "/dashboard/"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty prefix stands for a request without the header, not for a header with an empty
    // value.
    if (!c.prefix.empty()) {
      headers.emplace_back("X-Forwarded-Prefix", c.prefix);
    }
    auto w = Serve(*router, "GET", c.path, headers);
    EXPECT_EQ(w.Code, 302) << c.path << " " << c.prefix;
    EXPECT_EQ(w.HeaderMap.Get("Location"), c.location) << c.path << " " << c.prefix;
  }
  auto w = Serve(*router, "GET", "/dashboard/assets/app.js");
  EXPECT_EQ(w.Body, "asset");
  // The assets handler sees the path with "/dashboard/" removed, leading slash included.
  EXPECT_EQ(seen, "assets/app.js");
}

TEST(TimeText, LocalTimeWithZoneAndMonotonicReading) {
  const char* saved = std::getenv("TZ");
  // The text is copied at once because setenv may invalidate what getenv returned. After this
  // `saved` is only compared with null.
  std::string old = saved != nullptr ? saved : "";
  setenv("TZ", "UTC", 1);
  // The C library reads TZ again on this call, so each change of the variable is followed by one.
  tzset();
  const auto now = std::chrono::steady_clock::now();
  // The three times differ in their fraction: half a second must print as ".5" without trailing
  // zeros, a whole second without any fraction, and the third with all nine digits.
  std::string a = TimeText(base::UnixTime(1572859198, 500000000), now);
  std::string b = TimeText(base::UnixTime(1572859198), now);
  setenv("TZ", "America/New_York", 1);
  tzset();
  std::string c = TimeText(base::UnixTime(1572859198, 123456789), now);
  // The zone is put back before the checks, so the tests that follow run under the original one. A
  // variable that was unset is removed again, as an empty TZ is not the same as none.
  if (saved != nullptr) {
    setenv("TZ", old.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // The comparison stops at "m=+", because the reading behind it changes from run to run. Only its
  // shape is checked, at the end: the last dot and nine digits make 10 characters.
  EXPECT_TRUE(a.starts_with("2019-11-04 09:19:58.5 +0000 UTC m=+")) << a;
  EXPECT_TRUE(b.starts_with("2019-11-04 09:19:58 +0000 UTC m=+")) << b;
  // The same second as above, shown five hours earlier: in early November New York is already on
  // standard time.
  EXPECT_TRUE(c.starts_with("2019-11-04 04:19:58.123456789 -0500 EST m=+")) << c;
  // Nine decimals after the seconds of the monotonic reading.
  EXPECT_EQ(a.size() - a.rfind('.'), 10u) << a;
}

}  // namespace
}  // namespace korvane::api
