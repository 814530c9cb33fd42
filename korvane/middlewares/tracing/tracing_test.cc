#include "korvane/middlewares/tracing/tracing.h"

#include <gtest/gtest.h>
#include <opentracing/mocktracer/in_memory_recorder.h>
#include <opentracing/mocktracer/tracer.h>
#include <opentracing/noop.h>

#include <algorithm>
#include <stdexcept>

#include "korvane/configuration/configuration.h"
#include "korvane/middlewares/chain/chain.h"
#include "korvane/middlewares/tracing/span.h"
#include "platform/http/proxy/recorder.h"
#include "test/asynctest/asynctest.h"
#include "test/tlsfixture/log_capture.h"
#include "test/tracereceiver/tracereceiver.h"

namespace korvane::middlewares::tracing {
namespace {

using opentracing::mocktracer::InMemoryRecorder;
using opentracing::mocktracer::MockTracer;
using opentracing::mocktracer::SpanData;
using test::tlsfixture::LogCapture;

std::string Text(const opentracing::Value& v) {
  return clients::tracer::TagText(clients::tracer::FromValue(v));
}

std::string TagOf(const SpanData& s, const std::string& key) {
  auto it = s.tags.find(key);
  return it == s.tags.end() ? "<none>" : Text(it->second);
}

// The mock tracer of the tracing interface as both the record's tracer and the process-wide one.
struct Mock {
  Mock() {
    auto r = std::make_unique<InMemoryRecorder>();
    recorder = r.get();
    opentracing::mocktracer::MockTracerOptions o;
    o.recorder = std::move(r);
    tracer = std::make_shared<MockTracer>(std::move(o));
    clients::tracer::InstallGlobal(tracer);
    tracing.ServiceName = "korvane";
    tracing.tracer = tracer;
  }
  ~Mock() { clients::tracer::InstallGlobal(opentracing::MakeNoopTracer()); }
  std::vector<SpanData> Spans() const { return recorder->spans(); }

  InMemoryRecorder* recorder;
  std::shared_ptr<MockTracer> tracer;
  Tracing tracing;
};

http::Request NewRequest(std::string_view target, std::string_view host) {
  http::Request r;
  r.SetHost(host);
  r.SetRequestURI(target);
  r.SetURL(*http::ParseRequestURI(target));
  return r;
}

struct PassOn final : ChainedHandler {
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r,
                             http::Handler& next) override {
    return next.ServeHTTP(w, r);
  }
};

using Answer = http::Task<void> (*)(http::ResponseWriter&);

http::HandlerPtr Final(Answer answer) {
  return http::HandlerFunc::New(
      [answer](http::ResponseWriter& w, http::Request&) { return answer(w); });
}

TEST(SpanNames, LimitsCutThePartsAndAddTheHash) {
  struct Case {
    const char* entryPoint;
    const char* host;
    int32_t limit;
    std::string want;
  };
  const Case entry[] = {
      {"http", "shop-frontend", 0, "Entrypoint http shop-frontend"},
      {"http", "shop-frontend", -5, "Entrypoint http shop-frontend"},
      {"http", "shop-frontend", 30, "Entrypoint http shop-frontend"},
      {"http", "shop-frontend", 29, "Entrypoint http shop-frontend"},
      {"http", "shop-frontend", 25, "Entrypoint ht... sh... c3c6625b"},
      {"http", "shop-frontend", 10, "Entrypoint h... s... c3c6625b"},
      {"http", "shop-frontend", 21, "Entrypoint ... ... c3c6625b"},
      {"https", "a-very-long-backend-host-name", 40, "Entrypoint https a-very... 38451d6f"},
  };
  for (const Case& c : entry) {
    EXPECT_EQ(EntryPointSpanName(c.entryPoint, c.host, c.limit), c.want) << c.limit;
  }
  EXPECT_EQ(ForwardSpanName("frontend1", "backend1", 20), "forward f.../b.../bbd79ea7");
  EXPECT_EQ(ForwardSpanName("frontend1", "backend1", 30), "forward frontend1/backend1");
  EXPECT_EQ(computeHash("Entrypoint http shop-frontend"), "c3c6625b");

  LogCapture& log = LogCapture::Start();
  (void)EntryPointSpanName("http", "shop-frontend", 25);
  EXPECT_TRUE(log.Lines().empty());
  (void)EntryPointSpanName("http", "shop-frontend", 10);
  (void)ForwardSpanName("frontend1", "backend1", 5);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "warning: SpanNameLimit is set to be less than required static "
                             "number of characters, defaulting to 21 + 3",
                             "warning: SpanNameLimit is set to be less than required static "
                             "number of characters, defaulting to 18 + 3"}));
}

