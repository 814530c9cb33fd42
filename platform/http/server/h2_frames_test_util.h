// A raw HTTP/2 peer for tests: frames built and read by hand, without the tables of HPACK, so
// that a test can send what no HTTP/2 library would (floods, resets, lengths that lie) in
// cleartext with prior knowledge.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/server/server_test_util.h"

namespace http::testing::h2 {

// Frame types, flags and error codes of RFC 9113 that these tests use.
enum : uint8_t { kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6, kGoAway = 7 };
enum : uint8_t { kEndStream = 1, kAck = 1, kEndHeaders = 4 };
enum : uint32_t {
  kProtocolError = 1,
  kInternalError = 2,
  kCancel = 8,
  kRefusedStream = 7,
  kEnhanceYourCalm = 11
};
inline constexpr std::string_view kClientMagic = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

inline std::string U32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

inline uint32_t ReadU32(std::string_view b) {
  return uint32_t(uint8_t(b[0])) << 24 | uint32_t(uint8_t(b[1])) << 16 |
         uint32_t(uint8_t(b[2])) << 8 | uint32_t(uint8_t(b[3]));
}

inline std::string Frame(uint8_t type, uint8_t flags, uint32_t stream,
                         std::string_view payload = {}) {
  std::string out = U32(static_cast<uint32_t>(payload.size()) << 8).substr(0, 3);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  out += U32(stream & 0x7fffffff);
  out += payload;
  return out;
}

// HPACK without the tables: every field a literal that is never indexed (short names and values).
inline std::string Literal(std::string_view name, std::string_view value) {
  std::string out(1, '\x10');
  out += static_cast<char>(name.size());
  out += name;
  out += static_cast<char>(value.size());
  out += value;
  return out;
}

// A request's HEADERS frame; `extra` fields follow the pseudo-fields.
inline std::string RequestFrame(uint32_t stream, std::string_view method, std::string_view path,
                                bool end,
                                std::vector<std::pair<std::string, std::string>> extra = {}) {
  std::string block = Literal(":method", method) + Literal(":scheme", "http") +
                      Literal(":authority", "a") + Literal(":path", path);
  for (const auto& [k, v] : extra) {
    block += Literal(k, v);
  }
  return Frame(kHeaders, kEndHeaders | (end ? kEndStream : 0), stream, block);
}

struct Received {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

// Takes the first whole frame off `buf`; nothing while it holds less than one.
inline std::optional<Received> TakeFrame(std::string& buf) {
  if (buf.size() < 9) {
    return std::nullopt;
  }
  size_t len = ReadU32(std::string(1, '\0') + buf.substr(0, 3));
  if (buf.size() < 9 + len) {
    return std::nullopt;
  }
  Received f;
  f.type = static_cast<uint8_t>(buf[3]);
  f.flags = static_cast<uint8_t>(buf[4]);
  f.stream = ReadU32(buf.substr(5, 4)) & 0x7fffffff;
  f.payload = buf.substr(9, len);
  buf.erase(0, 9 + len);
  return f;
}

// A raw HTTP/2 connection from the test thread, reads bounded by the socket's time-out.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(Dial(port, 3000)) {}
  ~RawClient() { ::close(fd_); }
  int fd() const { return fd_; }

  // The client preface with empty SETTINGS; with `ack`, the server's SETTINGS is read and
  // acknowledged first, so that its limits are in force.
  void Start(bool ack = true) {
    Send(std::string(kClientMagic) + Frame(kSettings, 0, 0));
    if (!ack) {
      return;
    }
    while (auto f = Next()) {
      if (f->type == kSettings && !(f->flags & kAck)) {
        Send(Frame(kSettings, kAck, 0));
        return;
      }
    }
    ADD_FAILURE() << "no SETTINGS from the server";
  }
  void Send(std::string_view data) { SendAll(fd_, data); }

  // The next frame; nothing at the end of the stream or after the time-out.
  std::optional<Received> Next() {
    while (true) {
      if (auto f = TakeFrame(buf_)) {
        return f;
      }
      char tmp[16384];
      ssize_t got = Recv(fd_, tmp, sizeof tmp);
      if (got <= 0) {
        return std::nullopt;
      }
      buf_.append(tmp, static_cast<size_t>(got));
    }
  }
  // Every frame until the server closes (or the time-out passes).
  std::vector<Received> Drain() {
    std::vector<Received> out;
    while (auto f = Next()) {
      out.push_back(std::move(*f));
    }
    return out;
  }

 private:
  int fd_;
  std::string buf_;
};

// The GOAWAY among `frames`, if any: its error code.
inline std::optional<uint32_t> GoAwayCode(const std::vector<Received>& frames) {
  for (const auto& f : frames) {
    if (f.type == kGoAway && f.payload.size() >= 8) {
      return ReadU32(f.payload.substr(4, 4));
    }
  }
  return std::nullopt;
}

inline size_t Count(const std::vector<Received>& frames, uint8_t type, uint8_t flags = 0) {
  size_t n = 0;
  for (const auto& f : frames) {
    n += f.type == type && (f.flags & flags) == flags;
  }
  return n;
}

}  // namespace http::testing::h2
