/*
 * Runs the Datadog tracer against a local DatadogAgent receiver and checks what arrives there,
 * what travels in headers and how failures are told. Spans are started and finished on a tracer
 * pointed at the agent's address, and the receiver hands back the decoded spans and raw requests.
 * Closing the tracer is what forces the last delivery, so the tests that count requests or errors
 * close it before they look. Context values that no public accessor shows are read through DataOf.
 */
#include "platform/clients/ddtrace/ddtrace.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "test/tracereceiver/tracereceiver.h"

namespace clients::ddtrace {
namespace {

using test::tracereceiver::DatadogAgent;
using test::tracereceiver::HeaderList;

// The reference cast throws std::bad_cast when a context comes from another tracer, so a test
// stops instead of reading wrong data. The result refers into the context and must not outlive it.
const tracer::ContextData& DataOf(const opentracing::SpanContext& c) {
  return dynamic_cast<const tracer::SpanContext&>(c).Data();
}

TEST(DatadogAgentReporting, TracesReachTheAgentAsMsgpack) {
  DatadogAgent agent;
  // The flush interval stays at its default of two seconds, so the three spans normally wait
  // together for Close and arrive as a single request. The pair with two empty strings checks that
  // such a global tag is not dropped.
  auto t = NewTracer(Options{.AgentAddr = agent.HostPort(),
                             .ServiceName = "svc",
                             .GlobalTags = {{"env", "prod"}, {"", ""}}});
  auto root = t->StartSpan("Entrypoint http host", {opentracing::SetTag("span.kind", "server")});
  auto child = t->StartSpan("forward f/b", {opentracing::ChildOf(&root->context())});
  // An integer, a boolean and a 16-bit value are set to show that each reaches the agent as text:
  // "404", "true" and "2".
  child->SetTag("http.status_code", static_cast<uint16_t>(404));
  child->SetTag("error", true);
  child->SetTag("retries", 2);
  child->SetTag("env", "staging");
  child->Finish();
  root->Finish();
  // These three tags stand for fields of the Datadog span, so they are expected under resource,
  // service and type instead of the defaults.
  auto other = t->StartSpan("other trace", {opentracing::SetTag("resource.name", "GET /x"),
                                            opentracing::SetTag("service.name", "other-svc"),
                                            opentracing::SetTag("span.type", "web")});
  other->Finish();
  t->Close();

  const auto spans = agent.WaitFor(3);
  // Stops the test here on a wrong count, because the indexing below needs exactly three spans.
  ASSERT_EQ(spans.size(), 3u) << ::testing::PrintToString(agent.Errors());
  const auto requests = agent.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Method, "PUT");
  EXPECT_EQ(requests[0].Target, "/v0.4/traces");
  EXPECT_EQ(requests[0].Get("Content-Type"), "application/msgpack");
  // The header counts traces, not spans: root and child share one trace and "other trace" is the
  // second, so three spans give 2.
  EXPECT_EQ(requests[0].Get("X-Datadog-Trace-Count"), "2");

