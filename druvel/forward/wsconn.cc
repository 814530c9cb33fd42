/*
 * Turns a byte stream into websocket pieces and back. ReadPiece drives the reading side: ReadHead
 * parses and checks a header through Fill, ReadRaw then takes payload from the buffer before the
 * stream, and Unmask decodes it. Data frames come back piece by piece, with the unread rest kept
 * in members between calls, while pings, pongs and closes are handled inside the loop. Outgoing
 * frames, including the close answers the reader sends, pass through WriteFrame, where writing_
 * and writers_ let one frame at a time onto the stream and closeSent_ stops all that follow a
 * close.
 */
#include "druvel/forward/wsconn.h"

#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <memory>

#include "platform/base/fmt.h"
#include "platform/base/utf8.h"

namespace druvel::forward::internal {

namespace asio = boost::asio;

namespace {

constexpr size_t kMaxControlPayload = 125;
// How long a control frame the connection sends by itself (a close answer) may take.
constexpr auto kWriteWait = std::chrono::seconds(1);

// The names carry their own leading space, so that CloseErrorText can append the result directly:
// 1001 gives "websocket: close 1001 (going away)", while a code without a name, such as 3000,
// gives just "websocket: close 3000".
std::string_view CloseName(int code) {
  switch (code) {
    case 1000:
      return " (normal)";
    case 1001:
      return " (going away)";
    case 1002:
      return " (protocol error)";
    case 1003:
      return " (unsupported data)";
    case 1005:
      return " (no status)";
    case 1006:
      return " (abnormal closure)";
    case 1007:
      return " (invalid payload data)";
    case 1008:
      return " (policy violation)";
    case 1009:
      return " (message too big)";
    case 1010:
      return " (mandatory extension missing)";
    case 1011:
      return " (internal server error)";
    case 1015:
      return " (TLS handshake error)";
    default:
      return "";
  }
}

// The codes a peer may send in a close frame (RFC 6455 §7.4.1; 1004 to 1006 and 1015 are
// reserved for local use), plus the ranges for libraries and applications.
bool ValidReceivedCloseCode(int code) {
  if (code >= 3000 && code <= 4999) {
    return true;
  }
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014);
}

}  // namespace

std::string CloseErrorText(int code, std::string_view text) {
  std::string s = base::Sprintf("websocket: close %d", code);
  s += CloseName(code);
  if (!text.empty()) {
    s += ": ";
    s += text;
  }
  return s;
}

std::string FormatCloseMessage(int code, std::string_view text) {
  if (code == kCloseNoStatusReceived) {
    return {};
  }
  std::string out;
  out.reserve(2 + text.size());
  // For example 1002 is 0x03EA and goes out as the bytes 0x03 and 0xEA.
  out.push_back(static_cast<char>((code >> 8) & 0xFF));
  out.push_back(static_cast<char>(code & 0xFF));
  out += text;
  return out;
}

WsConn::WsConn(asio::any_io_executor ex, http::StreamPtr stream, std::string buffered,
               bool isServer)
    : ex_(std::move(ex)),
      stream_(std::move(stream)),
      rbuf_(std::move(buffered)),
      isServer_(isServer) {}

// Counts n from rpos_ and consumes nothing; the caller advances rpos_ itself. It may shift the
// buffer and reset rpos_, so pointers or offsets into rbuf_ taken before the call are stale after
// it.
http::Task<base::Status> WsConn::Fill(size_t n) {
  if (rbuf_.size() - rpos_ >= n) {
    co_return base::Ok();
  }
  // Dropping the consumed bytes first makes rbuf_.size() the number of unread bytes, which is what
  // the loop below compares with n.
  if (rpos_ > 0) {
    rbuf_.erase(0, rpos_);
    rpos_ = 0;
  }
  char tmp[4096];
  // A read may bring more than n bytes, such as the start of the payload; the surplus stays in
  // rbuf_ for ReadRaw or the next header.
  while (rbuf_.size() < n) {
    auto got = co_await stream_->ReadSome(std::span(tmp, sizeof tmp));
    if (!got) {
      co_return got.error();
    }
    rbuf_.append(tmp, *got);
  }
  co_return base::Ok();
}

