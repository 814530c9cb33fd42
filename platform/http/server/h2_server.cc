// HTTP/2 server connections over nghttp2: one reader and one writer per connection (full
// duplex), one coroutine per stream running the handler, flow control released as handlers
// read, and the abuse limits (rapid reset, SETTINGS/PING floods, header size and count).
#include <nghttp2/nghttp2.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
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
#include "platform/http/server/internal/server_internal.h"
#include "platform/http/server/server_worker.h"

namespace http::internal {

namespace asio = boost::asio;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

namespace {

struct Bucket {
  double tokens;
  double rate;
  double burst;
  Clock::time_point last = Clock::now();
  Bucket(uint32_t b, uint32_t r) : tokens(b), rate(r), burst(b) {}
  bool Take() {
    auto now = Clock::now();
    tokens = std::min(burst, tokens + rate * std::chrono::duration<double>(now - last).count());
    last = now;
    if (tokens < 1) {
      return false;
    }
    tokens -= 1;
    return true;
  }
};

class H2Conn;

// nghttp2's small blocks (a stream, its queued frames, the copies of fields, the HPACK
// entries), made and freed on every request, come from the worker's block caches, one per
// 16-byte class, instead of malloc. nghttp2 frees without a size, so each block starts with a
// header naming its class (0: a larger block from malloc) and its size.
class SmallBlocks {
 public:
  static void* Allocate(size_t n) {
    const size_t k = ClassOf(n);
    void* b = k <= kClasses ? Class(k).get() : std::malloc(kHead + n);
    if (b == nullptr) {
      return nullptr;
    }
    auto* h = static_cast<Head*>(b);
    h->cls = k <= kClasses ? static_cast<uint32_t>(k) : 0;
    h->size = n;
    return static_cast<char*>(b) + kHead;
  }
  static void Free(void* p) {
    Head* h = Of(p);
    if (h->cls == 0) {
      std::free(h);
    } else {
      Class(h->cls).put(h);
    }
  }
  // The block itself while `n` bytes fit its class.
  static void* Realloc(void* p, size_t n) {
    Head* h = Of(p);
    if (h->cls != 0 && n <= h->cls * kStep) {
      h->size = n;
      return p;
    }
    void* q = Allocate(n);
    if (q != nullptr) {
      std::memcpy(q, p, std::min(h->size, n));
      Free(p);
    }
    return q;
  }

 private:
  struct Head {
    uint32_t cls;
    size_t size;
  };
  static constexpr size_t kStep = 16;
  static constexpr size_t kHead = 16;     // the bytes stay 16-aligned, as malloc's
  static constexpr size_t kClasses = 64;  // up to 1 KiB
  template <size_t K>
  struct alignas(16) Block {
    char bytes[kHead + K * kStep];
  };
  struct Ops {
    void* (*get)();
    void (*put)(void*);
  };
  template <size_t K>
  static void* Get() {
    return base::CachedAllocator<Block<K>>().allocate(1);
  }
  template <size_t K>
  static void Put(void* b) {
    base::CachedAllocator<Block<K>>().deallocate(static_cast<Block<K>*>(b), 1);
  }
  template <size_t... I>
  static constexpr std::array<Ops, sizeof...(I)> Table(std::index_sequence<I...>) {
    return {Ops{&Get<I + 1>, &Put<I + 1>}...};
  }
  static const Ops& Class(size_t k) {
    static constexpr std::array<Ops, kClasses> table = Table(std::make_index_sequence<kClasses>());
    return table[k - 1];
  }
  static size_t ClassOf(size_t n) { return n == 0 ? 1 : (n + kStep - 1) / kStep; }
  static Head* Of(void* p) { return reinterpret_cast<Head*>(static_cast<char*>(p) - kHead); }
};

// nghttp2's memory for one session. The one large block a session makes is the buffer its
// outgoing frames are built in; it sits on pages of its own, and since its bytes are scratch
// between sends, an idle connection hands the pages back to the system without freeing the
// block (they come back zeroed when the next frame is built). Zeroed blocks of a page or more
// (the stream map's table) sit on pages of their own too: an idle connection hands back those
// pages that hold only zeros (no stream in the map), which changes nothing the session reads.
// Every other block is one of the SmallBlocks.
class SessionMemory {
 public:
  SessionMemory() : mem_{this, Malloc, Free, Calloc, Realloc} {}
  SessionMemory(const SessionMemory&) = delete;
  SessionMemory& operator=(const SessionMemory&) = delete;
  nghttp2_mem* Mem() { return &mem_; }
  // Frames are being built: the pages are in use again.
  void Touch() {
    touched_ = frame_ != nullptr;
    zeroedTouched_ = !zeroed_.empty();
  }
  // Nothing is being sent (the session has no frame in its buffer) and no stream is open.
  void ReleaseIdle() {
    if (touched_) {
      (void)::madvise(frame_, frameLen_, MADV_DONTNEED);
      touched_ = false;
    }
    if (!zeroedTouched_) {
      return;
    }
    zeroedTouched_ = false;
    static const char zeros[4096] = {};
    for (auto [p, len] : zeroed_) {
      for (size_t off = 0; off < len; off += Page()) {
        char* page = static_cast<char*>(p) + off;
        if (Page() <= sizeof zeros && std::memcmp(page, zeros, Page()) == 0) {
          (void)::madvise(page, Page(), MADV_DONTNEED);
        }
      }
    }
  }

