// The HTTP/2 client connection: an nghttp2 client session fed by two coroutines on the
// connection's executor, one reading frames and one writing what the session queues, so
// requests, bodies and window updates flow both ways at once. Each request is one stream;
// response bodies are consumed (and the window reopened) only as the caller reads them.
#include <nghttp2/nghttp2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "platform/base/fmt.h"
#include "platform/http/client/client_internal.h"
#include "platform/http/core/buffer_pool.h"
#include "platform/http/core/hop_headers.h"
#include "platform/http/core/response_framing.h"
#include "platform/http/core/status.h"

namespace http::client_internal {

// Marks failures where the server has not processed the request: the connection was already
// closing, it had no stream IDs left, or the server refused the stream before answering. Errors
// carry its address as their identity, so it must stay a single object.
const base::ErrorIdentity kH2Retryable{"http2: retryable"};

namespace {

// Limits out_ for one write. The size is tested before each frame is fetched, so the last one may
// go past it, and body bytes do not count because they stay in their streams' buffers.
constexpr size_t kWriteBatch = 64 << 10;
constexpr size_t kReadBuffer = 32 << 10;

// The peer may send any 32-bit code, so values outside the list get a fixed text.
std::string_view ErrorCodeName(uint32_t code) {
  switch (code) {
    case NGHTTP2_NO_ERROR:
      return "NO_ERROR";
    case NGHTTP2_PROTOCOL_ERROR:
      return "PROTOCOL_ERROR";
    case NGHTTP2_INTERNAL_ERROR:
      return "INTERNAL_ERROR";
    case NGHTTP2_FLOW_CONTROL_ERROR:
      return "FLOW_CONTROL_ERROR";
    case NGHTTP2_SETTINGS_TIMEOUT:
      return "SETTINGS_TIMEOUT";
    case NGHTTP2_STREAM_CLOSED:
      return "STREAM_CLOSED";
    case NGHTTP2_FRAME_SIZE_ERROR:
      return "FRAME_SIZE_ERROR";
    case NGHTTP2_REFUSED_STREAM:
      return "REFUSED_STREAM";
    case NGHTTP2_CANCEL:
      return "CANCEL";
    case NGHTTP2_COMPRESSION_ERROR:
      return "COMPRESSION_ERROR";
    case NGHTTP2_CONNECT_ERROR:
      return "CONNECT_ERROR";
    case NGHTTP2_ENHANCE_YOUR_CALM:
      return "ENHANCE_YOUR_CALM";
    case NGHTTP2_INADEQUATE_SECURITY:
      return "INADEQUATE_SECURITY";
    case NGHTTP2_HTTP_1_1_REQUIRED:
      return "HTTP_1_1_REQUIRED";
    default:
      return "unknown error code";
  }
}

base::Error Retryable(std::string msg) { return base::Error(std::move(msg), &kH2Retryable); }

class H2ClientConn;

// State of one exchange, shared by the connection's map, RoundTrip, BodyPump, H2Body and any body
// bytes queued for writing. It therefore outlives its map entry. The nghttp2 callbacks change the
// fields and then notify a Wake; the coroutines test the fields again after each wait.
struct H2Stream {
  int32_t id = -1;
  Wake sig;      // wakes the request or body reader
  Wake bodySig;  // wakes the request body pump
  base::Context ctx;
  const ClientTrace* trace = nullptr;
  std::shared_ptr<Watchdog> wd;

  // Response.
  int status = 0;
  http::Header header;
  http::Header trailer;
  bool headersDone = false;
  // Differs from closed: a stream can be closed without the server having ended it, which is a
  // failure, while an ended one may still have unread data.
  bool endStream = false;  // the server ended its side
  bool closed = false;     // nghttp2 closed the stream
  std::optional<base::Error> err;
  std::string data;  // received, not yet read
  size_t dataPos = 0;
  // Set only while H2Body::Read is suspended, and cleared as soon as it resumes, because the
  // memory belongs to Read's caller.
  std::span<char> out;  // a waiting reader's buffer, filled directly
  size_t outN = 0;
  bool discard = false;  // the reader went away

  // Request body.
  BodyPtr reqBody;
  http::Header reqTrailer;
  // One buffer per request body. After a read of 20000 bytes and one frame of 16384, pendingPos is
  // 16384, pendingLen 3616 and inFlight 16384. It may be refilled only when pendingLen and
  // inFlight are both zero, since the writer sends straight from it.
  Buffer pending;
  size_t pendingPos = 0, pendingLen = 0;  // the bytes read and not framed yet
  size_t inFlight = 0;                    // framed bytes of `pending` the writer still has to send
  bool bodyEOF = false;
  // Set when ReadBody has put nghttp2 on hold. nghttp2 does not ask for body data again until
  // nghttp2_session_resume_data is called.
  bool bodyDeferred = false;
  bool requestDone = false;  // END_STREAM sent
  // With continueSend this gives three states: waiting for "100 Continue" (true, true), free to
  // send (false, true), and answered early so that the body is not sent (false, false).
  bool waitContinue = false;
  bool continueSend = false;
  base::Duration responseHeaderTimeout{0};
};

// The connection and its nghttp2 session. RoundTrip queues a request and wakes WriteLoop; ReadLoop
// feeds received bytes to the session, whose callbacks update the H2Stream and wake RoundTrip or
// the body reader. No member is locked, so everything that touches the session has to run one at a
// time on the connection's executor. Code that queues frames must also call Wake, or they wait
// until something else wakes the writer.
class H2ClientConn final : public H2Conn, public std::enable_shared_from_this<H2ClientConn> {
 public:
  H2ClientConn(StreamPtr stream, const Executor& ex, std::shared_ptr<const TLSConnectionState> tls)
      : stream_(std::move(stream)), ex_(ex), remote_(stream_->RemoteAddr()), tls_(std::move(tls)) {
    idleSince_ = SteadyClock::now();
  }
  ~H2ClientConn() override {
    // Still null when Init was not run or could not create the session.
    if (session_ != nullptr) {
      nghttp2_session_del(session_);
    }
  }

