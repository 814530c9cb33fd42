// The reverse proxy. Copying a streamed answer runs the upstream reads on a coroutine of their
// own that hands full buffers to the copier; the copier is the only one that writes to the
// client and flushes it, so a periodic flush never overlaps a write.
#include "platform/http/proxy/reverse_proxy.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <ctime>

#include "platform/base/fmt.h"
#include "platform/base/net.h"
#include "platform/http/client/client_internal.h"
#include "platform/http/core/hop_headers.h"
#include "platform/http/core/status.h"
#include "platform/http/proxy/relay.h"
#include "platform/http/server/server.h"

namespace http {

using namespace client_internal;

std::string_view UpgradeType(const Header& h) {
  for (std::string_view v : h.ValuesOf(KnownHeader::kConnection)) {
    if (HeaderValueContainsToken(v, "Upgrade")) {
      return h.Get(KnownHeader::kUpgrade);
    }
  }
  return {};
}

namespace {

bool IsPrintASCII(std::string_view s) {
  for (char c : s) {
    if (c < ' ' || c > '~') {
      return false;
    }
  }
  return true;
}

bool IsEventStream(std::string_view contentType) {
  size_t semi = contentType.find(';');
  std::string_view base = contentType.substr(0, semi);
  while (!base.empty() && base.back() == ' ') {
    base.remove_suffix(1);
  }
  while (!base.empty() && base.front() == ' ') {
    base.remove_prefix(1);
  }
  return EqualFold(base, "text/event-stream");
}

// Past this much of an answer, or once a write did not go out whole at once, the copier asks the
// client's connection for room before each read, when the writer can tell: a slow client then
// holds no buffer while its write waits (a small answer to a client that keeps up costs no such
// question).
constexpr size_t kAskRoomAfter = 64 << 10;

bool AsksRoom(const RoomWaiter* room, size_t copied) {
  return room != nullptr && (copied >= kAskRoomAfter || room->Behind());
}

// The upstream body read for the copier, one buffer at a time: the next read takes a buffer
// only once the copier wrote the last one, so a slow client holds one buffer, not three.
struct ReadAhead {
  Wake wake;  // the copier: data, end, or a flush is due
  Wake room;  // the reader: the slot is free again
  Buffer buf;
  size_t n = 0;
  size_t want = 0;                 // the most the next read takes (0: a whole buffer)
  std::optional<base::Error> err;  // with the slot: the read ended (ErrEOF at the end)
  bool full = false;
  bool stop = false;
  bool readerDone = false;
  bool flushDue = false;
};

// A copy buffer of a pool while its bytes are being written; given back before the copier
// waits for its client.
struct HeldBuffer {
  explicit HeldBuffer(BufferPool& p) : pool(p) {}
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;
  ~HeldBuffer() { Release(); }
  void Release() {
    if (!buf.empty()) {
      pool.Put(std::move(buf));
    }
  }
  BufferPool& pool;
  Buffer buf;
};

Task<void> ReadLoop(std::shared_ptr<ReadAhead> st, BodyPtr body, BufferPoolPtr pool) {
  while (!st->stop) {
    while (st->full && !st->stop) {
      co_await st->room.Wait();
    }
    if (st->stop) {
      break;
    }
    // The buffer is taken once the server's bytes have come (when the body can tell): a
    // server that is slow to send costs none.
    Buffer b;
    auto n = co_await ReadBodyPooled(*body, *pool, b, st->want);
    if (st->stop) {
      if (!b.empty()) {
        pool->Put(std::move(b));
      }
      break;
    }
    if (n) {
      st->buf = std::move(b);
      st->n = *n;
    } else {
      if (!b.empty()) {
        pool->Put(std::move(b));
      }
      st->n = 0;
      st->err = n.error();
    }
    st->full = true;
    st->wake.Notify();
    if (!n) {
      break;
    }
  }
  st->readerDone = true;
  st->wake.Notify();
}

// The client side of a connection that switched protocols: written raw, then relayed.
std::string SwitchingHead(const Response& res, const Header& h) {
  std::string out = "HTTP/1.1 ";
  out += res.Status.empty() ? base::Sprintf("%03d %s", res.StatusCode, StatusText(res.StatusCode))
                            : res.Status;
  out += "\r\n";
  h.Write(out);
  out += "\r\n";
  return out;
}

}  // namespace

void ReverseProxy::Logf(std::string_view msg) const {
  if (ErrorLog) {
    ErrorLog(msg);
    return;
  }
  // Go's log package format on the standard error stream.
  std::time_t now = std::time(nullptr);
  std::tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %.*s\n", stamp, int(msg.size()), msg.data());
}

Task<void> ReverseProxy::Fail(ResponseWriter& w, Request& r, const base::Error& err) const {
  if (ErrorHandler) {
    co_await ErrorHandler(w, r, err);
    co_return;
  }
  Logf(base::Sprintf("http: proxy error: %v", err));
  w.WriteHeader(StatusBadGateway);
}

void ReverseProxy::LogRead(const base::Error& e) const {
  if (!e.Is(base::ErrEOF) && !e.Is(base::ErrCanceled)) {
    Logf(base::Sprintf("httputil: ReverseProxy read error during body copy: %v", e));
  }
}

Task<base::Status> ReverseProxy::CopyBody(ResponseWriter& w, const BodyPtr& body,
                                          base::Duration interval, const BufferPoolPtr& pool,
                                          FirstRead& first) const {
  // Not a coroutine: each way of copying has its own frame, small enough to be recycled.
  Flusher* flusher = interval != base::Duration::zero() ? w.AsFlusher() : nullptr;
  if (flusher != nullptr && interval > base::Duration::zero() && !first.eof &&
      !BodyRestIsBuffered(*body)) {
    return CopyTimed(w, body, interval, pool, first);
  }
  // Write as it comes, flushing each write when asked to. A body already in memory needs no
  // flush timer: nothing waits between its writes.
  return CopyDirect(w, *body, interval < base::Duration::zero() ? flusher : nullptr, pool, first);
}

Task<base::Status> ReverseProxy::CopyDirect(ResponseWriter& w, Body& body, Flusher* flusher,
                                            const BufferPoolPtr& pool, FirstRead& first) const {
  RoomWaiter* room = w.AsRoomWaiter();
  std::string_view data = first.Bytes();
  bool eof = first.eof;
  size_t copied = 0, want = 0;
  bool read = data.empty() && !eof;  // the first bytes still have to be read
  HeldBuffer held(*pool);
  while (true) {
    if (read) {
      // Bytes the body holds already are written from where they are; others are read into
      // the copy buffer, which a body read from a plain connection takes only once the
      // server's bytes have come.
      Body::Lent lent = body.Lend(want > 0 ? std::min(want, kCopyBufferSize) : kCopyBufferSize);
      if (!lent.bytes.empty()) {
        data = lent.bytes;
        eof = lent.last;
      } else {
        first.buf.reset();
        base::Result<size_t> got = co_await ReadBodyPooled(body, *pool, held.buf, want);
        if (!got) {
          LogRead(got.error());
          co_return got.error().Is(base::ErrEOF) ? base::Ok() : base::Status(got.error());
        }
        data = std::string_view(held.buf.data(), *got);
      }
    }
    read = true;
    if (!data.empty()) {
      base::Result<size_t> wrote = co_await w.Write(data);
      if (!wrote) {
        co_return wrote.error();
      }
      if (flusher != nullptr && !eof) {
        base::Status flushed = co_await flusher->Flush();
        if (!flushed) {
          co_return flushed;
        }
      }
      copied += data.size();
    }
    if (eof) {
      co_return base::Ok();
    }
    if (AsksRoom(room, copied)) {
      // No bytes in hand while the client makes room: neither the copy buffer nor the
      // connection's, whose lent bytes went out.
      first.buf.reset();
      held.Release();
      (void)body.Lend(0);
      base::Result<size_t> got = co_await room->WaitRoom();
      if (!got) {
        co_return got.error();
      }
      want = *got;
    } else {
      want = 0;
    }
  }
}

Task<base::Status> ReverseProxy::CopyTimed(ResponseWriter& w, const BodyPtr& body,
                                           base::Duration interval, const BufferPoolPtr& pool,
                                           FirstRead& first) const {
  Flusher* flusher = w.AsFlusher();
  RoomWaiter* room = w.AsRoomWaiter();
  size_t copied = first.n;
  if (first.n > 0) {
    auto wn = co_await w.Write(first.Bytes());
    if (!wn) {
      co_return wn.error();
    }
  }
  first.buf.reset();
  first.lent = {};
  auto st = std::make_shared<ReadAhead>();
  if (AsksRoom(room, copied)) {
    // The first bytes filled the client's socket: the reader's first read waits for room too.
    (void)body->Lend(0);
    base::Result<size_t> got = co_await room->WaitRoom();
    if (!got) {
      co_return got.error();
    }
    st->want = *got;
  }
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, ReadLoop(st, body, pool), asio::detached);
  asio::steady_timer timer(ex);
  auto arm = [&] {
    timer.expires_after(interval);
    timer.async_wait([w = std::weak_ptr<ReadAhead>(st)](boost::system::error_code ec) {
      if (auto s = w.lock(); s && !ec) {
        s->flushDue = true;
        s->wake.Notify();
      }
    });
  };
  // The first flush also sends the header when the body is slow to start.
  bool flushPending = true;
  arm();
  base::Status result;
  while (true) {
    if (st->full) {
      Buffer b = std::move(st->buf);
      size_t n = st->n;
      std::optional<base::Error> err = std::move(st->err);
      st->err.reset();
      st->full = false;
      if (n > 0) {
        auto wn = co_await w.Write(std::string_view(b.data(), n));
        pool->Put(std::move(b));
        if (!wn) {
          result = wn.error();
          break;
        }
        if (!flushPending) {
          arm();
          flushPending = true;
        }
        copied += n;
      }
      if (AsksRoom(room, copied) && !err) {
        // The reader waits meanwhile, with no buffer: the slot is free only once there is room.
        base::Result<size_t> got = co_await room->WaitRoom();
        if (!got) {
          result = got.error();
          break;
        }
        st->want = *got;
      } else {
        st->want = 0;
      }
      st->room.Notify();
      if (err) {
        LogRead(*err);
        if (!err->Is(base::ErrEOF)) {
          result = *err;
        }
        break;
      }
      continue;
    }
    if (st->flushDue) {
      st->flushDue = false;
      if (flushPending) {
        flushPending = false;
        if (auto fs = co_await flusher->Flush(); !fs) {
          result = fs;
          break;
        }
      }
      continue;
    }
    if (st->readerDone) {
      break;
    }
    co_await st->wake.Wait();
  }
  st->stop = true;
  st->room.Notify();
  timer.cancel();
  if (!st->readerDone) {
    // The reader waits on the server: end its read.
    (void)body->Close();
  }
  co_return result;
}

