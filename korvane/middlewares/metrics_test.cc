/*
 * Tests the request metrics recorder and the retry listener, mostly against fake instruments that
 * write into a shared Series map under a readable key, and once against the real Prometheus
 * back-end. To look at requests in progress, handlers are parked on a Gate timer and an io_context
 * is polled by hand, so each count is read at a known point. Keys list labels in the order they
 * were bound: method, protocol, the entry point or backend, then the code.
 */
#include "korvane/middlewares/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>

#include "korvane/metrics/prometheus.h"
#include "platform/base/fmt.h"
#include "platform/clients/prometheus/prometheus.h"
#include "platform/clients/prometheus/text.h"
#include "platform/http/proxy/recorder.h"
#include "test/asynctest/asynctest.h"
#include "test/tlsfixture/log_capture.h"

namespace korvane::middlewares {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// A registry whose series are kept by "metric{label=value,...}" with their values.
struct Series {
  // Guards both maps; the fake instruments take it for each write.
  std::mutex mu;
  std::map<std::string, double> values;
  std::map<std::string, std::vector<double>> observed;
  void Add(const std::string& key, double d) {
    std::lock_guard lock(mu);
    // A key not seen before starts at zero.
    values[key] += d;
  }
  double Get(const std::string& key) {
    std::lock_guard lock(mu);
    // Reading an unknown key returns 0 but also stores it, which matters to a test that compares
    // the whole map.
    return values[key];
  }
};

struct Bound {
  std::shared_ptr<Series> series;
  std::string name;
  // Flat list of name, value, name, value, as LabelPairs passes them.
  std::vector<std::string> labels;
  // Works on a copy, so the parent handle keeps its own labels and can be bound again; both still
  // write to the same Series.
  Bound Bind(metrics::LabelPairs p) const {
    Bound b = *this;
    b.labels.insert(b.labels.end(), p.begin(), p.end());
    return b;
  }
  // For the name "open" and the labels method, GET, protocol, http this gives
  // "open{method=GET,protocol=http}". Labels are not sorted, so binding them in another order
  // makes another key.
  std::string Key() const {
    std::string k = name + "{";
    for (size_t i = 0; i + 1 < labels.size(); i += 2) {
      k += (i ? "," : "") + labels[i] + "=" + labels[i + 1];
    }
    return k + "}";
  }
};

struct testCounter final : metrics::Counter, Bound {
  explicit testCounter(Bound b) : Bound(std::move(b)) {}
  std::shared_ptr<metrics::Counter> With(metrics::LabelPairs p) const override {
    return std::make_shared<testCounter>(Bind(p));
  }
  void Add(double d) override { series->Add(Key(), d); }
};
struct testGauge final : metrics::Gauge, Bound {
  explicit testGauge(Bound b) : Bound(std::move(b)) {}
  std::shared_ptr<metrics::Gauge> With(metrics::LabelPairs p) const override {
    return std::make_shared<testGauge>(Bind(p));
  }
  // Overwrites the value instead of adding to it, which is what the recorder relies on when it
  // sets the gauge from its own count.
  void Set(double v) override {
    std::lock_guard lock(series->mu);
    series->values[Key()] = v;
  }
  void Add(double d) override { series->Add(Key(), d); }
};
struct testHistogram final : metrics::Histogram, Bound {
  explicit testHistogram(Bound b) : Bound(std::move(b)) {}
  std::shared_ptr<metrics::Histogram> With(metrics::LabelPairs p) const override {
    return std::make_shared<testHistogram>(Bind(p));
  }
  void Observe(double v) override {
    std::lock_guard lock(series->mu);
    // Keeps each observation, so a test can check how many there were.
    series->observed[Key()].push_back(v);
  }
};

std::shared_ptr<metrics::standardRegistry> TestRegistry(std::shared_ptr<Series> s) {
  auto reg = std::make_shared<metrics::standardRegistry>();
  reg->enabled = true;
  reg->entrypointReqsCounter = std::make_shared<testCounter>(Bound{s, "requests", {}});
  reg->entrypointReqDurationHistogram = std::make_shared<testHistogram>(Bound{s, "duration", {}});
  reg->entrypointOpenConnsGauge = std::make_shared<testGauge>(Bound{s, "open", {}});
  // Backend metrics share the entry point's instruments; the keys still differ by their "backend"
  // or "entrypoint" label.
  reg->backendReqsCounter = reg->entrypointReqsCounter;
  reg->backendReqDurationHistogram = reg->entrypointReqDurationHistogram;
  reg->backendOpenConnsGauge = reg->entrypointOpenConnsGauge;
  reg->backendRetriesCounter = std::make_shared<testCounter>(Bound{s, "retries", {}});
  return reg;
}

http::Request Req(std::string method, std::vector<std::pair<std::string, std::string>> headers) {
  http::Request r;
  r.SetMethod(method);
  for (const auto& [k, v] : headers) {
    // Adds instead of setting, because one case needs two separate Connection lines.
    r.Header.Add(k, v);
  }
  return r;
}

TEST(getRequestProtocol, ReadsTheFirstLineOfConnectionUpgradeAndAccept) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  // In the third row the first Connection line holds just "keep-alive", and the Upgrade on the
  // second line is not read. "text/event-stream-x" fails because a whole part must match. In the
  // last row h2c is no websocket, so the check falls through to Accept, where spaces and case are
  // ignored.
  const Case cases[] = {
      {{{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "WebSocket"}}, "websocket"},
      {{{"Connection", "Upgrade"}}, "http"},
      {{{"Connection", "keep-alive"}, {"Connection", "Upgrade"}, {"Upgrade", "websocket"}}, "http"},
      {{{"Accept", "text/html, text/event-stream"}}, "sse"},
      {{{"Accept", "text/event-stream-x"}}, "http"},
      {{{"Connection", "upgrade"}, {"Upgrade", "h2c"}, {"Accept", " TEXT/EVENT-STREAM "}}, "sse"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getRequestProtocol(Req("GET", c.headers)), c.want);
  }
}

