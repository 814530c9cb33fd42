/*
 * Runs aggregation cycles and the life of both controllers against local HTTP nodes and an
 * in-memory cluster. The cycle tests give each node an answer, call computeMetrics, mostly through
 * Fixture, and compare the stored JSON once Decode has turned it into sorted entries. The
 * life-cycle tests take their config from TaskFixture, call Start and run Wait on a thread of its
 * own until the context is cancelled. Log lines are shared by all tests, so a test that counts
 * them clears them first.
 */
#include "pkg/exec/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "pkg/api/core/testing.h"
#include "platform/clients/prometheus/parse.h"
#include "platform/clients/prometheus/text.h"
#include "platform/http/client/client.h"
#include "platform/http/server/server.h"
#include "platform/orchestrator/executor.h"
#include "platform/reflect/json.h"
#include "platform/testing/testing.h"
#include "test/metricsnodes/metricsnodes.h"

namespace quorvessa::exec {
namespace {

using core::testing::LogLines;
using test::metricsnodes::Answer;
using test::metricsnodes::Nodes;
using namespace std::chrono_literals;

// The cluster as the cycle sees it: a node list, and the stored documents.
class FakeCluster final : public MetricsCluster {
 public:
  // Returns a copy of the list, so a test may change `nodes` between cycles; a set listError takes
  // precedence over the list.
  base::Result<std::vector<v1::Node>> listDataNodes() override {
    std::lock_guard lock(mu);
    if (listError) {
      return base::Error(*listError);
    }
    return nodes;
  }
  base::Status storeMetrics(std::string data) override {
    std::lock_guard lock(mu);
    stored.push_back(std::move(data));
    return base::Ok();
  }
  // The number of documents so far, by which tests tell whether a cycle stored one.
  size_t Stores() {
    std::lock_guard lock(mu);
    return stored.size();
  }
  std::string Last() {
    std::lock_guard lock(mu);
    return stored.empty() ? "" : stored.back();
  }

  // Needed because Wait runs cycles on another thread while the test polls Stores. Tests write
  // `nodes` and `listError` directly, without the lock, and so only while no cycle is running.
  std::mutex mu;
  std::vector<v1::Node> nodes;
  std::optional<std::string> listError;
  std::vector<std::string> stored;
};

// Text bodies.
std::string Counter(const std::string& name, const std::string& labels, double v) {
  // `labels` brings its own braces or is empty. Each call writes its own TYPE line, so the results
  // for different families can be joined into one body.
  return base::Sprintf("# TYPE %s counter\n%s%s %v\n", name, name, labels, v);
}
// Here `labels` comes without braces, since the bucket line appends `le` to it, and must not be
// empty or that line would start with a comma. The one bucket, +Inf, holds all `count` samples, as
// the format demands.
std::string Histogram(const std::string& name, const std::string& labels, int count, double sum) {
  return base::Sprintf(
      "# TYPE %s histogram\n%s_bucket{%s,le=\"+Inf\"} %d\n%s_sum{%s} %v\n"
      "%s_count{%s} %d\n",
      name, name, labels, count, name, labels, sum, name, labels, count);
}

struct Entry {
  std::string family;
  std::vector<std::pair<std::string, std::string>> labels;
  double count = 0, sum = 0, avg = 0;
  // Compares the doubles exactly, so an expected sum or average must be the very value the
  // arithmetic yields.
  bool operator==(const Entry&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show entries when a comparison
// fails.
void PrintTo(const Entry& e, std::ostream* os) {
  *os << e.family << "{";
  for (const auto& [k, v] : e.labels) {
    *os << k << "=" << v << ",";
  }
  *os << "} " << e.count << " " << e.sum << " " << e.avg;
}

// The stored document as entries sorted by family and labels.
std::vector<Entry> Decode(const std::string& json) {
  reflect::List<types::CollectedMetric> doc;
  EXPECT_TRUE(reflect::UnmarshalJSON(json, doc)) << json;
  std::vector<Entry> out;
  for (const types::CollectedMetric& m : doc) {
    Entry e{m.FamilyName, {}, m.Count, m.Sum, m.Avg};
    for (const auto& l : m.Labels) {
      e.labels.emplace_back(l.Name, l.Value);
    }
    out.push_back(std::move(e));
  }
  // Makes the comparison independent of the order of series in the document. The labels inside an
  // entry are not sorted here, so labels stored in the wrong order still fail a test.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.family, a.labels) < std::tie(b.family, b.labels);
  });
  return out;
}

// A controller wired to `n` nodes without Start: the task is empty and the config getter null, so
// the metrics address is set by hand. Members are destroyed in reverse order, so the controller
// goes while the nodes are still there.
struct Fixture {
  explicit Fixture(size_t n) : nodes(n) {
    cluster->nodes = nodes.Records();
    controller = std::make_unique<MetricsController>(v1::Task(), cluster, nullptr);
    controller->prometheusAddress = nodes.MetricsAddress();
  }
  // One cycle; the document it stored, empty when it stored none.
  std::string Cycle() {
    // Comparing the counts before and after keeps an earlier cycle's document from passing as this
    // one's.
    size_t before = cluster->Stores();
    auto st = controller->computeMetrics(base::Background());
    EXPECT_TRUE(st) << st.error().Message();
    return cluster->Stores() > before ? cluster->Last() : "";
  }

