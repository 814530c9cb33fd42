/*
 * Checks the metrics code from single histogram cells up to a whole HTTP answer. The writer test
 * passes hand-made families straight to WriteText, compares the output byte for byte and then has
 * CheckMetrics read the same text. The registry and handler tests take the longer path: a small
 * collector describes its families to Register, and a later Gather or ServeHTTP has it collect its
 * samples. Tests that need a Registry build their own instead of using the process-wide one, so
 * names registered in one test cannot clash with those in another.
 */
#include "platform/clients/prometheus/prometheus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <limits>

#include "platform/clients/prometheus/handler.h"
#include "platform/clients/prometheus/text.h"
#include "platform/http/proxy/recorder.h"
#include "test/asynctest/asynctest.h"
#include "test/prometheus/prometheus.h"

namespace clients::prometheus {
namespace {

// A collector over fixed families, for the registry and the handler.
class FixedCollector final : public Collector {
 public:
  explicit FixedCollector(std::vector<Desc> descs) : descs_(std::move(descs)) {}
  void Describe(std::vector<Desc>& out) const override {
    out.insert(out.end(), descs_.begin(), descs_.end());
  }
  // Gives each family one series of value 1 and each label the value "v", so the expected text
  // follows from the Desc alone: a_total with the label code becomes a_total{code="v"} 1.
  void Collect(MetricSink& sink) override {
    for (const Desc& d : descs_) {
      Metric m;
      for (const auto& l : d.LabelNames) {
        m.Labels.push_back({l, "v"});
      }
      m.Value = 1;
      sink.Add(d, m);
    }
  }