  base::Status Init(const H2Settings& s);
  // Call after a successful Init, on an object already owned by a shared_ptr. Both loops hold a
  // reference, so the connection lives at least until they end, which a call to Fail brings about.
  void Start() {
    auto self = shared_from_this();
    asio::co_spawn(ex_, ReadLoop(self), asio::detached);
    asio::co_spawn(ex_, WriteLoop(self), asio::detached);
  }

  bool CanTakeNewRequest() const override {
    if (closed_ || goaway_) {
      return false;
    }
    uint32_t max =
        nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    // Until the server's SETTINGS arrive its real limit is unknown, so at most 100 streams are
    // assumed, as in Init. With 99 streams open one more is allowed, with 100 none.
    if (!gotSettings_) {
      max = std::min<uint32_t>(max, 100);
    }
    return streams_.size() < max;
  }
  bool Closed() const override { return closed_; }
  size_t ActiveStreams() const override { return streams_.size(); }
  SteadyClock::time_point IdleSince() const override { return idleSince_; }
  std::string RemoteAddr() const override { return remote_; }
  void Close() override { Fail(base::ErrClosed); }

  Task<base::Result<Response>> RoundTrip(const Request& req, const H2RequestInfo& info) override;

  // Called by bodies.
  void Consume(H2Stream& st, size_t n) {
    if (closed_ || n == 0) {
      return;
    }
    nghttp2_session_consume(session_, st.id, n);
    if (nghttp2_session_want_write(session_)) {
      Wake();
    }
  }
  // Only queues the RST_STREAM. The stream stays in streams_ until nghttp2 reports it closed
  // through OnStreamClose, and a stream already closed needs no reset.
  void Reset(H2Stream& st, uint32_t code) {
    if (closed_ || st.closed) {
      return;
    }
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, code);
    Wake();
  }
  // Gives up on a response. Unread bytes are credited back, or the connection window shared with
  // other streams would stay smaller: with 5000 bytes held and 1200 read, 3800 are returned. The
  // flag makes OnDataChunk credit later arrivals at once.
  void Discard(H2Stream& st) {
    st.discard = true;
    size_t unread = st.data.size() - st.dataPos;
    st.data.clear();
    st.dataPos = 0;
    Consume(st, unread);
    Reset(st, NGHTTP2_CANCEL);
  }
  void Wake() { writeWake_.Notify(); }

 private:
  // The loops and the pump take a shared_ptr by value so that the coroutine frame keeps the
  // connection alive across each suspension.
  Task<void> ReadLoop(std::shared_ptr<H2ClientConn> self);
  Task<void> WriteLoop(std::shared_ptr<H2ClientConn> self);
  Task<void> BodyPump(std::shared_ptr<H2ClientConn> self, std::shared_ptr<H2Stream> st);

  // Ends the connection once; later calls return early, so the first error is the one the streams
  // see. A stream whose response has fully arrived gets no error, which lets its reader finish the
  // buffered data. Closing stream_ and waking the writer lets both loops notice closed_ and
  // return.
  void Fail(base::Error err) {
    if (closed_) {
      return;
    }
    closed_ = true;
    for (auto& [id, st] : streams_) {
      if (!st->err && !st->endStream) {
        st->err = err;
      }
      st->closed = true;
      st->sig.Notify();
      st->bodySig.Notify();
    }
    streams_.clear();
    stream_->Close();
    writeWake_.Notify();
  }

  // Null for a stream that has already been closed and removed, which the callbacks must expect.
  // The pointer is good only while the map entry exists.
  H2Stream* StreamOf(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame*, void*) { return 0; }
  // nghttp2 takes plain C function pointers, so the callbacks are static and get the connection
  // back from the user pointer given to the session in Init.
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* user);
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user);
  static ssize_t ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source* source, void* user);
  static int SendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                      nghttp2_data_source* source, void* user);
  // The body bytes were sent (or the write failed): their buffers may be refilled.
  void BodiesSent();

  StreamPtr stream_;
  Executor ex_;
  nghttp2_session* session_ = nullptr;
  // Qualified because the class's own Wake method hides the type's name here.
  http::Wake writeWake_;
  std::string remote_;
  bool closed_ = false;
  // No new requests are taken, but streams already open carry on. Set by a GOAWAY frame or when
  // the stream IDs run out.
  bool goaway_ = false;
  bool gotSettings_ = false;
  SteadyClock::time_point idleSince_;
  std::unordered_map<int32_t, std::shared_ptr<H2Stream>> streams_;
  std::string out_;
  // Request body bytes sent from their streams' buffers, each after out_'s first `at` bytes.
  struct BodySpan {
    size_t at;
    std::string_view bytes;
    // Keeps the buffer behind bytes alive until the write is over, even if the stream closes
    // meanwhile.
    std::shared_ptr<H2Stream> st;
  };
  std::vector<BodySpan> spans_;
  // A member so that its storage is reused from one write to the next.
  std::vector<std::string_view> pieces_;
  std::shared_ptr<const TLSConnectionState> tls_;
};

