/*
 * Runs the server side of one HTTP/2 connection: Receive takes the client's bytes in pieces of
 * whatever size, and frames to send gather in out_. Receive cuts the input into frames; DATA goes
 * on as it arrives, other known frames are handed over whole, and header blocks pass through the
 * HPACK decoder to OnField and EndBlock, which check the request before the owner hears of it
 * through events_. The owner answers with BeginHeaders and EndHeaders, then SendRoom and
 * DataHeader, and gives body bytes back with Consume. Start puts the server's SETTINGS first in
 * the output. An event may call back into the session and close the current stream, so Close
 * clears cur_ and block_.target, and callers look at them again. Once closing_ is set, no more
 * input is read.
 */
#include "platform/http/h2/server_session.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace http::h2 {

namespace {

using Clock = std::chrono::steady_clock;

// The pseudo-header fields a head has had, as 1 << FieldKind, and a field of another kind.
constexpr uint8_t kMethodBit = 1 << static_cast<int>(FieldKind::kMethod);
constexpr uint8_t kSchemeBit = 1 << static_cast<int>(FieldKind::kScheme);
constexpr uint8_t kAuthorityBit = 1 << static_cast<int>(FieldKind::kAuthority);
constexpr uint8_t kPathBit = 1 << static_cast<int>(FieldKind::kPath);
// Shares a byte with the four bits above, so a pseudo-header's FieldKind has to stay below 7. Once
// it is set, a further pseudo-header field makes the block malformed.
constexpr uint8_t kAfterPseudo = 0x80;

// The static table's indices of the names the checks below look at.
constexpr uint8_t kStaticAuthority = 1;
constexpr uint8_t kStaticMethod = 2;
constexpr uint8_t kStaticPath = 4;
constexpr uint8_t kStaticScheme = 6;
constexpr uint8_t kStaticStatus = 8;
constexpr uint8_t kStaticContentLength = 28;
constexpr uint8_t kStaticTransferEncoding = 57;

// What the checks of a field found, kept with the client's table entries (hpack::Field::marks)
// so that a field sent again as an index is not looked at again: the field kind in the low
// bits, then whether it passed, its value is plain, it is :method CONNECT, or Content-Length
// (which each request parses).
constexpr uint8_t kKindMask = 0x07;
// Set in the marks of every field that passed. It keeps them from being 0, which stands for "not
// looked at" in a table entry and for "malformed" as the result of CheckField.
constexpr uint8_t kChecked = 0x08;
constexpr uint8_t kPlain = 0x10;
constexpr uint8_t kConnect = 0x20;
constexpr uint8_t kContentLength = 0x40;

// Field names: RFC 9110 tokens without upper-case letters (RFC 9113 §8.2.1).
constexpr std::array<bool, 256> kNameByte = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; c++) {
    t[c] = true;
  }
  for (int c = '0'; c <= '9'; c++) {
    t[c] = true;
  }
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) {
    t[static_cast<unsigned char>(c)] = true;
  }
  return t;
}();

// Bytes of a field value: 0 as they are, 1 a control character a value may hold (its writer
// must take care), 2 never (NUL, CR, LF: RFC 9113 §8.2.1).
constexpr std::array<uint8_t, 256> kValueByte = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; c++) {
    t[c] = 1;
  }
  // These lines correct what the loop set for the control range, so they have to come after it:
  // tab is plain, and three bytes become forbidden.
  t['\t'] = 0;
  t[0x7f] = 1;
  t[0] = t['\r'] = t['\n'] = 2;
  return t;
}();

// A colon is not in the table, so pseudo-header names fail here and CheckField has to sort them
// out before it calls this.
bool ValidName(std::string_view n) {
  if (n.empty()) {
    return false;
  }
  for (unsigned char c : n) {
    if (!kNameByte[c]) {
      return false;
    }
  }
  return true;
}

constexpr uint64_t kOnes = 0x0101010101010101;
constexpr uint64_t kHighs = 0x8080808080808080;

// 0: a plain value, 1: a value with control characters, 2: not a valid value (a byte it must
// not hold, or white space at either end). Eight bytes at a time while none is below 0x20 or
// DEL (bytes from 0x80 up are never flagged).
int ValueClass(std::string_view v) {
  if (v.empty()) {
    return 0;
  }
  if (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t') {
    return 2;
  }
  size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, v.data() + i, 8);
    // XOR turns a DEL byte into 0. Below, a byte under 0x20 borrows when 0x20 is taken off, and a
    // zero byte when 1 is, which sets its high bit: 0x0A - 0x20 gives 0xEA, while 0x41 - 0x20
    // gives 0x21. A borrow can also flag the next byte up wrongly, but that only sends the rest to
    // the slower loop, which decides by the table.
    const uint64_t del = w ^ (kOnes * 0x7f);
    if ((((w - kOnes * 0x20) & ~w) | ((del - kOnes) & ~del)) & kHighs) {
      break;
    }
  }
  int worst = 0;
  for (; i < v.size(); i++) {
    worst |= kValueByte[static_cast<unsigned char>(v[i])];
  }
  // The classes were joined with OR, so a value holding both a 1 and a 2 comes out as 3, which
  // still means invalid.
  return worst >= 2 ? 2 : worst;
}

// RFC 9113 §8.2.2: connection-specific fields make a request malformed.
bool ConnectionSpecific(std::string_view name, uint8_t staticName) {
  // The other names tested below are not in HPACK's static table, so a static index settles the
  // question without comparing strings.
  if (staticName != 0) {
    return staticName == kStaticTransferEncoding;
  }
  switch (name.size()) {
    case 7:
      return name == "upgrade";
    case 10:
      return name == "connection" || name == "keep-alive";
    case 16:
      return name == "proxy-connection";
    case 17:
      return name == "transfer-encoding";
    default:
      return false;
  }
}

// Takes digits only, so a sign, a space or a list such as "5, 5" fails, while "007" gives 7. At
// most 18 digits keep n below 10^18, which fits an int64_t, so the multiplication cannot overflow.
// out is left as it was on failure.
bool ParseLength(std::string_view v, int64_t& out) {
  if (v.empty() || v.size() > 18) {
    return false;
  }
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') {
      return false;
    }
    n = n * 10 + (c - '0');
  }
  out = n;
  return true;
}

}  // namespace