TEST(getMethod, KeepsTheStandardMethodsAndFoldsTheRest) {
  auto& logs = test::tlsfixture::LogCapture::Start();
  // Methods are compared with their case, so "get" is OTHER; the byte 0xff cannot occur in valid
  // UTF-8.
  const std::pair<std::string, std::string> cases[] = {
      {"GET", "GET"},   {"PATCH", "PATCH"},    {"CONNECT", "CONNECT"},
      {"get", "OTHER"}, {"PROPFIND", "OTHER"}, {"\xff\xfeX", "NON_UTF8_HTTP_METHOD"},
  };
  for (const auto& [method, want] : cases) {
    EXPECT_EQ(getMethod(Req(method, {})), want) << method;
  }
  // Exactly one line: methods folded into OTHER give no warning.
  EXPECT_THAT(logs.Lines(), ElementsAre("warning: Invalid HTTP method encoding: \xff\xfeX"));
}

// A next handler that answers what the test says once the test lets it go.
struct Gate {
  // The hour is not meant to run out; a test opens the gate by cancelling the timer.
  explicit Gate(boost::asio::io_context& io) : timer(io, std::chrono::hours(1)) {}
  boost::asio::steady_timer timer;
  http::Task<void> Wait() {
    // With as_tuple the cancellation comes back as an error code instead of an exception, so the
    // waiting handler simply goes on.
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)ec;
  }
};

class Final final : public http::Handler {
 public:
  explicit Final(std::function<http::Task<void>(http::ResponseWriter&)> fn) : fn_(std::move(fn)) {}
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request&) override { return fn_(w); }

 private:
  // A lambda coroutine reads its captures from the closure stored here, so this object must
  // outlive the tasks it returned.
  std::function<http::Task<void>(http::ResponseWriter&)> fn_;
};