 private:
  std::vector<Desc> descs_;
};

// Inflates in a single call, which needs the whole result to fit the 65536-byte buffer. Input that
// is cut short, damaged or too large does not reach Z_STREAM_END and comes back as "<corrupt>", so
// the caller's comparison fails.
std::string Gunzip(std::string_view in) {
  z_stream zs{};
  // 15 is the largest window size; adding 16 makes zlib expect a gzip wrapper, so a plain zlib
  // stream is refused.
  inflateInit2(&zs, 15 + 16);
  std::string out(1 << 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<corrupt>";
}

// The families are not in name order, so the writer has to keep the order it is given; sorting is
// the work of MetricSink::Take.
std::vector<MetricFamily> SampleFamilies() {
  MetricFamily counter{"requests_total", "Requests \\ served\nso far", MetricType::kCounter, {}};
  // The path value holds a double quote, a backslash and a line feed, the three characters that a
  // label value must escape.
  counter.Metrics.push_back({{{"code", "200"}, {"path", "/a\"b\\c\nd"}}, 3});
  counter.Metrics.push_back({{{"code", "500"}, {"path", ""}}, 1e6});
  MetricFamily gauge{"temperature", "Now", MetricType::kGauge, {}};
  // Two series without labels cover the spellings -Inf and NaN, and show that an empty label set
  // is written without braces.
  gauge.Metrics.push_back({{}, -std::numeric_limits<double>::infinity()});
  gauge.Metrics.push_back({{}, std::nan("")});
  MetricFamily hist{"latency_seconds", "Latency", MetricType::kHistogram, {}};
  Metric h{{{"code", "200"}}, 0};
  // The counts are cumulative: 2 samples up to 0.1, one more up to 1.2 and none between 1.2 and 5.
  // With a SampleCount of 4, one sample lies above 5 and shows up only in the +Inf line.
  h.Buckets = {{0.1, 2}, {1.2, 3}, {5, 3}};
  h.SampleCount = 4;
  h.SampleSum = 7.25;
  hist.Metrics.push_back(h);
  return {counter, gauge, hist};
}

TEST(WriteText, WritesTheTextFormat) {
  std::string out;
  auto families = SampleFamilies();
  WriteText(families, out);
  EXPECT_EQ(out,
            "# HELP requests_total Requests \\\\ served\\nso far\n"
            "# TYPE requests_total counter\n"
            "requests_total{code=\"200\",path=\"/a\\\"b\\\\c\\nd\"} 3\n"
            "requests_total{code=\"500\",path=\"\"} 1e+06\n"
            "# HELP temperature Now\n"
            "# TYPE temperature gauge\n"
            "temperature -Inf\n"
            "temperature NaN\n"
            "# HELP latency_seconds Latency\n"
            "# TYPE latency_seconds histogram\n"
            "latency_seconds_bucket{code=\"200\",le=\"0.1\"} 2\n"
            "latency_seconds_bucket{code=\"200\",le=\"1.2\"} 3\n"
            "latency_seconds_bucket{code=\"200\",le=\"5\"} 3\n"
            "latency_seconds_bucket{code=\"200\",le=\"+Inf\"} 4\n"
            "latency_seconds_sum{code=\"200\"} 7.25\n"
            "latency_seconds_count{code=\"200\"} 4\n");
  auto report = test::prometheus::CheckMetrics(out);
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_EQ(*report, "");
}

TEST(HistogramCells, CountsEachObservationInItsBucketAndUpperBoundsAreInclusive) {
  const double bounds[] = {5.0, 0.1, 1.2};  // given unsorted on purpose
  HistogramCells cells(bounds);
  // 0.05 and 0.1 fall in the first bucket, 1.2 in the second, 1.21 and 5.0 in the third, while 9.0
  // is above every bound and raises only the total. Summed up, that gives 2, 3 and 5 with a
  // SampleCount of 6.
  for (double v : {0.1, 0.05, 1.2, 1.21, 5.0, 9.0}) {
    cells.Observe(v);
  }
  Metric m;
  cells.Snapshot(m);
  ASSERT_EQ(m.Buckets.size(), 3u);
  EXPECT_EQ(m.Buckets[0].UpperBound, 0.1);
  EXPECT_EQ(m.Buckets[0].CumulativeCount, 2u);
  EXPECT_EQ(m.Buckets[1].CumulativeCount, 3u);
  EXPECT_EQ(m.Buckets[2].CumulativeCount, 5u);
  EXPECT_EQ(m.SampleCount, 6u);
  EXPECT_DOUBLE_EQ(m.SampleSum, 16.56);
  cells.Reset();
  // Filling the same Metric again also shows that Snapshot starts its buckets afresh instead of
  // adding to the old ones.
  cells.Snapshot(m);
  EXPECT_EQ(m.SampleCount, 0u);
  EXPECT_EQ(m.Buckets[2].CumulativeCount, 0u);
}

TEST(Registry, RegisterChecksFamilies) {
  Desc ok{"a_total", "help", MetricType::kCounter, {"code"}};
  struct Case {
    std::vector<Desc> second;
    std::string error;  // empty: accepted
    bool already = false;
  };
  // Each case is registered after a collector that holds just `ok`. The first repeats it exactly,
  // the second changes its help, the third overlaps it in part, and the rest concern the new
  // descriptor alone.
  const Case cases[] = {
      {{ok}, "duplicate metrics collector registration attempted", true},
      {{{"a_total", "other help", MetricType::kCounter, {"code"}}},
       "a previously registered descriptor with the same fully-qualified name as a_total has "
       "different label names or a different help string"},
      {{ok, {"b", "h", MetricType::kGauge, {}}},
       "descriptor a_total already exists with the same fully-qualified name and const label "
       "values"},
      {{{"b", "h", MetricType::kGauge, {}}}, ""},
      {{{"1b", "h", MetricType::kGauge, {}}}, "\"1b\" is not a valid metric name"},
      {{{"b", "h", MetricType::kGauge, {"__x"}}},
       "\"__x\" is not a valid label name for metric \"b\""},
      {{{"h", "h", MetricType::kHistogram, {"le"}}},
       "\"le\" is not allowed as label name in histograms (metric \"h\")"},
      {{{"b", "h", MetricType::kGauge, {"x", "x"}}}, "duplicate label names \"x\" in metric \"b\""},
  };
  for (const auto& c : cases) {
    // A fresh registry per case keeps an accepted family "b" from clashing with the "b" of a later
    // case.
    Registry r;
    ASSERT_TRUE(r.Register(std::make_shared<FixedCollector>(std::vector<Desc>{ok})));
    auto st = r.Register(std::make_shared<FixedCollector>(c.second));
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
      // One family from `ok` and one from the accepted collector.
      EXPECT_EQ(r.Gather().size(), 2u);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    // Just the exact repeat carries the identity; a partial overlap is an ordinary error.
    EXPECT_EQ(st.error().Is(&kAlreadyRegistered), c.already);
  }
}

TEST(Registry, UnregisterFreesTheNames) {
  Registry r;
  auto c = std::make_shared<FixedCollector>(
      std::vector<Desc>{{"a_total", "help", MetricType::kCounter, {}}});
  ASSERT_TRUE(r.Register(c));
  EXPECT_TRUE(r.Unregister(c.get()));
  EXPECT_FALSE(r.Unregister(c.get()));
  EXPECT_TRUE(r.Gather().empty());
  // The new help text would be refused if Unregister had left the old entry for a_total behind.
  EXPECT_TRUE(r.Register(std::make_shared<FixedCollector>(
      std::vector<Desc>{{"a_total", "new help", MetricType::kGauge, {}}})));
}

TEST(Gather, SortsFamiliesAndSeriesAndDropsEmptyFamilies) {
  class Unordered final : public Collector {
   public:
    // Assigning instead of appending works here because Register passes an empty vector.
    void Describe(std::vector<Desc>& out) const override { out = {b_, a_, empty_}; }
    // Samples arrive out of order on purpose of the check: b before a, and "2" before "10". Family
    // c is described but gets no sample, so Gather must return two families, not three.
    void Collect(MetricSink& sink) override {
      sink.Add(b_, {{{"x", "2"}}, 1});
      sink.Add(b_, {{{"x", "10"}}, 1});
      sink.Add(a_, {{}, 1});
    }
    Desc a_{"a", "h", MetricType::kGauge, {}};
    Desc b_{"b", "h", MetricType::kGauge, {"x"}};
    Desc empty_{"c", "h", MetricType::kGauge, {}};
  };
  Registry r;
  ASSERT_TRUE(r.Register(std::make_shared<Unordered>()));
  auto families = r.Gather();
  ASSERT_EQ(families.size(), 2u);
  EXPECT_EQ(families[0].Name, "a");
  EXPECT_EQ(families[1].Metrics[0].Labels[0].Value, "10");  // byte order, as the client sorts
  EXPECT_EQ(families[1].Metrics[1].Labels[0].Value, "2");
}

TEST(Handler, AnswersTheTextFormatGzippedWhenAccepted) {
  Registry r;
  ASSERT_TRUE(r.Register(std::make_shared<FixedCollector>(
      std::vector<Desc>{{"a_total", "help", MetricType::kCounter, {"code"}}})));
  const std::string want = "# HELP a_total help\n# TYPE a_total counter\na_total{code=\"v\"} 1\n";
  auto handler = HandlerFor(r);
  // Pairs of an Accept-Encoding value and whether the answer must be gzipped. A weight of zero
  // refuses gzip, whether written "0" or "0.0" and with or without a blank before it.
  const std::pair<std::string, bool> cases[] = {
      {"", false},         {"deflate, gzip;q=0.8", true}, {"gzip", true},
      {"gzip;q=0", false}, {"br, gzip; q=0.0", false},
  };
  for (const auto& [accept, zipped] : cases) {
    http::Recorder w;
    http::Request req;
    // The empty case sends no header at all, rather than a header with an empty value.
    if (!accept.empty()) {
      req.Header.Set("Accept-Encoding", accept);
    }
    asynctest::Run(handler->ServeHTTP(w, req));
    EXPECT_EQ(w.Code, 200);
    EXPECT_EQ(w.HeaderMap.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    if (!zipped) {
      EXPECT_EQ(w.HeaderMap.Get("Content-Encoding"), "");
      EXPECT_EQ(w.Body, want);
    } else {
      EXPECT_EQ(w.HeaderMap.Get("Content-Encoding"), "gzip");
      EXPECT_EQ(Gunzip(w.Body), want);
    }
  }
}

// Every Accept-Encoding field counts, not only the first.
TEST(GzipAccepted, ReadsEveryAcceptEncodingField) {
  // With "br" alone the answer is no; the second field then turns it to yes, which a lookup of the
  // first field would miss.
  http::Request req;
  req.Header.Add("Accept-Encoding", "br");
  EXPECT_FALSE(GzipAccepted(req));
  req.Header.Add("Accept-Encoding", "gzip");
  EXPECT_TRUE(GzipAccepted(req));
}

}  // namespace
}  // namespace clients::prometheus