// Lives for one Decode call in OnFragment. It hands back the session's own answer, which is false
// only after Fatal.
class ServerSession::Sink final : public hpack::FieldSink {
 public:
  explicit Sink(ServerSession& s) : s_(s) {}
  bool OnField(const hpack::Field& f) override { return s_.OnField(f); }

 private:
  ServerSession& s_;
};

// Starts full, so a whole burst is allowed right after the connection opens.
ServerSession::Bucket::Bucket(uint32_t burst) : tokens(burst), last(Clock::now()) {}

// Adds tokens for the time since the last call, up to burst, then takes one. With a burst of 100
// and 10 per second, half a second adds 5. A refused call takes nothing and keeps the fraction
// gained so far, so calling often does not slow the refill.
bool ServerSession::Bucket::Take(uint32_t burst, uint32_t perSecond) {
  const auto now = Clock::now();
  tokens = std::min<double>(burst,
                            tokens + perSecond * std::chrono::duration<double>(now - last).count());
  last = now;
  if (tokens < 1) {
    return false;
  }
  tokens -= 1;
  return true;
}

// Until the client acknowledges our SETTINGS it may still send by the protocol's default window.
// localWindow_ therefore starts at the larger of that and the announced size, and OnSettings moves
// it to the announced one when the acknowledgement comes.
ServerSession::ServerSession(const ServerOptions& options, ServerEvents& events)
    : opts_(options),
      events_(events),
      decoder_(kDefaultHeaderTableSize),
      encoder_(options.encoderTableSize),
      localWindow_(std::max(options.initialWindowSize, kDefaultWindow)),
      resets_(options.resetBurst),
      control_(options.controlBurst),
      provoked_(options.provokedResetBurst) {}

void ServerSession::Start() {
  const Setting settings[] = {
      {SettingId::kMaxConcurrentStreams, opts_.maxConcurrentStreams},
      {SettingId::kInitialWindowSize, opts_.initialWindowSize},
      {SettingId::kMaxFrameSize, opts_.maxFrameSize},
      {SettingId::kMaxHeaderListSize, opts_.maxHeaderListSize},
  };
  AppendSettings(out_, settings, std::size(settings));
  // SETTINGS cannot change the connection's window, so the part above the default is granted with
  // a WINDOW_UPDATE on stream 0: for 1048576 over a default of 65535, that is 983041. An option
  // below the default sends nothing and leaves the window alone.
  const uint32_t window = std::min(opts_.connectionWindowSize, kMaxWindow);
  if (window > kDefaultWindow) {
    AppendWindowUpdate(out_, 0, window - kDefaultWindow);
    recvWindow_ = window;
  }
}

// --- reading ---

bool ServerSession::Receive(const char* data, size_t n) {
  const auto* p = reinterpret_cast<const uint8_t*>(data);
  const uint8_t* end = p + n;
  // Each pass moves one state forward, and a frame may be cut at any byte between calls. Handlers
  // report a fatal error through closing_, which ends the loop and makes the result false; the
  // return value of BeginFrame is not used.
  while (p < end && !closing_) {
    const auto avail = static_cast<size_t>(end - p);
    switch (in_) {
      case In::kPreface: {
        // Compared as it comes in, so a wrong byte is noticed at once and not only when the whole
        // preface is there.
        const size_t take = std::min(kClientPreface.size() - prefaceGot_, avail);
        if (std::memcmp(p, kClientPreface.data() + prefaceGot_, take) != 0) {
          silent_ = closing_ = true;  // not HTTP/2: no frame is owed (RFC 9113 §3.4)
          return false;
        }
        prefaceGot_ += take;
        p += take;
        if (prefaceGot_ == kClientPreface.size()) {
          in_ = In::kHeader;
        }
        break;
      }
      case In::kHeader: {
        // A header that lies whole in the input is parsed in place. Otherwise its bytes gather in
        // head_ over as many calls as it takes, and headGot_ goes back to 0 for the next frame.
        if (headGot_ == 0 && avail >= kFrameHeaderSize) {
          frame_ = ParseFrameHeader(p);
          p += kFrameHeaderSize;
        } else {
          const size_t take = std::min(kFrameHeaderSize - headGot_, avail);
          std::memcpy(head_ + headGot_, p, take);
          headGot_ += take;
          p += take;
          if (headGot_ < kFrameHeaderSize) {
            break;
          }
          headGot_ = 0;
          frame_ = ParseFrameHeader(head_);
        }
        BeginFrame();
        break;
      }
      case In::kPayload: {
        // A payload that is whole in the input is used without a copy. The pointer is good only
        // during OnFrame, so a handler has to copy what it wants to keep, as OnFragment does with
        // its tail.
        if (payload_.empty() && avail >= frame_.length) {
          const uint8_t* whole = p;
          p += frame_.length;
          in_ = In::kHeader;
          OnFrame(whole);
          break;
        }
        const size_t take = std::min(frame_.length - payload_.size(), avail);
        payload_.append(reinterpret_cast<const char*>(p), take);
        p += take;
        if (payload_.size() == frame_.length) {
          in_ = In::kHeader;
          OnFrame(reinterpret_cast<const uint8_t*>(payload_.data()));
          // Cleared only after OnFrame, which reads from it. An empty payload_ is also what lets
          // the next frame take the path without a copy.
          payload_.clear();
        }
        break;
      }
      case In::kData: {
        // DATA is not gathered first: each piece goes to the owner as it arrives. EndData waits
        // until left_ is 0, which means that the padding has passed too.
        p += DataBytes(p, avail);
        if (left_ == 0 && !closing_) {
          in_ = In::kHeader;
          EndData();
        }
        break;
      }
      case In::kSkip: {
        const size_t take = std::min(left_, avail);
        p += take;
        left_ -= take;
        if (left_ == 0) {
          in_ = In::kHeader;
        }
        break;
      }
    }
  }
  return !closing_;
}