  Nodes nodes;
  std::shared_ptr<FakeCluster> cluster = std::make_shared<FakeCluster>();
  std::unique_ptr<MetricsController> controller;
};

// Each case gives one body per node and the whole document expected from them.
TEST(MetricsController, AggregatesTheNodesSeries) {
  const std::string kReq = "korvane_entrypoint_requests_total";
  const std::string kDur = "korvane_backend_request_duration_seconds";
  struct Case {
    std::string name;
    std::vector<std::string> bodies;  // one per node
    std::vector<Entry> want;
  };
  // Counters carry no Sum, so their average stays 0 even at a count of 60. The two backend
  // histograms merge to count 3 + 1 = 4 and sum 0.6 + 0.2 = 0.8, hence the average 0.8 / 4 = 0.2.
  // With a single sample the count does not exceed 1 and the average stays 0.
  const Case cases[] = {
      {"sums over nodes",
       {Counter(kReq, "{code=\"200\"}", 10), Counter(kReq, "{code=\"200\"}", 20),
        Counter(kReq, "{code=\"200\"}", 30)},
       {{kReq, {{"code", "200"}}, 60, 0, 0}}},
      {"label order gives one key, labels come out sorted",
       {Counter(kReq, "{method=\"GET\",code=\"200\"}", 1),
        Counter(kReq, "{code=\"200\",method=\"GET\"}", 2)},
       {{kReq, {{"code", "200"}, {"method", "GET"}}, 3, 0, 0}}},
      {"duplicate series keep the first",
       {"# TYPE " + kReq + " counter\n" + kReq + "{code=\"200\"} 1\n" + kReq +
        "{code=\"200\"} 5\n"},
       {{kReq, {{"code", "200"}}, 1, 0, 0}}},
      {"backend families collapse into one entry with their average",
       {Histogram(kDur, "backend=\"a\",code=\"200\"", 3, 0.6),
        Histogram(kDur, "backend=\"b\",code=\"500\"", 1, 0.2)},
       {{kDur, {}, 4, 0.8, 0.2}}},
      {"a single sample averages 0",
       {Histogram("korvane_entrypoint_request_duration_seconds", "entrypoint=\"web\"", 1, 0.5)},
       {{"korvane_entrypoint_request_duration_seconds", {{"entrypoint", "web"}}, 1, 0.5, 0}}},
      {"families without the prefix and summaries are left out",
       {"# TYPE go_goroutines gauge\ngo_goroutines 12\n# TYPE korvane_rpc summary\n"
        "korvane_rpc{quantile=\"0.5\"} 1\nkorvane_rpc_sum 2\nkorvane_rpc_count 3\n" +
        Counter(kReq, "", 4)},
       {{kReq, {}, 4, 0, 0}}},
  };
  // Cleared once, before the loop, because the warnings are counted over all cases together.
  LogLines::Get().Clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.bodies.size());
    ASSERT_EQ(f.nodes.Error(), "");
    for (size_t i = 0; i < c.bodies.size(); ++i) {
      f.nodes.Set(i, Answer{.body = c.bodies[i]});
    }
    EXPECT_EQ(Decode(f.Cycle()), c.want);
  }
  // The two warnings of those cases.
  EXPECT_EQ(LogLines::Get().With("has duplicated values for labels").size(), 1u);
  // The quantile, sum and count lines belong to one family, so they give one warning and not
  // three.
  auto summary = LogLines::Get().With("Metrics \"korvane_rpc\" get from host");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_THAT(summary[0].message, testing::HasSubstr("metric type \"SUMMARY\" not yet supported"));
}

