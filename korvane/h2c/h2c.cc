#include "korvane/h2c/h2c.h"

#include <cstdlib>
#include <cstring>

#include "korvane/log/log.h"
#include "platform/base/fmt.h"
#include "platform/http/h2/frame.h"
#include "platform/http/h2/hpack.h"

namespace korvane::h2c {

namespace {

// Read once, at the first h2c connection (as the reference reads it at start).
bool Verbose() {
  static const bool verbose = [] {
    const char* v = std::getenv("KORVANE_DEBUG");
    if (v == nullptr) {
      return false;
    }
    std::string_view s(v);
    return s.find("http2debug=1") != std::string_view::npos ||
           s.find("http2debug=2") != std::string_view::npos;
  }();
  return verbose;
}

// "[80 82 73]": bytes as Go prints a byte slice with %v.
std::string ByteList(std::string_view b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); i++) {
    if (i > 0) {
      out += ' ';
    }
    out += std::to_string(static_cast<unsigned char>(b[i]));
  }
  return out + "]";
}

bool IsConnectionSpecific(std::string_view k) {
  return k == "Connection" || k == "Keep-Alive" || k == "Proxy-Connection" ||
         k == "Transfer-Encoding" || k == "Upgrade" || k == "Http2-Settings";
}

void AppendFrameHeader(std::string& out, size_t length, http::h2::FrameType type, uint8_t flags,
                       uint32_t stream) {
  char h[http::h2::kFrameHeaderSize];
  http::h2::PutFrameHeader(h, static_cast<uint32_t>(length), type, flags, stream);
  out.append(h, sizeof h);
}

// A connection taken over from the HTTP/1.1 server: reads come from `reader` first (converted
// bytes or the preface, then what the HTTP/1.1 server had buffered), then from the connection;
// writes go through `w` and are flushed at once.
class rwConn final : public http::Stream {
 public:
  rwConn(http::StreamPtr conn, std::string reader, std::unique_ptr<bufWriter> w)
      : Conn(std::move(conn)), Reader(std::move(reader)), BufWriter(std::move(w)) {}
  http::Task<base::Result<size_t>> ReadSome(std::span<char> buf) override {
    if (pos_ < Reader.size()) {
      size_t n = std::min(buf.size(), Reader.size() - pos_);
      std::memcpy(buf.data(), Reader.data() + pos_, n);
      pos_ += n;
      if (pos_ == Reader.size()) {
        Reader.clear();
        pos_ = 0;
      }
      co_return n;
    }
    co_return co_await Conn->ReadSome(buf);
  }
  http::Task<base::Status> Write(std::string_view data) override {
    if (Direct) {
      co_return co_await Conn->Write(data);  // nothing is buffered in front of it
    }
    co_return co_await Through(std::span<const std::string_view>(&data, 1));
  }
  // The HTTP/2 server's output of one round (frame headers and the bodies between them) goes
  // out in one write: straight to the connection when writes pass through as they are, else
  // through the writer in one flush.
  http::Task<base::Status> WriteV(std::span<const std::string_view> bufs) override {
    if (Direct) {
      co_return co_await Conn->WriteV(bufs);
    }
    co_return co_await Through(bufs);
  }
  void Close() override { Conn->Close(); }
  std::string LocalAddr() const override { return Conn->LocalAddr(); }
  std::string RemoteAddr() const override { return Conn->RemoteAddr(); }
  // The socket itself once the bytes read ahead are consumed, when writes pass through as they
  // are (not while the upgrade's writer may still swallow a SETTINGS acknowledgement).
  void* NativeHandle(http::NativeKind kind) override {
    return Direct && Reader.empty() ? Conn->NativeHandle(kind) : nullptr;
  }

  http::StreamPtr Conn;
  std::string Reader;
  std::unique_ptr<bufWriter> BufWriter;
  bool Direct = false;