 private:
  static constexpr size_t kLarge = 16 << 10;
  static size_t Page() {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return page;
  }
  static SessionMemory& Of(void* u) { return *static_cast<SessionMemory*>(u); }
  static void* Malloc(size_t n, void* u) { return Of(u).Allocate(n); }
  static void Free(void* p, void* u) {
    if (p == nullptr) {
      return;
    }
    SessionMemory& m = Of(u);
    if (p == m.frame_) {
      m.frame_ = nullptr;
      m.touched_ = false;
      std::free(p);
      return;
    }
    if (auto z = m.FindZeroed(p); z != m.zeroed_.end()) {
      m.zeroed_.erase(z);
      std::free(p);
      return;
    }
    SmallBlocks::Free(p);
  }
  static void* Calloc(size_t n, size_t size, void* u) {
    if (size != 0 && n > SIZE_MAX / size) {
      return nullptr;
    }
    size_t bytes = n * size;
    if (bytes < Page()) {
      void* p = SmallBlocks::Allocate(bytes);
      if (p != nullptr) {
        std::memset(p, 0, bytes);
      }
      return p;
    }
    size_t len = (bytes + Page() - 1) / Page() * Page();
    void* p = std::aligned_alloc(Page(), len);
    if (p != nullptr) {
      std::memset(p, 0, len);
      Of(u).zeroed_.emplace_back(p, len);
      Of(u).zeroedTouched_ = true;
    }
    return p;
  }
  static void* Realloc(void* p, size_t n, void* u) {
    SessionMemory& m = Of(u);
    if (p == nullptr) {
      return m.Allocate(n);
    }
    if (p != m.frame_) {
      auto z = m.FindZeroed(p);
      if (z == m.zeroed_.end()) {
        return SmallBlocks::Realloc(p, n);
      }
      void* q = SmallBlocks::Allocate(n);  // no longer one of the zeroed blocks
      if (q != nullptr) {
        std::memcpy(q, p, std::min(z->second, n));
        m.zeroed_.erase(z);
        std::free(p);
      }
      return q;
    }
    size_t had = m.frameLen_;
    m.frame_ = nullptr;
    void* q = m.Allocate(n);
    if (q != nullptr) {
      std::memcpy(q, p, std::min(had, n));
      std::free(p);
    }
    return q;
  }
  void* Allocate(size_t n) {
    if (n < kLarge || frame_ != nullptr) {
      return SmallBlocks::Allocate(n);
    }
    size_t len = (n + Page() - 1) / Page() * Page();
    frame_ = std::aligned_alloc(Page(), len);
    frameLen_ = len;
    touched_ = frame_ != nullptr;
    return frame_;
  }
  std::vector<std::pair<void*, size_t>>::iterator FindZeroed(void* p) {
    return std::find_if(zeroed_.begin(), zeroed_.end(),
                        [p](const auto& e) { return e.first == p; });
  }

  nghttp2_mem mem_;
  void* frame_ = nullptr;
  size_t frameLen_ = 0;
  bool touched_ = false;
  std::vector<std::pair<void*, size_t>> zeroed_;
  bool zeroedTouched_ = false;
};

// Body writes of at least this many bytes are framed from the handler's buffer, not copied.
constexpr size_t kBorrowAt = 16 << 10;
// The body bytes a stream keeps copied while its flow-control window is closed, and those all
// streams of a connection keep together. Past them a write waits for the client, so a handler
// copying from a backend stops reading it.
constexpr size_t kStreamBuffered = 64 << 10;
constexpr size_t kConnBuffered = 256 << 10;
// The HPACK table of the fields a connection sent, at most (RFC 7541 section 4.1 sizes).
constexpr size_t kAnswerTableSize = 512;
// The writer's buffer is kept between writes up to this capacity.
constexpr size_t kKeptOutput = 4 << 10;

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

struct H2Stream : std::enable_shared_from_this<H2Stream> {
  int32_t id = 0;
  H2Conn* conn = nullptr;
  Request req;
  size_t headerBytes = 0;
  size_t headerCount = 0;
  bool badHeaders = false;
  bool started = false;
  bool inTrailers = false;
  // request body
  std::string in;
  size_t inPos = 0;
  bool inEOF = false;
  Wake inWake;
  std::span<char> inTo;  // a waiting reader's buffer, filled straight from the DATA frames
  size_t inToN = 0;
  // response
  http::Header header;
  // The map the sent head's values lie in, held until the stream ends however the handler
  // changes its own handle; the status and a length built for the head lie beside it.
  http::Header sentHeader;
  char statusText[3] = {};
  char lengthText[20] = {};
  int status = 0;
  bool wroteHeader = false;
  bool submitted = false;
  bool providerAttached = false;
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
  bool closed = false;
  bool aborted = false;  // reset by the handler side: nothing more is sent
  std::unique_ptr<asio::steady_timer> writeTimer;  // the server's write time-out, when set
  // The handler's own Content-Length (-1: none, -2: not looked up yet) and its body so far.
  int64_t declared = -2;
  int64_t written = 0;
  base::CancelFunc cancel;

