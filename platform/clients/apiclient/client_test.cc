/*
 * Runs the API client against a fake server and checks streams, long polls, time-outs, fallback
 * between endpoints and what traces and warnings reveal. OverBoth tests run once over TCP and once
 * over a unix socket, while the plain ones use TCP or only build clients. A call that blocks runs
 * on a std::async thread, and the test thread first waits until the server reports the stream or
 * held poll. Only then does it push, bump or cancel, so that the event meets a request already in
 * flight.
 */
#include "platform/clients/apiclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include "test/fakeapi/fake_api.h"

namespace apiclient {
namespace {

using namespace std::chrono_literals;
using test::fakeapi::FakeAPI;
using ::testing::HasSubstr;
using ::testing::Not;

// The names "events", "sse" and "catalog" are the handles that the tests pass to Push,
// WaitForStreams, WaitForHeldPolls and Bump, so renaming one here means renaming it there too.
constexpr std::string_view kFixture = R"({"routes": [
  {"path": "/v1.24/events", "stream": "events", "responseHeaders": {"Content-Type": "application/json"}},
  {"path": "/v2/events", "stream": "sse", "responseHeaders": {"Content-Type": "text/event-stream"}},
  {"path": "/v1/catalog/services", "longPoll": {"index": "catalog", "header": "X-Consul-Index"},
   "body": {"web": []}},
  {"path": "/version", "body": {"Version": "20.10.24"}}
]})";

// The process id in the socket path keeps test binaries that run at the same time apart. Within
// one process the path is the same for each unix server, so a test should not keep two of them
// alive together.
std::unique_ptr<FakeAPI> Start(bool unix) {
  test::fakeapi::Listen l;
  if (unix) {
    l.Unix = "/tmp/apiclient-test-" + std::to_string(getpid()) + ".sock";
  }
  auto api = FakeAPI::Start(kFixture, l);
  EXPECT_TRUE(api) << api.error().Message();
  return std::move(*api);
}

std::shared_ptr<Client> NewClient(Options o) {
  auto c = Client::New(std::move(o));
  EXPECT_TRUE(c) << c.error().Message();
  return *c;
}

// The parameter chooses the listener: false is TCP, true is a unix socket.
class OverBoth : public ::testing::TestWithParam<bool> {};

TEST_P(OverBoth, EachPushedObjectArrivesOnceAndKeepAlivesAreSkipped) {
  auto api = Start(GetParam());
  auto c = NewClient({.Endpoints = {api->URL()}});
  std::vector<std::string> got;
  // StreamJSON returns only when the stream ends, hence the second thread. The callback fills
  // `got` there, and this thread reads it only after done.get(), which orders the two without a
  // lock.
  auto done = std::async(std::launch::async, [&] {
    return c->StreamJSON(base::Background(), {.Path = "/v1.24/events"}, [&](std::string_view o) {
      got.emplace_back(o);
      return base::Ok();
    });
  });
  api->WaitForStreams("events", 1);
  api->Push("events", "{\"Action\":\"start\",\"id\":\"c1\"}\n");
  api->Push("events", "\n");  // a keep-alive
  // One object in two pushes, with no newline after it: its closing brace alone must complete it.
  api->Push("events", "{\"Action\":\"die\",");
  api->Push("events", "\"id\":\"c1\"}");
  api->CloseStream("events");
  ASSERT_TRUE(done.get());
  EXPECT_EQ(got, (std::vector<std::string>{R"({"Action":"start","id":"c1"})",
                                           R"({"Action":"die","id":"c1"})"}));
}

TEST_P(OverBoth, ALongPollReturnsAtTheBump) {
  auto api = Start(GetParam());
  auto c = NewClient({.Endpoints = {api->URL()}});
  // Index 0 lies behind the server's index, so the answer comes at once and carries index 1.
  // Passing that 1 back, as the next call does, asks for something newer and is held until the
  // bump makes it 2.
  auto first = c->Do(base::Background(), {.Path = "/v1/catalog/services?index=0"});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Header.Get("X-Consul-Index"), "1");
  auto held = std::async(std::launch::async, [&] {
    return c->Do(base::Background(), {.Path = "/v1/catalog/services?index=1&wait=5m"});
  });
  api->WaitForHeldPolls("catalog", 1);
  // A slow machine cannot make this check fail by chance, since delay only keeps the poll
  // unfinished for longer.
  EXPECT_EQ(held.wait_for(20ms), std::future_status::timeout);
  api->Bump("catalog", R"({"web":[],"db":["primary"]})");
  auto res = held.get();
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Header.Get("X-Consul-Index"), "2");
  EXPECT_EQ(res->Body, R"({"web":[],"db":["primary"]})");
}

