#include "korvane/middlewares/accesslog/logger.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <optional>
#include <shared_mutex>
#include <span>
#include <thread>

#include "korvane/log/log.h"
#include "korvane/safe/routine.h"
#include "platform/base/encoding.h"
#include "platform/base/fmt.h"
#include "platform/base/net.h"
#include "platform/http/core/status.h"
#include "platform/http/core/wake.h"
#include "platform/logging/formatter.h"
#include "platform/logging/logger.h"

namespace korvane::middlewares::accesslog {

namespace {

constexpr int kFileFlags = O_RDWR | O_APPEND | O_CREAT;
constexpr int kFileMode = 0664;

// The core fields in byte order of their names, as JSON lines list them.
constexpr std::array<Field, kFieldCount> kSortedFields = [] {
  std::array<Field, kFieldCount> a{};
  for (size_t i = 0; i < kFieldCount; i++) {
    a[i] = static_cast<Field>(i);
  }
  std::sort(a.begin(), a.end(), [](Field x, Field y) {
    return kFieldNames[static_cast<size_t>(x)] < kFieldNames[static_cast<size_t>(y)];
  });
  return a;
}();

// The alternative of Value that the handler and the record steps store in a field.
constexpr size_t StoredAlternative(Field f) {
  switch (f) {
    case Field::StartUTC:
    case Field::StartLocal:
      return 6;  // base::Time
    case Field::Duration:
    case Field::OriginDuration:
    case Field::Overhead:
      return 5;  // base::Duration
    case Field::GzipRatio:
      return 4;  // double
    case Field::RequestCount:
      return 3;  // uint64_t
    case Field::RequestContentSize:
    case Field::OriginContentSize:
    case Field::OriginStatus:
    case Field::DownstreamStatus:
    case Field::DownstreamContentSize:
    case Field::RetryAttempts:
      return 2;  // int64_t
    case Field::BackendURL:
    case Field::BackendAddr:
    case Field::RequestAddr:
    case Field::RequestHost:
    case Field::RequestPort:
    case Field::RequestMethod:
    case Field::RequestPath:
    case Field::RequestProtocol:
    case Field::RequestLine:
      return 7;  // LineRef
    default:
      return 1;  // std::string
  }
}

// `,"Name":` of every core field, padded to a size that is copied whole.
struct CoreKey {
  char text[32];
  size_t size;
};
constexpr std::array<CoreKey, kFieldCount> kCoreKeys = [] {
  std::array<CoreKey, kFieldCount> keys{};
  for (size_t i = 0; i < kFieldCount; i++) {
    std::string_view name = kFieldNames[i];
    CoreKey& k = keys[i];
    k.text[0] = ',';
    k.text[1] = '"';
    std::copy(name.begin(), name.end(), k.text + 2);
    k.text[name.size() + 2] = '"';
    k.text[name.size() + 3] = ':';
    k.size = name.size() + 4;
  }
  return keys;
}();

// os.MkdirAll with mode 0755.
base::Status MkdirAll(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) == 0) {
      continue;
    }
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      continue;
    }
    return base::ErrnoError(err == EEXIST ? ENOTDIR : err, "mkdir " + partial.string());
  }
  return base::Ok();
}

base::Result<std::shared_ptr<logging::Writer>> openAccessLogFile(const std::string& filePath) {
  std::filesystem::path dir = std::filesystem::path(filePath).parent_path();
  if (!dir.empty()) {
    if (auto st = MkdirAll(dir); !st) {
      return base::Errorf("failed to create log path %s: %s", dir.string(), st.error().Message());
    }
  }
  auto f = logging::FileWriter::Open(filePath, kFileFlags, kFileMode);
  if (!f) {
    return base::Errorf("error opening file %s: %s", filePath, f.error().Message());
  }
  return std::shared_ptr<logging::Writer>(*f);
}

// The descriptor of an output file opened for appending when it is a regular file, else -1:
// there the kernel appends each write whole, so writers need not wait for one another.
int AppendFd(const logging::Writer& file) {
  struct stat st {};
  int fd = file.Fd();
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fd : -1;
}

