// Framing of the answers that platform APIs stream: JSON objects written one after another
// (with or without newlines between them, as event and watch streams send them) and
// server-sent events. Both take bytes as they arrive, in pieces of any size, and hand out whole
// items; they hold at most one unfinished item.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace apiclient {

// Splits a stream of JSON objects (or arrays) at their ends; whitespace between them is
// skipped, and so is anything but an object or array start (a keep-alive newline). Strings are
// followed, so braces inside them do not count.
class JSONObjectReader {
 public:
  // `maxObjectBytes` bounds one unfinished object; 0: no bound.
  explicit JSONObjectReader(size_t maxObjectBytes = 16 << 20) : max_(maxObjectBytes) {}
  // The objects that `data` completes, in order; fails when an object outgrows the bound.
  base::Result<std::vector<std::string>> Feed(std::string_view data);
  // Whether part of an object is waiting for more bytes.
  bool Pending() const { return depth_ > 0; }

 private:
  size_t max_;
  std::string cur_;
  int depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
};

struct ServerSentEvent {
  std::string Event;  // "message" when the stream gave no type
  std::string Data;   // the data lines joined with "\n"
  std::string ID;
};

// Server-sent events: lines ending in "\n", "\r\n" or "\r"; "event:", "data:", "id:" fields
// (one blank after the colon dropped); comment lines (":" first, the keep-alives) and unknown
// fields skipped; a blank line ends an event. An event with no data line is not dispatched.
class SSEReader {
 public:
  // `maxLineBytes` bounds one line; a longer one fails the stream.
  explicit SSEReader(size_t maxLineBytes = 1 << 20) : max_(maxLineBytes) {}
  base::Result<std::vector<ServerSentEvent>> Feed(std::string_view data);

 private:
  void Line(std::string_view line, std::vector<ServerSentEvent>& out);

  size_t max_;
  std::string line_;
  bool afterCR_ = false;
  ServerSentEvent ev_;
  bool hasData_ = false;
};

}  // namespace apiclient
