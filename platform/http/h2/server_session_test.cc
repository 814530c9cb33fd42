// The server connection's state machine fed with client frames built here: the preface and
// SETTINGS, the connection and stream errors RFC 9113 asks for, flow control both ways, the
// abuse limits, answers cut into frames, and the same conversation fed whole or a byte at a time.
#include "platform/http/h2/server_session.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace http::h2 {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Most significant byte first, the order in which HTTP/2 writes its numbers: U32(16384) gives the
// bytes 00 00 40 00. The cast to char keeps the low eight bits of each shift, and the braced list
// makes a string of exactly four characters, zero bytes included.
std::string U32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// Puts the payload behind a header whose length is the payload's own size and checks nothing else,
// so the tests can build frames that break the protocol. A payload with a zero byte in it must
// come as a std::string of known length, since a plain literal would be cut at the zero.
std::string Frame(FrameType type, uint8_t fl, uint32_t stream, std::string_view payload = {}) {
  char h[kFrameHeaderSize];
  PutFrameHeader(h, static_cast<uint32_t>(payload.size()), type, fl, stream);
  return std::string(h, sizeof h) + std::string(payload);
}

// An entry is six bytes, a two-byte id and a four-byte value, kept in the order given and with
// duplicates. With no entries it is an empty SETTINGS frame, which still asks for an
// acknowledgement because the ACK flag is not set.
std::string Settings(std::vector<std::pair<SettingId, uint32_t>> s = {}) {
  std::string p;
  for (auto [id, v] : s) {
    p += static_cast<char>(static_cast<uint16_t>(id) >> 8);
    p += static_cast<char>(static_cast<uint16_t>(id));
    p += U32(v);
  }
  return Frame(FrameType::kSettings, 0, 0, p);
}

// A header block of literals that are never indexed (the client side needs no table).
std::string Block(const Fields& fields) {
  // A new encoder for each block: no table state passes from one call to the next, so a block can
  // be cut, repeated or sent on another connection.
  OutBuffer out;
  hpack::Encoder e(0);
  for (const auto& [n, v] : fields) {
    e.Field(out, n, v, 0, hpack::Encoder::Indexing::kNotIndexed);
  }
  // (the encoder owes a size update to 0 first: a table of 4096 is the client's to use)
  return std::string(out.view());
}

// The smallest whole request the tests use. Cases append fields to it, and these then follow the
// pseudo-header fields, as the protocol wants of regular fields.
const Fields kGet = {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "a"}};

// One HEADERS frame that holds its whole block, hence END_HEADERS. Sent a second time on an open
// stream, the same frame is its trailers.
std::string Headers(uint32_t stream, const Fields& fields, bool end, uint8_t extra = 0) {
  return Frame(FrameType::kHeaders, flags::kEndHeaders | (end ? flags::kEndStream : 0) | extra,
               stream, Block(fields));
}

std::string Data(uint32_t stream, std::string_view bytes, bool end) {
  return Frame(FrameType::kData, end ? flags::kEndStream : 0, stream, bytes);
}

struct Sent {
  FrameType type;
  uint8_t flags;
  uint32_t stream;
  std::string payload;
  // A GOAWAY payload starts with the four bytes of the last stream id, so its code is read at
  // offset 4; in RST_STREAM the code comes first. The payload's length is not checked, so call
  // this on those two types alone.
  uint32_t Code() const {  // of RST_STREAM and GOAWAY
    const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
    return ReadU32(type == FrameType::kGoAway ? p + 4 : p);
  }
};

// Derives from Stream, so the object the session drives is also the record of its events.
// Recorder's casts from Stream& down to TestStream& hold because OnStreamOpen hands out no other
// type.
struct TestStream : Stream {
  std::vector<std::pair<FieldKind, std::pair<std::string, std::string>>> fields;
  std::string body;
  bool head = false, endStream = false, tooLarge = false, ended = false, closed = false;
  ErrorCode code = ErrorCode::kNoError;
};

class Recorder final : public ServerEvents {
 public:
  // A deque, because the session keeps pointers to the streams: emplace_back on it leaves the
  // elements already there in place, where a vector could move them. Closed streams stay too, so a
  // test can look at one after its end.
  std::deque<TestStream> streams;
  bool refuse = false;
  int windows = 0;
  // Null when the session opened no stream with this id, which tests use as proof that a head was
  // refused or dropped.
  TestStream* Of(uint32_t id) {
    for (TestStream& s : streams) {
      if (s.StreamId() == id) {
        return &s;
      }
    }
    return nullptr;
  }
  Stream* OnStreamOpen(uint32_t) override {
    if (refuse) {
      return nullptr;
    }
    return &streams.emplace_back();
  }
  void OnField(Stream& s, FieldKind kind, const hpack::Field& f, bool) override {
    // Name and value are copied into strings, so the record does not depend on the field's storage
    // once the call is over.
    static_cast<TestStream&>(s).fields.push_back(
        {kind, {std::string(f.name), std::string(f.value)}});
  }
  void OnHead(Stream& s, bool endStream, bool tooLarge) override {
    auto& t = static_cast<TestStream&>(s);
    t.head = true;
    t.endStream = endStream;
    t.tooLarge = tooLarge;
  }
  void OnData(Stream& s, std::string_view data) override {
    static_cast<TestStream&>(s).body += data;
  }
  void OnEndStream(Stream& s) override { static_cast<TestStream&>(s).ended = true; }
  void OnStreamClose(Stream& s, ErrorCode code) override {
    auto& t = static_cast<TestStream&>(s);
    // The close event may come once per stream. The object is only marked here, not removed, since
    // the owner must not destroy it during the call.
    EXPECT_FALSE(t.closed) << "closed twice";
    t.closed = true;
    t.code = code;
  }
  // Counts the calls for a stream and those for the connection alike; tests compare the count
  // before and after a frame.
  void OnSendWindow(Stream*) override { windows++; }
};