  std::string_view Unsent() const { return !borrowed.empty() ? borrowed : out.Unsent(); }
  // Copies body bytes into `out`, counted in the connection's total.
  void Buffer(std::string_view data);
  // Drops what `out` still holds (an aborted or closed stream sends nothing more).
  void DropBuffered();
  // Takes the next `n` unsent bytes for a DATA frame; nothing when they are no longer there.
  std::optional<std::string_view> Take(size_t n, bool& fromBorrowed);
  // The connection has written `n` bytes taken from the buffer or from the borrowed ones.
  void Written(size_t n, bool fromBorrowed);
};

// The stream holds its request and so this body: a strong hold back would keep both forever.
class H2Body final : public Body {
 public:
  explicit H2Body(const std::shared_ptr<H2Stream>& s) : s_(s) {}
  Task<base::Result<size_t>> Read(std::span<char> buf) override;

 private:
  std::weak_ptr<H2Stream> s_;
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

// The fields of a HEADERS frame being submitted, as nghttp2 takes them. Names go out in lower
// case: a known field's from a table, a kept one's as it is when it has no upper-case letter,
// any other lowered into a scratch buffer that nghttp2 copies while the frame is submitted.
// Names and values marked kept live until the frame has been sent (the stream's maps and
// buffers) and are not copied. One list per worker: it is filled and handed over within one call.
class FieldList {
 public:
  static FieldList& Begin() {
    thread_local FieldList list;
    list.nv_.clear();
    list.loweredAt_.clear();
    list.lowered_.clear();
    return list;
  }
  void Add(std::string_view name, KnownHeader known, std::string_view value, bool kept) {
    const uint8_t copy = kept ? NGHTTP2_NV_FLAG_NO_COPY_VALUE : NGHTTP2_NV_FLAG_NONE;
    nghttp2_nv nv{nullptr, Bytes(value), name.size(), value.size(), copy};
    int32_t at = -1;
    if (known != KnownHeader::kNone) {
      nv.name = Bytes(LowerName(known));
      nv.flags |= NGHTTP2_NV_FLAG_NO_COPY_NAME;
    } else if (kept && std::none_of(name.begin(), name.end(),
                                    [](char c) { return c >= 'A' && c <= 'Z'; })) {
      nv.name = Bytes(name);
      nv.flags |= NGHTTP2_NV_FLAG_NO_COPY_NAME;
    } else {
      at = static_cast<int32_t>(lowered_.size());
      lowered_.resize(lowered_.size() + name.size());
      std::transform(name.begin(), name.end(), lowered_.end() - static_cast<ptrdiff_t>(name.size()),
                     [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    }
    nv_.push_back(nv);
    loweredAt_.push_back(at);
  }
  // A field whose name is lower case already and lives as long as the program.
  void AddStatic(std::string_view name, std::string_view value, bool kept) {
    const uint8_t copy = kept ? NGHTTP2_NV_FLAG_NO_COPY_VALUE : NGHTTP2_NV_FLAG_NONE;
    nv_.push_back({Bytes(name), Bytes(value), name.size(), value.size(),
                   static_cast<uint8_t>(copy | NGHTTP2_NV_FLAG_NO_COPY_NAME)});
    loweredAt_.push_back(-1);
  }
  // The list, once every field is in (the scratch buffer no longer moves).
  std::span<const nghttp2_nv> Done() {
    for (size_t i = 0; i < nv_.size(); i++) {
      if (loweredAt_[i] >= 0) {
        nv_[i].name = Bytes(std::string_view(lowered_).substr(static_cast<size_t>(loweredAt_[i])));
      }
    }
    return nv_;
  }

 private:
  static uint8_t* Bytes(std::string_view s) {
    return reinterpret_cast<uint8_t*>(const_cast<char*>(s.data()));
  }
  static std::string_view LowerName(KnownHeader k) {
    static const auto names = [] {
      std::array<std::string, kKnownHeaderCount> n;
      for (size_t i = 1; i < kKnownHeaderCount; i++) {
        for (char c : KnownHeaderName(static_cast<KnownHeader>(i))) {
          n[i].push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
        }
      }
      return n;
    }();
    return names[static_cast<size_t>(k)];
  }
  std::vector<nghttp2_nv> nv_;
  std::vector<int32_t> loweredAt_;
  std::string lowered_;
};

bool IsConnectionSpecific(KnownHeader k) {
  return k == KnownHeader::kConnection || k == KnownHeader::kKeepAlive ||
         k == KnownHeader::kProxyConnection || k == KnownHeader::kTransferEncoding ||
         k == KnownHeader::kUpgrade;
}

class H2Conn final : public H2Session, public std::enable_shared_from_this<H2Conn> {
 public:
  // `owned` is the stream itself when the connection owns it (else the caller keeps `s`).
  H2Conn(H2Env env, Stream& s, StreamPtr owned, asio::any_io_executor ex)
      : env_(std::move(env)),
        s_(s),
        owned_(std::move(owned)),
        ex_(std::move(ex)),
        resets_(env_.options->ResetBurst, env_.options->ResetsPerSecond),
        control_(env_.options->ControlFrameBurst, env_.options->ControlFramesPerSecond) {
    if (env_.deadlines != nullptr) {
      deadline_.emplace(*env_.deadlines, OnTimer, this);
    }
  }
  ~H2Conn() override {
    if (sess_ != nullptr) {
      nghttp2_session_del(sess_);
    }
  }

  bool Init();
  // Serves the connection: the first flush (the server's SETTINGS) at once, then reading, with
  // `preread` first. `ended` runs once the connection has ended both ways (the stream closed).
  void Start(std::string preread, std::function<void()> ended);
  void GoAway() override {
    if (sess_ != nullptr && !goingAway_) {
      goingAway_ = true;
      nghttp2_submit_shutdown_notice(sess_);
      nghttp2_session_terminate_session(sess_, NGHTTP2_NO_ERROR);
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
  // way: both go on until the session has nothing more to send.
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
  // What goes to the socket next, in order (the writer's buffer).
  std::string& Output() { return out_; }
  bool Dead() const { return dead_; }
  nghttp2_session* Session() { return sess_; }
  void Submit(H2Stream& st, bool final);
  void Consume(int32_t id, size_t n) {
    if (!dead_) {
      nghttp2_session_consume(sess_, id, n);
      Kick();
    }
  }
  // The body bytes copied into the streams' buffers and not written yet.
  size_t& Buffered() { return buffered_; }
  // A closed or aborted stream's handler waits for its bytes in a socket write that has not
  // ended: past the write time-out (the idle one when there is none) the connection closes, so
  // that a client that stops reading cannot hold the handler.
  void GuardHeldWrites();
  // Body bytes of a DATA frame whose header the output ends with, written from where they lie.
  void AddBody(H2Stream& st, std::string_view bytes, bool fromBorrowed) {
    if (!bytes.empty()) {
      bodies_.push_back({out_.size(), bytes, st.shared_from_this(), fromBorrowed});
      bodyBytes_ += bytes.size();
    }
  }
  void StreamDone(int32_t id) {
    auto it = streams_.find(id);
    if (it != streams_.end() && it->second->closed) {
      streams_.erase(it);
    }
    ArmIdle();
  }

 private:
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* u);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* u);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* u);
  static int OnData(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data, size_t len,
                    void* u);
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* u);

