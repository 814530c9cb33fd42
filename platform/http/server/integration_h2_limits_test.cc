// HTTP/2 clients that no library would be: a few frames written by hand over a plain TCP socket
// (cleartext, prior knowledge) against the server's abuse limits (concurrent streams, rapid
// reset, provoked resets, SETTINGS and PING floods), against answers and bodies that do not match
// their declared length, with heads cut into several frames, with answers sent from the bytes their
// handlers wrote, and with the stream objects a connection uses again.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/core/native.h"
#include "platform/http/server/h2_frames_test_util.h"
#include "platform/http/server/server_test_util.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using testing::Dial;
using testing::SendAll;
using testing::Sleep;
using testing::TestServer;
using namespace testing::h2;

// Our server, handing connections that open with the HTTP/2 preface to its HTTP/2 side.
class H2CServer {
 public:
  explicit H2CServer(HandlerPtr inner, std::function<void(Server&)> configure = {})
      : inner_(std::move(inner)),
        ts_(HandlerFunc::New([this](ResponseWriter& w, Request& r) -> Task<void> {
              if (r.Method() != "PRI" || w.AsHijacker() == nullptr) {
                co_await Error(w, "HTTP/2 only", 400);
                co_return;
              }
              auto h = co_await w.AsHijacker()->Hijack();
              if (!h) {
                co_return;
              }
              if (ServerSocket* sock = NativeServerSocket(*h->Conn); sock && sendBuffer_ > 0) {
                int size = sendBuffer_;
                ::setsockopt(sock->native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
              }
              // The HTTP/1.1 side took the preface's first line for a request head.
              std::string preread = std::string(kClientMagic.substr(0, 18)) + h->Buffered;
              base::Context ctx = r.Context();
              HandlerPtr inner = inner_;
              serving_++;
              (void)co_await ts_.server.ServeHTTP2(*h->Conn, std::move(preread), inner, ctx);
              h->Conn->Close();
              serving_--;
            }),
            std::move(configure)) {}
  // A taken-over connection is not the server's to end: it ends when its client goes, and the
  // server's workers stop only after that (stopped first, they would leave its streams parked).
  ~H2CServer() {
    for (int i = 0; i < 1000 && serving_.load() > 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(serving_.load(), 0) << "an HTTP/2 connection outlived its client";
  }
  int port() const { return ts_.port; }
  // The socket send buffer of the connections accepted from now on (a server that writes
  // faster than its socket takes).
  void SetSendBuffer(int bytes) { sendBuffer_ = bytes; }

 private:
  HandlerPtr inner_;
  std::atomic<int> sendBuffer_{0};
  std::atomic<int> serving_{0};
  TestServer ts_;
};

// Handlers that hold their stream open until released (or reset), counting how many run.
struct Gate {
  std::atomic<int> started{0};
  std::atomic<int> running{0};
  std::atomic<int> maxRunning{0};
  std::atomic<bool> open{false};
  HandlerPtr Handler() {
    return HandlerFunc::New([this](ResponseWriter& w, Request& r) -> Task<void> {
      started++;
      int now = ++running;
      int seen = maxRunning.load();
      while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
      }
      while (!open && !r.Context().Ended()) {
        co_await Sleep(5ms);
      }
      running--;
      (void)co_await w.Write("ok");
    });
  }
};

TEST(H2Limits, StreamsBeyondTheConcurrencyLimitAreRefused) {
  Gate gate;
  H2CServer srv(gate.Handler(), [](Server& s) { s.HTTP2.MaxConcurrentStreams = 4; });
  RawClient c(srv.port());
  c.Start();
  std::string burst;
  for (uint32_t id = 1; id <= 19; id += 2) {  // 10 streams
    burst += RequestFrame(id, "GET", "/", true);
  }
  c.Send(burst);
  // The refusals come while the first four are held.
  std::vector<Received> frames;
  size_t refused = 0;
  std::optional<uint32_t> goaway;
  while (refused < 6 && !goaway) {
    auto f = c.Next();
    if (!f) {
      break;
    }
    refused += f->type == kRstStream && ReadU32(f->payload) == kRefusedStream;
    if (f->type == kGoAway) {
      goaway = ReadU32(f->payload.substr(4, 4));
    }
    frames.push_back(std::move(*f));
  }
  EXPECT_LE(gate.maxRunning.load(), 4);
  EXPECT_LE(gate.started.load(), 4);
  if (goaway) {
    EXPECT_EQ(*goaway, kProtocolError);
  } else {
    EXPECT_EQ(refused, 6u);
    // Once the held streams end, the connection serves new ones.
    gate.open = true;
    c.Send(RequestFrame(21, "GET", "/", true));
    bool answered = false;
    while (auto f = c.Next()) {
      if (f->stream == 21 && f->type == kData && (f->flags & kEndStream)) {
        answered = f->payload == "ok";
        break;
      }
    }
    EXPECT_TRUE(answered);
  }
  gate.open = true;
}

TEST(H2Limits, FloodsEndTheConnectionWithEnhanceYourCalm) {
  struct Case {
    std::string_view name;
    std::function<std::string(uint32_t i)> frames;  // what the client repeats
    uint8_t answerType;                             // what the server answers each with
  };
  const Case cases[] = {
      {"rapid reset",
       [](uint32_t i) {
         uint32_t id = 2 * i + 1;
         return RequestFrame(id, "GET", "/", true) + Frame(kRstStream, 0, id, U32(kCancel));
       },
       kHeaders},
      {"settings", [](uint32_t) { return Frame(kSettings, 0, 0); }, kSettings},
      {"ping", [](uint32_t i) { return Frame(kPing, 0, 0, U32(i) + U32(i)); }, kPing},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Gate gate;
    H2CServer srv(gate.Handler(), [](Server& s) {
      s.HTTP2.ResetBurst = 5;
      s.HTTP2.ResetsPerSecond = 1;
      s.HTTP2.ControlFrameBurst = 5;
      s.HTTP2.ControlFramesPerSecond = 1;
    });
    RawClient c(srv.port());
    c.Start();
    std::string flood;
    for (uint32_t i = 0; i < 200; i++) {
      flood += tc.frames(i);
    }
    c.Send(flood);
    auto frames = c.Drain();  // ends when the server closes
    EXPECT_EQ(GoAwayCode(frames), std::optional<uint32_t>(kEnhanceYourCalm));
    // The server stopped at the limit: a handful of answers (and handlers), not 200.
    EXPECT_LE(Count(frames, tc.answerType, tc.answerType == kHeaders ? 0 : kAck), 10u);
    EXPECT_LE(gate.started.load(), 10);
    gate.open = true;
  }
}

// Resets the server sends for a client's own stream errors cancel a handler each: a client that
// provokes them on purpose is cut off at the default limit, a few dozen, not after thousands.
TEST(H2Limits, ClientThatProvokesResetsIsCutOffAtTheLimit) {
  constexpr uint8_t kWindowUpdate = 8;
  const uint32_t limit = HTTP2Options().ProvokedResetBurst;
  struct Case {
    std::string_view name;
    std::function<std::string(uint32_t id)> frames;
  };
  const Case cases[] = {
      {"WINDOW_UPDATE 0 on an open stream",
       [](uint32_t id) {
         return RequestFrame(id, "POST", "/", false) + Frame(kWindowUpdate, 0, id, U32(0));
       }},
      {"DATA on a stream the client ended",
       [](uint32_t id) { return RequestFrame(id, "GET", "/", true) + Frame(kData, 0, id, "x"); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Gate gate;
    H2CServer srv(gate.Handler());
    RawClient c(srv.port());
    c.Start();
    std::string attack;
    for (uint32_t i = 0; i < 500; i++) {
      attack += tc.frames(2 * i + 1);
    }
    c.Send(attack);
    auto frames = c.Drain();  // ends when the server closes
    EXPECT_EQ(GoAwayCode(frames), std::optional<uint32_t>(kEnhanceYourCalm));
    EXPECT_LE(Count(frames, kRstStream), limit + 2);
    EXPECT_LE(gate.started.load(), static_cast<int>(limit) + 2);
    gate.open = true;
  }
}

// Cancelling its own streams is what browsers do all day: under the rapid-reset limit none of
// it counts against the client, and the connection serves on.
TEST(H2Limits, ClientCancellingItsOwnStreamsIsServedOn) {
  H2CServer srv(HandlerFunc::New(
      [](ResponseWriter& w, Request&) -> Task<void> { (void)co_await w.Write("ok"); }));
  RawClient c(srv.port());
  c.Start();
  std::string cancelled;
  const uint32_t n = HTTP2Options().ResetBurst / 2;
  for (uint32_t i = 0; i < n; i++) {
    cancelled +=
        RequestFrame(2 * i + 1, "GET", "/", true) + Frame(kRstStream, 0, 2 * i + 1, U32(kCancel));
  }
  c.Send(cancelled);
  const uint32_t last = 2 * n + 1;
  c.Send(RequestFrame(last, "GET", "/", true));
  std::vector<Received> seen;
  std::string body;
  while (auto f = c.Next()) {
    if (f->stream == last && f->type == kData) {
      body += f->payload;
    }
    const bool end = f->stream == last && (f->flags & kEndStream);
    seen.push_back(std::move(*f));
    if (end || seen.back().type == kGoAway) {
      break;
    }
  }
  EXPECT_EQ(GoAwayCode(seen), std::nullopt);
  EXPECT_EQ(body, "ok");
}

TEST(H2Limits, ClientThatDoesNotReadItsPingAcksIsNotBufferedForWithoutBound) {
  // The rate limit is out of the way: only the bound on queued acknowledgements holds.
  H2CServer srv(HandlerFunc::New([](ResponseWriter& w, Request&) -> Task<void> {
                  (void)co_await w.Write("ok");
                }),
                [](Server& s) {
                  s.HTTP2.ControlFrameBurst = 1u << 30;
                  s.HTTP2.ControlFramesPerSecond = 1u << 30;
                });
  RawClient c(srv.port());
  c.Start();
  timeval tv{1, 0};
  ::setsockopt(c.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string pings;
  for (uint32_t i = 0; i < 4096; i++) {
    pings += Frame(kPing, 0, 0, U32(i) + U32(i));
  }
  // 64 MiB of pings: a server that kept reading would hold their answers in memory.
  constexpr size_t kTotal = size_t(64) << 20;
  size_t sent = 0;
  while (sent < kTotal) {
    ssize_t n = ::send(c.fd(), pings.data(), pings.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      break;
    }
    sent += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < pings.size()) {
      break;  // a partial write: the server has stopped reading
    }
  }
  EXPECT_LT(sent, kTotal) << "the server read every ping of a client that reads nothing";
  // Once the client reads, the connection ends.
  timeval rtv{5, 0};
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &rtv, sizeof rtv);
  char buf[65536];
  auto t0 = std::chrono::steady_clock::now();
  while (testing::Recv(c.fd(), buf, sizeof buf) > 0) {
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// Requests whose answers are heads alone pile up answers while a client reads nothing: the server
// stops reading it instead, and serves on once it reads.
TEST(H2Limits, ClientThatDoesNotReadItsAnswersIsNotBufferedForWithoutBound) {
  H2CServer srv(HandlerFunc::New([](ResponseWriter& w, Request&) -> Task<void> {
    w.WriteHeader(204);
    co_return;
  }));
  RawClient c(srv.port());
  // A receive buffer of fixed size: a kernel that grows it as far as it may (tens of MiB here)
  // would otherwise take every answer itself, and the server would never have to stop.
  const int rcvbuf = 64 << 10;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  c.Start();
  timeval tv{1, 0};
  ::setsockopt(c.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // 2M heads of 40 bytes (80 MiB) and their answers' frames (20 MiB): more than the socket
  // buffers of both directions hold.
  constexpr uint32_t kRequests = 1u << 21;
  uint32_t sent = 0;
  std::string batch;
  while (sent < kRequests) {
    batch.clear();
    for (int i = 0; i < 1000; i++) {
      batch += RequestFrame(2 * (sent + i) + 1, "GET", "/", true);
    }
    ssize_t n = ::send(c.fd(), batch.data(), batch.size(), MSG_NOSIGNAL);
    if (n < static_cast<ssize_t>(batch.size())) {
      break;  // the server has stopped reading
    }
    sent += 1000;
  }
  EXPECT_LT(sent, kRequests) << "the server read every request of a client that reads nothing";
  // Once the client reads, its answers come.
  size_t answers = 0;
  while (auto f = c.Next()) {
    if (f->type == kHeaders && (f->flags & kEndStream) && ++answers == 1000) {
      break;
    }
  }
  EXPECT_EQ(answers, 1000u);
}

TEST(H2Timeouts, WriteTimeoutResetsAStreamTheClientDoesNotRead) {
  std::atomic<bool> failed{false};
  std::atomic<int64_t> doneAfterMs{-1};
  H2CServer srv(HandlerFunc::New([&](ResponseWriter& w, Request&) -> Task<void> {
                  auto t0 = std::chrono::steady_clock::now();
                  const std::string chunk(64 << 10, 'x');
                  for (int i = 0; i < 1024 && !failed; i++) {  // 64 MiB, far past any window
                    auto n = co_await w.Write(chunk);
                    failed = !n;
                  }
                  doneAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - t0)
                                    .count();
                }),
                [](Server& s) { s.WriteTimeout = std::chrono::milliseconds(300); });
  RawClient c(srv.port());
  c.Start();
  // The client never opens its window beyond the first 64 KiB and reads nothing meanwhile.
  c.Send(RequestFrame(1, "GET", "/big", true));
  for (int i = 0; i < 500 && doneAfterMs.load() < 0; i++) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(failed) << "the handler is still writing to a client that reads nothing";
  EXPECT_GE(doneAfterMs.load(), 0);
  EXPECT_LT(doneAfterMs.load(), 4000);
  bool reset = false;
  while (auto f = c.Next()) {
    if (f->stream == 1 && f->type == kRstStream) {
      reset = ReadU32(f->payload) == kInternalError;
      break;
    }
    EXPECT_FALSE(f->stream == 1 && (f->flags & kEndStream)) << "the cut answer ended whole";
  }
  EXPECT_TRUE(reset);
}

// Handlers that each write 1 MiB in chunks of one size to clients that never open their
// flow-control windows: a writer must stop (as a proxy copying from its backend then stops
// reading it) once its stream, or the connection's streams together, hold a few KiB, while
// another connection that reads is served in full.
TEST(H2Backpressure, StalledStreamsStopTheirWritersWhileAReadingClientIsServed) {
  constexpr int kStreams = 16;
  constexpr size_t kAnswer = 1 << 20;
  struct Stalled {
    std::atomic<size_t> accepted[kStreams + 1] = {};
    std::atomic<int> waiting{0};
  };
  for (size_t chunk : {size_t(4) << 10, size_t(32) << 10}) {
    SCOPED_TRACE(chunk);
    Stalled st;
    H2CServer srv(HandlerFunc::New([&](ResponseWriter& w, Request& r) -> Task<void> {
      size_t i = std::min<size_t>(std::atoi(r.URL().Path.c_str() + 1), kStreams);
      const std::string bytes(chunk, 'x');
      for (size_t sent = 0; sent < kAnswer; sent += chunk) {
        st.waiting++;
        auto n = co_await w.Write(bytes);
        st.waiting--;
        if (!n) {
          co_return;
        }
        st.accepted[i] += chunk;
      }
    }));
    RawClient stalled(srv.port());
    stalled.Start();
    std::string burst;
    for (int i = 1; i <= kStreams; i++) {
      burst += RequestFrame(2 * i - 1, "GET", "/" + std::to_string(i), true);
    }
    stalled.Send(burst);
    // Every writer waits in its write: the connection's window (64 KiB) is all the client read.
    for (int i = 0; i < 1000 && st.waiting.load() < kStreams; i++) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(st.waiting.load(), kStreams)
        << "writers still running for a client that reads nothing";
    size_t sum = 0;
    for (int i = 1; i <= kStreams; i++) {
      EXPECT_LE(st.accepted[i].load(), size_t(64 + 64 + 4) << 10) << "stream " << i;
      sum += st.accepted[i];
    }
    EXPECT_LE(sum, (size_t(64 + 256) << 10) + kStreams * (size_t(4) << 10));

    // A client that opens its windows gets the whole answer meanwhile.
    RawClient good(srv.port());
    good.Send(std::string(kClientMagic) +
              Frame(kSettings, 0, 0, std::string("\x00\x04", 2) + U32(1u << 30)) +
              Frame(8, 0, 0, U32((1u << 30) - 65535)) + RequestFrame(1, "GET", "/0", true));
    size_t got = 0;
    bool ended = false;
    while (auto f = good.Next()) {
      if (f->type == kSettings && !(f->flags & kAck)) {
        good.Send(Frame(kSettings, kAck, 0));
      }
      if (f->stream == 1 && f->type == kData) {
        got += f->payload.size();
      }
      if (f->stream == 1 && (f->flags & kEndStream)) {
        ended = true;
        break;
      }
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(got, kAnswer);
  }
}

// The DATA of stream `id` up to its END_STREAM; "<reset>" when the stream is reset first.
std::string ReadAnswer(RawClient& c, uint32_t id) {
  std::string body;
  while (auto f = c.Next()) {
    if (f->stream != id) {
      continue;
    }
    if (f->type == kRstStream) {
      return "<reset>";
    }
    if (f->type == kData) {
      body += f->payload;
    }
    if (f->flags & kEndStream) {
      return body;
    }
  }
  return "<no end>";
}

// A head cut into HEADERS and CONTINUATION frames, sent apart, with the whole head of another
// connection in between: each request gets the fields of its own head, crumbs of cookies joined.
// Answers on one connection, one at a time (the connection idles between them) and side by
// side: no header block starts with a table size update, which decoders without support for it
// refuse, and a decoder reading the blocks in order, as a client must, gets every field.
TEST(H2Answers, HeaderBlocksCarryNoTableSizeUpdateAndDecodeInOrder) {
  H2CServer srv(HandlerFunc::New([](ResponseWriter& w, Request& r) -> Task<void> {
    w.Header().Set("Content-Type", "text/plain");
    w.Header().Set("Cache-Control", "no-store");
    w.Header().Set("X-Request", r.URL().Path);
    (void)co_await w.Write("body of " + r.URL().Path);
  }));
  RawClient c(srv.port());
  c.Start();
  std::vector<std::string> blocks;  // in the order they came
  std::vector<std::string> paths;
  auto readAnswers = [&](size_t n) {
    size_t ended = 0;
    while (ended < n) {
      auto f = c.Next();
      ASSERT_TRUE(f) << "the connection ended";
      ASSERT_NE(f->type, kGoAway);
      if (f->type == kHeaders) {
        ASSERT_TRUE(f->flags & kEndHeaders);
        blocks.push_back(f->payload);
      }
      ended += (f->type == kData || f->type == kHeaders) && (f->flags & kEndStream);
    }
  };
  uint32_t id = 1;
  for (int i = 0; i < 4; i++, id += 2) {
    paths.push_back("/one/" + std::to_string(i));
    c.Send(RequestFrame(id, "GET", paths.back(), true));
    readAnswers(1);
    std::this_thread::sleep_for(20ms);  // idle between answers
  }
  std::string together;
  for (int i = 0; i < 4; i++, id += 2) {
    paths.push_back("/many/" + std::to_string(i));
    together += RequestFrame(id, "GET", paths.back(), true);
  }
  c.Send(together);
  readAnswers(4);
  ASSERT_EQ(blocks.size(), 8u);

  nghttp2_hd_inflater* inflater = nullptr;
  ASSERT_EQ(nghttp2_hd_inflate_new(&inflater), 0);
  std::vector<std::string> requests;
  for (const std::string& block : blocks) {
    ASSERT_FALSE(block.empty());
    // A dynamic table size update is the one representation starting 001 (RFC 7541 §6.3).
    EXPECT_NE(static_cast<uint8_t>(block[0]) & 0xe0, 0x20) << "a block starts with a size update";
    std::map<std::string, std::string> fields;
    const auto* in = reinterpret_cast<const uint8_t*>(block.data());
    size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      const ssize_t used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
      ASSERT_GE(used, 0) << "the decoder refused a block";
      in += used;
      left -= static_cast<size_t>(used);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        fields[std::string(reinterpret_cast<char*>(nv.name), nv.namelen)] =
            std::string(reinterpret_cast<char*>(nv.value), nv.valuelen);
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater);
        break;
      }
    }
    EXPECT_EQ(fields[":status"], "200");
    EXPECT_EQ(fields["content-type"], "text/plain");
    EXPECT_EQ(fields["cache-control"], "no-store");
    EXPECT_EQ(fields["content-length"], std::to_string(8 + fields["x-request"].size()));
    EXPECT_FALSE(fields["date"].empty());
    requests.push_back(fields["x-request"]);
  }
  nghttp2_hd_inflate_del(inflater);
  std::sort(requests.begin(), requests.end());
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(requests, paths);
}

TEST(H2Heads, HeadInContinuationFramesWithAnotherHeadInBetween) {
  H2CServer srv(HandlerFunc::New([](ResponseWriter& w, Request& r) -> Task<void> {
    std::string echo = r.Method() + " " + r.RequestURI() + " " + r.Host() + " " + r.URL().Path;
    for (const Header::Field& f : r.Header.Fields()) {
      echo += "|" + std::string(f.Key) + "=" + std::string(f.Value);
    }
    (void)co_await w.Write(echo);
  }));
  constexpr uint8_t kContinuation = 9;
  const std::string block = Literal(":method", "POST") + Literal(":scheme", "http") +
                            Literal(":authority", "split.test") + Literal(":path", "/cut?q=1") +
                            Literal("x-first", "one") + Literal("cookie", "a=1") +
                            Literal("content-type", "text/plain") + Literal("cookie", "b=2") +
                            Literal("x-last", "two");
  RawClient cut(srv.port());
  RawClient whole(srv.port());
  cut.Start();
  whole.Start();
  // The first cut falls inside the :path field, the second inside a value.
  const size_t first = block.find("/cut") + 2;
  const size_t second = block.find("text/plain") + 4;
  cut.Send(Frame(kHeaders, kEndStream, 1, block.substr(0, first)));
  whole.Send(RequestFrame(1, "GET", "/whole", true, {{"x-other", "three"}}));
  EXPECT_EQ(ReadAnswer(whole, 1), "GET /whole a /whole|X-Other=three");
  cut.Send(Frame(kContinuation, 0, 1, block.substr(first, second - first)));
  cut.Send(Frame(kContinuation, kEndHeaders, 1, block.substr(second)));
  EXPECT_EQ(ReadAnswer(cut, 1),
            "POST /cut?q=1 split.test /cut|X-First=one|Content-Type=text/plain|X-Last=two|"
            "Cookie=a=1; b=2");
  // The next head on the same connection starts afresh.
  cut.Send(RequestFrame(3, "GET", "/again", true, {{"x-first", "four"}}));
  EXPECT_EQ(ReadAnswer(cut, 3), "GET /again a /again|X-First=four");
}

TEST(H2Bodies, AnswerShorterOrLongerThanItsLengthIsNeverComplete) {
  std::atomic<bool> overrunFailed{false};
  H2CServer srv(HandlerFunc::New([&](ResponseWriter& w, Request& r) -> Task<void> {
    w.Header().Set("Content-Length", "10");
    if (r.URL().Path == "/short") {
      (void)co_await w.Write("hello");
      co_return;
    }
    std::string body(20, 'x');
    auto n = co_await w.Write(body);
    overrunFailed = !n;
  }));
  struct Case {
    std::string_view path;
    uint32_t stream;
  };
  for (const Case tc : {Case{"/short", 1}, Case{"/long", 3}}) {
    SCOPED_TRACE(tc.path);
    RawClient c(srv.port());
    c.Start();
    c.Send(RequestFrame(1, "GET", tc.path, true));
    size_t data = 0;
    bool ended = false, reset = false;
    while (auto f = c.Next()) {
      if (f->stream != 1) {
        continue;
      }
      if (f->type == kData) {
        data += f->payload.size();
      }
      ended = ended || ((f->type == kData || f->type == kHeaders) && (f->flags & kEndStream));
      reset = reset || f->type == kRstStream;
      if (ended || reset) {
        break;
      }
    }
    EXPECT_TRUE(reset) << "the stream was not reset";
    EXPECT_FALSE(ended) << "an answer of " << data << " bytes ended as if it had its 10";
    EXPECT_LE(data, 10u);
  }
  EXPECT_TRUE(overrunFailed) << "writing past Content-Length succeeded";
}

// The handler's buffer is refilled with other bytes as soon as each write returns, and the
// stream's own buffer grows while frames taken from it are still being written: the DATA frames
// go out from those bytes where they lie, so a write that returned early or a buffer that moved
// under a frame would show as wrong bytes. Small socket buffers at both ends keep the server's
// writes waiting for the client.
TEST(H2Bodies, AnswerBytesStayPutUntilWritten) {
  constexpr size_t kTotal = 6 << 20;
  auto expected = [](size_t p) { return static_cast<char>((p * 131 + p / 7919) & 0xff); };
  H2CServer srv(HandlerFunc::New([&](ResponseWriter& w, Request&) -> Task<void> {
    // Small writes are buffered by the stream (a run of them past what it keeps waits for its
    // frames to be taken, then adds to the buffer while they are written: after a large write
    // that filled the sockets, so that they are still to be written), large ones are sent from
    // the handler's bytes.
    static constexpr size_t kSizes[] = {100000, 9000, 9000, 9000,  9000,  9000,  9000,
                                        9000,   9000, 9000, 9000,  100,   20000, 3000,
                                        70000,  1,    7000, 16384, 40000, 7};
    std::string buf;
    size_t pos = 0;
    for (size_t i = 0; pos < kTotal; i++) {
      const size_t n = std::min(kSizes[i % std::size(kSizes)], kTotal - pos);
      buf.resize(n);
      for (size_t j = 0; j < n; j++) {
        buf[j] = expected(pos + j);
      }
      if (!co_await w.Write(buf)) {
        co_return;
      }
      pos += n;
      std::fill(buf.begin(), buf.end(), '\xee');
    }
  }));
  srv.SetSendBuffer(4 << 10);
  RawClient c(srv.port());
  c.Start();
  const int small = 16 << 10;
  ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  // Windows large enough for the whole answer: only the socket holds the server back.
  c.Send(Frame(kSettings, 0, 0, std::string("\x00\x04", 2) + U32(0x7fffffff)) +
         Frame(8, 0, 0, U32(0x7fffffff - 65535)));
  c.Send(RequestFrame(1, "GET", "/", true));
  size_t got = 0;
  size_t firstWrong = std::string::npos;
  bool ended = false;
  while (auto f = c.Next()) {
    if (f->stream != 1 || f->type != kData) {
      continue;
    }
    for (size_t j = 0; j < f->payload.size() && firstWrong == std::string::npos; j++) {
      if (f->payload[j] != expected(got + j)) {
        firstWrong = got + j;
      }
    }
    got += f->payload.size();
    if (f->flags & kEndStream) {
      ended = true;
      break;
    }
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, kTotal);
  EXPECT_EQ(firstWrong, std::string::npos) << "the first wrong byte";
}

// A client that stops reading and then resets its stream leaves the handler waiting for its
// bytes in a socket write that does not end: past the connection's time-out the connection
// closes and the handler's write fails.
TEST(H2Bodies, HandlerOfAResetStreamIsNotHeldByAWriteThatDoesNotEnd) {
  std::atomic<int> result{0};  // 1: the write failed, 2: it succeeded
  H2CServer srv(HandlerFunc::New([&](ResponseWriter& w, Request&) -> Task<void> {
                  std::string body(1 << 20, 'x');
                  auto n = co_await w.Write(body);
                  result = n ? 2 : 1;
                }),
                [](Server& s) { s.IdleTimeout = 200ms; });
  srv.SetSendBuffer(4 << 10);
  RawClient c(srv.port());
  c.Start();
  const int small = 16 << 10;
  ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  c.Send(Frame(kSettings, 0, 0, std::string("\x00\x04", 2) + U32(0x7fffffff)) +
         Frame(8, 0, 0, U32(0x7fffffff - 65535)));
  c.Send(RequestFrame(1, "GET", "/", true));
  // The answer has begun; the client reads no more of it and resets the stream.
  while (auto f = c.Next()) {
    if (f->stream == 1 && f->type == kData) {
      break;
    }
  }
  c.Send(Frame(kRstStream, 0, 1, U32(kCancel)));
  for (int i = 0; i < 1000 && result == 0; i++) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(result, 1) << "0: the handler is still waiting";
}

TEST(H2Bodies, RequestBodyShorterOrLongerThanItsLengthFailsTheRead) {
  std::mutex mu;
  std::vector<std::string> results;
  H2CServer srv(HandlerFunc::New([&](ResponseWriter& w, Request& r) -> Task<void> {
    auto body = co_await ReadAll(*r.Body);
    {
      std::lock_guard lock(mu);
      results.push_back(body ? "body:" + *body : "error:" + body.error().Message());
    }
    (void)co_await w.Write("done");
  }));
  struct Case {
    std::string_view name;
    std::string_view length;
    std::string_view data;
  };
  const Case cases[] = {{"short", "10", "hello"}, {"long", "3", "abcdef"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(srv.port());
    c.Start();
    c.Send(RequestFrame(1, "POST", "/", false, {{"content-length", std::string(tc.length)}}) +
           Frame(kData, kEndStream, 1, tc.data));
    bool reset = false;
    while (auto f = c.Next()) {
      if (f->stream == 1 && f->type == kRstStream) {
        reset = true;
        break;
      }
      if (f->stream == 1 && (f->flags & kEndStream)) {
        break;
      }
    }
    EXPECT_TRUE(reset);
  }
  for (int i = 0; i < 200; i++) {
    {
      std::lock_guard lock(mu);
      if (results.size() == std::size(cases)) {
        break;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(mu);
  for (const auto& res : results) {
    EXPECT_TRUE(res.starts_with("error:")) << res;
  }
}

// A connection with streams side by side serves its next streams with the objects of the last
// ones: what a handler kept of its request (its context, its body) must not reach those.
TEST(H2Streams, WhatAHandlerKeptOfItsRequestDoesNotReachTheNextOnes) {
  std::mutex mu;
  base::Context keptCtx;
  BodyPtr keptBody;
  std::vector<std::string> reads;
  H2CServer srv(HandlerFunc::New([&](ResponseWriter& w, Request& r) -> Task<void> {
    if (r.URL().Path == "/keep") {
      std::lock_guard lock(mu);
      keptCtx = r.Context();
      keptBody = r.Body;
    } else if (r.URL().Path == "/next") {
      BodyPtr kept;
      {
        std::lock_guard lock(mu);
        kept = keptBody;
      }
      if (kept) {
        auto got = co_await ReadAll(*kept);
        std::lock_guard lock(mu);
        reads.push_back(got ? "read:" + *got : "error");
      }
      auto own = co_await ReadAll(*r.Body);
      std::lock_guard lock(mu);
      reads.push_back(own ? "own:" + *own : "own error");
    }
    (void)co_await w.Write("done");
  }));
  RawClient c(srv.port());
  c.Start();
  c.Send(RequestFrame(1, "POST", "/keep", false) + RequestFrame(3, "GET", "/other", true) +
         Frame(kData, kEndStream, 1, "abc"));
  EXPECT_EQ(ReadAnswer(c, 1), "done");
  EXPECT_EQ(ReadAnswer(c, 3), "done");
  // Two at a time: both objects of the first streams serve again.
  for (uint32_t id = 5; id <= 13; id += 4) {
    c.Send(RequestFrame(id, "POST", "/next", false) + RequestFrame(id + 2, "POST", "/next", false) +
           Frame(kData, kEndStream, id, "zzz") + Frame(kData, kEndStream, id + 2, "zzz"));
    EXPECT_EQ(ReadAnswer(c, id), "done");
    EXPECT_EQ(ReadAnswer(c, id + 2), "done");
  }
  base::Context ctx;
  {
    std::lock_guard lock(mu);
    ctx = keptCtx;
  }
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(2))) << "a kept context lives on with the stream";
  std::lock_guard lock(mu);
  for (const std::string& r : reads) {
    EXPECT_NE(r, "read:zzz") << "an earlier request's body read a later one's";
  }
  EXPECT_EQ(std::count(reads.begin(), reads.end(), "own:zzz"), 6);
  keptBody.reset();
}

}  // namespace
}  // namespace http
