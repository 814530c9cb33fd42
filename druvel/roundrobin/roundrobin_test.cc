#include "druvel/roundrobin/roundrobin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "druvel/utils/testing.h"
#include "platform/logging/process.h"

namespace druvel::roundrobin {
namespace {

using utils::testutil::Serve;

http::URL U(std::string_view text) { return *http::Parse(text); }

// Stands for the forwarder: answers with the host the balancer chose.
struct Backend {
  std::vector<std::string> hosts;
  http::HandlerPtr handler =
      http::HandlerFunc::New([this](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
        hosts.push_back(r.URL().Host);
        co_await w.Write(r.URL().Host);
      });
};

std::shared_ptr<RoundRobin> NewRR(Backend& b, const std::vector<LBOption>& options = {}) {
  auto rr = RoundRobin::New(b.handler, options);
  EXPECT_TRUE(rr);
  return *rr;
}

std::string Picks(RoundRobin& rr, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    auto u = rr.NextServer();
    out += u ? u->Host : "!";
  }
  return out;
}

TEST(RoundRobin, InterleavedWeights) {
  struct Case {
    std::vector<int> weights;  // servers A, B, C... in that order
    std::string want;
  };
  const Case cases[] = {
      {{3, 1, 2}, "AACABCAACABC"},
      {{1, 1, 1}, "ABCABC"},
      {{2, 4}, "BABBAB"},
      {{1}, "AAA"},
      {{5, 1}, "AAAAABAAAAAB"},
      {{4, 2, 2}, "AABCAABC"},  // common divisor 2: one cycle of 4 picks
      {{0, 2}, "BBB"},          // kept at 0 when given explicitly to an existing server
  };
  for (const Case& c : cases) {
    Backend b;
    auto rr = NewRR(b);
    for (size_t i = 0; i < c.weights.size(); ++i) {
      const http::URL u = U(std::string("http://") + char('A' + i));
      ASSERT_TRUE(rr->UpsertServer(u, {Weight(c.weights[i])}));
      if (c.weights[i] == 0) {
        ASSERT_TRUE(rr->UpsertServer(u, {Weight(0)}));  // a new server's 0 becomes 1
      }
    }
    EXPECT_EQ(Picks(*rr, static_cast<int>(c.want.size())), c.want);
  }
}

TEST(RoundRobin, ChangesRestartTheRotation) {
  Backend b;
  auto rr = NewRR(b);
  ASSERT_TRUE(rr->UpsertServer(U("http://A"), {}));
  ASSERT_TRUE(rr->UpsertServer(U("http://B"), {Weight(2)}));
  ASSERT_TRUE(rr->UpsertServer(U("http://C"), {Weight(2)}));
  EXPECT_EQ(rr->ServerWeight(U("http://A")), std::make_pair(1, true));  // default weight
  EXPECT_EQ(Picks(*rr, 2), "BC");
  // Same identity despite user information and query: updates B instead of adding a server.
  ASSERT_TRUE(rr->UpsertServer(U("http://u:p@B?x=1"), {Weight(3)}));
  EXPECT_EQ(rr->Servers().size(), 3u);
  EXPECT_EQ(Picks(*rr, 1), "B");  // a new pass from the first server of largest weight
  ASSERT_TRUE(rr->RemoveServer(U("http://B")));
  EXPECT_EQ(Picks(*rr, 3), "CAC");

  // Host letter case and an explicit default port make other servers.
  ASSERT_TRUE(rr->UpsertServer(U("http://a"), {}));
  ASSERT_TRUE(rr->UpsertServer(U("http://A:80"), {}));
  EXPECT_EQ(rr->Servers().size(), 4u);
}

TEST(RoundRobin, RefusedChanges) {
  Backend b;
  auto rr = NewRR(b);
  auto st = rr->UpsertServer(U("http://A"), {Weight(-1)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Weight should be >= 0");
  EXPECT_TRUE(rr->Servers().empty());  // a new server is not added

  ASSERT_TRUE(rr->UpsertServer(U("http://A"), {Weight(3)}));
  EXPECT_FALSE(rr->UpsertServer(U("http://A"), {Weight(-2)}));
  EXPECT_EQ(rr->ServerWeight(U("http://A")), std::make_pair(3, true));  // keeps its weight

  st = rr->RemoveServer(U("http://Z"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "server not found");
  EXPECT_EQ(rr->ServerWeight(U("http://Z")), std::make_pair(-1, false));
}

TEST(RoundRobin, NoServerToPick) {
  boost::asio::io_context io;
  Backend b;
  auto rr = NewRR(b);
  EXPECT_EQ(rr->NextServer().error().Message(), "no servers in the pool");
  ASSERT_TRUE(rr->UpsertServer(U("http://A"), {}));
  ASSERT_TRUE(rr->UpsertServer(U("http://A"), {Weight(0)}));
  EXPECT_EQ(rr->NextServer().error().Message(), "all servers have 0 weight");

  http::Recorder w;
  http::Request r;
  Serve(io, *rr, w, r);
  EXPECT_EQ(w.Code, 500);
  EXPECT_EQ(w.Body, "Internal Server Error");
  EXPECT_TRUE(b.hosts.empty());
}

TEST(RoundRobin, ForwardsACopyWithTheServerURL) {
  boost::asio::io_context io;
  Backend b;
  auto rr = NewRR(b);
  ASSERT_TRUE(rr->UpsertServer(U("http://10.0.0.1:8080"), {}));
  http::Recorder w;
  http::Request r;
  r.SetURL(*http::ParseRequestURI("/path?q=1"));
  Serve(io, *rr, w, r);
  EXPECT_EQ(w.Body, "10.0.0.1:8080");
  EXPECT_EQ(r.URL().String(), "/path?q=1");  // the caller's request is left as it was
  EXPECT_FALSE(w.HeaderMap.Has("Set-Cookie"));
}

TEST(RoundRobin, DebugLinesCarryTheRequest) {
  auto out = std::make_shared<logging::MemoryWriter>();
  logging::process::SetOutput(out);
  logging::process::SetFormatter(std::make_shared<logging::JSONFormatter>());
  logging::process::SetLevel(logging::process::Level::kDebug);
  boost::asio::io_context io;
  Backend b;
  auto rr = NewRR(b);
  ASSERT_TRUE(rr->UpsertServer(U("http://10.0.0.1:8080"), {}));
  http::Recorder w;
  http::Request r;
  r.Header.Add("Authorization", "Bearer secret");
  Serve(io, *rr, w, r);
  logging::process::SetLevel(logging::process::Level::kInfo);
  const std::string text = out->Contents();
  for (std::string_view want :
       {"trindle/druvel/roundrobin/rr: begin ServeHttp on request",
        "trindle/druvel/roundrobin/rr: Forwarding this request to URL",
        "trindle/druvel/roundrobin/rr: completed ServeHttp on request",
        R"("ForwardURL":"http://10.0.0.1:8080")", R"(\"Authorization\":[\"xxxx\"])"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

// Picks made from many threads at once still follow the one global sequence: over whole
// cycles each server gets exactly its share.
TEST(RoundRobin, OneSequenceAcrossThreads) {
  Backend b;
  auto rr = NewRR(b);
  ASSERT_TRUE(rr->UpsertServer(U("http://A"), {Weight(3)}));
  ASSERT_TRUE(rr->UpsertServer(U("http://B"), {Weight(1)}));
  ASSERT_TRUE(rr->UpsertServer(U("http://C"), {Weight(2)}));
  constexpr int kThreads = 4;
  constexpr int kPerThread = 6 * 500;
  std::vector<std::map<std::string, int>> counts(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          counts[t][rr->NextServer()->Host]++;
        }
      });
    }
  }
  std::map<std::string, int> total;
  for (const auto& c : counts) {
    for (const auto& [host, n] : c) {
      total[host] += n;
    }
  }
  const int cycles = kThreads * kPerThread / 6;
  EXPECT_EQ(total,
            (std::map<std::string, int>{{"A", 3 * cycles}, {"B", cycles}, {"C", 2 * cycles}}));
}

// Requests served on several threads at once follow the one sequence too, and a thread that
// served before a change made on another thread serves from the new pool after it, from the
// start of its rotation.
TEST(RoundRobin, RequestsOnManyThreadsFollowOneSequence) {
  auto rr = *RoundRobin::New(
      http::HandlerFunc::New([](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
        co_await w.Write(r.URL().Host);
      }));
  ASSERT_TRUE(rr->UpsertServer(U("http://A"), {Weight(3)}));
  ASSERT_TRUE(rr->UpsertServer(U("http://B"), {Weight(1)}));
  ASSERT_TRUE(rr->UpsertServer(U("http://C"), {Weight(2)}));
  auto serve = [&](boost::asio::io_context& io, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      http::Recorder w;
      http::Request r;
      Serve(io, *rr, w, r);
      out += w.Body;
    }
    return out;
  };
  constexpr int kThreads = 4;
  constexpr int kPerThread = 6 * 100;
  std::vector<std::string> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        boost::asio::io_context io;
        got[t] = serve(io, kPerThread);
      });
    }
  }
  std::map<char, int> total;
  for (const std::string& g : got) {
    for (char c : g) {
      total[c]++;
    }
  }
  const int cycles = kThreads * kPerThread / 6;
  EXPECT_EQ(total, (std::map<char, int>{{'A', 3 * cycles}, {'B', cycles}, {'C', 2 * cycles}}));

  std::string before, after;
  std::atomic<bool> served{false}, changed{false};
  std::jthread worker([&] {
    boost::asio::io_context io;
    before = serve(io, 6);
    served = true;
    while (!changed) {
      std::this_thread::yield();
    }
    after = serve(io, 4);
  });
  while (!served) {
    std::this_thread::yield();
  }
  auto removed = rr->RemoveServer(U("http://A"));
  changed = true;
  worker.join();
  ASSERT_TRUE(removed);
  EXPECT_EQ(before, "AACABC");
  EXPECT_EQ(after, "CBCC");
}

