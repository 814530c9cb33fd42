// HTTP/2 server connections over our own codec (platform/http/h2): one reader and one writer per
// connection (full duplex), one coroutine per stream running the handler, flow control released
// as handlers read, and the abuse limits (rapid reset, SETTINGS/PING floods, header size and
// count, stalled streams). An idle connection holds its socket, the client's HPACK table and
// little else.
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/intrusive/list.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/base/block_cache.h"
#include "platform/base/fmt.h"
#include "platform/http/core/h1_parser.h"
#include "platform/http/core/native.h"
#include "platform/http/core/response_framing.h"
#include "platform/http/core/sniff.h"
#include "platform/http/core/status.h"
#include "platform/http/core/wake.h"
#include "platform/http/h2/server_session.h"
#include "platform/http/server/internal/server_internal.h"
#include "platform/http/server/server_worker.h"

namespace http::internal {

namespace asio = boost::asio;
namespace bi = boost::intrusive;
using asio::use_awaitable;
using h2::ErrorCode;
using Indexing = h2::hpack::Encoder::Indexing;

namespace {

class H2Conn;

// The static table's index of each known field's name (0: none), and the known field of each
// index: names go out as indices and come in as slots without a lookup by name.
struct KnownTables {
  std::array<uint8_t, kKnownHeaderCount> staticOf{};
  std::array<KnownHeader, h2::hpack::kStaticTableSize + 1> knownOf{};
  std::array<Indexing, kKnownHeaderCount> indexing{};
  std::array<std::string, kKnownHeaderCount> lower;
  KnownTables() {
    for (size_t i = 1; i < kKnownHeaderCount; i++) {
      for (char c : KnownHeaderName(static_cast<KnownHeader>(i))) {
        lower[i].push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
      }
      staticOf[i] = h2::hpack::StaticNameIndex(lower[i]);
      indexing[i] = Indexing::kIndexed;
    }
    for (size_t i = 1; i <= h2::hpack::kStaticTableSize; i++) {
      knownOf[i] = LookupKnownHeader(h2::hpack::StaticAt(i).name);
    }
    // Values that differ from answer to answer would only push the others out of the table.
    for (KnownHeader k :
         {KnownHeader::kContentLength, KnownHeader::kSetCookie, KnownHeader::kEtag,
          KnownHeader::kLastModified, KnownHeader::kLocation, KnownHeader::kExpires}) {
      indexing[static_cast<size_t>(k)] = Indexing::kNotIndexed;
    }
  }
};
// (built from constant tables only: safe among the static objects of other files)
const KnownTables kKnownTables;
inline const KnownTables& Known() { return kKnownTables; }

// The longest value of a field of an answer that goes into the table.
constexpr size_t kIndexedValue = 64;
// The output that may pile up behind a write that waits before the reader stops.
constexpr size_t kOutputPause = 256 << 10;
// The streams a busy connection keeps for its next ones, at most.
constexpr size_t kSpareStreams = 64;
// How long a connection without streams keeps what serves the next ones at once (the spare
// streams, the answers' table, the buffers): a client between bursts of requests finds them.
constexpr base::Duration kLinger = std::chrono::milliseconds(200);

// Body writes of at least this many bytes are framed from the handler's buffer, not copied.
constexpr size_t kBorrowAt = 16 << 10;
// The body bytes a stream keeps copied while its flow-control window is closed, and those all
// streams of a connection keep together. Past them a write waits for the client, so a handler
// copying from a backend stops reading it.
constexpr size_t kStreamBuffered = 64 << 10;
constexpr size_t kConnBuffered = 256 << 10;
// The output buffer starts a round with this capacity, and is kept between writes up to the
// second while the connection is busy (an idle one keeps none).
constexpr size_t kKeptOutput = 4 << 10;
constexpr size_t kKeptBusyOutput = 64 << 10;

// A block of body bytes. Those of the sizes small answers take come from the worker's block
// caches: an answer's body is copied once per request, and its block should cost no malloc.
class BodyBlock {
 public:
  BodyBlock() = default;
  explicit BodyBlock(size_t need) : cap_(need <= kSmall ? kSmall : need <= kLarge ? kLarge : need) {
    if (cap_ == kSmall) {
      p_ = base::CachedAllocator<Bytes<kSmall>>().allocate(1)->b;
    } else if (cap_ == kLarge) {
      p_ = base::CachedAllocator<Bytes<kLarge>>().allocate(1)->b;
    } else {
      p_ = new char[cap_];
    }
  }
  BodyBlock(BodyBlock&& o) noexcept
      : p_(std::exchange(o.p_, nullptr)), cap_(std::exchange(o.cap_, 0)) {}
  BodyBlock& operator=(BodyBlock&& o) noexcept {
    if (this != &o) {
      Release();
      p_ = std::exchange(o.p_, nullptr);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  ~BodyBlock() { Release(); }
  char* get() const { return p_; }
  size_t capacity() const { return cap_; }

 private:
  static constexpr size_t kSmall = 1 << 10;
  static constexpr size_t kLarge = 4 << 10;  // what a head waits for before it goes (Write)
  template <size_t N>
  struct Bytes {
    char b[N];
  };
  void Release() {
    if (p_ == nullptr) {
      return;
    }
    if (cap_ == kSmall) {
      base::CachedAllocator<Bytes<kSmall>>().deallocate(reinterpret_cast<Bytes<kSmall>*>(p_), 1);
    } else if (cap_ == kLarge) {
      base::CachedAllocator<Bytes<kLarge>>().deallocate(reinterpret_cast<Bytes<kLarge>*>(p_), 1);
    } else {
      delete[] p_;
    }
    p_ = nullptr;
  }
  char* p_ = nullptr;
  size_t cap_ = 0;
};

// Body bytes a stream keeps copied. Bytes taken from it for DATA frames stay where they lie
// until the connection has written them (`held`): a buffer that must grow meanwhile moves to a
// new block and keeps the old one until then.
class BodyBuffer {
 public:
  std::string_view Unsent() const { return {data_.get() + begin_, end_ - begin_}; }
  bool empty() const { return begin_ == end_; }
  size_t size() const { return end_ - begin_; }
  void Append(std::string_view s, bool held) {
    if (s.empty()) {
      return;
    }
    if (data_.capacity() - end_ < s.size()) {
      Make(size() + s.size(), held);
    }
    std::memcpy(data_.get() + end_, s.data(), s.size());
    end_ += s.size();
  }
  // The next `n` unsent bytes (n <= size()), which stay put until Unheld.
  std::string_view Take(size_t n) {
    std::string_view taken(data_.get() + begin_, n);
    begin_ += n;
    return taken;
  }
  // Nothing taken from the buffer is being written any more.
  void Unheld() {
    old_.clear();
    if (begin_ == end_) {
      begin_ = end_ = 0;
    }
  }
  // Drops the unsent bytes; the memory goes once nothing taken from it is being written.
  void Drop(bool held) {
    begin_ = end_;
    if (!held) {
      data_ = BodyBlock();
      old_.clear();
      begin_ = end_ = 0;
    }
  }

 private:
  void Make(size_t need, bool held) {
    const size_t unsent = size();
    if (!held && need <= data_.capacity()) {
      std::memmove(data_.get(), data_.get() + begin_, unsent);
    } else {
      BodyBlock block(std::max(need, data_.capacity() * 2));
      if (unsent > 0) {
        std::memcpy(block.get(), data_.get() + begin_, unsent);
      }
      if (held) {
        old_.push_back(std::move(data_));
      }
      data_ = std::move(block);
    }
    begin_ = 0;
    end_ = unsent;
  }
  BodyBlock data_;
  size_t begin_ = 0;
  size_t end_ = 0;
  std::vector<BodyBlock> old_;
};

struct LiveTag;
struct SendTag;
using LiveHook = bi::list_base_hook<bi::tag<LiveTag>, bi::link_mode<bi::safe_link>>;
using SendHook = bi::list_base_hook<bi::tag<SendTag>, bi::link_mode<bi::safe_link>>;

struct H2Stream final : h2::Stream, LiveHook, SendHook, std::enable_shared_from_this<H2Stream> {
  ~H2Stream() { canceler.Cancel(); }
  H2Conn* conn = nullptr;
  // The connection's hold while the stream lives; let go once it is done with (Retire).
  std::shared_ptr<H2Stream> self;
  // Streams are used again for the connection's next ones: a body handle of an earlier request
  // must not read this one's.
  uint32_t generation = 0;
  Request req;
  // The request's context, a child of the connection's: kept for the next request when no one
  // but the stream could see it (Canceler::Unobserved), ended otherwise.
  base::Context ctx;
  base::Canceler canceler;
  bool tooLarge = false;  // the head passed the header limits
  bool started = false;
  bool handlerDone = false;
  bool retired = false;
  // request body
  std::string in;
  size_t inPos = 0;
  bool inEOF = false;
  Wake inWake;
  std::span<char> inTo;  // a waiting reader's buffer, filled straight from the DATA frames
  size_t inToN = 0;
  // response
  http::Header header;
  int status = 0;
  bool wroteHeader = false;
  bool submitted = false;
  bool withBody = false;  // the head went without END_STREAM: DATA frames follow
  // The body not sent yet: what the handler wrote, buffered in `out`, or a large write sent
  // straight from the handler's own bytes while it waits (`borrowed`). DATA frames are written
  // from those bytes where they lie: the bytes taken for frames the connection has not written
  // yet are counted in `outHeld` and `borrowHeld`.
  BodyBuffer out;
  std::string_view borrowed;
  size_t outHeld = 0;
  size_t borrowHeld = 0;
  bool outEOF = false;
  Wake outWake;
  ResponseTrailers trailers;
  bool closed = false;   // the session is done with the stream, or the connection ended
  bool aborted = false;  // reset by the handler side: nothing more is sent
  std::unique_ptr<asio::steady_timer> writeTimer;  // the server's write time-out, when set
  // The handler's own Content-Length (-1: none, -2: not looked up yet) and its body so far.
  int64_t declared = -2;
  int64_t written = 0;

  std::string_view Unsent() const { return !borrowed.empty() ? borrowed : out.Unsent(); }
  // Whether a DATA frame is owed: bytes, or the end of the body.
  bool OwesData() const {
    return withBody && !closed && !aborted && !LocalEnded() && (!Unsent().empty() || outEOF);
  }
  // Copies body bytes into `out`, counted in the connection's total.
  void Buffer(std::string_view data);
  // Drops what `out` still holds (an aborted or closed stream sends nothing more).
  void DropBuffered();
  // Takes the next `n` unsent bytes for a DATA frame; nothing when they are no longer there.
  std::optional<std::string_view> Take(size_t n, bool& fromBorrowed);
  // The connection has written `n` bytes taken from the buffer or from the borrowed ones.
  void Written(size_t n, bool fromBorrowed);
  // Ready for the connection's next stream: nothing else holds the object.
  void Recycle();
};

using LiveList = bi::list<H2Stream, bi::base_hook<LiveHook>, bi::constant_time_size<false>>;
using SendList = bi::list<H2Stream, bi::base_hook<SendHook>, bi::constant_time_size<false>>;

// The stream holds its request and so this body: a strong hold back would keep both forever.
class H2Body final : public Body {
 public:
  explicit H2Body(const std::shared_ptr<H2Stream>& s) : s_(s), generation_(s->generation) {}
  Task<base::Result<size_t>> Read(std::span<char> buf) override;

 private:
  std::weak_ptr<H2Stream> s_;
  uint32_t generation_;
};

class H2Writer final : public ResponseWriter, public Flusher, public CloseNotifier, public Aborter {
 public:
  explicit H2Writer(std::shared_ptr<H2Stream> s) : s_(std::move(s)) {}
  http::Header& Header() override { return s_->header; }
  void WriteHeader(int code) override;
  Task<base::Result<size_t>> Write(std::string_view data) override;
  Flusher* AsFlusher() override { return this; }
  CloseNotifier* AsCloseNotifier() override { return this; }
  Aborter* AsAborter() override { return this; }
  std::string_view TypeName() const override { return "*http.http2responseWriter"; }
  void Abort() override;
  Task<base::Status> Flush() override;
  base::Context CloseNotify() override { return s_->req.Context(); }
  Task<void> Finish();

 private:
  std::shared_ptr<H2Stream> s_;
};

bool IsConnectionSpecific(KnownHeader k) {
  return k == KnownHeader::kConnection || k == KnownHeader::kKeepAlive ||
         k == KnownHeader::kProxyConnection || k == KnownHeader::kTransferEncoding ||
         k == KnownHeader::kUpgrade;
}

h2::ServerOptions SessionOptions(const H2Env& env) {
  const HTTP2Options& o = *env.options;
  h2::ServerOptions s;
  s.maxConcurrentStreams = o.MaxConcurrentStreams;
  s.initialWindowSize = o.InitialWindowSize;
  s.connectionWindowSize =
      static_cast<uint32_t>(std::min<uint64_t>(uint64_t(o.InitialWindowSize) * 16, 1u << 30));
  s.maxFrameSize = o.MaxFrameSize;
  s.maxHeaderListSize = o.MaxHeaderListSize;
  s.headerBytesLimit = env.maxHeaderBytes;
  s.headerCountLimit = env.maxHeaderCount;
  s.resetBurst = o.ResetBurst;
  s.resetsPerSecond = o.ResetsPerSecond;
  s.controlBurst = o.ControlFrameBurst;
  s.controlPerSecond = o.ControlFramesPerSecond;
  s.provokedResetBurst = o.ProvokedResetBurst;
  s.provokedResetsPerSecond = o.ProvokedResetsPerSecond;
  s.encoderTableSize = o.HeaderTableSize;
  return s;
}

class H2Conn final : public H2Session,
                     public h2::ServerEvents,
                     public std::enable_shared_from_this<H2Conn> {
 public:
  // `owned` is the stream itself when the connection owns it (else the caller keeps `s`).
  H2Conn(H2Env env, Stream& s, StreamPtr owned, asio::any_io_executor ex)
      : env_(std::move(env)),
        s_(s),
        owned_(std::move(owned)),
        ex_(std::move(ex)),
        opts_(SessionOptions(env_)),
        sess_(opts_, *this) {
    if (env_.deadlines != nullptr) {
      deadline_.emplace(*env_.deadlines, OnTimer, this);
    }
  }
  ~H2Conn() override {
    send_.clear();
    while (!live_.empty()) {
      H2Stream& st = live_.front();
      live_.pop_front();
      auto keep = std::move(st.self);
    }
  }

  // Serves the connection: the first flush (the server's SETTINGS) at once, then reading, with
  // `preread` first. `ended` runs once the connection has ended both ways (the stream closed).
  void Start(std::string preread, std::function<void()> ended);
  void GoAway() override {
    if (!finished_ && !dead_) {
      sess_.GoAway(ErrorCode::kNoError);
      Kick();
    }
  }
  void Abort() override {
    dead_ = true;
    s_.Close();
    Kick();
  }

  // There may be frames to send: a flush is posted, so that what the handlers and the reader
  // do meanwhile goes out in the same write. Nothing while a flush runs or a write is under
  // way: both go on until there is nothing more to send.
  void Kick() {
    if (flushing_ || writing_ || flushPosted_ || finished_) {
      return;
    }
    flushPosted_ = true;
    asio::post(ex_, [self = shared_from_this()] {
      self->flushPosted_ = false;
      self->Flush();
    });
  }
  bool Dead() const { return dead_; }
  h2::ServerSession& Session() { return sess_; }
  void Submit(H2Stream& st, bool final);
  void Consume(H2Stream& st, size_t n) {
    if (!dead_) {
      sess_.Consume(st, n);
      if (!sess_.Output().empty()) {
        Kick();
      }
    }
  }
  // The body bytes copied into the streams' buffers and not written yet.
  size_t& Buffered() { return buffered_; }
  // A closed or aborted stream's handler waits for its bytes in a socket write that has not
  // ended: past the write time-out (the idle one when there is none) the connection closes, so
  // that a client that stops reading cannot hold the handler.
  void GuardHeldWrites();
  // `st` has DATA to send (or its end): it takes its turn in the next flush.
  void Queue(H2Stream& st) {
    if (!st.SendHook::is_linked()) {
      send_.push_back(st);
    }
    Kick();
  }
  // The connection is done with `st`: its hold goes at the next sweep, outside the session's
  // calls.
  void Retire(H2Stream& st) {
    if (!st.retired) {
      st.retired = true;
      active_--;
      retired_.push_back(&st);
    }
  }
  void ArmIdle();

 private:
  // h2::ServerEvents
  h2::Stream* OnStreamOpen(uint32_t id) override;
  void OnField(h2::Stream& s, h2::FieldKind kind, const h2::hpack::Field& f, bool plain) override;
  void OnHead(h2::Stream& s, bool endStream, bool tooLarge) override;
  void OnData(h2::Stream& s, std::string_view data) override;
  void OnEndStream(h2::Stream& s) override;
  void OnStreamClose(h2::Stream& s, ErrorCode code) override;
  void OnSendWindow(h2::Stream* s) override;

  // The stream is over for the connection (the session is done with it, or the connection
  // ends): its reader and writer wake to find it closed, and it is let go of unless its handler
  // still runs.
  void StreamOver(H2Stream& st);
  void StartHandler(std::shared_ptr<H2Stream> st);
  Task<void> RunHandler(std::shared_ptr<H2Stream> st);
  // Reading: `preread` first (once the writer has begun), then the stream. A plain TCP socket
  // is read with plain handlers, so that no coroutine waits on an idle connection; another
  // stream is read by a coroutine, until it can be read as a socket.
  void StartReading(std::string preread);
  template <class Socket>
  void ReadSocket(Socket& sock);
  template <class Socket>
  void WaitReadable(Socket& sock);
  Task<void> Reader();
  void ReaderEnded();
  // While a write waits for a client that does not read, what the session builds meanwhile
  // piles up: past kOutputPause the reader stops (true) until the write has ended.
  bool PauseReading();
  void ResumeReading();
  // Hands received bytes to the session; false when nothing more is to be read.
  bool Receive(const char* data, size_t n);
  // Lets go of the retired streams.
  void Sweep();
  // The streams' DATA frames (and trailers) for this round, into the session's output, the
  // body bytes beside them (AddBody).
  void BuildData();
  void SubmitTrailers(H2Stream& st);
  // Body bytes of a DATA frame whose header the output ends with, written from where they lie.
  void AddBody(H2Stream& st, std::string_view bytes, bool fromBorrowed) {
    if (!bytes.empty()) {
      bodies_.push_back({sess_.Output().size(), bytes, st.shared_from_this(), fromBorrowed});
      bodyBytes_ += bytes.size();
    }
  }
  // The writer: builds frames and writes them until there is nothing to send or a write must
  // wait for the socket; ends the connection when it is over.
  void Flush();
  enum class Wrote { kAll, kPending, kFailed };
  // Writes the output taken from the session, the body bytes in their places. On a plain TCP
  // socket it is sent at once, and what the socket does not take goes when it is writable
  // again; another stream is written by a coroutine made for the write.
  Wrote WriteOutput();
  template <class Socket>
  Wrote Send(Socket& sock);
  Task<void> WriteThrough();
  // A write ended: its body bytes go back to their streams.
  void Written(bool ok);
  // A write that waited ended: the writer goes on.
  void WriteEnded(bool ok) {
    Written(ok);
    writing_ = false;
    if (!flushing_) {  // (else it ended inside the flush that began it, which goes on)
      Flush();
    }
    ResumeReading();
  }
  // Hands the written body bytes back to their streams.
  void BodiesWritten();
  // Nothing open and nothing to send: the buffers go.
  void ReleaseIdle();
  // The end: the stream closed, every stream ended; `ended_` runs once the reader ended too.
  void End();
  void MaybeEnded();
  // The connection's one timer: the idle time-out, or, while bytes of a closed stream are being
  // written, the guard of that write. A node in the worker's deadline queue; off the server's
  // workers, an Asio timer made when first armed.
  void TimerAfter(base::Duration d);
  void TimerStop();
  static void OnTimer(void* c);

  // The request head coming in: HEADERS and the CONTINUATION frames that no other frame may
  // come between. Its fields are lines "Name: value\r\n" of one block, indexed as they come and
  // handed to the stream's request with one copy when the head ends; the pseudo-header fields
  // and the Host field lie in the same block beside them, for the request line. It is built in
  // the worker's scratch while the session reads; a head that a read leaves unfinished moves to
  // the connection until it ends, so that no head's bytes stay with an idle connection.
  struct Head {
    struct Part {
      uint32_t at = 0;
      uint32_t size = 0;
    };
    uint32_t stream = 0;
    std::string block;
    std::vector<Header::BlockField> fields;
    std::string cookies;  // the crumbs, joined as one field (RFC 9113 §8.2.3)
    Part method, scheme, authority, path, host;

    void Begin(uint32_t id) {
      stream = id;
      block.clear();
      fields.clear();
      cookies.clear();
      method = scheme = authority = path = host = {};
    }
    std::string_view Of(Part p) const { return {block.data() + p.at, p.size}; }
    Part Put(std::string_view v) {
      Part p{static_cast<uint32_t>(block.size()), static_cast<uint32_t>(v.size())};
      block.append(v);
      return p;
    }
    // `name` in lower case (as HTTP/2 sends it); `known` is LookupKnownHeader(name); `plain`:
    // the value holds no control character but tabs.
    void AddField(std::string_view name, std::string_view value, KnownHeader known, bool plain);
  };
  static Head& WorkerHead() {
    thread_local Head head;
    return head;
  }
  Head& CurrentHead() { return ownHead_ ? *ownHead_ : WorkerHead(); }

  H2Env env_;
  Stream& s_;
  StreamPtr owned_;
  asio::any_io_executor ex_;
  h2::ServerOptions opts_;
  h2::ServerSession sess_;
  std::unique_ptr<Head> ownHead_;  // an unfinished head between reads
  std::string checkedHost_;        // the last Host that passed the check
  LiveList live_;                  // every stream not yet let go of
  SendList send_;                  // the streams with DATA to send, in turn
  std::vector<H2Stream*> retired_;
  // Streams done with and held by nothing else, for the next ones while the connection is busy
  // (an idle one keeps none).
  std::vector<std::shared_ptr<H2Stream>> spare_;
  size_t active_ = 0;            // the streams of live_ not retired
  std::function<void()> ended_;  // until the connection has ended
  h2::OutBuffer wbuf_;           // the output being written
  // Body bytes that go out between the bytes of the output: each after its first `at` bytes.
  struct BodySpan {
    size_t at;
    std::string_view bytes;
    std::shared_ptr<H2Stream> st;
    bool fromBorrowed;
  };
  std::vector<BodySpan> bodies_;
  std::vector<BodySpan> writing_bodies_;
  size_t bodyBytes_ = 0;
  uint64_t writes_ = 0;  // socket writes ended
  std::vector<std::string_view> pieces_;
  size_t sent_ = 0;  // of the pieces, by a write that waits for the socket
  size_t buffered_ = 0;
  bool readerDone_ = false;
  bool readPaused_ = false;
  bool dead_ = false;
  bool flushing_ = false;
  bool flushPosted_ = false;
  bool writing_ = false;
  bool finished_ = false;
  std::optional<Deadline> deadline_;
  std::unique_ptr<asio::steady_timer> timer_;
  bool guarding_ = false;  // the timer guards a held write, begun after `guardAt_` writes
  uint64_t guardAt_ = 0;
  // A connection that has had streams side by side keeps what serves the next ones through a
  // linger after its last stream; one that had a stream at a time hands it back at once.
  bool busy_ = false;
  bool lingering_ = false;  // the timer waits for the linger after the last stream
  bool lingered_ = false;   // idle through the linger: the buffers go when nothing is written
};

void H2Conn::Head::AddField(std::string_view name, std::string_view value, KnownHeader known,
                            bool plain) {
  const size_t at = block.size();
  block.resize(at + name.size() + 2 + value.size() + 2);
  char* p = block.data() + at;
  if (known != KnownHeader::kNone) {
    std::memcpy(p, KnownHeaderName(known).data(), name.size());
  } else {
    CanonicalHeaderKeyTo(name, p);
  }
  p[name.size()] = ':';
  p[name.size() + 1] = ' ';
  std::memcpy(p + name.size() + 2, value.data(), value.size());
  std::memcpy(p + name.size() + 2 + value.size(), "\r\n", 2);
  // Written on as the line it is unless the value needs the writer's care (the session has
  // refused values with white space at either end).
  fields.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(name.size()),
                    static_cast<uint32_t>(at + name.size() + 2),
                    static_cast<uint32_t>(value.size()), known, plain});
}

void H2Stream::Buffer(std::string_view data) {
  out.Append(data, outHeld > 0);
  conn->Buffered() += data.size();
}

void H2Stream::DropBuffered() {
  conn->Buffered() -= out.size();
  out.Drop(outHeld > 0);
}

std::optional<std::string_view> H2Stream::Take(size_t n, bool& fromBorrowed) {
  std::string_view u = Unsent();
  if (u.size() < n) {
    return std::nullopt;
  }
  fromBorrowed = !borrowed.empty();
  if (fromBorrowed) {
    borrowed.remove_prefix(n);
    borrowHeld += n;
    return u.substr(0, n);
  }
  std::string_view taken = out.Take(n);
  outHeld += n;
  if (out.empty()) {
    outWake.Notify();  // room again for a writer waiting on this stream's buffer
  }
  return taken;
}

void H2Stream::Recycle() {
  ResetStreamState();
  generation++;
  tooLarge = started = handlerDone = retired = false;
  in.clear();
  inPos = 0;
  inEOF = false;
  inWake.Reset();
  inTo = {};
  inToN = 0;
  header.Renew();
  status = 0;
  wroteHeader = submitted = withBody = false;
  out.Drop(false);
  borrowed = {};
  outEOF = false;
  outWake.Reset();
  trailers.Clear();
  closed = aborted = false;
  declared = -2;
  written = 0;
  req.Header.Renew();
  req.Trailer.Renew();
  req.Body = NoBody();
  req.ContentLength = 0;
  req.SetContext(base::Context());
  if (canceler && !canceler.Unobserved(ctx)) {
    canceler.Cancel();
    canceler = base::Canceler();
    ctx = base::Context();
  }
}

void H2Stream::Written(size_t n, bool fromBorrowed) {
  if (fromBorrowed) {
    borrowHeld -= n;
    if (borrowHeld == 0 && borrowed.empty()) {
      outWake.Notify();  // the handler's bytes are out: its write returns
    }
    return;
  }
  outHeld -= n;
  conn->Buffered() -= n;
  if (outHeld == 0) {
    out.Unheld();
  }
}

// An answer's field, in lower case: a known field's name as the static table's index when it
// has one, and its value into the table unless it differs from answer to answer.
void EncodeField(h2::hpack::Encoder& enc, h2::OutBuffer& out, const Header::Field& f) {
  const KnownTables& kt = Known();
  if (f.Known != KnownHeader::kNone) {
    const auto k = static_cast<size_t>(f.Known);
    enc.Field(out, kt.lower[k], f.Value, kt.staticOf[k],
              f.Value.size() <= kIndexedValue ? kt.indexing[k] : Indexing::kNotIndexed);
    return;
  }
  enc.Field(out, f.Key, f.Value, 0,
            f.Value.size() <= kIndexedValue ? Indexing::kIndexed : Indexing::kNotIndexed, true);
}

void H2Conn::Submit(H2Stream& st, bool final) {
  st.submitted = true;
  http::Header& h = st.header;
  const bool isHEAD = st.req.Method() == "HEAD";
  const bool bodyAllowed = StatusAllowsBody(st.status);
  st.trailers.Announce(h);
  const bool trailers = st.trailers.Any();
  h2::OutBuffer& out = sess_.Output();
  h2::hpack::Encoder& enc = sess_.Encoder();
  sess_.BeginHeaders(st);
  enc.Status(out, st.status);
  for (const auto& f : h.Fields()) {
    if (IsConnectionSpecific(f.Known) || HasTrailerPrefix(f.Key)) {
      continue;
    }
    if (!bodyAllowed && (f.Known == KnownHeader::kContentLength ||
                         (st.status == 304 && f.Known == KnownHeader::kContentType))) {
      continue;
    }
    EncodeField(enc, out, f);
  }
  if (final && bodyAllowed && !trailers && !h.Has(KnownHeader::kContentLength) &&
      (!isHEAD || !st.out.empty())) {
    char text[20];
    auto end = std::to_chars(text, text + sizeof text, st.out.size());
    enc.Field(out, "content-length", std::string_view(text, end.ptr),
              Known().staticOf[static_cast<size_t>(KnownHeader::kContentLength)],
              Indexing::kNotIndexed);
  }
  if (bodyAllowed && !h.Has(KnownHeader::kContentType) &&
      h.Get(KnownHeader::kContentEncoding).empty() && !st.out.empty()) {
    enc.Field(out, "content-type", DetectContentType(st.out.Unsent()),
              Known().staticOf[static_cast<size_t>(KnownHeader::kContentType)], Indexing::kIndexed);
  }
  if (!h.Has(KnownHeader::kDate)) {
    enc.Field(out, "date", CurrentDate(), Known().staticOf[static_cast<size_t>(KnownHeader::kDate)],
              Indexing::kIndexed);
  }
  if (isHEAD || !bodyAllowed) {
    st.DropBuffered();
  }
  st.withBody = !(isHEAD || !bodyAllowed) && (!final || !st.out.empty() || trailers);
  sess_.EndHeaders(st, !st.withBody);
  if (st.withBody && st.OwesData()) {
    Queue(st);
  }
  Kick();
}

void H2Conn::SubmitTrailers(H2Stream& st) {
  h2::OutBuffer& out = sess_.Output();
  h2::hpack::Encoder& enc = sess_.Encoder();
  sess_.BeginHeaders(st);
  st.trailers.ForEach(st.header, [&](std::string_view k, std::string_view v) {
    enc.Field(out, k, v, 0, Indexing::kNotIndexed, true);
  });
  sess_.EndHeaders(st, true);
}

void H2Conn::BuildData() {
  h2::OutBuffer& out = sess_.Output();
  while (!send_.empty() && out.size() + bodyBytes_ < (64 << 10)) {
    H2Stream& st = send_.front();
    send_.pop_front();
    if (!st.OwesData()) {
      continue;
    }
    const std::string_view unsent = st.Unsent();
    const size_t room = sess_.SendRoom(st);
    if (!unsent.empty() && room == 0) {
      continue;  // its turn comes again when a window opens (OnSendWindow)
    }
    const size_t n = std::min(room, unsent.size());
    const bool last = n == unsent.size() && st.outEOF;
    bool trailers = false;
    if (last && st.trailers.Any()) {
      st.trailers.ForEach(st.header, [&](std::string_view, std::string_view) { trailers = true; });
    }
    bool fromBorrowed = false;
    const std::string_view bytes = n > 0 ? *st.Take(n, fromBorrowed) : std::string_view();
    if (out.capacity() < kKeptOutput) {
      out.ReserveTotal(kKeptOutput);  // a round of answers takes a few KiB: grown once
    }
    sess_.DataHeader(st, n, last && !trailers);
    AddBody(st, bytes, fromBorrowed);
    if (trailers) {
      SubmitTrailers(st);
    } else if (!last && !st.Unsent().empty()) {
      send_.push_back(st);  // in turn with the others
    }
  }
}

void H2Writer::WriteHeader(int code) {
  if (s_->wroteHeader) {
    return;
  }
  if (code < 100 || code > 999) {
    code = 500;
  }
  if (code >= 100 && code < 200) {
    return;  // informational answers are not sent on HTTP/2 streams here
  }
  s_->status = code;
  s_->wroteHeader = true;
}

void AbortStream(H2Stream& st) {
  if (st.aborted) {
    return;
  }
  st.aborted = true;
  st.DropBuffered();
  st.borrowed = {};
  if (!st.closed && !st.conn->Dead()) {
    // RST_STREAM(INTERNAL_ERROR): the client sees the stream fail, never a complete answer.
    st.conn->Session().Reset(st, ErrorCode::kInternalError);
    st.conn->Kick();
  }
}

void H2Writer::Abort() { AbortStream(*s_); }

Task<base::Result<size_t>> H2Writer::Write(std::string_view data) {
  H2Stream& st = *s_;
  if (st.aborted) {
    co_return ErrAborted;
  }
  if (!st.wroteHeader) {
    WriteHeader(200);
  }
  if (!StatusAllowsBody(st.status)) {
    co_return ErrBodyNotAllowed;
  }
  if (st.closed || st.conn->Dead()) {
    co_return base::Error("http2: stream closed");
  }
  if (st.req.Method() == "HEAD") {
    co_return data.size();
  }
  if (st.declared == -2) {
    st.declared = DeclaredLength(st.header);
  }
  if (st.declared >= 0 && st.written + static_cast<int64_t>(data.size()) > st.declared) {
    co_return ErrContentLength;
  }
  st.written += static_cast<int64_t>(data.size());
  const size_t total = data.size();
  if (!st.submitted) {
    if (st.out.size() + data.size() < 4096) {
      st.Buffer(data);
      co_return total;
    }
    // Enough to send the head: the bytes it sniffs stay copied, the rest goes as below.
    size_t head = st.out.size() < 4096 ? std::min(data.size(), 4096 - st.out.size()) : 0;
    st.Buffer(data.substr(0, head));
    data.remove_prefix(head);
    st.conn->Submit(st, false);
  }
  while (!data.empty()) {
    if (st.aborted) {
      co_return ErrAborted;
    }
    if (st.closed || st.conn->Dead()) {
      co_return base::Error("http2: stream closed");
    }
    size_t unsent = st.Unsent().size();
    bool fits = data.size() < kBorrowAt && unsent + data.size() <= kStreamBuffered &&
                st.conn->Buffered() + data.size() <= kConnBuffered;
    if (unsent == 0 && !fits) {
      // Sent from the caller's bytes, which stay put while it waits here.
      st.borrowed = data;
      st.conn->Queue(st);
      while ((!st.borrowed.empty() || st.borrowHeld > 0) && !st.closed && !st.aborted &&
             !st.conn->Dead()) {
        co_await st.outWake.Wait();
      }
      st.borrowed = {};
      if (st.borrowHeld > 0) {
        st.conn->GuardHeldWrites();
      }
      while (st.borrowHeld > 0) {
        co_await st.outWake.Wait();  // frames of these bytes are being written: they stay put
      }
      if (st.closed || st.aborted || st.conn->Dead()) {
        co_return base::Error("http2: stream closed");
      }
      co_return total;
    }
    if (fits) {
      st.Buffer(data);
      st.conn->Queue(st);
      co_return total;
    }
    // Back-pressure: the client's window holds what this stream may keep; wait until it is out.
    co_await st.outWake.Wait();
  }
  co_return total;
}

Task<base::Status> H2Writer::Flush() {
  H2Stream& st = *s_;
  if (st.aborted) {
    co_return ErrAborted;
  }
  if (!st.wroteHeader) {
    WriteHeader(200);
  }
  if (!st.submitted && !st.closed) {
    st.conn->Submit(st, false);
  } else if (!st.closed && st.OwesData()) {
    st.conn->Queue(st);
  }
  co_return base::Ok();
}

Task<void> H2Writer::Finish() {
  H2Stream& st = *s_;
  if (st.closed || st.aborted || st.conn->Dead()) {
    co_return;
  }
  if (!st.wroteHeader) {
    WriteHeader(200);
  }
  bool bodyAllowed = st.status != 204 && st.status != 304 && st.req.Method() != "HEAD";
  if (bodyAllowed && st.declared == -2) {
    st.declared = DeclaredLength(st.header);
  }
  if (bodyAllowed && st.declared >= 0 && st.written != st.declared) {
    // Fewer bytes than announced: END_STREAM would pass the cut answer off as whole.
    Abort();
    co_return;
  }
  st.outEOF = true;
  if (!st.submitted) {
    st.conn->Submit(st, true);
  } else if (st.OwesData()) {
    st.conn->Queue(st);
  }
  co_return;
}

Task<base::Result<size_t>> H2Body::Read(std::span<char> buf) {
  auto held = s_.lock();
  if (!held || held->generation != generation_) {
    co_return base::Error("http2: stream closed");
  }
  H2Stream& st = *held;
  while (true) {
    if (st.inToN > 0) {
      size_t n = st.inToN;
      st.inTo = {};
      st.inToN = 0;
      st.conn->Consume(st, n);
      co_return n;
    }
    if (st.inPos < st.in.size()) {
      size_t n = std::min(buf.size(), st.in.size() - st.inPos);
      std::memcpy(buf.data(), st.in.data() + st.inPos, n);
      st.inPos += n;
      if (st.inPos == st.in.size()) {
        st.in.clear();
        st.inPos = 0;
      }
      st.conn->Consume(st, n);
      co_return n;
    }
    if (st.inEOF) {
      co_return base::ErrEOF;
    }
    if (st.closed || st.conn->Dead()) {
      co_return base::Error("http2: stream closed");
    }
    st.inTo = buf;
    co_await st.inWake.Wait();
    if (st.inToN == 0) {
      st.inTo = {};
    }
  }
}

h2::Stream* H2Conn::OnStreamOpen(uint32_t id) {
  std::shared_ptr<H2Stream> st;
  if (!spare_.empty()) {
    st = std::move(spare_.back());
    spare_.pop_back();
  } else {
    st = base::MakeCachedShared<H2Stream>();
    st->conn = this;
    st->req.RemoteAddr = env_.remoteAddr;
    st->req.TLS = env_.tls;
  }
  st->self = st;
  live_.push_back(*st);
  busy_ = busy_ || active_ > 0;
  active_++;
  TimerStop();
  lingering_ = lingered_ = false;
  ownHead_.reset();
  WorkerHead().Begin(id);
  return st.get();
}

void H2Conn::OnField(h2::Stream& s, h2::FieldKind kind, const h2::hpack::Field& f, bool plain) {
  auto& st = static_cast<H2Stream&>(s);
  if (kind == h2::FieldKind::kTrailer) {
    st.req.Trailer.Add(f.name, f.value);
    return;
  }
  Head& h = CurrentHead();
  if (h.stream != st.StreamId()) {
    return;
  }
  switch (kind) {
    case h2::FieldKind::kMethod:
      h.method = h.Put(f.value);
      return;
    case h2::FieldKind::kScheme:
      h.scheme = h.Put(f.value);
      return;
    case h2::FieldKind::kAuthority:
      h.authority = h.Put(f.value);
      return;
    case h2::FieldKind::kPath:
      h.path = h.Put(f.value);
      return;
    default:
      break;
  }
  const KnownHeader known =
      f.staticName != 0 ? Known().knownOf[f.staticName] : LookupKnownHeader(f.name);
  if (known == KnownHeader::kCookie) {
    // Cookie crumbs of HTTP/2 join into one field (RFC 9113 §8.2.3).
    if (!h.cookies.empty()) {
      h.cookies += "; ";
    }
    h.cookies += f.value;
    return;
  }
  if (known == KnownHeader::kHost) {
    h.host = h.Put(f.value);  // the request's Host, not a field of its map
    return;
  }
  h.AddField(f.name, f.value, known, plain);
}

void H2Conn::OnHead(h2::Stream& s, bool endStream, bool tooLarge) {
  auto& st = static_cast<H2Stream&>(s);
  st.inEOF = endStream;
  st.tooLarge = tooLarge;
  StartHandler(st.shared_from_this());
}

void H2Conn::OnData(h2::Stream& s, std::string_view data) {
  auto& st = static_cast<H2Stream&>(s);
  if (st.in.empty() && st.inToN < st.inTo.size()) {
    // A reader waits: its buffer takes what fits, and only the rest is kept.
    size_t n = std::min(data.size(), st.inTo.size() - st.inToN);
    std::memcpy(st.inTo.data() + st.inToN, data.data(), n);
    st.inToN += n;
    data.remove_prefix(n);
  }
  st.in.append(data);
  st.inWake.Notify();
}

void H2Conn::OnEndStream(h2::Stream& s) {
  auto& st = static_cast<H2Stream&>(s);
  st.inEOF = true;
  st.inWake.Notify();
}

void H2Conn::OnStreamClose(h2::Stream& s, ErrorCode) {
  StreamOver(static_cast<H2Stream&>(s));
  ArmIdle();
}

void H2Conn::StreamOver(H2Stream& st) {
  st.closed = true;
  st.DropBuffered();
  if (st.writeTimer) {
    st.writeTimer->cancel();
  }
  if (st.started && !st.handlerDone) {
    st.canceler.Cancel();  // the handler learns that its client went
  }
  st.inWake.Notify();
  st.outWake.Notify();
  if (!st.started || st.outEOF) {
    Retire(st);
  }
}

void H2Conn::OnSendWindow(h2::Stream* s) {
  if (s != nullptr) {
    auto& st = static_cast<H2Stream&>(*s);
    if (st.OwesData()) {
      Queue(st);
    }
    return;
  }
  for (H2Stream& st : live_) {
    if (st.OwesData()) {
      Queue(st);
    }
  }
}

void H2Conn::StartHandler(std::shared_ptr<H2Stream> st) {
  st->started = true;
  Head& h = CurrentHead();
  if (h.stream != st->StreamId()) {
    h.Begin(st->StreamId());  // (never: the head that ends is the one that began last)
  }
  Request& r = st->req;
  if (!h.cookies.empty()) {
    h.AddField("cookie", h.cookies, KnownHeader::kCookie, true);
  }
  // The fields go into the request's map with one copy of the block, each a view into it.
  r.Header.KeepFields(h.block, h.fields);
  const std::string_view method = h.Of(h.method);
  const std::string_view path = h.Of(h.path);
  const std::string_view authority = h.Of(h.authority);
  const std::string_view hostHeader = h.Of(h.host);
  RequestLine& line = r.MutableLine();
  // A line block of the stream's last request holds much of this one already.
  if (line.Method != method) {
    line.Method.assign(method);
  }
  if (line.Proto != "HTTP/2.0") {
    line.Proto.assign("HTTP/2.0");
  }
  line.ProtoMajor = 2;
  line.ProtoMinor = 0;
  line.RequestURI.assign(path);
  line.Host.assign(!authority.empty() ? authority : hostHeader);
  r.ContentLength = st->inEOF ? 0 : -1;
  if (st->DeclaredLength() >= 0) {
    r.ContentLength = st->DeclaredLength();
  }
  bool bad = st->tooLarge;
  int badStatus = st->tooLarge ? 431 : 400;
  if (!bad && !authority.empty() && !hostHeader.empty() && !EqualFold(authority, hostHeader)) {
    bad = true;  // RFC 9113 §8.3.1: Host must name the same entity as :authority
  }
  if (!bad) {
    const bool connect = method == "CONNECT";
    base::Status parsed = connect
                              ? ParseRequestURIInto("http://" + std::string(authority), line.URL)
                              : ParseRequestURIInto(path, line.URL);
    if (!parsed) {
      bad = true;
    } else if (connect) {
      line.URL.Scheme.clear();
    } else {
      line.URL.Scheme.assign(h.Of(h.scheme));
      line.URL.Host = line.Host;
      line.TargetParsed = true;
    }
  }
  h.Begin(0);
  ownHead_.reset();
  if (!bad && r.Host() != checkedHost_) {
    // (the requests of a connection mostly name one host: it is checked once)
    if (h1::ValidHostHeader(r.Host())) {
      checkedHost_.assign(r.Host());
    } else {
      bad = true;
    }
  }
  if (!st->canceler) {
    auto [ctx, canceler] = base::WithCanceler(env_.ctx);
    st->ctx = std::move(ctx);
    st->canceler = std::move(canceler);
  }
  r.SetContext(st->ctx);
  r.Body = st->inEOF ? NoBody() : BodyPtr(std::make_shared<H2Body>(st));
  if (bad) {
    st->status = badStatus;
    st->wroteHeader = true;
    st->header.Set(KnownHeader::kContentType, "text/plain; charset=utf-8");
    st->header.Set("X-Content-Type-Options", "nosniff");
    st->Buffer(std::to_string(badStatus) + " " + std::string(StatusText(badStatus)) + "\n");
    st->outEOF = true;
    Submit(*st, true);
    return;
  }
  if (env_.writeTimeout.count() > 0) {
    // From the end of the request header to the end of the answer, as on HTTP/1.1: a client
    // that stops reading (or opening its window) would otherwise hold the handler forever.
    if (!st->writeTimer) {
      st->writeTimer = std::make_unique<asio::steady_timer>(ex_);
    }
    st->writeTimer->expires_after(env_.writeTimeout);
    std::weak_ptr<H2Stream> weak = st;
    st->writeTimer->async_wait(
        [weak, generation = st->generation](const boost::system::error_code& ec) {
          auto s = weak.lock();
          if (ec || !s || s->closed || s->generation != generation) {
            return;
          }
          AbortStream(*s);
          s->canceler.Cancel();
          s->outWake.Notify();
        });
  }
  asio::co_spawn(ex_, RunHandler(std::move(st)), asio::detached);
}

Task<void> H2Conn::RunHandler(std::shared_ptr<H2Stream> st) {
  auto self = shared_from_this();
  H2Writer w(st);
  try {
    co_await env_.handler->ServeHTTP(w, st->req);
  } catch (const std::exception& e) {
    if (env_.errorLog != nullptr && *env_.errorLog) {
      (*env_.errorLog)(base::Sprintf("http2: panic serving %s: %s", env_.remoteAddr, e.what()));
    }
    w.Abort();
  }
  co_await w.Finish();
  st->handlerDone = true;
  if (st->closed) {
    Retire(*st);
    ArmIdle();
    Kick();  // (the sweep)
  }
}

void H2Conn::Sweep() {
  while (!retired_.empty()) {
    H2Stream* st = retired_.back();
    retired_.pop_back();
    if (st->SendHook::is_linked()) {
      send_.erase(send_.iterator_to(*st));
    }
    live_.erase(live_.iterator_to(*st));
    auto keep = std::move(st->self);
    if (busy_ && keep.use_count() == 1 && !finished_ && spare_.size() < kSpareStreams) {
      keep->Recycle();
      spare_.push_back(std::move(keep));
    }
  }
}

void H2Conn::ArmIdle() {
  if (active_ != 0 || dead_) {
    return;
  }
  guarding_ = false;
  lingering_ = true;
  const bool idleLimit = env_.idleTimeout.count() > 0;
  TimerAfter(idleLimit ? std::min<base::Duration>(kLinger, env_.idleTimeout) : kLinger);
}

void H2Conn::TimerAfter(base::Duration d) {
  if (deadline_) {
    deadline_->After(d);
    return;
  }
  if (!timer_) {
    timer_ = std::make_unique<asio::steady_timer>(ex_);
  }
  timer_->expires_after(d);
  timer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (auto c = weak.lock(); c && !ec) {
      OnTimer(c.get());
    }
  });
}