bool ServerSession::BeginFrame() {
  const FrameHeader& h = frame_;
  // Checked before any payload is read, so payload_ never grows past opts_.maxFrameSize.
  if (h.length > opts_.maxFrameSize) {
    Fatal(ErrorCode::kFrameSizeError);
    return false;
  }
  if (!gotSettings_ && (h.type != FrameType::kSettings || (h.flags & flags::kAck) != 0)) {
    Fatal(ErrorCode::kProtocolError);  // the preface ends with a SETTINGS frame (§3.4)
    return false;
  }
  // A header block is one run of frames: nothing may come between its frames (§6.10).
  if (block_.stream != 0 && (h.type != FrameType::kContinuation || h.stream != block_.stream)) {
    Fatal(ErrorCode::kProtocolError);
    return false;
  }
  switch (h.type) {
    case FrameType::kData:
      return BeginData();
    case FrameType::kPushPromise:
      Fatal(ErrorCode::kProtocolError);  // clients do not push (§8.4)
      return false;
    case FrameType::kHeaders:
    case FrameType::kPriority:
    case FrameType::kRstStream:
    case FrameType::kSettings:
    case FrameType::kPing:
    case FrameType::kGoAway:
    case FrameType::kWindowUpdate:
    case FrameType::kContinuation:
      // An empty payload gets its handler called here with a null pointer, as the payload state
      // runs only when another byte arrives, and the frame would wait for the next one.
      if (h.length == 0) {
        in_ = In::kHeader;
        OnFrame(nullptr);
      } else {
        in_ = In::kPayload;
      }
      return true;
  }
  // Frames of unknown types are ignored (§4.1, §5.5).
  left_ = h.length;
  in_ = left_ == 0 ? In::kHeader : In::kSkip;
  return true;
}

// payload holds frame_.length bytes, or is null when that is 0, so a handler has to check the
// length before it reads. BeginFrame has already turned away DATA, PUSH_PROMISE and unknown types.
void ServerSession::OnFrame(const uint8_t* payload) {
  switch (frame_.type) {
    case FrameType::kHeaders:
      OnHeadersFrame(payload);
      return;
    case FrameType::kContinuation:
      OnContinuation(payload);
      return;
    case FrameType::kSettings:
      OnSettings(payload);
      return;
    case FrameType::kPing:
      OnPing(payload);
      return;
    case FrameType::kRstStream:
      OnRstStream(payload);
      return;
    case FrameType::kWindowUpdate:
      OnWindowUpdate(payload);
      return;
    case FrameType::kPriority:
      OnPriority(payload);
      return;
    case FrameType::kGoAway:
      OnGoAway(payload);
      return;
    default:
      return;
  }
}

void ServerSession::OnHeadersFrame(const uint8_t* pl) {
  const FrameHeader& h = frame_;
  if (h.stream == 0) {
    Fatal(ErrorCode::kProtocolError);
    return;
  }
  // off counts the bytes before the fragment and pad those after it. A frame of 20 bytes with both
  // flags and a pad of 4 has off = 1 + 5 = 6 and a fragment of 20 - 6 - 4 = 10 bytes.
  size_t off = 0;
  size_t pad = 0;
  if (h.flags & flags::kPadded) {
    if (h.length < 1) {
      Fatal(ErrorCode::kFrameSizeError);
      return;
    }
    pad = pl[0];
    off = 1;
  }
  bool selfDependent = false;
  if (h.flags & flags::kPriority) {
    if (h.length - off < 5) {
      Fatal(ErrorCode::kFrameSizeError);
      return;
    }
    selfDependent = (ReadU32(pl + off) & 0x7fffffff) == h.stream;
    off += 5;
  }
  // Tested before the subtraction below, which would wrap around for a pad longer than what is
  // left.
  if (pad > h.length - off) {
    Fatal(ErrorCode::kProtocolError);
    return;
  }
  const std::string_view fragment(reinterpret_cast<const char*>(pl) + off, h.length - off - pad);

  Block& b = block_;
  // A fresh Block drops all state of the block before. Its stream number makes BeginFrame insist
  // on CONTINUATION frames until EndBlock sets it back to 0.
  b = Block();
  b.stream = h.stream;
  b.endStream = (h.flags & flags::kEndStream) != 0;
  b.encoded = kFrameHeaderSize + h.length;
  if (Stream* s = Find(h.stream)) {
    // A second block on an open stream: the trailers.
    if (s->RemoteEnded() || selfDependent) {
      // The stream is gone after this, but its block is not: target stays null, and the fields are
      // decoded and dropped.
      StreamError(*s, s->RemoteEnded() ? ErrorCode::kStreamClosed : ErrorCode::kProtocolError);
    } else {
      b.trailers = true;
      b.target = s;
      b.pseudo = kAfterPseudo;  // no pseudo-header field in trailers (§8.1)
    }
  } else if (h.stream <= highest_) {
    // A stream that has closed: decoded for the table's sake, and dropped.
  } else if (h.stream % 2 == 0) {
    Fatal(ErrorCode::kProtocolError);  // clients open odd streams (§5.1.1)
    return;
  } else {
    // Raised even when the stream is then ignored or refused, so that later frames for it are
    // taken as for a closed stream and not as an error on an idle one.
    highest_ = h.stream;
    if (goingAway_) {
      // Past the GOAWAY's last stream: ignored, the client may try it again elsewhere.
    } else if (selfDependent) {
      AppendRstStream(out_, h.stream, ErrorCode::kProtocolError);
      QueueControl();
      Provoked();
    } else if (open_.size() >= opts_.maxConcurrentStreams) {
      // A client that has acknowledged the limit and goes past it breaks the protocol; before
      // that it may not know, and the stream is refused for it to try again (§5.1.2, §8.7).
      if (localAcked_) {
        Fatal(ErrorCode::kProtocolError);
        return;
      }
      AppendRstStream(out_, h.stream, ErrorCode::kRefusedStream);
      QueueControl();
    } else if (Stream* ns = events_.OnStreamOpen(h.stream)) {
      Open(*ns, h.stream);
      b.target = ns;
    } else {
      AppendRstStream(out_, h.stream, ErrorCode::kRefusedStream);
      QueueControl();
    }
  }
  if (closing_) {
    return;
  }
  // Without a target the block is still decoded, because its fields may change the HPACK table
  // that later blocks on other streams refer to.
  b.skip = b.target == nullptr;
  decoder_.BeginBlock();
  OnFragment(fragment, (h.flags & flags::kEndHeaders) != 0);
}