// The outgoing copy of `req`, with its own header map: the client's when nobody else holds it
// (it is moved over, and `req` is left without one), else a clone. Trailers the client sends
// after its body still reach the outgoing request because the trailer map is shared.
std::optional<base::Error> ReverseProxy::Outgoing(Request& req, Request& out) const {
  if (!Director) {
    return base::Error("ReverseProxy must have exactly one of Director or Rewrite set");
  }
  bool takeHeader = req.Header.Unshared();
  out = req;
  if (takeHeader) {
    out.Header = std::move(req.Header);
  } else {
    out.Header = req.Header.Clone();
  }
  if (req.ContentLength == 0) {
    out.Body = NoBody();
  }
  Director(out);
  out.Close = false;

  std::string_view reqUpType = UpgradeType(out.Header);
  if (!IsPrintASCII(reqUpType)) {
    return base::Errorf("client tried to switch to invalid protocol %q", reqUpType);
  }
  bool teTrailers = false;
  for (std::string_view v : out.Header.ValuesOf(KnownHeader::kTe)) {
    teTrailers = teTrailers || HeaderValueContainsToken(v, "trailers");
  }
  // The views into the map stay valid: removing fields leaves its arena as it is.
  RemoveHopByHopHeaders(out.Header);
  // Tell servers that care that trailers get through, when the client said so (hop-by-hop
  // removal dropped it from the copy).
  if (teTrailers) {
    out.Header.Set(KnownHeader::kTe, "trailers");
  }
  if (!reqUpType.empty()) {
    out.Header.Set(KnownHeader::kConnection, "Upgrade");
    out.Header.Set(KnownHeader::kUpgrade, reqUpType);
  }
  if (auto hp = base::net::SplitHostPort(req.RemoteAddr)) {
    std::string_view clientIP = hp->first;
    if (!out.Header.Has(KnownHeader::kXForwardedFor)) {
      // A line of its own, next to those the director built: one span when written.
      out.Header.SetLine(KnownHeader::kXForwardedFor, clientIP);
    } else {
      std::string xff;
      for (std::string_view p : out.Header.ValuesOf(KnownHeader::kXForwardedFor)) {
        xff += p;
        xff += ", ";
      }
      xff += clientIP;
      out.Header.SetLine(KnownHeader::kXForwardedFor, xff);
    }
  }
  return std::nullopt;
}