TEST(MetricsController, ReloadValuesComeFromOneNode) {
  Fixture f(3);
  ASSERT_EQ(f.nodes.Error(), "");
  for (size_t i = 0; i < 3; ++i) {
    // Node i reports i + 1 reloads and a backend label of its own. Summing would give 1 + 2 + 3 =
    // 6, a value no single node reports.
    f.nodes.Set(i, Answer{.body = Counter("korvane_config_reloads_total", "", i + 1) +
                                  Counter("korvane_backend_server_up",
                                          "{backend=\"b" + std::to_string(i) + "\"}", 1)});
  }
  auto got = Decode(f.Cycle());
  // One backend entry and one reload entry; keeping every node's backend state would make four.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].family, "korvane_backend_server_up");
  EXPECT_EQ(got[0].count, 1);
  EXPECT_EQ(got[1].family, "korvane_config_reloads_total");
  // Which node supplies the value is not fixed, so each node's own value is accepted.
  EXPECT_THAT(got[1].count, testing::AnyOf(1, 2, 3));
}

// Node 0 answers 404, node 1 an unparsable body after one good family, node 2 is not listening
// at its status address but at its host name; node 3 serves the metrics.
TEST(MetricsController, LeavesOutFailingNodesAndFallsBackToTheHostName) {
  const std::string kReq = "korvane_entrypoint_requests_total";
  LogLines::Get().Clear();
  Fixture f(4);
  ASSERT_EQ(f.nodes.Error(), "");
  // The body is valid on purpose: if the status were ignored, its 100 would show in the sum.
  f.nodes.Set(0, Answer{.status = 404, .body = Counter(kReq, "", 100)});
  // The good family comes before the broken line, so using a partly parsed body would add 1 to the
  // sum.
  f.nodes.Set(1, Answer{.body = Counter(kReq, "", 1) + "korvane_broken{ 1\n"});
  f.nodes.Set(2, Answer{.body = Counter(kReq, "", 2)});
  f.nodes.Set(3, Answer{.body = Counter(kReq, "", 3)});
  // Nothing listens on 127.0.0.250.
  f.cluster->nodes[2].mutable_status()->set_addr("127.0.0.250");
  // The host name is the node's real IP, so only the second address tried can succeed.
  f.cluster->nodes[2].mutable_description()->set_hostname(f.nodes.IP(2));
  // Only nodes 2 and 3 count: 2 + 3 = 5.
  EXPECT_EQ(Decode(f.Cycle()), (std::vector<Entry>{{kReq, {}, 5, 0, 0}}));
  auto failed = LogLines::Get().With("Unable to get metrics from node");
  ASSERT_EQ(failed.size(), 2u);
  // The nodes may fail in either order, so both messages are searched as one text.
  std::string both = failed[0].message + failed[1].message;
  EXPECT_THAT(both, testing::HasSubstr("returned HTTP status 404 Not Found"));
  EXPECT_THAT(both, testing::HasSubstr("unable to parse metrics from node"));
}