void H2Conn::TimerStop() {
  if (deadline_) {
    deadline_->Clear();
  } else if (timer_) {
    timer_->cancel();
  }
}

void H2Conn::OnTimer(void* p) {
  auto* c = static_cast<H2Conn*>(p);
  if (c->lingering_) {
    c->lingering_ = false;
    if (c->active_ != 0) {
      return;
    }
    // Idle for a while: what a busy connection keeps goes, now or once its write ends.
    c->lingered_ = true;
    if (!c->writing_ && !c->flushing_ && c->sess_.Output().empty()) {
      c->ReleaseIdle();
    }
    if (c->env_.idleTimeout > kLinger) {
      c->TimerAfter(c->env_.idleTimeout - kLinger);
    } else if (c->env_.idleTimeout.count() > 0) {
      c->GoAway();
    }
    return;
  }
  if (!c->guarding_) {
    if (c->active_ == 0) {
      c->GoAway();
    }
    return;
  }
  if (c->writes_ == c->guardAt_) {
    c->Abort();
    return;
  }
  c->GuardHeldWrites();  // that write ended; a later one may hold bytes still
}

bool H2Conn::Receive(const char* data, size_t n) {
  const bool more = sess_.Receive(data, n);
  if (Head& w = WorkerHead(); w.stream != 0) {
    ownHead_ = std::make_unique<Head>(std::move(w));  // the rest comes with a later read
    w = Head();
  }
  Sweep();
  if (!more && sess_.Silent()) {
    dead_ = true;  // not HTTP/2: closed without a word
  }
  if (!more || !sess_.Output().empty() || sess_.Finished()) {
    Kick();
  }
  return more;
}

