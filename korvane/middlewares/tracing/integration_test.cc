// The tracing middlewares in a proxy chain (entry point, a wrapped middleware, round robin,
// forwarder) over a real server and backend, reporting to in-test receivers of each back-end.
#include <gtest/gtest.h>

#include "druvel/forward/forward.h"
#include "druvel/roundrobin/round_robin.h"
#include "korvane/middlewares/chain/chain.h"
#include "korvane/middlewares/tracing/span.h"
#include "korvane/middlewares/tracing/tracing.h"
#include "platform/base/fmt.h"
#include "platform/http/client/client.h"
#include "platform/http/server/server_test_util.h"
#include "test/httptest/httptest.h"
#include "test/tracereceiver/tracereceiver.h"

namespace korvane::middlewares::tracing {
namespace {

namespace tr = test::tracereceiver;

// Stands in for a real middleware under the "Retry" wrapper. It hands the request on unchanged, so
// the wrapper's span is all that this step adds.
struct PassOn final : ChainedHandler {
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r,
                             http::Handler& next) override {
    return next.ServeHTTP(w, r);
  }
};

// Answers 302 for "/moved", 404 otherwise, and keeps what it received.
class Backend final : public tr::HTTPReceiver {
 public:
  std::string URL() const { return Server().URL(); }

