// The engine end to end, as a process: the harness started with a static and a dynamic
// configuration proxies real traffic to backends on loopback, takes configuration changes (writes
// of the watched file, files added to a watched folder, PUTs on the REST provider) under load
// without a failed request, reopens its log files on SIGUSR1 and stops gracefully.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "korvane/server/server_test_util.h"
#include "platform/base/file.h"
#include "platform/clients/acme/client.h"
#include "platform/http/client/client.h"
#include "platform/testing/testing.h"
#include "test/bind9/bind9.h"
#include "test/etcd/etcd.h"
#include "test/httptest/httptest.h"
#include "test/pebble/pebble.h"
#include "test/peerprocess/peer_process.h"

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
  // `port`: the "http" entry point's port (0: a free one).
  explicit Harness(int port = 0) {
    char tmpl[] = "/tmp/qv-harness-XXXXXX";
    dir_ = mkdtemp(tmpl);
    port_ = port != 0 ? port : httptest::FreePort();
    internalPort_ = httptest::FreePort();
  }
  ~Harness() {
    process_.Kill();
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

  // With an empty `dynamic`, no dynamic file is given; `extra` ends the static configuration
  // and `topLevel` holds keys of its top level.
  void Start(const std::string& dynamic, const std::string& graceTimeOut,
             const std::string& extra = "", const std::string& topLevel = "") {
    WriteFile(Path("static.toml"), base::Sprintf(R"(%s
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
                                                 topLevel, Path("korvane.log"), Path("access.log"),
                                                 graceTimeOut, port_, internalPort_, extra));
    if (!dynamic.empty()) {
      WriteFile(Path("dynamic.toml"), dynamic);
    }
    std::string staticFile = Path("static.toml");
    std::string dynamicFile = Path("dynamic.toml");
    std::vector<std::string> args = {QV_HARNESS_BIN, "--workers", "2", staticFile};
    if (!dynamic.empty()) {
      args.push_back(dynamicFile);
    }
    std::error_code ec;
    std::filesystem::remove(Path("output.txt"), ec);
    ASSERT_TRUE(process_.Start(std::move(args), {}, Path("output.txt")));
  }

  // Replaces the watched dynamic configuration file: the harness reads it by itself.
  void Reconfigure(const std::string& dynamic) { WriteFile(Path("dynamic.toml"), dynamic); }
  void Signal(int sig) { process_.Signal(sig); }

  // The exit status once the process has ended within `limit`; -1 if it is still running.
  int WaitExit(std::chrono::milliseconds limit) {
    auto status = process_.WaitStatus(limit);
    return status ? test::peerprocess::ExitCode(*status) : -1;
  }

  std::string Diagnostics() const {
    return "harness output:\n" + ReadFile(Path("output.txt")) + "\nlog:\n" +
           ReadFile(Path("korvane.log"));
  }

 private:
  std::string dir_;
  int port_ = 0;
  int internalPort_ = 0;
  test::peerprocess::Process process_;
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
  // The route answers 503 until the aggregator's routine has started the provider: a client
  // tries again, as this one does.
  base::Result<http::Response> res;
  ASSERT_TRUE(Eventually([&] {
    res = probe.Do(httptest::NewRequest("PUT", h.InternalURL("/api/providers/rest"), body));
    return !res || res->StatusCode != 503;
  })) << h.Diagnostics();
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->StatusCode, 200) << http::BodyText(*res);
  EXPECT_TRUE(Eventually([&] { return Answer(probe, h.URL("/x")) == "200 b /x"; }))
      << h.Diagnostics();
  h.Signal(SIGTERM);
  EXPECT_EQ(h.WaitExit(10s), 0) << h.Diagnostics();
}

nlohmann::json JSON(http::Client& c, const std::string& url) {
  auto res = c.Do(httptest::NewRequest("GET", url));
  if (!res || res->StatusCode != 200) {
    return nullptr;
  }
  return nlohmann::json::parse(http::BodyText(*res), nullptr, false);
}

