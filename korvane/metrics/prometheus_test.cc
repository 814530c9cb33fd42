/*
 * Checks the Prometheus back-end inside the process by registering it, recording through the
 * registry's handles and comparing the text gathered from the default Prometheus registry. The
 * collector, its series and the configuration snapshot are process-wide, so the fixture resets
 * them around its tests. A scrape changes state: a series outside the configuration is reported
 * once and is gone from the next scrape. The order and number of scrapes in a test are therefore
 * part of what it checks.
 */
#include "korvane/metrics/prometheus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mux/mux.h"
#include "platform/clients/prometheus/prometheus.h"
#include "platform/clients/prometheus/text.h"
#include "platform/http/proxy/recorder.h"
#include "test/asynctest/asynctest.h"
#include "test/prometheus/prometheus.h"
#include "test/tlsfixture/log_capture.h"

namespace korvane::metrics {
namespace {

namespace prom = clients::prometheus;
using ::testing::HasSubstr;
using ::testing::Not;

// Gathers the default registry, as a request to the route would, and so counts as a scrape:
// outdated series are dropped after it. A test that makes several checks on one state has to keep
// the returned string instead of calling this again.
std::string Scrape() {
  std::string out;
  prom::WriteText(prom::DefaultRegistry().Gather(), out);
  return out;
}

// One provider's configuration: frontends on the given entry points, backends with servers.
types::Configurations Config(std::vector<std::string> entryPoints,
                             std::map<std::string, std::vector<std::string>> backends) {
  types::Configuration c;
  types::Frontend f;
  f.EntryPoints = reflect::List<std::string>(std::move(entryPoints));
  c.Frontends["frontend"] = f;
  for (const auto& [name, urls] : backends) {
    types::Backend b;
    // Servers are keyed by position, server0, server1 and so on, so two equal URLs in one list
    // stay two entries. The series carry the URL and not this key.
    for (size_t i = 0; i < urls.size(); i++) {
      b.Servers["server" + std::to_string(i)] = types::Server{urls[i], 1};
    }
    c.Backends[name] = b;
  }
  types::Configurations all;
  // Everything sits under one provider key. Since an update replaces the snapshot, a test's latest
  // Config call alone decides what is current.
  all["provider"] = c;
  return all;
}

// Resets on both sides of a test: before it, because a test outside this fixture may have left the
// collector registered in the same process, and after it, so that no series or snapshot reaches
// the next one.
class PrometheusTest : public ::testing::Test {
 protected:
  void SetUp() override { resetPrometheusState(); }
  void TearDown() override { resetPrometheusState(); }
};

// Compares the whole exposition twice, so a change to a family name, help text, label order or
// number format shows up here. The custom bounds 0.5 and 2 keep the histograms down to three
// bucket lines, the third being +Inf.
TEST_F(PrometheusTest, ExposesTheTwelveFamiliesWithTheirNamesHelpAndLabels) {
  types::Prometheus settings;
  settings.Buckets = types::Buckets(std::vector<double>{0.5, 2});
  auto reg = RegisterPrometheus(settings);
  ASSERT_NE(reg, nullptr);
  EXPECT_TRUE(reg->IsEnabled());
  // Before anything is recorded, just the four config families appear, with value 0. They have no
  // labels, so their single series can exist from the start; the other eight have no series until
  // label values are bound, and a family without series prints no HELP or TYPE line either.
  EXPECT_EQ(Scrape(),
            "# HELP korvane_config_last_reload_failure Last config reload failure\n"
            "# TYPE korvane_config_last_reload_failure gauge\n"
            "korvane_config_last_reload_failure 0\n"
            "# HELP korvane_config_last_reload_success Last config reload success\n"
            "# TYPE korvane_config_last_reload_success gauge\n"
            "korvane_config_last_reload_success 0\n"
            "# HELP korvane_config_reloads_failure_total Config failure reloads\n"
            "# TYPE korvane_config_reloads_failure_total counter\n"
            "korvane_config_reloads_failure_total 0\n"
            "# HELP korvane_config_reloads_total Config reloads\n"
            "# TYPE korvane_config_reloads_total counter\n"
            "korvane_config_reloads_total 0\n");

  OnConfigurationUpdate(Config({"http"}, {{"web", {"http://10.0.0.1:80"}}}));
  reg->ConfigReloadsCounter()->Add(1);
  // A value this large is printed in exponent form, so the text below has 1.7e+09 and not the ten
  // digits.
  reg->LastConfigReloadSuccessGauge()->Set(1700000000);
  // Label pairs are a flat list in which names and values alternate. An entry left out would turn
  // the following values into names.
  const std::initializer_list<std::string_view> ep = {"method", "GET",        "protocol",
                                                      "http",   "entrypoint", "http"};
  const std::initializer_list<std::string_view> be = {"method", "GET",     "protocol",
                                                      "http",   "backend", "web"};
  reg->EntrypointOpenConnsGauge()->With(ep)->Add(1);
  // The code label is bound by a second With, yet it comes first in the expected lines: the output
  // follows the label order of the family, not the order of binding.
  reg->EntrypointReqsCounter()->With(ep)->With({"code", "200"})->Add(1);
  // Buckets are cumulative. 0.25 is below both bounds, so the 0.5, 2 and +Inf buckets all show 1,
  // with a sum of 0.25 and a count of 1.
  reg->EntrypointReqDurationHistogram()->With(ep)->With({"code", "200"})->Observe(0.25);
  reg->BackendOpenConnsGauge()->With(be)->Add(1);
  reg->BackendReqsCounter()->With(be)->With({"code", "502"})->Add(1);
  // 3 lies above the highest bound of 2, so the 0.5 and 2 buckets stay at 0 and +Inf alone counts
  // it.
  reg->BackendReqDurationHistogram()->With(be)->With({"code", "502"})->Observe(3);
  reg->BackendRetriesCounter()->With({"backend", "web"})->Add(1);
  reg->BackendServerUpGauge()->With({"backend", "web", "url", "http://10.0.0.1:80"})->Set(1);

  std::string text = Scrape();
  EXPECT_EQ(text,
            "# HELP korvane_backend_open_connections How many open connections exist on a "
            "backend, partitioned by method and protocol.\n"
            "# TYPE korvane_backend_open_connections gauge\n"
            "korvane_backend_open_connections{method=\"GET\",protocol=\"http\",backend=\"web\"} 1\n"
            "# HELP korvane_backend_request_duration_seconds How long it took to process the "
            "request on a backend, partitioned by status code, protocol, and method.\n"
            "# TYPE korvane_backend_request_duration_seconds histogram\n"
            "korvane_backend_request_duration_seconds_bucket{code=\"502\",method=\"GET\","
            "protocol=\"http\",backend=\"web\",le=\"0.5\"} 0\n"
            "korvane_backend_request_duration_seconds_bucket{code=\"502\",method=\"GET\","
            "protocol=\"http\",backend=\"web\",le=\"2\"} 0\n"
            "korvane_backend_request_duration_seconds_bucket{code=\"502\",method=\"GET\","
            "protocol=\"http\",backend=\"web\",le=\"+Inf\"} 1\n"
            "korvane_backend_request_duration_seconds_sum{code=\"502\",method=\"GET\","
            "protocol=\"http\",backend=\"web\"} 3\n"
            "korvane_backend_request_duration_seconds_count{code=\"502\",method=\"GET\","
            "protocol=\"http\",backend=\"web\"} 1\n"
            "# HELP korvane_backend_requests_total How many HTTP requests processed on a "
            "backend, partitioned by status code, protocol, and method.\n"
            "# TYPE korvane_backend_requests_total counter\n"
            "korvane_backend_requests_total{code=\"502\",method=\"GET\",protocol=\"http\","
            "backend=\"web\"} 1\n"
            "# HELP korvane_backend_retries_total How many request retries happened on a "
            "backend.\n"
            "# TYPE korvane_backend_retries_total counter\n"
            "korvane_backend_retries_total{backend=\"web\"} 1\n"
            "# HELP korvane_backend_server_up Backend server is up, described by gauge value of "
            "0 or 1.\n"
            "# TYPE korvane_backend_server_up gauge\n"
            "korvane_backend_server_up{backend=\"web\",url=\"http://10.0.0.1:80\"} 1\n"
            "# HELP korvane_config_last_reload_failure Last config reload failure\n"
            "# TYPE korvane_config_last_reload_failure gauge\n"
            "korvane_config_last_reload_failure 0\n"
            "# HELP korvane_config_last_reload_success Last config reload success\n"
            "# TYPE korvane_config_last_reload_success gauge\n"
            "korvane_config_last_reload_success 1.7e+09\n"
            "# HELP korvane_config_reloads_failure_total Config failure reloads\n"
            "# TYPE korvane_config_reloads_failure_total counter\n"
            "korvane_config_reloads_failure_total 0\n"
            "# HELP korvane_config_reloads_total Config reloads\n"
            "# TYPE korvane_config_reloads_total counter\n"
            "korvane_config_reloads_total 1\n"
            "# HELP korvane_entrypoint_open_connections How many open connections exist on an "
            "entrypoint, partitioned by method and protocol.\n"
            "# TYPE korvane_entrypoint_open_connections gauge\n"
            "korvane_entrypoint_open_connections{method=\"GET\",protocol=\"http\","
            "entrypoint=\"http\"} 1\n"
            "# HELP korvane_entrypoint_request_duration_seconds How long it took to process the "
            "request on an entrypoint, partitioned by status code, protocol, and method.\n"
            "# TYPE korvane_entrypoint_request_duration_seconds histogram\n"
            "korvane_entrypoint_request_duration_seconds_bucket{code=\"200\",method=\"GET\","
            "protocol=\"http\",entrypoint=\"http\",le=\"0.5\"} 1\n"
            "korvane_entrypoint_request_duration_seconds_bucket{code=\"200\",method=\"GET\","
            "protocol=\"http\",entrypoint=\"http\",le=\"2\"} 1\n"
            "korvane_entrypoint_request_duration_seconds_bucket{code=\"200\",method=\"GET\","
            "protocol=\"http\",entrypoint=\"http\",le=\"+Inf\"} 1\n"
            "korvane_entrypoint_request_duration_seconds_sum{code=\"200\",method=\"GET\","
            "protocol=\"http\",entrypoint=\"http\"} 0.25\n"
            "korvane_entrypoint_request_duration_seconds_count{code=\"200\",method=\"GET\","
            "protocol=\"http\",entrypoint=\"http\"} 1\n"
            "# HELP korvane_entrypoint_requests_total How many HTTP requests processed on an "
            "entrypoint, partitioned by status code, protocol, and method.\n"
            "# TYPE korvane_entrypoint_requests_total counter\n"
            "korvane_entrypoint_requests_total{code=\"200\",method=\"GET\",protocol=\"http\","
            "entrypoint=\"http\"} 1\n");
  // Passes the same text to the metrics checker. A failed result means that the check could not be
  // made, while a non-empty report holds the checker's remarks, so the two are asserted
  // separately.
  auto report = test::prometheus::CheckMetrics(text);
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_EQ(*report, "");
}

// The snapshot lists the entry point http but not https. Both series get a value, and the https
// one must appear in one scrape, so that its last value is still collected, and be missing from
// the next.
TEST_F(PrometheusTest, DropsSeriesOfEntryPointsThatLeftTheConfigurationAfterOneScrape) {
  auto reg = RegisterPrometheus({});
  OnConfigurationUpdate(Config({"http"}, {}));
  auto requests = [&](std::string_view ep) {
    return reg->EntrypointReqsCounter()->With(
        {"code", "200", "method", "GET", "protocol", "http", "entrypoint", ep});
  };
  requests("http")->Add(1);
  // The handle is kept in a variable because the last step records through it after its series has
  // been dropped.
  auto https = requests("https");
  https->Add(2);
  // Ends just before the value, so the same prefix serves to look for 2, for no series at all, and
  // for 1.
  const std::string httpsLine =
      "korvane_entrypoint_requests_total{code=\"200\",method=\"GET\",protocol=\"http\","
      "entrypoint=\"https\"} ";
  EXPECT_THAT(Scrape(), HasSubstr(httpsLine + "2\n"));
  std::string second = Scrape();
  EXPECT_THAT(second, Not(HasSubstr(httpsLine)));
  EXPECT_THAT(second, HasSubstr("entrypoint=\"http\"} 1\n"));
  // The handle bound before the series was dropped starts it again from zero.
  https->Add(1);
  // The value is 1 and not 2 + 1 = 3, because dropping the series discarded its count. The entry
  // point is still not configured, yet the new series is again reported once.
  EXPECT_THAT(Scrape(), HasSubstr(httpsLine + "1\n"));
}

TEST_F(PrometheusTest, DropsServerSeriesOfUnknownBackendsAndURLs) {
  auto reg = RegisterPrometheus({});
  OnConfigurationUpdate(Config({"http"}, {{"web", {"http://a:80"}}}));
  auto up = reg->BackendServerUpGauge();
  up->With({"backend", "web", "url", "http://a:80"})->Set(1);
  up->With({"backend", "web", "url", "http://b:80"})->Set(1);
  // Setting a gauge to 0 still creates its series, so this one is present in the first scrape and
  // can be seen to leave.
  up->With({"backend", "gone", "url", "http://a:80"})->Set(0);
  std::string first = Scrape();
  EXPECT_THAT(first, HasSubstr("url=\"http://b:80\"} 1"));
  EXPECT_THAT(first, HasSubstr("backend=\"gone\""));
  std::string second = Scrape();
  EXPECT_THAT(second,
              HasSubstr("korvane_backend_server_up{backend=\"web\",url=\"http://a:80\"} 1"));
  EXPECT_THAT(second, Not(HasSubstr("http://b:80")));
  EXPECT_THAT(second, Not(HasSubstr("backend=\"gone\"")));
}

// With the snapshot still empty, no entry point or backend is known, so series labelled with
// either are outdated from the moment they are recorded. The reload counter has no label that
// could tie it to the configuration and stays.
TEST_F(PrometheusTest, BeforeTheFirstConfigurationEverySeriesWithALabelGoesAfterEachScrape) {
  auto reg = RegisterPrometheus({});
  reg->BackendRetriesCounter()->With({"backend", "web"})->Add(1);
  reg->EntrypointOpenConnsGauge()
      ->With({"method", "GET", "protocol", "http", "entrypoint", "x"})
      ->Set(1);
  reg->ConfigReloadsCounter()->Add(1);
  std::string first = Scrape();
  EXPECT_THAT(first, HasSubstr("korvane_backend_retries_total{backend=\"web\"} 1"));
  EXPECT_THAT(first, HasSubstr("korvane_entrypoint_open_connections{"));
  std::string second = Scrape();
  // Looks for the bare family name, which also occurs in the HELP and TYPE lines, so the family
  // must vanish from the text along with its last series.
  EXPECT_THAT(second, Not(HasSubstr("korvane_backend_retries_total")));
  EXPECT_THAT(second, Not(HasSubstr("korvane_entrypoint_open_connections")));
  EXPECT_THAT(second, HasSubstr("korvane_config_reloads_total 1\n"));
}

// Works on a pure function that reads no collector state, so it needs no fixture and no reset.
TEST(buildMetricID, SortsNamesAndValuesTogether) {
  struct Case {
    std::string family;
    std::vector<std::pair<std::string, std::string>> labels;
    std::string want;
  };
  // In the second case the four strings backend, b, url and u sort to b, backend, u, url, since a
  // prefix comes before the longer word; a value may thus precede its own name. With no labels,
  // nothing follows the colon.
  const Case cases[] = {
      {"korvane_backend_retries_total",
       {{"backend", "web"}},
       "korvane_backend_retries_total:backend|web"},
      {"korvane_backend_server_up",
       {{"backend", "b"}, {"url", "u"}},
       "korvane_backend_server_up:b|backend|u|url"},
      {"korvane_config_reloads_total", {}, "korvane_config_reloads_total:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildMetricID(c.family, c.labels), c.want);
  }
}

// A second registration must still return a usable registry and merely log at debug level. A real
// conflict in the Prometheus registry must return null and log an error.
TEST_F(PrometheusTest, RegistersTheCollectorOnceAndReportsOtherFailures) {
  auto& logs = test::tlsfixture::LogCapture::Start();
  ASSERT_NE(RegisterPrometheus({}), nullptr);
  EXPECT_FALSE(logs.Has("already registered"));
  ASSERT_NE(RegisterPrometheus({}), nullptr);
  EXPECT_TRUE(logs.Has("debug: Prometheus collector already registered."));

  // Takes the back-end's collector out of the registry. Otherwise its names would still be taken,
  // and registering the clashing collector below would be the call that fails.
  resetPrometheusState();
  // Describes a family with the name of the reload counter but another help text, which the
  // registry refuses to hold side by side. Descriptors are enough for the conflict, so Collect
  // emits nothing.
  class Clash final : public prom::Collector {
    void Describe(std::vector<prom::Desc>& out) const override {
      out.push_back(
          {"korvane_config_reloads_total", "something else", prom::MetricType::kCounter, {}});
    }
    void Collect(prom::MetricSink&) override {}
  };
  auto clash = std::make_shared<Clash>();
  ASSERT_TRUE(prom::DefaultRegistry().Register(clash));
  EXPECT_EQ(RegisterPrometheus({}), nullptr);
  EXPECT_TRUE(logs.Has(
      "error: Unable to register Korvane to Prometheus: a previously registered descriptor with "
      "the same fully-qualified name as korvane_config_reloads_total has different label names "
      "or a different help string"));
  // The fixture's reset covers the back-end's own state and not this collector. If it stayed in
  // the default registry, RegisterPrometheus would return null in the tests that follow.
  prom::DefaultRegistry().Unregister(clash.get());
}

// Sends the same path with two methods through a real router, so the route's method restriction is
// tested along with the handler.
TEST_F(PrometheusTest, RouteAnswersGetOnMetricsOnly) {
  ASSERT_NE(RegisterPrometheus({}), nullptr);
  auto router = mux::NewRouter();
  PrometheusHandler().AddRoutes(*router);
  for (std::string method : {"GET", "POST"}) {
    http::Recorder w;
    http::Request req;
    req.SetMethod(method);
    req.SetURL(*http::ParseRequestURI("/metrics"));
    asynctest::Run(router->ServeHTTP(w, req));
    if (method == "GET") {
      EXPECT_EQ(w.Code, 200);
      EXPECT_EQ(w.HeaderMap.Get("Content-Type"), prom::kTextContentType);
      // The reload counter can be looked for without recording anything, because label-less
      // families are exposed with 0 right after registration.
      EXPECT_THAT(w.Body, HasSubstr("korvane_config_reloads_total 0\n"));
    } else {
      // The exact status for a refused method is left open; what counts is that it is not 200 and
      // that no metrics are in the body.
      EXPECT_NE(w.Code, 200);
      EXPECT_THAT(w.Body, Not(HasSubstr("korvane_config_reloads_total")));
    }
  }
}

}  // namespace
}  // namespace korvane::metrics
