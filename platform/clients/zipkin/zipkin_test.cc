/*
 * Runs the tracer against a test receiver and checks two things: the spans that are posted and the
 * headers that are read and written. The fixture wires collector, recorder and tracer together,
 * and a shared scenario makes the same three spans for the v1 and the v2 test. Spans are queued as
 * they finish, so the tests address them by the order of their Finish calls. Closing the collector
 * sends the queue, which is why it comes before any look at received spans or recorded errors.
 */
#include "platform/clients/zipkin/zipkin.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "test/httptest/httptest.h"
#include "test/tracereceiver/tracereceiver.h"

namespace clients::zipkin {
namespace {

using test::tracereceiver::ZipkinCollector;

using Carrier = test::tracereceiver::HeaderList;

// OnError runs on the collector's thread and captures `this`, so `errors` is only touched under
// `mu` and the object must stay where it was built; the mutex member already rules out copying and
// moving.
struct Zipkin {
  Zipkin(const std::string& url, TracerOptions o) {
    auto c = HTTPCollector::New(url, CollectorOptions{.OnError = [this](const base::Error& e) {
                                  std::lock_guard lock(mu);
                                  errors.push_back(e.Message());
                                }});
    if (!c) {
      // A fatal gtest assertion cannot be used in a constructor; an exception fails the test
      // instead.
      throw std::runtime_error(c.error().Message());
    }
    collector = *c;
    auto t = NewTracer(NewRecorder(collector, false, "0.0.0.0:0", "svc"), o);
    tracer = *t;
  }
  // Null stands for both "no context in the headers" and "extraction failed". A test that must
  // tell the two apart calls the tracer's Extract itself.
  std::unique_ptr<opentracing::SpanContext> Extract(
      std::vector<std::pair<std::string, std::string>> headers) {
    Carrier c(std::move(headers));
    auto r = tracer->Extract(c.Reader());
    return r ? std::move(*r) : nullptr;
  }
  // Returns the headers in the order they were written; the callers compare that order too.
  std::vector<std::pair<std::string, std::string>> Inject(const opentracing::SpanContext& sc) {
    Carrier c;
    EXPECT_TRUE(tracer->Inject(sc, c.Writer()));
    return c.All();
  }
  std::mutex mu;
  std::vector<std::string> errors;
  std::shared_ptr<HTTPCollector> collector;
  std::shared_ptr<opentracing::Tracer> tracer;
};

const tracer::ContextData& DataOf(const opentracing::SpanContext& c) {
  // The cast is to a reference, so a context of another type throws std::bad_cast rather than
  // giving null.
  return dynamic_cast<const tracer::SpanContext&>(c).Data();
}

// A client's call continued by our server span, which calls a backend in a client span.
void ServeOneCall(Zipkin& s) {
  // No parent header is given here, which is why a server span that shares the caller's id ends up
  // without a parent.
  auto caller = s.Extract({{"X-B3-TraceId", "00000000000000aa"},
                           {"X-B3-SpanId", "00000000000000bb"},
                           {"X-B3-Sampled", "1"}});
  // A failed ASSERT leaves only this function; the calling test goes on and fails on its own
  // checks.
  ASSERT_NE(caller, nullptr);
  auto server = s.tracer->StartSpan(
      "Entrypoint http host",
      {opentracing::ChildOf(caller.get()), opentracing::SetTag("span.kind", "server")});
  server->SetTag("http.method", "GET");
  auto client = s.tracer->StartSpan("forward f/b", {opentracing::ChildOf(&server->context()),
                                                    opentracing::SetTag("span.kind", "client")});
  client->Log({{"event", "retrying"}});
  client->SetTag("http.status_code", static_cast<uint16_t>(404));
  // The finishing order fixes the positions the tests use: client at 0, server at 1, root at 2.
  client->Finish();
  server->Finish();
  auto root = s.tracer->StartSpan("new trace");
  root->Finish();
  ASSERT_TRUE(s.collector->Close().has_value());
}

TEST(ZipkinCollector, DefaultSettingsPostV1WithSeparateSpansAnd128BitRoots) {
  ZipkinCollector receiver;
  // Only the 128-bit option is set, so ClientServerSameSpan keeps its default of false and the
  // server span gets an id of its own.
  Zipkin s(receiver.URL("/api/v1/spans"), TracerOptions{.TraceID128Bit = true});
  ServeOneCall(s);
  const auto spans = receiver.WaitFor(3);
  ASSERT_EQ(spans.size(), 3u) << ::testing::PrintToString(receiver.Errors());
  const auto requests = receiver.Requests();
  // Three spans are far below the batch size of 100, and Close sends them without waiting for the
  // one-second interval, so they share one request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Method, "POST");
  EXPECT_EQ(requests[0].Target, "/api/v1/spans");
  EXPECT_EQ(requests[0].Get("Content-Type"), "application/json");
  EXPECT_FALSE(base::strings::Contains(requests[0].Body, "localEndpoint")) << "v1 form";

  const auto& client = spans[0];
  const auto& server = spans[1];
  const auto& root = spans[2];
  EXPECT_EQ(server.TraceID, "00000000000000aa") << "the caller's trace goes on";
  EXPECT_NE(server.SpanID, "00000000000000bb") << "separate client and server spans";
  EXPECT_EQ(server.ParentID, "00000000000000bb");
  EXPECT_EQ(server.Tag("span.kind"), "server");
  EXPECT_EQ(server.Tag("http.method"), "GET");
  EXPECT_EQ(server.Service, "svc");
  EXPECT_EQ(client.ParentID, server.SpanID);
  EXPECT_EQ(client.Tag("span.kind"), "client");
  EXPECT_EQ(client.Tag("http.status_code"), "404");
  EXPECT_EQ(client.Events, std::vector<std::string>{"retrying"});
  // 128 bits are 32 hex digits; a 64-bit id would give 16.
  EXPECT_EQ(root.TraceID.size(), 32u) << root.TraceID;
  EXPECT_EQ(root.Tag("lc"), "");
}

TEST(ZipkinCollector, V2EndpointAndSharedSpans) {
  ZipkinCollector receiver;
  Zipkin s(receiver.URL("/api/v2/spans"), TracerOptions{.ClientServerSameSpan = true});
  ServeOneCall(s);
  const auto spans = receiver.WaitFor(3);
  ASSERT_EQ(spans.size(), 3u) << ::testing::PrintToString(receiver.Errors());
  const nlohmann::json body = nlohmann::json::parse(receiver.Requests().at(0).Body);
  EXPECT_EQ(body[1]["kind"], "SERVER");
  EXPECT_EQ(body[1]["localEndpoint"], nlohmann::json::parse(R"({"serviceName":"svc",
                                                               "ipv4":"0.0.0.0"})"));
  // The v2 form has a field of its own for the kind, so the tag must not repeat it.
  EXPECT_FALSE(body[1]["tags"].contains("span.kind"));
  EXPECT_EQ(body[0]["annotations"][0]["value"], "retrying");

  const auto& server = spans[1];
  EXPECT_TRUE(server.Shared);
  EXPECT_EQ(server.SpanID, "00000000000000bb") << "one span for both sides";
  // The server takes over id bb itself, so bb cannot be its parent as in the v1 test; it becomes
  // the parent of the client span instead.
  EXPECT_EQ(server.ParentID, "");
  EXPECT_EQ(spans[0].ParentID, "00000000000000bb");
  EXPECT_EQ(spans[2].TraceID.size(), 16u) << "64-bit roots unless asked";
}

TEST(ZipkinPropagation, B3Headers) {
  ZipkinCollector receiver;
  Zipkin s(receiver.URL("/api/v2/spans"), TracerOptions{.TraceID128Bit = true});
  auto root = s.tracer->StartSpan("root");
  auto child = s.tracer->StartSpan("child", {opentracing::ChildOf(&root->context())});
  child->SetBaggageItem("k", "a b");
  const tracer::ContextData& c = DataOf(child->context());
  // The comparison covers order as well as content. Ids are padded to 16 digits, the high half of
  // the trace id comes first, and the space in the baggage value is escaped as "+".
  const std::vector<std::pair<std::string, std::string>> want = {
      {"X-B3-TraceId", base::Sprintf("%016x%016x", c.Trace.High, c.Trace.Low)},
      {"X-B3-SpanId", base::Sprintf("%016x", c.SpanID)},
      {"X-B3-ParentSpanId", base::Sprintf("%016x", c.ParentID)},
      {"X-B3-Sampled", "1"},
      {"ot-baggage-k", "a+b"}};
  EXPECT_EQ(s.Inject(child->context()), want);

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool wantContext;
    tracer::ContextData data;
  };
  // The 32-digit trace id splits in the middle: the first 16 digits give High = 1, the last 16
  // give Low = 0xa. Names in either letter case must be found, and the debug flag alone implies
  // Sampled.
  const Case cases[] = {
      {"none", {{"Host", "x"}}, false, {}},
      {"128-bit, not sampled",
       {{"x-b3-traceid", "0000000000000001000000000000000a"},
        {"x-b3-spanid", "000000000000000b"},
        {"x-b3-sampled", "0"}},
       true,
       {.Trace = {1, 0xa}, .SpanID = 0xb}},
      {"debug flag, parent",
       {{"X-B3-TraceId", "a"},
        {"X-B3-SpanId", "b"},
        {"X-B3-ParentSpanId", "c"},
        {"X-B3-Flags", "1"}},
       true,
       {.Trace = {0, 0xa}, .SpanID = 0xb, .ParentID = 0xc, .Sampled = true, .Debug = true}},
      {"no sampling decision",
       {{"X-B3-TraceId", "a"}, {"X-B3-SpanId", "b"}, {"X-B3-Sampled", "true"}},
       true,
       {.Trace = {0, 0xa}, .SpanID = 0xb, .Sampled = true}},
  };
  for (const Case& c : cases) {
    auto got = s.Extract(c.headers);
    if (!c.wantContext) {
      EXPECT_EQ(got, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(got, nullptr) << c.name;
    const tracer::ContextData& d = DataOf(*got);
    EXPECT_EQ(d.Trace, c.data.Trace) << c.name;
    EXPECT_EQ(d.SpanID, c.data.SpanID) << c.name;
    EXPECT_EQ(d.ParentID, c.data.ParentID) << c.name;
    EXPECT_EQ(d.Sampled, c.data.Sampled) << c.name;
    EXPECT_EQ(d.Debug, c.data.Debug) << c.name;
  }
  // In turn: no span id, no trace id, digits that are not hex, 33 digits where 32 is the limit,
  // and a trace id of zero. Each must be an error, not just an absent context.
  for (const auto& bad : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"X-B3-TraceId", "a"}},
           {{"X-B3-SpanId", "b"}},
           {{"X-B3-TraceId", "xyz"}, {"X-B3-SpanId", "b"}},
           {{"X-B3-TraceId", std::string(33, 'a')}, {"X-B3-SpanId", "b"}},
           {{"X-B3-TraceId", "0"}, {"X-B3-SpanId", "b"}}}) {
    Carrier carrier(bad);
    auto got = s.tracer->Extract(carrier.Reader());
    ASSERT_FALSE(got.has_value()) << ::testing::PrintToString(bad);
    EXPECT_EQ(got.error(), opentracing::span_context_corrupted_error);
  }
}