// An integer in decimal, the digits counted first and written from the last.
template <std::integral T>
void AppendDecimal(LineBuffer& out, T v) {
  using U = std::make_unsigned_t<T>;
  char* p = out.Room(24);
  U u = static_cast<U>(v);
  if (v < 0) {
    *p++ = '-';
    u = static_cast<U>(U(0) - u);
  }
  size_t digits = 1;
  for (U rest = u; rest >= 10; rest /= 10) {
    digits++;
  }
  char* end = p + digits;
  do {
    *--end = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  out.Commit(p + digits);
}

[[gnu::always_inline]] inline void AppendJSONString(LineBuffer& out, std::string_view s) {
  out.Commit(base::WriteJSONString(out.Room(base::JSONStringRoom(s.size())), s));
}

// The request lines that one line shows (the request's and the backend's), their texts worked
// out once for all the fields that show them.
class LineCache {
 public:
  LineTexts& For(const LineRef& ref) {
    const http::RequestLine& l = ref.Line();
    for (auto& t : texts_) {
      if (t && &t->Line() == &l) {
        return *t;
      }
    }
    auto& slot = texts_[texts_[0] ? 1 : 0];
    slot.emplace(l);
    return *slot;
  }
  std::string& Scratch() { return scratch_; }

 private:
  std::optional<LineTexts> texts_[2];
  std::string scratch_;
};

// The text a slot of the common line shows for a text value; empty when it is none.
std::string_view TextOf(const Value& v, Field f, LineCache& lines) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    return *s;
  }
  if (const auto* l = std::get_if<LineRef>(&v)) {
    return f == Field::BackendURL ? URLText(l->URL(), lines.Scratch())
                                  : lines.For(*l).Text(f, lines.Scratch());
  }
  return {};
}

// Go's %q of a text; printable ASCII without quotes or backslashes needs no escape.
void AppendQuoted(LineBuffer& out, std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      out.Append(base::Quote(s));
      return;
    }
  }
  out.Push('"');
  out.Append(s);
  out.Push('"');
}

// Go's toLog: a missing or empty field gives the default; text is used, quoted (%q) in the
// quoted slots; numbers print in decimal.
void AppendToLog(LineBuffer& out, const Value* v, Field f, std::string_view def, bool quoted,
                 LineCache& lines) {
  if (v == nullptr) {
    out.Append(def);
    return;
  }
  switch (v->index()) {
    case 1:    // std::string
    case 7: {  // LineRef
      std::string_view text = TextOf(*v, f, lines);
      if (text.empty()) {
        out.Append(def);
      } else if (quoted) {
        AppendQuoted(out, text);
      } else {
        out.Append(text);
      }
      return;
    }
    case 2:
      AppendDecimal(out, std::get<int64_t>(*v));
      return;
    case 3:
      AppendDecimal(out, std::get<uint64_t>(*v));
      return;
    case 4:
      out.Append(base::Sprint(std::get<double>(*v)));
      return;
    case 5:
      AppendDecimal(out, std::get<base::Duration>(*v).count());
      return;
    case 6:
      out.Append(base::FormatTime(std::get<base::Time>(*v)));
      return;
    default:
      out.Append(def);
      return;
  }
}

// The common log's time stamp: 04/Nov/2019:09:19:58 +0000.
void AppendCommonTime(LineBuffer& out, base::Time t, bool utc) {
  thread_local logging::SecondText universal("%d/%b/%Y:%H:%M:%S %z", true);
  thread_local logging::SecondText local("%d/%b/%Y:%H:%M:%S %z", false);
  logging::SecondText& text = utc ? universal : local;
  text.At(static_cast<std::time_t>(base::Unix(t)));
  out.Append(text.Text());
}

// `,"request_` and the other prefixes of header fields, padded to a size that is copied whole.
struct Prefix {
  char text[16];
  size_t size;
};
constexpr Prefix MakePrefix(std::string_view p) {
  Prefix out{};
  std::copy(p.begin(), p.end(), out.text);
  out.size = p.size();
  return out;
}
constexpr Prefix kDownstreamPrefix = MakePrefix(",\"downstream_");
constexpr Prefix kOriginPrefix = MakePrefix(",\"origin_");
constexpr Prefix kRequestPrefix = MakePrefix(",\"request_");