// The session holds references to the options and the event receiver, so both are declared before
// it: they exist when it is made and outlive it when the members are destroyed in reverse order.
struct Conn {
  ServerOptions opts;
  Recorder ev;
  std::optional<ServerSession> s;
  explicit Conn(ServerOptions o = {}) : opts(o) {
    s.emplace(opts, ev);
    s->Start();
  }
  // False means that the connection has ended; an error on a single stream still gives true.
  bool Send(std::string_view bytes) { return s->Receive(bytes.data(), bytes.size()); }
  // The client's preface and SETTINGS, and what the server sent so far dropped.
  void Handshake() {
    // The client's acknowledgement of the server's SETTINGS is not sent here. Tests that need the
    // server's own limits in force, such as its initial window, send that acknowledgement
    // themselves.
    Send(std::string(kClientPreface) + Settings());
    Out();
  }
  // Plays the owner that writes the output: parses the queued frames, empties the buffer and
  // restarts the count of queued control frames. A second call therefore returns just what was
  // queued since the first.
  std::vector<Sent> Out() {
    std::vector<Sent> out;
    std::string_view b = s->Output().view();
    while (b.size() >= kFrameHeaderSize) {
      FrameHeader h = ParseFrameHeader(reinterpret_cast<const uint8_t*>(b.data()));
      // The payload is copied because the buffer is cleared below. substr stops at the end of the
      // view when the header announces more bytes than are there.
      out.push_back({h.type, h.flags, h.stream, std::string(b.substr(kFrameHeaderSize, h.length))});
      // (DATA headers whose bytes a test did not add take what is left)
      b.remove_prefix(std::min(b.size(), kFrameHeaderSize + h.length));
    }
    // One to eight bytes left over would be a piece of a frame header, which the session should
    // not have queued.
    EXPECT_TRUE(b.empty());
    s->Output().Clear();
    s->OutputTaken();
    return out;
  }
  // Takes the whole output through Out(), so the frames around the GOAWAY are gone afterwards.
  // Gives the code of the first GOAWAY, or nothing when none was sent.
  std::optional<uint32_t> GoAway() {
    for (const Sent& f : Out()) {
      if (f.type == FrameType::kGoAway) {
        return f.Code();
      }
    }
    return std::nullopt;
  }
};

size_t Count(const std::vector<Sent>& frames, FrameType type) {
  size_t n = 0;
  for (const Sent& f : frames) {
    n += f.type == type;
  }
  return n;
}

TEST(ServerSession, PrefaceSettingsAndPing) {
  ServerOptions o;
  o.maxConcurrentStreams = 7;
  o.initialWindowSize = 1 << 20;
  o.connectionWindowSize = 4 << 20;
  Conn c(o);
  auto start = c.Out();
  ASSERT_EQ(start.size(), 2u);
  EXPECT_EQ(start[0].type, FrameType::kSettings);
  // Four settings of six bytes each.
  EXPECT_EQ(start[0].payload.size(), 24u);
  // The length 2 is needed because the literal starts with a zero byte. Id 3 is
  // MAX_CONCURRENT_STREAMS, followed by the 7 set above.
  EXPECT_EQ(start[0].payload.substr(0, 6), std::string("\x00\x03", 2) + U32(7));
  EXPECT_EQ(start[1].type, FrameType::kWindowUpdate);
  // A connection's window starts at 65535 and SETTINGS cannot change it, so the rest is given with
  // WINDOW_UPDATE: 4194304 - 65535 = 4128769.
  EXPECT_EQ(start[1].payload, U32((4 << 20) - 65535));

  // The preface may come in pieces.
  const std::string preface = std::string(kClientPreface) + Settings();
  // The cut after five bytes falls inside the client's preface, so the session must remember how
  // much has matched between calls.
  EXPECT_TRUE(c.Send(preface.substr(0, 5)));
  EXPECT_TRUE(c.Send(preface.substr(5)));
  auto acks = c.Out();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].type, FrameType::kSettings);
  EXPECT_EQ(acks[0].flags, flags::kAck);

  // The first PING must be answered with its own eight bytes. The second is itself an
  // acknowledgement, and answering it could keep two peers going without end.
  c.Send(Frame(FrameType::kPing, 0, 0, "12345678") +
         Frame(FrameType::kPing, flags::kAck, 0, "abcdefgh"));
  auto pings = c.Out();
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].flags, flags::kAck);
  EXPECT_EQ(pings[0].payload, "12345678");

  Conn bad;
  // These 18 bytes are fewer than the preface's 24, so the session has to fail at the first byte
  // that differs and not wait for a full preface. Silent() then tells the owner that there is no
  // GOAWAY to write.
  EXPECT_FALSE(bad.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(bad.s->Silent());
}

