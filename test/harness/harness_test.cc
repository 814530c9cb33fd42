// The engine end to end, as a process: the harness started with a static and a dynamic
// configuration proxies real traffic to backends on loopback, takes configuration changes (writes
// of the watched file, files added to a watched folder, PUTs on the REST provider) under load
// without a failed request, reopens its log files on SIGUSR1 and stops gracefully.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "korvane/server/server_test_util.h"
#include "platform/base/file.h"
#include "platform/http/client.h"
#include "platform/testing/testing.h"
#include "test/httptest/httptest.h"

namespace {

using namespace std::chrono_literals;
using korvane::server::testing::NamedBackend;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
using test::Eventually;

// The file's content, or "" while it does not exist yet.
std::string ReadFile(const std::string& path) { return base::ReadFile(path).value_or(""); }

void WriteFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << text;
  }
  std::filesystem::rename(tmp, path);  // the harness never reads half a file
}

http::Client NewClient() {
  http::Client c;
  c.Transport = *http::Transport::New();
  c.Timeout = 10s;
  return c;
}

// "<status> <body>", or the error's text.
std::string Answer(http::Client& c, const std::string& url) {
  auto res = c.Do(httptest::NewRequest("GET", url));
  if (!res) {
    return res.error().Message();
  }
  return std::to_string(res->StatusCode) + " " + std::string(http::BodyText(*res));
}

// The harness as a child process with its own folder: configurations, logs, its output.
class Harness {
 public:
  Harness() {
    char tmpl[] = "/tmp/qv-harness-XXXXXX";
    dir_ = mkdtemp(tmpl);
    port_ = httptest::FreePort();
    internalPort_ = httptest::FreePort();
  }
  ~Harness() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string InternalURL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(internalPort_) + path;
  }
  std::string PingURL() const { return InternalURL("/ping"); }

  // With an empty `dynamic`, no dynamic file is given; `extra` ends the static configuration.
  void Start(const std::string& dynamic, const std::string& graceTimeOut,
             const std::string& extra = "") {
    WriteFile(Path("static.toml"), base::Sprintf(R"(
logLevel = "INFO"
defaultEntryPoints = ["http"]
providersThrottleDuration = "100ms"
[korvaneLog]
filePath = "%s"
[accessLog]
filePath = "%s"
[lifeCycle]
graceTimeOut = "%s"
[entryPoints.http]
address = "127.0.0.1:%d"
[entryPoints.korvane]
address = "127.0.0.1:%d"
[ping]
entryPoint = "korvane"
%s
)",
                                                 Path("korvane.log"), Path("access.log"),
                                                 graceTimeOut, port_, internalPort_, extra));
    if (!dynamic.empty()) {
      WriteFile(Path("dynamic.toml"), dynamic);
    }
    std::string staticFile = Path("static.toml");
    std::string dynamicFile = Path("dynamic.toml");
    pid_ = fork();
    if (pid_ == 0) {
      std::string out = Path("output.txt");
      freopen(out.c_str(), "w", stdout);
      freopen(out.c_str(), "a", stderr);
      execl(QV_HARNESS_BIN, QV_HARNESS_BIN, "--workers", "2", staticFile.c_str(),
            dynamic.empty() ? nullptr : dynamicFile.c_str(), nullptr);
      _exit(127);
    }
  }

  // Replaces the watched dynamic configuration file: the harness reads it by itself.
  void Reconfigure(const std::string& dynamic) { WriteFile(Path("dynamic.toml"), dynamic); }
  void Signal(int sig) const { kill(pid_, sig); }

  // The exit status once the process has ended within `limit`; -1 if it is still running.
  int WaitExit(std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  std::string Diagnostics() const {
    return "harness output:\n" + ReadFile(Path("output.txt")) + "\nlog:\n" +
           ReadFile(Path("korvane.log"));
  }

 private:
  std::string dir_;
  int port_ = 0;
  int internalPort_ = 0;
  pid_t pid_ = -1;
};

