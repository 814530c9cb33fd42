#include "platform/http/core/response_parser.h"

#include <array>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace http {

namespace bhttp = boost::beast::http;

namespace {

// Byte classes: token characters of a field name; what a field value or a reason may hold
// (visible characters, space, tab and obs-text).
constexpr uint8_t kToken = 1, kText = 2;
constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0x20; c < 256; c++) {
    t[c] = c == 0x7f ? 0 : kText;
  }
  t['\t'] = kText;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) {
    t[c] |= kToken;
  }
  for (int c = '0'; c <= '9'; c++) {
    t[c] |= kToken;
  }
  for (int c = 'a'; c <= 'z'; c++) {
    t[c] |= kToken;
    t[c - 'a' + 'A'] |= kToken;
  }
  return t;
}();

uint8_t ClassOf(char c) { return kClass[static_cast<unsigned char>(c)]; }

// The high bits of the control bytes (below 0x20, tab included, or DEL) among the eight at `p`:
// exact for "any?" and for the lowest one, so that runs of plain text are passed over a word at
// a time.
static_assert(std::endian::native == std::endian::little, "the lowest byte comes first");
uint64_t ControlBytes(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  uint64_t w;
  std::memcpy(&w, p, 8);
  uint64_t del = w ^ (kOnes * 0x7f);
  return (((w - kOnes * 0x20) & ~w) | ((del - kOnes) & ~del)) & kHighs;
}

#if defined(__SSE2__)
// Byte masks of sixteen bytes: those in [lo, lo + n) (unsigned), by the signed comparison of
// their distance from lo moved to the bottom of the signed range.
inline __m128i InRange(__m128i c, uint8_t lo, uint8_t n) {
  __m128i moved = _mm_add_epi8(c, _mm_set1_epi8(static_cast<char>(0x80 - lo)));
  return _mm_cmplt_epi8(moved, _mm_set1_epi8(static_cast<char>(0x80 + n)));
}
#endif

// The end of the run of field-name (token) bytes from `q`: letters, digits and dashes sixteen
// at a time, the other token bytes one at a time.
const char* SkipName(const char* q, const char* end) {
#if defined(__SSE2__)
  while (end - q >= 16) {
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    __m128i letter = InRange(_mm_or_si128(c, _mm_set1_epi8(0x20)), 'a', 26);
    __m128i digit = InRange(c, '0', 10);
    __m128i dash = _mm_cmpeq_epi8(c, _mm_set1_epi8('-'));
    auto plain =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, digit), dash)));
    if (plain != 0xffff) {
      q += std::countr_one(plain);
      break;
    }
    q += 16;
  }
#endif
  while (q < end && (ClassOf(*q) & kToken)) {
    q++;
  }
  return q;
}

// The end of the run of field-value bytes from `q`.
const char* SkipText(const char* q, const char* end) {
  while (true) {
#if defined(__SSE2__)
    while (end - q >= 16) {
      __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      __m128i control = _mm_or_si128(InRange(c, 0, 0x20), _mm_cmpeq_epi8(c, _mm_set1_epi8(0x7f)));
      if (auto m = static_cast<unsigned>(_mm_movemask_epi8(control)); m != 0) {
        q += std::countr_zero(m);
        break;
      }
      q += 16;
    }
#endif
    while (end - q >= 8) {
      // The lowest flagged byte is exact (a borrow only flags bytes above a true one).
      if (uint64_t m = ControlBytes(q); m != 0) {
        q += std::countr_zero(m) / 8;
        break;
      }
      q += 8;
    }
    if (q < end && (ClassOf(*q) & kText)) {
      q++;  // a tab or a byte after the last whole word
      continue;
    }
    return q;
  }
}

}  // namespace