TEST(ServerSession, ConnectionErrors) {
  struct Case {
    std::string_view name;
    std::string frames;
    // kNoError marks the one case in the table where the connection must go on; the loop handles
    // it apart.
    ErrorCode code;
  };
  // Opens stream 1 and leaves the client's side open, for the cases that go wrong only on an open
  // stream.
  const std::string open = Headers(1, kGet, false);
  // Several cases sit just past a limit. 16385 bytes are one more than the default frame size, and
  // since stream 1 is idle there, the size must be checked before the stream. Four DATA frames of
  // 16384 make 65536, one more than the connection's window. The WINDOW_UPDATE of 0x7fffffff is a
  // legal increment, but added to the initial 65535 it passes 2^31-1. In the padding case the
  // length byte says 5 and two bytes follow.
  const Case cases[] = {
      {"DATA on stream 0", Data(0, "x", false), ErrorCode::kProtocolError},
      {"HEADERS on stream 0", Headers(0, kGet, true), ErrorCode::kProtocolError},
      {"a client stream of even id", Headers(2, kGet, true), ErrorCode::kProtocolError},
      {"a stream id below the last", Headers(5, kGet, true) + Headers(3, kGet, true),
       ErrorCode::kNoError},
      {"DATA on an idle stream", Data(9, "x", false), ErrorCode::kProtocolError},
      {"RST_STREAM on an idle stream", Frame(FrameType::kRstStream, 0, 9, U32(8)),
       ErrorCode::kProtocolError},
      {"WINDOW_UPDATE on an idle stream", Frame(FrameType::kWindowUpdate, 0, 9, U32(1)),
       ErrorCode::kProtocolError},
      {"a PING of 7 bytes", Frame(FrameType::kPing, 0, 0, "1234567"), ErrorCode::kFrameSizeError},
      {"a PING on a stream", Frame(FrameType::kPing, 0, 1, "12345678"), ErrorCode::kProtocolError},
      {"SETTINGS of 5 bytes", Frame(FrameType::kSettings, 0, 0, "12345"),
       ErrorCode::kFrameSizeError},
      {"a SETTINGS ack with a payload", Frame(FrameType::kSettings, flags::kAck, 0, "123456"),
       ErrorCode::kFrameSizeError},
      {"ENABLE_PUSH 2", Settings({{SettingId::kEnablePush, 2}}), ErrorCode::kProtocolError},
      {"a window past 2^31-1", Settings({{SettingId::kInitialWindowSize, 0x80000000}}),
       ErrorCode::kFlowControlError},
      {"MAX_FRAME_SIZE below 16384", Settings({{SettingId::kMaxFrameSize, 16383}}),
       ErrorCode::kProtocolError},
      {"a connection WINDOW_UPDATE of 0", Frame(FrameType::kWindowUpdate, 0, 0, U32(0)),
       ErrorCode::kProtocolError},
      {"the connection's send window past 2^31-1",
       Frame(FrameType::kWindowUpdate, 0, 0, U32(0x7fffffff)), ErrorCode::kFlowControlError},
      {"a frame larger than MAX_FRAME_SIZE", Data(1, std::string(16385, 'x'), false),
       ErrorCode::kFrameSizeError},
      {"CONTINUATION without HEADERS", Frame(FrameType::kContinuation, flags::kEndHeaders, 1, ""),
       ErrorCode::kProtocolError},
      {"a frame inside a header block",
       Frame(FrameType::kHeaders, 0, 1, Block(kGet)) + Frame(FrameType::kPing, 0, 0, "12345678"),
       ErrorCode::kProtocolError},
      {"CONTINUATION of another stream",
       Frame(FrameType::kHeaders, 0, 1, Block(kGet)) +
           Frame(FrameType::kContinuation, flags::kEndHeaders, 3, ""),
       ErrorCode::kProtocolError},
      {"PUSH_PROMISE", Frame(FrameType::kPushPromise, flags::kEndHeaders, 1, U32(2)),
       ErrorCode::kProtocolError},
      {"a block that is not HPACK", Frame(FrameType::kHeaders, flags::kEndHeaders, 1, "\x80"),
       ErrorCode::kCompressionError},
      {"a block that ends inside a field",
       Frame(FrameType::kHeaders, flags::kEndHeaders, 1, Block(kGet).substr(0, 5)),
       ErrorCode::kCompressionError},
      {"padding longer than the frame",
       open + Frame(FrameType::kData, flags::kPadded, 1, std::string("\x05xx", 3)),
       ErrorCode::kProtocolError},
      {"DATA past the connection's window",
       open + Data(1, std::string(16384, 'x'), false) + Data(1, std::string(16384, 'x'), false) +
           Data(1, std::string(16384, 'x'), false) + Data(1, std::string(16384, 'x'), false),
       ErrorCode::kFlowControlError},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerOptions o;
    // 65535 is the window a connection starts with, so the DATA case needs just four frames to
    // pass it. The streams' window is set far larger, to leave the connection's as the limit under
    // test.
    o.connectionWindowSize = 65535;
    o.initialWindowSize = 1 << 20;
    Conn c(o);
    c.Handshake();
    if (tc.code == ErrorCode::kNoError) {
      // A stream id below the last one names a closed stream: its head is dropped, and the
      // connection goes on.
      EXPECT_TRUE(c.Send(tc.frames));
      // Stream 5 alone reached the owner; the later head on stream 3 caused no open event.
      EXPECT_EQ(c.ev.streams.size(), 1u);
      continue;
    }
    EXPECT_FALSE(c.Send(tc.frames));
    EXPECT_TRUE(c.s->Finished());
    // This also empties the output, so the check after the next Send sees only what that PING
    // caused, which must be nothing.
    EXPECT_EQ(c.GoAway(), std::optional<uint32_t>(static_cast<uint32_t>(tc.code)));
    // Nothing more is read.
    EXPECT_FALSE(c.Send(Frame(FrameType::kPing, 0, 0, "12345678")));
    EXPECT_TRUE(c.Out().empty());
  }
}