// Feeds the same families through the text writer and the delimited protocol-buffer writer, and
// expects equal results after parsing and merging.
TEST(MetricsController, BothWireFormatsGiveTheSameDocument) {
  namespace prom = clients::prometheus;
  prom::MetricFamily req{"korvane_entrypoint_requests_total", "", prom::MetricType::kCounter, {}};
  req.Metrics.push_back({{{"code", "200"}, {"method", "GET"}}, 7});
  req.Metrics.push_back({{{"code", "404"}, {"method", "GET"}}, 2});
  prom::MetricFamily open{"korvane_backend_open_connections", "", prom::MetricType::kGauge, {}};
  open.Metrics.push_back({{{"backend", "a"}}, 3});
  prom::MetricFamily dur{
      "korvane_backend_request_duration_seconds", "", prom::MetricType::kHistogram, {}};
  prom::Metric h{{{"backend", "a"}}, 0};
  h.Buckets = {{0.1, 1}};
  // Two nodes with 4 samples summing to 1 merge to count 8, sum 2 and average 0.25, values a
  // double holds exactly.
  h.SampleCount = 4;
  h.SampleSum = 1;
  dur.Metrics.push_back(h);
  const std::vector<prom::MetricFamily> families = {req, open, dur};
  std::string text, proto;
  prom::WriteText(families, text);
  prom::WriteDelimited(families, proto);

  Fixture f(2);
  ASSERT_EQ(f.nodes.Error(), "");
  f.nodes.Set(0, Answer{.body = text});
  f.nodes.Set(1, Answer{.body = text});
  auto fromText = Decode(f.Cycle());
  // The same nodes now declare the delimited content type, so the second cycle differs from the
  // first only in wire format.
  f.nodes.Set(0, Answer{.contentType = std::string(prom::kDelimitedContentType), .body = proto});
  f.nodes.Set(1, Answer{.contentType = std::string(prom::kDelimitedContentType), .body = proto});
  auto fromProto = Decode(f.Cycle());
  EXPECT_EQ(fromProto, fromText);
  // Two request series, told apart by code, plus one entry for each of the two backend families.
  // This also rules out two empty documents comparing equal.
  EXPECT_EQ(fromText.size(), 4u);
}

