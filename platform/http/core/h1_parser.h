// The HTTP/1.1 request parser of the server: the request head (line and fields) over a byte
// buffer, its meaning (Host, framing, connection options) and the chunked decoder. Pure code
// over bytes, with limits, so that it can be fuzzed; the framing rules follow RFC 9112 and
// reject the forms used for request smuggling.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/core/header.h"
#include "platform/http/core/request.h"

namespace http::h1 {

struct Limits {
  size_t maxHeaderBytes = 64 << 10;
  size_t maxHeaderCount = 100;
};

struct RequestHead {
  std::string_view method;
  std::string_view target;
  std::string_view proto;
  int major = 1;
  int minor = 1;
  std::string_view block;  // the field lines and the blank line, as they came
  // The fields in order, as offsets into `block`, each with its slot and its value trimmed.
  std::vector<Header::BlockField> fields;
  size_t length = 0;  // bytes of the head including the blank line
  std::string_view Name(const Header::BlockField& f) const {
    return block.substr(f.name, f.nameSize);
  }
  std::string_view Value(const Header::BlockField& f) const {
    return block.substr(f.value, f.valueSize);
  }
};

// A request the server refuses: the status and the text Go's server puts after it (may be
// empty).
struct ParseError {
  int status = 400;
  std::string text;
};

enum class HeadStatus { Complete, Incomplete, Error };

// Looks for a complete head at the start of `buf`. `scanned` carries the offset already searched
// between calls on a growing buffer (start with 0).
HeadStatus ParseRequestHead(std::string_view buf, const Limits& limits, RequestHead& out,
                            ParseError& err, size_t& scanned);

struct Framing {
  enum Kind { None, Length, Chunked } kind = None;
  int64_t length = 0;
  bool expectContinue = false;
};

// Fills `r` from the head (method, target, URL, proto, header, Host, ContentLength,
// TransferEncoding, Close) and decides the body framing. Header strings are copied into the
// request's header map.
bool BuildRequest(const RequestHead& head, Request& r, Framing& framing, ParseError& err);

// Parses header lines ("Name: value\r\n"..., ending with an empty line) into `h` with the
// same rules as request fields; used for chunked trailers.
bool ParseFieldBlock(std::string_view block, const Limits& limits, Header& h, ParseError& err);

// RFC 9112 chunked transfer coding, incrementally and strictly (CRLF line ends only, sizes of
// hex digits that fit, extension lines of at most kMaxChunkLine bytes, CRLF after the data).
class ChunkedDecoder {
 public:
  static constexpr size_t kMaxChunkLine = 4096;
  enum class Status { Ok, Done, Error };
  struct Step {
    size_t consumed = 0;  // input bytes used
    size_t produced = 0;  // data bytes written to `out`
    Status status = Status::Ok;
  };
  // Decodes from `in` into `out`. Stops when `out` is full, input runs out or the body ends.
  Step Decode(std::string_view in, std::span<char> out);
  // The raw trailer section (field lines and the final empty line) once Done.
  const std::string& Trailer() const { return trailer_; }
  const char* Error() const { return error_; }
  void Reset() { *this = ChunkedDecoder(); }

 private:
  enum class State { Size, Data, DataCR, DataLF, Trailer, Done, Failed } state_ = State::Size;
  std::string line_;
  uint64_t remaining_ = 0;
  std::string trailer_;
  const char* error_ = nullptr;
};

// Token characters of RFC 9110.
bool IsTokenChar(unsigned char c);
bool ValidMethod(std::string_view m);
bool ValidHostHeader(std::string_view h);

}  // namespace http::h1