// One table for the process, created on first use and kept until exit. Init fills it before the
// first session is made from it.
nghttp2_session_callbacks* Callbacks() {
  static nghttp2_session_callbacks* cbs = [] {
    nghttp2_session_callbacks* c;
    nghttp2_session_callbacks_new(&c);
    return c;
  }();
  return cbs;
}

base::Status H2ClientConn::Init(const H2Settings& s) {
  // A static initialiser runs once even when several threads open connections together, so the
  // shared table is not written concurrently.
  static bool once = [] {
    nghttp2_session_callbacks* c = Callbacks();
    nghttp2_session_callbacks_set_on_begin_headers_callback(c, &H2ClientConn::OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(c, &H2ClientConn::OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(c, &H2ClientConn::OnFrameRecv);
    nghttp2_session_callbacks_set_on_frame_send_callback(c, &H2ClientConn::OnFrameSend);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, &H2ClientConn::OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(c, &H2ClientConn::OnStreamClose);
    nghttp2_session_callbacks_set_send_data_callback(c, &H2ClientConn::SendData);
    return true;
  }();
  (void)once;
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  // Without automatic updates the window reopens only through nghttp2_session_consume, so a caller
  // that reads slowly slows the server down instead of filling memory.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // What nghttp2 assumes until the server's SETTINGS arrive; CanTakeNewRequest uses the same
  // number.
  nghttp2_option_set_peer_max_concurrent_streams(opt, 100);
  nghttp2_option_set_max_reserved_remote_streams(opt, 0);
  int rv = nghttp2_session_client_new2(&session_, Callbacks(), this, opt);
  nghttp2_option_del(opt);
  if (rv != 0) {
    return base::Errorf("http2: %s", nghttp2_strerror(rv));
  }
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, s.StreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, s.MaxHeaderListSize},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  // The initial-window setting applies to streams only. The connection's window starts at 65535 by
  // the protocol and is raised separately, as stream 0; a configured value at or below that leaves
  // it alone.
  if (s.ConnWindow > 65535) {
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, int32_t(s.ConnWindow));
  }
  return base::Ok();
}

Task<void> H2ClientConn::ReadLoop([[maybe_unused]] std::shared_ptr<H2ClientConn> self) {
  std::unique_ptr<char[]> buf(new char[kReadBuffer]);
  while (!closed_) {
    auto n = co_await stream_->ReadSome(std::span(buf.get(), kReadBuffer));
    // The connection may have failed or been closed during the read. Fail has then run already and
    // the session must not be fed any more.
    if (closed_) {
      co_return;
    }
    if (!n) {
      // A plain end of input would look like a normal finish to a waiting request, so it is turned
      // into a network error.
      Fail(n.error().Is(base::ErrEOF)
               ? base::Error("http2: client connection lost", &base::kNetwork)
               : n.error());
      co_return;
    }
    // Runs the receive callbacks before it returns. They copy what they need, so buf can be reused
    // for the next read.
    ssize_t rv =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf.get()), *n);
    if (rv < 0) {
      Fail(base::Errorf("http2: %s", nghttp2_strerror(int(rv))));
      co_return;
    }
    // Received frames may call for replies, such as acknowledgements of SETTINGS and PING, and the
    // writer may be asleep.
    if (nghttp2_session_want_write(session_)) {
      writeWake_.Notify();
    }
  }
}

// Gathers frames until the session has no more or the batch is full, writes them in one go, and
// sleeps on writeWake_ when there is nothing to send. Body bytes do not come back from
// nghttp2_session_mem_send: SendData records them in spans_ during that call.
Task<void> H2ClientConn::WriteLoop([[maybe_unused]] std::shared_ptr<H2ClientConn> self) {
  while (!closed_) {
    out_.clear();
    while (out_.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        // Needed on every way out that may leave spans behind, since BodyPump waits for inFlight
        // to reach zero before it gives its buffer back.
        BodiesSent();
        Fail(base::Errorf("http2: %s", nghttp2_strerror(int(n))));
        co_return;
      }
      if (n == 0) {
        break;
      }
      // Copied because nghttp2 keeps the returned bytes only until the next call.
      out_.append(reinterpret_cast<const char*>(data), size_t(n));
    }
    if (closed_) {
      BodiesSent();
      co_return;
    }
    if (out_.empty()) {
      // A session that wants neither to read nor to write is finished, for example after a GOAWAY
      // once the last stream has ended.
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        Fail(base::Error("http2: connection closed by server", &base::kNetwork));
        co_return;
      }
      co_await writeWake_.Wait();
      continue;
    }
    base::Status st;
    if (spans_.empty()) {
      st = co_await stream_->Write(out_);
    } else {
      // DATA frames go out from the request bodies' own buffers, between the other frames.
      pieces_.clear();
      // Cuts out_ at each span and puts the body bytes between. With out_ 72 bytes long and one
      // span at 59, the pieces are out_[0,59), the body bytes, then out_[59,72).
      size_t from = 0;
      for (const BodySpan& b : spans_) {
        pieces_.push_back(std::string_view(out_).substr(from, b.at - from));
        pieces_.push_back(b.bytes);
        from = b.at;
      }
      pieces_.push_back(std::string_view(out_).substr(from));
      st = co_await stream_->WriteV(pieces_);
      // Done whether or not the write succeeded, because the buffers are no longer in use either
      // way.
      BodiesSent();
    }
    if (!st) {
      Fail(st.error());
      co_return;
    }
  }
}

