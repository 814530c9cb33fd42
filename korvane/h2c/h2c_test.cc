#include "korvane/h2c/h2c.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/http/server/server_test_util.h"
#include "test/tlsfixture/log_capture.h"

namespace korvane::h2c {
namespace {

// Before any connection reads it.
const bool kVerbose = [] { return ::setenv("KORVANE_DEBUG", "http2debug=1", 1) == 0; }();

TEST(H2C, UpgradeHeaderChecks) {
  http::Header ok{{"Upgrade", "websocket, H2C"}, {"Connection", "Upgrade, http2-settings"}};
  EXPECT_TRUE(isH2CUpgrade(ok));
  http::Header noToken{{"Upgrade", "h2c"}, {"Connection", "Upgrade"}};
  EXPECT_FALSE(isH2CUpgrade(noToken));

  EXPECT_EQ(getH2Settings(http::Header{}).error().Message(), "missing HTTP2-Settings header");
  http::Header two{{"HTTP2-Settings", "AAMAAABkAAQAAP__"}, {"HTTP2-Settings", "x"}};
  EXPECT_EQ(getH2Settings(two).error().Message(),
            "expected 1 HTTP2-Settings. Got: [AAMAAABkAAQAAP__ x]");
  http::Header bad{{"HTTP2-Settings", "AAMAAABk\"AAQ"}};
  EXPECT_EQ(getH2Settings(bad).error().Message(), "invalid HTTP2-Settings: \"AAMAAABk\\\"AAQ\"");
  http::Header odd{{"HTTP2-Settings", "AAMAAA"}};  // 4 bytes: not a multiple of 6
  EXPECT_FALSE(getH2Settings(odd));
  auto s = decodeSettings("AAMAAABkAAQAAP__");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (Settings{{3, 100}, {4, 65535}}));
  EXPECT_EQ(getMaxFrameSize(*s), 16384u);
  EXPECT_EQ(getMaxHeaderTableSize(Settings{{1, 100}}), 100u);
  EXPECT_TRUE(decodeSettings("")->empty());
}

TEST(H2C, ConvertSplitsHeaderBlockIntoContinuations) {
  http::Request r;
  r.SetMethod("GET");
  r.SetHost("example.com");
  r.SetURL(*http::ParseRequestURI("/a%2Fb?x=1"));
  r.Header.Set("Connection", "Upgrade, HTTP2-Settings");
  r.Header.Set("Upgrade", "h2c");
  r.Header.Set("X-Big", std::string(40000, 'x'));
  // SETTINGS_MAX_FRAME_SIZE = 16384 and an empty table so the block size is predictable.
  r.Header.Set("HTTP2-Settings", "AAUAAEAAAAEAAAAA");
  auto conv = convertH1ReqToH2(r);
  ASSERT_TRUE(conv);
  std::string_view b = conv->first;
  ASSERT_TRUE(b.starts_with(kClientPreface));
  b.remove_prefix(kClientPreface.size());
  auto u = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  EXPECT_EQ(u(3), 4);   // SETTINGS
  EXPECT_EQ(u(2), 12);  // two settings
  b.remove_prefix(9 + 12);
  std::vector<std::pair<int, int>> frames;  // type, flags
  size_t total = 0;
  while (b.size() >= 9) {
    size_t len = size_t(u(0)) << 16 | size_t(u(1)) << 8 | u(2);
    frames.push_back({u(3), u(4)});
    EXPECT_LE(len, 16384u);
    EXPECT_EQ(u(8), 1);  // stream 1
    total += len;
    b.remove_prefix(9 + len);
  }
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], (std::pair<int, int>{1, 1}));  // HEADERS, END_STREAM
  EXPECT_EQ(frames[1], (std::pair<int, int>{9, 0}));  // CONTINUATION
  EXPECT_EQ(frames[2], (std::pair<int, int>{9, 4}));  // CONTINUATION, END_HEADERS
  auto block = getH2HeaderBytes(r, 0);
  ASSERT_TRUE(block);
  EXPECT_EQ(total, block->size());
}

class Collect final : public bufWriter {
 public:
  http::Task<base::Result<size_t>> Write(std::string_view p) override {
    out += p;
    co_return p.size();
  }
  http::Task<base::Status> Flush() override { co_return base::Ok(); }
  std::string out;
};