// Failures of every stage are answered at one place: each co_await costs its temporaries a
// place in the coroutine frame, and a frame small enough is recycled instead of malloc'd.
Task<void> ReverseProxy::ServeHTTP(ResponseWriter& rw, Request& req) {
  Request out;
  std::optional<base::Error> failure = Outgoing(req, out);
  bool refused = failure.has_value();  // the client's request itself: answered with it
  if (!failure) {
    RoundTripper& transport = Transport ? *Transport : *DefaultTransport();
    base::Result<Response> res = co_await transport.RoundTrip(out);
    if (!res && TransportErrorResponse) {
      // Named before awaiting: g++ 12 destroys temporaries of a co_await expression twice.
      base::Error err = res.error();
      Task<Response> answer = TransportErrorResponse(out, err);
      res = co_await std::move(answer);
    }
    if (res) {
      failure = co_await Answer(rw, out, *res);
    } else {
      failure = res.error();
    }
  }
  if (failure) {
    co_await Fail(rw, refused ? req : out, *failure);
  }
}

Task<std::optional<base::Error>> ReverseProxy::Answer(ResponseWriter& rw, Request& out,
                                                      Response& res) const {
  if (ModifyResponse && res.StatusCode != StatusSwitchingProtocols) {
    RemoveHopByHopHeaders(res.Header);
  }
  if (ModifyResponse) {
    // A modifier may need the request it answers (what a layer in front left in its context).
    if (!res.Request) {
      res.Request = std::make_shared<const Request>(out);
    }
    if (auto st = ModifyResponse(res); !st) {
      (void)res.Body->Close();
      co_return st.error();
    }
  }
  if (res.StatusCode == StatusSwitchingProtocols) {
    co_await HandleUpgrade(rw, out, res);
    co_return std::nullopt;
  }
  if (!ModifyResponse) {
    RemoveHopByHopHeaders(res.Header);
  }
  // The pool outlives the request (ours, or the process's): a reference, so that requests on
  // other workers do not pass its count back and forth.
  const BufferPoolPtr& pool = BufferPool ? BufferPool : DefaultBufferPool();
  base::Duration interval = FlushInterval;
  if (IsEventStream(res.Header.Get(KnownHeader::kContentType)) || res.ContentLength == -1) {
    interval = base::Duration(-1);
  }
  // The first bytes of the body, when they are already here: a body broken from its start
  // is then still answered 502 instead of being cut after the header.
  FirstRead first;
  if (BodyReadIsReady(*res.Body) && res.Body.get() != NoBody().get()) {
    if (Body::Lent lent = res.Body->Lend(kCopyBufferSize); !lent.bytes.empty()) {
      first.lent = lent.bytes;
      first.n = lent.bytes.size();
      first.eof = lent.last;
    } else {
      first.buf.emplace(*pool);
      auto n = co_await res.Body->Read(std::span(first.buf->data(), first.buf->size()));
      if (n) {
        first.n = *n;
      } else if (n.error().Is(base::ErrEOF)) {
        first.eof = true;
      } else {
        (void)res.Body->Close();
        co_return n.error();
      }
    }
  }
  Header& h = rw.Header();
  if (h.Empty()) {
    // Nothing to merge with: the writer takes the answer's map instead of a field-by-field copy.
    h = std::move(res.Header);
  } else {
    for (const Header::Field& f : res.Header.Fields()) {
      h.Add(f.Key, f.Value);
    }
  }
  size_t announced = res.Trailer.Len();
  if (announced > 0) {
    std::string keys;
    for (std::string_view k : res.Trailer.Keys()) {
      if (!keys.empty()) {
        keys += ", ";
      }
      keys += k;
    }
    h.Add(KnownHeader::kTrailer, keys);
  }
  rw.WriteHeader(res.StatusCode);

  base::Status copied;
  if (first.eof) {
    // The whole body is in hand (or there is none): one write, no copier.
    if (std::string_view bytes = first.Bytes(); !bytes.empty()) {
      base::Result<size_t> wrote = co_await rw.Write(bytes);
      if (!wrote) {
        copied = wrote.error();
      }
    }
  } else {
    copied = co_await CopyBody(rw, res.Body, interval, pool, first);
  }
  (void)res.Body->Close();
  if (!copied) {
    co_await AbortAnswer(rw);
  } else if (!res.Trailer.Empty()) {
    co_await SendTrailers(rw, res, announced);
  }
  co_return std::nullopt;
}