// The engine API on the internal entry point shows what the file provider gave, follows the
// file's change, and its health answer counts the requests of the entry points, across the
// reload, with the recent errors.
TEST(EngineHarnessAPI, ShowsTheProvidersConfigurationsAndCountsTheRequests) {
  NamedBackend a("a"), b("b"), slow("slow");
  Harness h;
  h.Start(Routing(a.URL(), slow.URL()), "1s",
          "[api]\nentryPoint = \"korvane\"\n[api.statistics]\nrecentErrors = 10\n");
  http::Client c = NewClient();
  ASSERT_TRUE(Eventually([&] { return Answer(c, h.URL("/x")) == "200 a /x"; })) << h.Diagnostics();

  const std::string server = h.InternalURL("/api/providers/file/backends/web/servers/s1");
  EXPECT_EQ(JSON(c, server)["url"], a.URL()) << h.Diagnostics();
  nlohmann::json all = JSON(c, h.InternalURL("/api"));
  EXPECT_EQ(all["file"]["frontends"]["slow"]["routes"]["slow"]["rule"], "PathPrefix:/slow")
      << all.dump();
  EXPECT_EQ(JSON(c, h.InternalURL("/api/providers")), all);
  EXPECT_THAT(Answer(c, h.InternalURL("/api/providers/docker")), HasSubstr("404"));
  EXPECT_EQ(Answer(c, h.InternalURL("/api/version")),
            R"(200 {"Version":"dev","Codename":"talvrin"})");

  // The API's own answers pass no entry-point chain; the proxied ones, and what no route of the
  // internal entry point takes, do.
  nlohmann::json before = JSON(c, h.InternalURL("/health"));
  ASSERT_TRUE(before.is_object()) << h.Diagnostics();
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(Answer(c, h.URL("/counted")), "200 a /counted");
  }
  EXPECT_THAT(Answer(c, h.InternalURL("/nowhere")), HasSubstr("404"));
  // An answer is counted once it is written, which its client may see first. The probes
  // before the first configuration came were answered 404.
  auto count = [](const nlohmann::json& health, const std::string& code) {
    return health["total_status_code_count"].value(code, 0);
  };
  nlohmann::json after;
  EXPECT_TRUE(Eventually([&] {
    after = JSON(c, h.InternalURL("/health"));
    return count(after, "200") - count(before, "200") == 5 &&
           count(after, "404") - count(before, "404") == 1;
  })) << after.dump()
      << "\nbefore: " << before.dump();
  ASSERT_FALSE(after["recent_errors"].empty()) << after.dump();
  EXPECT_EQ(after["recent_errors"][0]["path"], "/nowhere");

  h.Reconfigure(Routing(b.URL(), slow.URL()));
  EXPECT_TRUE(Eventually([&] { return JSON(c, server)["url"] == b.URL(); })) << h.Diagnostics();
  EXPECT_EQ(Answer(c, h.URL("/counted")), "200 b /counted");
  // The reload built new routes over the same collector and recorder.
  nlohmann::json reloaded;
  EXPECT_TRUE(Eventually([&] {
    reloaded = JSON(c, h.InternalURL("/health"));
    return count(reloaded, "200") == count(after, "200") + 1;
  })) << reloaded.dump()
      << "\nbefore the reload: " << after.dump();
  EXPECT_EQ(reloaded["recent_errors"], after["recent_errors"]);
  h.Signal(SIGTERM);
  EXPECT_EQ(h.WaitExit(10s), 0) << h.Diagnostics();
}

