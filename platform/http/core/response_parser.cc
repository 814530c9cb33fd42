/*
 * Reads response heads in two ways. ParsePlainResponseHead checks a whole head in one pass over
 * the caller's bytes and keeps no state between calls, while ResponseParser is driven by Beast's
 * callbacks: status line, header fields, body bytes, then any trailer fields. Both must give the
 * same result for a head that the first accepts, so a change to what either one takes has to be
 * matched in the other. Body bytes never pass through the plain reader; ResponseParser copies them
 * into the window last given to SetOutput().
 */
#include "platform/http/core/response_parser.h"

#include <cstring>

#include "platform/http/core/internal/field_lines.h"

namespace http {

namespace bhttp = boost::beast::http;

// After Incomplete, call again with the head from its first byte and more data behind it. Read
// `out` only on Complete: its length is already set when the limit check refuses a head.
PlainHeadStatus ParsePlainResponseHead(std::string_view buf, size_t limit, Header& h,
                                       PlainHead& out) {
  const char* p = buf.data();
  const char* end = p + std::min(buf.size(), limit);
  // The answer when the bytes run out. Below the limit more may arrive; once `buf` has reached it,
  // waiting cannot help and the general parser decides.
  const PlainHeadStatus cut =
      buf.size() < limit ? PlainHeadStatus::Incomplete : PlainHeadStatus::NotPlain;
  // The status line: "HTTP/1.x NNN reason\r\n".
  if (end - p < 16) {
    // The shortest line accepted below, "HTTP/1.1 200 X" with its CRLF, has 16 bytes, so less can
    // only be a beginning. "HTT" is Incomplete; "HTX", or a short line that already holds a line
    // feed, is NotPlain.
    return buf.size() < limit && buf.find('\n') == std::string_view::npos &&
                   std::string_view("HTTP/1.").starts_with(buf.substr(0, 7))
               ? PlainHeadStatus::Incomplete
               : PlainHeadStatus::NotPlain;
  }
  // Fixed offsets: the minor version at 7, a space at 8, the code at 9 to 11, a space at 12 and
  // the reason from 13.
  if (std::memcmp(p, "HTTP/1.", 7) != 0 || (p[7] != '0' && p[7] != '1') || p[8] != ' ' ||
      p[12] != ' ' || p[13] == ' ') {
    return PlainHeadStatus::NotPlain;
  }
  int status = 0;
  for (int i = 9; i < 12; i++) {
    if (p[i] < '0' || p[i] > '9') {
      return PlainHeadStatus::NotPlain;
    }
    status = status * 10 + (p[i] - '0');
  }
  if (status < 200 || status > 599 || status == 204 || status == 304) {
    return PlainHeadStatus::NotPlain;
  }
  const char* q = field_lines::SkipText(p + 13, end);
  // Both bytes of the line ending are read below, so a line that stops right after its CR counts
  // as cut short.
  if (q + 1 >= end) {
    return cut;
  }
  if (q == p + 13 || q[0] != '\r' || q[1] != '\n') {
    return PlainHeadStatus::NotPlain;  // a reason is there, or the line is not plain
  }
  // Starts at the code, not at the reason, to equal what ResponseParser::StatusText() builds. It
  // is a view into `buf` and lives no longer than those bytes.
  std::string_view statusText(p + 9, static_cast<size_t>(q - (p + 9)));
  q += 2;
  const char* block = q;
  // The fields in one pass, each with its slot; the map gets them all at once, after the blank
  // line. The framing fields are read on the way: anything unusual leaves the head to the
  // general parser.
  constexpr size_t kMaxFields = 64;
  Header::BlockField fields[kMaxFields];  // left uninitialised: only the first n are read
  size_t n = 0;
  int lengths = 0;
  bool close = false, keepAlive = false;
  uint64_t length = 0;
  auto take = [&](const Header::BlockField& f) {
    // Refuses the 65th field before it could be written past the array.
    if (n == kMaxFields) {
      return false;
    }
    switch (f.known) {
      case KnownHeader::kContentLength: {
        // Eighteen digits stay below 10^18, so the uint64_t sum cannot overflow. A second
        // Content-Length is refused even when it repeats the first value.
        if (++lengths > 1 || f.valueSize == 0 || f.valueSize > 18) {
          return false;
        }
        for (char c : std::string_view(block + f.value, f.valueSize)) {
          if (c < '0' || c > '9') {
            return false;
          }
          length = length * 10 + static_cast<uint64_t>(c - '0');
        }
        break;
      }
      case KnownHeader::kTransferEncoding:
      case KnownHeader::kUpgrade:
        return false;
      case KnownHeader::kConnection:
      case KnownHeader::kProxyConnection: {  // read as Connection by the general parser
        // Only a lone token is understood: "keep-alive, Upgrade" refuses the head. Separate fields
        // may set both flags, and then close wins.
        std::string_view v(block + f.value, f.valueSize);
        if (EqualFold(v, "close")) {
          close = true;
        } else if (EqualFold(v, "keep-alive")) {
          keepAlive = true;
        } else {
          return false;
        }
        break;
      }
      default:
        break;
    }
    fields[n++] = f;
    return true;
  };
  switch (field_lines::Read<false>(block, q, end, take)) {
    case field_lines::End::kBlank:
      break;
    case field_lines::End::kShort:
      return cut;
    case field_lines::End::kIrregular:
      return PlainHeadStatus::NotPlain;
  }
  // A second length was refused in `take`, so this catches a head with none, whose body end must
  // be found in another way.
  if (lengths != 1) {
    return PlainHeadStatus::NotPlain;
  }
  out.length = static_cast<size_t>(q - p);
  // A head that fills the limit exactly is refused too: with a limit of 65536, 65535 bytes is the
  // longest accepted.
  if (out.length >= limit) {
    return PlainHeadStatus::NotPlain;
  }
  out.status = status;
  out.version = p[7] == '1' ? 11 : 10;
  out.statusText = statusText;
  // HTTP/1.1 persists unless told to close; HTTP/1.0 persists only when "keep-alive" was sent.
  out.keepAlive = !close && (out.version == 11 || keepAlive);
  out.contentLength = length;
  // Must stay after the last check, since nothing here takes fields back out of `h`.
  h.KeepFields(std::string_view(block, static_cast<size_t>(q - block)), std::span(fields, n));
  return PlainHeadStatus::Complete;
}

ResponseParser::ResponseParser(http::Header header, size_t headerLimit)
    : header_(std::move(header)) {
  // Beast's limit is 32 bits wide: clamping keeps a larger value from wrapping round to a tiny
  // one.
  header_limit(static_cast<std::uint32_t>(std::min<size_t>(headerLimit, UINT32_MAX)));
  // Removes Beast's default cap on body size, as the body is handed on window by window and not
  // collected here.
  body_limit(boost::none);
}

std::string ResponseParser::StatusText() const {
  std::string s = std::to_string(status_);
  // Restores leading zeros lost in the int: a code sent as "007" is stored as 7.
  while (s.size() < 3) {
    s.insert(s.begin(), '0');
  }
  if (!reason_.empty()) {
    s.push_back(' ');
    s += reason_;
  }
  return s;
}

void ResponseParser::on_request_impl(bhttp::verb, boost::beast::string_view,
                                     boost::beast::string_view, int, boost::beast::error_code& ec) {
  ec = bhttp::error::bad_method;
}

void ResponseParser::on_response_impl(int code, boost::beast::string_view reason, int version,
                                      boost::beast::error_code& ec) {
  status_ = code;
  version_ = version;
  // Copied because Beast's view points into the input buffer, which the caller may reuse after
  // put().
  reason_.assign(reason.data(), reason.size());
  if (version != 10 && version != 11) {
    ec = bhttp::error::bad_version;
  }
}

void ResponseParser::on_field_impl(bhttp::field, boost::beast::string_view name,
                                   boost::beast::string_view value, boost::beast::error_code&) {
  std::string_view n(name.data(), name.size());
  std::string_view v(value.data(), value.size());
  // Beast reports the trailer fields of a chunked body through this same callback; the flag set at
  // the end of the header keeps them out of the caller's map.
  if (headerDone_) {
    trailer_.AddParsed(n, v);
  } else {
    header_.AddParsed(n, v);
  }
}

void ResponseParser::on_header_impl(boost::beast::error_code&) { headerDone_ = true; }

void ResponseParser::on_body_init_impl(const boost::optional<std::uint64_t>&,
                                       boost::beast::error_code&) {}

// Returns how many bytes were taken, and Beast offers the rest again. With a 7-byte window and 10
// bytes of body, the first call takes 7 and the next takes none and sets need_buffer until
// SetOutput() gives new room.
size_t ResponseParser::Copy(boost::beast::string_view body, boost::beast::error_code& ec) {
  size_t n = std::min(body.size(), out_.size() - outN_);
  if (n > 0) {
    std::memcpy(out_.data() + outN_, body.data(), n);
    outN_ += n;
  } else if (!body.empty()) {
    // The reader's buffer is full: stop here (an eager parser would otherwise spin).
    ec = bhttp::error::need_buffer;
  }
  return n;
}

size_t ResponseParser::on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) {
  return Copy(body, ec);
}

void ResponseParser::on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                                          boost::beast::error_code&) {}

// Beast has already removed the chunk framing, so chunked and unchunked bodies fill the window
// alike.
size_t ResponseParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                          boost::beast::error_code& ec) {
  return Copy(body, ec);
}

void ResponseParser::on_finish_impl(boost::beast::error_code&) {}

}  // namespace http
