/*
 * Writes small HTTP/2 frames into an OutBuffer and gives error codes their printable names. A
 * writer reserves the header and payload together, fills the bytes through the returned pointer,
 * then commits what it wrote, so a frame goes in as one piece. AppendFrameHeader is the exception:
 * it writes the nine header octets and leaves the payload to its caller.
 */
#include "platform/http/h2/frame.h"

namespace http::h2 {

std::string_view ErrorCodeName(ErrorCode code) {
  switch (code) {
    case ErrorCode::kNoError:
      return "NO_ERROR";
    case ErrorCode::kProtocolError:
      return "PROTOCOL_ERROR";
    case ErrorCode::kInternalError:
      return "INTERNAL_ERROR";
    case ErrorCode::kFlowControlError:
      return "FLOW_CONTROL_ERROR";
    case ErrorCode::kSettingsTimeout:
      return "SETTINGS_TIMEOUT";
    case ErrorCode::kStreamClosed:
      return "STREAM_CLOSED";
    case ErrorCode::kFrameSizeError:
      return "FRAME_SIZE_ERROR";
    case ErrorCode::kRefusedStream:
      return "REFUSED_STREAM";
    case ErrorCode::kCancel:
      return "CANCEL";
    case ErrorCode::kCompressionError:
      return "COMPRESSION_ERROR";
    case ErrorCode::kConnectError:
      return "CONNECT_ERROR";
    case ErrorCode::kEnhanceYourCalm:
      return "ENHANCE_YOUR_CALM";
    case ErrorCode::kInadequateSecurity:
      return "INADEQUATE_SECURITY";
    case ErrorCode::kHTTP11Required:
      return "HTTP_1_1_REQUIRED";
  }
  // Reached by a value with no enumerator: the enum is a plain uint32_t underneath, so a code
  // taken from a peer's frame can be any number.
  return "UNKNOWN";
}

// The caller must append exactly `length` octets of payload next, or the peer loses the frame
// boundaries.
void AppendFrameHeader(OutBuffer& out, uint32_t length, FrameType type, uint8_t fl,
                       uint32_t stream) {
  PutFrameHeader(out.Reserve(kFrameHeaderSize), length, type, fl, stream);
  out.Commit(kFrameHeaderSize);
}

void AppendSettings(OutBuffer& out, const Setting* settings, size_t n) {
  // Six octets a setting, two of id and four of value: three settings give a length field of 18
  // and 27 bytes in all.
  char* p = out.Reserve(kFrameHeaderSize + 6 * n);
  PutFrameHeader(p, static_cast<uint32_t>(6 * n), FrameType::kSettings, 0, 0);
  p += kFrameHeaderSize;
  for (size_t i = 0; i < n; i++, p += 6) {
    const auto id = static_cast<uint16_t>(settings[i].id);
    p[0] = static_cast<char>(id >> 8);
    p[1] = static_cast<char>(id);
    PutU32(p + 2, settings[i].value);
  }
  out.CommitTo(p);
}

void AppendSettingsAck(OutBuffer& out) {
  // An acknowledgement must have an empty payload; a peer treats another length as a connection
  // error.
  AppendFrameHeader(out, 0, FrameType::kSettings, flags::kAck, 0);
}

void AppendPing(OutBuffer& out, bool ack, const uint8_t payload[8]) {
  char* p = out.Reserve(kFrameHeaderSize + 8);
  PutFrameHeader(p, 8, FrameType::kPing, ack ? flags::kAck : 0, 0);
  std::memcpy(p + kFrameHeaderSize, payload, 8);
  out.Commit(kFrameHeaderSize + 8);
}

void AppendGoAway(OutBuffer& out, uint32_t lastStream, ErrorCode code, std::string_view debug) {
  const size_t len = 8 + debug.size();
  char* p = out.Reserve(kFrameHeaderSize + len);
  PutFrameHeader(p, static_cast<uint32_t>(len), FrameType::kGoAway, 0, 0);
  PutU32(p + kFrameHeaderSize, lastStream & 0x7fffffff);
  PutU32(p + kFrameHeaderSize + 4, static_cast<uint32_t>(code));
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!debug.empty()) {
    std::memcpy(p + kFrameHeaderSize + 8, debug.data(), debug.size());
  }
  out.Commit(kFrameHeaderSize + len);
}

void AppendRstStream(OutBuffer& out, uint32_t stream, ErrorCode code) {
  char* p = out.Reserve(kFrameHeaderSize + 4);
  PutFrameHeader(p, 4, FrameType::kRstStream, 0, stream);
  PutU32(p + kFrameHeaderSize, static_cast<uint32_t>(code));
  out.Commit(kFrameHeaderSize + 4);
}

void AppendWindowUpdate(OutBuffer& out, uint32_t stream, uint32_t increment) {
  char* p = out.Reserve(kFrameHeaderSize + 4);
  PutFrameHeader(p, 4, FrameType::kWindowUpdate, 0, stream);
  // The mask clears the reserved top bit. The increment has to be 1 to 0x7fffffff, as a peer takes
  // zero for an error.
  PutU32(p + kFrameHeaderSize, increment & 0x7fffffff);
  out.Commit(kFrameHeaderSize + 4);
}

}  // namespace http::h2
