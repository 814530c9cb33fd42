// The server side of one HTTP/2 connection (RFC 9113) without I/O: bytes read from the client
// go in (Receive), events come out to the owner (a stream opens, a field, a head, body bytes,
// the end of a stream, a reset, a window that opened), and the frames to send pile up in an
// output buffer the owner writes. Stream states, both directions of flow control, SETTINGS and
// their acknowledgement, PING, GOAWAY, RST_STREAM, CONTINUATION, the rules a request head must
// follow and the abuse limits (rapid reset, resets the client provokes, SETTINGS and PING
// floods, acknowledgements queued for a client that reads nothing, header size and count) live
// here; the owner (platform/http/server's HTTP/2 connection) runs the handlers and moves the
// bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/h2/frame.h"
#include "platform/http/h2/hpack.h"
#include "platform/http/h2/out_buffer.h"

namespace http::h2 {

struct ServerOptions {
  uint32_t maxConcurrentStreams = 250;
  uint32_t initialWindowSize = 1 << 20;  // each stream's receive window
  uint32_t connectionWindowSize = 16 << 20;
  uint32_t maxFrameSize = kDefaultMaxFrameSize;
  uint32_t maxHeaderListSize = 64 << 10;  // announced to the client
  // A request head (or trailers) past these is delivered as too large, its fields cut at the
  // limit; a block whose fields or bytes pass four times the byte limit ends the connection.
  size_t headerBytesLimit = 64 << 10;  // each field counts its name, value and 32
  size_t headerCountLimit = 100;
  // Client RST_STREAM frames, and SETTINGS and PING frames: a burst, then so many per second.
  uint32_t resetBurst = 1000;
  uint32_t resetsPerSecond = 33;
  uint32_t controlBurst = 1000;
  uint32_t controlPerSecond = 100;
  // Resets the client's own errors make the server send (WINDOW_UPDATE 0 on a stream, DATA on
  // a stream it ended, a malformed head, a body off its Content-Length): each may have cost a
  // handler, and no client that follows the protocol provokes any. A burst, then so many per
  // second; past them the connection ends with ENHANCE_YOUR_CALM.
  uint32_t provokedResetBurst = 10;
  uint32_t provokedResetsPerSecond = 1;
  size_t maxSettingsEntries = 32;  // in one SETTINGS frame
  // Acknowledgements and resets the client's frames made the server queue while it does not
  // take its output (a client that does not read): past this the connection ends.
  size_t maxQueuedControl = 1000;
  // The dynamic table of the answers' fields (HPACK), at most (the client may allow less), kept
  // for the connection's life. 0: none, every answer is static-table references and literals,
  // and its header block starts with no table size update.
  uint32_t encoderTableSize = 0;
};

// What a pseudo-header field of a request is; kRegular for every other field of the head.
enum class FieldKind : uint8_t { kMethod, kScheme, kAuthority, kPath, kRegular, kTrailer };

// The protocol state of one stream, a part of the owner's stream object: the owner makes it
// when a stream opens and keeps it at least until the session has said it is done with it.
class Stream {
 public:
  uint32_t StreamId() const { return id_; }
  // Whether the session is done with the stream (both sides ended, or reset).
  bool Closed() const { return state_ == State::kClosed; }
  // Whether the client has ended its side.
  bool RemoteEnded() const { return state_ == State::kHalfClosedRemote || Closed(); }
  // Whether this side has sent END_STREAM (or reset the stream).
  bool LocalEnded() const { return state_ == State::kHalfClosedLocal || Closed(); }
  // The request's Content-Length, when it declared a valid one (-1 otherwise).
  int64_t DeclaredLength() const { return declared_; }

 protected:
  // For an owner that reuses its stream objects.
  void ResetStreamState() { *this = Stream(); }