// A stream with spans of 16384 and 3616 bytes goes from 20000 in flight to 3616 and then to 0, and
// its pump is woken only at 0. Clearing the spans also drops their hold on the streams.
void H2ClientConn::BodiesSent() {
  for (BodySpan& b : spans_) {
    b.st->inFlight -= b.bytes.size();
    if (b.st->inFlight == 0) {
      b.st->bodySig.Notify();
    }
  }
  spans_.clear();
}

// nghttp2 calls this for a DATA frame that ReadBody marked as not copied. The frame header and
// padding go into out_ and the payload is only noted as a span, so the bytes must not move until
// BodiesSent.
int H2ClientConn::SendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd,
                           size_t length, nghttp2_data_source* source, void* user) {
  auto* c = static_cast<H2ClientConn*>(user);
  auto* st = static_cast<H2Stream*>(source->ptr);
  auto it = c->streams_.find(st->id);
  // This error makes nghttp2 reset the one stream and leaves the connection running.
  if (it == c->streams_.end() || length > st->pendingLen) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  c->out_.append(reinterpret_cast<const char*>(framehd), 9);
  // padlen includes the pad-length byte itself. For 5, a byte of value 4 goes before the body and
  // four zero bytes after it.
  size_t pad = frame->data.padlen;
  if (pad > 0) {
    c->out_.push_back(static_cast<char>(pad - 1));
  }
  if (length > 0) {
    // The position is taken after the pad-length byte and before the trailing zeros, which puts
    // the body between them.
    c->spans_.push_back({c->out_.size(),
                         std::string_view(st->pending.data() + st->pendingPos, length),
                         it->second});
    st->pendingPos += length;
    st->pendingLen -= length;
    st->inFlight += length;
  }
  if (pad > 1) {
    c->out_.append(pad - 1, '\0');
  }
  return 0;
}

int H2ClientConn::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                           size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                           void* user) {
  auto* c = static_cast<H2ClientConn*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) {
    return 0;
  }
  H2Stream* st = c->StreamOf(frame->hd.stream_id);
  if (st == nullptr) {
    return 0;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  // Once the final header block is complete, further fields are trailers. Pseudo-headers are not
  // allowed there and are dropped.
  if (st->headersDone) {
    if (!n.empty() && n.front() != ':') {
      st->trailer.Add(n, v);
    }
    return 0;
  }
  if (n == ":status") {
    int code = 0;
    // The whole value must be a number: "20x" stops early and fails the stream.
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), code);
    if (ec != std::errc() || end != v.data() + v.size()) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    st->status = code;
    return 0;
  }
  if (!n.empty() && n.front() == ':') {
    return 0;
  }
  st->header.AddParsed(n, v);  // canonical keys: no search for an earlier spelling
  return 0;
}

// For a header block this runs after OnHeader has seen all its fields, so status and header are
// complete here.
int H2ClientConn::OnFrameRecv(nghttp2_session* /*session*/, const nghttp2_frame* frame,
                              void* user) {
  auto* c = static_cast<H2ClientConn*>(user);
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      // An ACK only confirms our own settings; the server's limits come in a frame without that
      // flag.
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
        c->gotSettings_ = true;
      }
      return 0;
    case NGHTTP2_GOAWAY:
      c->goaway_ = true;
      return 0;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA:
      break;
    default:
      return 0;
  }
  H2Stream* st = c->StreamOf(frame->hd.stream_id);
  if (st == nullptr) {
    return 0;
  }
  if (frame->hd.type == NGHTTP2_HEADERS && !st->headersDone) {
    // An interim answer. status and header are emptied so that the final answer starts afresh, and
    // headersDone stays false, so RoundTrip goes on waiting: a 103 followed by a 200 yields just
    // the 200's fields.
    if (st->status >= 100 && st->status < 200) {
      if (st->status == 100 && st->trace != nullptr && st->trace->Got100Continue) {
        st->trace->Got100Continue();
      }
      if (st->status == 100 && st->waitContinue) {
        st->waitContinue = false;
        st->continueSend = true;
        st->bodySig.Notify();
      }
      st->status = 0;
      st->header = http::Header();
      return 0;
    }
    st->headersDone = true;
    if (st->waitContinue) {
      // A final answer before "100 Continue": the body is not sent.
      st->waitContinue = false;
      st->continueSend = false;
      st->bodySig.Notify();
    }
    st->sig.Notify();
  }
  // The flag can come on the final headers, on data or on trailers. Data in the same frame has
  // already passed through OnDataChunk.
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    st->endStream = true;
    st->sig.Notify();
  }
  return 0;
}