// May return fewer bytes than asked for: buffered bytes are handed out alone, without topping them
// up from the stream. Callers loop or pass the short count on.
http::Task<base::Result<size_t>> WsConn::ReadRaw(std::span<char> buf) {
  if (rpos_ < rbuf_.size()) {
    size_t n = std::min(buf.size(), rbuf_.size() - rpos_);
    std::memcpy(buf.data(), rbuf_.data() + rpos_, n);
    rpos_ += n;
    if (rpos_ == rbuf_.size()) {
      rbuf_.clear();
      rpos_ = 0;
    }
    co_return n;
  }
  co_return co_await stream_->ReadSome(buf);
}

ReadError WsConn::StreamError(const base::Error& err) const {
  // A stream that ends without a close frame is an abnormal closure (RFC 6455 §7.1.5).
  if (err.Is(base::ErrEOF)) {
    return ReadError{base::Error(CloseErrorText(kCloseAbnormalClosure, "unexpected EOF")),
                     kCloseAbnormalClosure, "unexpected EOF"};
  }
  // Other failures keep CloseCode at 0, so the caller can tell them from a closure.
  return ReadError{err};
}

// Sends the close frame before handing back the error. The result of that write is dropped, since
// the fault is what the reader has to report.
http::Task<ReadError> WsConn::ProtocolError(std::string_view fault) {
  std::string data = FormatCloseMessage(kCloseProtocolError, fault);
  // The limit covers the two code bytes as well, so at most 123 bytes of the fault text are sent.
  if (data.size() > kMaxControlPayload) {
    data.resize(kMaxControlPayload);
  }
  (void)co_await WriteControl(kClose, std::move(data));
  co_return ReadError{base::Error("websocket: " + std::string(fault))};
}

// maskPos_ runs on from call to call, so a frame read in several parts keeps its place in the key:
// after 5 bytes the next one uses mask_[1]. For an unmasked frame the key is all zeros and the
// bytes stay as they are.
void WsConn::Unmask(std::span<char> data) {
  for (char& c : data) {
    c = static_cast<char>(c ^ mask_[maskPos_++ & 3]);
  }
}

http::Task<std::expected<WsConn::Head, ReadError>> WsConn::ReadHead() {
  if (auto st = co_await Fill(2); !st) {
    co_return std::unexpected(StreamError(st.error()));
  }
  const auto b0 = static_cast<uint8_t>(rbuf_[rpos_]);
  const auto b1 = static_cast<uint8_t>(rbuf_[rpos_ + 1]);
  Head h;
  h.fin = (b0 & 0x80) != 0;
  h.opcode = b0 & 0x0F;
  h.masked = (b1 & 0x80) != 0;
  const uint8_t len7 = b1 & 0x7F;
  // The 7-bit length is either the length itself or a marker: 126 means two length bytes follow,
  // 127 means eight. A masked frame with marker 126 thus has a header of 2 + 2 + 4 = 8 bytes.
  const size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  const size_t headLen = 2 + extra + (h.masked ? 4 : 0);
  if (auto st = co_await Fill(headLen); !st) {
    co_return std::unexpected(StreamError(st.error()));
  }
  // Taken only after the second Fill, which may have moved the buffered bytes.
  const auto* p = reinterpret_cast<const uint8_t*>(rbuf_.data() + rpos_ + 2);
  if (extra == 0) {
    h.length = len7;
  } else {
    // Most significant byte first: 0x01 0x2C becomes 1 << 8 | 0x2C = 300.
    for (size_t i = 0; i < extra; ++i) {
      h.length = (h.length << 8) | p[i];
    }
  }
  if (h.masked) {
    std::memcpy(h.mask, p + extra, 4);
  }
  rpos_ += headLen;

  // No extension was negotiated, so no reserved bit may be set (RFC 6455 §5.2).
  if ((b0 & 0x40) != 0) {
    co_return std::unexpected(co_await ProtocolError("RSV1 set"));
  }
  if ((b0 & 0x20) != 0) {
    co_return std::unexpected(co_await ProtocolError("RSV2 set"));
  }
  if ((b0 & 0x10) != 0) {
    co_return std::unexpected(co_await ProtocolError("RSV3 set"));
  }
  if (extra == 8 && (h.length >> 63) != 0) {
    co_return std::unexpected(co_await ProtocolError("invalid frame length"));
  }
  switch (h.opcode) {
    case kClose:
    case kPing:
    case kPong:
      if (h.length > kMaxControlPayload) {
        co_return std::unexpected(co_await ProtocolError("control frame length > 125"));
      }
      if (!h.fin) {
        co_return std::unexpected(co_await ProtocolError("control frame not final"));
      }
      break;
    case kText:
    case kBinary:
      // A new message may not start until the previous one has had its final frame; control frames
      // may come in between and leave inMessage_ alone.
      if (inMessage_) {
        co_return std::unexpected(
            co_await ProtocolError("message start before final message frame"));
      }
      break;
    case kContinuation:
      if (!inMessage_) {
        co_return std::unexpected(co_await ProtocolError("continuation after final message frame"));
      }
      break;
    default:
      co_return std::unexpected(
          co_await ProtocolError(base::Sprintf("unknown opcode %d", int(h.opcode))));
  }
  // Clients mask every frame, servers none (RFC 6455 §5.1).
  if (h.masked != isServer_) {
    co_return std::unexpected(co_await ProtocolError("incorrect mask flag"));
  }
  co_return h;
}