 private:
  // Through the writer, flushed at once. Once the writer holds nothing back any more (the
  // upgrade's SETTINGS acknowledgement swallowed), writes pass through as they are: the
  // connection can then be read and written as its socket.
  http::Task<base::Status> Through(std::span<const std::string_view> bufs) {
    for (std::string_view b : bufs) {
      if (auto n = co_await BufWriter->Write(b); !n) {
        co_return n.error();
      }
    }
    auto st = co_await BufWriter->Flush();
    if (st && BufWriter->PassesThrough()) {
      Direct = true;
      BufWriter.reset();
    }
    co_return st;
  }

  size_t pos_ = 0;
};

struct TakeOver {
  http::Hijacked h;
  std::unique_ptr<connWriter> writer;
};

http::Task<base::Result<TakeOver>> Hijack(http::ResponseWriter& w) {
  http::Hijacker* hj = w.AsHijacker();
  if (hj == nullptr) {
    co_return base::Error("hijack not supported");
  }
  auto h = co_await hj->Hijack();
  if (!h) {
    co_return base::Error(base::Sprintf("hijack failed: %v", h.error()));
  }
  TakeOver t{std::move(*h), nullptr};
  t.writer = std::make_unique<connWriter>(*t.h.Conn);
  co_return t;
}

// Reads exactly n bytes: first from `buffered` (consumed), then from the connection.
http::Task<base::Result<std::string>> ReadFull(http::Stream& s, std::string& buffered, size_t n) {
  std::string out = buffered.substr(0, n);
  buffered.erase(0, out.size());
  char tmp[64];
  while (out.size() < n) {
    auto r = co_await s.ReadSome(std::span<char>(tmp, std::min(sizeof tmp, n - out.size())));
    if (!r) {
      if (r.error().Is(base::ErrEOF) && !out.empty()) {
        co_return base::ErrUnexpectedEOF;
      }
      co_return r.error();
    }
    out.append(tmp, *r);
  }
  co_return out;
}

struct Upgraded {
  std::unique_ptr<rwConn> conn;
  bool takenOver = false;
};

http::Task<base::Result<std::unique_ptr<rwConn>>> initH2CWithPriorKnowledge(
    http::ResponseWriter& w, http::ConnPtr& identity) {
  auto t = co_await Hijack(w);
  if (!t) {
    co_return t.error();
  }
  identity = t->h.Identity;
  auto got = co_await ReadFull(*t->h.Conn, t->h.Buffered, 6);
  if (!got) {
    t->h.Conn->Close();
    co_return base::Error(base::Sprintf("fail to read body: %v", got.error()));
  }
  constexpr std::string_view kRest = kClientPreface.substr(18);
  if (*got != kRest) {
    t->h.Conn->Close();
    if (Verbose()) {
      log::Infof("Missing the request body portion of the client preface. Wanted: %v Got: %v",
                 ByteList(kRest), ByteList(*got));
    }
    co_return base::Error("invalid client preface");
  }
  std::string reader(kClientPreface);
  reader += t->h.Buffered;
  // Writes pass through as they are: no writer in front of the connection.
  auto c = std::make_unique<rwConn>(std::move(t->h.Conn), std::move(reader), nullptr);
  c->Direct = true;
  co_return c;
}

http::Task<base::Status> drainClientPreface(http::Stream& s, std::string& buffered) {
  auto got = co_await ReadFull(s, buffered, kClientPreface.size());
  if (!got) {
    co_return got.error();
  }
  if (*got != kClientPreface) {
    co_return base::Error(base::Sprintf("client never sent: %s", std::string(kClientPreface)));
  }
  co_return base::Ok();
}