int H2ClientConn::OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<H2ClientConn*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) {
    return 0;
  }
  H2Stream* st = c->StreamOf(frame->hd.stream_id);
  if (st == nullptr) {
    return 0;
  }
  // The category tells the request's own headers from its trailers, which are also a HEADERS
  // frame.
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST &&
      st->trace != nullptr && st->trace->WroteHeaders) {
    st->trace->WroteHeaders();
  }
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    st->requestDone = true;
    if (st->trace != nullptr && st->trace->WroteRequest) {
      st->trace->WroteRequest(WroteRequestInfo{});
    }
    // The wait for response headers is timed from the end of the request, so a long upload does
    // not count against it. Nothing is armed if the headers are already here, or if the time-out
    // is zero.
    if (!st->headersDone && st->responseHeaderTimeout > base::Duration::zero()) {
      st->wd->Arm(st->responseHeaderTimeout,
                  NetTimeout("net/http: timeout awaiting response headers"));
    }
  }
  return 0;
}

int H2ClientConn::OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                              size_t len, void* user) {
  auto* c = static_cast<H2ClientConn*>(user);
  H2Stream* st = c->StreamOf(id);
  // No one will read these bytes, so their credit is returned at once; otherwise the connection
  // window would shrink for the other streams.
  if (st == nullptr || st->discard) {
    nghttp2_session_consume(session, id, len);
    return 0;
  }
  const char* p = reinterpret_cast<const char*>(data);
  // Fills the waiting reader's buffer directly, but only when nothing older is buffered, or bytes
  // would be delivered out of order. With room for 4096 and a chunk of 10000, 4096 go to the
  // reader and 5904 into data.
  if (st->out.size() > st->outN && st->dataPos == st->data.size()) {
    size_t n = std::min(len, st->out.size() - st->outN);
    std::memcpy(st->out.data() + st->outN, p, n);
    st->outN += n;
    p += n;
    len -= n;
  }
  if (len > 0) {
    if (st->dataPos == st->data.size()) {
      st->data.clear();
      // Requiring at least half to be read keeps the copying in proportion: at dataPos 70000 of
      // 130000, 60000 bytes are moved to free 70000.
      st->dataPos = 0;
    } else if (st->dataPos >= (64u << 10) && st->dataPos * 2 >= st->data.size()) {
      // Drop what was read so the buffer stays within the flow-control window.
      st->data.erase(0, st->dataPos);
      st->dataPos = 0;
    }
    st->data.append(p, len);
  }
  st->sig.Notify();
  return 0;
}

int H2ClientConn::OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
  auto* c = static_cast<H2ClientConn*>(user);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) {
    return 0;
  }
  // Moved out first, since erasing the map entry could otherwise drop the last reference before
  // the waiters are woken.
  std::shared_ptr<H2Stream> st = std::move(it->second);
  c->streams_.erase(it);
  if (c->streams_.empty()) {
    c->idleSince_ = SteadyClock::now();
  }
  st->closed = true;
  // A stream the server ended properly closes without an error, and an error set earlier is kept.
  // REFUSED_STREAM means the server did not process the request, so before any response headers it
  // is marked retryable.
  if (!st->endStream && !st->err) {
    if (code == NGHTTP2_REFUSED_STREAM && !st->headersDone) {
      st->err = Retryable(base::Sprintf("http2: stream ID %d refused by server", id));
    } else {
      st->err = base::Errorf("stream error: stream ID %d; %s; received from peer", id,
                             ErrorCodeName(code));
    }
  }
  st->sig.Notify();
  st->bodySig.Notify();
  return 0;
}

// nghttp2 asks here for body data. Nothing is copied into its buffer: the answer is a length that
// SendData will take from pending, or a deferral until BodyPump resumes the stream. With 20000
// bytes pending and a limit of 16384, successive calls answer 16384 and 3616.
ssize_t H2ClientConn::ReadBody(nghttp2_session* session, int32_t id, uint8_t* /*buf*/,
                               size_t length, uint32_t* flags, nghttp2_data_source* source,
                               void* /*user*/) {
  auto* st = static_cast<H2Stream*>(source->ptr);
  if (st->waitContinue || !st->continueSend) {
    // Until "100 Continue" (or for good, when the server answered without it: the stream is
    // reset once the answer has been read).
    st->bodyDeferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  if (st->pendingLen > 0) {
    // Framed from the pending buffer itself when the frame goes out (SendData).
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    return ssize_t(std::min(length, st->pendingLen));
  }
  if (st->bodyEOF) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    // The trailers then carry the end of the stream, so the last DATA frame must not.
    if (!st->reqTrailer.Empty()) {
      // All names are stored before any pointer to them is taken: growing the vector moves the
      // strings, and short ones hold their characters inside the object. nghttp2 copies names and
      // values on submission, so these locals may go afterwards.
      std::vector<std::string> names;
      std::vector<nghttp2_nv> nva;
      for (const auto& f : st->reqTrailer.Fields()) {
        std::string lower(f.Key);
        for (char& ch : lower) {
          if (ch >= 'A' && ch <= 'Z') {
            ch = char(ch - 'A' + 'a');
          }
        }
        names.push_back(std::move(lower));
      }
      size_t i = 0;
      for (const auto& f : st->reqTrailer.Fields()) {
        nva.push_back({reinterpret_cast<uint8_t*>(names[i].data()),
                       const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(f.Value.data())),
                       names[i].size(), f.Value.size(), NGHTTP2_NV_FLAG_NONE});
        i++;
      }
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      nghttp2_submit_trailer(session, id, nva.data(), nva.size());
    }
    return 0;
  }
  // Nothing to send yet. BodyPump clears the flag and resumes the stream once it has read more or
  // reached the end.
  st->bodyDeferred = true;
  st->bodySig.Notify();
  return NGHTTP2_ERR_DEFERRED;
}