http::Task<std::expected<Piece, ReadError>> WsConn::ReadPiece(std::span<char> buf) {
  while (true) {
    if (remaining_ > 0) {
      // Never reads past the current frame, because the bytes after it belong to the next header.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, buf.size()));
      auto n = co_await ReadRaw(buf.first(want));
      if (!n) {
        co_return std::unexpected(StreamError(n.error()));
      }
      Unmask(buf.first(*n));
      remaining_ -= *n;
      // Last needs both the end of the frame and its fin bit. A final frame of 10 bytes read into
      // a 4-byte buffer gives pieces of 4, 4 and 2, and only the third is Last.
      Piece piece{messageType_, firstPiece_, remaining_ == 0 && frameFin_, *n};
      firstPiece_ = false;
      if (piece.Last) {
        inMessage_ = false;
      }
      co_return piece;
    }

    auto head = co_await ReadHead();
    if (!head) {
      co_return std::unexpected(std::move(head.error()));
    }
    // Overwriting the key is fine here: a header is read only once remaining_ is 0, so no data
    // frame is still being decoded.
    std::memcpy(mask_, head->mask, 4);
    maskPos_ = 0;
    if (head->opcode == kText || head->opcode == kBinary || head->opcode == kContinuation) {
      // A continuation keeps the messageType_ of the frame that started the message, as its own
      // opcode does not tell text from binary.
      if (head->opcode != kContinuation) {
        inMessage_ = true;
        firstPiece_ = true;
        messageType_ = head->opcode;
      }
      frameFin_ = head->fin;
      remaining_ = head->length;
      if (remaining_ == 0) {
        // An empty frame still counts: it may start or end a message.
        Piece piece{messageType_, firstPiece_, frameFin_, 0};
        firstPiece_ = false;
        if (piece.Last) {
          inMessage_ = false;
        }
        co_return piece;
      }
      continue;
    }

    // A control frame: read it whole.
    std::string payload(static_cast<size_t>(head->length), '\0');
    size_t got = 0;
    while (got < payload.size()) {
      auto n = co_await ReadRaw(std::span(payload.data() + got, payload.size() - got));
      if (!n) {
        co_return std::unexpected(StreamError(n.error()));
      }
      got += *n;
    }
    Unmask(std::span(payload.data(), payload.size()));
    if (head->opcode == kPing || head->opcode == kPong) {
      const ControlHandler& h = head->opcode == kPing ? onPing_ : onPong_;
      if (h) {
        // Reading waits for the handler, and an error from it ends the read.
        if (auto st = co_await h(std::move(payload)); !st) {
          co_return std::unexpected(ReadError{st.error()});
        }
      }
      continue;
    }

    int code = kCloseNoStatusReceived;
    std::string text;
    if (payload.size() >= 2) {
      code = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
      if (!ValidReceivedCloseCode(code)) {
        co_return std::unexpected(co_await ProtocolError(base::Sprintf("bad close code %d", code)));
      }
      text = payload.substr(2);
      if (!base::utf8::Valid(text)) {
        co_return std::unexpected(co_await ProtocolError("invalid utf8 payload in close frame"));
      }
    }
    // Answer the close with its code, as the closing handshake asks (RFC 6455 §5.5.1).
    (void)co_await WriteControl(kClose, FormatCloseMessage(code, ""));
    co_return std::unexpected(ReadError{base::Error(CloseErrorText(code, text)), code, text});
  }
}