void H2Conn::StartReading(std::string preread) {
  asio::post(ex_, [self = shared_from_this(), preread = std::move(preread)]() mutable {
    if (!preread.empty()) {
      const bool more = self->Receive(preread.data(), preread.size());
      std::string().swap(preread);
      if (!more) {
        self->ReaderEnded();
        return;
      }
    }
    if (ServerSocket* sock = NativeServerSocket(self->s_)) {
      self->ReadSocket(*sock);
      return;
    }
    if (TCPSocket* sock = NativeTCPSocket(self->s_)) {
      self->ReadSocket(*sock);
      return;
    }
    asio::co_spawn(self->ex_, self->Reader(), asio::detached);
  });
}

// Over plain TCP the connection waits for readability holding no buffer of its own; the bytes
// are then read without waiting into the worker's buffer and handed to the session (which keeps
// what it needs) before anything else runs on the worker.
template <class Socket>
void H2Conn::ReadSocket(Socket& sock) {
  static thread_local char lent[16384];
  while (!dead_) {
    ssize_t n = ::recv(sock.native_handle(), lent, sizeof lent, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      WaitReadable(sock);
      return;
    }
    if (n <= 0 || !Receive(lent, static_cast<size_t>(n))) {
      break;
    }
    if (PauseReading()) {
      return;
    }
    if (flushPosted_ && !writing_ && sess_.Output().size() > kOutputPause) {
      // A client that keeps the socket full would keep this loop from ever letting the posted
      // flush run, and the answers would pile up unwritten (reading pauses only behind a write
      // that waits): the next read comes after the flush.
      asio::post(ex_, [self = shared_from_this(), &sock] { self->ReadSocket(sock); });
      return;
    }
    if (static_cast<size_t>(n) < sizeof lent && !dead_) {
      // The socket had no more: the wait follows without asking it again (the wait re-arms the
      // socket's registration, which reports bytes that came meanwhile).
      WaitReadable(sock);
      return;
    }
  }
  ReaderEnded();
}