TEST(metricsMiddleware, CountsTimesAndTracksRequestsInProgressPerLabelSet) {
  boost::asio::io_context io;
  auto series = std::make_shared<Series>();
  auto mw = NewEntryPointMetricsMiddleware(*TestRegistry(series), "web");
  Gate gate(io);
  Final next([&](http::ResponseWriter& w) -> http::Task<void> {
    co_await gate.Wait();
    co_await w.Write("body without a header");  // counts as 200
  });
  // Held by pointer, so a recorder stays in place when the vector grows while a request still
  // refers to it.
  std::vector<std::unique_ptr<http::Recorder>> writers;
  std::vector<http::Request> requests;
  auto start = [&](std::string method) {
    writers.push_back(std::make_unique<http::Recorder>());
    requests.push_back(Req(method, {}));
    boost::asio::co_spawn(io, mw->ServeHTTP(*writers.back(), requests.back(), next),
                          boost::asio::detached);
    // Runs the request until it waits at the gate; by then it has been counted in the gauge.
    io.poll();
  };
  // The suspended coroutines hold references into this vector; without the reserve, a later
  // push_back could move the requests from under them.
  requests.reserve(4);
  const std::string get = "open{method=GET,protocol=http,entrypoint=web}";
  const std::string post = "open{method=POST,protocol=http,entrypoint=web}";
  start("POST");
  start("GET");
  EXPECT_EQ(series->Get(get), 1);  // the POST in progress counts in its own series only
  start("GET");
  EXPECT_EQ(series->Get(get), 2);
  EXPECT_EQ(series->Get(post), 1);
  // Wakes all three waiting requests at once; io.run() then returns when they have finished.
  gate.timer.cancel();
  io.run();
  EXPECT_EQ(series->Get(get), 0);
  EXPECT_EQ(series->Get(post), 0);
  EXPECT_EQ(series->Get("requests{method=GET,protocol=http,entrypoint=web,code=200}"), 2);
  EXPECT_EQ(series->Get("requests{method=POST,protocol=http,entrypoint=web,code=200}"), 1);
  auto& observed = series->observed["duration{method=GET,protocol=http,entrypoint=web,code=200}"];
  ASSERT_EQ(observed.size(), 2u);
  EXPECT_GE(observed[0], 0.0);
}

TEST(metricsMiddleware, LabelsTheCodeTheHandlerWroteLastAndCountsEveryCode) {
  auto series = std::make_shared<Series>();
  auto mw = NewBackendMetricsMiddleware(*TestRegistry(series), "b");
  // More distinct codes than the recorder caches: every one is still counted.
  for (int code = 400; code < 440; code++) {
    Final next([code](http::ResponseWriter& w) -> http::Task<void> {
      w.WriteHeader(code);
      co_return;
    });
    http::Recorder w;
    http::Request r = Req("GET", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}});
    asynctest::Run(mw->ServeHTTP(w, r, next));
  }
  for (int code : {400, 417, 439}) {
    EXPECT_EQ(series->Get(
                  base::Sprintf("requests{method=GET,protocol=websocket,backend=b,code=%d}", code)),
              1);
  }
}

TEST(metricsMiddleware, APanicBringsTheGaugeDownAndIsNeitherCountedNorTimed) {
  auto series = std::make_shared<Series>();
  auto mw = NewEntryPointMetricsMiddleware(*TestRegistry(series), "web");
  Final next([](http::ResponseWriter&) -> http::Task<void> {
    throw std::runtime_error("boom");
    // Not reached, but it makes the lambda a coroutine, so the exception travels in the task and
    // surfaces where the recorder awaits it.
    co_return;
  });
  http::Recorder w;
  http::Request r = Req("GET", {});
  EXPECT_THROW(asynctest::Run(mw->ServeHTTP(w, r, next)), std::runtime_error);
  // The exception skips the counter and histogram lines after the await, while the destructor of
  // the recorder's local guard still lowers the gauge.
  EXPECT_EQ(series->Get("open{method=GET,protocol=http,entrypoint=web}"), 0);
  // Taken only after Get above, which locks the same non-recursive mutex.
  std::lock_guard lock(series->mu);
  EXPECT_THAT(series->values,
              ElementsAre(Pair("open{method=GET,protocol=http,entrypoint=web}", 0)));
  EXPECT_TRUE(series->observed.empty());
}