// The answer cannot be completed: fail it visibly instead of letting a short body look whole
// (HTTP/1.1 closes without the last chunk, HTTP/2 resets the stream).
Task<void> ReverseProxy::AbortAnswer(ResponseWriter& rw) const {
  if (Aborter* a = rw.AsAborter()) {
    a->Abort();
  } else if (Hijacker* hj = rw.AsHijacker()) {
    if (auto conn = co_await hj->Hijack(); conn && conn->Conn) {
      conn->Conn->Close();
      if (conn->Identity) {
        conn->Identity->ReportClosed();
      }
    }
  }
}

Task<void> ReverseProxy::SendTrailers(ResponseWriter& rw, Response& res, size_t announced) const {
  Header& h = rw.Header();
  // Chunked to the client, so that the trailers can follow; the header goes out first, so that
  // the trailer values added below are not taken for header fields.
  if (Flusher* f = rw.AsFlusher()) {
    (void)co_await f->Flush();
  }
  if (res.Trailer.Len() == announced) {
    for (const Header::Field& f : res.Trailer.Fields()) {
      h.Add(f.Key, f.Value);
    }
    co_return;
  }
  for (const Header::Field& f : res.Trailer.Fields()) {
    std::string key(TrailerPrefix);
    key += f.Key;
    h.AddRaw(key, f.Value);
  }
  // Trailers nobody announced go out with the last chunk: flush so that the answer is chunked.
  if (Flusher* f = rw.AsFlusher()) {
    (void)co_await f->Flush();
  }
}

