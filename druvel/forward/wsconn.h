// One side of a proxied websocket connection after its opening handshake: RFC 6455 frames read
// and written over a hijacked or dialled stream. Private to the forwarder's websocket relay.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/core/stream.h"
#include "platform/http/core/wake.h"

namespace druvel::forward::internal {

enum Opcode : uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

// Close codes of RFC 6455 §7.4.1 that the relay treats apart.
inline constexpr int kCloseNormalClosure = 1000;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseNoStatusReceived = 1005;
inline constexpr int kCloseAbnormalClosure = 1006;
inline constexpr int kCloseInternalServerErr = 1011;
inline constexpr int kCloseTLSHandshake = 1015;

// Why reading ended. A close frame from the peer (or the end of the stream, 1006) sets
// CloseCode and CloseText; Err then reads "websocket: close 1001 (going away): bye".
struct ReadError {
  base::Error Err;
  int CloseCode = 0;  // 0: not a close
  std::string CloseText;
};

// "websocket: close <code> (<name>)[: <text>]".
std::string CloseErrorText(int code, std::string_view text);
// A close frame's payload: the code in two bytes, most significant first, then the text; empty
// for 1005, which a close frame cannot carry.
std::string FormatCloseMessage(int code, std::string_view text);

// A piece of a data message as it arrives: the bytes of one frame or part of a long one.
struct Piece {
  uint8_t MessageType = kText;  // text or binary
  bool First = false;           // the message starts with these bytes
  bool Last = false;            // and ends with them
  size_t N = 0;
};

class WsConn {
 public:
  // `isServer`: this side accepted the connection, so it reads masked frames and writes plain
  // ones; the dialling side does the opposite. `buffered` holds bytes read past the handshake.
  WsConn(boost::asio::any_io_executor ex, http::StreamPtr stream, std::string buffered,
         bool isServer);

  using ControlHandler = std::function<http::Task<base::Status>(std::string payload)>;
  // Received pings and pongs go to these instead of being answered.
  void SetPingHandler(ControlHandler h) { onPing_ = std::move(h); }
  void SetPongHandler(ControlHandler h) { onPong_ = std::move(h); }

  // The next piece of a data message, at most buf.size() bytes; control frames met on the way
  // go to the handlers. A close frame is answered with its code before it ends the read; a
  // protocol fault is answered with 1002 and ends the read with "websocket: <fault>".
  http::Task<std::expected<Piece, ReadError>> ReadPiece(std::span<char> buf);

  // Writes one frame (masking `payload` in place on the dialling side). Frames from several
  // coroutines on the connection's executor never interleave. After a close frame nothing more
  // is written ("websocket: close sent").
  http::Task<base::Status> WriteFrame(uint8_t opcode, bool fin, std::span<char> payload);
  http::Task<base::Status> WriteControl(uint8_t opcode, std::string payload);

  // Ends the stream at once; pending reads and writes fail.
  void Close() { stream_->Close(); }

 private:
  struct Head {
    uint8_t opcode = 0;
    bool fin = false;
    bool masked = false;
    uint64_t length = 0;
    uint8_t mask[4] = {};
  };

  http::Task<base::Status> Fill(size_t n);  // until n bytes are buffered
  http::Task<base::Result<size_t>> ReadRaw(std::span<char> buf);
  http::Task<std::expected<Head, ReadError>> ReadHead();
  http::Task<ReadError> ProtocolError(std::string_view fault);
  ReadError StreamError(const base::Error& err) const;
  void Unmask(std::span<char> data);

  boost::asio::any_io_executor ex_;
  http::StreamPtr stream_;
  std::string rbuf_;
  size_t rpos_ = 0;
  bool isServer_;
  ControlHandler onPing_;
  ControlHandler onPong_;

  // The data frame being read.
  bool inMessage_ = false;
  bool firstPiece_ = false;
  uint8_t messageType_ = kText;
  bool frameFin_ = true;
  uint64_t remaining_ = 0;
  uint8_t mask_[4] = {};
  uint64_t maskPos_ = 0;

  // Writers queue here, oldest first: one frame at a time on the stream. Each waits on a wake
  // of its own, which the writer before it notifies as it leaves.
  bool writing_ = false;
  std::deque<http::Wake*> writers_;
  bool closeSent_ = false;
};

}  // namespace druvel::forward::internal