TEST(ServerSession, StreamErrors) {
  struct Case {
    std::string_view name;
    std::string frames;  // on stream 1
    // The code expected in the RST_STREAM. In contrast to the connection errors, Receive must
    // still return true.
    ErrorCode code;
  };
  // Takes the list by value, so kGet itself stays as it is. The extra field goes last: a second
  // :method is then a duplicate, and a regular name follows the pseudo-header fields correctly,
  // leaving its own fault as the only one.
  auto with = [](Fields f, std::pair<std::string, std::string> extra) {
    f.push_back(std::move(extra));
    return f;
  };
  const std::string open = Headers(1, kGet, false);
  // Some cases hang on a count. "abc" is three bytes against a declared 2 or 4, so both directions
  // of the Content-Length check are covered. PRIORITY must be five bytes, a four-byte dependency
  // and a weight: U32(0) alone is one short, while U32(1) with a weight byte has the right size
  // but names its own stream.
  const Case cases[] = {
      {"an upper-case name", Headers(1, with(kGet, {"X-Up", "1"}), true),
       ErrorCode::kProtocolError},
      {"a connection-specific field", Headers(1, with(kGet, {"connection", "close"}), true),
       ErrorCode::kProtocolError},
      {"TE other than trailers", Headers(1, with(kGet, {"te", "gzip"}), true),
       ErrorCode::kProtocolError},
      {"a value with a line feed", Headers(1, with(kGet, {"x-a", "1\n2"}), true),
       ErrorCode::kProtocolError},
      {"a value ending in a space", Headers(1, with(kGet, {"x-a", "1 "}), true),
       ErrorCode::kProtocolError},
      {"no :path", Headers(1, {{":method", "GET"}, {":scheme", "http"}}, true),
       ErrorCode::kProtocolError},
      {"an empty :path", Headers(1, {{":method", "GET"}, {":scheme", "http"}, {":path", ""}}, true),
       ErrorCode::kProtocolError},
      {"two :method", Headers(1, with(kGet, {":method", "GET"}), true), ErrorCode::kProtocolError},
      {"a pseudo-field after a field",
       Headers(1, {{":method", "GET"}, {"x-a", "1"}, {":scheme", "http"}, {":path", "/"}}, true),
       ErrorCode::kProtocolError},
      {"an unknown pseudo-field", Headers(1, with(kGet, {":protocol", "websocket"}), true),
       ErrorCode::kProtocolError},
      {"CONNECT with a :path",
       Headers(1, {{":method", "CONNECT"}, {":authority", "a:1"}, {":path", "/"}}, true),
       ErrorCode::kProtocolError},
      {"a body longer than its Content-Length",
       Headers(1, with(kGet, {"content-length", "2"}), false) + Data(1, "abc", true),
       ErrorCode::kProtocolError},
      {"a body shorter than its Content-Length",
       Headers(1, with(kGet, {"content-length", "4"}), false) + Data(1, "abc", true),
       ErrorCode::kProtocolError},
      {"a Content-Length with no body", Headers(1, with(kGet, {"content-length", "4"}), true),
       ErrorCode::kProtocolError},
      {"trailers without END_STREAM", open + Headers(1, {{"x-t", "1"}}, false),
       ErrorCode::kProtocolError},
      {"a pseudo-field in trailers", open + Headers(1, {{":path", "/"}}, true),
       ErrorCode::kProtocolError},
      {"DATA after END_STREAM", Headers(1, kGet, true) + Data(1, "x", false),
       ErrorCode::kStreamClosed},
      {"DATA past the stream's window",
       open + Data(1, std::string(16384, 'x'), false) + Data(1, std::string(16384, 'x'), false),
       ErrorCode::kFlowControlError},
      {"a stream WINDOW_UPDATE of 0", open + Frame(FrameType::kWindowUpdate, 0, 1, U32(0)),
       ErrorCode::kProtocolError},
      {"the stream's send window past 2^31-1",
       open + Frame(FrameType::kWindowUpdate, 0, 1, U32(0x7fffffff)), ErrorCode::kFlowControlError},
      {"a PRIORITY of 4 bytes", open + Frame(FrameType::kPriority, 0, 1, U32(0)),
       ErrorCode::kFrameSizeError},
      {"a stream that depends on itself", open + Frame(FrameType::kPriority, 0, 1, U32(1) + "\x10"),
       ErrorCode::kProtocolError},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerOptions o;
    // Lies between one DATA frame of 16384 and two of them (32768): the first fits and the second
    // passes the stream's window, while the connection's default window of 16 MiB is nowhere near
    // used up.
    o.initialWindowSize = 20000;
    Conn c(o);
    c.Handshake();
    c.Send(Frame(FrameType::kSettings, flags::kAck, 0));  // our window of 20000 in force
    EXPECT_TRUE(c.Send(tc.frames));
    auto out = c.Out();
    // Exactly one: a stream that has been reset must not be reset again by the rest of the same
    // input.
    ASSERT_EQ(Count(out, FrameType::kRstStream), 1u);
    for (const Sent& f : out) {
      if (f.type == FrameType::kRstStream) {
        EXPECT_EQ(f.stream, 1u);
        EXPECT_EQ(f.Code(), static_cast<uint32_t>(tc.code));
      }
    }
    TestStream* s = c.ev.Of(1);
    // Even a malformed head has its stream object, because the stream is opened before its fields
    // are checked. The owner therefore learns of the failure through the close event and must
    // expect a close without a head.
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->closed);
    // This holds for the DATA after END_STREAM case too: a request that ends with its HEADERS
    // frame reports that through OnHead's endStream, and OnEndStream is kept for an end after a
    // body or trailers.
    EXPECT_FALSE(s->ended) << "a malformed request passed off as whole";
    EXPECT_EQ(c.s->OpenStreams(), 0u);
    // The connection goes on.
    EXPECT_TRUE(c.Send(Headers(3, kGet, true)));
    ASSERT_NE(c.ev.Of(3), nullptr);
    EXPECT_TRUE(c.ev.Of(3)->head);
  }
}

