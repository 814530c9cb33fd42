/*
 * Checks sampling decisions, header propagation and span reporting against helpers that record
 * what they receive. Sampler tests call Decide directly, with a fake clock where the result
 * depends on elapsed time. Tracer tests start a test agent, build a configuration around its
 * address and read back headers, spans or log lines. The agent is declared before the tracer, so
 * the tracer is destroyed first. Tests that count spans or packets close the tracer beforehand,
 * because spans still queued would be missed.
 */
#include "platform/clients/jaeger/jaeger.h"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/clients/jaeger/sampler.h"
#include "test/httptest/httptest.h"
#include "test/tracereceiver/tracereceiver.h"

namespace clients::jaeger {
namespace {

using test::tracereceiver::JaegerAgent;

// The mutex is needed because RemoteSampler logs from its polling thread while the test reads. The
// fields are mutable because the Logger methods are const.
class RecordingLogger final : public Logger {
 public:
  void Error(std::string_view msg) const override {
    std::lock_guard lock(mu_);
    errors_.emplace_back(msg);
  }
  // Stores the raw format beside the rendered text, in the same order, so a test can check that
  // the caller handed over the format itself and not a finished string.
  void Infof(std::string_view format, logging::Args args) const override {
    std::lock_guard lock(mu_);
    formats_.emplace_back(format);
    infos_.push_back(logging::Render(logging::Style::kPrintf, format, args));
  }
  std::vector<std::string> Errors() const {
    std::lock_guard lock(mu_);
    return errors_;
  }
  std::vector<std::string> Infos() const {
    std::lock_guard lock(mu_);
    return infos_;
  }
  std::vector<std::string> Formats() const {
    std::lock_guard lock(mu_);
    return formats_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> errors_, infos_, formats_;
};

using Carrier = test::tracereceiver::HeaderList;

// Casts by reference, so a context of another type throws std::bad_cast instead of giving a null
// pointer.
const tracer::ContextData& DataOf(const opentracing::SpanContext& c) {
  return dynamic_cast<const tracer::SpanContext&>(c).Data();
}

// Starts a tracer that logs to its own RecordingLogger. The log member is initialized before the
// constructor body runs, so the body can put it into the configuration, replacing whatever Log the
// caller had set.
struct Tracer {
  explicit Tracer(Configuration c) {
    c.Log = log;
    auto s = NewTracer(c);
    if (!s) {
      // ASSERT macros cannot be used in a constructor, so a failed start throws and ends the test
      // with the message.
      throw std::runtime_error(s.error().Message());
    }
    started = *s;
  }
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  tracer::Started started;
};

// Log stays null here because the Tracer helper fills it in. Param 1 samples every trace, and
// LogSpans makes the reported spans visible in Infos().
Configuration ConstConfig(const std::string& agent) {
  return Configuration{.ServiceName = "svc",
                       .Sampler = {.Type = "const", .Param = 1},
                       .Reporter = {.LocalAgentHostPort = agent, .LogSpans = true}};
}

TEST(JaegerSampler, TypesAndParameters) {
  struct Case {
    std::string type;
    double param;
    bool wantSampled;
    std::string wantError;
  };
  // A probabilistic Param of 0 gives a boundary of 0, and no masked trace ID is below that.
  // "lowerbound" occurs as a sampler.type tag but cannot be configured as a type.
  const Case cases[] = {
      {"const", 1, true, ""},
      {"Const", 0, false, ""},
      {"probabilistic", 1, true, ""},
      {"PROBABILISTIC", 0, false, ""},
      {"probabilistic", 1.5, false,
       "Invalid Param for probabilistic sampler: 1.5. Expecting value between 0 and 1"},
      {"probabilistic", -0.1, false,
       "Invalid Param for probabilistic sampler: -0.1. Expecting value between 0 and 1"},
      {"ratelimiting", 1, true, ""},
      {"lowerbound", 1, false, "Unknown sampler type lowerbound"},
  };
  for (const Case& c : cases) {
    // The null clock makes the rate limiter use the real one. Its single decision is paid from the
    // full starting balance, so no time has to pass.
    auto s = NewSampler(SamplerConfig{.Type = c.type, .Param = c.param}, "svc",
                        std::make_shared<RecordingLogger>(), nullptr);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(s.has_value()) << c.type;
      EXPECT_EQ(s.error().Message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(s.has_value()) << c.type << ": " << s.error().Message();
    const auto d = (*s)->Decide(tracer::TraceID{0, 12345}, "op");
    EXPECT_EQ(d.Sampled, c.wantSampled) << c.type << " " << c.param;
    ASSERT_EQ(d.Tags.size(), 2u);
    EXPECT_EQ(tracer::TagText(d.Tags[0].Value), base::strings::ToLower(c.type)) << "sampler.type";
  }
}

TEST(JaegerSampler, ProbabilityFollowsTheTraceIDsLowBits) {
  auto s = NewProbabilisticSampler(0.5);
  ASSERT_TRUE(s.has_value());
  const uint64_t boundary = 0x3fffffffffffffffULL;  // half of 2^63 - 1
  struct Case {
    uint64_t low;
    bool want;
  };
  // At rate 0.5 the sampler's limit is 2^62, because 2^63 - 1 rounds to 2^63 as a double. So
  // 0x3ffffffffffffffe is under it and 0x4000000000000001 is over. 0x8000000000000001 is masked to
  // 1 and sampled, while all ones is masked to 2^63 - 1 and refused.
  const Case cases[] = {{boundary - 1, true},
                        {boundary + 2, false},
                        {0x8000000000000001ULL, true},  // the top bit does not count
                        {0xffffffffffffffffULL, false}};
  for (const Case& c : cases) {
    EXPECT_EQ((*s)->Decide(tracer::TraceID{0, c.low}, "op").Sampled, c.want) << c.low;
  }
}

// The limiter starts with its full balance of 2, so two decisions pass and the third fails. Half a
// second at 2 credits a second pays for one more. Ten seconds would earn 20, but the cap leaves 2.
TEST(JaegerSampler, RateLimitingRefillsWithTime) {
  auto clock = std::make_shared<base::FakeClock>(base::UnixTime(1000));
  auto s = NewRateLimitingSampler(2, clock);
  auto sampled = [&] { return s->Decide(tracer::TraceID{0, 1}, "op").Sampled; };
  EXPECT_TRUE(sampled());
  EXPECT_TRUE(sampled());
  EXPECT_FALSE(sampled());
  clock->Advance(std::chrono::milliseconds(500));
  EXPECT_TRUE(sampled());
  EXPECT_FALSE(sampled());
  clock->Advance(std::chrono::seconds(10));
  EXPECT_TRUE(sampled());
  EXPECT_TRUE(sampled());
  EXPECT_FALSE(sampled()) << "the balance is capped";
}

TEST(JaegerSampler, StrategiesFromTheSamplingServer) {
  auto clock = std::make_shared<base::FakeClock>(base::UnixTime(1000));
  const tracer::TraceID trace{0, 0x7000000000000000ULL};  // above a 0.5 boundary
  struct Case {
    const char* json;
    const char* op;
    std::vector<bool> want;  // successive decisions for the same trace
    const char* wantType;
  };
  // "hot" has rate 1 and passes each time, though its lower bound has credit for one trace. "cold"
  // has no strategy of its own and a default rate of 0, so its first trace passes on the bound's
  // single credit and the second is refused.
  const Case cases[] = {
      {R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":1}})",
       "op",
       {true, true},
       "probabilistic"},
      {R"({"strategyType":0,"probabilisticSampling":{"samplingRate":0.5}})",
       "op",
       {false},
       "probabilistic"},
      {R"({"strategyType":1,"rateLimitingSampling":{"maxTracesPerSecond":1}})",
       "op",
       {true, false},
       "ratelimiting"},
      {R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0},
           "operationSampling":{"defaultSamplingProbability":0,
             "defaultLowerBoundTracesPerSecond":1,
             "perOperationStrategies":[{"operation":"hot",
               "probabilisticSampling":{"samplingRate":1}}]}})",
       "hot",
       {true, true, true},
       "probabilistic"},
      {R"({"operationSampling":{"defaultSamplingProbability":0,
             "defaultLowerBoundTracesPerSecond":1}})",
       "cold",
       {true, false},
       "lowerbound"},
  };
  // Each case gets a new sampler and the clock stands still, so a limiter has just its starting
  // credit for the whole list of decisions.
  for (const Case& c : cases) {
    auto s = SamplerFromStrategy(c.json, clock);
    ASSERT_TRUE(s.has_value()) << c.json << ": " << s.error().Message();
    for (size_t i = 0; i < c.want.size(); ++i) {
      const auto d = (*s)->Decide(trace, c.op);
      EXPECT_EQ(d.Sampled, c.want[i]) << c.json << " decision " << i;
      if (i == 0 && d.Sampled) {
        EXPECT_EQ(tracer::TagText(d.Tags.at(0).Value), c.wantType) << c.json;
      }
    }
  }
  // One input for each way to fail: text that does not parse, JSON that is not an object, and a
  // strategy type that is not supported.
  for (const char* bad : {"not json", "[]", R"({"strategyType":"OTHER"})"}) {
    EXPECT_FALSE(SamplerFromStrategy(bad, clock).has_value()) << bad;
  }
}