  H2Stream* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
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
  // Hands received bytes to the session; false when the connection is to end.
  bool Receive(const char* data, size_t n);
  // The writer: builds frames into the output and writes it until the session has nothing
  // to send or a write must wait for the socket; ends the connection when it is over.
  void Flush();
  enum class Wrote { kAll, kPending, kFailed };
  // Writes the output, the body bytes in their places. On a plain TCP socket it is sent at
  // once, and what the socket does not take goes when it is writable again; another stream is
  // written by a coroutine made for the write.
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
  }
  // Hands the written body bytes back to their streams.
  void BodiesWritten();
  // The end: the stream closed, every stream ended; `ended_` runs once the reader ended too.
  void End();
  void MaybeEnded();
  void ArmIdle();
  // The connection's one timer: the idle time-out, or, while bytes of a closed stream are being
  // written, the guard of that write. A node in the worker's deadline queue; off the server's
  // workers, an Asio timer made when first armed.
  void TimerAfter(base::Duration d);
  void TimerStop();
  static void OnTimer(void* c);
  void Fatal(uint32_t code) {
    if (!dead_ && sess_ != nullptr) {
      nghttp2_session_terminate_session(sess_, code);
      goingAway_ = true;
      Kick();
    }
  }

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
    int32_t stream = 0;
    std::string block;
    std::vector<Header::BlockField> fields;
    std::string cookies;  // the crumbs, joined as one field (RFC 9113 §8.2.3)
    Part method, scheme, authority, path, host;

    void Begin(int32_t id) {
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
    // `name` in lower case (as HTTP/2 sends it); `known` is LookupKnownHeader(name).
    void AddField(std::string_view name, std::string_view value, KnownHeader known);
  };
  static Head& WorkerHead() {
    thread_local Head head;
    return head;
  }
  Head& CurrentHead() { return ownHead_ ? *ownHead_ : WorkerHead(); }
  // Hands received bytes to the session.
  ssize_t Feed(const char* data, size_t n);