// Every path to `web`, and /slow to `slow`.
std::string Routing(const std::string& webURL, const std::string& slowURL) {
  return base::Sprintf(R"(
[backends.web.servers.s1]
url = "%s"
[backends.slow.servers.s1]
url = "%s"
[frontends.web]
backend = "web"
[frontends.web.routes.all]
rule = "PathPrefix:/"
[frontends.slow]
backend = "slow"
[frontends.slow.routes.slow]
rule = "PathPrefix:/slow"
)",
                       webURL, slowURL);
}

TEST(EngineHarness, ReloadsUnderLoadWithoutAFailedRequestAndReopensItsLogs) {
  NamedBackend a("a"), b("b"), slow("slow");
  Harness h;
  h.Start(Routing(a.URL(), slow.URL()), "5s");
  http::Client probe = NewClient();
  ASSERT_TRUE(Eventually([&] { return Answer(probe, h.URL("/x")) == "200 a /x"; }))
      << h.Diagnostics();
  EXPECT_EQ(Answer(probe, h.PingURL()), "200 OK");

  std::atomic<bool> loading{true};
  std::atomic<int> ok{0};
  std::atomic<int> failed{0};
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> load;
  for (int i = 0; i < 4; i++) {
    load.emplace_back([&] {
      http::Client c = NewClient();
      while (loading) {
        std::string got = Answer(c, h.URL("/load"));
        if (got == "200 a /load" || got == "200 b /load") {
          ok++;
        } else {
          failed++;
          std::lock_guard lock(mu);
          failures.push_back(got);
        }
      }
    });
  }

  // Each swap must be in force before the next: the harness throttles what it is sent.
  for (int swap = 1; swap <= 6; swap++) {
    NamedBackend& next = swap % 2 == 1 ? b : a;
    std::string want = "200 " + std::string(swap % 2 == 1 ? "b" : "a") + " /swap";
    h.Reconfigure(Routing(next.URL(), slow.URL()));
    EXPECT_TRUE(Eventually([&] { return Answer(probe, h.URL("/swap")) == want; }))
        << "swap " << swap << "\n"
        << h.Diagnostics();
    std::this_thread::sleep_for(100ms);
  }
  loading = false;
  for (auto& t : load) {
    t.join();
  }
  EXPECT_EQ(failed.load(), 0) << (failures.empty() ? "" : failures.front());
  EXPECT_GT(ok.load(), 100);

  // An outside rotation moves both files away; SIGUSR1 makes the harness write new ones.
  std::filesystem::rename(h.Path("korvane.log"), h.Path("korvane.log.1"));
  std::filesystem::rename(h.Path("access.log"), h.Path("access.log.1"));
  h.Signal(SIGUSR1);
  ASSERT_TRUE(Eventually([&] {
    return ReadFile(h.Path("korvane.log.1")).find("Closing and re-opening log files") !=
           std::string::npos;
  })) << h.Diagnostics();
  EXPECT_TRUE(Eventually([&] {
    (void)Answer(probe, h.URL("/after-rotation"));
    return ReadFile(h.Path("access.log")).find("GET /after-rotation") != std::string::npos;
  })) << h.Diagnostics();
  h.Reconfigure(Routing(b.URL(), slow.URL()));
  EXPECT_TRUE(Eventually([&] {
    return ReadFile(h.Path("korvane.log")).find("Server configuration reloaded") !=
           std::string::npos;
  })) << h.Diagnostics();
  EXPECT_THAT(ReadFile(h.Path("access.log.1")), HasSubstr("GET /load"));

  h.Signal(SIGTERM);
  EXPECT_EQ(h.WaitExit(10s), 0) << h.Diagnostics();
}