// The exit status and the output of a shell command.
std::pair<int, std::string> Shell(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    return {-1, "popen failed"};
  }
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) {
    out.append(buf, n);
  }
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A processor profile of the harness under load, read by the standard profile reader from
// the file alone: the functions of the request path are named, without any look-up of symbols
// by the reader.
TEST(EngineHarnessProfile, AProfileUnderLoadNamesTheRequestPath) {
  ASSERT_EQ(Shell("command -v go").first, 0)
      << "the profile reader is missing: install the Debian package golang-go";
  NamedBackend a("a"), slow("slow");
  Harness h;
  h.Start(Routing(a.URL(), slow.URL()), "1s", "[api]\nentryPoint = \"korvane\"\n", "debug = true");
  http::Client probe = NewClient();
  ASSERT_TRUE(Eventually([&] { return Answer(probe, h.URL("/x")) == "200 a /x"; }))
      << h.Diagnostics();

  std::atomic<bool> loading{true};
  std::vector<std::thread> load;
  for (int i = 0; i < 4; i++) {
    load.emplace_back([&] {
      http::Client c = NewClient();
      while (loading) {
        (void)Answer(c, h.URL("/load"));
      }
    });
  }
  http::Client c = NewClient();
  c.Timeout = 60s;
  auto res = c.Do(httptest::NewRequest("GET", h.InternalURL("/debug/pprof/profile?seconds=5")));
  loading = false;
  for (auto& t : load) {
    t.join();
  }
  ASSERT_TRUE(res) << res.error().Message();
  ASSERT_EQ(res->StatusCode, 200) << http::BodyText(*res);
  const std::string file = h.Path("cpu.pb.gz");
  WriteFile(file, std::string(http::BodyText(*res)));

  auto [status, top] = Shell("go tool pprof -top -cum -nodecount=80 -symbolize=none " + file);
  ASSERT_EQ(status, 0) << top;
  EXPECT_THAT(top, HasSubstr("Type: cpu"));
  // The server's connection, the entry point's access log and the forwarding proxy, by their
  // own names.
  for (const char* function :
       {"http::internal::ConnImpl::ServeOne(",
        "korvane::middlewares::accesslog::LogHandler::ServeHTTP(", "http::ReverseProxy::"}) {
    EXPECT_THAT(top, HasSubstr(function)) << top;
  }
  h.Signal(SIGTERM);
  EXPECT_EQ(h.WaitExit(10s), 0) << h.Diagnostics();
}

// Whether a TLS handshake with `serverName` on `port` gets a chain that verifies for that name
// against `rootPEM` alone.
bool ServesVerifiedChain(int port, const std::string& serverName, const std::string& rootPEM) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  BIO* bio = BIO_new_mem_buf(rootPEM.data(), static_cast<int>(rootPEM.size()));
  X509* root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (root == nullptr) {
    return false;
  }
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), root);
  X509_free(root);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return false;
  }
  SSL* ssl = SSL_new(ctx.get());
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, serverName.c_str());
  SSL_set1_host(ssl, serverName.c_str());
  bool ok = SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK;
  SSL_free(ssl);
  ::close(fd);
  ERR_clear_error();
  return ok;
}

// The PEM chain the store file holds for a domain, "" when none.
std::string StoredChain(const std::string& storage, const std::string& main) {
  std::string text = ReadFile(storage);
  auto at = text.find("\"Main\": \"" + main + "\"");
  if (at == std::string::npos) {
    return "";
  }
  auto cert = text.find("\"Certificate\": \"", at);
  auto end = text.find('"', cert + 16);
  return cert == std::string::npos ? "" : text.substr(cert, end - cert);
}