http::Task<base::Result<std::unique_ptr<rwConn>>> h2cUpgrade(http::ResponseWriter& w,
                                                             http::Request& r, bool& takenOver,
                                                             http::ConnPtr& identity) {
  if (!isH2CUpgrade(r.Header)) {
    co_return base::Error("non-conforming h2c headers");
  }
  // A request with a body is not upgraded: its body would stand where the client preface
  // must come, and the request would be lost. It is served as HTTP/1.1 (RFC 9110 §7.8).
  if (r.ContentLength != 0) {
    co_return base::Error("h2c upgrade of a request with a body");
  }
  auto conv = convertH1ReqToH2(r);
  if (!conv) {
    co_return conv.error();
  }
  auto t = co_await Hijack(w);
  if (!t) {
    co_return t.error();
  }
  takenOver = true;
  identity = t->h.Identity;
  (void)co_await t->writer->Write(kSwitchingProtocols);
  (void)co_await t->writer->Flush();
  if (auto st = co_await drainClientPreface(*t->h.Conn, t->h.Buffered); !st) {
    t->h.Conn->Close();
    co_return st.error();
  }
  std::string reader = std::move(conv->first);
  reader += t->h.Buffered;
  auto swallow = std::make_unique<settingsAckSwallowWriter>(std::move(t->writer));
  co_return std::make_unique<rwConn>(std::move(t->h.Conn), std::move(reader), std::move(swallow));
}

class H2CHandler final : public http::Handler {
 public:
  H2CHandler(http::Server& s, http::HandlerPtr inner) : server_(s), inner_(std::move(inner)) {}

  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    if (!PriorKnowledge(r) && !isH2CUpgrade(r.Header)) {
      return inner_->ServeHTTP(w, r);  // the common case, passed on without a frame of its own
    }
    return ServeH2C(w, r);
  }

 private:
  static bool PriorKnowledge(const http::Request& r) {
    return r.Method() == "PRI" && r.URL().Path == "*" && r.Proto() == "HTTP/2.0";
  }

  http::Task<void> ServeH2C(http::ResponseWriter& w, http::Request& r) {
    if (PriorKnowledge(r)) {
      if (Verbose()) {
        log::Debug("Attempting h2c with prior knowledge.");
      }
      http::ConnPtr identity;
      auto conn = co_await initH2CWithPriorKnowledge(w, identity);
      if (!conn) {
        if (Verbose()) {
          log::Debugf("Error h2c with prior knowledge: %v", conn.error());
        }
        if (identity) {
          server_.ReportConnState(identity, http::ConnState::Closed);
        }
        co_return;
      }
      base::Context ctx = r.Context();
      co_await Detach(std::move(*conn), std::move(ctx), std::move(identity));
      co_return;
    }
    bool takenOver = false;
    http::ConnPtr identity;
    auto conn = co_await h2cUpgrade(w, r, takenOver, identity);
    if (!conn) {
      if (takenOver) {
        server_.ReportConnState(identity, http::ConnState::Closed);
        co_return;
      }
      co_await inner_->ServeHTTP(w, r);
      co_return;
    }
    base::Context ctx = r.Context();
    co_await Detach(std::move(*conn), std::move(ctx), std::move(identity));
  }

  // The taken-over connection is handed to the HTTP/2 server, which serves it with nothing
  // waiting on it, so that the HTTP/1.1 request that carried it ends: an idle HTTP/2 connection
  // keeps no coroutine. The bytes read ahead go to it as what the stream holds before its own.
  http::Task<void> Detach(std::unique_ptr<rwConn> c, base::Context ctx, http::ConnPtr identity) {
    http::StreamPtr conn = std::move(c);
    std::string preread = std::move(static_cast<rwConn&>(*conn).Reader);
    // The connection left the HTTP/1.1 server's books when it was taken over; its end is
    // reported here so that trackers of taken-over connections forget it.
    std::function<void()> ended = [identity = std::move(identity)] {
      if (identity) {
        identity->ReportClosed();
      }
    };
    // Named, not built inside the co_await: g++ 12 destroys such temporaries twice.
    http::HandlerPtr inner = inner_;
    co_await server_.StartHTTP2(std::move(conn), std::move(preread), std::move(inner), ctx,
                                std::move(ended));
  }

  http::Server& server_;
  http::HandlerPtr inner_;
};

}  // namespace

