/*
 * Reads HTTP/1.x responses in two ways. A fast path looks at a whole head in a buffer and takes
 * just the plain shape, a final status with one Content-Length; its result tells the caller when a
 * head is something else. The Boost.Beast callbacks cover the general case: fields go to the
 * header map until the header is done and to the trailer map afterwards, while body bytes are
 * copied straight into the reader's buffer. Both ways store fields through AddParsed.
 */
#include "platform/http/response_parser.h"

#include <array>
#include <cstring>

namespace http {

namespace bhttp = boost::beast::http;

namespace {

// The table is built at compile time, so a test is one index. The unsigned parameter keeps bytes
// above 0x7f from becoming negative indexes.
bool IsToken(unsigned char c) {
  static constexpr auto kTable = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) {
      t[c] = true;
    }
    for (int c = '0'; c <= '9'; c++) {
      t[c] = true;
    }
    for (int c = 'a'; c <= 'z'; c++) {
      t[c] = true;
      t[c - 'a' + 'A'] = true;
    }
    return t;
  }();
  return kTable[c];
}

// Visible characters, space, tab and obs-text: what a field value or a reason may hold.
bool IsText(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

}  // namespace

// The map is touched in the last loop, so a result other than Complete leaves it as it was.
// out.length may be set before a NotPlain, so out counts after Complete alone. out.statusText is a
// view into buf and lives no longer than buf does.
PlainHeadStatus ParsePlainResponseHead(std::string_view buf, size_t limit, Header& h,
                                       PlainHead& out) {
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // Not all there yet, unless it is too long or ends its lines with a bare LF.
    if (buf.size() >= limit) {
      return PlainHeadStatus::NotPlain;
    }
    for (size_t i = buf.find('\n'); i != std::string_view::npos; i = buf.find('\n', i + 1)) {
      if (i == 0 || buf[i - 1] != '\r') {
        return PlainHeadStatus::NotPlain;
      }
    }
    return PlainHeadStatus::Incomplete;
  }
  out.length = end + 4;
  // The limit is exclusive, as in the incomplete case above: with 4096, a head of 4095 bytes
  // passes and one of 4096 does not.
  if (out.length >= limit) {
    return PlainHeadStatus::NotPlain;
  }
  std::string_view head = buf.substr(0, end + 2);  // each line with its CRLF
  // The status line.
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // Fixed columns: in "HTTP/1.1 200 OK" the minor version is at 7, blanks at 8 and 12, the code at
  // 9 to 11 and the reason from 13. The size test comes first and makes these indexes valid.
  if (line.size() < 14 || !line.starts_with("HTTP/1.") || (line[7] != '0' && line[7] != '1') ||
      line[8] != ' ' || line[12] != ' ' || line[13] == ' ') {
    return PlainHeadStatus::NotPlain;
  }
  int status = 0;
  for (size_t i = 9; i < 12; i++) {
    if (line[i] < '0' || line[i] > '9') {
      return PlainHeadStatus::NotPlain;
    }
    status = status * 10 + (line[i] - '0');
  }
  // An informational head is followed by another head, and 204 and 304 have no body whatever their
  // length field says, so "one length, one body" does not hold for them.
  if (status < 200 || status > 599 || status == 204 || status == 304) {
    return PlainHeadStatus::NotPlain;
  }
  for (size_t i = 13; i < line.size(); i++) {
    if (!IsText(static_cast<unsigned char>(line[i]))) {
      return PlainHeadStatus::NotPlain;
    }
  }
  // The fields, checked before any goes into the map.
  constexpr size_t kMaxFields = 64;
  std::string_view names[kMaxFields];
  std::string_view values[kMaxFields];
  size_t n = 0;
  int lengths = 0;
  bool close = false, keepAlive = false;
  uint64_t length = 0;
  size_t pos = eol + 2;
  while (pos < head.size()) {
    eol = head.find("\r\n", pos);
    line = head.substr(pos, eol - pos);
    pos = eol + 2;
    size_t colon = line.find(':');
    // A folded line starts with a blank, so it fails here for lack of a colon or at the token test
    // below.
    if (colon == 0 || colon == std::string_view::npos || n == kMaxFields) {
      return PlainHeadStatus::NotPlain;
    }
    std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!IsToken(static_cast<unsigned char>(c))) {
        return PlainHeadStatus::NotPlain;
      }
    }
    std::string_view value = line.substr(colon + 1);
    for (char c : value) {
      if (!IsText(static_cast<unsigned char>(c))) {
        return PlainHeadStatus::NotPlain;
      }
    }
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
      value.remove_suffix(1);
    }
    switch (LookupKnownHeader(name)) {
      case KnownHeader::kContentLength:
        // Eighteen digits reach 999999999999999999, which fits 64 bits, so the sum below cannot
        // overflow. A second Content-Length is refused even if it repeats the first.
        if (++lengths > 1 || value.empty() || value.size() > 18) {
          return PlainHeadStatus::NotPlain;
        }
        for (char c : value) {
          if (c < '0' || c > '9') {
            return PlainHeadStatus::NotPlain;
          }
          length = length * 10 + static_cast<uint64_t>(c - '0');
        }
        break;
      case KnownHeader::kTransferEncoding:
      case KnownHeader::kUpgrade:
        return PlainHeadStatus::NotPlain;
      case KnownHeader::kConnection:
        if (EqualFold(value, "close")) {
          close = true;
        } else if (EqualFold(value, "keep-alive")) {
          keepAlive = true;
        } else {
          return PlainHeadStatus::NotPlain;
        }
        break;
      default:
        break;
    }
    names[n] = name;
    values[n] = value;
    n++;
  }
  if (lengths != 1) {
    return PlainHeadStatus::NotPlain;
  }
  out.status = status;
  out.version = buf[7] == '1' ? 11 : 10;
  out.statusText = buf.substr(9, head.find("\r\n") - 9);
  // close wins over keep-alive. HTTP/1.1 stays open unless told otherwise, HTTP/1.0 just when it
  // says keep-alive.
  out.keepAlive = !close && (out.version == 11 || keepAlive);
  out.contentLength = length;
  for (size_t i = 0; i < n; i++) {
    h.AddParsed(names[i], values[i]);
  }
  return PlainHeadStatus::Complete;
}

