// The server's life with real entry points on loopback: start, the set-up failures, PROXY
// protocol trust, the graceful stop with requests and websockets in flight, the close watchdog.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "korvane/configuration/provider_aggregator.h"
#include "korvane/metrics/metrics.h"
#include "korvane/middlewares/accesslog/logger.h"
#include "korvane/server/server.h"
#include "korvane/server/server_test_util.h"
#include "platform/base/net.h"
#include "platform/logging/logger.h"
#include "test/httptest/httptest.h"
#include "test/tlsfixture/log_capture.h"

namespace korvane::server {
namespace {

using namespace std::chrono_literals;
using test::tlsfixture::LogCapture;
using ::testing::HasSubstr;
using testing::NamedBackend;
using testing::StaticConfiguration;
using Clock = std::chrono::steady_clock;

// Answers GET /remote with the request's remote address.
class RemoteAddrRoute final : public types::InternalRouter {
 public:
  void AddRoutes(mux::Router& router) override {
    router.Path("/remote")->HandlerFunc(
        [](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
          co_await w.Write(r.RemoteAddr);
        });
  }
};

// Init succeeds and Provide fails at once, so a server using it starts fully but gets no dynamic
// configuration.
class FailingProvider final : public provider::Provider {
 public:
  base::Status Init(const types::Constraints&) override { return base::Ok(); }
  base::Status Provide(base::Chan<types::ConfigMessage>, safe::Pool&) override {
    return base::Errorf("no store to watch");
  }
  std::string TypeName() const override { return "*failing.Provider"; }
};

// A provider whose store cannot be reached: Provide retries, slow to notice the end, until the
// pool's context ends, using the pool on every try.
class RetryingProvider final : public provider::Provider {
 public:
  base::Status Init(const types::Constraints&) override { return base::Ok(); }
  base::Status Provide(base::Chan<types::ConfigMessage>, safe::Pool& pool) override {
    // Reads the pool's context on each pass, so the pool must outlive this loop. The sleep means
    // the end is noticed up to about 20 ms late.
    while (!pool.Ctx().Err()) {
      tries++;
      std::this_thread::sleep_for(20ms);
    }
    // Set after the last use of the pool, so a true value shows that the loop is over.
    returned = true;
    return base::Errorf("no store to watch");
  }
  std::string TypeName() const override { return "*retrying.Provider"; }
  // Atomic because the provider's thread writes these while the test's thread reads them.
  std::atomic<int> tries{0};
  std::atomic<bool> returned{false};
};

// Writes `bytes` on a new loopback connection and reads until the server closes it (5 s).
std::string RawExchange(int port, const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Limits each single read, not the whole exchange. If the server keeps the connection open, the
  // read fails after 5 s and whatever has arrived is returned.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string out;
  // A failed connect or a short write skips the reading, and the caller gets an empty string.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) {
      out.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return out;
}

// The body of a raw HTTP/1.1 answer.
std::string Body(const std::string& raw) {
  size_t at = raw.find("\r\n\r\n");
  // The 4 skips the blank line's own bytes. An answer without a header end gives an empty body,
  // which then fails the caller's comparison.
  return at == std::string::npos ? "" : raw.substr(at + 4);
}

// A server built with NewServer from `toml`, each entry point given the internal routes of
// `internal` (when named there).
class Running {
 public:
  explicit Running(std::string_view toml, std::shared_ptr<provider::Provider> provider = nullptr,
                   std::map<std::string, std::shared_ptr<types::InternalRouter>> internal = {}) {
    auto global = StaticConfiguration(toml);
    std::map<std::string, EntryPoint> inputs;
    // The entry points are copied out here, before global is moved into NewServer below.
    for (const auto& [name, ep] : global.EntryPoints) {
      inputs[name].Configuration = *ep;
      if (auto it = internal.find(name); it != internal.end()) {
        inputs[name].InternalRouter = it->second;
      }
    }
    server = NewServer(std::move(global), std::move(provider), std::move(inputs));
  }
  int Port(const std::string& entryPoint) const {
    // The tests configure port 0, so the real port is known only from the running listener. Call
    // it after Start: at() throws for an entry point that isn't running.
    std::string addr = server->EntryPoints().Running().at(entryPoint)->listener->Addr();
    auto hostPort = base::net::SplitHostPort(addr);
    EXPECT_TRUE(hostPort.has_value()) << addr;
    return hostPort ? std::stoi(std::string(hostPort->second)) : 0;
  }
  std::string URL(const std::string& entryPoint, std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(Port(entryPoint)) + std::string(path);
  }
  void Load(std::string_view json) {
    // Calls the server's loading step directly on the test's thread, bypassing the provider and
    // the configuration channels.
    server->loadConfiguration(types::ConfigMessage{"p", testing::DynamicConfiguration(json)});
  }
  void StopAndClose() {
    if (!closed_) {
      // Marked first, so a test can stop the server early to inspect the log and the destructor
      // then does nothing more.
      closed_ = true;
      server->Stop();
      server->Close();
    }
  }
  ~Running() { StopAndClose(); }