TEST(TracingSetup, UnknownOrFailingBackEndLeavesTracingOff) {
  struct Case {
    configuration::tracing::Settings t;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{.Backend = "Jaeger", .ServiceName = "korvane", .Jaeger = jaeger::Config{}},
       {"warning: Unknown tracer \"Jaeger\""}},
      {{.Backend = "elastic\n", .ServiceName = "korvane"},
       {"warning: Unknown tracer \"elastic\\n\""}},
      {{.Backend = "jaeger",
        .ServiceName = "korvane",
        .Jaeger = jaeger::Config{.SamplingType = "probabilistic",
                                 .SamplingParam = 1.5,
                                 .LocalAgentHostPort = "127.0.0.1:6831"}},
       {"warning: Could not initialize jaeger tracer: Invalid Param for probabilistic sampler: "
        "1.5. Expecting value between 0 and 1",
        "warning: Could not initialize jaeger tracing: Invalid Param for probabilistic sampler: "
        "1.5. Expecting value between 0 and 1"}},
      {{.Backend = "zipkin",
        .ServiceName = "korvane",
        .Zipkin = zipkin::Config{.HTTPEndpoint = "ftp://localhost/spans"}},
       {"warning: Could not initialize zipkin tracing: zipkin collector URL "
        "\"ftp://localhost/spans\": want an http or https URL"}},
      {{.Backend = "datadog", .ServiceName = "korvane"},
       {"warning: Could not initialize datadog tracing: no datadog settings"}},
  };
  for (const Case& c : cases) {
    LogCapture& log = LogCapture::Start();
    Tracing t{c.t};
    t.Setup();
    EXPECT_FALSE(t.IsEnabled()) << t.Backend;
    EXPECT_EQ(t.tracer, nullptr);
    EXPECT_EQ(t.closer, nullptr);
    EXPECT_EQ(log.Lines(), c.want) << t.Backend;
    t.Close();
    auto handler = std::make_shared<PassOn>();
    EXPECT_EQ(t.NewChainHandlerWrapper("Retry", handler, false), handler);
    auto plain = Final([](http::ResponseWriter&) -> http::Task<void> { co_return; });
    EXPECT_EQ(t.NewHTTPHandlerWrapper("Auth", plain, true), plain);
  }
  auto handler = std::make_shared<PassOn>();
  EXPECT_EQ(NewChainHandlerWrapper(nullptr, "Retry", handler, false), handler);
  Mock m;
  EXPECT_EQ(m.tracing.NewChainHandlerWrapper("Retry", nullptr, false), nullptr);
  EXPECT_NE(m.tracing.NewChainHandlerWrapper("Retry", handler, false), handler);
}

// A node fixes its configuration up, then sets tracing up: the unknown back-end is reported once,
// by the set-up that leaves tracing off.
TEST(TracingSetup, UnknownTracerIsReportedOnceAfterTheConfigurationIsFixedUp) {
  configuration::GlobalConfiguration c;
  c.Tracing.emplace();
  c.Tracing->Backend = "Jaeger";
  LogCapture& log = LogCapture::Start();
  c.SetEffectiveConfiguration("");
  Tracing t{*c.Tracing};
  t.Setup();
  const std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "warning: Unknown tracer \"Jaeger\""), 1)
      << testing::PrintToString(lines);
  EXPECT_FALSE(t.IsEnabled());
}