http::Task<base::Status> WsConn::WriteFrame(uint8_t opcode, bool fin, std::span<char> payload) {
  // Checked again after each wake: the writer that leaves clears writing_ before the woken one
  // runs, so another coroutine may have taken the stream meanwhile. The queued pointer stays valid
  // because turn lives in this suspended coroutine until it is notified.
  while (writing_) {
    http::Wake turn;
    writers_.push_back(&turn);
    co_await turn.Wait();
  }
  // Runs on every way out, errors included, and only after the stream write below has finished.
  // Without it the queued writers would wait forever.
  struct Release {
    WsConn* c;
    ~Release() {
      c->writing_ = false;
      if (!c->writers_.empty()) {
        c->writers_.front()->Notify();
        c->writers_.pop_front();
      }
    }
  } release{this};
  writing_ = true;
  // Tested after the wait, since a close frame may have gone out while this writer was queued.
  if (closeSent_) {
    co_return base::Error("websocket: close sent");
  }

  // Room for the longest header: 2 bytes, 8 of extended length and 4 of mask key.
  char head[14];
  size_t n = 0;
  head[n++] = static_cast<char>((fin ? 0x80 : 0) | opcode);
  const uint8_t maskBit = isServer_ ? 0 : 0x80;
  const uint64_t len = payload.size();
  // Uses the shortest form that fits: 125 goes in the second byte itself, 300 as 126 followed by
  // 0x01 0x2C, and 65536 needs the eight-byte form.
  if (len <= 125) {
    head[n++] = static_cast<char>(maskBit | len);
  } else if (len <= 0xFFFF) {
    head[n++] = static_cast<char>(maskBit | 126);
    head[n++] = static_cast<char>(len >> 8);
    head[n++] = static_cast<char>(len & 0xFF);
  } else {
    head[n++] = static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      head[n++] = static_cast<char>((len >> shift) & 0xFF);
    }
  }
  if (!isServer_) {
    // Masks must be unpredictable to the server (RFC 6455 §10.3).
    uint8_t key[4];
    RAND_bytes(key, sizeof key);
    std::memcpy(head + n, key, 4);
    n += 4;
    for (size_t i = 0; i < payload.size(); ++i) {
      payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);
    }
  }
  // Set before the write, so that nothing follows a close frame even if sending it fails.
  if (opcode == kClose) {
    closeSent_ = true;
  }
  const std::string_view bufs[] = {std::string_view(head, n),
                                   std::string_view(payload.data(), payload.size())};
  co_return co_await stream_->WriteV(bufs);
}

http::Task<base::Status> WsConn::WriteControl(uint8_t opcode, std::string payload) {
  // A peer that stops reading must not hold this side forever: past the wait, the connection
  // is closed, as a missed write deadline leaves it unusable.
  auto alive = std::make_shared<bool>(true);
  // Started before WriteFrame, so time spent queued behind another writer counts towards the wait
  // too.
  asio::steady_timer deadline(ex_, kWriteWait);
  deadline.async_wait([alive, this](boost::system::error_code ec) {
    // A timer that has already expired can no longer be cancelled, and its handler may run after
    // this coroutine is done. The shared flag then keeps it from touching the connection, which
    // may be gone.
    if (!ec && *alive) {
      stream_->Close();
    }
  });
  auto st = co_await WriteFrame(opcode, true, std::span(payload.data(), payload.size()));
  *alive = false;
  deadline.cancel();
  co_return st;
}

}  // namespace druvel::forward::internal