void ServerSession::OnContinuation(const uint8_t* pl) {
  if (block_.stream == 0) {
    Fatal(ErrorCode::kProtocolError);
    return;
  }
  // Counts encoded bytes, frame headers included, from the HEADERS frame on, so even empty
  // CONTINUATION frames add up. With a headerBytesLimit of 4096 the connection ends once the sum
  // is above 16384.
  block_.encoded += kFrameHeaderSize + frame_.length;
  if (block_.encoded > 4 * opts_.headerBytesLimit) {
    Fatal(ErrorCode::kEnhanceYourCalm);  // a head without end, a frame at a time
    return;
  }
  OnFragment(std::string_view(reinterpret_cast<const char*>(pl), frame_.length),
             (frame_.flags & flags::kEndHeaders) != 0);
}

// Decodes as much of the block as is complete and keeps the rest in tail. If a fragment has 100
// bytes and the decoder uses 90, the last 10 go in front of the next fragment. The fragment itself
// is not good after the frame's handler returns, hence the copy.
void ServerSession::OnFragment(std::string_view fragment, bool endHeaders) {
  std::string& tail = block_.tail;
  std::string_view in = fragment;
  if (!tail.empty()) {
    tail.append(fragment);
    in = tail;
  }
  Sink sink(*this);
  const ptrdiff_t used = decoder_.Decode(in, sink);
  // A field may have ended the connection in the middle of decoding; used then says nothing about
  // the block.
  if (closing_) {
    return;
  }
  // Bytes left over at the end of a block are a broken field. This is fatal to the whole
  // connection, as the two sides' tables can no longer be assumed to agree.
  if (used < 0 || (endHeaders && static_cast<size_t>(used) != in.size())) {
    Fatal(ErrorCode::kCompressionError);
    return;
  }
  if (!endHeaders) {
    // With an empty tail, in is a view of the fragment and its unused end is copied. Otherwise in
    // is a view of tail itself, so the used front is erased in place.
    if (tail.empty()) {
      tail.assign(in.substr(static_cast<size_t>(used)));
    } else {
      tail.erase(0, static_cast<size_t>(used));
    }
    return;
  }
  if (tail.capacity() > 0) {
    std::string().swap(tail);
  }
  EndBlock();
}

namespace {

// The checks of RFC 9113 §8.2 and §8.3 that a field's name and value alone decide: its marks,
// or 0 when it makes the request malformed.
uint8_t CheckField(const hpack::Field& f) {
  uint8_t marks = kChecked;
  // A value from the static table needs no scan; any other value is classified byte by byte.
  if (f.staticValue) {
    marks |= kPlain;
  } else {
    const int value = ValueClass(f.value);
    if (value == 2) {
      return 0;
    }
    marks |= value == 0 ? kPlain : 0;
  }
  FieldKind kind = FieldKind::kRegular;
  // A static index gives the name without comparing strings. Case 0 is a name that came without
  // one, and it goes through the same rules by its text, so both ways of sending a field end
  // alike.
  switch (f.staticName) {
    case kStaticAuthority:
      kind = FieldKind::kAuthority;
      break;
    case kStaticMethod:
      kind = FieldKind::kMethod;
      break;
    case kStaticPath:
      kind = FieldKind::kPath;
      break;
    case kStaticScheme:
      kind = FieldKind::kScheme;
      break;
    case kStaticStatus:
      return 0;  // an answer's
    case kStaticContentLength:
      marks |= kContentLength;
      break;
    case kStaticTransferEncoding:
      return 0;
    case 0:
      if (!f.name.empty() && f.name[0] == ':') {
        if (f.name == ":method") {
          kind = FieldKind::kMethod;
        } else if (f.name == ":path") {
          kind = FieldKind::kPath;
        } else if (f.name == ":scheme") {
          kind = FieldKind::kScheme;
        } else if (f.name == ":authority") {
          kind = FieldKind::kAuthority;
        } else {
          return 0;  // none of a request's (§8.3.1)
        }
        break;
      }
      // Of all values for te, only "trailers" is allowed in HTTP/2.
      if (!ValidName(f.name) || ConnectionSpecific(f.name, 0) ||
          (f.name == "te" && f.value != "trailers")) {
        return 0;
      }
      if (f.name == "content-length") {
        marks |= kContentLength;
      }
      break;
    default:
      break;
  }
  if (kind == FieldKind::kMethod && f.value == "CONNECT") {
    marks |= kConnect;
  }
  return static_cast<uint8_t>(marks | static_cast<uint8_t>(kind));
}

}  // namespace

// Takes each field as the decoder yields it. A bad field or one over the limit only sets skip, and
// the result stays true: the rest of the block must pass through the decoder, and EndBlock acts on
// the flags once it is over.
bool ServerSession::OnField(const hpack::Field& f) {
  Block& b = block_;
  // Counted as HPACK counts an entry: ":method" with "GET" is 7 + 3 plus the overhead. Fields
  // being skipped count as well, so a dropped block can also reach the fatal limit of four times
  // headerBytesLimit.
  b.bytes += f.name.size() + f.value.size() + hpack::kEntryOverhead;
  b.count++;
  if (b.bytes > opts_.headerBytesLimit || b.count > opts_.headerCountLimit || b.skip) [[unlikely]] {
    if (b.bytes > 4 * opts_.headerBytesLimit) {
      Fatal(ErrorCode::kEnhanceYourCalm);  // a head flood ends the connection
      return false;
    }
    if (!b.skip) {
      // Not an error of the stream: EndBlock passes tooLarge on to OnHead, so the owner can still
      // answer. A block already skipped for another reason does not get this flag.
      b.tooLarge = b.skip = true;
    }
    return true;
  }
  uint8_t marks = f.marks;
  if ((marks & kChecked) == 0) {
    marks = CheckField(f);
    if (marks == 0) {
      b.malformed = b.skip = true;
      return true;
    }
    // Marks stay only with a field that f.entry flags as a table entry. They depend on name and
    // value alone; what depends on the request, such as order and duplicates, is checked below
    // each time.
    if (f.entry) {
      f.marks = marks;
    }
  }
  const auto kind = static_cast<FieldKind>(marks & kKindMask);
  if (kind < FieldKind::kRegular) {
    // Pseudo-header fields: the request's four, once each, before every other field (§8.3).
    const uint8_t bit = static_cast<uint8_t>(1u << static_cast<unsigned>(kind));
    // Fails for a repeated field, and for one after a regular field. Trailers start with
    // kAfterPseudo set, so there it fails for every pseudo-header field.
    if ((b.pseudo & (bit | kAfterPseudo)) != 0) {
      b.malformed = b.skip = true;
      return true;
    }
    b.pseudo |= bit;
    if (kind == FieldKind::kMethod) {
      b.connect = (marks & kConnect) != 0;
    } else if (kind == FieldKind::kPath) {
      b.pathEmpty = f.value.empty();
    }
    events_.OnField(*b.target, kind, f, (marks & kPlain) != 0);
    return true;
  }
  b.pseudo |= kAfterPseudo;
  if ((marks & kContentLength) != 0 && !b.trailers) {
    int64_t n = 0;
    Stream* s = b.target;
    // A negative declared_ means that no length was given yet. The same length sent twice is
    // accepted, two different ones are malformed. In trailers the field is not read as a length.
    if (!ParseLength(f.value, n) || (s->declared_ >= 0 && s->declared_ != n)) {
      b.malformed = b.skip = true;
      return true;
    }
    s->declared_ = n;
  }
  events_.OnField(*b.target, b.trailers ? FieldKind::kTrailer : FieldKind::kRegular, f,
                  (marks & kPlain) != 0);
  return true;
}