 private:
  friend class ServerSession;
  enum class State : uint8_t { kIdle, kOpen, kHalfClosedRemote, kHalfClosedLocal, kClosed };
  uint32_t id_ = 0;
  State state_ = State::kIdle;
  int64_t sendWindow_ = 0;
  int64_t recvWindow_ = 0;    // what the client may still send
  uint32_t recvUnacked_ = 0;  // consumed, not yet given back with WINDOW_UPDATE
  uint32_t recvHeld_ = 0;     // delivered to the owner, not yet consumed
  int64_t declared_ = -1;
  int64_t received_ = 0;
};

class ServerEvents {
 public:
  virtual ~ServerEvents() = default;
  // A client opens stream `id` with a request head: the owner's stream object, or null to
  // refuse it (REFUSED_STREAM).
  virtual Stream* OnStreamOpen(uint32_t id) = 0;
  // A field of the head or of the trailers, checked against RFC 9113 §8.2 and §8.3. `plain`:
  // its value holds no control character but tabs.
  virtual void OnField(Stream& s, FieldKind kind, const hpack::Field& f, bool plain) = 0;
  // The request head is complete and valid. `endStream`: no body follows. `tooLarge`: it passed
  // the header limits, and its fields stopped coming there.
  virtual void OnHead(Stream& s, bool endStream, bool tooLarge) = 0;
  // Body bytes, which the owner gives back with Consume once it has taken them.
  virtual void OnData(Stream& s, std::string_view data) = 0;
  // The client ended its side after the body (or its trailers), which matched Content-Length.
  virtual void OnEndStream(Stream& s) = 0;
  // The session is done with the stream: both sides ended (kNoError), or the stream was reset
  // by either side. Called once; the session keeps no reference after, and the owner must not
  // destroy the object during the call. (Streams open when the connection ends get no call.)
  virtual void OnStreamClose(Stream& s, ErrorCode code) = 0;
  // Room to send opened: `s`'s window, or with null the connection's (or every stream's).
  virtual void OnSendWindow(Stream* s) = 0;
};

class ServerSession {
 public:
  ServerSession(const ServerOptions& options, ServerEvents& events);
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  // Queues the server's connection preface: its SETTINGS and the connection window.
  void Start();
  // Hands bytes from the client to the session. False once nothing more is to be read: after a
  // connection error (a GOAWAY queued) or a bad client preface (nothing to send).
  bool Receive(const char* data, size_t n);

  // --- output ---
  OutBuffer& Output() { return out_; }
  // The owner took what the output held for writing (the count of queued control frames that
  // bounds a client that does not read starts again).
  void OutputTaken() { queuedControl_ = 0; }

  // --- answers ---
  // A HEADERS frame (and CONTINUATION frames, as the client's frame size needs) for `s`: its
  // fields are added through the encoder between Begin and End.
  void BeginHeaders(Stream& s);
  hpack::Encoder& Encoder() { return encoder_; }
  void EndHeaders(Stream& s, bool endStream);
  // The DATA bytes `s` may send in one frame now (0: its window or the connection's is shut).
  size_t SendRoom(const Stream& s) const;
  // The header of a DATA frame of `n` bytes (n <= SendRoom(s), or 0): the owner puts the bytes
  // right after it in the output.
  void DataHeader(Stream& s, size_t n, bool endStream);
  // RST_STREAM from this side.
  void Reset(Stream& s, ErrorCode code);
  // The owner has taken `n` body bytes of `s`: the windows open again.
  void Consume(Stream& s, size_t n);

  // --- the connection ---
  // GOAWAY: with kNoError the open streams finish and no new one starts; any other code is a
  // connection error (nothing more is read).
  void GoAway(ErrorCode code);
  // Nothing more will happen but writing the output: a connection error or a bad preface, or
  // a GOAWAY either way with no stream open.
  bool Finished() const { return closing_ || ((goingAway_ || peerGoneAway_) && open_.empty()); }
  // A bad client preface: the connection ends without a word.
  bool Silent() const { return silent_; }
  size_t OpenStreams() const { return open_.size(); }
  // Hands back what an idle connection need not hold: the output buffer, the memory of partial
  // frames; the client's table is kept, sized to its entries, and so is the answers' when there
  // is one (emptying it would cost every later block a table size update).
  void ReleaseIdle();