TEST(EngineHarnessACME, ObtainsThroughHTTP01AndTLSALPN01AndServesAgainAfterARestart) {
  auto dns = test::bind9::Server::Start({.Names = {"a.qv.test", "b.qv.test"}});
  ASSERT_TRUE(dns) << dns.error().Message();
  int httpPort = httptest::FreePort();
  int tlsPort = httptest::FreePort();
  auto ca = test::pebble::Pebble::Start(
      {.HTTPPort = httpPort, .TLSPort = tlsPort, .DNSServer = (*dns)->Address()});
  ASSERT_TRUE(ca) << ca.error().Message();
  // The harness trusts the CA's HTTPS certificate through the client's extra roots.
  setenv(clients::acme::kCACertificatesEnv, (*ca)->CAFile().c_str(), 1);
  char tmpl[] = "/tmp/qv-acme-store-XXXXXX";
  std::string storeDir = mkdtemp(tmpl);
  std::string storage = storeDir + "/acme.json";
  auto section = [&](const std::string& challenge, const std::string& domains) {
    return base::Sprintf(R"(
[entryPoints.https]
address = "127.0.0.1:%d"
[entryPoints.https.tls]
[acme]
email = "ops@qv.test"
storage = "%s"
entryPoint = "https"
caServer = "%s"
%s
%s
)",
                         tlsPort, storage, (*ca)->DirectoryURL(), challenge, domains);
  };
  const std::string& root = (*ca)->RootPEM();
  {
    Harness h(httpPort);
    h.Start("", "1s",
            section("[acme.httpChallenge]\nentryPoint = \"http\"",
                    "[[acme.domains]]\nmain = \"a.qv.test\""));
    ASSERT_TRUE(Eventually([&] { return ServesVerifiedChain(tlsPort, "a.qv.test", root); }, 90s))
        << h.Diagnostics() << "\npebble:\n"
        << (*ca)->LogTail();
  }
  std::string first = StoredChain(storage, "a.qv.test");
  ASSERT_FALSE(first.empty()) << ReadFile(storage);
  {
    Harness h(httpPort);
    h.Start("", "1s",
            section("[acme.tlsChallenge]",
                    "[[acme.domains]]\nmain = \"a.qv.test\"\n"
                    "[[acme.domains]]\nmain = \"b.qv.test\""));
    ASSERT_TRUE(Eventually([&] { return ServesVerifiedChain(tlsPort, "b.qv.test", root); }, 90s))
        << h.Diagnostics() << "\npebble:\n"
        << (*ca)->LogTail();
    EXPECT_TRUE(ServesVerifiedChain(tlsPort, "a.qv.test", root));
  }
  // The held certificate was served again from the file, not ordered again.
  EXPECT_EQ(StoredChain(storage, "a.qv.test"), first);
  std::error_code ec;
  std::filesystem::remove_all(storeDir, ec);
}

// Two engines on one etcd in the key-value cluster mode: one leads, the other names it; the
// leader's death hands the lead on; with the store gone, the route still answers.
TEST(EngineHarnessCluster, OneNodeLeadsAndTheLeaderRouteNamesIt) {
  auto etcd = test::etcd::Cluster::Start();
  ASSERT_TRUE(etcd) << etcd.error().Message();
  auto section = [&](const std::string& node) {
    return base::Sprintf(R"(
[api]
entryPoint = "korvane"
[cluster]
node = "%s"
[etcd]
endpoint = "127.0.0.1:%d"
prefix = "/qv-harness-cluster"
useAPIV3 = true
)",
                         node, (*etcd)->ClientPort(0));
  };
  {
    Harness storeless;
    storeless.Start("", "1s", "[cluster]\nnode = \"alone\"\n");
    EXPECT_EQ(storeless.WaitExit(10000ms), 2);
    EXPECT_THAT(ReadFile(storeless.Path("output.txt")),
                HasSubstr("the cluster section needs a key-value store"));
  }
  http::Client c = NewClient();
  c.Timeout = 60s;
  Harness a, b;
  a.Start("", "1s", section("node-a"));
  const std::string leaderA = R"(200 {"leader":true,"leader_node":"node-a"})";
  ASSERT_TRUE(
      Eventually([&] { return Answer(c, a.InternalURL("/api/cluster/leader")) == leaderA; }, 30s))
      << a.Diagnostics();
  b.Start("", "1s", section("node-b"));
  EXPECT_TRUE(Eventually(
      [&] {
        return Answer(c, b.InternalURL("/api/cluster/leader")) ==
               R"(429 {"leader":false,"leader_node":"node-a"})";
      },
      30s))
      << b.Diagnostics();
  auto res = c.Do(httptest::NewRequest("GET", a.InternalURL("/api/cluster/leader")));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Header.Get("Content-Type"), "application/json; charset=UTF-8");
  // Only GET is answered by the route.
  auto post = c.Do(httptest::NewRequest("POST", a.InternalURL("/api/cluster/leader")));
  ASSERT_TRUE(post);
  EXPECT_NE(post->StatusCode, 200);

  // The leader dies without resigning: the other leads once its lock lapses (20 s).
  a.Signal(SIGKILL);
  EXPECT_EQ(a.WaitExit(5000ms), 128 + SIGKILL);
  const std::string leaderB = R"(200 {"leader":true,"leader_node":"node-b"})";
  EXPECT_TRUE(
      Eventually([&] { return Answer(c, b.InternalURL("/api/cluster/leader")) == leaderB; }, 40s))
      << b.Diagnostics();

  // With the store gone the answer still comes, by the flag, without a leader name.
  (*etcd)->Kill(0);
  EXPECT_EQ(Answer(c, b.InternalURL("/api/cluster/leader")),
            R"(200 {"leader":true,"leader_node":""})")
      << b.Diagnostics();
}