// Beast takes a 32-bit header limit, so a larger one is clamped instead of wrapping round to a
// small number. The body goes to the caller piece by piece and needs no total limit here.
ResponseParser::ResponseParser(http::Header header, size_t headerLimit)
    : header_(std::move(header)) {
  header_limit(static_cast<std::uint32_t>(std::min<size_t>(headerLimit, UINT32_MAX)));
  body_limit(boost::none);
}

// The code is padded to three digits: 7 gives "007". The blank is left out when there is no
// reason.
std::string ResponseParser::StatusText() const {
  std::string s = std::to_string(status_);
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
  reason_.assign(reason.data(), reason.size());
  if (version != 10 && version != 11) {
    ec = bhttp::error::bad_version;
  }
}

void ResponseParser::on_field_impl(bhttp::field, boost::beast::string_view name,
                                   boost::beast::string_view value, boost::beast::error_code&) {
  std::string_view n(name.data(), name.size());
  std::string_view v(value.data(), value.size());
  if (headerDone_) {
    trailer_.AddParsed(n, v);
  } else {
    header_.AddParsed(n, v);
  }
}

void ResponseParser::on_header_impl(boost::beast::error_code&) { headerDone_ = true; }

void ResponseParser::on_body_init_impl(const boost::optional<std::uint64_t>&,
                                       boost::beast::error_code&) {}

// Taking fewer bytes than offered leaves the rest with the parser. With room for 100 and 250
// offered, 100 are copied; the next call finds no room and reports need_buffer.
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

size_t ResponseParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                          boost::beast::error_code& ec) {
  return Copy(body, ec);
}

void ResponseParser::on_finish_impl(boost::beast::error_code&) {}

}  // namespace http
