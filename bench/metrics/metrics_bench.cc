// One cycle of the cluster metrics collection (node walk, fetches, parsing, aggregation and the
// JSON of the summary) over 50 fixture data nodes of 1,000 series each, with the text answer
// and with the protocol-buffer stream; the number to beat is 2 s a cycle.
//
//   bench_metrics [nodes, default 50] [series per node, default 1000] [rounds, default 10]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "pkg/exec/metrics.h"
#include "platform/clients/prometheus/parse.h"
#include "platform/clients/prometheus/text.h"
#include "test/metricsnodes/metricsnodes.h"

namespace {

namespace exec = quorvessa::exec;
namespace prom = clients::prometheus;
using Clock = std::chrono::steady_clock;

// Keeps the fraction, so short cycles are not rounded to whole milliseconds.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Stands between the controller and the benchmark in place of a real cluster store: it answers a
// fixed node list and keeps only the latest summary, whose size main prints after each pass.
class Store final : public exec::MetricsCluster {
 public:
  explicit Store(std::vector<qvorch::v1::Node> nodes) : nodes_(std::move(nodes)) {}
  base::Result<std::vector<qvorch::v1::Node>> listDataNodes() override { return nodes_; }
  // Replaces the previous summary under the lock that LastSize() also takes, so a size is never
  // read in the middle of a replacement.
  base::Status storeMetrics(std::string data) override {
    std::lock_guard lock(mu_);
    last_ = std::move(data);
    return base::Ok();
  }
  size_t LastSize() {
    std::lock_guard lock(mu_);
    return last_.size();
  }