TEST(JaegerSampler, RemoteSamplerPollsTheServer) {
  std::mutex mu;
  std::vector<std::string> targets;
  // Atomic because the test changes it while the server's handler reads it. It starts at 500 so
  // that no poll can replace the seed before the first checks.
  std::atomic<int> status{500};
  httptest::Backend server([&](httptest::BackendConn& c) -> httptest::Task<void> {
    for (;;) {
      auto req = co_await c.ReadRequest();
      if (!req) {
        co_return;
      }
      {
        std::lock_guard lock(mu);
        targets.push_back(req->Target);
      }
      const std::string body =
          R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0}})";
      const std::string answer = base::Sprintf("HTTP/1.1 %d X\r\nContent-Length: %d\r\n\r\n%s",
                                               status.load(), body.size(), body);
      if (!(co_await c.Write(answer))) {
        co_return;
      }
    }
  });
  auto log = std::make_shared<RecordingLogger>();
  // Param 1 against a server rate of 0 shows where a decision came from: true means the seed,
  // false the fetched strategy.
  auto s = NewSampler(SamplerConfig{.Type = "remote",
                                    .Param = 1,
                                    .SamplingServerURL = server.URL() + "/sampling",
                                    .SamplingRefreshInterval = std::chrono::milliseconds(20)},
                      "my svc", log, nullptr);
  ASSERT_TRUE(s.has_value());
  auto sampled = [&] { return (*s)->Decide(tracer::TraceID{0, 42}, "op").Sampled; };
  EXPECT_TRUE(sampled()) << "the parameter seeds the sampler";
  // A failing server keeps the seed and is reported.
  for (int i = 0; i < 500 && log->Errors().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(log->Errors().empty());
  EXPECT_EQ(log->Errors()[0].rfind("failed to fetch sampling strategy: StatusCode: 500", 0), 0u)
      << log->Errors()[0];
  EXPECT_TRUE(sampled());

  status = 200;
  // Waits up to about 5 seconds, in 500 steps of 10 ms, and stops as soon as a poll has brought
  // the new strategy in.
  for (int i = 0; i < 500 && sampled(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(sampled()) << "the server's strategy replaces the seed";
  (*s)->Close();
  // Taken after Close has joined the polling thread. Holding mu during Close could block the
  // handler, and with it the poll that Close waits for.
  std::lock_guard lock(mu);
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(targets[0], "/sampling?service=my+svc");
}

TEST(JaegerPropagation, InjectThenExtract) {
  JaegerAgent agent;
  Tracer t(ConstConfig(agent.HostPort()));
  auto span = t.started.Tracer->StartSpan("op");
  span->SetBaggageItem("user", "a b:c");
  Carrier headers;
  ASSERT_TRUE(t.started.Tracer->Inject(span->context(), headers.Writer()));
  const tracer::ContextData& sent = DataOf(span->context());
  // The third field is zero because the span has no parent, and the flag 1 means sampled. The
  // trace ID is expected as 16 digits, from its low half.
  EXPECT_EQ(headers.Get("uber-trace-id"),
            base::Sprintf("%016x:%016x:0000000000000000:1", sent.Trace.Low, sent.SpanID));
  EXPECT_EQ(headers.Get("uberctx-user"), "a+b%3Ac");

  auto back = t.started.Tracer->Extract(headers.Reader());
  ASSERT_TRUE(back.has_value());
  ASSERT_NE(*back, nullptr);
  EXPECT_EQ(DataOf(**back).Trace, sent.Trace);
  EXPECT_EQ(DataOf(**back).SpanID, sent.SpanID);
  EXPECT_EQ(DataOf(**back).Items.at("user"), "a b:c");
}

TEST(JaegerPropagation, ExtractForms) {
  JaegerAgent agent;
  Configuration conf = ConstConfig(agent.HostPort());
  conf.Headers.TraceContextHeaderName = "X-Trace";
  Tracer t(conf);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    // kNone is success with a null context, kCorrupted is an error, and kContext is a context
    // whose fields must equal data.
    enum { kNone, kContext, kCorrupted } want;
    tracer::ContextData data;
  };
  // Flags are bits, so 3 sets both Sampled (1) and Debug (2). A 17-digit trace ID splits before
  // its last 16 digits, into high 1 and low 0xa, while 33 digits are more than 128 bits can hold.
  // A debug ID or baggage without a trace header still gives a context, with zero IDs.
  const Case cases[] = {
      {"no headers", {{"Accept", "*/*"}}, Case::kNone, {}},
      {"64-bit, any case of name",
       {{"x-TRACE", "abc:def:1:3"}},
       Case::kContext,
       {.Trace = {0, 0xabc}, .SpanID = 0xdef, .ParentID = 1, .Sampled = true, .Debug = true}},
      {"128-bit, escaped",
       {{"X-Trace", "1000000000000000a%3A2%3A0%3A0"}},
       Case::kContext,
       {.Trace = {1, 0xa}, .SpanID = 2}},
      {"debug id alone", {{"Jaeger-Debug-Id", "xyz"}}, Case::kContext, {.DebugID = "xyz"}},
      {"baggage header and prefix",
       {{"jaeger-baggage", "k1=v1, k2=v2"}, {"Uberctx-K3", "v%203"}},
       Case::kContext,
       {.Items = {{"k1", "v1"}, {"k2", "v2"}, {"k3", "v 3"}}}},
      {"three parts", {{"X-Trace", "1:2:3"}}, Case::kCorrupted, {}},
      {"zero trace id", {{"X-Trace", "0:2:0:1"}}, Case::kCorrupted, {}},
      {"zero span id", {{"X-Trace", "1:0:0:1"}}, Case::kCorrupted, {}},
      {"not hex", {{"X-Trace", "xyz:2:0:1"}}, Case::kCorrupted, {}},
      {"trace id too long", {{"X-Trace", std::string(33, '1') + ":2:0:1"}}, Case::kCorrupted, {}},
      {"the default name is not read", {{"uber-trace-id", "1:2:0:1"}}, Case::kNone, {}},
  };
  for (const Case& c : cases) {
    Carrier headers(c.headers);
    auto got = t.started.Tracer->Extract(headers.Reader());
    switch (c.want) {
      case Case::kNone:
        ASSERT_TRUE(got.has_value()) << c.name;
        EXPECT_EQ(*got, nullptr) << c.name;
        break;
      case Case::kCorrupted:
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error(), opentracing::span_context_corrupted_error) << c.name;
        break;
      case Case::kContext: {
        ASSERT_TRUE(got.has_value() && *got != nullptr) << c.name;
        const tracer::ContextData& d = DataOf(**got);
        EXPECT_EQ(d.Trace, c.data.Trace) << c.name;
        EXPECT_EQ(d.SpanID, c.data.SpanID) << c.name;
        EXPECT_EQ(d.ParentID, c.data.ParentID) << c.name;
        EXPECT_EQ(d.Sampled, c.data.Sampled) << c.name;
        EXPECT_EQ(d.Debug, c.data.Debug) << c.name;
        EXPECT_EQ(d.DebugID, c.data.DebugID) << c.name;
        EXPECT_EQ(d.Items, c.data.Items) << c.name;
      }
    }
  }
}