 private:
  std::string Handle(const httptest::ParsedRequest& req) override {
    // Both answers carry an exact Content-Length (0, and 7 for "missing"), so the client knows
    // where the body ends.
    return req.Target == "/moved" ? "HTTP/1.1 302 Found\r\nLocation: /\r\nContent-Length: 0\r\n\r\n"
                                  : "HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\nmissing";
  }
};

// The proxy of one entry point "http" with one frontend and backend.
struct Proxy {
  // Built from the inside out, because each chain needs the handler it ends in. A request runs the
  // other way: entry point, "Retry" wrapper, round robin, forwarder middleware, forwarder.
  Proxy(const Tracing& t, const std::string& backendURL) {
    auto forwarder = *druvel::forward::Forwarder::New();
    // This middleware sits behind the round robin, so the request's URL already points at the
    // chosen server when the forward span records it and its context is injected.
    auto toServer =
        NewChain({t.NewForwarderMiddleware("frontend-shop", "backend-shop")}, forwarder);
    auto rr = *druvel::roundrobin::RoundRobin::New(toServer);
    EXPECT_TRUE(rr->UpsertServer(*http::Parse(backendURL), {}));
    auto frontend =
        NewChain({t.NewChainHandlerWrapper("Retry", std::make_shared<PassOn>(), false)}, rr);
    server =
        std::make_unique<http::testing::TestServer>(NewChain({t.NewEntryPoint("http")}, frontend));
  }
  // GET with the Host "shop.example" and extra headers; the status (redirects not followed).
  int Get(const std::string& target, const http::Header& extra = {}) {
    // The connection goes to the test server's own address while the Host says "shop.example".
    // That name is what the entry point's span name and the http.host tags are checked against.
    http::Request req;
    auto u = http::Parse(base::Sprintf("http://%s%s", server->addr, target));
    req.SetURL(*u);
    req.SetHost("shop.example");
    for (const auto& f : extra.Fields()) {
      req.Header.Add(f.Key, f.Value);
    }
    http::Client client;
    // ErrUseLastResponse makes the client return the 302 itself. Following it would send another
    // request through the proxy and upset the counts of spans and requests.
    client.CheckRedirect = [](const http::Request&, const std::vector<http::Request>&) {
      return base::Status(std::unexpected(http::ErrUseLastResponse));
    };
    // A failed call gives -1, which equals no status a test expects, so it shows up as a mismatch.
    auto res = client.Do(std::move(req));
    return res ? res->StatusCode : -1;
  }
  std::unique_ptr<http::testing::TestServer> server;
};

// One round of the first test. `configure` takes the receiver because its address is known only
// once it exists, and `headers` works out the expected values from the span the receiver actually
// got.
struct BackEnd {
  std::string name;
  std::function<std::unique_ptr<tr::Receiver>()> receiver;
  std::function<void(Tracing&, tr::Receiver&)> configure;
  // The trace headers the backend must have received for the forward span.
  std::function<std::vector<std::pair<std::string, std::string>>(const tr::Span& forward)> headers;
};

// Takes the last 16 hex digits, the low 64 bits of an ID: "00000000000000ff" gives 255. The text
// must have at least 16 digits; with fewer, the subtraction wraps around and substr throws.
uint64_t FromHex(const std::string& s) { return std::stoull(s.substr(s.size() - 16), nullptr, 16); }

// Zipkin is listed twice, to cover the v1 endpoint with 128-bit trace IDs and the v2 endpoint with
// the default ID setting. Each `configure` casts to the receiver made in its own entry; a
// mismatched pair would throw std::bad_cast.
const BackEnd kBackEnds[] = {
    {"jaeger", [] { return std::make_unique<tr::JaegerAgent>(); },
     [](Tracing& t, tr::Receiver& r) {
       // The "const" sampler with parameter 1 samples every trace. Without that, spans could be
       // missing and the ":1" flag expected below would not hold.
       t.Jaeger = jaeger::Config{.SamplingServerURL = "http://localhost:5778/sampling",
                                 .SamplingType = "const",
                                 .SamplingParam = 1.0,
                                 .LocalAgentHostPort = dynamic_cast<tr::JaegerAgent&>(r).HostPort(),
                                 .TraceContextHeaderName = "uber-trace-id"};
     },
     [](const tr::Span& f) {
       // The four parts are trace, span, parent and flags, where 1 means sampled.
       return std::vector<std::pair<std::string, std::string>>{
           {"uber-trace-id", f.TraceID + ":" + f.SpanID + ":" + f.ParentID + ":1"}};
     }},
    {"zipkin", [] { return std::make_unique<tr::ZipkinCollector>(); },
     [](Tracing& t, tr::Receiver& r) {
       t.Zipkin = zipkin::Config{
           .HTTPEndpoint = dynamic_cast<tr::ZipkinCollector&>(r).URL("/api/v1/spans"),
           .ID128Bit = true};
     },
     [](const tr::Span& f) {
       return std::vector<std::pair<std::string, std::string>>{{"X-B3-TraceId", f.TraceID},
                                                               {"X-B3-SpanId", f.SpanID},
                                                               {"X-B3-ParentSpanId", f.ParentID},
                                                               {"X-B3-Sampled", "1"}};
     }},
    {"zipkin", [] { return std::make_unique<tr::ZipkinCollector>(); },
     [](Tracing& t, tr::Receiver& r) {
       t.Zipkin = zipkin::Config{.HTTPEndpoint =
                                     dynamic_cast<tr::ZipkinCollector&>(r).URL("/api/v2/spans")};
     },
     [](const tr::Span& f) {
       return std::vector<std::pair<std::string, std::string>>{{"X-B3-TraceId", f.TraceID},
                                                               {"X-B3-SpanId", f.SpanID}};
     }},
    {"datadog", [] { return std::make_unique<tr::DatadogAgent>(); },
     [](Tracing& t, tr::Receiver& r) {
       t.DataDog =
           datadog::Config{.LocalAgentHostPort = dynamic_cast<tr::DatadogAgent&>(r).HostPort()};
     },
     [](const tr::Span& f) {
       // Datadog's headers carry IDs in decimal while the received spans are compared in hex,
       // hence the conversion. The forward span's own ID travels as the parent ID, since it is the
       // parent of whatever the backend does next.
       return std::vector<std::pair<std::string, std::string>>{
           {"x-datadog-trace-id", std::to_string(FromHex(f.TraceID))},
           {"x-datadog-parent-id", std::to_string(FromHex(f.SpanID))}};
     }},
};

// Gives the first match in the order received, or null. An empty `trace` matches any trace. The
// pointer leads into `spans`, so that vector must outlive it and stay unchanged.
const tr::Span* Named(const std::vector<tr::Span>& spans, const std::string& name,
                      const std::string& trace) {
  for (const tr::Span& s : spans) {
    if (s.Name == name && (trace.empty() || s.TraceID == trace)) {
      return &s;
    }
  }
  return nullptr;
}

// Each back-end gets a fresh receiver, tracer, backend and proxy, then two requests: one inside a
// client's trace that ends in 404, one without trace headers that ends in 302.
TEST(TracingIntegration, TheBackendsSeeTheEntryPointAndForwardSpans) {
  for (const BackEnd& b : kBackEnds) {
    SCOPED_TRACE(b.name);
    auto receiver = b.receiver();
    Tracing t{{.Backend = b.name, .ServiceName = "korvane"}};
    b.configure(t, *receiver);
    // Set-up comes after `configure`, as the tracer is started from the settings that hold the
    // receiver's address.
    t.Setup();
    ASSERT_TRUE(t.IsEnabled());
    Backend backend;
    Proxy proxy(t, backend.URL());

    // A client that traces its own call sends its span's context along.
    auto client = t.StartSpan("client call");
    http::Header traceHeaders;
    HTTPHeadersCarrier carrier(traceHeaders);
    ASSERT_TRUE(t.Inject(client->context(), carrier));
    EXPECT_EQ(proxy.Get("/shop/item?id=7", traceHeaders), 404);
    EXPECT_EQ(proxy.Get("/moved"), 302);
    // The client's span has to be finished before the tracer closes; unfinished, it would not be
    // reported and the count below would fall short.
    client->Finish();
    t.tracer->Close();

    // Seven is the client's span plus three (entry point, "Retry", forward) for each of the two
    // requests.
    const auto spans = receiver->WaitFor(7);
    ASSERT_EQ(spans.size(), 7u) << ::testing::PrintToString(receiver->Errors());
    const tr::Span* c = Named(spans, "client call", "");
    ASSERT_NE(c, nullptr);
    // Both requests produce spans with these same names, so the client's trace ID is what picks
    // out those of the first request.
    const tr::Span* entry = Named(spans, "Entrypoint http shop.example", c->TraceID);
    const tr::Span* retry = Named(spans, "Retry", c->TraceID);
    const tr::Span* forward = Named(spans, "forward frontend-shop/backend-shop", c->TraceID);
    ASSERT_TRUE(entry && retry && forward);

    // From here the parent links are followed one by one: client, entry point, "Retry", forward. A
    // middleware that failed to make its span the current one would break the next link.
    EXPECT_EQ(entry->ParentID, c->SpanID) << "the client's span is the parent";
    EXPECT_NE(entry->SpanID, c->SpanID) << "separate client and server spans";
    EXPECT_EQ(retry->ParentID, entry->SpanID);
    EXPECT_EQ(forward->ParentID, retry->SpanID);
    EXPECT_EQ(entry->Service, "korvane");
    const std::map<std::string, std::string> entryTags = {{"component", "korvane"},
                                                          {"span.kind", "server"},
                                                          {"http.method", "GET"},
                                                          {"http.url", "/shop/item?id=7"},
                                                          {"http.host", "shop.example"},
                                                          {"http.status_code", "404"},
                                                          {"error", "true"}};
    for (const auto& [k, v] : entryTags) {
      EXPECT_EQ(entry->Tag(k), v) << "entry point span, tag " << k;
    }
    // The URL joins the backend's address with the target the client sent, query included, while
    // http.host keeps the client's "shop.example".
    const std::map<std::string, std::string> forwardTags = {
        {"frontend.name", "frontend-shop"},
        {"backend.name", "backend-shop"},
        {"span.kind", "client"},
        {"http.method", "GET"},
        {"http.url", backend.URL() + "/shop/item?id=7"},
        {"http.host", "shop.example"},
        {"http.status_code", "404"},
        {"error", "true"}};
    for (const auto& [k, v] : forwardTags) {
      EXPECT_EQ(forward->Tag(k), v) << "forward span, tag " << k;
    }

    // The backend got the forward span's context, not the entry point's nor the client's.
    const auto requests = backend.Requests();
    // The calls were made one after the other, so requests[0] is "/shop/item" and requests[1] is
    // "/moved".
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& [name, value] : b.headers(*forward)) {
      EXPECT_EQ(requests[0].Get(name), value) << name;
      // The client sent trace headers too, so the count proves that the forwarder replaced them
      // instead of adding a second value beside the old one.
      EXPECT_EQ(requests[0].Count(name), 1u) << name;
    }

    // A redirect is no error, and a request without trace headers starts a trace of its own.
    const tr::Span* moved = nullptr;
    // Only the second request's entry point span has this name and a trace other than the
    // client's.
    for (const tr::Span& s : spans) {
      if (s.Name == "Entrypoint http shop.example" && s.TraceID != c->TraceID) {
        moved = &s;
      }
    }
    ASSERT_NE(moved, nullptr);
    // An empty parent ID marks the root span of a new trace.
    EXPECT_EQ(moved->ParentID, "");
    EXPECT_EQ(moved->Tag("http.status_code"), "302");
    EXPECT_EQ(moved->Tag("error"), "");
    const tr::Span* movedForward =
        Named(spans, "forward frontend-shop/backend-shop", moved->TraceID);
    ASSERT_NE(movedForward, nullptr);
    EXPECT_EQ(movedForward->Tag("http.status_code"), "302");
    EXPECT_EQ(movedForward->Tag("error"), "");
  }
}

