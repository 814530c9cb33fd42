#include "platform/http/core/h1_parser.h"

#include <array>
#include <cstring>

#include "platform/base/encoding.h"
#include "platform/http/core/internal/field_lines.h"

namespace http::h1 {

namespace {

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// One line without its terminator; lines end in CRLF or a bare LF (RFC 9112 §2.2).
std::string_view StripCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  return line;
}

bool ParseVersion(std::string_view v, int& major, int& minor) {
  if (v.size() != 8 || !v.starts_with("HTTP/") || v[6] != '.' || v[5] < '0' || v[5] > '9' ||
      v[7] < '0' || v[7] > '9') {
    return false;
  }
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

enum class SlowLine { kField, kBlank, kError };

// The line at the start of `rest` (up to its LF), which the one-pass reader did not take: the
// error it is, the blank line, or a field after all, appended to `out`; `used` is its length.
SlowLine SlowFieldLine(std::string_view block, std::string_view rest, const Limits& limits,
                       std::vector<Header::BlockField>& out, ParseError& err, size_t& used) {
  size_t nl = rest.find('\n');
  std::string_view line = StripCR(rest.substr(0, nl));
  used = nl == std::string_view::npos ? rest.size() : nl + 1;
  if (line.empty()) {
    return SlowLine::kBlank;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    err = {400, ""};  // obs-fold or leading white space (RFC 9112 §5.2)
    return SlowLine::kError;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    err = {400, ""};
    return SlowLine::kError;
  }
  std::string_view name = line.substr(0, colon);
  for (char c : name) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) {
      err = {400, "invalid header name"};
      return SlowLine::kError;
    }
  }
  std::string_view value = TrimOWS(line.substr(colon + 1));
  if (!ValidHeaderFieldValue(value)) {
    err = {400, "invalid header value"};
    return SlowLine::kError;
  }
  if (out.size() >= limits.maxHeaderCount) {
    err = {431, ""};
    return SlowLine::kError;
  }
  out.push_back({static_cast<uint32_t>(name.data() - block.data()),
                 static_cast<uint32_t>(name.size()),
                 static_cast<uint32_t>(value.data() - block.data()),
                 static_cast<uint32_t>(value.size()), LookupKnownHeader(name), false});
  return SlowLine::kField;
}

// Splits `block` (field lines, each ending in CRLF or LF, up to the blank line) into `out`: in
// one pass, with the lines the pass does not take (the faulty ones, mostly) read one by one.
bool SplitFields(std::string_view block, const Limits& limits, std::vector<Header::BlockField>& out,
                 ParseError& err) {
  const char* q = block.data();
  const char* end = q + block.size();
  auto take = [&](const Header::BlockField& f) {
    if (out.size() >= limits.maxHeaderCount) {
      return false;  // the slow reader tells whether the line is faulty or one too many
    }
    out.push_back(f);
    return true;
  };
  while (true) {
    if (field_lines::Read<true>(block.data(), q, end, take) == field_lines::End::kBlank ||
        q == end) {
      return true;
    }
    size_t used;
    switch (SlowFieldLine(block, std::string_view(q, static_cast<size_t>(end - q)), limits, out,
                          err, used)) {
      case SlowLine::kField:
        q += used;
        break;
      case SlowLine::kBlank:
        return true;
      case SlowLine::kError:
        return false;
    }
  }
}

bool ParseContentLength(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) {
    return false;
  }
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool ValidMethod(std::string_view m) {
  if (m.empty()) {
    return false;
  }
  for (char c : m) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

namespace {
// The bytes a Host field may hold: letters, digits and "!$%&()*+,-.:;=['~]_".
constexpr std::array<bool, 256> kHostByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; c++) {
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  for (unsigned char c : std::string_view("!$%&()*+,-.:;=['~]_")) {
    t[c] = true;
  }
  return t;
}();
}  // namespace

bool ValidHostHeader(std::string_view h) {
  for (char ch : h) {
    if (!kHostByte[static_cast<unsigned char>(ch)]) {
      return false;
    }
  }
  // A port, when there is one, is digits (RFC 3986 port = *DIGIT): "host:80x" names nothing.
  // It follows the last ':' when no ']' of an IPv6 literal comes after that.
  size_t i = h.size();
  while (i > 0 && h[i - 1] != ':' && h[i - 1] != ']') {
    i--;
  }
  if (i > 0 && h[i - 1] == ':') {
    for (char c : h.substr(i)) {
      if (c < '0' || c > '9') {
        return false;
      }
    }
  }
  return true;
}