 private:
  // Set by the constructor and not changed afterwards, which is why listDataNodes() reads it
  // without the lock.
  std::vector<qvorch::v1::Node> nodes_;
  std::mutex mu_;
  std::string last_;
};

// About `series` series as a proxy exposes them: entry-point counters and histograms by code,
// method and protocol, backend counters and histograms by backend, and the reload values.
std::vector<prom::MetricFamily> Families(int series) {
  prom::MetricFamily reqs{"korvane_entrypoint_requests_total", "", prom::MetricType::kCounter, {}};
  prom::MetricFamily dur{
      "korvane_entrypoint_request_duration_seconds", "", prom::MetricType::kHistogram, {}};
  prom::MetricFamily breqs{"korvane_backend_requests_total", "", prom::MetricType::kCounter, {}};
  prom::MetricFamily bdur{
      "korvane_backend_request_duration_seconds", "", prom::MetricType::kHistogram, {}};
  prom::MetricFamily reloads{"korvane_config_reloads_total", "", prom::MetricType::kCounter, {}};
  // This single series is the reason the loop below starts at 1: with 1,000 asked for, the loop
  // adds 999 (249 request counters and 250 in each of the other three families).
  reloads.Metrics.push_back({{}, 3});
  const char* methods[] = {"GET", "POST", "PUT", "DELETE"};
  for (int i = 1; i < series; ++i) {
    prom::Metric m;
    // Each entry-point series has a label set of its own.
    const int k = i / 4;
    // The code and the entry point together identify k, so label sets do not repeat within a
    // family. For i = 404, k is 101, which gives code 201, entry point web2 and method POST.
    const std::string code = std::to_string(200 + k % 50);
    const std::string method = methods[k % 4];
    // The remainder picks the family, so the four kinds grow evenly. Neighbours such as 404 and
    // 405 share k and so have equal labels, which is no clash because one is a counter and the
    // other a histogram.
    switch (i % 4) {
      case 0:
        m.Labels = {{"code", code},
                    {"entrypoint", "web" + std::to_string(k / 50)},
                    {"method", method},
                    {"protocol", "http"}};
        m.Value = i;
        reqs.Metrics.push_back(m);
        break;
      case 1:
        m.Labels = {{"code", code},
                    {"entrypoint", "web" + std::to_string(k / 50)},
                    {"method", method},
                    {"protocol", "http"}};
        // Pairs of upper bound and cumulative count. The last count equals SampleCount, so no
        // sample lies above 5. A histogram counts as one series here although it carries four
        // buckets, a count and a sum.
        m.Buckets = {{0.1, 1}, {0.3, 2}, {1.2, 3}, {5, 4}};
        m.SampleCount = 4;
        m.SampleSum = 1.5;
        dur.Metrics.push_back(m);
        break;
      case 2:
        // The backend name comes from i itself and is unique without the other labels. Counters
        // take names such as backend6 and histograms backend7, so no backend appears in both
        // families.
        m.Labels = {{"backend", "backend" + std::to_string(i)},
                    {"code", code},
                    {"method", method},
                    {"protocol", "http"}};
        m.Value = i;
        breqs.Metrics.push_back(m);
        break;
      default:
        m.Labels = {{"backend", "backend" + std::to_string(i)},
                    {"code", code},
                    {"method", method},
                    {"protocol", "http"}};
        m.Buckets = {{0.1, 1}, {0.3, 2}, {1.2, 3}, {5, 4}};
        m.SampleCount = 4;
        m.SampleSum = 0.8;
        bdur.Metrics.push_back(m);
    }
  }
  return {reqs, dur, breqs, bdur, reloads};
}

// Both times are in milliseconds.
struct Result {
  double best = 0, median = 0;
};

// Runs the cycles one after another on the same controller and sorts their times. It needs at
// least one round, since front() has no value on an empty vector. With an even number the median
// is the upper of the two middle values: for 10 rounds, the sixth smallest.
Result Rounds(exec::MetricsController& c, int rounds) {
  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    // A failed cycle ends the program, because a cycle cut short would otherwise enter the results
    // as a fast one.
    if (auto st = c.computeMetrics(base::Background()); !st) {
      std::fprintf(stderr, "cycle failed: %s\n", st.error().Message().c_str());
      std::exit(1);
    }
    ms.push_back(Ms(Clock::now() - start));
  }
  std::sort(ms.begin(), ms.end());
  return {ms.front(), ms[ms.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  const int nodes = argc > 1 ? std::atoi(argv[1]) : 50;
  const int series = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 10;
  test::metricsnodes::Nodes fixture(nodes);
  if (!fixture.Error().empty()) {
    std::fprintf(stderr, "fixture nodes: %s\n", fixture.Error().c_str());
    return 1;
  }
  // The series are built and encoded once, in both formats and before any timing. The nodes all
  // serve the same body.
  const auto families = Families(series);
  std::string text, proto;
  prom::WriteText(families, text);
  prom::WriteDelimited(families, proto);

  // Shared with the controller, which writes the summaries; main keeps its own pointer to read
  // their size.
  auto store = std::make_shared<Store>(fixture.Records());
  exec::MetricsController controller(qvorch::v1::Task(), store, nullptr);
  controller.prometheusAddress = fixture.MetricsAddress();

  std::printf("%d nodes, %d series each (text %zu bytes, protocol buffers %zu bytes), %d rounds\n",
              nodes, series, text.size(), proto.size(), rounds);
  const double target = 2000;
  // The text pass runs first, then the protocol-buffer pass, with the same controller, store and
  // values, so only the encoding of the answers differs.
  for (int delimited = 0; delimited < 2; ++delimited) {
    for (int i = 0; i < nodes; ++i) {
      test::metricsnodes::Answer a;
      if (delimited) {
        a.contentType = std::string(prom::kDelimitedContentType);
        a.body = proto;
      } else {
        a.body = text;
      }
      // All nodes are switched before Rounds() starts, so no cycle mixes the two formats.
      fixture.Set(i, a);
    }
    Result r = Rounds(controller, rounds);
    // The summary size is that of the last cycle in this pass. The ratio sets the median against
    // the target: 500 ms prints 0.250, and anything below 1 beats it.
    std::printf(
        "%-16s cycle: median %8.1f ms, best %8.1f ms; summary %zu bytes; "
        "median / 2 s = %.3f\n",
        delimited ? "protocol buffers" : "text", r.median, r.best, store->LastSize(),
        r.median / target);
  }
  return 0;
}