  H2Env env_;
  Stream& s_;
  StreamPtr owned_;
  asio::any_io_executor ex_;
  SessionMemory mem_;              // outlives the session
  std::unique_ptr<Head> ownHead_;  // an unfinished head between reads
  nghttp2_session* sess_ = nullptr;
  // Its nodes (one per request) come from the worker's block cache.
  std::map<int32_t, std::shared_ptr<H2Stream>, std::less<>,
           base::CachedAllocator<std::pair<const int32_t, std::shared_ptr<H2Stream>>>>
      streams_;
  std::function<void()> ended_;  // until the connection has ended
  std::string out_;
  // Body bytes that go out between the bytes of out_: each after out_'s first `at` bytes.
  struct BodySpan {
    size_t at;
    std::string_view bytes;
    std::shared_ptr<H2Stream> st;
    bool fromBorrowed;
  };
  std::vector<BodySpan> bodies_;
  size_t bodyBytes_ = 0;
  uint64_t writes_ = 0;  // socket writes ended
  std::vector<std::string_view> pieces_;
  size_t sent_ = 0;  // of the pieces, by a write that waits for the socket
  size_t buffered_ = 0;
  bool readerDone_ = false;
  bool dead_ = false;
  bool goingAway_ = false;
  bool flushing_ = false;
  bool flushPosted_ = false;
  bool writing_ = false;
  bool finished_ = false;
  std::optional<Deadline> deadline_;
  std::unique_ptr<asio::steady_timer> timer_;
  bool guarding_ = false;  // the timer guards a held write, begun after `guardAt_` writes
  uint64_t guardAt_ = 0;
  Bucket resets_;
  Bucket control_;
};

void H2Conn::Head::AddField(std::string_view name, std::string_view value, KnownHeader known) {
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
  // Written on as the line it is unless the value needs the writer's care.
  bool clean = ValidHeaderFieldValue(value) &&
               (value.empty() || (value.front() != ' ' && value.front() != '\t' &&
                                  value.back() != ' ' && value.back() != '\t'));
  fields.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(name.size()),
                    static_cast<uint32_t>(at + name.size() + 2),
                    static_cast<uint32_t>(value.size()), known, clean});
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

// DATA frames are not filled here: SendData puts the frame header into the connection's output
// and the body bytes beside it, written from where they lie.
ssize_t ReadData(nghttp2_session* sess, int32_t id, uint8_t*, size_t length, uint32_t* flags,
                 nghttp2_data_source* source, void*) {
  auto* st = static_cast<H2Stream*>(source->ptr);
  size_t avail = st->Unsent().size();
  if (avail == 0 && !st->outEOF) {
    return NGHTTP2_ERR_DEFERRED;
  }
  size_t n = std::min(length, avail);
  if (n > 0) {
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  }
  if (n == avail) {
    if (st->outEOF) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      FieldList& list = FieldList::Begin();
      st->trailers.ForEach(st->header, [&](std::string_view k, std::string_view v) {
        list.Add(k, KnownHeader::kNone, v, false);  // copied: the names are built for the call
      });
      std::span<const nghttp2_nv> nv = list.Done();
      if (!nv.empty()) {
        if (nghttp2_submit_trailer(sess, id, nv.data(), nv.size()) == 0) {
          *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        }
      }
    }
  }
  return static_cast<ssize_t>(n);
}

int SendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
             nghttp2_data_source* source, void* u) {
  auto* st = static_cast<H2Stream*>(source->ptr);
  auto* c = static_cast<H2Conn*>(u);
  std::string& out = c->Output();
  size_t mark = out.size();
  out.append(reinterpret_cast<const char*>(framehd), 9);
  size_t pad = frame->data.padlen;
  if (pad > 0) {
    out.push_back(static_cast<char>(pad - 1));
  }
  bool fromBorrowed = false;
  std::optional<std::string_view> bytes = st->Take(length, fromBorrowed);
  if (!bytes) {
    out.resize(mark);  // the body went away (aborted): reset the stream instead
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  c->AddBody(*st, *bytes, fromBorrowed);
  if (pad > 1) {
    out.append(pad - 1, '\0');
  }
  return 0;
}

void H2Conn::Submit(H2Stream& st, bool final) {
  st.submitted = true;
  http::Header& h = st.header;
  bool isHEAD = st.req.Method() == "HEAD";
  bool bodyAllowed = StatusAllowsBody(st.status);
  st.trailers.Announce(h);
  bool trailers = st.trailers.Any();
  // The values lie in the stream's map (held below) and buffers until the head is sent.
  FieldList& list = FieldList::Begin();
  std::to_chars(st.statusText, st.statusText + 3, st.status);
  list.AddStatic(":status", std::string_view(st.statusText, 3), true);
  for (const auto& f : h.Fields()) {
    if (IsConnectionSpecific(f.Known) || HasTrailerPrefix(f.Key)) {
      continue;
    }
    if (!bodyAllowed && (f.Known == KnownHeader::kContentLength ||
                         (st.status == 304 && f.Known == KnownHeader::kContentType))) {
      continue;
    }
    list.Add(f.Key, f.Known, f.Value, true);
  }
  if (final && bodyAllowed && !trailers && !h.Has(KnownHeader::kContentLength) &&
      (!isHEAD || !st.out.empty())) {
    auto end = std::to_chars(st.lengthText, st.lengthText + sizeof st.lengthText, st.out.size());
    list.AddStatic("content-length", std::string_view(st.lengthText, end.ptr), true);
  }
  if (bodyAllowed && !h.Has(KnownHeader::kContentType) &&
      h.Get(KnownHeader::kContentEncoding).empty() && !st.out.empty()) {
    list.AddStatic("content-type", DetectContentType(st.out.Unsent()), false);
  }
  if (!h.Has(KnownHeader::kDate)) {
    list.AddStatic("date", CurrentDate(), false);  // the worker's clock text changes
  }
  std::span<const nghttp2_nv> nv = list.Done();
  if (!h.Empty()) {
    st.sentHeader = h;
  }
  if (isHEAD || !bodyAllowed) {
    st.DropBuffered();
  }
  bool withBody = !(isHEAD || !bodyAllowed) && (!final || !st.out.empty() || trailers);
  if (withBody) {
    nghttp2_data_provider prd;
    prd.source.ptr = &st;
    prd.read_callback = ReadData;
    st.providerAttached = true;
    nghttp2_submit_response(sess_, st.id, nv.data(), nv.size(), &prd);
  } else {
    nghttp2_submit_response(sess_, st.id, nv.data(), nv.size(), nullptr);
  }
  Kick();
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
    nghttp2_submit_rst_stream(st.conn->Session(), NGHTTP2_FLAG_NONE, st.id, NGHTTP2_INTERNAL_ERROR);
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
      nghttp2_session_resume_data(st.conn->Session(), st.id);
      st.conn->Kick();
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
      nghttp2_session_resume_data(st.conn->Session(), st.id);
      st.conn->Kick();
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
  } else if (!st.closed) {
    nghttp2_session_resume_data(st.conn->Session(), st.id);
    st.conn->Kick();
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
  } else if (st.providerAttached) {
    nghttp2_session_resume_data(st.conn->Session(), st.id);
    st.conn->Kick();
  }
  co_return;
}