TEST(TracingSetup, JaegerSamplingFollowsTheSettings) {
  for (double param : {1.0, 0.0}) {
    LogCapture& log = LogCapture::Start();
    test::tracereceiver::JaegerAgent agent;
    Tracing t{{.Backend = "jaeger",
               .ServiceName = "korvane",
               .Jaeger = jaeger::Config{.SamplingType = "const",
                                        .SamplingParam = param,
                                        .LocalAgentHostPort = agent.HostPort(),
                                        .TraceContextHeaderName = "uber-trace-id"}}};
    t.Setup();
    ASSERT_TRUE(t.IsEnabled());
    EXPECT_EQ(t.tracer, clients::tracer::Global()) << "installed as the current tracer";
    EXPECT_TRUE(log.Has("debug: Jaeger tracer configured"));
    auto span = t.StartSpan("op");
    const auto& data = dynamic_cast<const clients::tracer::SpanContext&>(span->context()).Data();
    EXPECT_EQ(data.Sampled, param != 0);
    span->Finish();
    t.Close();
    EXPECT_EQ(agent.WaitFor(param != 0 ? 1 : 0).size(), param != 0 ? 1u : 0u);
  }
  clients::tracer::InstallGlobal(opentracing::MakeNoopTracer());
}

TEST(HTTPHeadersCarrier, SetReplacesAndForeachKeyVisitsEveryValue) {
  http::Header h;
  h.Add("Uber-Trace-Id", "old1");
  h.Add("uber-trace-id", "old2");
  h.Add("Accept", "a");
  h.Add("Accept", "b");
  HTTPHeadersCarrier c(h);
  ASSERT_TRUE(c.Set("uber-trace-id", "new"));
  EXPECT_EQ(h.Values("Uber-Trace-Id"), std::vector<std::string_view>{"new"});
  EXPECT_EQ(h.Fields()[0].Key, "Uber-Trace-Id");

  std::vector<std::string> seen;
  ASSERT_TRUE(c.ForeachKey(
      [&](opentracing::string_view k, opentracing::string_view v) -> opentracing::expected<void> {
        seen.push_back(std::string(k) + "=" + std::string(v));
        return {};
      }));
  EXPECT_EQ(seen, (std::vector<std::string>{"Uber-Trace-Id=new", "Accept=a", "Accept=b"}));

  int calls = 0;
  auto stopped = c.ForeachKey(
      [&](opentracing::string_view, opentracing::string_view) -> opentracing::expected<void> {
        ++calls;
        return opentracing::make_unexpected(opentracing::span_context_corrupted_error);
      });
  EXPECT_FALSE(stopped);
  EXPECT_EQ(calls, 1);
}

TEST(SpanFunctions, WithoutACurrentSpanNothingChanges) {
  LogCapture& log = LogCapture::Start();
  Mock m;
  http::Request r = NewRequest("/x", "shop");
  r.Header.Set("Accept", "*/*");
  LogEventf(r, "blocked by %q", "breaker");
  SetError(r);
  InjectRequestHeaders(r);
  EXPECT_EQ(r.Header.Fields().size(), 1u);
  EXPECT_TRUE(log.Lines().empty());
  SetErrorAndDebugLog(r, "failed %d times", 3);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"debug: failed 3 times"});
  EXPECT_TRUE(m.Spans().empty());
}

TEST(SpanFunctions, ActOnTheCurrentSpan) {
  Mock m;
  http::Request r = NewRequest("/x?y=1", "shop");
  r.SetURL(*http::Parse("http://ann:secret@backend:8080/x?y=1"));
  {
    SpanScope scope = StartSpan(r, "op", true);
    ASSERT_EQ(CurrentSpan(r), scope.Span());
    LogRequest(CurrentSpan(r), r);
    LogEventf(r, "blocked by circuit-breaker (%q)", "NetworkErrorRatio() > 0.5");
    SetError(r);
    InjectRequestHeaders(r);
    EXPECT_TRUE(r.Header.Has("x-ot-span-context")) << "the mock tracer's header";
  }
  EXPECT_EQ(CurrentSpan(r), nullptr) << "the request has its context back";
  const auto spans = m.Spans();
  ASSERT_EQ(spans.size(), 1u);
  const SpanData& s = spans[0];
  EXPECT_EQ(TagOf(s, "span.kind"), "client");
  EXPECT_EQ(TagOf(s, "http.url"), "http://ann@backend:8080/x?y=1");
  EXPECT_EQ(TagOf(s, "http.host"), "shop");
  EXPECT_EQ(TagOf(s, "http.method"), "GET");
  EXPECT_EQ(TagOf(s, "error"), "true");
  ASSERT_EQ(s.logs.size(), 1u);
  EXPECT_EQ(s.logs[0].fields[0].first, "event");
  EXPECT_EQ(Text(s.logs[0].fields[0].second),
            "blocked by circuit-breaker (\"NetworkErrorRatio() > 0.5\")");
}