TEST_P(OverBoth, ABlockedReadEndsWhenItsContextIsCancelled) {
  auto api = Start(GetParam());
  auto c = NewClient({.Endpoints = {api->URL()}});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto done = std::async(std::launch::async, [&, ctx = ctx] {
    return c->StreamJSON(ctx, {.Path = "/v1.24/events"},
                         [](std::string_view) { return base::Ok(); });
  });
  api->WaitForStreams("events", 1);
  cancel();
  base::Status st = done.get();
  // Cancelling breaks a read in progress, and the caller must see the context's error rather than
  // that of the broken read.
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrCanceled)) << st.error().Message();
}

TEST_P(OverBoth, AHeldLongPollEndsOnItsTimeOutOrContext) {
  auto api = Start(GetParam());
  auto c = NewClient({.Endpoints = {api->URL()}});
  // The server is asked to hold this for five minutes, so an early end can only come from the
  // client: first from the call's own 50ms limit, then from the cancelled context.
  const Call held{.Path = "/v1/catalog/services?index=1&wait=5m"};
  Call bounded = held;
  bounded.Timeout = 50ms;
  auto timedOut = c->Do(base::Background(), bounded);
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().Is(base::ErrDeadlineExceeded)) << timedOut.error().Message();

  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto done = std::async(std::launch::async, [&, ctx = ctx] { return c->Do(ctx, held); });
  api->WaitForHeldPolls("catalog", 1);
  // Cancelling before the poll is held could end the call before it was sent, and the blocked wait
  // would go untested.
  cancel();
  auto res = done.get();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(base::ErrCanceled)) << res.error().Message();
}

// The name function makes test names end in /TCP or /Unix instead of /0 or /1.
INSTANTIATE_TEST_SUITE_P(Transports, OverBoth, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Unix" : "TCP"; });

TEST(Client, ServerSentEventsSkipCommentLines) {
  auto api = Start(false);
  auto c = NewClient({.Endpoints = {api->URL()}});
  std::vector<ServerSentEvent> got;
  auto done = std::async(std::launch::async, [&] {
    return c->StreamEvents(base::Background(), {.Path = "/v2/events"}, 1 << 20,
                           [&](const ServerSentEvent& e) {
                             got.push_back(e);
                             return base::Ok();
                           });
  });
  api->WaitForStreams("sse", 1);
  // A comment line and then a blank line: the blank ends an event that has no data, so nothing is
  // delivered and `got` holds just the next one.
  api->Push("sse", ":\n\n");
  api->Push("sse", "event: status_update_event\ndata: {\"taskStatus\":\"TASK_RUNNING\"}\n\n");
  api->CloseStream("sse");
  ASSERT_TRUE(done.get());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Event, "status_update_event");
  EXPECT_EQ(got[0].Data, R"({"taskStatus":"TASK_RUNNING"})");
}

TEST(Client, TheSecondBaseURLServesWhenTheFirstRefuses) {
  auto api = Start(false);
  std::vector<std::string> traces;
  auto c = NewClient({.Endpoints = {"http://127.0.0.1:1", api->URL()},
                      .ConnectTimeout = 2s,
                      .Trace = [&](std::string_view l) { traces.emplace_back(l); }});
  // Two calls leave three trace lines: the first call's refused attempt and its success at the
  // second endpoint, then the second call's single attempt.
  for (int i = 0; i < 2; ++i) {
    auto res = c->Do(base::Background(), {.Path = "/version"});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->StatusCode, 200);
    EXPECT_EQ(res->URL, api->URL() + "/version");
  }
  // The second call starts at the base URL that answered.
  ASSERT_EQ(traces.size(), 3u);
  EXPECT_THAT(traces[0], HasSubstr("http://127.0.0.1:1/version"));
  EXPECT_THAT(traces[0], HasSubstr("failed"));
  EXPECT_THAT(traces[2], HasSubstr(api->URL() + "/version"));
}