// A request whose head is cut inside a field across HEADERS and CONTINUATION, with padding and
// a priority, a padded body and trailers: the same events whether it comes whole or a byte at
// a time.
TEST(ServerSession, ARequestInPiecesGivesTheSameEventsAsWhole) {
  const std::string block = Block({{":method", "POST"},
                                   {":scheme", "https"},
                                   {":path", "/up?x=1"},
                                   {":authority", "example.test"},
                                   {"content-length", "11"},
                                   {"x-long", std::string(300, 'v')},
                                   {"cookie", "a=1"}});
  // The last 200 bytes begin inside the 300-character value of x-long, and so do the last 100.
  // Both cuts thus fall within one field, which the session must hold back until its end arrives.
  const size_t cut = block.size() - 200;
  // The layout of a HEADERS frame with both flags: the pad length (3), the stream dependency, the
  // weight, the fragment, then the three padding bytes. The padding must be taken off before the
  // fragment reaches the decoder.
  const std::string padded =
      std::string("\x03", 1) + U32(0) + "\x10" + block.substr(0, cut) + std::string(3, '\0');
  // "hello" and " world" make the 11 bytes declared; the padding around the first part must not
  // count. The trailers carry END_STREAM and end the request. The PING at the end is answered only
  // if every frame before it was measured correctly.
  const std::string request =
      std::string(kClientPreface) + Settings() +
      Frame(FrameType::kHeaders, flags::kPadded | flags::kPriority, 1, padded) +
      Frame(FrameType::kContinuation, 0, 1, block.substr(cut, 100)) +
      Frame(FrameType::kContinuation, flags::kEndHeaders, 1, block.substr(cut + 100)) +
      Frame(FrameType::kData, flags::kPadded, 1,
            std::string("\x02", 1) + "hello" + std::string(2, '\0')) +
      Data(1, " world", false) + Headers(1, {{"x-trailer", "t"}}, true) +
      Frame(FrameType::kPing, 0, 0, "pingpong");
  std::string whole;
  std::vector<std::string> results;
  // Steps of 1 and 7 cut the frames at many places, since 7 shares no factor with the nine bytes
  // of a frame header.
  for (size_t step : {request.size(), size_t(1), size_t(7)}) {
    SCOPED_TRACE(step);
    Conn c;
    c.Out();
    for (size_t at = 0; at < request.size(); at += step) {
      ASSERT_TRUE(c.Send(std::string_view(request).substr(at, step)));
    }
    TestStream* s = c.ev.Of(1);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->head);
    EXPECT_FALSE(s->endStream);
    EXPECT_TRUE(s->ended);
    // The pieces OnData gets may differ with the step, so the joined body is compared and not the
    // calls.
    EXPECT_EQ(s->body, "hello world");
    EXPECT_EQ(s->DeclaredLength(), 11);
    std::string seen;
    for (const auto& [kind, f] : s->fields) {
      // The kind's number comes before the name, so the same field delivered as another kind
      // changes the string: kPath is 3 and kTrailer is 5, hence "3:path" and "5x-trailer" below.
      seen += std::to_string(static_cast<int>(kind)) + f.first + "=" + f.second + ";";
    }
    results.push_back(seen);
    EXPECT_EQ(Count(c.Out(), FrameType::kPing), 1u);
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
  EXPECT_NE(results[0].find("5x-trailer=t;"), std::string::npos) << results[0];
  EXPECT_NE(results[0].find("3:path=/up?x=1;"), std::string::npos);
}