// Byte order of header names, as Go sorts map keys; the first byte mostly decides.
bool KeyLess(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

// The header fields that a line shows of one map, each key once with its first value, sorted
// by key, under `prefix`.
void AppendHeaders(LineBuffer& out, const Prefix& prefix,
                   std::span<const http::Header::Field> fields, const HeaderModes& modes) {
  if (fields.empty()) {
    return;
  }
  // The shown fields by index, sorted with the order of equal keys kept (so the first value
  // stays first); a map of common size sorts on the stack.
  constexpr size_t kOnStack = 32;
  uint32_t stackOrder[kOnStack];
  HeaderMode stackModes[kOnStack];
  std::vector<uint32_t> heapOrder;
  std::vector<HeaderMode> heapModes;
  uint32_t* order = stackOrder;
  HeaderMode* mode = stackModes;
  if (fields.size() > kOnStack) {
    heapOrder.resize(fields.size());
    heapModes.resize(fields.size());
    order = heapOrder.data();
    mode = heapModes.data();
  }
  size_t n = 0;
  for (size_t j = 0; j < fields.size(); j++) {
    HeaderMode m = modes.Of(fields[j].Key);
    if (m == HeaderMode::kDrop) {
      continue;
    }
    size_t i = n++;
    for (; i > 0 && KeyLess(fields[j].Key, fields[order[i - 1]].Key); i--) {
      order[i] = order[i - 1];
      mode[i] = mode[i - 1];
    }
    order[i] = static_cast<uint32_t>(j);
    mode[i] = m;
  }
  for (size_t i = 0; i < n; i++) {
    std::string_view key = fields[order[i]].Key;
    if (i > 0 && key == fields[order[i - 1]].Key) {
      continue;
    }
    std::string_view value = mode[i] == HeaderMode::kRedact ? "REDACTED" : fields[order[i]].Value;
    char* p = out.Room(sizeof prefix.text + base::JSONStringRoom(key.size()) + 2 +
                       base::JSONStringRoom(value.size()));
    std::memcpy(p, prefix.text, sizeof prefix.text);
    p = base::WriteJSONEscaped(p + prefix.size, key);
    *p++ = '"';
    *p++ = ':';
    out.Commit(base::WriteJSONString(p, value));
  }
}

// Copies a literal of known size without a call.
template <size_t N>
[[gnu::always_inline]] inline char* Literal(char* p, const char (&text)[N]) {
  std::memcpy(p, text, N - 1);
  return p + N - 1;
}

void AppendURLObject(LineBuffer& out, const http::URL& u) {
  char* p = out.Room(128 + base::JSONStringRoom(u.Scheme.size() + u.Opaque.size() + u.Host.size() +
                                                u.Path.size() + u.RawPath.size() +
                                                u.RawQuery.size() + u.Fragment.size()));
  p = base::WriteJSONString(Literal(p, "{\"Scheme\":"), u.Scheme);
  p = base::WriteJSONString(Literal(p, ",\"Opaque\":"), u.Opaque);
  p = u.User ? Literal(p, ",\"User\":{}") : Literal(p, ",\"User\":null");
  p = base::WriteJSONString(Literal(p, ",\"Host\":"), u.Host);
  p = base::WriteJSONString(Literal(p, ",\"Path\":"), u.Path);
  p = base::WriteJSONString(Literal(p, ",\"RawPath\":"), u.RawPath);
  p = u.ForceQuery ? Literal(p, ",\"ForceQuery\":true") : Literal(p, ",\"ForceQuery\":false");
  p = base::WriteJSONString(Literal(p, ",\"RawQuery\":"), u.RawQuery);
  p = base::WriteJSONString(Literal(p, ",\"Fragment\":"), u.Fragment);
  *p++ = '}';
  out.Commit(p);
}

// A time as an RFC 3339 text in double quotes: with up to nine fraction digits (`nano`) or
// whole seconds, in UTC or the local zone.
void AppendJSONTime(LineBuffer& out, base::Time t, bool nano, bool utc) {
  char* p = out.Room(logging::kMaxRFC3339Size + 2);
  *p++ = '"';
  p = logging::WriteRFC3339(p, std::chrono::time_point_cast<std::chrono::system_clock::duration>(t),
                            nano, utc);
  *p++ = '"';
  out.Commit(p);
}

void AppendJSONValue(LineBuffer& out, Field f, const Value& v, LineCache& lines) {
  switch (v.index()) {
    case 1:
      AppendJSONString(out, std::get<std::string>(v));
      return;
    case 2:
      AppendDecimal(out, std::get<int64_t>(v));
      return;
    case 3:
      AppendDecimal(out, std::get<uint64_t>(v));
      return;
    case 4: {
      thread_local std::string number;
      number.clear();
      logging::Value(std::get<double>(v)).AppendJSON(number);
      out.Append(number);
      return;
    }
    case 5:
      AppendDecimal(out, std::get<base::Duration>(v).count());
      return;
    case 6:
      AppendJSONTime(out, std::get<base::Time>(v), true, f != Field::StartLocal);
      return;
    case 7: {
      const LineRef& ref = std::get<LineRef>(v);
      if (f == Field::BackendURL) {
        AppendURLObject(out, ref.URL());
      } else {
        AppendJSONString(out, lines.For(ref).Text(f, lines.Scratch()));
      }
      return;
    }
    default:
      out.Append("null");
      return;
  }
}

// One core member of a JSON line. Each field has a place of its own in the code, so that the
// branches on whether it is there and what it holds go the same way line after line.
template <size_t I>
[[gnu::always_inline]] inline void AppendCoreMember(LineBuffer& out, const LineEntry& e,
                                                    LineCache& lines) {
  constexpr Field f = kSortedFields[I];
  const Value* v = e.Core(f);
  if (v == nullptr) {
    return;
  }
  const CoreKey& key = kCoreKeys[static_cast<size_t>(f)];
  char* p = out.Room(sizeof key.text);
  std::memcpy(p, key.text, sizeof key.text);
  out.Commit(p + key.size);
  constexpr size_t kind = StoredAlternative(f);
  if (v->index() != kind) {
    AppendJSONValue(out, f, *v, lines);
  } else if constexpr (kind == 1) {
    AppendJSONString(out, *std::get_if<1>(v));
  } else if constexpr (kind == 2 || kind == 3) {
    AppendDecimal(out, *std::get_if<kind>(v));
  } else if constexpr (kind == 5) {
    AppendDecimal(out, std::get_if<5>(v)->count());
  } else if constexpr (kind == 6) {
    AppendJSONTime(out, *std::get_if<6>(v), true, f != Field::StartLocal);
  } else if constexpr (kind == 7 && f != Field::BackendURL) {
    AppendJSONString(out, lines.For(*std::get_if<7>(v)).Text(f, lines.Scratch()));
  } else {
    AppendJSONValue(out, f, *v, lines);
  }
}

template <size_t... I>
void AppendCoreMembers(LineBuffer& out, const LineEntry& e, LineCache& lines,
                       std::index_sequence<I...>) {
  (AppendCoreMember<I>(out, e, lines), ...);
}

}  // namespace