// Moves the request body from its reader into pending, one buffer at a time, while ReadBody and
// SendData drain it. It runs beside RoundTrip and may outlast it, as a server can answer before
// the upload is complete.
Task<void> H2ClientConn::BodyPump([[maybe_unused]] std::shared_ptr<H2ClientConn> self,
                                  std::shared_ptr<H2Stream> st) {
  while (st->waitContinue && !st->closed && !closed_) {
    co_await st->bodySig.Wait();
  }
  // The server gave its final answer without asking for the body, so the body is left unread.
  if (!st->continueSend) {
    co_return;
  }
  // ReadBody may have been asked and deferred during the wait for "100 Continue".
  if (st->bodyDeferred && !st->closed && !closed_) {
    st->bodyDeferred = false;
    nghttp2_session_resume_data(session_, st->id);
    Wake();
  }
  st->pending = DefaultBufferPool()->Get();
  while (!st->closed && !closed_ && !st->bodyEOF) {
    // Spans point into this buffer, so reading into it before they are written would corrupt
    // frames already queued.
    if (st->pendingLen > 0 || st->inFlight > 0) {
      co_await st->bodySig.Wait();
      continue;
    }
    auto n = co_await st->reqBody->Read(std::span(st->pending.data(), st->pending.size()));
    // The stream or connection may have ended during the read; what was read is then dropped.
    if (st->closed || closed_) {
      break;
    }
    if (!n) {
      if (n.error().Is(base::ErrEOF)) {
        // The loop ends, but the resume below still has to happen so that ReadBody sees the flag
        // and finishes the stream.
        st->bodyEOF = true;
      } else {
        // RoundTrip and H2Body::Read look at the watchdog's error before the stream's own.
        st->wd->Fire(n.error());
        break;
      }
    } else {
      st->pendingPos = 0;
      st->pendingLen = *n;
    }
    if (st->bodyDeferred) {
      st->bodyDeferred = false;
      nghttp2_session_resume_data(session_, st->id);
    }
    Wake();
  }
  // The writer may still be sending from the buffer.
  while (st->inFlight > 0) {
    co_await st->bodySig.Wait();
  }
  DefaultBufferPool()->Put(std::move(st->pending));
}

// The response body of one stream.
class H2Body final : public Body {
 public:
  H2Body(std::shared_ptr<H2ClientConn> c, std::shared_ptr<H2Stream> st, http::Header trailer)
      : c_(std::move(c)), st_(std::move(st)), trailer_(std::move(trailer)) {}
  // A response dropped before its end cancels the stream.
  ~H2Body() override { Release(); }

  // Hands out buffered data first, then the end of the stream, then an error, so bytes that
  // arrived before a failure still reach the caller. Once an end or error has been reported the
  // stream is released, and later calls repeat the same result.
  Task<base::Result<size_t>> Read(std::span<char> buf) override {
    if (!st_) {
      co_return err_ ? *err_ : base::ErrEOF;
    }
    if (buf.empty()) {
      co_return size_t(0);
    }
    H2Stream& st = *st_;
    while (true) {
      if (st.dataPos < st.data.size()) {
        size_t n = std::min(buf.size(), st.data.size() - st.dataPos);
        std::memcpy(buf.data(), st.data.data() + st.dataPos, n);
        st.dataPos += n;
        c_->Consume(st, n);
        co_return n;
      }
      if (st.endStream) {
        // The announced names with their empty values give way to the trailers actually received.
        trailer_.Clear();
        for (const auto& f : st.trailer.Fields()) {
          trailer_.Add(f.Key, f.Value);
        }
        if (!st.requestDone) {
          // The server finished before our request did: stop sending.
          c_->Reset(st, NGHTTP2_CANCEL);
        }
        Release();
        co_return base::ErrEOF;
      }
      if (st.err || st.closed) {
        // The watchdog's error comes first because the reset it causes also leaves an error on the
        // stream. The error is copied before Release, which may destroy the stream that st refers
        // to.
        base::Error e = st.wd->Err() ? *st.wd->Err() : st.err.value_or(base::ErrUnexpectedEOF);
        Release();
        err_ = e;
        co_return e;
      }
      // Lends the caller's buffer to OnDataChunk for the length of the wait. Taking it back right
      // after the wait keeps later chunks from being written into memory the caller may have
      // freed.
      st.out = buf;
      st.outN = 0;
      co_await st.sig.Wait();
      size_t n = st.outN;
      st.out = {};
      st.outN = 0;
      // A wake without bytes here may mean the end or an error, so the loop tests everything
      // again.
      if (n > 0) {
        c_->Consume(st, n);
        co_return n;
      }
    }
  }