TEST(EngineHarness, StopsWithinTheGraceTimeAfterItsRequestInFlight) {
  NamedBackend a("a");
  NamedBackend slow("slow", 1500ms);
  Harness h;
  h.Start(Routing(a.URL(), slow.URL()), "4s");
  http::Client probe = NewClient();
  ASSERT_TRUE(Eventually([&] { return Answer(probe, h.URL("/x")) == "200 a /x"; }))
      << h.Diagnostics();

  std::string inFlight;
  std::thread request([&] {
    http::Client c = NewClient();
    inFlight = Answer(c, h.URL("/slow"));
  });
  ASSERT_TRUE(Eventually([&] { return slow.Received() == 1; }));
  auto signalled = Clock::now();
  h.Signal(SIGTERM);
  int status = h.WaitExit(10s);
  auto took = Clock::now() - signalled;
  request.join();

  EXPECT_EQ(status, 0) << h.Diagnostics();
  EXPECT_EQ(inFlight, "200 slow /slow");
  EXPECT_LT(took, 4s) << "the grace time-out is 4 s";
  std::string log = ReadFile(h.Path("korvane.log"));
  for (const char* line : {"I have to go...", "Stopping server gracefully", "Server stopped"}) {
    EXPECT_THAT(log, HasSubstr(line));
  }
  EXPECT_THAT(Answer(probe, h.URL("/x")), Not(HasSubstr("200")));
}

TEST(EngineHarness, RoutesThroughAFileAddedToItsWatchedFolder) {
  NamedBackend a("a"), b("b");
  Harness h;
  std::filesystem::create_directory(h.Path("conf.d"));
  auto frontend = [](const std::string& name, const std::string& url, const std::string& path) {
    return base::Sprintf(R"(
[backends.%[1]s.servers.s1]
url = "%[2]s"
[frontends.%[1]s]
backend = "%[1]s"
[frontends.%[1]s.routes.r]
rule = "PathPrefix:%[3]s"
)",
                         name, url, path);
  };
  WriteFile(h.Path("conf.d/a.toml"), frontend("a", a.URL(), "/a"));
  h.Start("", "1s", base::Sprintf("[file]\ndirectory = \"%s\"\nwatch = true\n", h.Path("conf.d")));
  http::Client probe = NewClient();
  ASSERT_TRUE(Eventually([&] { return Answer(probe, h.URL("/a")) == "200 a /a"; }))
      << h.Diagnostics();

  // No signal: the new file alone is the change.
  WriteFile(h.Path("conf.d/b.tmpl"), frontend("b", b.URL(), "/b"));
  EXPECT_TRUE(Eventually([&] { return Answer(probe, h.URL("/b")) == "200 b /b"; }))
      << h.Diagnostics();
  EXPECT_EQ(Answer(probe, h.URL("/a")), "200 a /a");
  h.Signal(SIGTERM);
  EXPECT_EQ(h.WaitExit(10s), 0) << h.Diagnostics();
}

TEST(EngineHarness, APutOnTheRestProviderChangesWhatItRoutes) {
  NamedBackend b("b");
  Harness h;
  h.Start("", "1s", "[rest]\nentryPoint = \"korvane\"\n");
  http::Client probe = NewClient();
  ASSERT_TRUE(Eventually([&] { return Answer(probe, h.PingURL()) == "200 OK"; }))
      << h.Diagnostics();
  EXPECT_THAT(Answer(probe, h.URL("/x")), HasSubstr("404"));

  std::string body = base::Sprintf(
      R"({"backends":{"rb":{"servers":{"s1":{"url":"%s"}}}},)"
      R"("frontends":{"rf":{"backend":"rb","routes":{"r":{"rule":"PathPrefix:/"}}}}})",
      b.URL());
  auto res = probe.Do(httptest::NewRequest("PUT", h.InternalURL("/api/providers/rest"), body));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->StatusCode, 200) << http::BodyText(*res);
  EXPECT_TRUE(Eventually([&] { return Answer(probe, h.URL("/x")) == "200 b /x"; }))
      << h.Diagnostics();
  h.Signal(SIGTERM);
  EXPECT_EQ(h.WaitExit(10s), 0) << h.Diagnostics();
}

}  // namespace