struct LogHandler::Params {
  std::shared_ptr<LogData> data;
  std::shared_ptr<captureRequestReader> crr;  // none when the request had no body
  int status = 0;
  int64_t size = 0;
};

// The bounded queue of lines for the writer routine. Requests hand their lines over without a
// lock: each push links a node at the tail with one atomic exchange, so the lines keep the order
// in which requests finished, and the writer takes the list from the head. The writer is woken
// only when it sleeps: while lines come it naps briefly between batches, so requests make no
// system call to hand a line over and the lines of a nap go out in one write. A request that
// finds the queue full waits for room without holding its worker: its coroutine parks on a
// wake of its own, and the writer moves the waiting line into the queue (oldest waiter first,
// as a full channel does) before it notifies the wake on the waiter's executor.
class LogHandler::Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(static_cast<int64_t>(capacity)) {}
  ~Queue() {
    std::vector<Params> rest;
    Drain(rest, std::numeric_limits<size_t>::max());
    if (head_ != &stub_) {
      delete head_;
    }
  }

  // False when the queue is closed: the line is dropped.
  http::Task<bool> Push(Params p) {
    if (closed_.load(std::memory_order_acquire)) {
      co_return false;
    }
    // The room is taken before closing is checked again: the writer only ends once no room is
    // taken after it saw the queue closed, so a line accepted here is written.
    if (waiting_.load(std::memory_order_acquire) == 0 && Reserve()) {
      if (closed_.load(std::memory_order_seq_cst)) {
        size_.fetch_sub(1, std::memory_order_seq_cst);
        co_return false;
      }
      Link(std::move(p));
      if (WriterWanted()) {
        std::lock_guard lock(mu_);
        cv_.notify_one();
      }
      co_return true;
    }
    auto executor = co_await boost::asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>();
    {
      std::lock_guard lock(mu_);
      if (closed_.load(std::memory_order_relaxed)) {
        co_return false;
      }
      if (waiters_.empty() && Reserve()) {
        Link(std::move(p));
        cv_.notify_one();
        co_return true;
      }
      waiter->executor = executor;
      waiter->item = std::move(p);
      waiters_.push_back(waiter);
      waiting_.fetch_add(1, std::memory_order_release);
      cv_.notify_one();
    }
    co_await waiter->wake.Wait();
    std::lock_guard lock(mu_);
    co_return waiter->accepted;
  }

  // Moves the next lines, in order and at most `max`, into `out`, waiting for some; false once
  // the queue is closed and empty.
  bool Pop(std::vector<Params>& out, size_t max) {
    while (true) {
      Drain(out, max);
      if (waiting_.load(std::memory_order_acquire) > 0) {
        AdmitWaiters();
      }
      if (!out.empty()) {
        return true;
      }
      std::unique_lock lock(mu_);
      if (closed_.load(std::memory_order_seq_cst)) {
        if (size_.load(std::memory_order_seq_cst) == 0 && waiters_.empty()) {
          return false;
        }
        if (!Ready()) {
          // A request took room before it saw the queue closed: its line is about to come.
          lock.unlock();
          std::this_thread::yield();
          continue;
        }
      }
      // A nap first, unannounced: lines that come meanwhile go out together after it.
      if (!cv_.wait_for(lock, kNap, [&] { return Ready() || Stop(); })) {
        sleeping_.store(true, std::memory_order_seq_cst);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        cv_.wait(lock, [&] { return Ready() || Stop(); });
        sleeping_.store(false, std::memory_order_relaxed);
      }
    }
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_.store(true, std::memory_order_seq_cst);
    for (auto& w : waiters_) {
      Wake(std::move(w));
    }
    waiters_.clear();
    waiting_.store(0, std::memory_order_release);
    cv_.notify_all();
  }

 private:
  static constexpr std::chrono::milliseconds kNap{1};

  struct Node {
    std::atomic<Node*> next{nullptr};
    Params item;
  };
  struct Waiter {
    http::Wake wake;
    boost::asio::any_io_executor executor;  // the parked coroutine's
    Params item;
    bool accepted = false;  // guarded by mu_
  };

  // Room for one more line, taken.
  bool Reserve() {
    if (size_.fetch_add(1, std::memory_order_seq_cst) < capacity_) {
      return true;
    }
    size_.fetch_sub(1, std::memory_order_seq_cst);
    return false;
  }

  // Links a line whose room is reserved.
  void Link(Params p) {
    auto* node = new Node{{}, std::move(p)};
    Node* prev = tail_.exchange(node, std::memory_order_seq_cst);
    prev->next.store(node, std::memory_order_release);
  }

  // Whether a line just linked must wake the writer: it sleeps, or the queue is full.
  bool WriterWanted() const {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return sleeping_.load(std::memory_order_seq_cst) ||
           size_.load(std::memory_order_relaxed) >= capacity_;
  }

  // Whether a line is linked (only the writer asks).
  bool Ready() const { return head_->next.load(std::memory_order_acquire) != nullptr; }
  bool Stop() const {
    return closed_.load(std::memory_order_relaxed) || waiting_.load(std::memory_order_relaxed) > 0;
  }

  // The writer's side of the list: takes linked lines from the head.
  void Drain(std::vector<Params>& out, size_t max) {
    while (out.size() < max) {
      Node* next = head_->next.load(std::memory_order_acquire);
      if (next == nullptr) {
        return;
      }
      out.push_back(std::move(next->item));
      if (head_ != &stub_) {
        delete head_;
      }
      head_ = next;
      size_.fetch_sub(1, std::memory_order_acq_rel);
    }
  }

  // Moves parked lines into the room there is now, oldest first, and wakes their requests.
  void AdmitWaiters() {
    std::lock_guard lock(mu_);
    while (!waiters_.empty() && Reserve()) {
      std::shared_ptr<Waiter> w = std::move(waiters_.front());
      waiters_.pop_front();
      waiting_.fetch_sub(1, std::memory_order_release);
      Link(std::move(w->item));
      w->accepted = true;
      Wake(std::move(w));
    }
  }

  // A wake is only touched on its waiter's executor; a notice that comes before the coroutine
  // parks is kept for it.
  static void Wake(std::shared_ptr<Waiter> w) {
    auto executor = w->executor;
    boost::asio::post(executor, [w = std::move(w)] { w->wake.Notify(); });
  }

  const int64_t capacity_;
  Node stub_;
  Node* head_ = &stub_;  // the writer's
  alignas(64) std::atomic<Node*> tail_{&stub_};
  alignas(64) std::atomic<int64_t> size_{0};  // lines linked or with room reserved
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> closed_{false};
  std::atomic<size_t> waiting_{0};  // waiters_.size(), readable without the lock
  std::mutex mu_;                   // guards waiters_ and the writer's sleep
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