PlainHeadStatus ParsePlainResponseHead(std::string_view buf, size_t limit, Header& h,
                                       PlainHead& out) {
  const char* p = buf.data();
  const char* end = p + std::min(buf.size(), limit);
  // The status line: "HTTP/1.x NNN reason\r\n".
  if (end - p < 16) {
    return buf.size() < limit && buf.find('\n') == std::string_view::npos &&
                   std::string_view("HTTP/1.").starts_with(buf.substr(0, 7))
               ? PlainHeadStatus::Incomplete
               : PlainHeadStatus::NotPlain;
  }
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
  const char* q = p + 13;
  while (q < end && (ClassOf(*q) & kText)) {
    q++;
  }
  if (q + 1 >= end) {
    return buf.size() < limit ? PlainHeadStatus::Incomplete : PlainHeadStatus::NotPlain;
  }
  if (q == p + 13 || q[0] != '\r' || q[1] != '\n') {
    return PlainHeadStatus::NotPlain;  // a reason is there, or the line is not plain
  }
  std::string_view statusText(p + 9, static_cast<size_t>(q - (p + 9)));
  q += 2;
  const char* block = q;
  // The fields in one pass: each line is checked, its name's slot found, and its place noted;
  // the map gets them all at once, after the blank line.
  constexpr size_t kMaxFields = 64;
  Header::BlockField fields[kMaxFields];  // left uninitialised: only the first n are read
  size_t n = 0;
  int lengths = 0;
  bool close = false, keepAlive = false;
  uint64_t length = 0;
  while (true) {
    if (end - q < 2) {
      return buf.size() < limit ? PlainHeadStatus::Incomplete : PlainHeadStatus::NotPlain;
    }
    if (q[0] == '\r') {
      if (q[1] != '\n') {
        return PlainHeadStatus::NotPlain;
      }
      q += 2;
      break;
    }
    const char* name = q;
    q = SkipName(q, end);
    if (q == end) {
      return buf.size() < limit ? PlainHeadStatus::Incomplete : PlainHeadStatus::NotPlain;
    }
    if (q == name || *q != ':' || n == kMaxFields) {
      return PlainHeadStatus::NotPlain;
    }
    const auto nameSize = static_cast<size_t>(q - name);
    q++;
    while (q < end && (*q == ' ' || *q == '\t')) {
      q++;
    }
    const char* value = q;
    q = SkipText(q, end);
    if (end - q < 2) {
      return buf.size() < limit ? PlainHeadStatus::Incomplete : PlainHeadStatus::NotPlain;
    }
    if (q[0] != '\r' || q[1] != '\n') {
      return PlainHeadStatus::NotPlain;
    }
    const char* vend = q;
    while (vend > value && (vend[-1] == ' ' || vend[-1] == '\t')) {
      vend--;
    }
    // Written as it came when it reads exactly "name: value\r\n".
    const bool line = value == name + nameSize + 2 && name[nameSize + 1] == ' ' && vend == q;
    q += 2;
    std::string_view v(value, static_cast<size_t>(vend - value));
    const KnownHeader k = LookupKnownHeader(std::string_view(name, nameSize));
    switch (k) {
      case KnownHeader::kContentLength:
        if (++lengths > 1 || v.empty() || v.size() > 18) {
          return PlainHeadStatus::NotPlain;
        }
        for (char c : v) {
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
      case KnownHeader::kProxyConnection:  // read as Connection by the general parser
        if (EqualFold(v, "close")) {
          close = true;
        } else if (EqualFold(v, "keep-alive")) {
          keepAlive = true;
        } else {
          return PlainHeadStatus::NotPlain;
        }
        break;
      default:
        break;
    }
    fields[n++] = Header::BlockField{static_cast<uint32_t>(name - block),
                                     static_cast<uint32_t>(nameSize),
                                     static_cast<uint32_t>(value - block),
                                     static_cast<uint32_t>(v.size()),
                                     k,
                                     line};
  }
  if (lengths != 1) {
    return PlainHeadStatus::NotPlain;
  }
  out.length = static_cast<size_t>(q - p);
  if (out.length >= limit) {
    return PlainHeadStatus::NotPlain;
  }
  out.status = status;
  out.version = p[7] == '1' ? 11 : 10;
  out.statusText = statusText;
  out.keepAlive = !close && (out.version == 11 || keepAlive);
  out.contentLength = length;
  h.KeepFields(std::string_view(block, static_cast<size_t>(q - block)), std::span(fields, n));
  return PlainHeadStatus::Complete;
}

ResponseParser::ResponseParser(http::Header header, size_t headerLimit)
    : header_(std::move(header)) {
  header_limit(static_cast<std::uint32_t>(std::min<size_t>(headerLimit, UINT32_MAX)));
  body_limit(boost::none);
}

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
