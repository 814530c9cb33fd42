#include "korvane/middlewares/accesslog/logger.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>

#include "korvane/log/log.h"
#include "korvane/safe/routine.h"
#include "platform/base/encoding.h"
#include "platform/base/fmt.h"
#include "platform/base/net.h"
#include "platform/http/status.h"
#include "platform/logging/formatter.h"
#include "platform/logging/logger.h"

namespace korvane::middlewares::accesslog {

namespace {

constexpr int kFileFlags = O_RDWR | O_APPEND | O_CREAT;
constexpr int kFileMode = 0664;

// The core fields in byte order of their names, as JSON lines list them.
const std::array<Field, kFieldCount>& SortedFields() {
  static const std::array<Field, kFieldCount> sorted = [] {
    std::array<Field, kFieldCount> a;
    for (size_t i = 0; i < kFieldCount; i++) {
      a[i] = static_cast<Field>(i);
    }
    std::sort(a.begin(), a.end(), [](Field x, Field y) { return FieldName(x) < FieldName(y); });
    return a;
  }();
  return sorted;
}

// `,"Name":` of every core field.
const std::array<std::string, kFieldCount>& CoreKeys() {
  static const std::array<std::string, kFieldCount> keys = [] {
    std::array<std::string, kFieldCount> k;
    for (size_t i = 0; i < kFieldCount; i++) {
      k[i] = ",\"" + std::string(FieldName(static_cast<Field>(i))) + "\":";
    }
    return k;
  }();
  return keys;
}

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

bool IsText(const Value& v) {
  return std::holds_alternative<std::string>(v) || std::holds_alternative<LineRef>(v);
}

// Go's %q of a text; printable ASCII without quotes or backslashes needs no escape.
void AppendQuoted(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      out += base::Quote(s);
      return;
    }
  }
  out.push_back('"');
  out += s;
  out.push_back('"');
}

// Go's toLog: a missing or empty field gives the default; text is used, quoted (%q) in the
// quoted slots; numbers print in decimal.
void AppendToLog(std::string& out, const Value* v, Field f, std::string_view def, bool quoted) {
  if (v == nullptr || std::holds_alternative<std::monostate>(*v)) {
    out += def;
    return;
  }
  if (IsText(*v)) {
    thread_local std::string text;
    text.clear();
    AppendFieldText(text, f, *v);
    if (text.empty()) {
      out += def;
    } else if (quoted) {
      AppendQuoted(out, text);
    } else {
      out += text;
    }
    return;
  }
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          out += base::Sprint(x);
        } else if constexpr (std::is_same_v<T, base::Duration>) {
          out += std::to_string(x.count());
        } else if constexpr (std::is_same_v<T, base::Time>) {
          out += base::FormatTime(x);
        }
      },
      *v);
}

// The common log's time stamp: 04/Nov/2019:09:19:58 +0000.
void AppendCommonTime(std::string& out, base::Time t, bool utc) {
  std::time_t sec = static_cast<std::time_t>(base::Unix(t));
  std::tm tm{};
  if (utc) {
    gmtime_r(&sec, &tm);
  } else {
    localtime_r(&sec, &tm);
  }
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%d/%b/%Y:%H:%M:%S %z", &tm);
  out.append(buf, n);
}

// The first value of each distinct key with its mode, sorted by key.
struct HeaderField {
  std::string_view key;
  std::string_view value;
  HeaderMode mode;
};

// Fills `out` (reused from line to line) with the header fields a line shows.
void HeaderFields(const http::Header& h, const LineEntry& e, std::vector<HeaderField>& out) {
  out.clear();
  auto fields = h.Fields();
  for (size_t i = 0; i < fields.size(); i++) {
    bool seen = false;
    for (size_t j = 0; j < i && !seen; j++) {
      seen = fields[j].Key == fields[i].Key;
    }
    if (seen) {
      continue;
    }
    HeaderMode mode = e.Mode(fields[i].Key);
    if (mode != HeaderMode::kDrop) {
      out.push_back({fields[i].Key, fields[i].Value, mode});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const HeaderField& a, const HeaderField& b) { return a.key < b.key; });
}

// Whether a text goes into a JSON string as it is.
bool PlainJSON(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') {
      return false;
    }
  }
  return true;
}

