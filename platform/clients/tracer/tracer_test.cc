/*
 * Drives the tracer through the public tracing interface and checks what reaches a reporter that
 * keeps spans in memory. Each tracer test builds a Fixture, which wires that reporter and a
 * propagator with a preset context into NewTracer; live spans are then inspected through DataOf
 * and finished ones through the reporter's list. The Batcher tests stand apart: they run against
 * its real sending thread, so they check totals and bounds rather than an exact split into
 * batches.
 */
#include "platform/clients/tracer/tracer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "platform/clients/tracer/batcher.h"

namespace clients::tracer {
namespace {

// Keeps finished spans in the order they were reported. The tests read `spans` without taking the
// mutex, which works because they finish their spans on the test's own thread.
class RecordingReporter final : public Reporter {
 public:
  void Report(FinishedSpan span) override {
    std::lock_guard lock(mu);
    spans.push_back(std::move(span));
  }
  void Close() override { closed = true; }
  std::mutex mu;
  std::vector<FinishedSpan> spans;
  bool closed = false;
};

// Extraction hands back whatever context the test put in `next`.
class FixedPropagator final : public Propagator {
 public:
  opentracing::expected<void> Inject(const ContextData&, const opentracing::TextMapWriter&,
                                     bool) const override {
    return {};
  }
  opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(
      const opentracing::TextMapReader&, bool) const override {
    // The context is marked remote, so the tracer treats it as a caller in another process. The
    // carrier itself is not looked at.
    return std::unique_ptr<opentracing::SpanContext>(std::make_unique<SpanContext>(next, true));
  }
  ContextData next;
};

// Refuses each trace it is asked about, so a sampled span under this sampler must owe its decision
// to something else, such as a debug id.
class NeverSampler final : public Sampler {
 public:
  SamplingDecision Decide(const TraceID&, std::string_view) override { return {.Sampled = false}; }
};

struct Fixture {
  // The fixture's own reporter and propagator replace whatever `o` held, so a test sets just the
  // options it is about. Both are built by their member initializers before this body runs.
  explicit Fixture(Options o = {}) {
    o.SpanReporter = reporter;
    o.TextPropagator = propagator;
    tracer = NewTracer(std::move(o));
  }
  // Acts out the arrival of a context from another process: `d` is stored in the propagator, and
  // the tracer's Extract then hands it back. The carrier can be empty because FixedPropagator
  // ignores it.
  std::unique_ptr<opentracing::SpanContext> Remote(ContextData d) {
    propagator->next = std::move(d);
    struct NoCarrier : opentracing::TextMapReader {
      opentracing::expected<void> ForeachKey(
          std::function<opentracing::expected<void>(opentracing::string_view,
                                                    opentracing::string_view)>) const override {
        return {};
      }
    } carrier;
    return std::move(*tracer->Extract(static_cast<const opentracing::TextMapReader&>(carrier)));
  }
  std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
  std::shared_ptr<FixedPropagator> propagator = std::make_shared<FixedPropagator>();
  std::shared_ptr<opentracing::Tracer> tracer;
};

// The result refers into the span's context, so use it while the span is alive. The cast throws
// std::bad_cast if the context is not this library's type.
const ContextData& DataOf(const opentracing::Span& s) {
  return dynamic_cast<const SpanContext&>(s.context()).Data();
}

TEST(Tracer, ChildrenJoinTheirParentsTrace) {
  Fixture f;
  auto root = f.tracer->StartSpan("root");
  // Set before either descendant starts. The grandchild refers to its parent alone, so the value
  // it shows below must have passed through the child.
  root->SetBaggageItem("user", "ann");
  auto child = f.tracer->StartSpan("child", {opentracing::ChildOf(&root->context())});
  auto grandchild = f.tracer->StartSpan("grandchild", {opentracing::ChildOf(&child->context())});

  const ContextData& r = DataOf(*root);
  EXPECT_TRUE(r.Valid());
  EXPECT_TRUE(r.Sampled);
  EXPECT_EQ(r.ParentID, 0u);
  EXPECT_FALSE(r.Trace.High) << "64-bit ids unless asked";
  EXPECT_EQ(DataOf(*child).Trace, r.Trace);
  EXPECT_EQ(DataOf(*child).ParentID, r.SpanID);
  EXPECT_NE(DataOf(*child).SpanID, r.SpanID);
  EXPECT_EQ(DataOf(*grandchild).ParentID, DataOf(*child).SpanID);
  EXPECT_EQ(grandchild->BaggageItem("user"), "ann");

  // Finished innermost first, so the grandchild is at index 0 of the reporter's list.
  grandchild->Finish();
  child->Finish();
  root->Finish();
  ASSERT_EQ(f.reporter->spans.size(), 3u);
  EXPECT_EQ(f.reporter->spans[0].OperationName, "grandchild");
  EXPECT_EQ(f.reporter->spans[0].Context.Items.at("user"), "ann");
  ASSERT_EQ(f.reporter->spans[0].References.size(), 1u);
  EXPECT_EQ(f.reporter->spans[0].References[0].SpanID, DataOf(*child).SpanID);
}

TEST(Tracer, SpanIsReportedOnceFinishedOrDropped) {
  Fixture f;
  {
    auto a = f.tracer->StartSpan("finished twice");
    a->Finish();
    // The second Finish must add nothing. `b` is not finished by hand at all: its destructor
    // reports it at the end of the scope, which makes two spans, with "dropped" at index 1.
    a->Finish();
    auto b = f.tracer->StartSpan("dropped");
    b->SetTag("k", "v");
  }
  ASSERT_EQ(f.reporter->spans.size(), 2u);
  EXPECT_EQ(f.reporter->spans[1].OperationName, "dropped");
  EXPECT_EQ(TagText(*f.reporter->spans[1].FindTag("k")), "v");
}

TEST(Tracer, UnsampledTracesAreNotReported) {
  Fixture f(Options{.TraceSampler = std::make_shared<NeverSampler>()});
  auto root = f.tracer->StartSpan("root");
  auto child = f.tracer->StartSpan("child", {opentracing::ChildOf(&root->context())});
  // The sampler's refusal at the root has to carry over to the child, or the trace would be
  // reported in part.
  EXPECT_FALSE(DataOf(*child).Sampled);
  child->Finish();
  root->Finish();
  EXPECT_TRUE(f.reporter->spans.empty());
}

TEST(Tracer, TagsAndLogsKeepTheirValues) {
  Fixture f;
  auto span = f.tracer->StartSpan("op", {opentracing::SetTag("start", 1)});
  std::string owned = "view";
  span->SetTag("view", opentracing::string_view(owned));
  // Changed after the tag was set but before the span finishes: the tag still reads "view" only if
  // its text was copied.
  owned = "changed";
  span->SetTag("code", static_cast<uint16_t>(404));
  span->SetTag("error", true);
  span->SetTag("ratio", 0.25);
  span->SetTag("list", opentracing::Values{1, "a"});
  span->Log({{"event", "happened"}});
  span->Finish();
  const FinishedSpan& s = f.reporter->spans.at(0);
  struct Case {
    const char* key;
    std::string text;
  };
  const Case cases[] = {{"start", "1"},    {"view", "view"},  {"code", "404"},
                        {"error", "true"}, {"ratio", "0.25"}, {"list", R"([1,"a"])"}};
  for (const Case& c : cases) {
    ASSERT_NE(s.FindTag(c.key), nullptr) << c.key;
    EXPECT_EQ(TagText(*s.FindTag(c.key)), c.text) << c.key;
  }
  // The text "404" looks the same signed or unsigned, so the stored alternative is checked as
  // well: a uint16_t must arrive as uint64_t.
  EXPECT_TRUE(std::holds_alternative<uint64_t>(*s.FindTag("code")));
  ASSERT_EQ(s.Logs.size(), 1u);
  EXPECT_EQ(s.Logs[0].Fields[0].Key, "event");
  EXPECT_EQ(TagText(s.Logs[0].Fields[0].Value), "happened");
}

TEST(Tracer, SharedServerSpansReuseTheCallersID) {
  ContextData caller{.Trace = {0, 7}, .SpanID = 8, .ParentID = 9, .Sampled = true};
  struct Case {
    bool shared;
    const char* kind;
    bool wantShared;
  };
  // Reuse needs both the option and the server kind. A shared span keeps the caller's id 8 and
  // parent 9; otherwise the span gets a new id and the caller's 8 becomes its parent.
  const Case cases[] = {{true, "server", true}, {true, "client", false}, {false, "server", false}};
  for (const Case& c : cases) {
    Fixture f(Options{.SharedRPCSpans = c.shared});
    auto remote = f.Remote(caller);
    // The kind is given as a start option, so it is known when the span's id is chosen.
    auto span = f.tracer->StartSpan(
        "s", {opentracing::ChildOf(remote.get()), opentracing::SetTag("span.kind", c.kind)});
    const ContextData& d = DataOf(*span);
    EXPECT_EQ(d.Trace, caller.Trace);
    if (c.wantShared) {
      EXPECT_EQ(d.SpanID, 8u);
      EXPECT_EQ(d.ParentID, 9u);
    } else {
      EXPECT_NE(d.SpanID, 8u);
      EXPECT_EQ(d.ParentID, 8u);
    }
    span->Finish();
    EXPECT_EQ(f.reporter->spans.at(0).Shared, c.wantShared) << c.kind;
  }
}

TEST(Tracer, ContextWithoutSpanStartsAForcedOrBaggageCarryingTrace) {
  Fixture f(Options{.TraceSampler = std::make_shared<NeverSampler>(),
                    .TraceID128Bit = true,
                    .DebugIDTag = "debug-id"});
  // There are no ids here, so there is no parent to join. The debug id alone has to overrule
  // NeverSampler, and the new trace still takes over the baggage.
  auto forced = f.Remote(ContextData{.DebugID = "abc", .Items = {{"k", "v"}}});
  auto span = f.tracer->StartSpan("s", {opentracing::ChildOf(forced.get())});
  const ContextData& d = DataOf(*span);
  EXPECT_TRUE(d.Trace.High != 0 && d.Trace.Low != 0);
  EXPECT_TRUE(d.Sampled && d.Debug);
  EXPECT_EQ(span->BaggageItem("k"), "v");
  span->Finish();
  EXPECT_EQ(TagText(*f.reporter->spans.at(0).FindTag("debug-id")), "abc");

  auto plain = f.Remote(ContextData{.Items = {{"k", "v"}}});
  auto unsampled = f.tracer->StartSpan("s", {opentracing::ChildOf(plain.get())});
  EXPECT_FALSE(DataOf(*unsampled).Sampled) << "baggage alone does not force a trace";
}

TEST(Tracer, CloseClosesTheReporter) {
  Fixture f;
  // The closer reaches the reporter through the tracer, so this covers the whole chain.
  ASSERT_TRUE(TracerCloser(f.tracer)->Close().has_value());
  EXPECT_TRUE(f.reporter->closed);
}

TEST(Batcher, SendsFullBatchesDropsOverflowAndFlushesOnClose) {
  std::mutex mu;
  std::vector<std::vector<int>> sent;
  // With an interval of an hour the timer plays no part: batches go out because they are full or
  // because Close flushes the rest.
  Batcher<int> b(
      BatcherOptions{.QueueSize = 5, .BatchSize = 2, .FlushInterval = std::chrono::hours(1)},
      [&](std::vector<int>& batch) {
        std::lock_guard lock(mu);
        sent.push_back(batch);
      });
  // The thread may take a full batch at any moment, so only the total is fixed.
  int accepted = 0;
  for (int i = 0; i < 5; ++i) {
    accepted += b.Add(i) ? 1 : 0;
  }
  b.Close();
  EXPECT_FALSE(b.Add(9));
  size_t total = 0;
  for (const auto& batch : sent) {
    EXPECT_LE(batch.size(), 2u);
    total += batch.size();
  }
  EXPECT_EQ(total, static_cast<size_t>(accepted));
  // Six items were offered, five in the loop and one after Close, and each must be either accepted
  // or counted as dropped.
  EXPECT_EQ(accepted + static_cast<int>(b.Dropped()), 6);
  EXPECT_EQ(sent.front().front(), 0);
}

TEST(Batcher, OverflowBeyondTheQueueIsDropped) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> got{0};
  Batcher<int> b(
      BatcherOptions{.QueueSize = 2, .BatchSize = 1, .FlushInterval = std::chrono::hours(1)},
      [&](std::vector<int>& batch) {
        // Holds the sending thread in its first send until the promise is set, so the queue cannot
        // drain while the items are added.
        gate.wait();
        got += static_cast<int>(batch.size());
      });
  // The first item wakes the thread, which takes at most two items and waits in the send; the
  // queue then holds two more at the most.
  int dropped = 0;
  for (int i = 0; i < 12; ++i) {
    dropped += b.Add(i) ? 0 : 1;
  }
  // At most four items get in, two with the thread and two queued, so at least 12 - 4 = 8 are
  // turned away.
  EXPECT_GE(dropped, 8);
  // Must come before Close: the queued items still have to be sent, and with the gate shut those
  // sends would wait forever.
  release.set_value();
  b.Close();
  EXPECT_EQ(got.load() + static_cast<int>(b.Dropped()), 12);
}

}  // namespace
}  // namespace clients::tracer