  std::unique_ptr<Server> server;

 private:
  bool closed_ = false;
};

std::string Answer(const std::string& url) {
  http::Client c;
  c.Transport = *http::Transport::New();
  c.Timeout = 10s;
  auto res = c.Do(httptest::NewRequest("GET", url));
  if (!res) {
    // An error comes back as its text, so callers can compare a failed request like any other
    // answer.
    return res.error().Message();
  }
  return std::to_string(res->StatusCode) + " " + std::string(http::BodyText(*res));
}

std::string Routing(const std::string& backendURL) {
  // The rule matches any path, but the frontend is bound to the entry point named http, so a test
  // using this must define one by that name.
  return base::Sprintf(R"({
    "backends": {"b": {"servers": {"s": {"url": "%s", "weight": 1}},
                       "loadBalancer": {"method": "wrr"}}},
    "frontends": {"f": {"entryPoints": ["http"], "backend": "b",
                        "routes": {"r": {"rule": "PathPrefix:/"}}}}
  })",
                       backendURL);
}

TEST(Start, ServesTheInternalRoutesAndNotFoundWhenTheProviderFails) {
  auto& logs = LogCapture::Start();
  Running r(R"(
[entryPoints.http]
address = "127.0.0.1:0"
)",
            std::make_shared<FailingProvider>(), {{"http", std::make_shared<RemoteAddrRoute>()}});
  r.server->Start();
  EXPECT_THAT(Answer(r.URL("http", "/remote")), HasSubstr("200 127.0.0.1:"));
  // The first 404 is the status code that Answer puts in front; the rest is the body.
  EXPECT_EQ(Answer(r.URL("http", "/other")), "404 404 page not found\n");
  // The provider fails on another thread, so its log line is polled for, for at most 500 times 10
  // ms, or 5 s.
  for (int i = 0; i < 500 && !logs.Has("Error starting provider"); i++) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logs.Has("error: Error starting provider *failing.Provider: no store to watch"));
  EXPECT_TRUE(logs.Has("info: Starting provider *failing.Provider {}"));
  // The log shows the configured address, with port 0, not the port the system chose.
  EXPECT_TRUE(logs.Has("info: Starting server on 127.0.0.1:0"));
}

TEST(Start, ASetUpFailureIsFatalAndLeavesTheEarlierEntryPointsServing) {
  httptest::SimpleBackend taken;  // holds a port
  struct Case {
    std::string second;
    std::string fatal;
  };
  // Each case breaks entry point b in another way: a port in use, an empty trust list, and a
  // prefix length of 33, beyond the 32 bits of IPv4. The last text is only the beginning of its
  // message.
  const Case cases[] = {
      {"address = \"" + taken.server.Addr() + "\"",
       "fatal: Error preparing server: error opening listener: listen tcp " + taken.server.Addr() +
           ": bind: address already in use"},
      {"address = \"127.0.0.1:0\"\n[entryPoints.b.proxyProtocol]\ntrustedIPs = []",
       "fatal: Error preparing server: error creating whitelist: no white list provided"},
      {"address = \"127.0.0.1:0\"\n[entryPoints.b.proxyProtocol]\ntrustedIPs = [\"10.0.0.0/33\"]",
       "fatal: Error preparing server: error creating whitelist: parsing CIDR white list "},
  };
  // A fatal log line would otherwise end the test process; with an exit function that does
  // nothing, Start returns and the state it leaves can be checked.
  logging::StandardLogger().SetExitFunc([](int) {});
  for (const auto& c : cases) {
    auto& logs = LogCapture::Start();
    Running r("[entryPoints.a]\naddress = \"127.0.0.1:0\"\n[entryPoints.b]\n" + c.second,
              std::make_shared<FailingProvider>());
    r.server->Start();
    EXPECT_TRUE(logs.Has(c.fatal)) << c.fatal;
    // Entry point a was already up when b failed, and it still answers.
    EXPECT_EQ(Answer(r.URL("a", "/x")), "404 404 page not found\n");
    EXPECT_FALSE(logs.Has("Starting provider")) << "the start is abandoned";
    // Stopped here rather than by the destructor, so that the closing log line can be checked
    // while the capture is at hand.
    r.StopAndClose();
    EXPECT_TRUE(logs.Has("info: Server stopped"));
  }
  // The exit function is process-wide, so it is put back for the tests that follow.
  logging::StandardLogger().SetExitFunc(nullptr);
}

