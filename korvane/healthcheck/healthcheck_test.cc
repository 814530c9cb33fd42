/*
 * Tests the checks against real HTTP servers on loopback ports, from the probe's URL up to the
 * running loops. ProbedServer answers with a status the test can change at any moment and records
 * what it received, while Registry records the gauge calls as text. The first two tests call
 * newRequest and checkHealth directly; the last two start a HealthCheck and wait with Eventually,
 * since its loops run on routines of their own.
 */
#include "korvane/healthcheck/healthcheck.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "druvel/roundrobin/round_robin.h"
#include "platform/http/server/server.h"
#include "platform/testing/testing.h"

namespace korvane::healthcheck {
namespace {

using namespace std::chrono_literals;
using druvel::roundrobin::RoundRobin;
using druvel::roundrobin::Weight;

// A probe as the backend received it.
struct Probe {
  std::string path;
  std::string query;
  std::string host;
  std::string header;
  int answered;
  std::chrono::steady_clock::time_point at;
};

// A real server of ours on a loopback port, answering every request with the current status.
class ProbedServer {
 public:
  ProbedServer() {
    server_.Handler = http::HandlerFunc::New(
        [this](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
          // The redirect target gets 200 whatever the status is, so a probe that follows the 302
          // ends there instead of looping.
          const int code = r.URL().Path == "/redirected" ? 200 : status.load();
          {
            // Recorded before the answer is written, so once checkHealth has returned a status its
            // probe is already visible in Probes(). The inner block frees the lock before the
            // co_await.
            std::lock_guard lock(mu_);
            probes_.push_back({r.URL().Path, r.URL().RawQuery, r.Host(),
                               std::string(r.Header.Get("X-Probe")), code,
                               std::chrono::steady_clock::now()});
          }
          if (code == 302) {
            w.Header().Set("Location", "/redirected");
          }
          w.WriteHeader(code);
          co_await w.Write("health");
        });
    server_.Workers = 1;
    // Port 0 lets the system pick a free port, so several servers can run side by side; the real
    // port is then read back from Addr().
    listener_ = http::Listen("127.0.0.1:0").value();
    const std::string addr = listener_->Addr();
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
    url = *http::Parse("http://" + addr);
    // Started last, when the handler, the listener and the url are all set.
    thread_ = std::thread([this] { (void)server_.Serve(listener_); });
  }
  ~ProbedServer() {
    (void)server_.Close();
    // Close() must come first, as it makes Serve return; without it the join would wait forever.
    thread_.join();
  }

  // Returns a copy, so the caller can walk it while the handler goes on appending.
  std::vector<Probe> Probes() const {
    std::lock_guard lock(mu_);
    return probes_;
  }
  size_t Count() const { return Probes().size(); }

  // Atomic because the test thread changes it while the server's thread reads it.
  std::atomic<int> status{200};
  int port = 0;
  http::URL url;