TEST(MetricsController, KeepsTheLastDocumentWhenNoNodeDelivers) {
  LogLines::Get().Clear();
  Fixture f(2);
  ASSERT_EQ(f.nodes.Error(), "");
  f.nodes.Set(0, Answer{.body = Counter("korvane_entrypoint_requests_total", "", 1)});
  // Puts one document in the store, against which the later cycles are checked.
  ASSERT_NE(f.Cycle(), "");
  f.nodes.Set(0, Answer{.status = 503});
  f.nodes.Set(1, Answer{.status = 503});
  EXPECT_EQ(f.Cycle(), "");
  // Every node unreachable.
  for (auto& n : f.cluster->nodes) {
    n.mutable_status()->set_addr("127.0.0.250");
    // Without a description there is no host name to fall back on, so the node stays unreachable.
    n.clear_description();
  }
  EXPECT_EQ(f.Cycle(), "");
  // Still the document of the first cycle; neither failing cycle added or replaced one.
  EXPECT_EQ(f.cluster->Stores(), 1u);
  EXPECT_EQ(LogLines::Get().With("Unable to reach node [127.0.0.250").size(), 2u);

  // Without data nodes the cycle fails; without a node listed it does nothing.
  f.cluster->listError = "no node found";
  // Called directly because Cycle expects success.
  auto st = f.controller->computeMetrics(base::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unable to get data nodes: no node found");
  f.cluster->listError.reset();
  f.cluster->nodes.clear();
  // Cycle also checks the status here, so an empty list counts as success without a store.
  EXPECT_EQ(f.Cycle(), "");
}

// The controller goes only once its cycles' routines have let go of what they hold: none of them
// ends later on a thread of its own, past the controller or the process.
TEST(MetricsController, LeavesNothingHeldBehindWhenDestroyed) {
  Nodes nodes(3);
  ASSERT_EQ(nodes.Error(), "");
  // Watches the cluster without keeping it alive. The shared pointer is moved into the controller,
  // so after the block only something the controller left behind could still own the cluster.
  std::weak_ptr<FakeCluster> held;
  {
    auto cluster = std::make_shared<FakeCluster>();
    cluster->nodes = nodes.Records();
    held = cluster;
    MetricsController ctrl(v1::Task(), std::move(cluster), nullptr);
    ctrl.prometheusAddress = nodes.MetricsAddress();
    EXPECT_TRUE(ctrl.computeMetrics(base::Background()));
  }
  // Checked at once, without polling, so a routine that lets go later can fail the test.
  EXPECT_TRUE(held.expired());
}

// Builds tasks whose single resource is a config in `configs`. Controllers keep a plain pointer to
// `configs`, so the fixture must be declared before them.
struct TaskFixture {
  qvorch::exec::DependencyManager<v1::Config> configs;

  v1::Task Task(const std::string& configID, const std::string& data) {
    v1::Config c;
    c.mutable_meta()->set_id(configID);
    c.mutable_spec()->set_data(data);
    configs.Add(std::move(c));
    v1::Task task;
    auto* ref = task.mutable_spec()->add_resources();
    ref->set_id(configID);
    ref->set_type(v1::ResourceReference::CONFIG);
    return task;
  }
};

// Covers a task without a resource and a config that is not valid JSON. Start reports success for
// both, and the failure shows only in the log and in Wait.
TEST(MetricsController, WaitFailsWithoutAnInitialisation) {
  TaskFixture tf;
  struct Case {
    v1::Task task;
    std::string log;
  };
  Case cases[] = {
      {v1::Task(), "unable to get metrics configuration"},
      {tf.Task("c1", "{nope"), "unable to unmarshal configuration"},
  };
  for (Case& c : cases) {
    LogLines::Get().Clear();
    MetricsController ctrl(c.task, std::make_shared<FakeCluster>(), &tf.configs);
    EXPECT_TRUE(ctrl.Start(base::Background()));
    auto lines = LogLines::Get().With("Unable to initialize cluster metrics: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0].message, testing::HasSubstr(c.log));
    // Background never ends, so this returns only because Wait checks the initialisation before it
    // waits.
    auto st = ctrl.Wait(base::Background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "metrics controller is not initialized");
  }
}

// Start's first cycle, then cycles at the period until the task ends; a cycle that outlives its
// deadline stores nothing and the next tick says so.
TEST(MetricsController, CyclesUntilTheTaskEnds) {
  Nodes nodes(1);
  ASSERT_EQ(nodes.Error(), "");
  nodes.Set(0, Answer{.body = Counter("korvane_entrypoint_requests_total", "", 1)});
  TaskFixture tf;
  auto cluster = std::make_shared<FakeCluster>();
  cluster->nodes = nodes.Records();
  // The address goes in through the config, so this also covers how Start derives
  // prometheusAddress.
  MetricsController ctrl(tf.Task("api", R"({"Address":":8080","Metrics":{"Address":")" +
                                            nodes.MetricsAddress() + R"("}})"),
                         cluster, &tf.configs);
  // As in production, a cycle's deadline comes before the next tick.
  ctrl.period = 300ms;
  ctrl.cycleTimeout = 100ms;
  LogLines::Get().Clear();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ASSERT_TRUE(ctrl.Start(ctx));
  EXPECT_EQ(ctrl.prometheusAddress, nodes.MetricsAddress());
  // Exactly one: Start has finished the first cycle by the time it returns, and the periodic ones
  // need Wait.
  EXPECT_EQ(cluster->Stores(), 1u);
  std::thread waiting([&, ctx = ctx] { EXPECT_TRUE(ctrl.Wait(ctx)); });
  // Three stores mean the cycle of Start and at least two ticks of Wait.
  EXPECT_TRUE(test::Eventually([&] { return cluster->Stores() >= 3; }, 10s));

  // From here a cycle gets no answer before its 100 ms deadline, and the tick that follows logs
  // the message awaited below.
  nodes.Set(0, Answer{.body = "", .hang = true});
  size_t stored = cluster->Stores();
  EXPECT_TRUE(test::Eventually(
      [&] { return !LogLines::Get().With("Unable to parse metrics in the allowed time.").empty(); },
      10s));
  EXPECT_LE(cluster->Stores(), stored + 1);  // at most the cycle that ran when the node hung
  // Must come before join, since Wait returns only once the context has ended.
  cancel();
  waiting.join();
}