HeaderModes::HeaderModes(const types::AccessLogFields* fields) {
  if (fields == nullptr || !fields->Headers) {
    return;
  }
  auto parse = [](std::string_view mode) -> std::optional<HeaderMode> {
    if (mode == "keep") {
      return HeaderMode::kKeep;
    }
    if (mode == "drop") {
      return HeaderMode::kDrop;
    }
    if (mode == "redact") {
      return HeaderMode::kRedact;
    }
    return std::nullopt;
  };
  default_ = parse(fields->Headers->DefaultMode).value_or(HeaderMode::kKeep);
  for (const auto& [name, mode] : fields->Headers->Names) {
    if (auto m = parse(mode)) {
      named_.emplace(name, *m);
      namedShown_ = namedShown_ || *m != HeaderMode::kDrop;
    }
  }
}

HeaderMode HeaderModes::Of(std::string_view header) const {
  if (!named_.empty()) {
    if (auto it = named_.find(header); it != named_.end()) {
      return it->second;
    }
  }
  if (default_ != HeaderMode::kKeep) {
    return default_;
  }
  // Credentials and session cookies are not written in clear unless asked for by name.
  std::string_view credential;
  switch (header.size()) {
    case 6:
      credential = "Cookie";
      break;
    case 10:
      credential = "Set-Cookie";
      break;
    case 13:
      credential = "Authorization";
      break;
    case 19:
      credential = "Proxy-Authorization";
      break;
    default:
      return HeaderMode::kKeep;
  }
  bool same = (header[0] | 0x20) == (credential[0] | 0x20) && http::EqualFold(header, credential);
  return same ? HeaderMode::kRedact : HeaderMode::kKeep;
}