void ServerSession::EndBlock() {
  Block& b = block_;
  // The block is over before any event goes out, so the next frame may be of any type, and a Close
  // from inside an event finds no target here.
  b.stream = 0;
  Stream* s = b.target;
  b.target = nullptr;
  if (s == nullptr) {
    return;
  }
  if (b.trailers) {
    // Trailers end the stream, and the body before them had its declared length (§8.1).
    if (!b.endStream || b.malformed || (s->declared_ >= 0 && s->received_ != s->declared_)) {
      StreamError(*s, ErrorCode::kProtocolError);
      return;
    }
    EndRemote(*s);
    return;
  }
  if (!b.tooLarge) {
    // CONNECT needs :authority and must have neither :scheme nor :path. Other methods need both of
    // those, and a path that is not empty. A head that was too large skips this test, as its later
    // fields were not looked at.
    const bool complete =
        (b.pseudo & kMethodBit) != 0 &&
        (b.connect
             ? (b.pseudo & (kSchemeBit | kPathBit)) == 0 && (b.pseudo & kAuthorityBit) != 0
             : (b.pseudo & (kSchemeBit | kPathBit)) == (kSchemeBit | kPathBit) && !b.pathEmpty);
    // The last part catches a request that declares a body, say Content-Length 5, and ends with
    // its head.
    if (b.malformed || !complete || (b.endStream && s->declared_ > 0)) {
      StreamError(*s, ErrorCode::kProtocolError);
      return;
    }
  }
  // Set before OnHead, so that an owner who writes its whole answer inside the event has EndLocal
  // close the stream at once.
  if (b.endStream) {
    s->state_ = Stream::State::kHalfClosedRemote;
  }
  events_.OnHead(*s, b.endStream, b.tooLarge);
}

void ServerSession::OnSettings(const uint8_t* pl) {
  const FrameHeader& h = frame_;
  if (h.stream != 0) {
    Fatal(ErrorCode::kProtocolError);
    return;
  }
  if (h.flags & flags::kAck) {
    if (h.length != 0) {
      Fatal(ErrorCode::kFrameSizeError);
      return;
    }
    if (!localAcked_) {
      // Our streams' window is the announced one from now on (§6.9.2).
      localAcked_ = true;
      // Only the first acknowledgement counts. With 32768 announced and 65535 in use till now,
      // each open stream's window changes by -32767; bytes already received stay accounted for.
      const int64_t delta = int64_t(opts_.initialWindowSize) - localWindow_;
      localWindow_ = opts_.initialWindowSize;
      for (Stream* s : open_) {
        s->recvWindow_ += delta;
      }
    }
    return;
  }
  if (h.length % 6 != 0) {
    Fatal(ErrorCode::kFrameSizeError);
    return;
  }
  if (h.length / 6 > opts_.maxSettingsEntries ||
      !control_.Take(opts_.controlBurst, opts_.controlPerSecond)) {
    Fatal(ErrorCode::kEnhanceYourCalm);
    return;
  }
  // BeginFrame lets no other frame through before this is set, and an acknowledgement alone does
  // not set it.
  gotSettings_ = true;
  bool opened = false;
  for (size_t i = 0; i < h.length; i += 6) {
    const auto id = static_cast<uint16_t>(pl[i] << 8 | pl[i + 1]);
    const uint32_t v = ReadU32(pl + i + 2);
    switch (static_cast<SettingId>(id)) {
      case SettingId::kHeaderTableSize:
        encoder_.SetPeerMaxTableSize(v);
        break;
      case SettingId::kEnablePush:
      case SettingId::kEnableConnectProtocol:
        if (v > 1) {
          Fatal(ErrorCode::kProtocolError);
          return;
        }
        break;
      case SettingId::kInitialWindowSize: {
        if (v > kMaxWindow) {
          Fatal(ErrorCode::kFlowControlError);
          return;
        }
        // The change applies to streams already open, also those that have used part of their
        // window: going from 65535 to 100000 adds 34465 to each. A lower value may take a window
        // below 0, and SendRoom then gives 0. The connection's own window is not touched.
        const int64_t delta = int64_t(v) - peerInitialWindow_;
        peerInitialWindow_ = v;
        for (Stream* s : open_) {
          s->sendWindow_ += delta;
          if (s->sendWindow_ > kMaxWindow) {
            Fatal(ErrorCode::kFlowControlError);
            return;
          }
        }
        opened = opened || delta > 0;
        break;
      }
      case SettingId::kMaxFrameSize:
        if (v < kDefaultMaxFrameSize || v > kMaxFrameSizeLimit) {
          Fatal(ErrorCode::kProtocolError);
          return;
        }
        peerMaxFrame_ = v;
        break;
      default:
        break;  // MAX_CONCURRENT_STREAMS bounds pushes, which this side never makes
    }
  }
  // Queued before the event below, so the acknowledgement goes out ahead of DATA the owner writes
  // under the new settings. The null stream tells the owner that any of its streams may have room.
  AppendSettingsAck(out_);
  QueueControl();
  if (opened && !closing_) {
    events_.OnSendWindow(nullptr);
  }
}