TEST(MetricsDatanodeController, ServesTheRegistryOnGetMetrics) {
  TaskFixture tf;
  {
    // A config without a Metrics section: Prepare and Start succeed, but no server is made, so
    // Wait fails.
    MetricsDatanodeController c(tf.Task("api", R"({"Address":":8080"})"), &tf.configs);
    EXPECT_TRUE(c.Prepare(base::Background()));
    EXPECT_TRUE(c.Start(base::Background()));
    auto st = c.Wait(base::Background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "server is not started");
  }
  // The port of a listener that was just closed.
  auto probe = http::Listen("127.0.0.1:0");
  ASSERT_TRUE(probe);
  const std::string addr = (*probe)->Addr();
  ASSERT_TRUE((*probe)->Close());

  MetricsDatanodeController c(
      tf.Task("api2", R"({"Address":":8080","Metrics":{"Address":")" + addr + R"("}})"),
      &tf.configs);
  ASSERT_TRUE(c.Prepare(base::Background()));
  ASSERT_TRUE(c.Start(base::Background()));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread waiting([&, ctx = ctx] { EXPECT_TRUE(c.Wait(ctx)); });
  http::Client client;
  client.Timeout = 5s;
  base::Result<http::Response> res = base::Error("not tried");
  // Start returns before the background routine is listening, so early requests may be refused;
  // the loop goes on until one is answered.
  EXPECT_TRUE(test::Eventually(
      [&] {
        res = client.Get("http://" + addr + "/metrics");
        return res.has_value();
      },
      10s));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->StatusCode, 200);
  // The router knows only "/metrics", so another path gets 404.
  auto other = client.Get("http://" + addr + "/other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->StatusCode, 404);

  // A second server on the taken address logs why it does not listen; its task keeps waiting.
  LogLines::Get().Clear();
  MetricsDatanodeController taken(
      tf.Task("api3", R"({"Address":":8080","Metrics":{"Address":")" + addr + R"("}})"),
      &tf.configs);
  ASSERT_TRUE(taken.Prepare(base::Background()));
  // Start succeeds although the address is taken, because the listen fails later, in the
  // background routine.
  ASSERT_TRUE(taken.Start(base::Background()));
  EXPECT_TRUE(test::Eventually([] {
    for (const auto& l : LogLines::Get().With("address already in use")) {
      // The level is checked too, so the message counts only when logged as an error.
      if (l.level == core::testing::Level::kError) {
        return true;
      }
    }
    return false;
  }));
  // Wait succeeds here because the server object exists even though it never listened. Both waits
  // share one context, so a single cancel ends them.
  std::thread waitingToo([&, ctx = ctx] { EXPECT_TRUE(taken.Wait(ctx)); });
  cancel();
  waiting.join();
  waitingToo.join();
}

}  // namespace
}  // namespace quorvessa::exec