char* LineBuffer::Grow(size_t n) {
  size_t size = static_cast<size_t>(end_ - begin_);
  size_t cap = std::max<size_t>(2 * static_cast<size_t>(cap_ - begin_), size + n);
  auto bigger = std::make_unique<char[]>(cap);
  if (size > 0) {
    std::memcpy(bigger.get(), begin_, size);
  }
  storage_ = std::move(bigger);
  begin_ = storage_.get();
  end_ = begin_ + size;
  cap_ = begin_ + cap;
  return end_;
}

void CommonLogFormatter::Format(const LineEntry& e, LineBuffer& out) const {
  LineCache lines;
  auto slot = [&](Field f, std::string_view def, bool quoted) {
    AppendToLog(out, e.Core(f), f, def, quoted, lines);
  };
  auto header = [&](const std::string& shown) {
    if (shown.empty()) {
      out.Append("\"-\"");
    } else {
      AppendQuoted(out, shown);
    }
  };
  slot(Field::ClientHost, "-", false);
  out.Append(" - ");
  slot(Field::ClientUsername, "-", false);
  out.Append(" [");
  if (const Value* t = e.Core(Field::StartUTC);
      t != nullptr && std::holds_alternative<base::Time>(*t)) {
    AppendCommonTime(out, std::get<base::Time>(*t), true);
  } else if (const Value* l = e.Core(Field::StartLocal);
             l != nullptr && std::holds_alternative<base::Time>(*l)) {
    AppendCommonTime(out, std::get<base::Time>(*l), false);
  } else {
    out.Push('-');
  }
  out.Append("] \"");
  slot(Field::RequestMethod, "-", false);
  out.Push(' ');
  slot(Field::RequestPath, "-", false);
  out.Push(' ');
  slot(Field::RequestProtocol, "-", false);
  out.Append("\" ");
  slot(Field::OriginStatus, "-", true);
  out.Push(' ');
  slot(Field::OriginContentSize, "-", true);
  out.Push(' ');
  header(e.Data().Referer);
  out.Push(' ');
  header(e.Data().UserAgent);
  out.Push(' ');
  slot(Field::RequestCount, "-", true);
  out.Push(' ');
  slot(Field::FrontendName, "-", true);
  out.Push(' ');
  slot(Field::BackendURL, "-", true);
  out.Push(' ');
  int64_t ms = 0;
  if (const Value* d = e.Core(Field::Duration); d != nullptr) {
    if (const auto* dur = std::get_if<base::Duration>(d)) {
      ms = dur->count() / 1000000;
    }
  }
  AppendDecimal(out, ms);
  out.Append("ms\n");
}

void JSONLogFormatter::Format(const LineEntry& e, LineBuffer& out) const {
  // Every member goes out after a comma; the first member's comma becomes the brace. Core
  // names start with a capital letter, so they come before every lower-case key; the header
  // prefixes and the logger's own keys then fall in this order.
  const size_t open = out.View().size();
  LineCache lines;
  AppendCoreMembers(out, e, lines, std::make_index_sequence<kFieldCount>());
  const HeaderModes& modes = e.Modes();
  AppendHeaders(out, kDownstreamPrefix, e.Data().DownstreamResponse.Fields(), modes);
  out.Append(",\"level\":\"info\",\"msg\":\"\"");
  AppendHeaders(out, kOriginPrefix, e.Data().OriginResponse.Fields(), modes);
  AppendHeaders(out, kRequestPrefix, e.Data().Request.Fields(), modes);
  out.Append(",\"time\":");
  AppendJSONTime(out, e.Time(), false, false);
  out.Append("}\n");
  out.Begin()[open] = '{';
}

// The string forms format into a buffer of the thread's own first.
template <class Formatter>
base::Status FormatToString(const Formatter& formatter, const LineEntry& e, std::string& out) {
  thread_local LineBuffer line;
  line.Clear();
  formatter.Format(e, line);
  out += line.View();
  return base::Ok();
}

base::Status CommonLogFormatter::Format(const LineEntry& e, std::string& out) const {
  return FormatToString(*this, e, out);
}

base::Status JSONLogFormatter::Format(const LineEntry& e, std::string& out) const {
  return FormatToString(*this, e, out);
}