Task<void> ReverseProxy::HandleUpgrade(ResponseWriter& rw, Request& out, Response& res) const {
  std::string reqUp(UpgradeType(out.Header));
  std::string resUp(UpgradeType(res.Header));
  if (!IsPrintASCII(resUp)) {
    (void)res.Body->Close();
    co_await Fail(rw, out, base::Errorf("backend tried to switch to invalid protocol %q", resUp));
    co_return;
  }
  if (!EqualFold(reqUp, resUp)) {
    (void)res.Body->Close();
    co_await Fail(
        rw, out,
        base::Errorf("backend tried to switch protocol %q when %q was requested", resUp, reqUp));
    co_return;
  }
  Hijacker* hj = rw.AsHijacker();
  if (hj == nullptr) {
    (void)res.Body->Close();
    co_await Fail(rw, out,
                  base::Errorf("can't switch protocols using non-Hijacker ResponseWriter type %s",
                               rw.TypeName()));
    co_return;
  }
  UpgradeBody* back = AsUpgradeBody(res);
  if (back == nullptr) {
    (void)res.Body->Close();
    co_await Fail(
        rw, out,
        base::Error("internal error: 101 switching protocols response with non-writable body"));
    co_return;
  }
  auto conn = co_await hj->Hijack();
  if (!conn) {
    (void)res.Body->Close();
    co_await Fail(rw, out, base::Errorf("Hijack failed on protocol switch: %v", conn.error()));
    co_return;
  }
  Hijacked backend = back->Take();
  Header& h = rw.Header();
  for (const Header::Field& f : res.Header.Fields()) {
    h.Add(f.Key, f.Value);
  }
  std::string head = SwitchingHead(res, h);
  // Either side may stop the relay; so does the end of the request's context. A context that
  // already ended by the time the connection was ours says nothing about the relay (reading the
  // client is what tells it is gone), so it is not watched.
  auto ex = co_await asio::this_coro::executor;
  Stream* clientConn = conn->Conn.get();
  Stream* backConn = backend.Conn.get();
  auto alive = std::make_shared<bool>(true);
  base::ContextRegistration reg;
  if (!out.Context().Ended()) {
    reg = out.Context().OnDone([ex, alive, clientConn, backConn] {
      asio::post(ex, [alive, clientConn, backConn] {
        if (*alive) {
          clientConn->Close();
          backConn->Close();
        }
      });
    });
  }
  if (auto st = co_await clientConn->Write(head); !st) {
    Logf(base::Sprintf("http: proxy error: %v", base::Errorf("response write: %v", st.error())));
  } else {
    (void)co_await RelayStreams(*clientConn, std::move(conn->Buffered), *backConn,
                                std::move(backend.Buffered));
  }
  *alive = false;
  reg.Stop();
  clientConn->Close();
  backConn->Close();
  if (conn->Identity) {
    conn->Identity->ReportClosed();
  }
}