  // Grouped by trace: the child and its root come first, together.
  const auto& c = spans[0];
  const auto& r = spans[1];
  const auto& o = spans[2];
  EXPECT_EQ(c.Name, "forward f/b");
  EXPECT_EQ(c.TraceID, r.TraceID);
  EXPECT_EQ(c.ParentID, r.SpanID);
  EXPECT_EQ(r.TraceID, root->context().ToTraceID());
  EXPECT_EQ(r.ParentID, "");
  EXPECT_EQ(r.Service, "svc");
  // Without a resource.name tag the resource falls back to the span's operation name.
  EXPECT_EQ(r.Tag("resource"), "Entrypoint http host");
  EXPECT_EQ(r.Tag("span.kind"), "server");
  EXPECT_EQ(r.Tag("env"), "prod");
  // An empty value alone would not tell a set tag from an absent one, so the key itself is looked
  // up.
  EXPECT_TRUE(r.Tags.contains("")) << "a global tag with an empty key is still set";
  EXPECT_EQ(r.Tag("error"), "");
  EXPECT_EQ(c.Tag("http.status_code"), "404");
  EXPECT_EQ(c.Tag("error"), "true");
  EXPECT_EQ(c.Tag("retries"), "2");
  EXPECT_EQ(c.Tag("env"), "staging") << "a span's own tag wins over the global one";
  EXPECT_EQ(c.Tag("_sampling_priority_v1"), "") << "no priority unless asked";
  EXPECT_EQ(o.Service, "other-svc");
  EXPECT_EQ(o.Tag("resource"), "GET /x");
  EXPECT_EQ(o.Tag("type"), "web");
}

TEST(DatadogPropagation, DefaultAndConfiguredHeaders) {
  DatadogAgent agent;
  struct Case {
    PropagatorConfig conf;
    std::string trace, parent, priority, baggage;
  };
  // The first case leaves every name empty and expects the defaults; the second replaces all four,
  // so a name that ignored its setting would show.
  const Case cases[] = {
      {{},
       "x-datadog-trace-id",
       "x-datadog-parent-id",
       "x-datadog-sampling-priority",
       "ot-baggage-"},
      {{.TraceHeader = "X-Trace",
        .ParentHeader = "X-Parent",
        .PriorityHeader = "X-Prio",
        .BaggagePrefix = "bag-"},
       "X-Trace",
       "X-Parent",
       "X-Prio",
       "bag-"},
  };
  for (const Case& c : cases) {
    auto t = NewTracer(Options{.AgentAddr = agent.HostPort(),
                               .ServiceName = "svc",
                               .Propagator = c.conf,
                               .PrioritySampling = true});
    auto span = t->StartSpan("op");
    span->SetBaggageItem("k", "v");
    HeaderList out;
    ASSERT_TRUE(t->Inject(span->context(), out.Writer()));
    const tracer::ContextData& d = DataOf(span->context());
    // Only the low 64 bits of the trace id are sent, in decimal. A new root trace has priority 1,
    // and comparing the whole list also catches an extra header.
    EXPECT_EQ(out.All(), (HeaderList::Fields{{c.trace, std::to_string(d.Trace.Low)},
                                             {c.parent, std::to_string(d.SpanID)},
                                             {c.priority, "1"},
                                             {c.baggage + "k", "v"}}));

    // Read back in any case of the names.
    HeaderList in(HeaderList::Fields{{base::strings::ToUpper(c.trace), "12345"},
                                     {c.parent, "678"},
                                     {c.priority, "2"},
                                     {c.baggage + "user", "ann"}});
    auto got = t->Extract(in.Reader());
    // The result has two levels: an error means corrupt headers, while a null context means that
    // none were found. Both must be ruled out before the double dereference.
    ASSERT_TRUE(got.has_value() && *got != nullptr);
    const tracer::ContextData& e = DataOf(**got);
    EXPECT_EQ(e.Trace.Low, 12345u);
    EXPECT_EQ(e.SpanID, 678u);
    EXPECT_EQ(e.SamplingPriority, 2);
    EXPECT_EQ(e.Items.at("user"), "ann");
    auto child = t->StartSpan("child", {opentracing::ChildOf(got->get())});
    EXPECT_EQ(DataOf(child->context()).ParentID, 678u);
    EXPECT_EQ(DataOf(child->context()).SamplingPriority, 2) << "the caller's priority goes on";
    t->Close();
  }

  auto t = NewTracer(Options{.AgentAddr = agent.HostPort(), .ServiceName = "svc"});
  // A request without any tracing header is no error; extraction succeeds with a null context.
  HeaderList none(HeaderList::Fields{{"Host", "x"}});
  auto got = t->Extract(none.Reader());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, nullptr);
  // The sets hold, in turn, a trace id without a parent, a parent without a trace id, a
  // hexadecimal trace id and a priority that is no number. The last is refused although this
  // tracer has priority sampling off.
  for (const auto& bad : std::vector<HeaderList::Fields>{
           {{"x-datadog-trace-id", "1"}},
           {{"x-datadog-parent-id", "1"}},
           {{"x-datadog-trace-id", "0x1"}, {"x-datadog-parent-id", "1"}},
           {{"x-datadog-trace-id", "1"},
            {"x-datadog-parent-id", "1"},
            {"x-datadog-sampling-priority", "keep"}}}) {
    HeaderList in(bad);
    auto r = t->Extract(in.Reader());
    ASSERT_FALSE(r.has_value()) << ::testing::PrintToString(bad);
    EXPECT_EQ(r.error(), opentracing::span_context_corrupted_error);
  }
  auto span = t->StartSpan("op");
  HeaderList out;
  ASSERT_TRUE(t->Inject(span->context(), out.Writer()));
  EXPECT_EQ(out.Get("x-datadog-sampling-priority"), "") << "no priority unless asked";
  t->Close();
}