base::Result<std::shared_ptr<LogHandler>> NewLogHandler(const types::AccessLog& config,
                                                        std::shared_ptr<base::Clock> clock) {
  std::shared_ptr<logging::Writer> file = logging::Stdout();
  if (!config.FilePath.empty()) {
    auto f = openAccessLogFile(config.FilePath);
    if (!f) {
      return base::Errorf("error opening access log file: %s", f.error().Message());
    }
    file = *f;
  }
  if (config.Format != "json" && config.Format != "common") {
    (void)file->Close();
    return base::Errorf("unsupported access log format: %s", config.Format);
  }
  std::shared_ptr<LogHandler> h(new LogHandler());
  h->config = config;
  h->clock_ = std::move(clock);
  h->json_ = config.Format == "json";
  h->file = std::move(file);
  if (!config.FilePath.empty()) {
    h->appendFd_ = AppendFd(*h->file);
  }
  if (config.Filters) {
    auto ranges = types::NewHTTPCodeRanges(config.Filters->StatusCodes);
    if (ranges) {
      h->httpCodeRanges = *ranges;
    } else {
      log::Errorf("Failed to create new HTTP code ranges: %s", ranges.error().Message());
    }
  }

  const types::AccessLogFields* fields = config.Fields ? &*config.Fields : nullptr;
  for (size_t i = 0; i < kFieldCount; i++) {
    h->keepFields_[i] = types::Keep(fields, FieldName(static_cast<Field>(i)));
  }
  h->headerModes_ = HeaderModes(fields);
  // A map that no line can show is not kept: the common format shows two request headers,
  // copied when the request comes in, and no response header.
  h->keepRequestHeaders_ = h->keepResponseHeaders_ = h->json_ && h->headerModes_.ShowAny();

  if (config.BufferingSize > 0) {
    h->logHandlerChan =
        std::make_unique<LogHandler::Queue>(static_cast<size_t>(config.BufferingSize));
    h->wg.Add(1);
    LogHandler* self = h.get();
    safe::Go([self] {
      struct Done {
        base::WaitGroup& wg;
        ~Done() { wg.Done(); }
      } done{self->wg};
      // The lines waiting together go out in one write, each one whole.
      std::vector<LogHandler::Params> batch;
      LineBuffer lines;
      while (self->logHandlerChan->Pop(batch, 128)) {
        lines.Clear();
        for (LogHandler::Params& p : batch) {
          self->logTheRoundTrip(p, lines);
        }
        batch.clear();
        self->Write(lines.View());
      }
    });
  }
  return h;
}

LogHandler::~LogHandler() {
  if (logHandlerChan != nullptr) {
    logHandlerChan->Close();
    wg.Wait();
  }
}

bool LogHandler::keepAccessLog(int statusCode, int64_t retries, base::Duration total) const {
  if (!config.Filters) {
    return true;
  }
  const types::AccessLogFilters& f = *config.Filters;
  base::Duration min = f.MinDuration.Std();
  if (httpCodeRanges.empty() && !f.RetryAttempts && min.count() == 0) {
    return true;
  }
  if (httpCodeRanges.Contains(statusCode)) {
    return true;
  }
  if (f.RetryAttempts && retries > 0) {
    return true;
  }
  return min.count() > 0 && total > min;
}

namespace {

// The common line's Referer and User-Agent: the first value of each, as the header modes show
// it, found in one pass over the fields.
void CopyCommonHeaders(const http::Header& h, const HeaderModes& modes, LogData& data) {
  bool referer = false;
  bool userAgent = false;
  for (const auto& f : h.Fields()) {
    std::string* shown = nullptr;
    if (!referer && f.Key.size() == 7 && http::EqualFold(f.Key, "Referer")) {
      referer = true;
      shown = &data.Referer;
    } else if (!userAgent && f.Key.size() == 10 && http::EqualFold(f.Key, "User-Agent")) {
      userAgent = true;
      shown = &data.UserAgent;
    } else {
      continue;
    }
    HeaderMode mode = modes.Of(f.Key);
    if (mode == HeaderMode::kRedact && !f.Value.empty()) {
      *shown = "REDACTED";
    } else if (mode == HeaderMode::kKeep) {
      shown->assign(f.Value);
    }
    if (referer && userAgent) {
      return;
    }
  }
}

}  // namespace