// The leader of two clustered engines obtains the certificate of a new Host rule while pebble
// validates on the follower's ports, through HTTP-01 and through TLS-ALPN-01: the follower
// answers from the shared document. Both then serve the certificate.
TEST(EngineHarnessCluster, TheLeaderObtainsAHostRuleCertificateValidatedOnTheFollower) {
  auto etcd = test::etcd::Cluster::Start();
  ASSERT_TRUE(etcd) << etcd.error().Message();
  auto dns = test::bind9::Server::Start({.Names = {"c.qv.test", "d.qv.test"}});
  ASSERT_TRUE(dns) << dns.error().Message();
  int followerHTTP = httptest::FreePort();
  int followerTLS = httptest::FreePort();
  auto ca = test::pebble::Pebble::Start(
      {.HTTPPort = followerHTTP, .TLSPort = followerTLS, .DNSServer = (*dns)->Address()});
  ASSERT_TRUE(ca) << ca.error().Message();
  setenv(clients::acme::kCACertificatesEnv, (*ca)->CAFile().c_str(), 1);
  NamedBackend web("web");
  struct Case {
    std::string challenge;
    std::string name;
    std::string prefix;
  };
  const Case cases[] = {
      {"[acme.httpChallenge]\nentryPoint = \"http\"", "c.qv.test", "/qv-harness-http01"},
      {"[acme.tlsChallenge]", "d.qv.test", "/qv-harness-tlsalpn01"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.challenge);
    int leaderTLS = httptest::FreePort();
    auto section = [&](const std::string& node, int tlsPort) {
      return base::Sprintf(R"(
[api]
entryPoint = "korvane"
[entryPoints.https]
address = "127.0.0.1:%d"
[entryPoints.https.tls]
[cluster]
node = "%s"
[etcd]
endpoint = "127.0.0.1:%d"
prefix = "%s"
useAPIV3 = true
[acme]
email = "ops@qv.test"
storage = "%s/account"
entryPoint = "https"
caServer = "%s"
onHostRule = true
%s
)",
                           tlsPort, node, (*etcd)->ClientPort(0), tc.prefix, tc.prefix,
                           (*ca)->DirectoryURL(), tc.challenge);
    };
    const std::string backends =
        base::Sprintf("[backends.web.servers.s1]\nurl = \"%s\"\n", web.URL());
    http::Client c = NewClient();
    Harness leader, follower(followerHTTP);
    leader.Start(backends, "1s", section("node-a", leaderTLS));
    ASSERT_TRUE(Eventually(
        [&] { return Answer(c, leader.InternalURL("/api/cluster/leader")).starts_with("200 "); },
        30s))
        << leader.Diagnostics();
    follower.Start(backends, "1s", section("node-b", followerTLS));
    ASSERT_TRUE(Eventually(
        [&] { return Answer(c, follower.InternalURL("/api/cluster/leader")).starts_with("429 "); },
        30s))
        << follower.Diagnostics();

    leader.Reconfigure(backends + base::Sprintf(R"(
[frontends.c]
backend = "web"
entryPoints = ["https"]
[frontends.c.routes.host]
rule = "Host:%s"
)",
                                                tc.name));
    const std::string& root = (*ca)->RootPEM();
    EXPECT_TRUE(Eventually([&] { return ServesVerifiedChain(leaderTLS, tc.name, root); }, 90s))
        << leader.Diagnostics() << "\nfollower:\n"
        << follower.Diagnostics() << "\npebble:\n"
        << (*ca)->LogTail();
    EXPECT_TRUE(Eventually([&] { return ServesVerifiedChain(followerTLS, tc.name, root); }, 30s))
        << follower.Diagnostics();
  }
}

}  // namespace