  // After the end has been read st_ is already gone, so closing leaves err_ unset and Read goes on
  // returning end of file.
  base::Status Close() override {
    if (st_) {
      Release();
      err_ = base::Error("http2: response body closed");
    }
    return base::Ok();
  }

  bool RestIsBuffered() const override { return !st_ || st_->endStream; }
  // True for an end or error too, as Read then returns without waiting.
  bool ReadIsReady() const override {
    return !st_ || st_->dataPos < st_->data.size() || st_->endStream || st_->err || st_->closed;
  }

 private:
  // Detaches the watchdog, cancels the stream unless the server has finished it, and drops both
  // references. Safe to repeat, since Close, Read and the destructor may each get here.
  void Release() {
    if (!st_) {
      return;
    }
    st_->wd->Unwatch();
    st_->wd->Disarm();
    if (!st_->endStream) {
      c_->Discard(*st_);
    }
    st_.reset();
    c_.reset();
  }

  std::shared_ptr<H2ClientConn> c_;
  std::shared_ptr<H2Stream> st_;
  http::Header trailer_;
  std::optional<base::Error> err_;
};

// Expects a lower-case name. HTTP/2 forbids connection-level fields and allows te only as
// "trailers". host is sent as :authority, and RoundTrip writes content-length itself from the
// request's ContentLength.
bool SkipRequestHeader(std::string_view lower, std::string_view value) {
  if (lower == "host" || lower == "connection" || lower == "proxy-connection" ||
      lower == "transfer-encoding" || lower == "upgrade" || lower == "keep-alive" ||
      lower == "content-length") {
    return true;
  }
  if (lower == "te") {
    return !EqualFold(value, "trailers");
  }
  return false;
}