template <class Socket>
void H2Conn::WaitReadable(Socket& sock) {
  sock.async_wait(Socket::wait_read,
                  [self = shared_from_this(), &sock](const boost::system::error_code& ec) {
                    if (ec) {
                      self->ReaderEnded();
                      return;
                    }
                    self->ReadSocket(sock);
                  });
}

Task<void> H2Conn::Reader() {
  auto self = shared_from_this();
  std::string own;
  while (!dead_) {
    if (ServerSocket* sock = NativeServerSocket(s_)) {
      ReadSocket(*sock);  // a wrapper that now reads straight from its socket
      co_return;
    }
    if (TCPSocket* sock = NativeTCPSocket(s_)) {
      ReadSocket(*sock);
      co_return;
    }
    own.resize(16384);
    auto n = co_await s_.ReadSome(std::span<char>(own.data(), own.size()));
    if (!n || !Receive(own.data(), *n)) {
      break;
    }
    if (PauseReading()) {
      co_return;
    }
  }
  ReaderEnded();
}

bool H2Conn::PauseReading() {
  if (!writing_ || sess_.Output().size() <= kOutputPause || dead_) {
    return false;
  }
  readPaused_ = true;
  return true;
}

void H2Conn::ResumeReading() {
  if (!readPaused_ || dead_ || (writing_ && sess_.Output().size() > kOutputPause)) {
    return;
  }
  readPaused_ = false;
  asio::post(ex_, [self = shared_from_this()] {
    if (self->dead_) {
      self->ReaderEnded();
    } else if (ServerSocket* sock = NativeServerSocket(self->s_)) {
      self->ReadSocket(*sock);
    } else if (TCPSocket* sock = NativeTCPSocket(self->s_)) {
      self->ReadSocket(*sock);
    } else {
      asio::co_spawn(self->ex_, self->Reader(), asio::detached);
    }
  });
}