void ServerSession::OnPing(const uint8_t* pl) {
  const FrameHeader& h = frame_;
  if (h.length != 8) {
    Fatal(ErrorCode::kFrameSizeError);
    return;
  }
  if (h.stream != 0) {
    Fatal(ErrorCode::kProtocolError);
    return;
  }
  // An acknowledgement must not be answered, or the two sides would go on forever; it does not
  // cost a token either.
  if (h.flags & flags::kAck) {
    return;
  }
  if (!control_.Take(opts_.controlBurst, opts_.controlPerSecond)) {
    Fatal(ErrorCode::kEnhanceYourCalm);
    return;
  }
  AppendPing(out_, true, pl);
  QueueControl();
}

void ServerSession::OnRstStream(const uint8_t* pl) {
  const FrameHeader& h = frame_;
  if (h.length != 4) {
    Fatal(ErrorCode::kFrameSizeError);
    return;
  }
  if (h.stream == 0 || h.stream > highest_) {
    Fatal(ErrorCode::kProtocolError);  // stream 0, or one that is idle (§6.4)
    return;
  }
  // Takes a token even if the stream has closed already, as resets cost work either way. Close
  // then passes the client's code on to the owner, and no RST_STREAM is sent back.
  if (!resets_.Take(opts_.resetBurst, opts_.resetsPerSecond)) {
    Fatal(ErrorCode::kEnhanceYourCalm);  // rapid reset
    return;
  }
  if (Stream* s = Find(h.stream)) {
    Close(*s, static_cast<ErrorCode>(ReadU32(pl)));
  }
}

void ServerSession::OnWindowUpdate(const uint8_t* pl) {
  const FrameHeader& h = frame_;
  if (h.length != 4) {
    Fatal(ErrorCode::kFrameSizeError);
    return;
  }
  // The top bit is reserved and ignored. An increment of 0, or a window that grows above the
  // maximum, ends the connection on stream 0 but only the one stream elsewhere.
  const uint32_t inc = ReadU32(pl) & 0x7fffffff;
  if (h.stream == 0) {
    if (inc == 0) {
      Fatal(ErrorCode::kProtocolError);
      return;
    }
    sendWindow_ += inc;
    if (sendWindow_ > kMaxWindow) {
      Fatal(ErrorCode::kFlowControlError);
      return;
    }
    events_.OnSendWindow(nullptr);
    return;
  }
  if (h.stream > highest_) {
    Fatal(ErrorCode::kProtocolError);
    return;
  }
  Stream* s = Find(h.stream);
  if (s == nullptr) {
    return;  // a stream that closed meanwhile
  }
  if (inc == 0) {
    StreamError(*s, ErrorCode::kProtocolError);
    return;
  }
  s->sendWindow_ += inc;
  if (s->sendWindow_ > kMaxWindow) {
    StreamError(*s, ErrorCode::kFlowControlError);
    return;
  }
  events_.OnSendWindow(s);
}

void ServerSession::OnPriority(const uint8_t* pl) {
  // Read and ignored (RFC 9113 §5.3.2), but for the errors it can carry.
  const FrameHeader& h = frame_;
  if (h.stream == 0) {
    Fatal(ErrorCode::kProtocolError);
    return;
  }
  ErrorCode error = ErrorCode::kNoError;
  if (h.length != 5) {
    error = ErrorCode::kFrameSizeError;
  } else if ((ReadU32(pl) & 0x7fffffff) == h.stream) {
    error = ErrorCode::kProtocolError;
  }
  if (error == ErrorCode::kNoError) {
    return;
  }
  // PRIORITY may name a stream that is idle or closed, so there may be nothing to close here; the
  // RST_STREAM goes out all the same and counts as provoked.
  if (Stream* s = Find(h.stream)) {
    StreamError(*s, error);
  } else {
    AppendRstStream(out_, h.stream, error);
    QueueControl();
    Provoked();
  }
}

void ServerSession::OnGoAway(const uint8_t*) {
  const FrameHeader& h = frame_;
  if (h.stream != 0) {
    Fatal(ErrorCode::kProtocolError);
    return;
  }
  if (h.length < 8) {
    Fatal(ErrorCode::kFrameSizeError);
    return;
  }
  // Only noted: streams already open go on to their end.
  peerGoneAway_ = true;
}

// --- DATA ---

bool ServerSession::BeginData() {
  const FrameHeader& h = frame_;
  if (h.stream == 0) {
    Fatal(ErrorCode::kProtocolError);
    return false;
  }
  // The whole payload counts, padding too (§6.9.1).
  if (h.length > recvWindow_) {
    Fatal(ErrorCode::kFlowControlError);
    return false;
  }
  // Taken off before the stream is looked at, because the client has counted these bytes whatever
  // becomes of them. When cur_ stays null, DataBytes gives them back to the connection as they
  // pass.
  recvWindow_ -= h.length;
  cur_ = nullptr;
  Stream* s = Find(h.stream);
  if (s == nullptr) {
    if (h.stream > highest_) {
      Fatal(ErrorCode::kProtocolError);
      return false;
    }
    // A closed stream: its bytes are dropped and the connection's window given back.
  } else if (s->RemoteEnded()) {
    StreamError(*s, ErrorCode::kStreamClosed);
  } else if (h.length > s->recvWindow_) {
    StreamError(*s, ErrorCode::kFlowControlError);
  } else {
    s->recvWindow_ -= h.length;
    cur_ = s;
  }
  left_ = h.length;
  padPending_ = (h.flags & flags::kPadded) != 0;
  if (padPending_ && left_ == 0) {
    Fatal(ErrorCode::kFrameSizeError);
    return false;
  }
  dataLeft_ = 0;
  // Without padding the body length is known now and is checked against Content-Length before a
  // byte is passed on. With padding this waits for the pad length byte in DataBytes. If the error
  // closes the stream, Close sets cur_ to null.
  if (!padPending_) {
    dataLeft_ = left_;
    if (cur_ != nullptr) {
      cur_->received_ += static_cast<int64_t>(dataLeft_);
      if (cur_->declared_ >= 0 && cur_->received_ > cur_->declared_) {
        StreamError(*cur_, ErrorCode::kProtocolError);  // longer than its Content-Length
      }
    }
  }
  in_ = In::kData;
  if (left_ == 0) {
    in_ = In::kHeader;
    EndData();
  }
  return true;
}