namespace {

// The request line (without its line end) into `out`.
bool ParseRequestLine(std::string_view line, RequestHead& out) {
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) {
    return false;
  }
  out.method = line.substr(0, sp1);
  out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  out.proto = line.substr(sp2 + 1);
  if (!ValidMethod(out.method) || out.target.empty()) {
    return false;
  }
  for (char c : out.target) {
    auto b = static_cast<unsigned char>(c);
    if (b <= ' ' || b == 0x7f) {
      return false;
    }
  }
  return ParseVersion(out.proto, out.major, out.minor);
}

// A whole head read in one pass from `start`, when it is all there and every line of it is one
// the pass takes; false leaves the head to the reader that looks for its end first.
bool ReadWholeHead(std::string_view buf, size_t start, const Limits& limits, RequestHead& out) {
  const char* p = buf.data() + start;
  const char* end = buf.data() + buf.size();
  const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
  if (nl == nullptr) {
    return false;
  }
  const char* block = static_cast<const char*>(nl) + 1;
  if (!ParseRequestLine(StripCR(std::string_view(p, static_cast<size_t>(block - 1 - p))), out)) {
    return false;
  }
  out.fields.clear();
  const char* q = block;
  auto take = [&](const Header::BlockField& f) {
    if (out.fields.size() >= limits.maxHeaderCount) {
      return false;
    }
    out.fields.push_back(f);
    return true;
  };
  if (field_lines::Read<true>(block, q, end, take) != field_lines::End::kBlank) {
    return false;
  }
  out.block = std::string_view(block, static_cast<size_t>(q - block));
  out.length = static_cast<size_t>(q - buf.data());
  return true;
}

}  // namespace

HeadStatus ParseRequestHead(std::string_view buf, const Limits& limits, RequestHead& out,
                            ParseError& err, size_t& scanned) {
  // RFC 9112 §2.2: ignore empty lines before the request line.
  size_t start = 0;
  while (start < buf.size() && (buf[start] == '\r' || buf[start] == '\n')) {
    if (buf[start] == '\r' && (start + 1 >= buf.size() || buf[start + 1] != '\n')) {
      break;
    }
    start += buf[start] == '\r' ? 2 : 1;
    if (start > 64) {
      err = {400, ""};
      return HeadStatus::Error;
    }
  }
  // At the first look the head is mostly there whole, and plain: read in one pass, without
  // looking for its end first. Any other head is looked for, then read (the search goes on from
  // where it stopped as more bytes come, so that a head sent a byte at a time costs no more).
  if (scanned == 0 && buf.size() - start <= limits.maxHeaderBytes &&
      ReadWholeHead(buf, start, limits, out)) {
    return HeadStatus::Complete;
  }
  // Find the blank line that ends the head: "\n\r\n" or "\n\n".
  size_t from = std::max(scanned, start);
  size_t end = std::string_view::npos;
  for (size_t i = from; i < buf.size(); i++) {
    const void* p = std::memchr(buf.data() + i, '\n', buf.size() - i);
    if (p == nullptr) {
      break;
    }
    i = static_cast<size_t>(static_cast<const char*>(p) - buf.data());
    if (i + 1 < buf.size() && buf[i + 1] == '\n') {
      end = i + 2;
      break;
    }
    if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') {
      end = i + 3;
      break;
    }
    if (i + 2 >= buf.size()) {
      // The blank line may still be arriving: rescan from this line end next time.
      scanned = std::max<size_t>(i, 1);
      if (buf.size() - start > limits.maxHeaderBytes) {
        err = {431, ""};
        return HeadStatus::Error;
      }
      return HeadStatus::Incomplete;
    }
  }
  if (end == std::string_view::npos) {
    scanned = std::max<size_t>(buf.size() > 2 ? buf.size() - 2 : 0, 1);
    if (buf.size() - start > limits.maxHeaderBytes) {
      err = {431, ""};
      return HeadStatus::Error;
    }
    return HeadStatus::Incomplete;
  }
  if (end - start > limits.maxHeaderBytes) {
    err = {431, ""};
    return HeadStatus::Error;
  }
  std::string_view head = buf.substr(start, end - start);
  size_t nl = head.find('\n');
  if (!ParseRequestLine(StripCR(head.substr(0, nl)), out)) {
    err = {400, ""};
    return HeadStatus::Error;
  }
  out.fields.clear();
  out.block = head.substr(nl + 1);
  if (!SplitFields(out.block, limits, out.fields, err)) {
    return HeadStatus::Error;
  }
  out.length = end;
  scanned = 0;
  return HeadStatus::Complete;
}