Task<base::Result<size_t>> H2Body::Read(std::span<char> buf) {
  auto held = s_.lock();
  if (!held) {
    co_return base::Error("http2: stream closed");
  }
  H2Stream& st = *held;
  while (true) {
    if (st.inToN > 0) {
      size_t n = st.inToN;
      st.inTo = {};
      st.inToN = 0;
      st.conn->Consume(st.id, n);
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
      st.conn->Consume(st.id, n);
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

int H2Conn::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* u) {
  auto* c = static_cast<H2Conn*>(u);
  if (f->hd.type != NGHTTP2_HEADERS) {
    return 0;
  }
  if (f->headers.cat == NGHTTP2_HCAT_REQUEST) {
    auto st = base::MakeCachedShared<H2Stream>();
    st->id = f->hd.stream_id;
    st->conn = c;
    c->streams_[st->id] = st;
    c->TimerStop();
    c->ownHead_.reset();
    WorkerHead().Begin(st->id);
  } else if (H2Stream* st = c->Find(f->hd.stream_id)) {
    st->inTrailers = true;
  }
  return 0;
}

int H2Conn::OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                     const uint8_t* value, size_t valuelen, uint8_t, void* u) {
  auto* c = static_cast<H2Conn*>(u);
  H2Stream* st = c->Find(f->hd.stream_id);
  if (st == nullptr) {
    return 0;
  }
  st->headerBytes += namelen + valuelen + 32;
  st->headerCount++;
  if (st->headerBytes > c->env_.maxHeaderBytes || st->headerCount > c->env_.maxHeaderCount) {
    st->badHeaders = true;
    if (st->headerBytes > 4 * c->env_.maxHeaderBytes) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;  // a header flood ends the connection
    }
    return 0;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (st->inTrailers) {
    st->req.Trailer.Add(n, v);
    return 0;
  }
  Head& h = c->CurrentHead();
  if (h.stream != st->id) {
    return 0;
  }
  if (!n.empty() && n[0] == ':') {
    Head::Part* part = n == ":method"      ? &h.method
                       : n == ":scheme"    ? &h.scheme
                       : n == ":authority" ? &h.authority
                       : n == ":path"      ? &h.path
                                           : nullptr;
    if (part != nullptr) {
      *part = h.Put(v);
    }
    return 0;
  }
  KnownHeader known = LookupKnownHeader(n);
  if (known == KnownHeader::kCookie) {
    // Cookie crumbs of HTTP/2 join into one field (RFC 9113 §8.2.3).
    if (!h.cookies.empty()) {
      h.cookies += "; ";
    }
    h.cookies += v;
    return 0;
  }
  if (known == KnownHeader::kHost) {
    h.host = h.Put(v);  // the request's Host, not a field of its map
    return 0;
  }
  h.AddField(n, v, known);
  return 0;
}

int H2Conn::OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* u) {
  auto* c = static_cast<H2Conn*>(u);
  switch (f->hd.type) {
    case NGHTTP2_RST_STREAM:
      if (!c->resets_.Take()) {
        c->Fatal(NGHTTP2_ENHANCE_YOUR_CALM);
      }
      return 0;
    case NGHTTP2_SETTINGS:
    case NGHTTP2_PING:
      if (!(f->hd.flags & NGHTTP2_FLAG_ACK) && !c->control_.Take()) {
        c->Fatal(NGHTTP2_ENHANCE_YOUR_CALM);
      }
      return 0;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA:
      break;
    default:
      return 0;
  }
  auto it = c->streams_.find(f->hd.stream_id);
  if (it == c->streams_.end()) {
    return 0;
  }
  auto st = it->second;
  if (f->hd.type == NGHTTP2_HEADERS && !st->started && (f->hd.flags & NGHTTP2_FLAG_END_HEADERS)) {
    if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      st->inEOF = true;
    }
    c->StartHandler(st);
  } else if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    st->inEOF = true;
    st->inWake.Notify();
  }
  return 0;
}