TEST(ZipkinTracer, DebugModeFlagsEveryTrace) {
  ZipkinCollector receiver;
  Zipkin s(receiver.URL("/api/v2/spans"), TracerOptions{.DebugMode = true});
  auto span = s.tracer->StartSpan("op");
  const auto headers = s.Inject(span->context());
  EXPECT_EQ(headers.back(), (std::pair<std::string, std::string>{"X-B3-Flags", "1"}));
  span->Finish();
  ASSERT_TRUE(s.collector->Close().has_value());
  const auto spans = receiver.WaitFor(1);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_TRUE(spans[0].Debug);
}

TEST(ZipkinCollector, RefusesURLsItCannotPostTo) {
  // In turn: no http scheme, another scheme, no host, and a string that is no URL at all.
  for (const char* url : {"localhost:9411/api/v1/spans", "ftp://host/spans", "http:///x", "%"}) {
    EXPECT_FALSE(HTTPCollector::New(url).has_value()) << url;
  }
}

TEST(ZipkinCollector, DeliveryFailuresAreReported) {
  // Nothing is expected to listen on this port, so the connection is refused at once.
  const int port = httptest::FreePort();
  Zipkin s(base::Sprintf("http://127.0.0.1:%d/api/v2/spans", port), TracerOptions{});
  s.tracer->StartSpan("lost")->Finish();
  ASSERT_TRUE(s.collector->Close().has_value());
  std::lock_guard lock(s.mu);
  // One span makes one batch, and a failed batch is reported once.
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_TRUE(base::strings::Contains(s.errors[0], "connection refused")) << s.errors[0];
}

}  // namespace
}  // namespace clients::zipkin