TEST(TracingIntegration, DatadogGlobalTagAndDefaultHeaders) {
  struct Case {
    std::string globalTag;
    std::string key, value;
  };
  // In turn: a plain pair, a key without a value, an empty setting, and a value that itself holds
  // a colon, where only the first colon splits.
  const Case cases[] = {
      {"env:prod", "env", "prod"}, {"team", "team", ""}, {"", "", ""}, {"k:v:w", "k", "v:w"}};
  for (const Case& c : cases) {
    tr::DatadogAgent agent;
    Tracing t{{.Backend = "datadog",
               .ServiceName = "korvane",
               .DataDog = datadog::Config{.LocalAgentHostPort = agent.HostPort(),
                                          .GlobalTag = c.globalTag}}};
    t.Setup();
    ASSERT_TRUE(t.IsEnabled());
    auto span = t.StartSpan("op");
    http::Header h;
    HTTPHeadersCarrier carrier(h);
    ASSERT_TRUE(t.Inject(span->context(), carrier));
    // The whole key list is compared, so an extra header, a missing one or another order fails.
    // The header name settings are left empty here, which must yield these default names.
    EXPECT_EQ(h.Keys(),
              (std::vector<std::string_view>{"X-Datadog-Trace-Id", "X-Datadog-Parent-Id"}));
    // Reading the context back from the same carrier shows that extraction understands what
    // injection wrote.
    auto back = t.Extract(carrier);
    ASSERT_TRUE(back && *back != nullptr);
    EXPECT_EQ((*back)->ToSpanID(), span->context().ToSpanID());
    span->Finish();
    // Finish first, then close, then wait: the one span must be complete before the tracer shuts
    // down.
    t.tracer->Close();
    const auto spans = agent.WaitFor(1);
    ASSERT_EQ(spans.size(), 1u);
    // Presence is checked apart from the value, because "team" expects an empty value, and an
    // empty text alone would not show that the tag arrived.
    ASSERT_TRUE(spans[0].Tags.contains(c.key)) << c.globalTag;
    EXPECT_EQ(spans[0].Tag(c.key), c.value) << c.globalTag;
  }
}

}  // namespace
}  // namespace korvane::middlewares::tracing