 private:
  // Before the server: its handler records probes until the server is gone.
  mutable std::mutex mu_;
  std::vector<Probe> probes_;
  http::Server server_;
  http::ListenerPtr listener_;
  std::thread thread_;
};

class Registry final : public metricsRegistry {
 public:
  void SetBackendServerUp(std::string_view backend, std::string_view url, double value) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::string(backend) + " " + std::string(url) + " " +
                      std::to_string(static_cast<int>(value)));
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

using test::Eventually;

bool InRotation(const RoundRobin& rr, const http::URL& u) {
  for (const auto& s : rr.Servers()) {
    if (druvel::roundrobin::sameURL(*s, u)) {
      return true;
    }
  }
  return false;
}

// The handler does nothing because no request is sent through the balancer; the tests only use its
// server list and weights.
std::shared_ptr<RoundRobin> NewRR() {
  return RoundRobin::New(
             http::HandlerFunc::New(
                 [](http::ResponseWriter&, http::Request&) -> http::Task<void> { co_return; }))
      .value();
}

TEST(HealthCheck, ProbeURLsAndTexts) {
  struct Case {
    std::string server;
    std::string path;
    std::string scheme;
    int port;
    std::string want;
  };
  // The first two cases show how the path is resolved: "/health" replaces /app, while the relative
  // "health?full=1" is added below /app/. In the third the scheme changes and port 80 stays. The
  // last three override the port, once with an IPv6 host that must keep its brackets and once on a
  // server that had no port.
  const Case cases[] = {
      {"http://10.0.0.1:80/app", "/health", "", 0, "http://10.0.0.1:80/health"},
      {"http://10.0.0.1:80/app/", "health?full=1", "", 0, "http://10.0.0.1:80/app/health?full=1"},
      {"http://10.0.0.1:80", "/health", "https", 0, "https://10.0.0.1:80/health"},
      {"http://10.0.0.1:80", "/health", "", 8081, "http://10.0.0.1:8081/health"},
      {"http://[fd00::1]:80", "/h", "", 8081, "http://[fd00::1]:8081/h"},
      {"http://backend.test", "/h", "", 8081, "http://backend.test:8081/h"},
  };
  for (const auto& c : cases) {
    BackendConfig b =
        NewBackendConfig(Options{.Scheme = c.scheme, .Path = c.path, .Port = c.port}, "web");
    auto req = newRequest(b, *http::Parse(c.server));
    ASSERT_TRUE(req.has_value()) << c.server;
    EXPECT_EQ(req->URL().String(), c.want);
    EXPECT_EQ(req->Method(), "GET");
  }

  // The headers are given as X-B, X-A but print as X-A, X-B, because the map is sorted by key.
  Options o{.Headers = {{"X-B", "2"}, {"X-A", "1"}},
            .Hostname = "probe.test",
            .Path = "/health",
            .Port = 8080,
            .Interval = 30s};
  EXPECT_EQ(
      o.String(),
      "[Hostname: probe.test Headers: map[X-A:1 X-B:2] Path: /health Port: 8080 Interval: 30s]");
  BackendConfig b = NewBackendConfig(o, "web");
  EXPECT_EQ(b.requestTimeout, 5s);
  EXPECT_EQ(b.name, "web");
  EXPECT_TRUE(b.disabledURLs.empty());

  // The process-wide checker keeps the registry it was made with.
  HealthCheck& first = GetHealthCheck(nullptr);
  EXPECT_EQ(&GetHealthCheck(std::make_shared<Registry>()), &first);
}

TEST(HealthCheck, ProbeOverridesAndFailureReasons) {
  ProbedServer srv;
  // Nothing is expected to listen on port 1, so a direct probe of it fails to connect.
  const http::URL closed = *http::Parse("http://127.0.0.1:1");

  // The port override sends the probe to the real server; the host override is its Host.
  BackendConfig b = NewBackendConfig(Options{.Headers = {{"X-Probe", "yes"}},
                                             .Hostname = "probe.test",
                                             .Path = "/health?deep=1",
                                             .Port = srv.port},
                                     "web");
  // Passes only if the port is overridden, since the URL itself names the closed port.
  EXPECT_TRUE(checkHealth(b, closed));
  ASSERT_EQ(srv.Count(), 1u);
  const Probe p = srv.Probes()[0];
  EXPECT_EQ(p.path, "/health");
  EXPECT_EQ(p.query, "deep=1");
  EXPECT_EQ(p.host, "probe.test");
  EXPECT_EQ(p.header, "yes");

  // Turns the override off; otherwise the later probe of the closed URL would reach the real
  // server and pass.
  b.Port = 0;
  srv.status = 302;  // followed to a passing page
  EXPECT_TRUE(checkHealth(b, srv.url));
  // The highest status that still passes.
  srv.status = 399;
  EXPECT_TRUE(checkHealth(b, srv.url));
  srv.status = 503;
  auto st = checkHealth(b, srv.url);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "received error status code: 503");

  st = checkHealth(b, closed);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with(
      "HTTP request failed: Get \"http://127.0.0.1:1/health?deep=1\": dial tcp"))
      << st.error().Message();