TEST(H2C, SwallowWriterDropsExactlyOneSettingsAck) {
  std::string settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  std::string ack("\x00\x00\x00\x04\x01\x00\x00\x00\x00", 9);
  std::string data("\x00\x00\x02\x00\x01\x00\x00\x00\x01hi", 11);
  std::string all = settings + ack + data + ack;
  auto collect = std::make_unique<Collect>();
  Collect* c = collect.get();
  settingsAckSwallowWriter w(std::move(collect));
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> http::Task<void> {
        // Byte by byte: frames are held back until whole.
        for (char ch : all) {
          auto n = co_await w.Write(std::string_view(&ch, 1));
          EXPECT_EQ(*n, 1u);
        }
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(c->out, settings + data + ack);
  EXPECT_TRUE(w.didSwallow);
}

// Real clients against an HTTP/1.1 server wrapped for h2c.
class H2CServer {
 public:
  H2CServer() {
    srv.Handler = http::HandlerFunc::New(
        [this](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
          {
            std::lock_guard lock(mu);
            bodies.push_back(r.Body);
          }
          auto body = co_await http::ReadAll(*r.Body);
          if (std::string_view big = r.Header.Get("X-Big"); !big.empty()) {
            w.Header().Set("X-Big-Echo", big);  // a head longer than a frame
          }
          // Built before the co_await: g++ 12 mishandles temporaries inside co_await expressions.
          std::string out = "proto=" + r.Proto() + " path=" + r.URL().EscapedPath() + " body=";
          out += body ? *body : std::string("?");
          (void)co_await w.Write(out);
        });
    srv.Workers = 1;
    srv.ConnState = [this](const http::ConnPtr&, http::ConnState s) {
      std::lock_guard lock(mu);
      states.emplace_back(http::ConnStateName(s));
    };
    auto l = http::Listen("127.0.0.1:0");
    port = (*l)->Addr().substr((*l)->Addr().rfind(':') + 1);
    thread = std::thread([this, l] { (void)h2c.Serve(*l); });
  }
  ~H2CServer() {
    (void)h2c.Close();
    thread.join();
  }
  // Before the server: taken-over connections report their end while it shuts down.
  std::mutex mu;
  std::vector<std::string> states;
  std::vector<std::weak_ptr<http::Body>> bodies;
  http::Server srv;
  Server h2c{srv};
  std::string port;
  std::thread thread;
};

using http::testing::Shell;

TEST(H2CIntegration, PriorKnowledgeUpgradeAndPlain) {
  H2CServer s;
  std::string base = "http://127.0.0.1:" + s.port;
  std::string pk = Shell("curl -sS -m 10 --http2-prior-knowledge " + base + "/pk%2Fx");
  EXPECT_EQ(pk, "proto=HTTP/2.0 path=/pk%2Fx body=");
  // The upgraded request keeps its path encoding.
  std::string up = Shell("curl -sS -m 10 --http2 -w ' %{http_version}' " + base + "/up%2Fx");
  EXPECT_EQ(up, "proto=HTTP/2.0 path=/up%2Fx body= 2");
  // A POST with a body is not upgraded: it stays HTTP/1.1 and keeps its body.
  std::string post = Shell("curl -sS -m 10 --http2 -d hello " + base + "/post");
  EXPECT_EQ(post, "proto=HTTP/1.1 path=/post body=hello");
  std::string plain = Shell("curl -sS -m 10 --http1.1 " + base + "/h1");
  EXPECT_EQ(plain, "proto=HTTP/1.1 path=/h1 body=");
  // nghttp speaks both forms and checks the frames it gets (no stray SETTINGS ACK). The
  // streams after the upgraded one go over the same connection, read and written as its
  // socket once the acknowledgement is swallowed.
  std::string ng = Shell("nghttp -v -t 10 -u " + base + "/ng " + base + "/ng2 " + base + "/ng3");
  EXPECT_NE(ng.find("proto=HTTP/2.0 path=/ng body="), std::string::npos) << ng;
  EXPECT_NE(ng.find("proto=HTTP/2.0 path=/ng2"), std::string::npos) << ng;
  EXPECT_NE(ng.find("proto=HTTP/2.0 path=/ng3"), std::string::npos) << ng;
  EXPECT_NE(ng.find("HTTP Upgrade success"), std::string::npos) << ng;
  std::string ngpk = Shell("nghttp -t 10 -d /dev/null " + base + "/data");
  EXPECT_NE(ngpk.find("proto=HTTP/2.0 path=/data"), std::string::npos) << ngpk;
  // A preface whose second part is wrong closes the connection without an answer.
  int fd = http::testing::Dial(std::stoi(s.port));
  http::testing::SendAll(fd, "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n");
  EXPECT_EQ(http::testing::ReadAll(fd), "");
  ::close(fd);
  // Taken-over connections are reported hijacked, then closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard lock(s.mu);
  auto count = [&](const char* st) { return std::count(s.states.begin(), s.states.end(), st); };
  EXPECT_GE(count("hijacked"), 5);
  EXPECT_EQ(count("closed"), count("new"));
}

// The settings of an upgrade are the client's own (a small table for the answers it decodes):
// the request they came with must not change the table the client's encoder fills for the
// streams after it, or those streams' fields would come out wrong.
TEST(H2CIntegration, UpgradeSettingsLeaveTheRequestTableAlone) {
  H2CServer s;
  std::string base = "http://127.0.0.1:" + s.port;
  std::string ng = Shell("nghttp -t 10 -u --header-table-size=0 -H 'x-token: abcdefgh' " + base +
                         "/one " + base + "/two " + base + "/three " + base + "/four");
  for (const char* path : {"/one", "/two", "/three", "/four"}) {
    EXPECT_NE(ng.find(std::string("proto=HTTP/2.0 path=") + path + " body="), std::string::npos)
        << path << "\n"
        << ng;
  }
}

TEST(H2CIntegration, DebugLinesReachTheLog) {
  ASSERT_TRUE(kVerbose);
  auto& logs = test::tlsfixture::LogCapture::Start();
  H2CServer s;
  EXPECT_EQ(Shell("curl -sS -m 10 --http2-prior-knowledge http://127.0.0.1:" + s.port + "/a"),
            "proto=HTTP/2.0 path=/a body=");
  int fd = http::testing::Dial(std::stoi(s.port));
  http::testing::SendAll(fd, "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n");
  EXPECT_EQ(http::testing::ReadAll(fd), "");
  ::close(fd);
  EXPECT_TRUE(DebugEnabled());
  EXPECT_TRUE(logs.Has("debug: Attempting h2c with prior knowledge."));
  // The server closes the connection, then logs.
  const std::string preface =
      "info: Missing the request body portion of the client preface. Wanted: "
      "[83 77 13 10 13 10] Got: [88 88 13 10 13 10]";
  for (int i = 0; i < 200 && !logs.Has(preface); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(logs.Has(preface));
}

TEST(H2CIntegration, StreamsAreReleasedWithTheirBodies) {
  H2CServer s;
  std::string out =
      Shell("curl -sS -m 10 --http2-prior-knowledge -d hello http://127.0.0.1:" + s.port + "/post");
  EXPECT_EQ(out, "proto=HTTP/2.0 path=/post body=hello");
  auto live = [&] {
    std::lock_guard lock(s.mu);
    return std::count_if(s.bodies.begin(), s.bodies.end(),
                         [](const auto& b) { return !b.expired(); });
  };
  for (int i = 0; i < 300 && live() > 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(live(), 0);
  std::lock_guard lock(s.mu);
  EXPECT_EQ(s.bodies.size(), 1u);
}

// Bodies of several windows both ways, the client's windows small, and heads longer than a
// frame both ways (CONTINUATION frames), with real clients.
TEST(H2CIntegration, LargeBodiesSmallWindowsAndLongHeads) {
  H2CServer s;
  const std::string base = "http://127.0.0.1:" + s.port;
  char dir[] = "/tmp/h2c-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/body";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 8; i++) {
      std::fwrite(chunk.data(), 1, chunk.size(), f);
    }
    std::fclose(f);
  }
  const size_t prefix = std::string("proto=HTTP/2.0 path=/up body=").size();
  EXPECT_EQ(Shell("curl -sS -m 30 --http2-prior-knowledge --data-binary @" + file +
                  " -o /dev/null -w '%{size_upload} %{size_download}' " + base + "/up"),
            std::to_string(8 << 20) + " " + std::to_string(prefix + (8 << 20)));
  // Windows of 64 KiB on the client's side: the answer goes as the client opens them.
  std::string small = Shell("nghttp -t 30 -n -s -w 16 -W 16 -d " + file + " " + base + "/up");
  EXPECT_NE(small.find("200"), std::string::npos) << small;
  EXPECT_EQ(small.find("rror"), std::string::npos) << small;
  const std::string big(20000, 'b');
  std::string head =
      Shell("nghttp -t 10 -v --continuation -H 'x-big: " + big + "' " + base + "/head");
  EXPECT_NE(head.find("proto=HTTP/2.0 path=/head body="), std::string::npos)
      << head.substr(0, 2000);
  // (20 kB of head in frames of at most 16 KiB: HEADERS and a CONTINUATION frame)
  EXPECT_NE(head.find("x-big-echo: " + big), std::string::npos);
  std::remove(file.c_str());
  ::rmdir(dir);
}

TEST(H2CIntegration, H2LoadManyStreams) {
  H2CServer s;
  std::string out = Shell("h2load -n 2000 -c 4 -m 16 http://127.0.0.1:" + s.port + "/load");
  EXPECT_NE(out.find("2000 succeeded, 0 failed"), std::string::npos) << out;
}

}  // namespace
}  // namespace korvane::h2c