bool DebugEnabled() { return Verbose(); }

http::HandlerPtr NewH2CHandler(http::Server& server, http::HandlerPtr inner) {
  return std::make_shared<H2CHandler>(server, std::move(inner));
}

base::Status Server::Serve(http::ListenerPtr l) {
  http::HandlerPtr inner = server_.Handler ? server_.Handler : http::NotFoundHandler();
  server_.Handler = NewH2CHandler(server_, inner);
  return server_.Serve(std::move(l));
}

// Asked of every HTTP/1.1 request: looks at the fields in place, without copying them.
bool isH2CUpgrade(const http::Header& h) {
  auto contains = [&h](std::string_view key, std::string_view token) {
    bool found = false;
    h.ForEachValue(key, [&](std::string_view v) {
      found = found || http::HeaderValuesContainToken(std::span(&v, 1), token);
    });
    return found;
  };
  return contains("Upgrade", "h2c") && contains("Connection", "HTTP2-Settings");
}

base::Result<Settings> decodeSettings(std::string_view text) {
  // base64url without padding (RFC 4648 §5).
  std::string raw;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else {
      return base::Error(
          base::Sprintf("illegal base64 data at input byte %d", static_cast<int>(i)));
    }
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      raw.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (text.size() % 4 == 1) {
    return base::Error(
        base::Sprintf("illegal base64 data at input byte %d", static_cast<int>(text.size() - 1)));
  }
  if (raw.size() % 6 != 0) {
    return base::Error("invalid settings length");
  }
  Settings out;
  for (size_t i = 0; i < raw.size(); i += 6) {
    auto b = [&](size_t k) {
      return static_cast<uint32_t>(static_cast<unsigned char>(raw[i + k]));
    };
    out.push_back(
        {static_cast<uint16_t>(b(0) << 8 | b(1)), b(2) << 24 | b(3) << 16 | b(4) << 8 | b(5)});
  }
  return out;
}

base::Result<Settings> getH2Settings(const http::Header& h) {
  auto vals = h.Values("HTTP2-Settings");
  if (vals.empty()) {
    return base::Error("missing HTTP2-Settings header");
  }
  if (vals.size() != 1) {
    std::vector<std::string> list(vals.begin(), vals.end());
    return base::Error(base::Sprintf("expected 1 HTTP2-Settings. Got: %v", list));
  }
  auto s = decodeSettings(vals[0]);
  if (!s) {
    return base::Error(base::Sprintf("invalid HTTP2-Settings: %q", std::string(vals[0])));
  }
  return s;
}

uint32_t getMaxFrameSize(const Settings& s) {
  for (const auto& x : s) {
    if (x.ID == 5) {
      return x.Val;
    }
  }
  return 16384;
}

uint32_t getMaxHeaderTableSize(const Settings& s) {
  for (const auto& x : s) {
    if (x.ID == 1) {
      return x.Val;
    }
  }
  return 4096;
}

// The block goes to the server's decoder as if the client had sent it, but the client's own
// encoder never knew it: it fills no table entry and changes no table size (the upgrade's
// settings size the client's decoder, not this table), so that the table stays the one the
// client's encoder fills for the streams after it. `maxHeaderTableSize` has no part in it.
base::Result<std::string> getH2HeaderBytes(const http::Request& r, uint32_t) {
  http::h2::OutBuffer out;
  http::h2::hpack::Encoder enc(http::h2::kDefaultHeaderTableSize);
  enc.huffman = true;
  auto add = [&](std::string_view name, std::string_view value, bool lower) {
    // (the static table's names are lower case: a name in another case has no index)
    enc.Field(out, name, value, http::h2::hpack::StaticNameIndex(name),
              http::h2::hpack::Encoder::Indexing::kNotIndexed, lower);
  };
  add(":method", r.Method(), false);
  add(":scheme", "http", false);
  add(":authority", r.Host(), false);
  // The escaped path keeps "%2F" and "%3F" as the client sent them, as HTTP/1.1 requests do.
  std::string path = r.URL().EscapedPath();
  if (!r.URL().RawQuery.empty()) {
    path += "?" + r.URL().RawQuery;
  }
  add(":path", path, false);
  std::string lowered;
  for (const auto& f : r.Header.Fields()) {
    if (IsConnectionSpecific(f.Key)) {
      continue;
    }
    lowered.assign(f.Key);
    for (char& c : lowered) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    add(lowered, f.Value, false);
  }
  return std::string(out.view());
}

