#include "platform/http/client/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "platform/base/fmt.h"
#include "test/httptest/httptest.h"

namespace http {
namespace {

using httptest::BackendConn;
using namespace std::chrono_literals;

// Serves redirects: /to?<code>&<location> answers <code> to <location>; others echo what they
// saw as "METHOD path body auth=<Authorization> ref=<Referer>".
Task<void> Redirector(BackendConn& c) {
  while (true) {
    auto r = co_await c.ReadRequest();
    if (!r) {
      co_return;
    }
    std::string out;
    if (r->Target.starts_with("/to?")) {
      std::string q = r->Target.substr(4);
      size_t amp = q.find('&');
      out = base::Sprintf("HTTP/1.1 %s Moved\r\nLocation: %s\r\nContent-Length: 4\r\n\r\nmove",
                          q.substr(0, amp), q.substr(amp + 1));
    } else if (r->Target == "/slow-body") {
      co_await c.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
      co_await c.Sleep(2000ms);
      co_return;
    } else if (r->Target == "/slow") {
      co_await c.Sleep(2000ms);
      co_return;
    } else {
      std::string text = base::Sprintf("%s %s %s auth=%s ref=%s", r->Method, r->Target, r->Body,
                                       r->Get("Authorization"), r->Get("Referer"));
      out = base::Sprintf("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s", text.size(), text);
    }
    if (!co_await c.Write(out)) {
      co_return;
    }
  }
}

TEST(Client, FollowsRedirectsAsGoDoes) {
  httptest::Backend a(Redirector);
  httptest::Backend b(Redirector);
  Client client;
  struct Case {
    std::string method, path, body, want;
  };
  std::string bURL = base::Sprintf("http://localhost:%d", b.Port());
  const Case cases[] = {
      // 302 turns a POST into a GET without body; the Referer names the previous URL.
      {"POST", "/to?302&/final", "data",
       base::Sprintf("GET /final  auth=secret ref=%s/to?302&/final", a.URL())},
      // 307 keeps method and body.
      {"POST", "/to?307&/final", "data",
       base::Sprintf("POST /final data auth=secret ref=%s/to?307&/final", a.URL())},
      // Credentials do not follow to another host.
      {"GET", "/to?301&" + bURL + "/other", "",
       base::Sprintf("GET /other  auth= ref=%s/to?301&%s/other", a.URL(), bURL)},
  };
  for (const auto& c : cases) {
    Request req = httptest::NewRequest(c.method, a.URL() + c.path, c.body);
    req.Header.Set("Authorization", "secret");
    auto res = client.Do(req);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->StatusCode, 200);
    EXPECT_EQ(BodyText(*res), c.want) << c.path;
  }

  int seen = 0;
  Client last;
  last.CheckRedirect = [&](const Request&, const std::vector<Request>& via) -> base::Status {
    seen = int(via.size());
    return ErrUseLastResponse;
  };
  auto lr = last.Get(a.URL() + "/to?308&/final");
  ASSERT_TRUE(lr) << lr.error().Message();
  EXPECT_EQ(lr->StatusCode, 308);
  EXPECT_EQ(BodyText(*lr), "move");
  EXPECT_EQ(seen, 1);
}

TEST(Client, StopsAfterTenRedirects) {
  // Every answer redirects to itself.
  httptest::Backend self([](BackendConn& c) -> Task<void> {
    while (true) {
      auto r = co_await c.ReadRequest();
      if (!r || !co_await c.Write(
                    "HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n")) {
        co_return;
      }
    }
  });
  Client client;
  auto r = client.Get(self.URL() + "/start");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Get \"/again\": stopped after 10 redirects");
}

TEST(Client, ErrorsNameTheRequestAndKeepTheirKind) {
  int port = httptest::FreePort();
  Client client;
  auto refused = client.Get(base::Sprintf("http://127.0.0.1:%d/x", port));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            base::Sprintf("Get \"http://127.0.0.1:%d/x\": dial tcp 127.0.0.1:%d: connect: "
                          "connection refused",
                          port, port));
  EXPECT_TRUE(IsNetworkError(refused.error()));

  httptest::Backend slow(Redirector);
  Client timed;
  timed.Timeout = 100ms;
  auto start = std::chrono::steady_clock::now();
  auto t = timed.Get(slow.URL() + "/slow");
  ASSERT_FALSE(t);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(t.error().Message(),
            base::Sprintf("Get \"%s/slow\": context deadline exceeded (Client.Timeout exceeded "
                          "while awaiting headers)",
                          slow.URL()));
  EXPECT_TRUE(t.error().Timeout());
  EXPECT_TRUE(IsNetworkError(t.error()));

  // The time-out covers the body too.
  auto b = timed.Get(slow.URL() + "/slow-body");
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().Message().find("(Client.Timeout or context cancellation while reading body)"),
            std::string::npos)
      << b.error().Message();
  EXPECT_TRUE(b.error().Timeout());
}

TEST(Client, BlockingCallsFromManyThreads) {
  httptest::SimpleBackend backend(200, "shared");
  Client client;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      for (int j = 0; j < 10; j++) {
        auto r = client.Get(backend.server.URL());
        if (r && BodyText(*r) == "shared") {
          ok++;
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(ok.load(), 80);
  // All of them ran on the one background executor and shared its pool.
  EXPECT_LE(backend.server.Connections(), 8);
}

// In a process of its own: a call still waiting for its answer when the process exits ends with
// an error, so that an exit-time destructor joining the caller's thread (a log sink's sender,
// say) does not wait for ever. Ends the process: 0 when the call ended so.
[[noreturn]] void ExitWithACallInFlight() {
  // A listener that takes the connection and never answers.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::_Exit(2);
  }
  // Made before the client's background, so destroyed after it, as such a sink is.
  static std::promise<std::string> outcome;
  static std::future<std::string> got = outcome.get_future();
  static struct Joiner {
    ~Joiner() {
      bool ended = got.wait_for(10s) == std::future_status::ready;
      bool ok = ended && got.get().find("the process is exiting") != std::string::npos;
      std::_Exit(ok ? 0 : 3);
    }
  } joiner;
  std::string url = base::Sprintf("http://127.0.0.1:%d/", ntohs(addr.sin_port));
  std::thread([url] {
    Client client;
    auto r = client.Get(url);
    outcome.set_value(r ? "answered" : r.error().Message());
  }).detach();
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) {
    std::_Exit(4);
  }
  int conn = ::accept(listener, nullptr, nullptr);
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) {
      std::_Exit(5);
    }
    head.append(buf, size_t(n));
  }
  std::exit(0);  // the call is in flight
}

TEST(Client, ACallInFlightAtExitEndsWithAnError) {
  // In a fresh process (re-executed by the death-test machinery), where the background starts.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitWithACallInFlight(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace http