// `"<prefix><key>":` after a comma unless it is the first member.
void AppendJSONKey(std::string& out, bool& first, std::string_view prefix, std::string_view key) {
  out.append(first ? std::string_view("\"") : std::string_view(",\""));
  first = false;
  out.append(prefix);
  if (PlainJSON(key)) {
    out.append(key);
  } else {
    size_t quote = out.size();
    base::AppendJSONString(out, key);
    out.erase(quote, 1);
    out.pop_back();
  }
  out.append(std::string_view("\":"));
}

void AppendHeaders(std::string& out, bool& first, std::string_view prefix, const http::Header& h,
                   const LineEntry& e) {
  thread_local std::vector<HeaderField> fields;
  HeaderFields(h, e, fields);
  for (const HeaderField& f : fields) {
    AppendJSONKey(out, first, prefix, f.key);
    base::AppendJSONString(out, f.mode == HeaderMode::kRedact ? "REDACTED" : f.value);
  }
}

void AppendURLObject(std::string& out, const http::URL& u) {
  auto member = [&](std::string_view name, std::string_view v, bool comma = true) {
    out += '"';
    out += name;
    out += "\":";
    base::AppendJSONString(out, v);
    if (comma) {
      out.push_back(',');
    }
  };
  out.push_back('{');
  member("Scheme", u.Scheme);
  member("Opaque", u.Opaque);
  out += u.User ? "\"User\":{}," : "\"User\":null,";
  member("Host", u.Host);
  member("Path", u.Path);
  member("RawPath", u.RawPath);
  out += u.ForceQuery ? "\"ForceQuery\":true," : "\"ForceQuery\":false,";
  member("RawQuery", u.RawQuery);
  member("Fragment", u.Fragment, false);
  out.push_back('}');
}

void AppendJSONValue(std::string& out, Field f, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          base::AppendJSONString(out, x);
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          logging::Value(x).AppendJSON(out);
        } else if constexpr (std::is_same_v<T, base::Duration>) {
          out += std::to_string(x.count());
        } else if constexpr (std::is_same_v<T, base::Time>) {
          out.push_back('"');
          logging::AppendRFC3339Nano(
              out, std::chrono::time_point_cast<std::chrono::system_clock::duration>(x),
              f != Field::StartLocal);
          out.push_back('"');
        } else if constexpr (std::is_same_v<T, LineRef>) {
          if (f == Field::BackendURL && x.line != nullptr) {
            AppendURLObject(out, x.line->URL);
          } else {
            thread_local std::string text;
            text.clear();
            AppendFieldText(text, f, v);
            base::AppendJSONString(out, text);
          }
        } else {
          out += "null";
        }
      },
      v);
}

}  // namespace

struct LogHandler::Params {
  std::shared_ptr<LogData> data;
  std::shared_ptr<captureRequestReader> crr;  // none when the request had no body
  int status = 0;
  int64_t size = 0;
};