// --- relay ------------------------------------------------------------------------------------

namespace {

struct RelayState {
  Wake done;
  int running = 2;
  bool ended = false;  // one direction has stopped: its result is the relay's
  std::optional<base::Error> err;
};

Task<void> Pump(Stream& from, Stream& to, std::string pre, std::shared_ptr<RelayState> st) {
  base::Status result;
  if (!pre.empty()) {
    result = co_await to.Write(pre);
  }
  if (result) {
    PooledBuffer buf(*DefaultBufferPool());
    while (true) {
      auto n = co_await from.ReadSome(std::span(buf.data(), buf.size()));
      if (!n) {
        if (!n.error().Is(base::ErrEOF)) {
          result = n.error();
        }
        break;
      }
      if (auto w = co_await to.Write(std::string_view(buf.data(), *n)); !w) {
        result = w;
        break;
      }
    }
  }
  // The first direction to stop ends the other, whose failure then says nothing new.
  if (!st->ended) {
    st->ended = true;
    if (!result) {
      st->err = result.error();
    }
  }
  from.Close();
  to.Close();
  if (--st->running == 0) {
    st->done.Notify();
  }
}

}  // namespace

Task<base::Status> RelayStreams(Stream& a, std::string toB, Stream& b, std::string toA) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<RelayState>();
  asio::co_spawn(ex, Pump(b, a, std::move(toA), st), asio::detached);
  co_await Pump(a, b, std::move(toB), st);
  while (st->running > 0) {
    co_await st->done.Wait();
  }
  if (st->err) {
    co_return *st->err;
  }
  co_return base::Ok();
}

}  // namespace http
