// One HTTP/1.1 exchange of the transport: the request head and the start of its body in one
// write, the rest of the body from a writer coroutine while the answer is read, informational
// answers passed over, and the answer's body read from the connection. Also the body of a 101
// answer, which hands the connection over.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>

#include "platform/base/block_cache.h"
#include "platform/base/fmt.h"
#include "platform/http/client/internal/transport_conn.h"
#include "platform/http/core/buffer_pool.h"
#include "platform/http/core/hop_headers.h"
#include "platform/http/core/loop_round.h"
#include "platform/http/core/readable.h"
#include "platform/http/core/response_framing.h"
#include "platform/http/core/status.h"

namespace http {

// --- upgraded connections -------------------------------------------------------------------

UpgradeBody::UpgradeBody(StreamPtr conn, std::string buffered)
    : conn_(std::move(conn)), buffered_(std::move(buffered)) {}

Task<base::Result<size_t>> UpgradeBody::Read(std::span<char> buf) {
  if (pos_ < buffered_.size()) {
    size_t n = std::min(buf.size(), buffered_.size() - pos_);
    std::memcpy(buf.data(), buffered_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  if (!conn_) {
    co_return base::ErrClosed;
  }
  co_return co_await conn_->ReadSome(buf);
}

Task<base::Status> UpgradeBody::Write(std::string_view data) {
  if (!conn_) {
    co_return base::ErrClosed;
  }
  co_return co_await conn_->Write(data);
}

base::Status UpgradeBody::Close() {
  if (conn_) {
    conn_->Close();
  }
  return base::Ok();
}

Hijacked UpgradeBody::Take() {
  Hijacked h;
  h.Conn = std::move(conn_);
  h.Buffered = buffered_.substr(std::min(pos_, buffered_.size()));
  buffered_.clear();
  pos_ = 0;
  return h;
}

UpgradeBody* AsUpgradeBody(const Response& res) {
  return dynamic_cast<UpgradeBody*>(res.Body.get());
}

namespace transport_internal {

namespace beast = boost::beast;

namespace {

bool IsIdempotent(const Request& req) {
  std::string_view m = req.Method().empty() ? "GET" : std::string_view(req.Method());
  if (m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE") {
    return true;
  }
  return req.Header.Has("Idempotency-Key") || req.Header.Has("X-Idempotency-Key");
}

bool HasBody(const Request& req) { return req.Body && req.Body.get() != NoBody().get(); }

bool SendsZeroLength(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

void AppendDecimal(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendHex(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, end);
}

// The body writer: the rest of the request body, while the reader waits for the answer.
struct WriterJob {
  std::shared_ptr<PersistConn> pc;
  BodyPtr body;
  http::Header trailer;
  bool chunked = false;
  int64_t remaining = -1;  // content length still to send (-1: chunked)
  int64_t declared = -1;
  int64_t sent = 0;
  bool waitContinue = false;
  base::Context ctx;
  const ClientTrace* trace = nullptr;
};

void AppendTrailerSection(std::string& out, const http::Header& trailer) {
  out += "0\r\n";
  trailer.Write(out);
  out += "\r\n";
}

void WriterDone(PersistConn& pc, const ClientTrace* trace, base::Status st) {
  bool ok = st.has_value();
  if (trace != nullptr && trace->WroteRequest) {
    trace->WroteRequest(WroteRequestInfo{std::move(st)});
  }
  pc.RequestWritten(ok);
}

Task<void> RunWriter(WriterJob job) {
  PersistConn& pc = *job.pc;
  if (job.waitContinue) {
    co_await pc.continueSig->Wait();
    if (pc.x.expect != ContinueState::kSend) {
      // The server answered without asking for the body; the connection cannot carry another
      // request because the body was announced.
      pc.x.reusable = false;
      WriterDone(pc, job.trace, base::Ok());
      co_return;
    }
  }
  PooledBuffer buf(*DefaultBufferPool());
  std::string frame;
  while (true) {
    if (pc.Broken()) {
      WriterDone(pc, job.trace, base::ErrClosed);
      co_return;
    }
    size_t want = buf.size();
    if (!job.chunked && job.remaining >= 0) {
      want = size_t(std::min<int64_t>(int64_t(want), job.remaining));
      if (want == 0) {
        break;
      }
    }
    auto n = co_await job.body->Read(std::span(buf.data(), want));
    if (!n) {
      if (n.error().Is(base::ErrEOF)) {
        break;
      }
      // The body could not be read: the request cannot be completed, end the exchange.
      base::Error err = n.error();
      pc.wd->Fire(err);
      WriterDone(pc, job.trace, err);
      co_return;
    }
    if (*n == 0) {
      continue;
    }
    base::Status st;
    if (job.chunked) {
      frame.clear();
      AppendHex(frame, *n);
      frame += "\r\n";
      std::string_view parts[] = {frame, std::string_view(buf.data(), *n), "\r\n"};
      st = co_await pc.stream->WriteV(parts);
    } else {
      st = co_await pc.stream->Write(std::string_view(buf.data(), *n));
      job.remaining -= int64_t(*n);
    }
    job.sent += int64_t(*n);
    if (!st) {
      WriterDone(pc, job.trace, st);
      co_return;
    }
  }
  if (!job.chunked && job.remaining > 0) {
    base::Error err =
        base::Errorf("http: ContentLength=%d with Body length %d", job.declared, job.sent);
    pc.wd->Fire(err);
    WriterDone(pc, job.trace, err);
    co_return;
  }
  if (job.chunked) {
    frame.clear();
    AppendTrailerSection(frame, job.trailer);
    if (auto st = co_await pc.stream->Write(frame); !st) {
      WriterDone(pc, job.trace, st);
      co_return;
    }
  }
  WriterDone(pc, job.trace, base::Ok());
}

Task<base::Result<size_t>> ReadFirstTaken(Body& body, BufferPool& pool, Buffer& into, size_t max) {
  if (into.empty()) {
    into = pool.Get();
  }
  size_t want = max > 0 ? std::min(max, into.size()) : into.size();
  co_return co_await body.Read(std::span(into.data(), want));
}

// Where a lazy read of the body puts its bytes: the caller's buffer, or one of its pool's taken
// when the bytes have come, and given back when a try found none (see AsyncReadLazily).
struct LazyPoolBuffer {
  BufferPool* pool;
  Buffer* into;
  size_t max;
  bool* took;
  asio::mutable_buffer Take() const {
    if (into->empty()) {
      *into = pool->Get();
      *took = true;
    }
    return {into->data(), std::min(max, into->size())};
  }
  void Got(size_t) const {}
  void GiveBack() const {
    if (*took) {
      pool->Put(std::move(*into));
      *took = false;
    }
  }
};

// The response body of an HTTP/1.1 exchange, read from the connection.
class H1Body final : public Body {
 public:
  enum class Kind { Length, Chunked, UntilEOF };

  H1Body(std::shared_ptr<PersistConn> pc, Kind kind, uint64_t length, http::Header trailer)
      : pc_(std::move(pc)), kind_(kind), remaining_(length), trailer_(std::move(trailer)) {
    parser_ = kind == Kind::Chunked ? &*pc_->parser : nullptr;
  }

  ~H1Body() override {
    Settle();
    if (pc_) {
      pc_->wd->Unwatch();
      pc_->Close();
    }
  }

  Task<base::Result<size_t>> Read(std::span<char> buf) override {
    Settle();
    if (!pc_) {
      co_return err_ ? *err_ : base::ErrEOF;
    }
    if (buf.empty()) {
      co_return size_t(0);
    }
    // The body may be closed while a read waits (the caller gave up on the answer): the
    // connection then stays alive until the read is back, and the read reports the close.
    std::shared_ptr<PersistConn> hold = pc_;
    PersistConn& pc = *hold;
    switch (kind_) {
      case Kind::Length: {
        size_t want = size_t(std::min<uint64_t>(buf.size(), remaining_));
        size_t n;
        if (pc.Buffered() > 0) {
          n = std::min(want, pc.Buffered());
          std::memcpy(buf.data(), pc.rbuf.get() + pc.rpos, n);
          pc.rpos += n;
          pc.ReleaseIfEmpty();
        } else {
          pc.ReleaseIfEmpty();  // the body goes straight into the reader's buffer
          auto r = co_await pc.stream->ReadSome(buf.first(want));
          if (!pc_) {
            co_return err_ ? *err_ : base::ErrEOF;
          }
          if (!r) {
            co_return Fail(r.error().Is(base::ErrEOF) ? base::ErrUnexpectedEOF : r.error());
          }
          n = *r;
        }
        remaining_ -= n;
        if (remaining_ == 0) {
          Finish();
        }
        co_return n;
      }
      case Kind::UntilEOF: {
        if (pc.Buffered() > 0) {
          size_t n = std::min(buf.size(), pc.Buffered());
          std::memcpy(buf.data(), pc.rbuf.get() + pc.rpos, n);
          pc.rpos += n;
          pc.ReleaseIfEmpty();
          co_return n;
        }
        pc.ReleaseIfEmpty();
        auto r = co_await pc.stream->ReadSome(buf);
        if (!pc_) {
          co_return err_ ? *err_ : base::ErrEOF;
        }
        if (!r) {
          if (r.error().Is(base::ErrEOF) && !pc.wd->Err()) {
            pc_->Close();
            pc_.reset();
            co_return base::ErrEOF;
          }
          co_return Fail(r.error());
        }
        co_return *r;
      }
      case Kind::Chunked: {
        while (true) {
          if (pc.Buffered() > 0) {
            parser_->SetOutput(buf);
            boost::system::error_code ec;
            size_t used = parser_->put(asio::buffer(pc.rbuf.get() + pc.rpos, pc.Buffered()), ec);
            pc.rpos += used;
            if (ec && ec != beast::http::error::need_more &&
                ec != beast::http::error::need_buffer) {
              // A broken answer from the server: a bad gateway, and the connection goes.
              co_return Fail(
                  base::Error(base::Sprintf("net/http: invalid chunked body: %s", ec.message()),
                              &kMalformedResponse));
            }
            size_t n = parser_->OutN();
            if (parser_->is_done()) {
              SetTrailers();
              Finish();
              if (n == 0) {
                co_return base::ErrEOF;
              }
              co_return n;
            }
            if (n > 0) {
              pc.ReleaseIfEmpty();
              co_return n;
            }
            if (used > 0 && !ec) {
              continue;
            }
          }
          auto r = co_await pc.Fill(
              pc.rcap * 4 > (1u << 20) ? pc.rcap : std::max<size_t>(pc.rcap * 2, 64 << 10));
          if (!pc_) {
            co_return err_ ? *err_ : base::ErrEOF;
          }
          if (!r) {
            co_return Fail(r.error().Is(base::ErrEOF) ? base::ErrUnexpectedEOF : r.error());
          }
          if (*r == 0) {
            co_return Fail(base::Error("net/http: chunk line too long"));
          }
        }
      }
    }
    co_return base::ErrEOF;
  }

  // A body of known length or up to the end of a plain connection, with nothing buffered, is
  // read into a buffer taken only once the server's bytes have come (ReadBodyPooled).
  Task<base::Result<size_t>> ReadPooled(BufferPool& pool, Buffer& into, size_t max) {
    Settle();
    TCPSocket* sock = pc_ && kind_ != Kind::Chunked && pc_->Buffered() == 0
                          ? NativeTCPSocket(*pc_->stream)
                          : nullptr;
    if (sock == nullptr || !sock->is_open()) {
      co_return co_await ReadFirstTaken(*this, pool, into, max);
    }
    std::shared_ptr<PersistConn> hold = pc_;
    PersistConn& pc = *hold;
    pc.ReleaseIfEmpty();
    if (max == 0) {
      max = SIZE_MAX;  // the whole buffer
    }
    if (kind_ == Kind::Length) {
      max = size_t(std::min<uint64_t>(max, remaining_));
    }
    bool took = false;
    auto [ec, n] =
        co_await asio::async_initiate<decltype(kTuple), void(boost::system::error_code, size_t)>(
            [sock, src = LazyPoolBuffer{&pool, &into, max, &took}](auto h) {
              AsyncReadLazily(*sock, src, std::move(h));
            },
            kTuple);
    if (!pc_) {
      co_return err_ ? *err_ : base::ErrEOF;
    }
    if (ec == asio::error::eof) {
      if (kind_ == Kind::UntilEOF && !pc.wd->Err()) {
        pc_->Close();
        pc_.reset();
        co_return base::ErrEOF;
      }
      co_return Fail(base::ErrUnexpectedEOF);
    }
    if (ec) {
      co_return Fail(NetOpError("read", pc.stream->LocalAddr(), pc.stream->RemoteAddr(), ec));
    }
    if (kind_ == Kind::Length) {
      remaining_ -= n;
      if (remaining_ == 0) {
        Finish();
      }
    }
    co_return n;
  }

  base::Status Close() override {
    Settle();
    if (pc_) {
      pc_->wd->Unwatch();
      pc_->Close();
      pc_.reset();
      err_ = base::Error("http: read on closed response body");
    }
    return base::Ok();
  }

  bool RestIsBuffered() const override {
    return !pc_ || (kind_ == Kind::Length && pc_->Buffered() >= remaining_);
  }
  bool ReadIsReady() const override { return !pc_ || pc_->Buffered() > 0; }

  // What the connection holds of a body of known length, as a view of its read buffer. The
  // buffer stays with the connection, and the connection with this body, until the next call:
  // a connection back in its pool could be read into (and its buffer lent to another) while the
  // caller still writes the bytes out.
  Lent Lend(size_t max) override {
    Settle();
    if (!pc_ || kind_ != Kind::Length || pc_->Buffered() == 0) {
      return {};
    }
    PersistConn& pc = *pc_;
    size_t n = size_t(std::min<uint64_t>({max, pc.Buffered(), remaining_}));
    std::string_view bytes(pc.rbuf.get() + pc.rpos, n);
    pc.rpos += n;
    remaining_ -= n;
    lent_ = n > 0;
    return {bytes, remaining_ == 0};
  }

 private:
  // The bytes lent last are done with: the buffer may go, and a body read whole frees its
  // connection.
  void Settle() {
    if (!lent_) {
      return;
    }
    lent_ = false;
    if (remaining_ == 0) {
      Finish();
    } else {
      pc_->ReleaseIfEmpty();
    }
  }
  base::Error Fail(base::Error err) {
    if (pc_->wd->Err()) {
      err = *pc_->wd->Err();
    }
    pc_->wd->Unwatch();
    pc_->Close();
    pc_.reset();
    err_ = err;
    return err;
  }
  void SetTrailers() {
    trailer_.Clear();
    for (const auto& f : parser_->Trailer().Fields()) {
      trailer_.Add(f.Key, f.Value);
    }
  }
  void Finish() {
    auto pc = std::move(pc_);
    pc->AnswerDone();
  }

  std::shared_ptr<PersistConn> pc_;
  Kind kind_;
  uint64_t remaining_;
  ResponseParser* parser_;  // the connection's, for chunked bodies
  http::Header trailer_;
  std::optional<base::Error> err_;
  bool lent_ = false;  // bytes of the read buffer are lent (Lend); pc_ is set meanwhile
};

// Builds the request head in pc.head (without the body framing lines' final CRLF decisions,
// which `framing` gives) and checks the header fields on the way.
base::Status BuildHead(PersistConn& pc, const Request& req, std::string_view host,
                       std::string_view framing, bool closeConn) {
  std::string& out = pc.head;
  out.clear();
  std::string_view method = req.Method().empty() ? "GET" : std::string_view(req.Method());
  out += method;
  out += ' ';
  if (method == "CONNECT" && req.URL().Path.empty()) {
    out += req.URL().Host;
  } else {
    if (pc.proxiedHTTP && !req.URL().Scheme.empty() && req.URL().Opaque.empty()) {
      out += req.URL().Scheme;
      out += "://";
      out += req.URL().Host;
    }
    // A target forwarded unchanged goes out as it came, without being printed again.
    if (std::string_view received = req.ReceivedTarget(); !received.empty()) {
      out += received;
    } else {
      out += req.URL().RequestURI();
    }
  }
  out += " HTTP/1.1\r\nHost: ";
  out += host;
  out += "\r\n";
  out += framing;
  bool hasConnClose = false;
  Header::HeadWriter w(out);
  for (const Header::Field& f : req.Header.Fields()) {
    // A line kept from a parsed head was checked by its parser, a known name's own spelling
    // needs no check.
    const bool knownName =
        f.Known != KnownHeader::kNone && f.Key.data() == KnownHeaderName(f.Known).data();
    if (!f.Line && !knownName && !ValidHeaderFieldName(f.Key)) {
      return base::Errorf("net/http: invalid header field name %q", f.Key);
    }
    if (!f.Line && !ValidHeaderFieldValue(f.Value)) {
      return base::Errorf("net/http: invalid header field value for %q", f.Key);
    }
    switch (f.Known) {
      case KnownHeader::kHost:
      case KnownHeader::kContentLength:
      case KnownHeader::kTransferEncoding:
      case KnownHeader::kTrailer:
        continue;
      case KnownHeader::kConnection:
        hasConnClose = hasConnClose || HeaderValueContainsToken(f.Value, "close");
        break;
      case KnownHeader::kProxyAuthorization:
        if (!pc.proxyAuth.empty()) {
          continue;
        }
        break;
      default:
        break;
    }
    w.Add(f);
  }
  w.Done();
  if (!pc.proxyAuth.empty()) {
    out += "Proxy-Authorization: ";
    out += pc.proxyAuth;
    out += "\r\n";
  }
  if (closeConn && !hasConnClose) {
    out += "Connection: close\r\n";
  }
  out += "\r\n";
  return base::Ok();
}

// Starts the coroutine that writes the rest of the request body while the answer is read.
void StartWriter(const std::shared_ptr<PersistConn>& pc, const Request& req,
                 const Transport::Shared& sh, const ClientTrace* trace, bool chunked,
                 int64_t length, size_t firstN, bool expect) {
  PersistConn& c = *pc;
  auto pool = c.pool.lock();
  if (!pool) {
    c.Close();
    return;
  }
  const Executor& ex = pool->executor();
  WriterJob job;
  job.pc = pc;
  job.body = req.Body;
  job.trailer = req.Trailer;
  job.chunked = chunked;
  job.declared = length;
  job.sent = int64_t(firstN);
  job.remaining = chunked ? -1 : length - int64_t(firstN);
  job.waitContinue = expect;
  job.ctx = req.Context();
  job.trace = trace;
  if (expect) {
    if (!c.continueSig) {
      c.continueSig = std::make_unique<Wake>();
      c.continueTimer = std::make_unique<asio::steady_timer>(ex);
    }
    c.x.expect = ContinueState::kWaiting;
    c.continueTimer->expires_after(sh.opts.ExpectContinueTimeout);
    c.continueTimer->async_wait([w = std::weak_ptr<PersistConn>(pc)](boost::system::error_code ec) {
      if (auto p = w.lock(); p && !ec) {
        p->DecideContinue(true);
      }
    });
  }
  asio::co_spawn(ex, RunWriter(std::move(job)), asio::detached);
}

// The framing fields of a request head: chunked (with the announced trailers), a length, or
// the zero length some methods always send.
std::string FramingLines(const Request& req, std::string_view method, bool hasBody, bool chunked,
                         int64_t length) {
  std::string framing;
  if (chunked) {
    framing = "Transfer-Encoding: chunked\r\n";
    if (hasBody && !req.Trailer.Empty()) {
      framing += "Trailer: ";
      bool firstKey = true;
      for (std::string_view k : req.Trailer.Keys()) {
        if (!firstKey) {
          framing += ',';
        }
        framing += k;
        firstKey = false;
      }
      framing += "\r\n";
    }
  } else if (hasBody) {
    framing = "Content-Length: ";
    AppendDecimal(framing, uint64_t(length));
    framing += "\r\n";
  } else if (SendsZeroLength(method)) {
    framing = "Content-Length: 0\r\n";
  }
  return framing;
}

// Sends what a plain socket takes at once of `parts` and drops it from them: the everyday
// request goes out whole here, without the trip through the loop that an asynchronous write
// costs even when the socket takes everything. What is left goes the asynchronous way.
void SendWhatFits(PersistConn& c, std::span<std::string_view> parts) {
  TCPSocket* sock = NativeTCPSocket(*c.stream);
  if (sock == nullptr || !sock->is_open()) {
    return;
  }
  size_t sent = SendAtOnce(sock->native_handle(), parts).value_or(0);
  for (std::string_view& p : parts) {
    size_t skip = std::min(sent, p.size());
    p.remove_prefix(skip);
    sent -= skip;
  }
}

// The first write of a request: the head with the first body bytes (and the whole chunked
// framing when that was all of the body), to go out in one system call.
struct FirstWrite {
  std::string chunkHead, tail;
  std::string_view parts[4];
  bool Done() const {
    return std::all_of(std::begin(parts), std::end(parts),
                       [](std::string_view p) { return p.empty(); });
  }
};

void PrepareFirstWrite(FirstWrite& w, const PersistConn& c, const Request& req, const char* first,
                       size_t firstN, bool chunked, bool bodyEOF) {
  w.parts[0] = c.head;
  if (firstN > 0 && chunked) {
    AppendHex(w.chunkHead, firstN);
    w.chunkHead += "\r\n";
    w.tail = "\r\n";
    if (bodyEOF) {
      AppendTrailerSection(w.tail, req.Trailer);
    }
    w.parts[1] = w.chunkHead;
    w.parts[2] = std::string_view(first, firstN);
    w.parts[3] = w.tail;
  } else if (firstN > 0) {
    w.parts[1] = std::string_view(first, firstN);
  } else if (chunked && bodyEOF) {
    AppendTrailerSection(w.tail, req.Trailer);
    w.parts[1] = w.tail;
  }
}

// The head of an answer as read so far: by the everyday-head reader, or by the general parser
// (the connection's) once the head is not an everyday one.
struct AnswerHead {
  PlainHead plain;
  bool isPlain = false;
  bool tryPlain = true;
  ResponseParser* parser = nullptr;

  int Status() const { return isPlain ? plain.status : parser->Status(); }
};

enum class HeadStep { kDone, kMore, kFailed };

// Parses what the connection holds of the head into res.Header; kMore wants more bytes.
HeadStep ParseHeadStep(PersistConn& c, Response& res, const Transport::Shared& sh, bool isHead,
                       AnswerHead& head, base::Error& err) {
  if (c.Buffered() > 0 && head.tryPlain) {
    switch (ParsePlainResponseHead(std::string_view(c.rbuf.get() + c.rpos, c.Buffered()),
                                   sh.opts.MaxResponseHeaderBytes, res.Header, head.plain)) {
      case PlainHeadStatus::Complete:
        c.rpos += head.plain.length;
        head.isPlain = true;
        return HeadStep::kDone;
      case PlainHeadStatus::NotPlain:
        head.tryPlain = false;
        break;
      case PlainHeadStatus::Incomplete:
        break;
    }
  }
  if (c.Buffered() == 0 || head.tryPlain) {
    return HeadStep::kMore;
  }
  if (head.parser == nullptr) {
    head.parser = &c.parser.emplace(res.Header, sh.opts.MaxResponseHeaderBytes);
    if (isHead) {
      head.parser->skip(true);
    }
  }
  boost::system::error_code ec;
  c.rpos += head.parser->put(asio::buffer(c.rbuf.get() + c.rpos, c.Buffered()), ec);
  if (!ec && head.parser->is_header_done()) {
    return HeadStep::kDone;
  }
  if (!ec || ec == beast::http::error::need_more) {
    return HeadStep::kMore;
  }
  if (ec == beast::http::error::header_limit) {
    err = base::Errorf("net/http: server response headers exceeded %d bytes; aborted",
                       sh.opts.MaxResponseHeaderBytes);
  } else {
    err = base::Error(
        base::Sprintf("net/http: HTTP/1.x transport connection broken: malformed HTTP response: %s",
                      ec.message()),
        &kMalformedResponse);
  }
  return HeadStep::kFailed;
}

// The error of a head that could not be read to its end (`n` is what the read gave: an error,
// or no room left), and whether the request may go again on another connection.
base::Error HeadReadFailed(PersistConn& c, const base::Result<size_t>& n, const Request& req,
                           const Transport::Shared& sh, bool reused, size_t firstN,
                           bool* retryable) {
  Watchdog& wd = *c.wd;
  base::Error err =
      !n ? n.error()
         : base::Errorf("net/http: server response headers exceeded %d bytes; aborted",
                        sh.opts.MaxResponseHeaderBytes);
  bool nothingRead = c.x.bytesRead == 0;
  bool writerRunning = c.state == ConnState::kWriting;
  if (wd.Err()) {
    err = *wd.Err();
  } else if (n && err.Is(base::ErrEOF) && !nothingRead) {
    err = base::Error("net/http: HTTP/1.x transport connection broken: unexpected EOF",
                      &base::kUnexpectedEOF);
  }
  wd.Unwatch();
  c.Close();
  if (!n && n.error().Is(base::ErrEOF) && !nothingRead && !wd.Err()) {
    err = base::Error("net/http: HTTP/1.x transport connection broken: unexpected EOF",
                      &base::kUnexpectedEOF);
  }
  *retryable = reused && nothingRead && !wd.Err() && IsIdempotent(req) &&
               (!HasBody(req) || (firstN == 0 && !writerRunning));
  return err;
}

// The status line of the final answer into `res`, and whether the connection stays.
void ApplyStatusLine(PersistConn& c, const AnswerHead& head, Response& res) {
  res.StatusCode = head.Status();
  res.Status = head.isPlain ? std::string(head.plain.statusText) : head.parser->StatusText();
  res.ProtoMajor = 1;
  res.ProtoMinor = (head.isPlain ? head.plain.version : head.parser->Version()) == 10 ? 0 : 1;
  if (std::string_view proto = res.ProtoMinor == 0 ? "HTTP/1.0" : "HTTP/1.1"; res.Proto != proto) {
    res.Proto = proto;  // a new response says "HTTP/1.1" already
  }
  res.TLS = c.tls;
  bool keepAlive = head.isPlain ? head.plain.keepAlive : head.parser->keep_alive();
  res.Close = !keepAlive;
  if (!keepAlive) {
    c.x.reusable = false;
  }
}

// A 101 answer: the connection, with what was read past the head, becomes its body.
void HandOverConnection(PersistConn& c, Response& res) {
  Watchdog& wd = *c.wd;
  wd.Unwatch();
  wd.SetCanceler(nullptr);
  std::string rest(c.rbuf.get() + c.rpos, c.Buffered());
  c.rpos = c.rend = 0;
  c.state = ConnState::kBroken;
  res.ContentLength = -1;
  res.Body = std::make_shared<UpgradeBody>(std::move(c.stream), std::move(rest));
}

// How the body is framed: chunked (its announced trailers become keys of res.Trailer), a length,
// or until the connection closes. Sets res.ContentLength; `cl` is the declared length.
std::optional<base::Error> ApplyFraming(PersistConn& c, const AnswerHead& head, bool isHead,
                                        Response& res, bool& chunked, std::optional<uint64_t>& cl) {
  chunked = !head.isPlain && head.parser->chunked();
  if (chunked) {
    res.TransferEncoding = {"chunked"};
    res.Header.Del(KnownHeader::kTransferEncoding);
    res.Header.Del(KnownHeader::kContentLength);
    std::vector<std::string> announced;
    ForEachAnnouncedTrailer(res.Header, [&](std::string k) { announced.push_back(std::move(k)); });
    for (const std::string& k : announced) {
      if (!TrailerKeepsFraming(k)) {
        c.wd->Unwatch();
        c.Close();
        return base::Errorf("bad trailer key %q", k);
      }
      if (!res.Trailer.Has(k)) {
        res.Trailer.Add(k, "");
      }
    }
    if (!announced.empty()) {
      res.Header.Del(KnownHeader::kTrailer);
    }
  }
  if (head.isPlain) {
    cl = head.plain.contentLength;
  } else if (auto pcl = head.parser->content_length()) {
    cl = *pcl;
  }
  const int status = res.StatusCode;
  if (isHead) {
    res.ContentLength = cl ? int64_t(*cl) : -1;
    std::string_view hv = res.Header.Get(KnownHeader::kContentLength);
    if (!cl && !hv.empty()) {
      int64_t v = -1;
      std::from_chars(hv.data(), hv.data() + hv.size(), v);
      res.ContentLength = v;
    }
  } else if (status == StatusNoContent || status == StatusNotModified) {
    res.ContentLength = 0;
  } else if (chunked) {
    res.ContentLength = -1;
  } else {
    res.ContentLength = cl ? int64_t(*cl) : -1;
  }
  return std::nullopt;
}

// The body reader of the answer: none (the connection is free again at once), the chunked
// decoder, a length, or the rest of the connection.
void AttachBody(const std::shared_ptr<PersistConn>& pc, const AnswerHead& head, bool isHead,
                bool chunked, const std::optional<uint64_t>& cl, Response& res) {
  PersistConn& c = *pc;
  if ((head.isPlain ? head.plain.contentLength == 0 : head.parser->is_done()) || isHead) {
    res.Body = NoBody();
    c.AnswerDone();
    return;
  }
  if (chunked) {
    head.parser->eager(true);
    res.Body = base::MakeCachedShared<H1Body>(pc, H1Body::Kind::Chunked, 0, res.Trailer);
  } else if (cl) {
    // Only a chunked body has trailers: the others get no handle on res.Trailer, whose map
    // would be made only to be shared (an empty Header has none).
    res.Body = base::MakeCachedShared<H1Body>(pc, H1Body::Kind::Length, *cl, http::Header());
  } else {
    c.x.reusable = false;
    res.Close = true;
    res.Body = base::MakeCachedShared<H1Body>(pc, H1Body::Kind::UntilEOF, 0, http::Header());
  }
}

}  // namespace

Task<base::Result<size_t>> ReadH1BodyPooled(Body& body, BufferPool& pool, Buffer& into,
                                            size_t max) {
  if (auto* h1 = dynamic_cast<H1Body*>(&body)) {
    return h1->ReadPooled(pool, into, max);
  }
  return ReadFirstTaken(body, pool, into, max);
}

Task<base::Result<Response>> H1RoundTrip(std::shared_ptr<PersistConn> pc, const Request& req,
                                         const Plan& plan, const Transport::Shared& sh,
                                         const ClientTrace* trace, bool reused, bool* retryable) {
  *retryable = false;
  PersistConn& c = *pc;
  Watchdog& wd = *c.wd;
  wd.Reset();
  wd.SetCanceler([raw = &c] { raw->Close(); });
  wd.Watch(req.Context());
  c.Begin(plan.closeAfter, sh.opts.ResponseHeaderTimeout);

  std::string_view method = req.Method().empty() ? "GET" : std::string_view(req.Method());
  bool hasBody = HasBody(req);
  if (!hasBody && req.ContentLength > 0) {
    co_return base::Errorf("http: Request.ContentLength=%d with nil Body", req.ContentLength);
  }
  bool isHead = method == "HEAD";
  bool expect = false;
  if (hasBody && sh.opts.ExpectContinueTimeout > base::Duration::zero()) {
    for (std::string_view v : req.Header.ValuesOf(KnownHeader::kExpect)) {
      expect = expect || HeaderValueContainsToken(v, "100-continue");
    }
  }
  bool wantsChunked = false;
  for (const std::string& te : req.TransferEncoding) {
    wantsChunked = wantsChunked || EqualFold(te, "chunked");
  }

  // With the body's first bytes in hand the head and the start of the body go out in one
  // write, and an "unknown length" body that is in fact empty is sent as such.
  std::optional<PooledBuffer> firstBuf;
  size_t firstN = 0;
  bool bodyEOF = !hasBody;
  bool chunked = false;
  int64_t length = hasBody ? req.ContentLength : 0;
  if (hasBody && !expect) {
    PooledBuffer& first = firstBuf.emplace(*DefaultBufferPool());
    size_t want = first.size();
    if (length > 0 && !wantsChunked) {
      want = size_t(std::min<int64_t>(int64_t(want), length));
    }
    auto n = co_await req.Body->Read(std::span(first.data(), want));
    if (!n) {
      if (!n.error().Is(base::ErrEOF)) {
        co_return n.error();
      }
      bodyEOF = true;
    } else {
      firstN = *n;
      if (length > 0 && !wantsChunked && int64_t(firstN) == length) {
        bodyEOF = true;
      }
    }
    if (bodyEOF && length > 0 && int64_t(firstN) < length) {
      co_return base::Errorf("http: ContentLength=%d with Body length %d", length, firstN);
    }
    if (bodyEOF && firstN == 0) {
      hasBody = false;
      length = 0;
    }
  }
  bool hasTrailer = hasBody && !req.Trailer.Empty();
  if (hasBody) {
    chunked = wantsChunked || length <= 0 || hasTrailer;
  }

  bool closeConn = plan.closeAfter || req.Close || sh.opts.DisableKeepAlives;
  if (auto st = BuildHead(c, req, plan.host, FramingLines(req, method, hasBody, chunked, length),
                          closeConn);
      !st) {
    co_return st.error();
  }
  if (closeConn) {
    c.x.reusable = false;
  }
  // The request goes out with the other writes of this round of the loop (loop_round.h).
  co_await RoundEnd();
  FirstWrite start;
  PrepareFirstWrite(start, c, req, firstBuf ? firstBuf->data() : nullptr, firstN, chunked, bodyEOF);
  c.x.requestSent = true;
  SendWhatFits(c, start.parts);
  base::Status wst;
  if (!start.Done()) {
    wst = co_await c.stream->WriteV(start.parts);
  }
  if (!wst) {
    base::Error err = wd.Err() ? *wd.Err() : wst.error();
    wd.Unwatch();
    c.Close();
    if (trace != nullptr && trace->WroteRequest) {
      trace->WroteRequest(WroteRequestInfo{err});
    }
    // Nothing reached the server: any request may go again if its body is still whole.
    *retryable = reused && !wd.Err() && (firstN == 0 || !hasBody);
    co_return err;
  }
  bool wroteAll = bodyEOF;
  if (trace != nullptr && trace->WroteHeaders) {
    trace->WroteHeaders();
  }
  if (wroteAll) {
    if (trace != nullptr && trace->WroteRequest) {
      trace->WroteRequest(WroteRequestInfo{});
    }
    c.RequestWritten(true);
  } else {
    StartWriter(pc, req, sh, trace, chunked, length, firstN, expect);
  }

  // The answer's head (the rest of the request is written meanwhile by the writer, when it has
  // a body), and the response with its body.
  Response res;
  AnswerHead head;
  head.tryPlain = !isHead;  // an everyday head is read without the general parser
  int informational = 0;
  while (true) {
    head.parser = nullptr;
    while (true) {
      base::Error err;
      HeadStep step = ParseHeadStep(c, res, sh, isHead, head, err);
      if (step == HeadStep::kDone) {
        break;
      }
      if (step == HeadStep::kFailed) {
        wd.Unwatch();
        c.Close();
        co_return err;
      }
      base::Result<size_t> n = size_t{0};
      if (c.watching || c.x.watchEnd) {
        // The pooled connection's watch read is the answer's first read.
        if (c.watching) {
          co_await PersistConn::AwaitWatch{&c};
        }
        n = c.WatchRead();
      } else {
        n = co_await c.Fill(sh.opts.MaxResponseHeaderBytes + 4096, kHeadRead);
      }
      if (!n || *n == 0) {
        co_return HeadReadFailed(c, n, req, sh, reused, firstN, retryable);
      }
    }
    int status = head.Status();
    if (status < 100 || status >= 200 || status == StatusSwitchingProtocols) {
      break;
    }
    // Informational answers are passed over.
    if (status == 100) {
      if (trace != nullptr && trace->Got100Continue) {
        trace->Got100Continue();
      }
      if (expect) {
        c.DecideContinue(true);
      }
    }
    if (++informational > 5) {
      wd.Unwatch();
      c.Close();
      co_return base::Error("net/http: too many 1xx informational responses");
    }
    res.Header = http::Header();
  }
  c.x.headReceived = true;
  wd.Disarm();
  if (expect) {
    // A final answer before "100 Continue": the body is not sent.
    c.DecideContinue(false);
  }

  ApplyStatusLine(c, head, res);
  if (res.StatusCode == StatusSwitchingProtocols) {
    HandOverConnection(c, res);
    co_return res;
  }
  bool answerChunked = false;
  std::optional<uint64_t> cl;
  if (auto err = ApplyFraming(c, head, isHead, res, answerChunked, cl)) {
    co_return *err;
  }
  AttachBody(pc, head, isHead, answerChunked, cl, res);
  co_return res;
}

}  // namespace transport_internal

Task<base::Result<size_t>> client_internal::ReadBodyPooled(Body& body, BufferPool& pool,
                                                           Buffer& into, size_t max) {
  return transport_internal::ReadH1BodyPooled(body, pool, into, max);
}

}  // namespace http