void H2Conn::ReaderEnded() {
  readerDone_ = true;
  if (finished_) {
    MaybeEnded();
    return;
  }
  Kick();
}

H2Conn::Wrote H2Conn::WriteOutput() {
  pieces_.clear();
  const std::string_view out = wbuf_.view();
  size_t from = 0;
  for (const BodySpan& b : writing_bodies_) {
    pieces_.push_back(out.substr(from, b.at - from));
    pieces_.push_back(b.bytes);
    from = b.at;
  }
  pieces_.push_back(out.substr(from));
  sent_ = 0;
  if (ServerSocket* sock = NativeServerSocket(s_)) {
    return Send(*sock);
  }
  if (TCPSocket* sock = NativeTCPSocket(s_)) {
    return Send(*sock);
  }
  writing_ = true;
  asio::co_spawn(ex_, WriteThrough(), asio::detached);
  return Wrote::kPending;
}

template <class Socket>
H2Conn::Wrote H2Conn::Send(Socket& sock) {
  constexpr size_t kMaxPieces = 64;
  while (true) {
    std::array<iovec, kMaxPieces> iov;
    size_t n = 0;
    size_t skip = sent_;
    for (std::string_view p : pieces_) {
      if (skip >= p.size()) {
        skip -= p.size();
        continue;
      }
      iov[n++] = {const_cast<char*>(p.data() + skip), p.size() - skip};
      skip = 0;
      if (n == kMaxPieces) {
        break;
      }
    }
    if (n == 0) {
      return Wrote::kAll;
    }
    msghdr m{};
    m.msg_iov = iov.data();
    m.msg_iovlen = n;
    ssize_t w = ::sendmsg(sock.native_handle(), &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w >= 0) {
      sent_ += static_cast<size_t>(w);
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Wrote::kFailed;
    }
    writing_ = true;
    sock.async_wait(Socket::wait_write,
                    [self = shared_from_this(), &sock](const boost::system::error_code& ec) {
                      if (ec) {
                        self->WriteEnded(false);
                        return;
                      }
                      Wrote r = self->Send(sock);
                      if (r != Wrote::kPending) {
                        self->WriteEnded(r == Wrote::kAll);
                      }
                    });
    return Wrote::kPending;
  }
}