TEST(JaegerAgentReporting, SpansReachTheAgentAsThriftCompact) {
  JaegerAgent agent;
  Tracer t(ConstConfig(agent.HostPort()));
  auto& tr = *t.started.Tracer;
  auto root = tr.StartSpan("root", {opentracing::SetTag("span.kind", "server")});
  auto child = tr.StartSpan("child", {opentracing::ChildOf(&root->context())});
  child->SetTag("http.status_code", static_cast<uint16_t>(404));
  child->SetTag("error", true);
  child->SetTag("ratio", 0.5);
  child->Log({{"event", "something happened"}});
  // The child finishes first and so is reported first: below, index 0 is the child and index 1 the
  // root, in the spans as in the log.
  child->Finish();
  root->Finish();
  ASSERT_TRUE(t.started.Closer->Close().has_value());

  const auto spans = agent.WaitFor(2);
  ASSERT_EQ(spans.size(), 2u) << ::testing::PrintToString(agent.Errors());
  EXPECT_TRUE(agent.Errors().empty());
  const auto& c = spans[0];
  const auto& r = spans[1];
  EXPECT_EQ(agent.Services().at(0), "svc");
  EXPECT_EQ(r.Name, "root");
  EXPECT_EQ(r.ParentID, "");
  EXPECT_EQ(r.TraceID, root->context().ToTraceID());
  EXPECT_EQ(r.SpanID, root->context().ToSpanID());
  EXPECT_EQ(r.Tag("span.kind"), "server");
  EXPECT_EQ(r.Tag("sampler.type"), "const");
  // The const sampler puts its bool into the tag, so the parameter reads "true" and not "1".
  EXPECT_EQ(r.Tag("sampler.param"), "true");
  EXPECT_EQ(c.Name, "child");
  EXPECT_EQ(c.TraceID, r.TraceID);
  EXPECT_EQ(c.ParentID, r.SpanID);
  EXPECT_EQ(c.Tag("sampler.type"), "") << "only the trace's first span says how it was sampled";
  EXPECT_EQ(c.Tag("http.status_code"), "404");
  EXPECT_EQ(c.Tag("error"), "true");
  EXPECT_EQ(c.Tag("ratio"), "0.5");
  EXPECT_EQ(c.Events, std::vector<std::string>{"something happened"});
  EXPECT_GE(r.DurationMicros, c.DurationMicros);
  // The bound is in microseconds since 1970 and falls in September 2020. A start time sent in
  // milliseconds would be far below it.
  EXPECT_GT(r.StartMicros, 1600000000000000);

  // Every reported span is logged with its format and arguments left for the logger.
  ASSERT_EQ(t.log->Infos().size(), 2u);
  EXPECT_EQ(t.log->Formats()[0], "Reporting span %+v");
  EXPECT_EQ(t.log->Infos()[1],
            "Reporting span " + r.TraceID + ":" + r.SpanID + ":0000000000000000:1");
}