TEST(SpanFunctions, LogResponseCodeMarksErrorsFrom400) {
  Mock m;
  for (int code : {399, 400, 503}) {
    auto span = m.tracer->StartSpan("op");
    LogResponseCode(span.get(), code);
    span->Finish();
  }
  LogResponseCode(nullptr, 500);
  const auto spans = m.Spans();
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(TagOf(spans[0], "http.status_code"), "399");
  EXPECT_EQ(TagOf(spans[0], "error"), "<none>");
  EXPECT_EQ(TagOf(spans[1], "error"), "true");
  EXPECT_EQ(TagOf(spans[2], "http.status_code"), "503");
  EXPECT_EQ(TagOf(spans[2], "error"), "true");
  EXPECT_TRUE(std::holds_alternative<uint64_t>(
      clients::tracer::FromValue(spans[2].tags.at("http.status_code"))));
}

TEST(EntryPointMiddleware, RecordsTheStatusTheClientGot) {
  struct Case {
    const char* name;
    Answer answer;
    std::string wantCode;
    std::string wantError;
  };
  const Case cases[] = {
      {"body without WriteHeader",
       [](http::ResponseWriter& w) -> http::Task<void> { (void)co_await w.Write("hello"); }, "200",
       "<none>"},
      {"nothing written", [](http::ResponseWriter&) -> http::Task<void> { co_return; }, "200",
       "<none>"},
      {"redirect",
       [](http::ResponseWriter& w) -> http::Task<void> {
         w.WriteHeader(302);
         co_return;
       },
       "302", "<none>"},
      {"not found after a body",
       [](http::ResponseWriter& w) -> http::Task<void> {
         (void)co_await w.Write("x");
         w.WriteHeader(404);
       },
       "200", "<none>"},
      {"not found",
       [](http::ResponseWriter& w) -> http::Task<void> {
         w.WriteHeader(404);
         co_return;
       },
       "404", "true"},
  };
  for (const Case& c : cases) {
    Mock m;
    auto chain = NewChain({m.tracing.NewEntryPoint("http")}, Final(c.answer));
    http::Request r = NewRequest("/path?q=1", "shop.example");
    http::Recorder w;
    asynctest::Run(chain->ServeHTTP(w, r));
    const auto spans = m.Spans();
    ASSERT_EQ(spans.size(), 1u) << c.name;
    const SpanData& s = spans[0];
    EXPECT_EQ(s.operation_name, "Entrypoint http shop.example");
    EXPECT_TRUE(s.references.empty()) << "a new trace";
    EXPECT_EQ(TagOf(s, "component"), "korvane");
    EXPECT_EQ(TagOf(s, "span.kind"), "server");
    EXPECT_EQ(TagOf(s, "http.url"), "/path?q=1");
    EXPECT_EQ(TagOf(s, "http.status_code"), c.wantCode) << c.name;
    EXPECT_EQ(TagOf(s, "error"), c.wantError) << c.name;
  }
}

class AbortableWriter final : public http::ResponseWriter, public http::Aborter {
 public:
  http::Header& Header() override { return h_; }
  void WriteHeader(int) override {}
  http::Task<base::Result<size_t>> Write(std::string_view d) override { co_return d.size(); }
  http::Aborter* AsAborter() override { return this; }
  void Abort() override { aborted = true; }
  std::string_view TypeName() const override { return "*test.writer"; }
  bool aborted = false;

 private:
  http::Header h_;
};