Task<void> H2Conn::WriteThrough() {
  auto self = shared_from_this();
  base::Status st =
      writing_bodies_.empty() ? co_await s_.Write(wbuf_.view()) : co_await s_.WriteV(pieces_);
  WriteEnded(st.has_value());
}

void H2Conn::GuardHeldWrites() {
  const base::Duration limit = env_.writeTimeout.count() > 0 ? env_.writeTimeout : env_.idleTimeout;
  const bool held = std::any_of(live_.begin(), live_.end(), [](const H2Stream& s) {
    return (s.closed || s.aborted) && s.borrowHeld > 0;
  });
  if (dead_ || !held || limit.count() <= 0) {
    return;
  }
  // The timer is free: a stream is open.
  lingering_ = false;
  guarding_ = true;
  guardAt_ = writes_;
  TimerAfter(limit);
}

void H2Conn::BodiesWritten() {
  for (const BodySpan& b : writing_bodies_) {
    b.st->Written(b.bytes.size(), b.fromBorrowed);
  }
  writing_bodies_.clear();
}

void H2Conn::Written(bool ok) {
  writes_++;
  BodiesWritten();
  wbuf_.Clear();
  if (wbuf_.capacity() > kKeptBusyOutput) {
    wbuf_.Release();  // a burst's buffer is not kept
  }
  if (!ok) {
    dead_ = true;
  }
}

