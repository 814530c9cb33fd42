// HTTP/2 framing (RFC 9113 §4 and §6): the frame types, flags, error codes and settings, the
// nine-octet frame header, and the frames a server writes. The room's other parts (HPACK, the
// server connection) build on it; the server in platform/http/server drives them. No I/O here.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/http/h2/out_buffer.h"

namespace http::h2 {

enum class FrameType : uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kPriority = 0x2,
  kRstStream = 0x3,
  kSettings = 0x4,
  kPushPromise = 0x5,
  kPing = 0x6,
  kGoAway = 0x7,
  kWindowUpdate = 0x8,
  kContinuation = 0x9,
};

namespace flags {
inline constexpr uint8_t kEndStream = 0x1;
inline constexpr uint8_t kAck = 0x1;
inline constexpr uint8_t kEndHeaders = 0x4;
inline constexpr uint8_t kPadded = 0x8;
inline constexpr uint8_t kPriority = 0x20;
}  // namespace flags

// RFC 9113 §7.
enum class ErrorCode : uint32_t {
  kNoError = 0x0,
  kProtocolError = 0x1,
  kInternalError = 0x2,
  kFlowControlError = 0x3,
  kSettingsTimeout = 0x4,
  kStreamClosed = 0x5,
  kFrameSizeError = 0x6,
  kRefusedStream = 0x7,
  kCancel = 0x8,
  kCompressionError = 0x9,
  kConnectError = 0xa,
  kEnhanceYourCalm = 0xb,
  kInadequateSecurity = 0xc,
  kHTTP11Required = 0xd,
};
std::string_view ErrorCodeName(ErrorCode code);

// RFC 9113 §6.5.2 (and RFC 8441 §3 for ENABLE_CONNECT_PROTOCOL).
enum class SettingId : uint16_t {
  kHeaderTableSize = 0x1,
  kEnablePush = 0x2,
  kMaxConcurrentStreams = 0x3,
  kInitialWindowSize = 0x4,
  kMaxFrameSize = 0x5,
  kMaxHeaderListSize = 0x6,
  kEnableConnectProtocol = 0x8,
};

struct Setting {
  SettingId id;
  uint32_t value;
};

inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr size_t kFrameHeaderSize = 9;
inline constexpr uint32_t kDefaultWindow = 65535;
inline constexpr uint32_t kMaxWindow = 0x7fffffff;
inline constexpr uint32_t kDefaultMaxFrameSize = 16384;
inline constexpr uint32_t kMaxFrameSizeLimit = (1u << 24) - 1;
inline constexpr uint32_t kDefaultHeaderTableSize = 4096;

struct FrameHeader {
  uint32_t length = 0;
  FrameType type = FrameType::kData;
  uint8_t flags = 0;
  uint32_t stream = 0;  // the reserved bit cleared
};

inline uint32_t ReadU32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void PutU32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

// `p` holds kFrameHeaderSize bytes.
inline FrameHeader ParseFrameHeader(const uint8_t* p) {
  FrameHeader h;
  h.length = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | uint32_t(p[2]);
  h.type = static_cast<FrameType>(p[3]);
  h.flags = p[4];
  h.stream = ReadU32(p + 5) & 0x7fffffff;
  return h;
}
inline void PutFrameHeader(char* p, uint32_t length, FrameType type, uint8_t fl, uint32_t stream) {
  p[0] = static_cast<char>(length >> 16);
  p[1] = static_cast<char>(length >> 8);
  p[2] = static_cast<char>(length);
  p[3] = static_cast<char>(type);
  p[4] = static_cast<char>(fl);
  PutU32(p + 5, stream & 0x7fffffff);
}

// The frames a server writes, appended to `out`.
void AppendFrameHeader(OutBuffer& out, uint32_t length, FrameType type, uint8_t fl,
                       uint32_t stream);
void AppendSettings(OutBuffer& out, const Setting* settings, size_t n);
void AppendSettingsAck(OutBuffer& out);
void AppendPing(OutBuffer& out, bool ack, const uint8_t payload[8]);
void AppendGoAway(OutBuffer& out, uint32_t lastStream, ErrorCode code, std::string_view debug = {});
void AppendRstStream(OutBuffer& out, uint32_t stream, ErrorCode code);
void AppendWindowUpdate(OutBuffer& out, uint32_t stream, uint32_t increment);

}  // namespace http::h2