// Needs n of at least 1, which the loop in Receive ensures. For a payload of 10 with a pad of 3,
// the length byte leaves left_ at 9 and dataLeft_ at 6. The owner gets the 6 bytes, while the
// length byte and the padding, 4 in all, are credited here, as the owner never sees them to
// consume.
size_t ServerSession::DataBytes(const uint8_t* p, size_t n) {
  size_t used = 0;
  if (padPending_) {
    const size_t pad = p[0];
    used = 1;
    left_--;
    padPending_ = false;
    if (pad > left_) {
      Fatal(ErrorCode::kProtocolError);
      return n;
    }
    dataLeft_ = left_ - pad;
    if (cur_ != nullptr) {
      CreditStream(*cur_, 1);
      cur_->received_ += static_cast<int64_t>(dataLeft_);
      if (cur_->declared_ >= 0 && cur_->received_ > cur_->declared_) {
        StreamError(*cur_, ErrorCode::kProtocolError);
      }
    } else {
      Credit(1);
    }
  }
  const size_t take = std::min(dataLeft_, n - used);
  if (take > 0) {
    dataLeft_ -= take;
    left_ -= take;
    if (cur_ != nullptr) {
      // Counted as held before the event, because Consume gives back no more than recvHeld_ and
      // the owner may call it from inside OnData.
      cur_->recvHeld_ += static_cast<uint32_t>(take);
      events_.OnData(*cur_, std::string_view(reinterpret_cast<const char*>(p) + used, take));
    } else {
      Credit(take);
    }
    used += take;
  }
  if (dataLeft_ == 0 && left_ > 0 && used < n) {
    const size_t skip = std::min(left_, n - used);
    left_ -= skip;
    used += skip;
    // Looked at again, since OnData may have closed the stream; the padding then counts for the
    // connection alone.
    if (cur_ != nullptr) {
      CreditStream(*cur_, skip);
    } else {
      Credit(skip);
    }
  }
  return used;
}

void ServerSession::EndData() {
  // Relies on frame_ still being the header of this DATA frame. A null cur_ means that the stream
  // was closed or refused the data, so there is no end to report.
  Stream* s = cur_;
  cur_ = nullptr;
  if (s == nullptr || (frame_.flags & flags::kEndStream) == 0) {
    return;
  }
  if (s->declared_ >= 0 && s->received_ != s->declared_) {
    StreamError(*s, ErrorCode::kProtocolError);  // shorter than its Content-Length
    return;
  }
  EndRemote(*s);
}

// --- streams ---

Stream* ServerSession::Find(uint32_t id) const {
  // The newest stream is tried first, then a binary search, which needs open_ to be sorted by id.
  if (open_.empty()) {
    return nullptr;
  }
  if (open_.back()->id_ == id) {
    return open_.back();
  }
  auto it = std::lower_bound(open_.begin(), open_.end(), id,
                             [](const Stream* s, uint32_t v) { return s->id_ < v; });
  return it != open_.end() && (*it)->id_ == id ? *it : nullptr;
}

// The owner keeps the Stream; open_ holds a bare pointer, so it has to stay alive until Close
// takes it out. Only the id, the state and the two windows are set here, and the other counters
// keep what the Stream came with.
void ServerSession::Open(Stream& s, uint32_t id) {
  s.id_ = id;
  s.state_ = Stream::State::kOpen;
  s.sendWindow_ = peerInitialWindow_;
  s.recvWindow_ = localWindow_;
  open_.push_back(&s);  // ids only grow
}

void ServerSession::EndRemote(Stream& s) {
  // Read before the event, which may end our side too. In that case EndLocal finds the half-closed
  // state and closes the stream itself, and nothing is left to do here.
  const bool localEnded = s.state_ == Stream::State::kHalfClosedLocal;
  if (!localEnded) {
    s.state_ = Stream::State::kHalfClosedRemote;
  }
  events_.OnEndStream(s);
  if (localEnded && !s.Closed()) {
    Close(s, ErrorCode::kNoError);
  }
}

void ServerSession::EndLocal(Stream& s) {
  if (s.state_ == Stream::State::kHalfClosedRemote) {
    Close(s, ErrorCode::kNoError);
  } else if (s.state_ == Stream::State::kOpen) {
    s.state_ = Stream::State::kHalfClosedLocal;
  }
}

// All state is settled before OnStreamClose goes out, so calls from inside that event find a
// closed stream and return early. A second Close does nothing, which is why the event comes once.
// The rest of a DATA frame or header block in progress is then read and dropped.
void ServerSession::Close(Stream& s, ErrorCode code) {
  if (s.Closed()) {
    return;
  }
  auto it = std::lower_bound(open_.begin(), open_.end(), s.id_,
                             [](const Stream* x, uint32_t v) { return x->id_ < v; });
  if (it != open_.end() && *it == &s) {
    open_.erase(it);
  }
  s.state_ = Stream::State::kClosed;
  // What the owner holds of its body no longer holds the connection's window.
  const uint32_t held = s.recvHeld_;
  s.recvHeld_ = 0;
  if (cur_ == &s) {
    cur_ = nullptr;
  }
  if (block_.target == &s) {
    block_.target = nullptr;
    block_.skip = true;
  }
  // The owner may still hold body bytes it has not consumed. They are credited here once, and a
  // later Consume returns without crediting them again.
  if (held > 0) {
    Credit(held);
  }
  events_.OnStreamClose(s, code);
}

// For errors the client caused: besides the RST_STREAM, it counts towards the queued control
// frames and the provoked resets, and either limit may end the connection. The stream is not
// touched after Close, which tells the owner that it is gone.
void ServerSession::StreamError(Stream& s, ErrorCode code) {
  if (s.Closed()) {
    return;
  }
  AppendRstStream(out_, s.id_, code);
  QueueControl();
  Close(s, code);
  Provoked();
}

void ServerSession::Provoked() {
  if (!provoked_.Take(opts_.provokedResetBurst, opts_.provokedResetsPerSecond)) {
    Fatal(ErrorCode::kEnhanceYourCalm);  // a flood of provoked resets
  }
}

// The owner's own way to abort a stream. Unlike StreamError it charges neither of the client's
// limits.
void ServerSession::Reset(Stream& s, ErrorCode code) {
  if (s.Closed()) {
    return;
  }
  AppendRstStream(out_, s.id_, code);
  Close(s, code);
}

// Gathers small amounts and sends one WINDOW_UPDATE when half the window is due: with a window of
// 1000000, at 500000 bytes. recvWindow_ grows only when the update is written, so it matches what
// the client has been told.
void ServerSession::Credit(size_t n) {
  recvUnacked_ += static_cast<uint32_t>(n);
  if (recvUnacked_ >= std::min(opts_.connectionWindowSize, kMaxWindow) / 2 && !closing_) {
    AppendWindowUpdate(out_, 0, recvUnacked_);
    recvWindow_ += recvUnacked_;
    recvUnacked_ = 0;
  }
}