TEST(ProxyProtocol, OnlyATrustedPeerSpeaksForItsSource) {
  struct Case {
    std::string trusted;
    bool insecure;
    std::string wantRemote;  // prefix
  };
  const Case cases[] = {
      {R"(["127.0.0.1"])", false, "192.0.2.7:4711"},
      {R"(["10.0.0.0/8"])", false, "127.0.0.1:"},
      {"[]", true, "192.0.2.7:4711"},
  };
  for (const auto& c : cases) {
    auto& logs = LogCapture::Start();
    Running r(base::Sprintf(R"(
[entryPoints.http]
address = "127.0.0.1:0"
[entryPoints.http.proxyProtocol]
trustedIPs = %s
insecure = %t
)",
                            c.trusted, c.insecure),
              nullptr, {{"http", std::make_shared<RemoteAddrRoute>()}});
    r.server->Start();
    std::string raw = RawExchange(r.Port("http"),
                                  "PROXY TCP4 192.0.2.7 198.51.100.1 4711 80\r\n"
                                  "GET /remote HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // Expected for the untrusted peer too: its header is taken off the stream and ignored, not
    // read as a broken HTTP request.
    EXPECT_THAT(raw, HasSubstr("HTTP/1.1 200 OK")) << c.trusted;
    // Only the beginning is compared, because the loopback peer's port differs from run to run.
    EXPECT_TRUE(Body(raw).starts_with(c.wantRemote)) << c.trusted << ": " << Body(raw);
    EXPECT_TRUE(logs.Has("info: Enabling ProxyProtocol for trusted IPs &{"));
    EXPECT_EQ(logs.Has("warning: ProxyProtocol.Insecure:true is dangerous."), c.insecure);
    // Without a header the bytes pass unchanged.
    EXPECT_THAT(Body(RawExchange(r.Port("http"),
                                 "GET /remote HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
                HasSubstr("127.0.0.1:"));
  }
}

TEST(BuildServerTimeouts, DefaultsAndTheDeprecatedIdleTimeout) {
  struct Case {
    std::string toml;
    serverTimeouts want;
    bool warned;
  };
  // The 180s idle default applies only when nothing is configured: a respondingTimeouts section
  // without idleTimeout gives 0s. The deprecated top-level value beats the section's, 9s over 7s,
  // and is the only case that warns.
  const Case cases[] = {
      {"", {0s, 0s, 180s}, false},
      {"[respondingTimeouts]\nreadTimeout = \"3s\"\nwriteTimeout = \"4s\"", {3s, 4s, 0s}, false},
      {"[respondingTimeouts]\nidleTimeout = \"7s\"", {0s, 0s, 7s}, false},
      {"idleTimeout = \"9s\"\n[respondingTimeouts]\nidleTimeout = \"7s\"", {0s, 0s, 9s}, true},
  };
  for (const auto& c : cases) {
    auto& logs = LogCapture::Start();
    serverTimeouts got = buildServerTimeouts(StaticConfiguration(c.toml));
    EXPECT_EQ(got.readTimeout, c.want.readTimeout) << c.toml;
    EXPECT_EQ(got.writeTimeout, c.want.writeTimeout) << c.toml;
    EXPECT_EQ(got.idleTimeout, c.want.idleTimeout) << c.toml;
    EXPECT_EQ(logs.Has("warning: top-level idle timeout configuration has been deprecated -- "
                       "please use responding timeouts"),
              c.warned)
        << c.toml;
  }
}

TEST(EntryPointWarnings, UnguardedRoutesAndTrustedForwardedHeaders) {
  // Three entry points separate the warnings: http trusts forwarded headers from everyone, korvane
  // serves REST unguarded, and guarded serves the debug API behind a white list and so must stay
  // out of the log.
  auto& logs = LogCapture::Start();
  Running r(R"(
[entryPoints.http]
address = "127.0.0.1:0"
[entryPoints.http.forwardedHeaders]
insecure = true
[entryPoints.korvane]
address = "127.0.0.1:0"
[entryPoints.guarded]
address = "127.0.0.1:0"
[entryPoints.guarded.whiteList]
sourceRange = ["127.0.0.1/32"]
[rest]
entryPoint = "korvane"
[api]
entryPoint = "guarded"
debug = true
)");
  r.server->Start();
  EXPECT_TRUE(
      logs.Has("warning: Entrypoint http trusts the X-Forwarded-* headers of every client"));
  EXPECT_TRUE(
      logs.Has("warning: Entrypoint korvane serves the REST provider with neither white "
               "list nor authentication"));
  EXPECT_FALSE(logs.Has("debug API"));
  EXPECT_FALSE(logs.Has("Entrypoint korvane trusts"));
}

TEST(Stop, TheGraceTimeLetsRequestsFinishAndClosesWhatOutlivesIt) {
  struct Case {
    std::string grace;
    bool completes;
  };
  // The backend takes 1 s to answer, so 5s of grace outlasts the request and 0s cuts it off.
  const Case cases[] = {{"5s", true}, {"0s", false}};
  for (const auto& c : cases) {
    auto& logs = LogCapture::Start();
    NamedBackend slow("slow", 1000ms);
    Running r("[lifeCycle]\ngraceTimeOut = \"" + c.grace +
              "\"\n[entryPoints.http]\naddress = \"127.0.0.1:0\"");
    r.server->Start();
    r.Load(Routing(slow.URL()));
    std::string got;
    std::thread request([&] { got = Answer(r.URL("http", "/slow")); });
    // Stop must not come before the request is in flight, so the test waits until the backend has
    // received it.
    for (int i = 0; i < 500 && slow.Received() == 0; i++) {
      std::this_thread::sleep_for(10ms);
    }
    auto start = Clock::now();
    r.server->Stop();
    auto took = Clock::now() - start;
    // The request's thread writes got, so it may be read only after the join.
    request.join();
    if (c.completes) {
      EXPECT_EQ(got, "200 slow /slow");
      // Close to 1 s of the backend's delay remains when Stop begins, so at least 500 ms shows
      // that it waited. Staying under 5 s shows that it returned once the request was done, not at
      // the end of the grace.
      EXPECT_GE(took, 500ms);
      EXPECT_LT(took, 5s);
    } else {
      EXPECT_THAT(got, ::testing::Not(HasSubstr("200")));
      // Well under the backend's 1 s delay, so Stop can't have waited for the answer.
      EXPECT_LT(took, 500ms);
    }
    EXPECT_TRUE(logs.Has("debug: Waiting " + std::string(c.completes ? "5s" : "0s") +
                         " seconds before killing connections on entrypoint http..."));
    EXPECT_TRUE(logs.Has("debug: Entrypoint http closed"));
    r.server->Wait();  // Stop left true in stopChan
    r.StopAndClose();
    r.server->Wait();  // closed: at once
  }
}

TEST(Stop, AWebsocketOpenAtTheGraceEndIsClosed) {
  httptest::WebsocketEchoServer echo;
  Running r("[lifeCycle]\ngraceTimeOut = \"300ms\"\n[entryPoints.http]\naddress = \"127.0.0.1:0\"");
  r.server->Start();
  r.Load(Routing("http://" + echo.Addr()));
  httptest::WebsocketClient ws;
  ASSERT_TRUE(ws.Dial("127.0.0.1:" + std::to_string(r.Port("http")), "/ws"));
  ASSERT_TRUE(ws.SendText("hi"));
  // The echoed message proves that the upgrade went through the proxy, so the connection must be
  // tracked by now.
  ASSERT_EQ(ws.Receive().value_or(""), "hi");
  auto tracker = r.server->EntryPoints().Running().at("http")->hijackConnectionTracker;
  {
    // The inner scope gives the lock back before Stop, which has to empty this map.
    std::shared_lock lock(tracker->lock);
    EXPECT_EQ(tracker->conns.size(), 1u);
  }
  auto start = Clock::now();
  r.server->Stop();
  // The socket never closes by itself, so Stop uses up its 300 ms of grace; the rest of the 3 s is
  // margin for slow machines.
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_FALSE(ws.Receive());
  std::shared_lock lock(tracker->lock);
  EXPECT_TRUE(tracker->conns.empty());
}

// A connection that only counts as taken over.
class FakeConn final : public http::Conn {
 public:
  uint64_t ID() const override { return 1; }
  std::string RemoteAddr() const override { return "127.0.0.1:1"; }
  std::string LocalAddr() const override { return "127.0.0.1:2"; }
  // Counts the call and does nothing else. It doesn't report to the tracker, so the test calls
  // RemoveHijackedConnection itself.
  void Close() override { closed++; }
  void ReportClosed() override {}
  std::atomic<int> closed{0};
};

// Takes one tracker through an empty shutdown, a shutdown that runs out of time, a removal, and a
// forced close.
TEST(HijackConnectionTracker, WaitsForItsConnectionsAndClosesThem) {
  hijackConnectionTracker tracker;
  auto start = Clock::now();
  EXPECT_TRUE(tracker.Shutdown(base::Background()));
  EXPECT_LT(Clock::now() - start, 250ms) << "no tick is waited for without connections";

  auto conn = std::make_shared<FakeConn>();
  tracker.AddHijackedConnection(conn);
  // The fake connection never ends, so the wait can finish only through this 50 ms deadline.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 50ms);
  auto st = tracker.Shutdown(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrDeadlineExceeded));
  cancel();
  tracker.RemoveHijackedConnection(conn);  // after the wait: no one waits, nothing blocks
  // This context has no deadline: the call returns only because the removal left the tracker
  // empty.
  EXPECT_TRUE(tracker.Shutdown(base::Background()));

  tracker.AddHijackedConnection(conn);
  tracker.Close();
  // Exactly one close over the whole test, so the shutdown that timed out earlier did not close
  // the connection itself.
  EXPECT_EQ(conn->closed.load(), 1);
  EXPECT_TRUE(tracker.conns.empty());
  tracker.RemoveHijackedConnection(conn);  // its late report finds nothing
}

TEST(NewServer, ServicesOfTheStaticConfiguration) {
  struct Case {
    std::string toml;
    bool metricsEnabled;
    bool accessLog;
    std::vector<std::string> logs;
  };
  // An empty metrics section enables nothing. StatsD stands before Datadog in the TOML, yet the
  // log lines are expected in the order in which registerMetricClients goes through the backends.
  // The unsupported xml format leaves the server without an access log.
  const Case cases[] = {
      {"", false, false, {}},
      {"[metrics]", false, false, {}},
      {"[metrics.statsd]\naddress = \"127.0.0.1:1\"\npushInterval = \"10s\"\n"
       "[metrics.datadog]\naddress = \"127.0.0.1:2\"\npushInterval = \"5s\"",
       true,
       false,
       {"debug: Configured DataDog metrics pushing to 127.0.0.1:2 once every 5s",
        "debug: Configured StatsD metrics pushing to 127.0.0.1:1 once every 10s"}},
      {"accessLogsFile = \"/dev/null\"", false, true, {}},
      {"[accessLog]\nformat = \"xml\"",
       false,
       false,
       {"warning: Unable to create log handler: unsupported access log format: xml"}},
  };
  for (const auto& c : cases) {
    auto& logs = LogCapture::Start();
    auto s = NewServer(StaticConfiguration(c.toml), nullptr, {});
    EXPECT_EQ(s->Settings().metricsRegistry->IsEnabled(), c.metricsEnabled) << c.toml;
    EXPECT_EQ(s->Settings().accessLoggerMiddleware != nullptr, c.accessLog) << c.toml;
    auto lines = logs.Lines();
    size_t at = 0;
    for (const auto& want : c.logs) {
      // Each search starts at the previous match, so the wanted lines must appear in this order,
      // with other lines allowed between them.
      auto it = std::find(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end(), want);
      EXPECT_NE(it, lines.end()) << want;
      at = static_cast<size_t>(it - lines.begin());
    }
    // The server was never started, but Close is still needed: it stops the metric pushers that
    // NewServer registered, before the next case.
    s->Stop();
    s->Close();
  }
}

TEST(NewServer, ReloadsIntoTheLiveConfigurationsOfTheAPISection) {
  auto global = StaticConfiguration("[api]\nentryPoint = \"korvane\"\n");
  // The internal routes are built from a copy of the configuration before the server exists.
  configuration::GlobalConfiguration routesCopy = global;
  auto s = NewServer(std::move(global), nullptr, {});
  types::Configurations loaded;
  loaded["p"] = types::Configuration();
  // Written through the server and read back below through the copy, which works only if both
  // share one holder.
  s->CurrentConfigurations()->Set(std::move(loaded));
  ASSERT_TRUE(routesCopy.API->CurrentConfigurations);
  auto seen = routesCopy.API->CurrentConfigurations->Get();
  ASSERT_NE(seen, nullptr);
  EXPECT_TRUE(seen->contains("p"));
  s->Stop();
  s->Close();
}

// With no entry points Stop has nothing to wait for, yet it must still signal. The first Wait
// takes that signal; the second returns because Close has closed the channel.
TEST(Stop, WithoutEntryPointsAtOnce) {
  auto& logs = LogCapture::Start();
  auto s = NewServer(configuration::GlobalConfiguration(), nullptr, {});
  s->Stop();
  s->Wait();  // Stop has signalled
  EXPECT_TRUE(logs.Has("info: Server stopped"));
  s->Close();
  s->Wait();
}

TEST(Stop, AStopAtAnyPointOfTheStartLeavesNothingServing) {
  auto& logs = LogCapture::Start();
  // The fixed seed repeats the same delays on each run, though thread timing still varies. They
  // range from 0 to 1499 microseconds, to make the stop land before, during or after the start.
  std::mt19937 random(31);
  for (int i = 0; i < 100; i++) {
    auto global = StaticConfiguration(R"(
[entryPoints.a]
address = "127.0.0.1:0"
[entryPoints.b]
address = "127.0.0.1:0"
[entryPoints.c]
address = "127.0.0.1:0"
)");
    std::map<std::string, EntryPoint> inputs;
    for (const auto& [name, ep] : global.EntryPoints) {
      inputs[name].Configuration = *ep;
    }
    auto s = NewServer(std::move(global), std::make_shared<FailingProvider>(), inputs);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto delay = std::chrono::microseconds(random() % 1500);
    std::thread stopper([&, delay] {
      // Spins instead of sleeping, since a sleep can overshoot by more than the few microseconds
      // that matter here.
      for (auto until = Clock::now() + delay; Clock::now() < until;) {
      }
      cancel();
    });
    s->StartWithContext(ctx);
    stopper.join();
    // Stop signals only after the shutdown of each entry point has returned, so the states can be
    // checked from here on.
    s->Wait();
    // Whatever the start had opened when the stop came, or opened after it, is shut down.
    for (const auto& [name, ep] : s->EntryPoints().Running()) {
      // An entry point that the stop overtook may have no HTTP server yet.
      if (ep->httpServer) {
        EXPECT_TRUE(ep->httpServer->ShuttingDown()) << name << " after " << delay.count() << "us";
      }
    }
  }
  EXPECT_TRUE(logs.Has("info: Server stopped"));
}

TEST(Close, WaitsForTheProvidersThatStillRetry) {
  // Runs once with the provider handed to the server directly and once behind the aggregator,
  // which must wait for its providers as well.
  for (bool aggregated : {false, true}) {
    auto retrying = std::make_shared<RetryingProvider>();
    std::shared_ptr<provider::Provider> provider = retrying;
    if (aggregated) {
      auto aggregator = configuration::NewProviderAggregator(configuration::GlobalConfiguration());
      ASSERT_TRUE(aggregator->AddProvider(retrying));
      provider = aggregator;
    }
    {
      Running r("[entryPoints.http]\naddress = \"127.0.0.1:0\"", provider);
      r.server->Start();
      // Two tries show that the retry loop is really running before the server is closed.
      for (int i = 0; i < 500 && retrying->tries < 2; i++) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_GE(retrying->tries, 2);
    }
    // The end of the block destroyed r and so ran Stop and Close. If Close didn't wait, the loop
    // could still be sleeping here and returned would be false.
    EXPECT_TRUE(retrying->returned) << "aggregated: " << aggregated;
  }
}

TEST(CloseDeathTest, AStuckCloseEndsTheProcess) {
  // In this style the child process runs the test binary afresh instead of going on from a fork,
  // which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto s = NewServer(configuration::GlobalConfiguration(), nullptr, {});
        s->SetCloseWatchdogTimeout(100ms);
        s->RoutinesPool()->Go([](base::Chan<bool>) { std::this_thread::sleep_for(30s); });
        s->Close();
      },
      ::testing::ExitedWithCode(1), "Timeout while stopping korvane, killing instance ✝");
}

}  // namespace
}  // namespace korvane::server
