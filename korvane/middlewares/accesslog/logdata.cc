/*
 * Fills and renders the access-log record that travels with a request in its context. The steps
 * around frontends, backends and authentication look the record up through RecordOf, store their
 * fields in its CoreLogData and hand control to the wrapped handler. Fields taken from the request
 * are stored as pointers into a shared request line, and become text only when LineTexts, URLText
 * or AppendFieldText is asked. WithLogDataTable has to run before the steps; without it each step
 * logs an error and writes into a new record that is dropped when the step ends.
 */
#include "korvane/middlewares/accesslog/logdata.h"

#include <cstring>

#include "korvane/log/log.h"
#include "korvane/middlewares/client_username.h"
#include "platform/base/fmt.h"
#include "platform/base/net.h"
#include "platform/http/core/status.h"

namespace korvane::middlewares::accesslog {

namespace {

// The key is private to this file, so that no other context entry can take its place.
const base::ContextKey<std::shared_ptr<LogData>> kLogDataTable("LogDataTable");

// The request's record, found without taking a reference of its own: the access-log handler
// holds the record while anything behind it runs. Outside an access log `throwaway` holds the
// new record that GetLogDataTable gives.
LogData& RecordOf(const http::Request& r, std::shared_ptr<LogData>& throwaway) {
  // An entry that holds a null record counts as absent.
  if (const auto* data = r.Context().Value(kLogDataTable); data != nullptr && *data != nullptr) {
    return **data;
  }
  // The caller's variable owns the new record, so the returned reference stays valid until the
  // caller's scope ends.
  throwaway = GetLogDataTable(r);
  return *throwaway;
}

// The real clock, held without a reference of its own: RealClock's shared reference would be
// taken and dropped by every worker on every request.
const base::Clock& Clock() {
  // The temporary shared pointer is gone after this line, so the raw pointer relies on RealClock
  // keeping its clock alive.
  static const base::Clock* clock = base::RealClock().get();
  return *clock;
}

// The backend step of both forms around the call of the wrapped handler.
template <class Call>
http::Task<void> RecordBackend(const std::string& backendName, http::ResponseWriter& w,
                               http::Request& r, Call call) {
  // `backendName`, `w` and `r` are references and must outlive the task. `call` is taken by value
  // into the coroutine frame, because the ServeHTTP that made the lambda may already have
  // returned.
  std::shared_ptr<LogData> throwaway;
  LogData& data = RecordOf(r, throwaway);
  CoreLogData& core = data.Core;
  core.SetText(Field::BackendName, backendName);
  // The balancer's handle is only lent to this call: the record takes its own.
  const std::shared_ptr<const http::URL>* server = r.PointedServer();
  core.SetBackendLine(r.SaveLine(), server != nullptr ? *server : nullptr);
  captureResponseWriter crw(w);
  base::Time start = Clock().Now();
  co_await call(crw);
  // Reached only when the handler finishes normally; an exception leaves through the co_await and
  // the origin fields keep their earlier values.
  core.Set(Field::OriginDuration, Clock().Now() - start);
  // Stays 0 when the handler sent neither a header nor a body, which gives the status line "000 ".
  core.Set(Field::OriginStatus, int64_t(crw.Status()));
  core.Set(Field::OriginStatusLine, StatusLine(crw.Status()));
  if (data.KeepOriginHeaders) {
    data.OriginResponse.Assign(crw.Header());
  }
  core.Set(Field::OriginContentSize, crw.Size());
}

// Drops one leading "frontend-" (9 characters), so "frontend-api" is recorded as "api"; other
// names are kept whole.
void RecordFrontend(const http::Request& r, std::string_view name) {
  if (name.starts_with("frontend-")) {
    name.remove_prefix(9);
  }
  std::shared_ptr<LogData> throwaway;
  RecordOf(r, throwaway).Core.SetText(Field::FrontendName, name);
}

// Without a user name in the context the field keeps what it held before.
void RecordUsername(const http::Request& r) {
  std::shared_ptr<LogData> throwaway;
  LogData& data = RecordOf(r, throwaway);
  if (const std::string* user = r.Context().Value(ClientUsernameKey)) {
    data.Core.SetText(Field::ClientUsername, *user);
  }
}

}  // namespace

std::atomic<uint64_t> RequestCount{0};

std::string_view FieldName(Field f) { return kFieldNames[static_cast<size_t>(f)]; }

// Matches exactly, case included. The cast from index to Field holds only while kFieldNames and
// the enum keep the same order.
std::optional<Field> LookupField(std::string_view name) {
  for (size_t i = 0; i < kFieldCount; i++) {
    if (kFieldNames[i] == name) {
      return static_cast<Field>(i);
    }
  }
  return std::nullopt;
}

void CoreLogData::SetRequestLine(std::shared_ptr<const http::RequestLine> line, bool withHost) {
  // Taken before the move empties `line`; the pointed-to object stays where it is, so the
  // reference remains good.
  LineRef ref(line.get());
  requestLine_ = std::move(line);
  if (withHost) {
    Set(Field::RequestAddr, ref);
    Set(Field::RequestHost, ref);
    Set(Field::RequestPort, ref);
  }
  Set(Field::RequestMethod, ref);
  Set(Field::RequestPath, ref);
  Set(Field::RequestProtocol, ref);
  Set(Field::RequestLine, ref);
}

void CoreLogData::SetBackendLine(std::shared_ptr<const http::RequestLine> line,
                                 std::shared_ptr<const http::URL> server) {
  LineRef ref(line.get());
  backendLine_ = std::move(line);
  backendServer_ = std::move(server);
  // Both fields are rewritten together with their owners, so neither is left pointing into an
  // earlier backend's line.
  Set(Field::BackendURL, LineRef(backendLine_.get(), backendServer_.get()));
  Set(Field::BackendAddr, ref);
}

// Builds the text once and caches it: path "/v1/items" with query "id=7" gives "/v1/items?id=7".
const std::string& LineTexts::Target() {
  if (targetMade_) {
    return target_;
  }
  targetMade_ = true;
  const http::URL& u = line_.URL;
  target_ = u.EscapedPath();
  // A colon before the first slash would read as a URL scheme, so "a:b/c" becomes "./a:b/c". A
  // path starting with a slash has an empty first segment and is left alone.
  std::string_view segment = std::string_view(target_).substr(0, target_.find('/'));
  if (segment.find(':') != std::string_view::npos) {
    target_.insert(0, "./");
  }
  // ForceQuery keeps a bare "?" whose query is empty.
  if (u.ForceQuery || !u.RawQuery.empty()) {
    target_.push_back('?');
    target_ += u.RawQuery;
  }
  if (!u.Fragment.empty()) {
    target_.push_back('#');
    target_ += u.EscapedFragment();
  }
  return target_;
}

// A failed split is remembered too, so a host without a port, such as "shop.example", is tried
// once; WorkedOut then shows the whole host and "-" as the port.
const std::pair<std::string_view, std::string_view>* LineTexts::HostPort() {
  if (split_ == 0) {
    auto hp = base::net::TrySplitHostPort(line_.Host);
    split_ = hp ? 1 : -1;
    if (hp) {
      hostPort_ = *hp;
    }
  }
  return split_ > 0 ? &hostPort_ : nullptr;
}

// The view may point into `scratch`, the line or this object's cache, so it must be used before
// any of them changes or goes away.
std::string_view LineTexts::WorkedOut(Field f, std::string& scratch) {
  const http::RequestLine& l = line_;
  switch (f) {
    case Field::RequestHost:
      return HostPort() != nullptr ? HostPort()->first : std::string_view(l.Host);
    case Field::RequestPort:
      return HostPort() != nullptr ? HostPort()->second : std::string_view("-");
    case Field::RequestPath:
      return Target();
    case Field::RequestLine:
      scratch.clear();
      scratch += l.Method;
      scratch.push_back(' ');
      scratch += Target();
      scratch.push_back(' ');
      scratch += l.Proto;
      return scratch;
    default:
      return {};
  }
}

std::string_view URLText(const http::URL& u, std::string& scratch) {
  if (u.User) {
    // The URL is copied only when it carries user information; the copy keeps the user name alone
    // and the shared original stays untouched.
    http::URL copy = u;
    copy.User = http::Userinfo::User(copy.User->Username());
    scratch = copy.String();
  } else {
    scratch = u.String();
  }
  return scratch;
}

void AppendFieldText(std::string& out, Field f, const Value& v) {
  if (const std::string* s = std::get_if<std::string>(&v)) {
    out += *s;
  } else if (const LineRef* l = std::get_if<LineRef>(&v)) {
    std::string scratch;
    // The temporary LineTexts may own the text, so it is appended within the same expression.
    // Nothing is cached between calls here.
    out +=
        f == Field::BackendURL ? URLText(l->URL(), scratch) : LineTexts(l->Line()).Text(f, scratch);
  }
}

// Copied views would still point into the other object's buffer, so each is moved to the same
// offset in this one: a key at offset 12 there is at offset 12 here.
HeaderSnapshot& HeaderSnapshot::operator=(const HeaderSnapshot& o) {
  if (this != &o) {
    bytes_ = o.bytes_;
    fields_ = o.fields_;
    for (auto& f : fields_) {
      f.Key = std::string_view(bytes_.data() + (f.Key.data() - o.bytes_.data()), f.Key.size());
      f.Value =
          std::string_view(bytes_.data() + (f.Value.data() - o.bytes_.data()), f.Value.size());
    }
  }
  return *this;
}

// Packs keys and values back to back: "A: 1" and "Bc: 23" become "A1Bc23", with the keys at
// offsets 0 and 2.
void HeaderSnapshot::Assign(const http::Header& h) {
  std::span<const http::Header::Field> fields = h.Fields();
  size_t size = 0;
  for (const auto& f : fields) {
    size += f.Key.size() + f.Value.size();
  }
  // Sized first, so that the views taken below stay valid.
  bytes_.resize(size);
  fields_.resize(fields.size());
  char* p = bytes_.data();
  for (size_t i = 0; i < fields.size(); i++) {
    const http::Header::Field& f = fields[i];
    std::memcpy(p, f.Key.data(), f.Key.size());
    std::memcpy(p + f.Key.size(), f.Value.data(), f.Value.size());
    fields_[i] = {std::string_view(p, f.Key.size()),
                  std::string_view(p + f.Key.size(), f.Value.size()), f.Known};
    p += f.Key.size() + f.Value.size();
  }
}

// An absent header and one with an empty value look the same to the caller.
std::string_view HeaderSnapshot::Get(std::string_view key) const {
  for (const auto& f : fields_) {
    if (http::EqualFold(f.Key, key)) {
      return f.Value;
    }
  }
  return {};
}

std::string StatusLine(int64_t status) {
  if (status < 0 || status > 999) {
    return base::Sprintf("%03d %s", status, http::StatusText(static_cast<int>(status)));
  }
  // Made once for every code of three digits: a request copies a short text.
  static const auto* lines = [] {
    auto* all = new std::array<std::string, 1000>();
    for (int code = 0; code < 1000; code++) {
      std::string& l = (*all)[static_cast<size_t>(code)];
      // For 404 the digits are 404 / 100 = 4, 40 % 10 = 0 and 404 % 10 = 4; code 7 becomes "007 ".
      l = {static_cast<char>('0' + code / 100), static_cast<char>('0' + code / 10 % 10),
           static_cast<char>('0' + code % 10), ' '};
      l += http::StatusText(code);
    }
    return all;
  }();
  return (*lines)[static_cast<size_t>(status)];
}

std::string FieldText(Field f, const Value& v) {
  std::string out;
  AppendFieldText(out, f, v);
  return out;
}

std::shared_ptr<LogData> GetLogDataTable(const http::Request& r) {
  if (const auto* data = r.Context().Value(kLogDataTable); data != nullptr && *data != nullptr) {
    return *data;
  }
  log::Errorf("%s is nil", kLogDataTable.Name());
  // The new record is not put into the context, so the next lookup on this request logs again and
  // gets another one.
  return std::make_shared<LogData>();
}

base::Context WithLogDataTable(const base::Context& parent, std::shared_ptr<LogData> data) {
  return base::WithValue(parent, kLogDataTable, std::move(data));
}

http::Request WithUserName(const http::Request& r, std::string username) {
  return r.WithContext(base::WithValue(r.Context(), ClientUsernameKey, std::move(username)));
}

http::Task<base::Result<size_t>> captureRequestReader::Read(std::span<char> buf) {
  auto n = co_await source_->Read(buf);
  if (n) {
    count_ += static_cast<int64_t>(*n);
  }
  co_return n;
}

http::Task<base::Result<size_t>> captureResponseWriter::Write(std::string_view data) {
  // A body write without WriteHeader implies status 200, and it is set even when the write then
  // fails or is empty.
  if (status_ == 0) {
    status_ = 200;
  }
  auto n = co_await rw_.Write(data);
  if (n) {
    // Adds what the writer reports as written, not the size of `data`; a failed write adds
    // nothing.
    size_ += static_cast<int64_t>(*n);
  }
  co_return n;
}

// Not a coroutine: the name is recorded during the call itself and the inner handler's task is
// returned directly.
http::Task<void> SaveFrontend::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  RecordFrontend(r, frontendName_);
  return next_->ServeHTTP(w, r);
}