void H2Conn::ReleaseIdle() {
  lingered_ = false;
  sess_.ReleaseIdle();
  wbuf_.Release();
  std::vector<BodySpan>().swap(bodies_);
  std::vector<BodySpan>().swap(writing_bodies_);
  std::vector<std::string_view>().swap(pieces_);
  std::vector<H2Stream*>().swap(retired_);
  std::vector<std::shared_ptr<H2Stream>>().swap(spare_);
  std::string().swap(checkedHost_);
}

void H2Conn::Start(std::string preread, std::function<void()> ended) {
  ended_ = std::move(ended);
  sess_.Start();
  ArmIdle();
  StartReading(std::move(preread));
  Flush();
}

// The reader runs on handlers of its own and the writer here; the connection ends once both
// did (each ends the other: the writer closes the stream, the reader's end flushes).
void H2Conn::Flush() {
  if (writing_ || finished_) {
    return;
  }
  flushing_ = true;
  while (!dead_) {
    Sweep();
    BuildData();
    if (!sess_.Output().empty()) {
      // The output goes to the write; the session builds the next round in the buffer of the
      // last write.
      wbuf_.swap(sess_.Output());
      writing_bodies_.swap(bodies_);
      bodyBytes_ = 0;
      sess_.OutputTaken();
      Wrote r = WriteOutput();
      if (r != Wrote::kPending) {
        Written(r == Wrote::kAll);
      } else if (writing_) {
        flushing_ = false;
        return;  // WriteEnded goes on
      }
      continue;  // (a write that waited may have ended within WriteOutput, told WriteEnded)
    }
    if (sess_.Finished() || readerDone_) {
      break;
    }
    if (active_ == 0 && (lingered_ || !busy_)) {
      ReleaseIdle();  // idle: no frame buffer and no output buffer until the next frame
    }
    flushing_ = false;
    return;
  }
  flushing_ = false;
  End();
}