int H2Conn::OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                   void* u) {
  auto* c = static_cast<H2Conn*>(u);
  H2Stream* st = c->Find(id);
  if (st == nullptr) {
    return 0;
  }
  if (st->in.empty() && st->inToN < st->inTo.size()) {
    // A reader waits: its buffer takes what fits, and only the rest is kept.
    size_t n = std::min(len, st->inTo.size() - st->inToN);
    std::memcpy(st->inTo.data() + st->inToN, data, n);
    st->inToN += n;
    data += n;
    len -= n;
  }
  st->in.append(reinterpret_cast<const char*>(data), len);
  st->inWake.Notify();
  return 0;
}

int H2Conn::OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* u) {
  auto* c = static_cast<H2Conn*>(u);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) {
    return 0;
  }
  auto st = it->second;
  st->closed = true;
  st->DropBuffered();
  if (st->writeTimer) {
    st->writeTimer->cancel();
  }
  if (st->cancel) {
    st->cancel();
  }
  st->inWake.Notify();
  st->outWake.Notify();
  if (!st->started || st->outEOF) {
    c->streams_.erase(it);
  }
  c->ArmIdle();
  return 0;
}

void H2Conn::StartHandler(std::shared_ptr<H2Stream> st) {
  st->started = true;
  Head& h = CurrentHead();
  if (h.stream != st->id) {
    h.Begin(st->id);  // (never: the head that ends is the one that began last)
  }
  Request& r = st->req;
  r.RemoteAddr = env_.remoteAddr;
  r.TLS = env_.tls;
  if (!h.cookies.empty()) {
    h.AddField("cookie", h.cookies, KnownHeader::kCookie);
  }
  // The fields go into the request's map with one copy of the block, each a view into it.
  r.Header.KeepFields(h.block, h.fields);
  const std::string_view method = h.Of(h.method);
  const std::string_view path = h.Of(h.path);
  const std::string_view authority = h.Of(h.authority);
  const std::string_view hostHeader = h.Of(h.host);
  RequestLine& line = r.MutableLine();
  line.Method.assign(method);
  line.Proto.assign("HTTP/2.0");
  line.ProtoMajor = 2;
  line.ProtoMinor = 0;
  line.RequestURI.assign(path);
  line.Host.assign(!authority.empty() ? authority : hostHeader);
  r.ContentLength = st->inEOF ? 0 : -1;
  if (std::string_view cl = r.Header.Get(KnownHeader::kContentLength); !cl.empty()) {
    int64_t n = 0;
    std::from_chars(cl.data(), cl.data() + cl.size(), n);
    r.ContentLength = n;
  }
  bool bad = st->badHeaders;
  int badStatus = st->badHeaders ? 431 : 400;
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
  if (!bad && !h1::ValidHostHeader(r.Host())) {
    bad = true;
  }
  auto [ctx, cancel] = base::WithCancel(env_.ctx);
  st->cancel = std::move(cancel);  // (a copy would clone the function's state on the heap)
  r.SetContext(std::move(ctx));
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
    st->writeTimer = std::make_unique<asio::steady_timer>(ex_, env_.writeTimeout);
    std::weak_ptr<H2Stream> weak = st;
    st->writeTimer->async_wait([weak](const boost::system::error_code& ec) {
      auto s = weak.lock();
      if (ec || !s || s->closed) {
        return;
      }
      AbortStream(*s);
      if (s->cancel) {
        s->cancel();
      }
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
  if (st->closed) {
    streams_.erase(st->id);
    ArmIdle();
  }
  if (st->cancel && st->closed) {
    st->cancel();
  }
}

void H2Conn::ArmIdle() {
  if (env_.idleTimeout.count() <= 0 || !streams_.empty() || dead_) {
    return;
  }
  guarding_ = false;
  TimerAfter(env_.idleTimeout);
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
  if (!c->guarding_) {
    if (c->streams_.empty()) {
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

bool H2Conn::Init() {
  nghttp2_session_callbacks* cb;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnStreamClose);
  nghttp2_session_callbacks_set_send_data_callback(cb, SendData);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_outbound_ack(opt, 1000);
  nghttp2_option_set_max_settings(opt, 32);
  // Closed streams are not kept for the priority tree: an idle connection holds none.
  nghttp2_option_set_no_closed_streams(opt, 1);
  // The table of answers' fields stays small, however large a table the client allows: an
  // idle connection keeps little of what it sent, and repeated fields are still indexed.
  nghttp2_option_set_max_deflate_dynamic_table_size(opt, kAnswerTableSize);
  int rv = nghttp2_session_server_new3(&sess_, cb, this, opt, mem_.Mem());
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) {
    return false;
  }
  const HTTP2Options& o = *env_.options;
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, o.MaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, o.InitialWindowSize},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, o.MaxFrameSize},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, o.MaxHeaderListSize},
  };
  nghttp2_submit_settings(sess_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  nghttp2_session_set_local_window_size(
      sess_, NGHTTP2_FLAG_NONE, 0,
      static_cast<int32_t>(std::min<uint64_t>(uint64_t(o.InitialWindowSize) * 16, (1u << 30))));
  return true;
}