// Checks and encodes the request, submits it as a new stream, starts the body pump and waits for
// the final response headers. The response body is then left to H2Body, unless the stream ended
// without data.
Task<base::Result<Response>> H2ClientConn::RoundTrip(const Request& req,
                                                     const H2RequestInfo& info) {
  if (closed_ || goaway_) {
    co_return Retryable("http2: client connection is closing");
  }
  auto self = shared_from_this();
  std::string_view method = req.Method().empty() ? "GET" : std::string_view(req.Method());
  bool hasBody = req.Body && req.Body.get() != NoBody().get();
  if (!hasBody && req.ContentLength > 0) {
    co_return base::Errorf("http: Request.ContentLength=%d with nil Body", req.ContentLength);
  }

  // Header block: pseudo-headers first, then the fields with lower-case names.
  std::string path = req.URL().RequestURI();
  size_t need = 0;
  for (const auto& f : req.Header.Fields()) {
    if (!ValidHeaderFieldName(f.Key)) {
      co_return base::Errorf("net/http: invalid header field name %q", f.Key);
    }
    if (!ValidHeaderFieldValue(f.Value)) {
      co_return base::Errorf("net/http: invalid header field value for %q", f.Key);
    }
    need += f.Key.size();
  }
  std::string names;
  // push keeps views into names, so the string must not reallocate. need is the total length of
  // all the names, skipped ones included, which is enough for every append below.
  names.reserve(need + 32);
  std::vector<nghttp2_nv> nva;
  nva.reserve(req.Header.Fields().size() + 6);
  auto push = [&](std::string_view n, std::string_view v) {
    nva.push_back({const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(n.data())),
                   const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(v.data())), n.size(),
                   v.size(), NGHTTP2_NV_FLAG_NONE});
  };
  push(":method", method);
  push(":scheme", info.Scheme);
  push(":authority", info.Authority);
  if (method != "CONNECT") {
    push(":path", path);
  }
  for (const auto& f : req.Header.Fields()) {
    size_t start = names.size();
    for (char ch : f.Key) {
      names.push_back(ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch);
    }
    std::string_view lower(names.data() + start, f.Key.size());
    if (SkipRequestHeader(lower, f.Value)) {
      // Takes back the bytes just appended; no view to them was stored.
      names.resize(start);
      continue;
    }
    push(lower, f.Value);
  }
  // Kept outside the branch because push stores a view of it. A body of unknown length gets no
  // content-length, while a POST, PUT or PATCH without a body states "0".
  std::string clText;
  if (hasBody && req.ContentLength > 0) {
    clText = std::to_string(req.ContentLength);
  } else if (!hasBody && (method == "POST" || method == "PUT" || method == "PATCH")) {
    clText = "0";
  }
  if (!clText.empty()) {
    push("content-length", clText);
  }

  auto st = std::make_shared<H2Stream>();
  st->ctx = req.Context();
  st->trace = info.Trace;
  st->wd = std::make_shared<Watchdog>(ex_);
  st->responseHeaderTimeout = info.ResponseHeaderTimeout;
  st->continueSend = true;
  if (hasBody) {
    st->reqBody = req.Body;
    st->reqTrailer = req.Trailer;
    if (info.ExpectContinueTimeout > base::Duration::zero()) {
      std::vector<std::string_view> ev = req.Header.Values(KnownHeader::kExpect);
      st->waitContinue = HeaderValuesContainToken(ev, "100-continue");
    }
  }
  nghttp2_data_provider prd;
  // A bare pointer, valid because streams_ holds the stream until OnStreamClose.
  prd.source.ptr = st.get();
  prd.read_callback = &H2ClientConn::ReadBody;
  int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                      hasBody ? &prd : nullptr, st.get());
  if (id < 0) {
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
      // Stream IDs are not reused, so this connection can take no further requests; the ones in
      // progress go on.
      goaway_ = true;
      co_return Retryable("http2: no stream IDs left on the connection");
    }
    co_return base::Errorf("http2: %s", nghttp2_strerror(id));
  }
  // Submission only queues the request. The id and map entry are in place before this coroutine
  // next suspends, so the callbacks can find the stream.
  st->id = id;
  streams_[id] = st;
  // The stream owns the watchdog and the watchdog owns the canceler, so a strong reference in it
  // would form a cycle that is not freed.
  std::weak_ptr<H2Stream> weakSt = st;
  st->wd->SetCanceler([weakSt, w = weak_from_this()] {
    auto s = weakSt.lock();
    auto c = w.lock();
    if (s && c) {
      c->Reset(*s, NGHTTP2_CANCEL);
      s->sig.Notify();
      s->bodySig.Notify();
    }
  });
  st->wd->Watch(req.Context());
  Wake();
  if (hasBody) {
    if (st->waitContinue) {
      // Servers may ignore the Expect header, so the body goes out anyway once this expires. The
      // handler holds the timer to keep it alive, and does nothing if an answer has settled the
      // matter first.
      auto timer = std::make_shared<asio::steady_timer>(ex_, info.ExpectContinueTimeout);
      timer->async_wait([weakSt, timer](boost::system::error_code ec) {
        auto s = weakSt.lock();
        if (ec || !s || !s->waitContinue) {
          return;
        }
        s->waitContinue = false;
        s->continueSend = true;
        s->bodySig.Notify();
      });
    }
    asio::co_spawn(ex_, BodyPump(self, st), asio::detached);
  }

  // sig also wakes for data, errors and cancellation, so each round tests all outcomes. The
  // watchdog comes first, so that a time-out is reported as such and not as the stream reset that
  // follows it.
  while (!st->headersDone) {
    if (st->wd->Err()) {
      Reset(*st, NGHTTP2_CANCEL);
      st->wd->Unwatch();
      co_return *st->wd->Err();
    }
    if (st->err) {
      st->wd->Unwatch();
      co_return *st->err;
    }
    if (st->closed) {
      st->wd->Unwatch();
      co_return base::ErrUnexpectedEOF;
    }
    co_await st->sig.Wait();
  }
  // Stops the header time-out only. The context stays watched while the body is read, until H2Body
  // releases the stream.
  st->wd->Disarm();

  Response res;
  res.StatusCode = st->status;
  std::string_view text = StatusText(st->status);
  // A 200 becomes "200 OK"; a code without a known text is just its number.
  res.Status =
      text.empty() ? base::Sprintf("%03d", st->status) : base::Sprintf("%03d %s", st->status, text);
  res.Proto = "HTTP/2.0";
  res.ProtoMajor = 2;
  res.ProtoMinor = 0;
  res.Header = st->header;
  res.TLS = tls_;
  // Lists the announced trailer names with empty values; the values arrive after the body.
  ForEachAnnouncedTrailer(res.Header, [&](const std::string& k) {
    if (!res.Trailer.Has(k)) {
      res.Trailer.Add(k, "");
    }
  });
  res.ContentLength = -1;
  if (std::string_view cl = res.Header.Get(KnownHeader::kContentLength); !cl.empty()) {
    int64_t v = -1;
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    // Anything but a whole, non-negative number leaves the length unknown, at -1.
    if (ec == std::errc() && end == cl.data() + cl.size() && v >= 0) {
      res.ContentLength = v;
    }
  }
  // The exchange is already complete, so no body object is needed. A HEAD response keeps its
  // stated length, which describes a body that is not sent; other methods get 0 if none was
  // stated.
  if (method == "HEAD" || (st->endStream && st->data.empty())) {
    if (st->endStream) {
      if (res.ContentLength < 0 && method != "HEAD") {
        res.ContentLength = 0;
      }
      for (const auto& f : st->trailer.Fields()) {
        res.Trailer.Add(f.Key, f.Value);
      }
      st->wd->Unwatch();
      res.Body = NoBody();
      co_return res;
    }
  }
  res.Body = std::make_shared<H2Body>(self, st, res.Trailer);
  co_return res;
}

}  // namespace

base::Result<std::shared_ptr<H2Conn>> H2Conn::New(StreamPtr stream, const H2Settings& s,
                                                  const Executor& ex,
                                                  std::shared_ptr<const TLSConnectionState> tls) {
  auto c = std::make_shared<H2ClientConn>(std::move(stream), ex, std::move(tls));
  // The loops start only after Init has succeeded, so on failure nothing else refers to the
  // connection and returning frees it.
  if (auto st = c->Init(s); !st) {
    return st.error();
  }
  c->Start();
  return std::shared_ptr<H2Conn>(c);
}

}  // namespace http::client_internal