TEST(ServerSession, FlowControlBothWays) {
  ServerOptions o;
  o.initialWindowSize = 40000;
  o.connectionWindowSize = 100000;
  Conn c(o);
  c.Handshake();
  // Puts the stream window of 40000 in force. The two DATA frames below use 32000 of it and leave
  // 8000.
  c.Send(Frame(FrameType::kSettings, flags::kAck, 0));
  c.Send(Headers(1, kGet, false) + Data(1, std::string(16000, 'a'), false) +
         Data(1, std::string(16000, 'b'), false));
  TestStream* s = c.ev.Of(1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->body.size(), 32000u);
  EXPECT_TRUE(c.Out().empty());
  // Nothing is given back until the owner takes the bytes, then once half the window is taken.
  c.s->Consume(*s, 10000);
  EXPECT_TRUE(c.Out().empty());
  // The stream now has 10000 + 12000 = 22000 bytes taken, past half of 40000, and all of them go
  // back in one update. For the connection 22000 is still below half of 100000, so it sends none.
  c.s->Consume(*s, 12000);
  auto updates = c.Out();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].stream, 1u);
  EXPECT_EQ(updates[0].payload, U32(22000));
  c.s->Consume(*s, 10000);
  // Exactly what the stream's window allows: 40000 - 32000 + 22000 = 30000. One more byte would be
  // a flow control error.
  c.Send(Data(1, std::string(16000, 'c'), false) + Data(1, std::string(14000, 'd'), false));
  // The connection has now collected 22000 + 10000 + 30000 = 62000 bytes, past its 50000, and the
  // stream 10000 + 30000 = 40000 since its last update, so both are given back.
  c.s->Consume(*s, 30000);
  updates = c.Out();
  // The connection's (half of 100000 taken) and the stream's.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].stream, 0u);
  EXPECT_EQ(updates[0].payload, U32(62000));
  EXPECT_EQ(updates[1].payload, U32(40000));

  // Sending: the least of the stream's window, the connection's and the frame size.
  EXPECT_EQ(c.s->SendRoom(*s), 16384u);
  // DataHeader takes the bytes off both send windows at once, whether or not the body bytes
  // follow, so the test can spend windows with headers alone.
  c.s->DataHeader(*s, 16384, false);
  c.s->DataHeader(*s, 16384, false);
  c.s->DataHeader(*s, 16384, false);
  // Three frames used 49152 of the 65535 bytes, which leaves 16383. Now the windows are the limit
  // and no longer the frame size.
  EXPECT_EQ(c.s->SendRoom(*s), 65535u - 3 * 16384);
  c.s->DataHeader(*s, 65535 - 3 * 16384, false);
  EXPECT_EQ(c.s->SendRoom(*s), 0u);
  int windows = c.ev.windows;
  c.Send(Frame(FrameType::kWindowUpdate, 0, 1, U32(1000)));
  EXPECT_EQ(c.ev.windows, windows + 1);
  EXPECT_EQ(c.s->SendRoom(*s), 0u);  // the connection's window is still shut
  c.Send(Frame(FrameType::kWindowUpdate, 0, 0, U32(500)));
  // The stream's window holds 1000 bytes and the connection's 500; the smaller one counts.
  EXPECT_EQ(c.s->SendRoom(*s), 500u);
  // A larger initial window from the client moves every open stream's window.
  c.Send(Settings({{SettingId::kInitialWindowSize, 65535 + 10000}}) +
         Frame(FrameType::kWindowUpdate, 0, 0, U32(100000)));
  // The change of the setting is added to what the stream has left: 1000 + (75535 - 65535) =
  // 11000. The connection's window was raised to 100500 so that it does not hide this.
  EXPECT_EQ(c.s->SendRoom(*s), 11000u);
  // An empty DATA frame with END_STREAM needs no window.
  c.Out();
  c.s->DataHeader(*s, 0, true);
  EXPECT_TRUE(s->LocalEnded());
  // The windows are still open here; the room is 0 because this side has ended the stream.
  EXPECT_EQ(c.s->SendRoom(*s), 0u);
}