TEST(DatadogPrioritySampling, FollowsTheAgentsRates) {
  DatadogAgent agent;
  // The service's own rate is 0 and the fallback entry's is 1, so seeing priority 0 later proves
  // that the entry for "svc" was the one used. The answer is set before the tracer can deliver
  // anything.
  agent.SetResponse(R"({"rate_by_service":{"service:svc,env:":0,"service:,env:":1}})");
  auto t = NewTracer(Options{.AgentAddr = agent.HostPort(),
                             .ServiceName = "svc",
                             .PrioritySampling = true,
                             .FlushInterval = std::chrono::milliseconds(10)});
  auto first = t->StartSpan("first");
  EXPECT_EQ(DataOf(first->context()).SamplingPriority, 1) << "every trace is kept at first";
  first->Finish();
  // This returns once the agent has the span, which may be before the tracer has read the
  // response, hence the polling below.
  ASSERT_EQ(agent.WaitFor(1).size(), 1u);
  EXPECT_EQ(agent.Spans()[0].Tag("_sampling_priority_v1"), "1");
  // Once the agent's answer is read, this service's traces are dropped by priority.
  std::optional<int> priority;
  // Waits at most about five seconds, 500 rounds of 10 ms, and leaves as soon as the new rate
  // shows.
  for (int i = 0; i < 500; ++i) {
    // The temporary span lives until the end of this statement, long enough for the priority to be
    // copied out of its context.
    priority = DataOf(t->StartSpan("later")->context()).SamplingPriority;
    if (priority == 0) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(priority, 0);
  t->Close();
}

TEST(DatadogAgentReporting, DeliveryFailuresAndDebugLines) {
  // The callbacks run on the sending thread and capture these by reference, so they are declared
  // before the tracer and guarded by the mutex.
  std::mutex mu;
  std::vector<std::string> errors, debug;
  auto t = NewTracer(Options{.AgentAddr = base::Sprintf("127.0.0.1:%d", httptest::FreePort()),
                             .ServiceName = "svc",
                             .Debug = true,
                             .DebugLog =
                                 [&](const std::string& line) {
                                   std::lock_guard lock(mu);
                                   debug.push_back(line);
                                 },
                             .OnError =
                                 [&](const base::Error& e) {
                                   std::lock_guard lock(mu);
                                   errors.push_back(e.Message());
                                 }});
  t->StartSpan("lost")->Finish();
  // Close makes the pending delivery happen now. The lock is taken only afterwards: held during
  // Close, it would block the callbacks that the delivery has to run.
  t->Close();
  std::lock_guard lock(mu);
  // One failed delivery must be reported once, with the cause from the network in its text.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(base::strings::Contains(errors[0], "connection refused")) << errors[0];
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_TRUE(base::strings::HasPrefix(debug[0], "Datadog Tracer: sending 1 traces")) << debug[0];
}

}  // namespace
}  // namespace clients::ddtrace