ssize_t H2Conn::Feed(const char* data, size_t n) {
  ssize_t rv = nghttp2_session_mem_recv(sess_, reinterpret_cast<const uint8_t*>(data), n);
  if (Head& w = WorkerHead(); w.stream != 0) {
    ownHead_ = std::make_unique<Head>(std::move(w));  // the rest comes with a later read
    w = Head();
  }
  return rv;
}

bool H2Conn::Receive(const char* data, size_t n) {
  ssize_t rv = Feed(data, n);
  if (rv < 0) {
    // A protocol error or a flood: nghttp2 has queued GOAWAY; send it and stop.
    if (rv == NGHTTP2_ERR_FLOODED || rv == NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
      dead_ = rv == NGHTTP2_ERR_BAD_CLIENT_MAGIC;
    }
    goingAway_ = true;
    Kick();
    return false;
  }
  Kick();
  return true;
}

void H2Conn::StartReading(std::string preread) {
  asio::post(ex_, [self = shared_from_this(), preread = std::move(preread)]() mutable {
    if (!preread.empty()) {
      if (self->Feed(preread.data(), preread.size()) < 0) {
        self->dead_ = true;
      }
      self->Kick();
      std::string().swap(preread);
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
  }
  ReaderEnded();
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
  size_t from = 0;
  for (const BodySpan& b : bodies_) {
    pieces_.push_back(std::string_view(out_).substr(from, b.at - from));
    pieces_.push_back(b.bytes);
    from = b.at;
  }
  pieces_.push_back(std::string_view(out_).substr(from));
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
  base::Status st = bodies_.empty() ? co_await s_.Write(out_) : co_await s_.WriteV(pieces_);
  WriteEnded(st.has_value());
}

void H2Conn::GuardHeldWrites() {
  const base::Duration limit = env_.writeTimeout.count() > 0 ? env_.writeTimeout : env_.idleTimeout;
  const bool held = std::any_of(streams_.begin(), streams_.end(), [](const auto& e) {
    const H2Stream& s = *e.second;
    return (s.closed || s.aborted) && s.borrowHeld > 0;
  });
  if (dead_ || !held || limit.count() <= 0) {
    return;
  }
  // The timer is free: a stream is open.
  guarding_ = true;
  guardAt_ = writes_;
  TimerAfter(limit);
}

void H2Conn::BodiesWritten() {
  for (const BodySpan& b : bodies_) {
    b.st->Written(b.bytes.size(), b.fromBorrowed);
  }
  bodies_.clear();
  bodyBytes_ = 0;
}

void H2Conn::Written(bool ok) {
  writes_++;
  BodiesWritten();
  out_.clear();
  if (out_.capacity() > kKeptOutput) {
    std::string().swap(out_);  // a burst's buffer is not kept by an idle connection
  }
  if (!ok) {
    dead_ = true;
  }
}

void H2Conn::Start(std::string preread, std::function<void()> ended) {
  ended_ = std::move(ended);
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
  std::string& out = out_;
  while (!dead_) {
    if (nghttp2_session_want_write(sess_)) {
      mem_.Touch();
      // The frames of a round of answers take a few KiB: grown once, not by doubling from
      // nothing after each idle spell.
      if (out.capacity() < kKeptOutput) {
        out.reserve(kKeptOutput);
      }
    }
    while (nghttp2_session_want_write(sess_) && out.size() + bodyBytes_ < (64 << 10)) {
      const uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(sess_, &data);
      if (n < 0) {
        dead_ = true;
        break;
      }
      if (n == 0) {
        break;
      }
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (!out.empty()) {
      Wrote r = WriteOutput();
      if (r != Wrote::kPending) {
        Written(r == Wrote::kAll);
      } else if (writing_) {
        flushing_ = false;
        return;  // WriteEnded goes on
      }
      continue;  // (a write that waited may have ended within WriteOutput, told WriteEnded)
    }
    if (!nghttp2_session_want_read(sess_) && !nghttp2_session_want_write(sess_)) {
      break;
    }
    if (readerDone_ && !nghttp2_session_want_write(sess_)) {
      break;
    }
    if (streams_.empty() && !nghttp2_session_want_write(sess_)) {
      // Idle: no frame buffer and no output buffer until the next frame.
      mem_.ReleaseIdle();
      std::string().swap(out);
      std::vector<BodySpan>().swap(bodies_);
      std::vector<std::string_view>().swap(pieces_);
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
  if (deadline_) {
    deadline_->Cancel();
  } else if (timer_) {
    timer_->cancel();
  }
  s_.Close();  // ends the reader
  for (auto& [id, st] : streams_) {
    st->closed = true;
    st->DropBuffered();
    if (st->cancel) {
      st->cancel();
    }
    st->inWake.Notify();
    st->outWake.Notify();
  }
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
  if (!conn->Init()) {
    co_return base::Error("http2: cannot create session");
  }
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
  if (!conn->Init()) {
    track(nullptr, false);
    return;
  }
  H2Session* session = conn.get();
  track(session, true);
  conn->Start(std::move(preread), [session, track = std::move(track)] { track(session, false); });
}

}  // namespace http::internal