// The bounded queue of lines for the writer routine. A request that finds it full waits for room
// without holding its worker: its coroutine parks on a timer, and the writer moves the waiting
// line into the queue (oldest waiter first, as a full channel does) before it wakes it.
class LogHandler::Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}

  // False when the queue is closed: the line is dropped.
  http::Task<bool> Push(Params p) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>();
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        co_return false;
      }
      if (items_.size() < capacity_) {
        items_.push_back(std::move(p));
        cv_.notify_one();
        co_return true;
      }
      waiter->timer.emplace(executor, boost::asio::steady_timer::time_point::max());
      waiter->item = std::move(p);
      waiters_.push_back(waiter);
    }
    co_await waiter->timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::lock_guard lock(mu_);
    co_return waiter->accepted;
  }

  // Moves the next lines, in order and at most `max`, into `out`; false once the queue is
  // closed and empty.
  bool Pop(std::vector<Params>& out, size_t max) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) {
      return false;
    }
    while (!items_.empty() && out.size() < max) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
      if (!waiters_.empty()) {
        std::shared_ptr<Waiter> w = std::move(waiters_.front());
        waiters_.pop_front();
        items_.push_back(std::move(w->item));
        w->accepted = true;
        Wake(std::move(w));
      }
    }
    return true;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& w : waiters_) {
      Wake(std::move(w));
    }
    waiters_.clear();
    cv_.notify_all();
  }

 private:
  struct Waiter {
    std::optional<boost::asio::steady_timer> timer;
    Params item;
    bool accepted = false;  // guarded by mu_
  };

  // A timer is only touched on its own executor.
  static void Wake(std::shared_ptr<Waiter> w) {
    auto executor = w->timer->get_executor();
    boost::asio::post(executor, [w = std::move(w)] { w->timer->cancel(); });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  size_t capacity_;
  bool closed_ = false;
  std::deque<Params> items_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

const Value* LineEntry::Core(Field f) const {
  if (!keep_[static_cast<size_t>(f)]) {
    return nullptr;
  }
  const Value& v = data_.Core.Get(f);
  return std::holds_alternative<std::monostate>(v) ? nullptr : &v;
}

base::Status CommonLogFormatter::Format(const LineEntry& e, std::string& out) const {
  auto slot = [&](Field f, std::string_view def, bool quoted) {
    AppendToLog(out, e.Core(f), f, def, quoted);
  };
  auto header = [&](std::string_view name) {
    const http::Header& h = e.Data().Request;
    for (const auto& field : h.Fields()) {
      if (http::EqualFold(field.Key, name)) {
        HeaderMode mode = e.Mode(field.Key);
        if (mode == HeaderMode::kDrop || field.Value.empty()) {
          break;
        }
        out += base::Sprintf("%q", mode == HeaderMode::kRedact ? "REDACTED" : field.Value);
        return;
      }
    }
    out += "\"-\"";
  };
  slot(Field::ClientHost, "-", false);
  out += " - ";
  slot(Field::ClientUsername, "-", false);
  out += " [";
  if (const Value* t = e.Core(Field::StartUTC);
      t != nullptr && std::holds_alternative<base::Time>(*t)) {
    AppendCommonTime(out, std::get<base::Time>(*t), true);
  } else if (const Value* l = e.Core(Field::StartLocal);
             l != nullptr && std::holds_alternative<base::Time>(*l)) {
    AppendCommonTime(out, std::get<base::Time>(*l), false);
  } else {
    out += '-';
  }
  out += "] \"";
  slot(Field::RequestMethod, "-", false);
  out += ' ';
  slot(Field::RequestPath, "-", false);
  out += ' ';
  slot(Field::RequestProtocol, "-", false);
  out += "\" ";
  slot(Field::OriginStatus, "-", true);
  out += ' ';
  slot(Field::OriginContentSize, "-", true);
  out += ' ';
  header("Referer");
  out += ' ';
  header("User-Agent");
  out += ' ';
  slot(Field::RequestCount, "-", true);
  out += ' ';
  slot(Field::FrontendName, "-", true);
  out += ' ';
  slot(Field::BackendURL, "-", true);
  out += ' ';
  int64_t ms = 0;
  if (const Value* d = e.Core(Field::Duration); d != nullptr) {
    if (const auto* dur = std::get_if<base::Duration>(d)) {
      ms = dur->count() / 1000000;
    }
  }
  out += std::to_string(ms);
  out += "ms\n";
  return base::Ok();
}

base::Status JSONLogFormatter::Format(const LineEntry& e, std::string& out) const {
  // Core names start with a capital letter, so they come before every lower-case key; the
  // header prefixes and the logger's own keys then fall in this order.
  out.push_back('{');
  bool first = true;
  for (Field f : SortedFields()) {
    if (const Value* v = e.Core(f)) {
      const std::string& key = CoreKeys()[static_cast<size_t>(f)];
      out.append(first ? std::string_view(key).substr(1) : std::string_view(key));
      first = false;
      AppendJSONValue(out, f, *v);
    }
  }
  AppendHeaders(out, first, "downstream_", e.Data().DownstreamResponse, e);
  AppendJSONKey(out, first, "", "level");
  out.append(std::string_view("\"info\""));
  AppendJSONKey(out, first, "", "msg");
  out.append(std::string_view("\"\""));
  AppendHeaders(out, first, "origin_", e.Data().OriginResponse, e);
  AppendHeaders(out, first, "request_", e.Data().Request, e);
  AppendJSONKey(out, first, "", "time");
  out.push_back('"');
  logging::AppendRFC3339(out, std::chrono::system_clock::now());
  out += "\"}\n";
  return base::Ok();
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
  if (fields != nullptr && fields->Headers) {
    const types::FieldHeaders& hd = *fields->Headers;
    h->defaultHeaderMode_ = hd.DefaultMode == "drop"     ? HeaderMode::kDrop
                            : hd.DefaultMode == "redact" ? HeaderMode::kRedact
                                                         : HeaderMode::kKeep;
    h->headerNames_ = !hd.Names.empty();
  }
  // A map that no line can show is not kept: the common format shows two request headers and
  // no response header.
  bool anyHeader = h->defaultHeaderMode_ != HeaderMode::kDrop || h->headerNames_;
  if (h->json_) {
    h->keepRequestHeaders_ = h->keepResponseHeaders_ = anyHeader;
  } else {
    h->keepRequestHeaders_ = h->redactHeaders("Referer") != HeaderMode::kDrop ||
                             h->redactHeaders("User-Agent") != HeaderMode::kDrop;
    h->keepResponseHeaders_ = false;
  }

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
      std::string lines;
      while (self->logHandlerChan->Pop(batch, 64)) {
        lines.clear();
        for (LogHandler::Params& p : batch) {
          self->logTheRoundTrip(p, lines);
        }
        batch.clear();
        self->Write(lines);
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

HeaderMode LogHandler::redactHeaders(std::string_view header) const {
  HeaderMode mode = defaultHeaderMode_;
  bool explicitKeep = false;
  if (headerNames_) {
    const auto& names = config.Fields->Headers->Names;
    if (auto it = names.find(header); it != names.end()) {
      if (it->second == "keep") {
        mode = HeaderMode::kKeep;
        explicitKeep = true;
      } else if (it->second == "drop") {
        mode = HeaderMode::kDrop;
      } else if (it->second == "redact") {
        mode = HeaderMode::kRedact;
      }
    }
  }
  // Credentials and session cookies are not written in clear unless asked for by name.
  if (mode == HeaderMode::kKeep && !explicitKeep &&
      (http::EqualFold(header, "Authorization") || http::EqualFold(header, "Proxy-Authorization") ||
       http::EqualFold(header, "Cookie") || http::EqualFold(header, "Set-Cookie"))) {
    return HeaderMode::kRedact;
  }
  return mode;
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
  }
  core.Set(Field::RequestCount, RequestCount.fetch_add(1, std::memory_order_relaxed) + 1);
  LineRef line{r.SaveLine()};
  if (!r.Host().empty()) {
    core.Set(Field::RequestAddr, line);
    core.Set(Field::RequestHost, line);
    core.Set(Field::RequestPort, line);
  }
  core.Set(Field::RequestMethod, line);
  core.Set(Field::RequestPath, line);
  core.Set(Field::RequestProtocol, line);
  core.Set(Field::RequestLine, line);
  core.Set(Field::ClientAddr, r.RemoteAddr);
  if (auto hp = base::net::SplitHostPort(r.RemoteAddr)) {
    core.Set(Field::ClientHost, std::string(hp->first));
    core.Set(Field::ClientPort, std::string(hp->second));
  } else {
    core.Set(Field::ClientHost, r.RemoteAddr);
    core.Set(Field::ClientPort, std::string("-"));
  }
  if (std::string_view xff = r.Header.Get(http::KnownHeader::kXForwardedFor); !xff.empty()) {
    core.Set(Field::ClientHost, std::string(xff));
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
    core.Set(Field::ClientUsername, std::string("-"));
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
    thread_local std::string line;
    line.clear();
    logTheRoundTrip(p, line);
    Write(line);
  }
}

void LogHandler::logTheRoundTrip(Params& p, std::string& out) {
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
  base::Duration total{0};
  if (const base::Time* start = core.GetIf<base::Time>(Field::StartUTC)) {
    total = clock_->Now() - *start;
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

  LineEntry entry(*p.data, keepFields_, [this](std::string_view h) { return redactHeaders(h); });
  if (json_) {
    (void)JSONLogFormatter().Format(entry, out);
  } else {
    (void)CommonLogFormatter().Format(entry, out);
  }
}

void LogHandler::Write(std::string_view lines) {
  if (lines.empty()) {
    return;
  }
  std::lock_guard lock(mu);
  if (closed_) {
    return;
  }
  if (auto st = file->Write(lines); !st) {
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
  }
  (void)old->Close();
  return base::Ok();
}

}  // namespace korvane::middlewares::accesslog