 private:
  enum class In : uint8_t { kPreface, kHeader, kPayload, kData, kSkip };
  // A token bucket whose burst and rate are in the options (kept once, not per bucket: every
  // connection holds three).
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point last;
    explicit Bucket(uint32_t burst);
    bool Take(uint32_t burst, uint32_t perSecond);
  };
  // The header block being received: HEADERS and the CONTINUATION frames after it.
  struct Block {
    uint32_t stream = 0;       // 0: none open
    Stream* target = nullptr;  // null: decoded for the table's sake and dropped
    bool endStream = false;
    bool trailers = false;
    bool malformed = false;
    bool tooLarge = false;
    bool skip = true;      // no field goes to the owner: no target, malformed or too large
    bool connect = false;  // :method is CONNECT
    uint8_t pseudo = 0;    // the pseudo-header fields seen, by bit, and whether another was
    bool pathEmpty = false;
    size_t bytes = 0;  // the fields' sizes as RFC 7541 §4.1 counts them
    size_t count = 0;
    size_t encoded = 0;  // the block's frames, headers included
    std::string tail;    // a field cut at the end of a frame
  };
  class Sink;
  friend class Sink;

  void Fatal(ErrorCode code);
  bool BeginFrame();
  void OnFrame(const uint8_t* payload);
  void OnHeadersFrame(const uint8_t* payload);
  void OnContinuation(const uint8_t* payload);
  void OnFragment(std::string_view fragment, bool endHeaders);
  void EndBlock();
  void OnSettings(const uint8_t* payload);
  void OnPing(const uint8_t* payload);
  void OnRstStream(const uint8_t* payload);
  void OnWindowUpdate(const uint8_t* payload);
  void OnPriority(const uint8_t* payload);
  void OnGoAway(const uint8_t* payload);
  bool BeginData();
  size_t DataBytes(const uint8_t* p, size_t n);
  void EndData();
  bool OnField(const hpack::Field& f);

  Stream* Find(uint32_t id) const;
  void Open(Stream& s, uint32_t id);
  void StreamError(Stream& s, ErrorCode code);
  // A reset the client's error made this side send: counted, and past the limit the end.
  void Provoked();
  void Close(Stream& s, ErrorCode code);
  void EndRemote(Stream& s);
  void EndLocal(Stream& s);
  void Credit(size_t n);
  void CreditStream(Stream& s, size_t n);
  void QueueControl();

  const ServerOptions& opts_;
  ServerEvents& events_;
  hpack::Decoder decoder_;
  hpack::Encoder encoder_;
  OutBuffer out_;
  std::vector<Stream*> open_;  // by id

  In in_ = In::kPreface;
  size_t prefaceGot_ = 0;
  uint8_t head_[kFrameHeaderSize] = {};
  size_t headGot_ = 0;
  FrameHeader frame_;
  std::string payload_;  // a frame that came in pieces
  // The DATA frame being received.
  Stream* cur_ = nullptr;
  size_t left_ = 0;  // payload bytes still to come
  size_t dataLeft_ = 0;
  bool padPending_ = false;
  Block block_;

  uint32_t highest_ = 0;  // the largest stream id the client used
  uint32_t peerMaxFrame_ = kDefaultMaxFrameSize;
  uint32_t peerInitialWindow_ = kDefaultWindow;
  int64_t sendWindow_ = kDefaultWindow;
  int64_t recvWindow_ = kDefaultWindow;
  uint32_t recvUnacked_ = 0;
  uint32_t localWindow_;  // our streams' initial window in force (the client's view)
  size_t headersAt_ = 0;  // where the HEADERS frame being built starts in the output
  size_t queuedControl_ = 0;
  bool gotSettings_ = false;
  bool localAcked_ = false;
  bool closing_ = false;
  bool silent_ = false;
  bool goingAway_ = false;
  bool peerGoneAway_ = false;
  Bucket resets_;
  Bucket control_;
  Bucket provoked_;
};

}  // namespace http::h2
