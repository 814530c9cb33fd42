// Real clients (curl, nghttp) against the server on loopback: TLS with ALPN, HTTP/2 over TLS,
// keep-alive reuse, and the certificate callback's view of the client hello.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/http/server/server_test_util.h"
#include "platform/http/server/tls.h"

namespace http {
namespace {

using testing::Shell;

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets a fresh fixture object and so its own key pair. The process id in the directory
// name keeps test processes that run side by side apart, and TearDown removes the directory before
// the next test of this process uses the same name.
class TLSFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("qv-http-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string out = Shell(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 "
        "-keyout " +
        (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string());
    auto cert = Certificate::FromPEM(Slurp(dir / "cert.pem"), Slurp(dir / "key.pem"));
    // A fatal failure in SetUp makes gtest skip the test body but still run TearDown. The streamed
    // operands are evaluated only on failure, so the error is read only when there is one.
    ASSERT_TRUE(cert) << out << cert.error().Message();
    certificate = *cert;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  CertificatePtr certificate;
};

TEST_F(TLSFixture, CurlAndNghttpOverTLSWithALPN) {
  EXPECT_EQ(certificate->Leaf().CommonName, "localhost");
  EXPECT_EQ(certificate->Leaf().IPAddresses, std::vector<std::string>{"127.0.0.1"});
  // Guards both hellos and logs, which the server's callbacks append to while this thread waits
  // and reads.
  std::mutex mu;
  std::vector<ClientHelloInfo> hellos;
  TLSOptions o;
  o.GetCertificate = [&](const ClientHelloInfo& h) -> base::Result<CertificatePtr> {
    std::lock_guard lock(mu);
    hellos.push_back(h);
    if (h.ServerName == "refuse.test") {
      return base::Error("no certificate for you");
    }
    return certificate;
  };
  auto cfg = TLSConfig::New(o);
  ASSERT_TRUE(cfg);
  std::vector<std::string> logs;
  testing::TestServer ts(HandlerFunc::New([](ResponseWriter& w, Request& r) -> Task<void> {
                           std::string out =
                               r.Proto() + " " + (r.TLS ? r.TLS->NegotiatedProtocol : "-") +
                               " sni=" + (r.TLS ? r.TLS->ServerName : "-") + " " + r.URL().Path;
                           (void)co_await w.Write(out);
                         }),
                         [&](Server& s) {
                           s.TLS = *cfg;
                           s.ErrorLog = [&](std::string_view m) {
                             std::lock_guard lock(mu);
                             logs.emplace_back(m);
                           };
                         });
  std::string port = std::to_string(ts.port);
  // Pins the name to loopback without DNS while the URL keeps localhost: curl sends a server name
  // only for a host name, not for an IP address, and the answers below are compared with it.
  std::string resolve =
      " --resolve localhost:" + port + ":127.0.0.1 --cacert " + (dir / "cert.pem").string();
  std::string url = "https://localhost:" + port;
  EXPECT_EQ(Shell("curl -sS -m 10 --http2" + resolve + " " + url + "/a"),
            "HTTP/2.0 h2 sni=localhost /a");
  EXPECT_EQ(Shell("curl -sS -m 10 --http1.1" + resolve + " " + url + "/b"),
            "HTTP/1.1 http/1.1 sni=localhost /b");
  // Two requests, one connection.
  std::string reuse = Shell("curl -sv -m 10 --http1.1" + resolve + " " + url + "/1 " + url + "/2");
  EXPECT_NE(reuse.find("Re-using existing connection"), std::string::npos) << reuse;
  EXPECT_NE(reuse.find("HTTP/1.1 http/1.1 sni=localhost /2"), std::string::npos);
  std::string ng = Shell("nghttp -t 10 -n -s https://127.0.0.1:" + port + "/ng");
  EXPECT_NE(ng.find("200"), std::string::npos) << ng;
  // A failing certificate callback ends the handshake with an alert and a log line.
  std::string refused = Shell("curl -sS -m 10 -k --resolve refuse.test:" + port +
                              ":127.0.0.1 https://refuse.test:" + port + "/");
  EXPECT_NE(refused.find("alert"), std::string::npos) << refused;
  // The server logs the failed handshake after the alert went out: curl may be done first.
  auto handshakeLogged = [&] {
    std::lock_guard lock(mu);
    for (const auto& l : logs) {
      if (l.find("http: TLS handshake error from 127.0.0.1:") == 0 &&
          l.find("no certificate for you") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  bool logged = handshakeLogged();
  // The first check ran before the loop, so a line already logged costs no sleep; otherwise it is
  // looked for again every 5 ms for up to 10 s.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !logged && std::chrono::steady_clock::now() < until; logged = handshakeLogged()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(logged);
  // Declared after ts and so released before the server is destroyed, which leaves the log
  // callback free to take mu during the teardown.
  std::lock_guard lock(mu);
  bool sawH2 = false, sawLocal = false;
  for (const auto& h : hellos) {
    sawH2 = sawH2 || std::find(h.SupportedProtos.begin(), h.SupportedProtos.end(), "h2") !=
                         h.SupportedProtos.end();
    sawLocal = sawLocal || h.LocalAddr == "127.0.0.1:" + port;
  }
  EXPECT_TRUE(sawH2);
  EXPECT_TRUE(sawLocal);
}

// A TLS handshake on loopback with the given server name; true when it completed. The socket's
// time-out bounds each read.
bool Handshake(int port, const std::string& serverName) {
  // 60 s is longer than the 20 s the queue test waits before it releases the obtains, so a
  // handshake held on purpose does not time out here and count as refused.
  int fd = testing::Dial(port, 60000);
  if (fd < 0) {
    return false;
  }
  // A client context verifies no certificate by default, so the self-signed one is accepted and
  // the result depends on the server alone.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, serverName.c_str());
  bool ok = SSL_connect(ssl) == 1;
  // SSL_set_fd leaves the descriptor to the caller, so SSL_free does not close it and the close
  // below is still needed.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return ok;
}

// Suspended certificate choices wait in a bounded queue: with every obtaining thread busy and
// the queue full, one more handshake fails at once instead of waiting behind them.
TEST_F(TLSFixture, SuspendedChoicesBeyondTheQueueFailAtOnce) {
  ::signal(SIGPIPE, SIG_IGN);  // the refused client may still write to the closed connection
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int obtaining = 0;
  TLSOptions o;
  o.GetCertificate = [&](const ClientHelloInfo&) -> base::Result<CertificatePtr> {
    // The choice only asks for suspension here; the inner function runs on an obtaining thread and
    // blocks it until release, and the handshake's next run gets its result.
    return SuspendHandshake([&]() -> base::Result<CertificatePtr> {
      std::unique_lock lock(mu);
      // Counts obtains that have begun and is not lowered again; handshakes still in the queue are
      // not in it.
      obtaining++;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      return certificate;
    });
  };
  auto cfg = TLSConfig::New(o);
  ASSERT_TRUE(cfg);
  testing::TestServer ts(HandlerFunc::New([](ResponseWriter& w, Request&) -> Task<void> {
                           (void)co_await w.Write("ok");
                         }),
                         [&](Server& s) { s.TLS = *cfg; });
  // Obtains that leave the queue after this find released already set and return without blocking,
  // so one call lets them all through.
  auto release = [&] {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  };
  // With 2 obtaining threads and 3 waiting places, for example, 5 handshakes would be held and the
  // sixth refused.
  constexpr int kHeld = kMaxConcurrentObtains + kMaxWaitingObtains;
  int completed = 0, failed = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < kHeld + 1; i++) {
    clients.emplace_back([&] {
      bool ok = Handshake(ts.port, "localhost");
      {
        // Taken only after the handshake is over: the obtains need mu to start, so holding it
        // across Handshake would block them.
        std::lock_guard lock(mu);
        (ok ? completed : failed)++;
      }
      cv.notify_all();
    });
  }
  bool refused = false;
  {
    std::unique_lock lock(mu);
    // The obtains hold until released (at the latest after 20 s, so that a missing bound
    // shows as a failure rather than a hang).
    refused = cv.wait_for(lock, std::chrono::seconds(20),
                          [&] { return obtaining == kMaxConcurrentObtains && failed == 1; });
    // Not an ASSERT: returning here would destroy threads that are still joinable, which
    // terminates the process.
    EXPECT_TRUE(refused) << "failed: " << failed << ", obtaining: " << obtaining;
  }
  // Must come after the block above, since it locks mu itself, and before the joins, since the
  // held clients finish only once released.
  release();
  for (auto& t : clients) {
    t.join();
  }
  // Read without the lock: the joins ended every thread that changes the counters.
  EXPECT_EQ(completed, kHeld);
  EXPECT_EQ(failed, 1);
}

TEST(Integration, CurlReusesCleartextConnection) {
  testing::TestServer ts(HandlerFunc::New([](ResponseWriter& w, Request& r) -> Task<void> {
    (void)co_await w.Write("ok " + r.URL().Path);
  }));
  std::string base = "http://127.0.0.1:" + std::to_string(ts.port);
  // All three URLs go to one curl process, because separate runs could not share a connection.
  std::string out = Shell("curl -sv -m 10 " + base + "/x " + base + "/y " + base + "/z");
  EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
  EXPECT_NE(out.find("ok /z"), std::string::npos);
}

}  // namespace
}  // namespace http
