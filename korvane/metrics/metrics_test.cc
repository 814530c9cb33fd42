/*
 * Checks the fan-out of NewMultiRegistry and the void registry with fake handles that turn each
 * recording into a line of text. The fakes of the members in a test share one log, so the order
 * across members shows up as the order of lines. FakeRegistry builds a full member,
 * RecordEverything drives all twelve metrics, and the tests compare the log's lines or their
 * number.
 */
#include "korvane/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "platform/base/fmt.h"

namespace korvane::metrics {
namespace {

using ::testing::ElementsAre;

// Handles that write every recording into a shared log as "member op value [labels]".
struct Log {
  std::mutex mu;
  // The tests read this without the mutex, which works because they record on their own thread and
  // read after the last recording.
  std::vector<std::string> lines;
  void Add(const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  }
};

// Copies share the log through the pointer but own their labels, so a bound fake writes to the
// same log under its own label list.
struct Recording {
  std::shared_ptr<Log> log;
  std::string member;
  std::vector<std::string> labels;
  // Appends to a copy, because With must leave the handle it is called on unchanged.
  Recording Bind(LabelPairs pairs) const {
    Recording r = *this;
    r.labels.insert(r.labels.end(), pairs.begin(), pairs.end());
    return r;
  }
  // Member "first", op "add", value 1 and labels backend, web give "first add 1 [backend web]";
  // without labels the line ends in "[]".
  void Note(std::string_view op, double v) const {
    log->Add(base::Sprintf("%s %s %v %v", member, op, v, labels));
  }
};

// Recording is a private base here and in the other fakes: Bind and Note serve the overrides and
// stay out of the handle's interface.
class fakeCounter final : public Counter, Recording {
 public:
  explicit fakeCounter(Recording r) : Recording(std::move(r)) {}
  std::shared_ptr<Counter> With(LabelPairs p) const override {
    return std::make_shared<fakeCounter>(Bind(p));
  }
  void Add(double d) override { Note("add", d); }
};

class fakeGauge final : public Gauge, Recording {
 public:
  explicit fakeGauge(Recording r) : Recording(std::move(r)) {}
  std::shared_ptr<Gauge> With(LabelPairs p) const override {
    return std::make_shared<fakeGauge>(Bind(p));
  }
  void Set(double v) override { Note("set", v); }
  void Add(double d) override { Note("add", d); }
};

class fakeHistogram final : public Histogram, Recording {
 public:
  explicit fakeHistogram(Recording r) : Recording(std::move(r)) {}
  std::shared_ptr<Histogram> With(LabelPairs p) const override {
    return std::make_shared<fakeHistogram>(Bind(p));
  }
  void Observe(double v) override { Note("observe", v); }
};

// The twelve handles start from the same Recording, so a line tells the member and the operation
// but not which metric was used. Tests that need to tell metrics apart do so by operation, labels
// or order.
std::shared_ptr<standardRegistry> FakeRegistry(std::shared_ptr<Log> log, std::string member,
                                               bool enabled) {
  Recording r{std::move(log), std::move(member), {}};
  auto reg = std::make_shared<standardRegistry>();
  reg->enabled = enabled;
  reg->configReloadsCounter = std::make_shared<fakeCounter>(r);
  reg->configReloadsFailureCounter = std::make_shared<fakeCounter>(r);
  reg->lastConfigReloadSuccessGauge = std::make_shared<fakeGauge>(r);
  reg->lastConfigReloadFailureGauge = std::make_shared<fakeGauge>(r);
  reg->entrypointReqsCounter = std::make_shared<fakeCounter>(r);
  reg->entrypointReqDurationHistogram = std::make_shared<fakeHistogram>(r);
  reg->entrypointOpenConnsGauge = std::make_shared<fakeGauge>(r);
  reg->backendReqsCounter = std::make_shared<fakeCounter>(r);
  reg->backendReqDurationHistogram = std::make_shared<fakeHistogram>(r);
  reg->backendOpenConnsGauge = std::make_shared<fakeGauge>(r);
  reg->backendRetriesCounter = std::make_shared<fakeCounter>(r);
  reg->backendServerUpGauge = std::make_shared<fakeGauge>(r);
  return reg;
}

// Records once through every handle of `reg`.
void RecordEverything(const Registry& reg) {
  // One pass makes 17 recordings: five counters once, five gauges twice, two histograms once.
  for (auto c :
       {reg.ConfigReloadsCounter(), reg.ConfigReloadsFailureCounter(), reg.EntrypointReqsCounter(),
        reg.BackendReqsCounter(), reg.BackendRetriesCounter()}) {
    c->With({"a", "b"})->Add(1);
  }
  for (auto g :
       {reg.LastConfigReloadSuccessGauge(), reg.LastConfigReloadFailureGauge(),
        reg.EntrypointOpenConnsGauge(), reg.BackendOpenConnsGauge(), reg.BackendServerUpGauge()}) {
    g->With({"a", "b"})->Set(2);
    // Goes to `g` itself, which carries no labels, as With returned a separate handle.
    g->Add(3);
  }
  for (auto h : {reg.EntrypointReqDurationHistogram(), reg.BackendReqDurationHistogram()}) {
    h->With({"a", "b"})->With({"c", "d"})->Observe(4);
  }
}

// Passes when each call returns: even the chained With on a void histogram must give a usable
// handle.
TEST(NewVoidRegistry, IsDisabledAndAcceptsEveryRecording) {
  auto reg = NewVoidRegistry();
  EXPECT_FALSE(reg->IsEnabled());
  RecordEverything(*reg);
}

TEST(NewMultiRegistry, FansOutInMemberOrderUnderTheSameLabels) {
  auto log = std::make_shared<Log>();
  // The disabled member comes first, so a fan-out that skipped disabled members would lose the
  // "first" lines.
  auto first = FakeRegistry(log, "first", false);
  auto second = FakeRegistry(log, "second", true);
  auto reg = NewMultiRegistry({first, second});
  EXPECT_TRUE(reg->IsEnabled());  // members are not asked
  reg->BackendRetriesCounter()->With({"backend", "web"})->Add(1);
  reg->EntrypointOpenConnsGauge()->With({"method", "GET"})->Set(2);
  // Binds in two steps; the expected labels show that the second With adds to the first instead of
  // replacing it.
  reg->BackendReqDurationHistogram()->With({"code", "200"})->With({"backend", "b"})->Observe(0.5);
  EXPECT_THAT(log->lines, ElementsAre("first add 1 [backend web]", "second add 1 [backend web]",
                                      "first set 2 [method GET]", "second set 2 [method GET]",
                                      "first observe 0.5 [code 200 backend b]",
                                      "second observe 0.5 [code 200 backend b]"));
}

TEST(NewMultiRegistry, OneDisabledMemberIsEnabledAndRecords) {
  auto log = std::make_shared<Log>();
  auto reg = NewMultiRegistry({FakeRegistry(log, "only", false)});
  EXPECT_TRUE(reg->IsEnabled());
  RecordEverything(*reg);
  // 5 counter lines, 2 for each of 5 gauges and 1 for each of 2 histograms: 17 from the single
  // member.
  EXPECT_EQ(log->lines.size(), 5u + 2 * 5u + 2u);
}

TEST(NewMultiRegistry, LeavesOutOnlyTheAbsentHandle) {
  auto log = std::make_shared<Log>();
  auto partial = FakeRegistry(log, "partial", true);
  // Has to happen before NewMultiRegistry, which reads the handles once while it builds its lists;
  // clearing the field later would change nothing.
  partial->backendRetriesCounter = nullptr;
  auto reg = NewMultiRegistry({partial, FakeRegistry(log, "full", true)});
  reg->BackendRetriesCounter()->Add(1);
  reg->BackendReqsCounter()->Add(1);
  // The retry reaches only "full", while the request count still reaches both members in list
  // order.
  EXPECT_THAT(log->lines, ElementsAre("full add 1 []", "partial add 1 []", "full add 1 []"));
}

}  // namespace
}  // namespace korvane::metrics