base::Result<std::pair<std::string, Settings>> convertH1ReqToH2(const http::Request& r) {
  std::string buf(kClientPreface);
  auto settings = getH2Settings(r.Header);
  if (!settings) {
    return settings.error();
  }
  AppendFrameHeader(buf, settings->size() * 6, http::h2::FrameType::kSettings, 0, 0);
  for (const auto& s : *settings) {
    buf.push_back(static_cast<char>(s.ID >> 8));
    buf.push_back(static_cast<char>(s.ID & 0xff));
    for (int sh = 24; sh >= 0; sh -= 8) {
      buf.push_back(static_cast<char>((s.Val >> sh) & 0xff));
    }
  }
  auto block = getH2HeaderBytes(r, getMaxHeaderTableSize(*settings));
  if (!block) {
    return block.error();
  }
  size_t m = getMaxFrameSize(*settings);
  if (m == 0) {
    return base::Error("http2: invalid max frame size");
  }
  std::string_view rest = *block;
  bool first = true;
  do {
    std::string_view piece = rest.substr(0, std::min(m, rest.size()));
    rest.remove_prefix(piece.size());
    uint8_t flags = rest.empty() ? http::h2::flags::kEndHeaders : 0;
    if (first) {
      flags |= http::h2::flags::kEndStream;
    }
    AppendFrameHeader(buf, piece.size(),
                      first ? http::h2::FrameType::kHeaders : http::h2::FrameType::kContinuation,
                      flags, 1);
    buf.append(piece);
    first = false;
  } while (!rest.empty());
  return std::make_pair(std::move(buf), std::move(*settings));
}

http::Task<base::Result<size_t>> connWriter::Write(std::string_view p) {
  buf_.append(p);
  co_return p.size();
}

http::Task<base::Status> connWriter::Flush() {
  if (buf_.empty()) {
    co_return base::Ok();
  }
  auto st = co_await s_.Write(buf_);
  buf_.clear();
  co_return st;
}

http::Task<base::Result<size_t>> settingsAckSwallowWriter::Write(std::string_view p) {
  if (didSwallow) {
    co_return co_await Writer->Write(p);
  }
  buf.append(p);
  while (buf.size() >= 9) {
    auto at = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(buf[i])); };
    size_t length = at(0) << 16 | at(1) << 8 | at(2);
    auto type = static_cast<http::h2::FrameType>(at(3));
    uint8_t flags = static_cast<uint8_t>(at(4));
    if (buf.size() < 9 + length) {
      break;
    }
    if (type == http::h2::FrameType::kSettings && (flags & http::h2::flags::kAck) && !didSwallow) {
      buf.erase(0, 9 + length);
      didSwallow = true;
      continue;
    }
    auto n = co_await Writer->Write(std::string_view(buf).substr(0, 9 + length));
    if (!n) {
      co_return n.error();
    }
    buf.erase(0, 9 + length);
  }
  if (didSwallow && !buf.empty()) {
    auto n = co_await Writer->Write(buf);
    buf.clear();
    if (!n) {
      co_return n.error();
    }
  }
  co_return p.size();
}

}  // namespace korvane::h2c