// The Prometheus back-end forgets the series of an entry point that left the configuration at
// the next scrape and stores it again when it is next written. Requests in progress meanwhile
// must still be counted right: never below zero, never off by the ones that began before.
TEST(metricsMiddleware, RequestsInProgressSurviveADroppedPrometheusSeries) {
  // The Prometheus state is global, so it is cleared here and again at the end.
  metrics::resetPrometheusState();
  auto reg = metrics::RegisterPrometheus({});
  ASSERT_TRUE(reg);
  auto scrape = [] {
    std::string out;
    clients::prometheus::WriteText(clients::prometheus::DefaultRegistry().Gather(), out);
    return out;
  };
  // Publishes a configuration whose one frontend uses the given entry points; an entry point left
  // out of it loses its series.
  auto configured = [](std::vector<std::string> entryPoints) {
    types::Configuration c;
    types::Frontend f;
    f.EntryPoints = reflect::List<std::string>(std::move(entryPoints));
    c.Frontends["f"] = f;
    types::Configurations all;
    all["p"] = c;
    metrics::OnConfigurationUpdate(all);
  };
  // Ends with a space so that the value follows directly; the checks append the number and a
  // newline to match it whole.
  const std::string open =
      "korvane_entrypoint_open_connections{method=\"GET\",protocol=\"http\",entrypoint=\"web\"} ";
  boost::asio::io_context io;
  auto mw = NewEntryPointMetricsMiddleware(*reg, "web");
  Gate gate(io);
  Final next([&](http::ResponseWriter& w) -> http::Task<void> {
    co_await gate.Wait();
    co_await w.Write("done");
  });
  http::Recorder w1, w2;
  http::Request r1 = Req("GET", {}), r2 = Req("GET", {});
  configured({"web"});
  boost::asio::co_spawn(io, mw->ServeHTTP(w1, r1, next), boost::asio::detached);
  boost::asio::co_spawn(io, mw->ServeHTTP(w2, r2, next), boost::asio::detached);
  io.poll();
  EXPECT_THAT(scrape(), ::testing::HasSubstr(open + "2\n"));
  configured({"other"});
  (void)scrape();  // reports the series, then drops them
  EXPECT_THAT(scrape(), ::testing::Not(::testing::HasSubstr(open)));
  // Names the entry point again, so the series written next stays.
  configured({"web"});
  // Lets one of the two requests finish. The recorder's own count goes from 2 to 1 and the gauge
  // is set to 1; a step of -1 on the newly stored series would have shown -1.
  gate.timer.cancel_one();
  io.poll();
  EXPECT_THAT(scrape(), ::testing::HasSubstr(open + "1\n"));
  gate.timer.cancel_one();
  io.run();
  EXPECT_THAT(scrape(), ::testing::HasSubstr(open + "0\n"));
  metrics::resetPrometheusState();
}

TEST(MetricsRetryListener, CountsOneRetryForTheBackend) {
  auto series = std::make_shared<Series>();
  auto listener = NewMetricsRetryListener(*TestRegistry(series), "b");
  // The attempt number is not added up: calls with 3 and 2 count as two retries, not five.
  listener->Retried(Req("GET", {}), 3);
  listener->Retried(Req("GET", {}), 2);
  EXPECT_EQ(series->Get("retries{backend=b}"), 2);
}

}  // namespace
}  // namespace korvane::middlewares