TEST(EntryPointMiddleware, FailuresFinishTheSpanAsAnError) {
  {
    Mock m;
    auto chain = NewChain({m.tracing.NewEntryPoint("http")},
                          Final([](http::ResponseWriter&) -> http::Task<void> {
                            throw std::runtime_error("boom");
                            co_return;
                          }));
    http::Request r = NewRequest("/", "shop");
    http::Recorder w;
    EXPECT_THROW(asynctest::Run(chain->ServeHTTP(w, r)), std::runtime_error);
    ASSERT_EQ(m.Spans().size(), 1u) << "finished on the way out";
    EXPECT_EQ(TagOf(m.Spans()[0], "error"), "true");
    EXPECT_EQ(CurrentSpan(r), nullptr);
  }
  {
    Mock m;
    auto chain = NewChain({m.tracing.NewEntryPoint("http")},
                          Final([](http::ResponseWriter& w) -> http::Task<void> {
                            (void)co_await w.Write("partial");
                            w.AsAborter()->Abort();
                          }));
    http::Request r = NewRequest("/", "shop");
    AbortableWriter w;
    asynctest::Run(chain->ServeHTTP(w, r));
    EXPECT_TRUE(w.aborted) << "the abort reaches the client's writer";
    ASSERT_EQ(m.Spans().size(), 1u);
    EXPECT_EQ(TagOf(m.Spans()[0], "http.status_code"), "200");
    EXPECT_EQ(TagOf(m.Spans()[0], "error"), "true");
  }
}

TEST(TracingMiddlewares, WrappersNestInChainOrder) {
  Mock m;
  LogCapture& log = LogCapture::Start();
  auto pass = std::make_shared<PassOn>();
  auto final = m.tracing.NewHTTPHandlerWrapper(
      "Final", Final([](http::ResponseWriter& w) -> http::Task<void> {
        w.WriteHeader(404);
        co_return;
      }),
      false);
  auto backend = NewChain({m.tracing.NewForwarderMiddleware("frontend-1", "backend-1")}, final);
  auto chain = NewChain(
      {m.tracing.NewEntryPoint("http"), m.tracing.NewChainHandlerWrapper("Retry", pass, false),
       m.tracing.NewChainHandlerWrapper("Circuit breaker", pass, true)},
      backend);
  EXPECT_TRUE(log.Has("debug: Added entrypoint tracing middleware"));
  EXPECT_TRUE(log.Has("debug: Added outgoing tracing middleware frontend-1"));
  http::Request r = NewRequest("/p", "shop");
  http::Recorder w;
  asynctest::Run(chain->ServeHTTP(w, r));
  EXPECT_EQ(w.Code, 404);
  const auto spans = m.Spans();
  ASSERT_EQ(spans.size(), 5u);
  const std::vector<std::string> names = {"Final", "forward frontend-1/backend-1",
                                          "Circuit breaker", "Retry", "Entrypoint http shop"};
  for (size_t i = 0; i < spans.size(); ++i) {
    EXPECT_EQ(spans[i].operation_name, names[i]);
    if (i + 1 < spans.size()) {
      ASSERT_EQ(spans[i].references.size(), 1u) << names[i];
      EXPECT_EQ(spans[i].references[0].span_id, spans[i + 1].span_context.span_id)
          << names[i] << " is the child of " << names[i + 1];
    }
  }
  EXPECT_EQ(TagOf(spans[2], "span.kind"), "client");
  EXPECT_EQ(TagOf(spans[3], "span.kind"), "<none>");
  EXPECT_EQ(TagOf(spans[0], "http.status_code"), "<none>") << "wrappers record no status";
  EXPECT_EQ(TagOf(spans[1], "http.status_code"), "404");
  EXPECT_EQ(TagOf(spans[1], "error"), "true");
  EXPECT_EQ(TagOf(spans[1], "frontend.name"), "frontend-1");
  EXPECT_EQ(TagOf(spans[1], "backend.name"), "backend-1");
  EXPECT_EQ(TagOf(spans[1], "http.url"), "/p");
  EXPECT_EQ(TagOf(spans[4], "error"), "true");
}

}  // namespace
}  // namespace korvane::middlewares::tracing