TEST_P(OverBoth, AServerThatHoldsItsHeaderPastTheTimeOutFails) {
  auto api = Start(GetParam());
  auto c = NewClient({.Endpoints = {api->URL()}, .ResponseHeaderTimeout = 50ms});
  auto res = c->Do(base::Background(), {.Path = "/v1/catalog/services?index=1&wait=5m"});
  ASSERT_FALSE(res);
  // Both transports must word this alike; the unix one sets the text itself when it arms its
  // header timer.
  EXPECT_THAT(res.error().Message(), HasSubstr("timeout awaiting response headers"));
}

TEST(Client, TracesAndWarningsHoldNoCredential) {
  auto api = Start(false);
  struct Case {
    Auth auth;
    std::string path;
    // The form in which the credential would show up in a trace line.
    std::string secret;
  } cases[] = {
      {{.User = "ak", .Password = "basic-secret"}, "/version", "YWk9HzJcdYRgn6WhhkX9"},
      {{.BearerToken = "bearer-secret"}, "/version", "bearer-secret"},
      {{.HeaderName = "Authorization", .HeaderValue = "token=dcos-secret"},
       "/version",
       "dcos-secret"},
      {{.HeaderName = "X-Consul-Token", .HeaderValue = "consul-secret"},
       "/version",
       "consul-secret"},
      {{}, "/version?token=query-secret&x=1", "query-secret"},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> traces;
    // Credentials in the endpoint's own URL are one more way for a secret to reach the trace,
    // which must print the address without them.
    std::string base = "http://user:url-secret@" + api->Addr();
    auto c = NewClient({.Endpoints = {base},
                        .Auth = tc.auth,
                        .Headers = {{"X-Amz-Security-Token", "session-secret"}},
                        .Trace = [&](std::string_view l) { traces.emplace_back(l); }});
    auto res = c->Do(base::Background(), {.Path = tc.path, .Body = "body-secret"});
    ASSERT_TRUE(res) << res.error().Message();
    ASSERT_EQ(traces.size(), 1u);
    const std::string& t = traces[0];
    EXPECT_THAT(t, HasSubstr("GET http://" + api->Addr() + "/version"));
    EXPECT_THAT(t, HasSubstr(" 200 in "));
    // Each case looks for its own secret and for the three that every case sends: in the URL, in a
    // session header and in the body.
    for (std::string_view secret :
         {std::string_view(tc.secret), std::string_view("url-secret"),
          std::string_view("session-secret"), std::string_view("body-secret")}) {
      EXPECT_THAT(t, Not(HasSubstr(secret))) << t;
    }
    // A mask must be visible, so a trace that silently left the values out would fail as well.
    EXPECT_THAT(t, HasSubstr("***"));
  }
  // The request itself carries the credential.
  auto log = api->Requests();
  // Index 1 is the bearer case, as the loop makes one request per case in table order.
  EXPECT_THAT(log[1], HasSubstr("Bearer bearer-secret"));

  // Of the three endpoints only the first would carry the token in clear text to another host: the
  // second uses TLS and the third is loopback. Hence exactly one warning.
  auto remote = NewClient(
      {.Endpoints = {"http://192.0.2.10:8080", "https://192.0.2.11", "http://127.0.0.1:8080"},
       .Auth = {.BearerToken = "t"}});
  auto warnings = remote->Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("http://192.0.2.10:8080"));
  // The token is the single letter t, which also occurs in "http", so the check looks for it
  // followed by a quote.
  EXPECT_THAT(warnings[0], Not(HasSubstr("t\"")));
  // The same plain endpoint without a credential has nothing to expose and gives no warning.
  EXPECT_TRUE(NewClient({.Endpoints = {"http://192.0.2.10:8080"}})->Warnings().empty());
}

// An address without a scheme is accepted like the unix and tcp forms, while an unknown scheme or
// an empty endpoint list already fails in New, before a request is made.
TEST(Client, EndpointForms) {
  EXPECT_TRUE(Client::New({.Endpoints = {"unix:///var/run/docker.sock"}}));
  EXPECT_TRUE(Client::New({.Endpoints = {"tcp://127.0.0.1:2375"}}));
  EXPECT_TRUE(Client::New({.Endpoints = {"127.0.0.1:8500"}}));
  auto bad = Client::New({.Endpoints = {"ftp://h/"}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("unsupported scheme"));
  EXPECT_FALSE(Client::New({}));
}

}  // namespace
}  // namespace apiclient