TEST(ServerSession, AbuseLimits) {
  struct Case {
    std::string_view name;
    // Builds round i of the flood. Cases that open streams use 2 * i + 1, giving 1, 3, 5 and so
    // on, because client streams must have odd ids that grow.
    std::function<std::string(uint32_t)> frame;
    ErrorCode code;  // kNoError: the connection stays
  };
  const Case cases[] = {
      {"rapid reset",
       [](uint32_t i) {
         return Headers(2 * i + 1, kGet, true) + Frame(FrameType::kRstStream, 0, 2 * i + 1, U32(8));
       },
       ErrorCode::kEnhanceYourCalm},
      {"PING flood", [](uint32_t) { return Frame(FrameType::kPing, 0, 0, "12345678"); },
       ErrorCode::kEnhanceYourCalm},
      {"SETTINGS flood", [](uint32_t) { return Settings(); }, ErrorCode::kEnhanceYourCalm},
      {"PING acks are not limited",
       [](uint32_t) { return Frame(FrameType::kPing, flags::kAck, 0, "12345678"); },
       ErrorCode::kNoError},
      // Resets the server sends for the client's own errors, each after a head that may have
      // started a handler.
      {"WINDOW_UPDATE 0 on an open stream",
       [](uint32_t i) {
         return Headers(2 * i + 1, kGet, false) +
                Frame(FrameType::kWindowUpdate, 0, 2 * i + 1, U32(0));
       },
       ErrorCode::kEnhanceYourCalm},
      {"DATA on a stream the client ended",
       [](uint32_t i) { return Headers(2 * i + 1, kGet, true) + Data(2 * i + 1, "x", false); },
       ErrorCode::kEnhanceYourCalm},
      {"a body past its Content-Length",
       [](uint32_t i) {
         Fields post = kGet;
         post.emplace_back("content-length", "1");
         return Headers(2 * i + 1, post, false) + Data(2 * i + 1, "xx", true);
       },
       ErrorCode::kEnhanceYourCalm},
      {"PRIORITY on itself for an idle stream",
       [](uint32_t i) {
         // The stream is never opened, so no handler can have started, and still the reset it
         // provokes counts against the limit.
         return Frame(FrameType::kPriority, 0, 2 * i + 1, U32(2 * i + 1) + std::string(1, '\x10'));
       },
       ErrorCode::kEnhanceYourCalm},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerOptions o;
    // A burst of 5 against 50 rounds handed over in a single call: at one token per second, the
    // refill during the call is too small to let the flood through.
    o.resetBurst = o.controlBurst = o.provokedResetBurst = 5;
    o.resetsPerSecond = o.controlPerSecond = o.provokedResetsPerSecond = 1;
    Conn c(o);
    c.Handshake();
    std::string flood;
    for (uint32_t i = 0; i < 50; i++) {
      flood += tc.frame(i);
    }
    EXPECT_EQ(c.Send(flood), tc.code == ErrorCode::kNoError);
    auto out = c.Out();
    if (tc.code != ErrorCode::kNoError) {
      ASSERT_FALSE(out.empty());
      // The GOAWAY must be the last frame, so nothing from the rounds after it was answered.
      EXPECT_EQ(out.back().type, FrameType::kGoAway);
      EXPECT_EQ(out.back().Code(), static_cast<uint32_t>(tc.code));
      // Five rounds are within the burst, and the sixth may open its stream before the frame that
      // breaks the limit is read.
      EXPECT_LE(c.ev.streams.size(), 6u);
    }
  }

  // A client that does not read: acknowledgements pile up until the bound.
  ServerOptions o;
  // Makes the PING rate limit too large to matter, which leaves maxQueuedControl as the only bound
  // that can end this connection.
  o.controlBurst = 1 << 30;
  o.controlPerSecond = 1 << 30;
  o.maxQueuedControl = 100;
  Conn c(o);
  c.Handshake();
  std::string pings;
  for (int i = 0; i < 100; i++) {
    pings += Frame(FrameType::kPing, 0, 0, "12345678");
  }
  // 100 acknowledgements reach the bound without passing it. Handshake() had taken the output, so
  // the count started at zero.
  EXPECT_TRUE(c.Send(pings));
  c.s->OutputTaken();  // written: the count starts again
  EXPECT_TRUE(c.Send(pings));
  EXPECT_FALSE(c.Send(Frame(FrameType::kPing, 0, 0, "12345678")));

  // More streams than allowed are refused, and the connection goes on.
  ServerOptions few;
  few.maxConcurrentStreams = 2;
  Conn d(few);
  d.Handshake();
  // The client has not acknowledged SETTINGS yet and may not know the limit of 2, so the third
  // stream is refused and the connection is not ended.
  EXPECT_TRUE(d.Send(Headers(1, kGet, true) + Headers(3, kGet, true) + Headers(5, kGet, true)));
  auto out = d.Out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].stream, 5u);
  EXPECT_EQ(out[0].Code(), static_cast<uint32_t>(ErrorCode::kRefusedStream));
  // The owner was not asked about stream 5: the session refused it before OnStreamOpen.
  EXPECT_EQ(d.ev.streams.size(), 2u);
  d.ev.refuse = true;  // and so are those the owner has no room for
  // The client's reset of stream 1 leaves one stream open, below the limit of 2, so the refusal of
  // stream 7 can come only from the owner returning null.
  EXPECT_TRUE(d.Send(Frame(FrameType::kRstStream, 0, 1, U32(8)) + Headers(7, kGet, true)));
  out = d.Out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Code(), static_cast<uint32_t>(ErrorCode::kRefusedStream));
  // Once the client has acknowledged the limit, going past it ends the connection.
  d.ev.refuse = false;
  d.Send(Frame(FrameType::kSettings, flags::kAck, 0));
  // Stream 3 is still open, so stream 9 brings the count to the limit and stream 11 passes it.
  EXPECT_FALSE(d.Send(Headers(9, kGet, true) + Headers(11, kGet, true)));
  EXPECT_EQ(d.GoAway(), std::optional<uint32_t>(static_cast<uint32_t>(ErrorCode::kProtocolError)));
  Conn e(few);
  e.Handshake();
  // Too many entries in one SETTINGS frame.
  std::vector<std::pair<SettingId, uint32_t>> many(33, {SettingId::kMaxHeaderListSize, 1});
  // 33 entries are one more than the default maxSettingsEntries of 32. Repeating one id is enough,
  // since entries are counted and not distinct ids.
  EXPECT_FALSE(e.Send(Settings(many)));
  EXPECT_EQ(e.GoAway(),
            std::optional<uint32_t>(static_cast<uint32_t>(ErrorCode::kEnhanceYourCalm)));
}