void H2Conn::End() {
  finished_ = true;
  dead_ = true;
  BodiesWritten();  // (frames built but never written)
  writing_bodies_.swap(bodies_);
  BodiesWritten();
  bodyBytes_ = 0;
  if (deadline_) {
    deadline_->Cancel();
  } else if (timer_) {
    timer_->cancel();
  }
  s_.Close();  // ends the reader
  if (readPaused_) {
    readPaused_ = false;
    readerDone_ = true;  // (nothing reads)
  }
  for (H2Stream& st : live_) {
    StreamOver(st);
  }
  Sweep();
  MaybeEnded();
}

void H2Conn::MaybeEnded() {
  if (finished_ && readerDone_ && ended_) {
    std::function<void()> ended = std::move(ended_);
    ended_ = nullptr;
    ended();
  }
}

}  // namespace

Task<base::Status> ServeH2(H2Env env, Stream& s, std::string preread,
                           std::function<void(H2Session*)> registerSession) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<H2Conn>(std::move(env), s, nullptr, ex);
  registerSession(conn.get());
  Wake ended;
  conn->Start(std::move(preread), [&ended] { ended.Notify(); });
  co_await ended.WaitSet();
  registerSession(nullptr);
  co_return base::Ok();
}

void StartH2(const asio::any_io_executor& ex, H2Env env, StreamPtr s, std::string preread,
             std::function<void(H2Session*, bool)> track) {
  Stream& stream = *s;
  auto conn = std::make_shared<H2Conn>(std::move(env), stream, std::move(s), ex);
  H2Session* session = conn.get();
  track(session, true);
  conn->Start(std::move(preread), [session, track = std::move(track)] { track(session, false); });
}

}  // namespace http::internal