bool ParseFieldBlock(std::string_view block, const Limits& limits, Header& h, ParseError& err) {
  std::vector<Header::BlockField> fields;
  if (!SplitFields(block, limits, fields, err)) {
    return false;
  }
  for (const Header::BlockField& f : fields) {
    h.Add(block.substr(f.name, f.nameSize), block.substr(f.value, f.valueSize));
  }
  return true;
}

bool BuildRequest(const RequestHead& head, Request& r, Framing& framing, ParseError& err) {
  framing = Framing{};
  // The connection preface of HTTP/2 reaches the handler (cleartext HTTP/2 takes it from there).
  bool preface =
      head.method == "PRI" && head.target == "*" && head.proto == "HTTP/2.0" && head.fields.empty();
  if (head.major != 1 && !preface) {
    err = {505, "unsupported protocol version"};
    return false;
  }
  // The connection's request owns its line block unless a layer kept it: filled in place.
  RequestLine& line = r.MutableLine();
  // A new line holds "GET" and "HTTP/1.1" already: what is there is not written again, and the
  // rest is written over an emptied string (an append, cheaper than the general replace).
  auto refill = [](std::string& s, std::string_view v) {
    if (s != v) {
      s.clear();
      s.append(v);
    }
  };
  refill(line.Method, head.method);
  refill(line.Proto, head.proto);
  line.ProtoMajor = head.major;
  line.ProtoMinor = head.minor;
  refill(line.RequestURI, head.target);

  std::string_view target = head.target;
  bool justAuthority = head.method == "CONNECT" && !target.starts_with('/');
  // Parsed into the block's own URL: its strings are reused.
  base::Status parsed = justAuthority
                            ? ParseRequestURIInto("http://" + std::string(target), line.URL)
                            : ParseRequestURIInto(target, line.URL);
  if (!parsed) {
    err = {400, ""};
    return false;
  }
  if (justAuthority) {
    line.URL.Scheme.clear();
  }
  line.TargetParsed = !justAuthority;

  Header& h = r.Header;
  h.Clear();
  std::string_view host;
  int hosts = 0;
  std::string_view contentLength;
  bool haveCL = false;
  int transferEncodings = 0;
  std::string_view te;
  bool expect = false;
  std::string_view expectValue;
  for (const Header::BlockField& f : head.fields) {
    switch (f.known) {
      case KnownHeader::kHost:
        hosts++;
        host = head.Value(f);
        break;
      case KnownHeader::kContentLength: {
        std::string_view v = head.Value(f);
        if (haveCL && v != contentLength) {
          err = {400, ""};  // differing Content-Length values (RFC 9112 §6.3)
          return false;
        }
        haveCL = true;
        contentLength = v;
        break;
      }
      case KnownHeader::kTransferEncoding:
        transferEncodings++;
        te = head.Value(f);
        break;
      case KnownHeader::kExpect:
        expect = true;
        expectValue = head.Value(f);
        break;
      default:
        break;
    }
  }
  // The field lines go into the map with one copy; each field is a view into it. Go keeps Host
  // out of the map: it is Request.Host.
  h.KeepFields(head.block, head.fields, KnownHeader::kHost);
  if (r.ProtoAtLeast(1, 1) && hosts == 0 && !preface && head.method != "CONNECT") {
    err = {400, "missing required Host header"};
    return false;
  }
  if (hosts > 1) {
    err = {400, "too many Host headers"};
    return false;
  }
  if (hosts == 1 && !ValidHostHeader(host)) {
    err = {400, "malformed Host header"};
    return false;
  }
  refill(line.Host, line.URL.Host.empty() ? host : std::string_view(line.URL.Host));

  r.TransferEncoding.clear();
  if (transferEncodings > 0) {
    if (!r.ProtoAtLeast(1, 1)) {
      err = {400, ""};  // HTTP/1.0 framing with a transfer coding is faulty (RFC 9112 §6.1)
      return false;
    }
    if (transferEncodings > 1 || !EqualFold(TrimOWS(te), "chunked")) {
      err = {501, ""};
      return false;
    }
    if (haveCL) {
      err = {400, ""};  // both Content-Length and Transfer-Encoding (RFC 9112 §6.1)
      return false;
    }
    h.Del(KnownHeader::kTransferEncoding);
    r.TransferEncoding.emplace_back("chunked");
    r.ContentLength = -1;
    framing.kind = Framing::Chunked;
  } else if (haveCL) {
    int64_t n;
    if (!ParseContentLength(contentLength, n)) {
      err = {400, ""};
      return false;
    }
    r.ContentLength = n;
    framing.kind = n > 0 ? Framing::Length : Framing::None;
    framing.length = n;
  } else {
    r.ContentLength = 0;
  }

  // Connection options (RFC 9112 §9.3).
  const bool http10 = r.ProtoMajor() == 1 && r.ProtoMinor() == 0;
  bool listed = false;
  for (std::string_view v : h.ValuesOf(KnownHeader::kConnection)) {
    listed = listed || HeaderValueContainsToken(v, http10 ? "keep-alive" : "close");
  }
  r.Close = http10 ? !listed : listed;
  if (expect) {
    if (!EqualFold(expectValue, "100-continue")) {
      err = {417, ""};
      return false;
    }
    framing.expectContinue = r.ProtoAtLeast(1, 1) && framing.kind != Framing::None;
  }
  return true;
}