void ServerSession::CreditStream(Stream& s, size_t n) {
  // The connection gets its bytes back in any case, because its window is shared by all streams.
  // The stream's own update follows the same half-window rule.
  Credit(n);
  if (s.RemoteEnded()) {
    return;  // no more bytes to come: no window to give
  }
  s.recvUnacked_ += static_cast<uint32_t>(n);
  if (s.recvUnacked_ >= localWindow_ / 2 && !closing_) {
    AppendWindowUpdate(out_, s.id_, s.recvUnacked_);
    s.recvWindow_ += s.recvUnacked_;
    s.recvUnacked_ = 0;
  }
}

void ServerSession::Consume(Stream& s, size_t n) {
  if (s.Closed()) {
    return;  // given back when it closed
  }
  // An owner that reports more than it holds cannot grant more window than was used: n is cut to
  // recvHeld_.
  n = std::min<size_t>(n, s.recvHeld_);
  s.recvHeld_ -= static_cast<uint32_t>(n);
  CreditStream(s, n);
}

// Counts replies that the client makes this side write, so that one which keeps sending without
// reading cannot pile them up. With a limit of 100, the 101st ends the connection.
void ServerSession::QueueControl() {
  if (++queuedControl_ > opts_.maxQueuedControl) {
    Fatal(ErrorCode::kEnhanceYourCalm);
  }
}

// --- writing ---

void ServerSession::BeginHeaders(Stream&) {
  // Leaves room for a frame header that EndHeaders fills in once the length is known. The place is
  // kept as an offset, as the buffer may move while it grows. Nothing else may go into out_ before
  // EndHeaders, which takes all that follows as the header block.
  headersAt_ = out_.size();
  out_.Reserve(kFrameHeaderSize);
  out_.Commit(kFrameHeaderSize);
  encoder_.BeginBlock(out_);
}

void ServerSession::EndHeaders(Stream& s, bool endStream) {
  const uint8_t end = endStream ? flags::kEndStream : 0;
  const size_t first = headersAt_ + kFrameHeaderSize;
  const size_t len = out_.size() - first;
  const size_t max = peerMaxFrame_;
  if (len <= max) {
    PutFrameHeader(out_.data() + headersAt_, static_cast<uint32_t>(len), FrameType::kHeaders,
                   flags::kEndHeaders | end, s.StreamId());
  } else {
    // Cut into HEADERS and CONTINUATION frames: a frame header goes before each further piece,
    // the pieces moved up from the last one down.
    const size_t frames = (len + max - 1) / max;
    out_.Reserve((frames - 1) * kFrameHeaderSize);
    out_.Commit((frames - 1) * kFrameHeaderSize);
    // Taken after Reserve and Commit, which may move the buffer.
    char* base = out_.data();
    // Piece i moves up by i frame headers. Going from the last piece down keeps one from
    // overwriting another that has not moved yet, and memmove is needed as a piece can overlap its
    // own new place. The first piece stays where it is.
    for (size_t i = frames; i-- > 1;) {
      const size_t at = first + i * max;
      const size_t n = std::min(max, len - i * max);
      char* to = base + first + i * (max + kFrameHeaderSize);
      std::memmove(to, base + at, n);
      PutFrameHeader(to - kFrameHeaderSize, static_cast<uint32_t>(n), FrameType::kContinuation,
                     i == frames - 1 ? flags::kEndHeaders : 0, s.StreamId());
    }
    // END_STREAM belongs on the HEADERS frame even when CONTINUATION frames follow, while
    // END_HEADERS goes on the last frame alone.
    PutFrameHeader(base + headersAt_, static_cast<uint32_t>(max), FrameType::kHeaders, end,
                   s.StreamId());
  }
  if (endStream) {
    EndLocal(s);
  }
}

// The most that one DATA frame may carry now: the smaller of the two windows, cut to the client's
// frame size. A window below 0 counts as no room.
size_t ServerSession::SendRoom(const Stream& s) const {
  if (s.LocalEnded()) {
    return 0;
  }
  const int64_t w = std::min(s.sendWindow_, sendWindow_);
  return w <= 0 ? 0 : static_cast<size_t>(std::min<int64_t>(w, peerMaxFrame_));
}

// Charges n to both windows without checking it, so n has to be within what SendRoom gave. A frame
// with n = 0 uses no window, so a stream can be ended even when there is no room.
void ServerSession::DataHeader(Stream& s, size_t n, bool endStream) {
  AppendFrameHeader(out_, static_cast<uint32_t>(n), FrameType::kData,
                    endStream ? flags::kEndStream : 0, s.StreamId());
  s.sendWindow_ -= static_cast<int64_t>(n);
  sendWindow_ -= static_cast<int64_t>(n);
  if (endStream) {
    EndLocal(s);
  }
}

// --- the connection ---

void ServerSession::Fatal(ErrorCode code) {
  // Only the first error sends a GOAWAY. Streams are not closed and no event goes out from here;
  // the caller of Receive learns of it by the false result.
  if (closing_) {
    return;
  }
  AppendGoAway(out_, highest_, code);
  closing_ = true;
}

void ServerSession::GoAway(ErrorCode code) {
  if (code != ErrorCode::kNoError) {
    Fatal(code);
    return;
  }
  if (goingAway_ || closing_) {
    return;
  }
  // A graceful end: open streams go on and input is still read, but OnHeadersFrame opens no new
  // stream from now on. Calling it again sends nothing more.
  goingAway_ = true;
  AppendGoAway(out_, highest_, ErrorCode::kNoError);
}

// Frees memory only where nothing is in use, so it may be called at any time: output not yet
// taken, a half-read payload and the list of open streams are kept. The swaps are there because
// clear() would keep the capacity.
void ServerSession::ReleaseIdle() {
  if (out_.empty()) {
    out_.Release();
  }
  decoder_.ShrinkToFit();
  if (payload_.empty() && payload_.capacity() > 0) {
    std::string().swap(payload_);
  }
  if (open_.empty() && open_.capacity() > 0) {
    std::vector<Stream*>().swap(open_);
  }
}

}  // namespace http::h2