http::Task<void> SaveChainFrontend::ServeHTTP(http::ResponseWriter& w, http::Request& r,
                                              http::Handler& next) {
  RecordFrontend(r, frontendName_);
  return next_->ServeHTTP(w, r, next);
}

http::Task<void> SaveBackend::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  return RecordBackend(backendName_, w, r,
                       [this, &r](http::ResponseWriter& crw) { return next_->ServeHTTP(crw, r); });
}

http::Task<void> SaveChainBackend::ServeHTTP(http::ResponseWriter& w, http::Request& r,
                                             http::Handler& next) {
  // The measured time and size cover `next_` and whatever it runs through `next`.
  return RecordBackend(backendName_, w, r, [this, &r, &next](http::ResponseWriter& crw) {
    return next_->ServeHTTP(crw, r, next);
  });
}

// The name is read before `next_` runs, so only one already in this request's context is seen.
http::Task<void> SaveUsername::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  RecordUsername(r);
  return next_->ServeHTTP(w, r);
}

http::Task<void> SaveChainUsername::ServeHTTP(http::ResponseWriter& w, http::Request& r,
                                              http::Handler& next) {
  RecordUsername(r);
  return next_->ServeHTTP(w, r, next);
}

// Each report replaces the one before: attempts 1, 2 and 3 store 0, 1 and finally 2.
void SaveRetries::Retried(const http::Request& req, int attempt) {
  std::shared_ptr<LogData> throwaway;
  RecordOf(req, throwaway)
      .Core.Set(Field::RetryAttempts, int64_t(attempt > 0 ? attempt - 1 : attempt));
}

}  // namespace korvane::middlewares::accesslog