TEST(ServerSession, HeaderLimits) {
  ServerOptions o;
  o.headerBytesLimit = 1000;
  o.headerCountLimit = 10;
  Fields many = kGet;
  // With kGet this makes 24 fields, past the count limit of 10, but with 32 added per field they
  // come to 896 bytes, under the limit of 1000. So this list tests the count alone.
  for (int i = 0; i < 20; i++) {
    many.push_back({"x-" + std::to_string(i), "v"});
  }
  const Fields big = {
      {":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {"x-big", std::string(2000, 'b')}};
  // The second list tests the bytes alone: four fields of 2160 bytes in total, past 1000 but under
  // the 4000 that would end the connection.
  for (const Fields& f : {many, big}) {
    Conn c(o);
    c.Handshake();
    EXPECT_TRUE(c.Send(Headers(1, f, true)));
    TestStream* s = c.ev.Of(1);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->head);
    EXPECT_TRUE(s->tooLarge);
    // The fields stop at the limit, but the head is still delivered, so the owner can answer the
    // request with an error.
    EXPECT_LE(s->fields.size(), 10u);
  }
  // Past four times the limit, in one frame or a run of CONTINUATION frames: the connection ends.
  Conn flood(o);
  flood.Handshake();
  // 42 bytes for :method and 5 + 4100 + 32 = 4137 for x-big make 4179, past four times the limit
  // of 1000.
  EXPECT_FALSE(
      flood.Send(Headers(1, {{":method", "GET"}, {"x-big", std::string(4100, 'b')}}, true)));
  EXPECT_EQ(flood.GoAway(),
            std::optional<uint32_t>(static_cast<uint32_t>(ErrorCode::kEnhanceYourCalm)));
  Conn frames(o);
  frames.Handshake();
  std::string run = Frame(FrameType::kHeaders, 0, 1, Block(kGet));
  // Empty CONTINUATION frames add no field and no fragment bytes. They are bounded because a
  // block's frame headers count as well: 500 headers of nine bytes are 4500, past 4000.
  for (int i = 0; i < 500; i++) {
    run += Frame(FrameType::kContinuation, 0, 1, "");
  }
  EXPECT_FALSE(frames.Send(run));
  EXPECT_EQ(frames.GoAway(),
            std::optional<uint32_t>(static_cast<uint32_t>(ErrorCode::kEnhanceYourCalm)));
}

// Collects the fields of an answer's header block with our decoder.
Fields DecodeAnswer(hpack::Decoder& d, std::string_view block) {
  struct Sink final : hpack::FieldSink {
    Fields f;
    bool OnField(const hpack::Field& x) override {
      f.emplace_back(std::string(x.name), std::string(x.value));
      return true;
    }
  } sink;
  // The decoder belongs to the caller because its table lasts for the connection: the blocks of
  // several answers must go through one decoder in the order sent. A block cut into frames has to
  // be joined first, as the whole of it must be consumed here.
  d.BeginBlock();
  EXPECT_EQ(d.Decode(block, sink), static_cast<ptrdiff_t>(block.size()));
  return sink.f;
}

TEST(ServerSession, AnswersAndTheirEnd) {
  Conn c;
  c.Handshake();
  c.Send(Settings({{SettingId::kMaxFrameSize, 16384}}));
  c.Send(Headers(1, kGet, true) + Headers(3, kGet, false));
  c.Out();
  TestStream* one = c.ev.Of(1);
  TestStream* three = c.ev.Of(3);
  // A head too large for one frame goes in HEADERS and CONTINUATION frames.
  const std::string large(40000, 'x');
  c.s->BeginHeaders(*one);
  c.s->Encoder().Status(c.s->Output(), 200);
  c.s->Encoder().Field(c.s->Output(), "X-Large", large, 0, hpack::Encoder::Indexing::kNotIndexed,
                       true);
  c.s->EndHeaders(*one, false);
  // The header promises two bytes, and they must be appended before anything else is queued, or
  // the client would take the next frame's header for body. The client has already ended stream 1,
  // so this END_STREAM closes it within the call.
  c.s->DataHeader(*one, 2, true);
  c.s->Output().Append("ok");
  EXPECT_TRUE(one->closed) << "both sides ended";
  EXPECT_EQ(one->code, ErrorCode::kNoError);
  // The other stream ends this side first: open until the client ends too.
  c.s->BeginHeaders(*three);
  c.s->Encoder().Status(c.s->Output(), 404);
  c.s->EndHeaders(*three, true);
  EXPECT_TRUE(three->LocalEnded());
  EXPECT_FALSE(three->closed);
  auto out = c.Out();
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].type, FrameType::kHeaders);
  // Neither END_HEADERS, since the block goes on in the CONTINUATION frames, nor END_STREAM, since
  // a body follows.
  EXPECT_EQ(out[0].flags, 0);
  EXPECT_EQ(out[1].type, FrameType::kContinuation);
  EXPECT_EQ(out[2].type, FrameType::kContinuation);
  EXPECT_EQ(out[2].flags, flags::kEndHeaders);
  EXPECT_EQ(out[3].type, FrameType::kData);
  EXPECT_EQ(out[3].payload, "ok");
  EXPECT_EQ(out[4].type, FrameType::kHeaders);
  EXPECT_EQ(out[4].flags, flags::kEndHeaders | flags::kEndStream);
  hpack::Decoder d;
  EXPECT_EQ(DecodeAnswer(d, out[0].payload + out[1].payload + out[2].payload),
            (Fields{{":status", "200"}, {"x-large", large}}));
  EXPECT_EQ(DecodeAnswer(d, out[4].payload), (Fields{{":status", "404"}}));
  // An empty DATA frame with END_STREAM is a valid end of the body. This side had already ended,
  // so the stream closes now.
  c.Send(Data(3, "", true));
  EXPECT_TRUE(three->ended);
  EXPECT_TRUE(three->closed);
  EXPECT_EQ(c.s->OpenStreams(), 0u);
}

TEST(ServerSession, GoingAwayEitherWay) {
  Conn c;
  c.Handshake();
  c.Send(Headers(1, kGet, true));
  c.s->GoAway(ErrorCode::kNoError);
  auto out = c.Out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, FrameType::kGoAway);
  // The payload starts with the last stream the server took up, so the client can tell that later
  // ones were not handled.
  EXPECT_EQ(out[0].payload.substr(0, 4), U32(1));
  EXPECT_FALSE(c.s->Finished()) << "the open stream finishes first";
  // A client may have sent this before it saw the GOAWAY, so the head is dropped without a
  // connection error.
  EXPECT_TRUE(c.Send(Headers(3, kGet, true)));
  EXPECT_EQ(c.ev.Of(3), nullptr) << "a stream past the GOAWAY started";
  c.s->DataHeader(*c.ev.Of(1), 0, true);
  EXPECT_TRUE(c.s->Finished());

  Conn peer;
  peer.Handshake();
  peer.Send(Headers(1, kGet, true));
  // The last stream id of 0 concerns streams the server would have started. Stream 1 is the
  // client's own and is still answered before the session counts as finished.
  peer.Send(Frame(FrameType::kGoAway, 0, 0, U32(0) + U32(0)));
  EXPECT_FALSE(peer.s->Finished());
  peer.s->DataHeader(*peer.ev.Of(1), 0, true);
  EXPECT_TRUE(peer.s->Finished());
}

}  // namespace
}  // namespace http::h2