TEST(JaegerAgentReporting, UnsampledTracesAreNotSent) {
  JaegerAgent agent;
  Configuration conf = ConstConfig(agent.HostPort());
  conf.Sampler.Param = 0;
  Tracer t(conf);
  t.started.Tracer->StartSpan("dropped")->Finish();
  Carrier headers;
  auto span = t.started.Tracer->StartSpan("x");
  ASSERT_TRUE(t.started.Tracer->Inject(span->context(), headers.Writer()));
  EXPECT_TRUE(headers.Get("uber-trace-id").ends_with(":0")) << "the decision travels on";
  span->Finish();
  ASSERT_TRUE(t.started.Closer->Close().has_value());
  // Close has already sent anything queued, so zero packets means that nothing was reported, not
  // that a flush was still due.
  EXPECT_EQ(agent.Packets(), 0u);
}

TEST(JaegerAgentReporting, LargeBatchesAreSplitIntoDatagrams) {
  JaegerAgent agent;
  Configuration conf = ConstConfig(agent.HostPort());
  conf.Reporter.LogSpans = false;
  conf.Reporter.QueueSize = 1000;
  // With an hour between flushes and a queue larger than the 201 spans, neither the timer nor a
  // full queue affects how the spans are divided.
  conf.Reporter.BufferFlushInterval = std::chrono::hours(1);
  Tracer t(conf);
  const std::string big(1000, 'x');
  for (int i = 0; i < 200; ++i) {
    // Nothing calls Finish on this span: an OpenTracing span finishes when it is destroyed, here
    // at the end of each pass.
    auto s = t.started.Tracer->StartSpan("span");
    s->SetTag("payload", big);
  }
  auto huge = t.started.Tracer->StartSpan("huge");
  // A UDP datagram cannot exceed 65535 bytes, so this span can never be sent. It must cost one
  // error that names it, while the other 200 spans still arrive.
  huge->SetTag("payload", std::string(70000, 'y'));
  huge->Finish();
  ASSERT_TRUE(t.started.Closer->Close().has_value());
  const auto spans = agent.WaitFor(200);
  EXPECT_EQ(spans.size(), 200u);
  // The payloads alone are 200 * 1000 = 200000 bytes, which three datagrams of about 65000 cannot
  // hold.
  EXPECT_GE(agent.Packets(), 4u) << "about 65 KB a datagram";
  EXPECT_TRUE(agent.Errors().empty()) << ::testing::PrintToString(agent.Errors());
  ASSERT_EQ(t.log->Errors().size(), 1u);
  EXPECT_TRUE(base::strings::Contains(t.log->Errors()[0], "\"huge\"")) << t.log->Errors()[0];
}

TEST(JaegerTracer, ConfigurationErrors) {
  struct Case {
    Configuration conf;
    std::string want;
  };
  // Each configuration is valid up to the setting under test. The last one names a const sampler
  // so that NewTracer gets as far as the agent address, which lacks a port.
  const Case cases[] = {
      {{.ServiceName = ""}, "no service name provided"},
      {{.ServiceName = "svc", .Sampler = {.Type = "nope"}}, "Unknown sampler type nope"},
      {{.ServiceName = "svc",
        .Sampler = {.Type = "const"},
        .Reporter = {.LocalAgentHostPort = "127.0.0.1"}},
       "dial udp 127.0.0.1: missing port in address"},
  };
  for (const Case& c : cases) {
    Configuration conf = c.conf;
    conf.Log = std::make_shared<RecordingLogger>();
    auto s = NewTracer(conf);
    ASSERT_FALSE(s.has_value()) << c.want;
    EXPECT_EQ(s.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace clients::jaeger