http::Task<void> LogHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r,
                                       http::Handler& next) {
  base::Time now = clock_->Now();
  auto data = std::make_shared<LogData>();
  data->KeepOriginHeaders = keepResponseHeaders_;
  CoreLogData& core = data->Core;
  core.Set(Field::StartUTC, now);
  core.Set(Field::StartLocal, now);
  if (keepRequestHeaders_) {
    data->Request = r.Header;
  } else if (!json_) {
    CopyCommonHeaders(r.Header, headerModes_, *data);
  }
  core.Set(Field::RequestCount, RequestCount.fetch_add(1, std::memory_order_relaxed) + 1);
  core.SetRequestLine(r.SaveLine(), !r.Host().empty());
  core.SetText(Field::ClientAddr, r.RemoteAddr);
  if (std::string_view xff = r.Header.Get(http::KnownHeader::kXForwardedFor); !xff.empty()) {
    core.SetText(Field::ClientHost, xff);
    auto hp = base::net::TrySplitHostPort(r.RemoteAddr);
    core.SetText(Field::ClientPort, hp ? hp->second : std::string_view("-"));
  } else if (auto hp = base::net::TrySplitHostPort(r.RemoteAddr)) {
    core.SetText(Field::ClientHost, hp->first);
    core.SetText(Field::ClientPort, hp->second);
  } else {
    core.SetText(Field::ClientHost, r.RemoteAddr);
    core.SetText(Field::ClientPort, "-");
  }

  // The rest of the chain sees the record in the context and the counting body; the request is
  // changed in place and put back afterwards instead of being copied.
  Params p;
  struct Restore {
    http::Request& r;
    base::Context context;
    http::BodyPtr body;
    ~Restore() {
      r.SetContext(std::move(context));
      r.Body = std::move(body);
    }
  } restore{r, r.Context(), r.Body};
  r.SetContext(WithLogDataTable(restore.context, data));
  if (r.Body != nullptr && r.Body != http::NoBody()) {
    p.crr = std::make_shared<captureRequestReader>(r.Body);
    r.Body = p.crr;
  }
  captureResponseWriter crw(w);
  co_await next.ServeHTTP(crw, r);

  const std::string* user = core.GetIf<std::string>(Field::ClientUsername);
  if (user == nullptr || user->empty()) {
    core.SetText(Field::ClientUsername, "-");
  }
  if (keepResponseHeaders_) {
    data->DownstreamResponse = crw.Header();
  }
  p.data = std::move(data);
  p.status = crw.Status();
  p.size = crw.Size();
  if (logHandlerChan != nullptr) {
    http::Task<bool> push = logHandlerChan->Push(std::move(p));
    co_await std::move(push);
  } else {
    thread_local LineBuffer line;
    line.Clear();
    logTheRoundTrip(p, line);
    Write(line.View());
  }
}

void LogHandler::logTheRoundTrip(Params& p, LineBuffer& out) {
  CoreLogData& core = p.data->Core;
  int64_t retries = 0;
  if (const int64_t* r = core.GetIf<int64_t>(Field::RetryAttempts)) {
    retries = *r;
  }
  core.Set(Field::RetryAttempts, retries);
  if (p.crr != nullptr) {
    core.Set(Field::RequestContentSize, p.crr->count());
  }
  core.Set(Field::DownstreamStatus, int64_t(p.status));
  base::Time now = clock_->Now();
  base::Duration total{0};
  if (const base::Time* start = core.GetIf<base::Time>(Field::StartUTC)) {
    total = now - *start;
  }
  core.Set(Field::Duration, total);
  if (!keepAccessLog(p.status, retries, total)) {
    return;
  }
  core.Set(Field::DownstreamStatusLine, StatusLine(p.status));
  core.Set(Field::DownstreamContentSize, p.size);
  if (const int64_t* origin = core.GetIf<int64_t>(Field::OriginContentSize);
      origin != nullptr && *origin != p.size && p.size != 0) {
    core.Set(Field::GzipRatio, static_cast<double>(*origin) / static_cast<double>(p.size));
  }
  const base::Duration* originDuration = core.GetIf<base::Duration>(Field::OriginDuration);
  core.Set(Field::Overhead, originDuration != nullptr ? total - *originDuration : total);

  LineEntry entry(*p.data, keepFields_, headerModes_, now);
  if (json_) {
    JSONLogFormatter().Format(entry, out);
  } else {
    CommonLogFormatter().Format(entry, out);
  }
}

void LogHandler::Write(std::string_view lines) {
  if (lines.empty()) {
    return;
  }
  base::Status st = base::Ok();
  if (std::shared_lock shared(mu); closed_) {
    return;
  } else if (appendFd_ >= 0) {
    st = logging::AppendAll(appendFd_, lines);
  } else {
    std::lock_guard alone(writeMu_);
    st = file->Write(lines);
  }
  if (!st) {
    std::fprintf(stderr, "Failed to write to log, %s\n", st.error().Message().c_str());
  }
}

base::Status LogHandler::Close() {
  if (logHandlerChan != nullptr) {
    logHandlerChan->Close();
    wg.Wait();
  }
  std::lock_guard lock(mu);
  if (closed_) {
    return base::Ok();
  }
  closed_ = true;
  return file->Close();
}

base::Status LogHandler::Rotate() {
  if (config.FilePath.empty()) {
    return base::Ok();
  }
  {
    std::lock_guard lock(mu);
    if (closed_) {
      return base::Ok();
    }
  }
  auto f = logging::FileWriter::Open(config.FilePath, kFileFlags, kFileMode);
  if (!f) {
    return f.error();
  }
  std::shared_ptr<logging::Writer> old;
  {
    std::lock_guard lock(mu);
    if (closed_) {
      (void)(*f)->Close();
      return base::Ok();
    }
    old = std::exchange(file, *f);
    appendFd_ = AppendFd(*file);
  }
  (void)old->Close();
  return base::Ok();
}

}  // namespace korvane::middlewares::accesslog