namespace {

// chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] ): checked for bytes
// that could end or split the line, the rest is passed over (no extension is understood).
bool ValidChunkExtension(std::string_view ext) {
  size_t i = 0;
  while (i < ext.size() && (ext[i] == ' ' || ext[i] == '\t')) {
    i++;
  }
  if (i == ext.size()) {
    return false;  // white space must lead to an extension
  }
  if (ext[i] != ';') {
    return false;
  }
  for (char c : ext) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) {
      return false;
    }
  }
  return true;
}

}  // namespace

// RFC 9112 §7.1, strictly: every line ends in CRLF, a size is 1*HEXDIG that fits, extensions
// are bounded, chunk data is followed by CRLF. Anything else is a framing error: a lenient
// reading here and a different one in front of us would let a request hide inside another.
ChunkedDecoder::Step ChunkedDecoder::Decode(std::string_view in, std::span<char> out) {
  Step st;
  auto fail = [&](const char* why) {
    state_ = State::Failed;
    error_ = why;
    st.status = Status::Error;
    return st;
  };
  while (st.consumed < in.size()) {
    char c = in[st.consumed];
    switch (state_) {
      case State::Size: {
        st.consumed++;
        if (c != '\n') {
          if (line_.size() >= kMaxChunkLine) {
            return fail("http: chunk size line too long");
          }
          line_.push_back(c);
          break;
        }
        if (line_.empty() || line_.back() != '\r') {
          return fail("http: chunk line not ended by CRLF");
        }
        std::string_view line(line_.data(), line_.size() - 1);
        size_t digits = 0;
        uint64_t n = 0;
        int v;
        while (digits < line.size() && (v = base::hex::DigitValue(line[digits])) >= 0) {
          if (n > (uint64_t(1) << 59)) {
            return fail("http chunk length too large");
          }
          n = n << 4 | static_cast<uint64_t>(v);
          digits++;
        }
        if (digits == 0) {
          return fail(line.empty() ? "empty hex number for chunk length"
                                   : "invalid byte in chunk length");
        }
        if (digits < line.size() && !ValidChunkExtension(line.substr(digits))) {
          return fail("invalid byte in chunk length");
        }
        line_.clear();
        remaining_ = n;
        state_ = n == 0 ? State::Trailer : State::Data;
        break;
      }
      case State::Data: {
        if (st.produced == out.size()) {
          return st;
        }
        size_t n =
            std::min<uint64_t>({remaining_, in.size() - st.consumed, out.size() - st.produced});
        std::memcpy(out.data() + st.produced, in.data() + st.consumed, n);
        st.consumed += n;
        st.produced += n;
        remaining_ -= n;
        if (remaining_ == 0) {
          state_ = State::DataCR;
        }
        break;
      }
      case State::DataCR:
        st.consumed++;
        if (c != '\r') {
          return fail("malformed chunked encoding");
        }
        state_ = State::DataLF;
        break;
      case State::DataLF:
        st.consumed++;
        if (c != '\n') {
          return fail("malformed chunked encoding");
        }
        state_ = State::Size;
        break;
      case State::Trailer: {
        st.consumed++;
        if (trailer_.size() >= (64 << 10)) {
          return fail("http: trailer too large");
        }
        if (c == '\n' && (trailer_.empty() || trailer_.back() != '\r')) {
          return fail("http: trailer line not ended by CRLF");
        }
        trailer_.push_back(c);
        // Ends with an empty line: the whole section is "\r\n", or it ends "\r\n\r\n".
        std::string_view t = trailer_;
        if (t == "\r\n" || t.ends_with("\r\n\r\n")) {
          state_ = State::Done;
          st.status = Status::Done;
          return st;
        }
        break;
      }
      case State::Done:
        st.status = Status::Done;
        return st;
      case State::Failed:
        st.status = Status::Error;
        return st;
    }
  }
  if (state_ == State::Done) {
    st.status = Status::Done;
  }
  return st;
}

}  // namespace http::h1