  // A server that accepts and never answers fails within the probe's time-out.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Never accepted from, yet the system completes the connection for a listening socket, so the
  // probe connects and then waits for an answer.
  ASSERT_EQ(::listen(silent, 8), 0);
  // The bind left the port at 0, so the chosen one has to be read back before a URL can be built.
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  b.requestTimeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  st = checkHealth(b, *http::Parse("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port))));
  // The limit equals the default time-out, so staying under it shows that the 200 ms set above was
  // used.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ::close(silent);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("HTTP request failed: ")) << st.error().Message();

  // "%zz" is not a valid percent escape, so newRequest fails and nothing is sent.
  b.Path = "/%zz";
  st = checkHealth(b, srv.url);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to create HTTP request: "))
      << st.error().Message();
}

TEST(HealthCheck, FailingServerLeavesWithinOneIntervalAndReturnsWithItsWeight) {
  ProbedServer a, b;
  auto rr = NewRR();
  // Weights 3 and 2 both differ from the fallback of 1, so a lost weight would show when the
  // server returns.
  ASSERT_TRUE(rr->UpsertServer(a.url, {Weight(3)}));
  ASSERT_TRUE(rr->UpsertServer(b.url, {Weight(2)}));
  auto registry = std::make_shared<Registry>();
  constexpr auto kInterval = 200ms;
  auto cfg = std::make_shared<BackendConfig>(
      NewBackendConfig(Options{.Path = "/health", .Interval = kInterval, .LB = rr}, "web"));
  HealthCheck hc(registry);
  hc.SetBackendsConfiguration(base::Background(), {{"web", cfg}});

  // The initial check runs at once and finds both up.
  ASSERT_TRUE(Eventually([&] { return a.Count() >= 1 && b.Count() >= 1; }));

  // Taken before the status changes, so the measured delay cannot come out too short.
  const auto failedAt = std::chrono::steady_clock::now();
  a.status = 503;
  ASSERT_TRUE(Eventually([&] { return !InRotation(*rr, a.url); }));
  std::vector<Probe> probes = a.Probes();
  size_t first503 = 0;
  // Finds the first failing answer: for 200, 200, 503 it stops at index 2. The server has already
  // left the rotation, so its 503 has been recorded.
  while (first503 < probes.size() && probes[first503].answered != 503) {
    first503++;
  }
  ASSERT_LT(first503, probes.size());
  // The first probe after the failure came within one interval (plus scheduling) and took it out.
  EXPECT_LT(probes[first503].at - failedAt, kInterval + 1s);
  EXPECT_TRUE(InRotation(*rr, b.url));
  EXPECT_EQ(rr->ServerWeight(a.url).second, false);

  a.status = 200;
  ASSERT_TRUE(Eventually([&] { return InRotation(*rr, a.url); }));
  // The weight was saved in disabledURLs on removal and handed back to UpsertServer.
  EXPECT_EQ(rr->ServerWeight(a.url), std::make_pair(3, true));
  EXPECT_EQ(rr->ServerWeight(b.url), std::make_pair(2, true));

  // The gauge followed every probe of the failing server.
  const std::string up = "web " + a.url.String() + " 1";
  const std::string down = "web " + a.url.String() + " 0";
  // Both servers report to the same registry, so the other one's events are filtered out first.
  std::vector<std::string> aEvents;
  for (const std::string& e : registry->Events()) {
    if (e == up || e == down) {
      aEvents.push_back(e);
    }
  }
  // Three is the least possible: up from the initial check, down on the 503, up on the return.
  ASSERT_GE(aEvents.size(), 3u);
  EXPECT_EQ(aEvents.front(), up);
  EXPECT_NE(std::find(aEvents.begin(), aEvents.end(), down), aEvents.end());
  EXPECT_EQ(aEvents.back(), up);
}

TEST(HealthCheck, ANewConfigurationStopsTheOldChecks) {
  ProbedServer oldSrv, newSrv;
  auto oldRR = NewRR();
  auto newRR = NewRR();
  ASSERT_TRUE(oldRR->UpsertServer(oldSrv.url, {}));
  ASSERT_TRUE(newRR->UpsertServer(newSrv.url, {}));
  HealthCheck hc(nullptr);
  hc.SetBackendsConfiguration(
      base::Background(),
      {{"old", std::make_shared<BackendConfig>(
                   NewBackendConfig(Options{.Path = "/", .Interval = 50ms, .LB = oldRR}, "old"))}});
  // A second probe shows that the ticker is running, not just the initial check.
  ASSERT_TRUE(Eventually([&] { return oldSrv.Count() >= 2; }));

  hc.SetBackendsConfiguration(
      base::Background(),
      {{"new", std::make_shared<BackendConfig>(
                   NewBackendConfig(Options{.Path = "/", .Interval = 50ms, .LB = newRR}, "new"))}});
  EXPECT_EQ(hc.Backends().size(), 1u);
  EXPECT_EQ(hc.Backends().count("new"), 1u);
  const size_t atSwitch = oldSrv.Count();
  // Four probes are the initial one and three ticks, about 150 ms, in which an old loop still
  // running would have probed about three more times.
  ASSERT_TRUE(Eventually([&] { return newSrv.Count() >= 4; }));
  // At most the check that was under way when the configuration changed.
  EXPECT_LE(oldSrv.Count(), atSwitch + 1);
}

}  // namespace
}  // namespace korvane::healthcheck