// A turn too long to lay out (4099 picks) is walked pick by pick, in the same order.
TEST(RoundRobin, ALongTurnIsWalked) {
  Backend b;
  auto rr = NewRR(b);
  ASSERT_TRUE(rr->UpsertServer(U("http://A"), {Weight(2)}));
  ASSERT_TRUE(rr->UpsertServer(U("http://B"), {Weight(4097)}));
  const std::string turn = std::string(4095, 'B') + "ABAB";
  EXPECT_EQ(Picks(*rr, 4099 + 3), turn + "BBB");
}

class Sticky : public ::testing::Test {
 protected:
  void SetUp() override {
    rr = NewRR(backend, {EnableStickySession(NewStickySession("_a1b2c"))});
    ASSERT_TRUE(rr->UpsertServer(U("http://user:secret@10.0.0.1:81"), {}));
    ASSERT_TRUE(rr->UpsertServer(U("http://10.0.0.2:82"), {}));
  }
  // Serves a request carrying `cookie` (when not empty); returns the Set-Cookie line.
  std::string Request(const std::string& cookie) {
    http::Recorder w;
    http::Request r;
    if (!cookie.empty()) {
      r.Header.Add("Cookie", "_a1b2c=" + cookie);
    }
    Serve(io, *rr, w, r);
    return std::string(w.HeaderMap.Get("Set-Cookie"));
  }

  boost::asio::io_context io;
  Backend backend;
  std::shared_ptr<RoundRobin> rr;
};

TEST_F(Sticky, CookiePinsTheClient) {
  // The cookie names the server without the password of its URL.
  EXPECT_EQ(Request(""), "_a1b2c=http://10.0.0.1:81; Path=/");
  EXPECT_EQ(Request("http://10.0.0.2:82"), "");  // pinned: no new cookie
  EXPECT_EQ(Request("http://10.0.0.2:82"), "");
  // The pinned requests did not advance the rotation: the next pick is the second server.
  EXPECT_EQ(Request(""), "_a1b2c=http://10.0.0.2:82; Path=/");
  EXPECT_EQ(backend.hosts,
            (std::vector<std::string>{"10.0.0.1:81", "10.0.0.2:82", "10.0.0.2:82", "10.0.0.2:82"}));
}

TEST_F(Sticky, FallsBackWhenTheServerIsGone) {
  ASSERT_TRUE(rr->RemoveServer(U("http://10.0.0.2:82")));
  EXPECT_EQ(Request("http://10.0.0.2:82"), "_a1b2c=http://10.0.0.1:81; Path=/");
  EXPECT_EQ(Request("%zz"), "_a1b2c=http://10.0.0.1:81; Path=/");  // not a URL: warned, re-picked
  EXPECT_EQ(backend.hosts, (std::vector<std::string>{"10.0.0.1:81", "10.0.0.1:81"}));
}

TEST_F(Sticky, ForwardsToThePoolMemberNotTheCookieText) {
  boost::asio::io_context io2;
  http::Recorder w;
  http::Request r;
  r.Header.Add("Cookie", "_a1b2c=http://evil:pw@10.0.0.2:82?inject=1");
  http::URL seen;
  auto capture =
      http::HandlerFunc::New([&](http::ResponseWriter&, http::Request& fr) -> http::Task<void> {
        seen = fr.URL();
        co_return;
      });
  auto sticky = *RoundRobin::New(capture, {EnableStickySession(NewStickySession("_a1b2c"))});
  ASSERT_TRUE(sticky->UpsertServer(U("http://10.0.0.1:81"), {}));
  ASSERT_TRUE(sticky->UpsertServer(U("http://10.0.0.2:82"), {}));
  Serve(io2, *sticky, w, r);
  EXPECT_EQ(seen.String(), "http://10.0.0.2:82");
  EXPECT_FALSE(w.HeaderMap.Has("Set-Cookie"));
}

}  // namespace
}  // namespace druvel::roundrobin
