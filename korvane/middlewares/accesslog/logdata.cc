#include "korvane/middlewares/accesslog/logdata.h"

#include "korvane/log/log.h"
#include "korvane/middlewares/client_username.h"
#include "platform/base/fmt.h"
#include "platform/base/net.h"
#include "platform/http/status.h"

namespace korvane::middlewares::accesslog {

namespace {

constexpr std::string_view kNames[kFieldCount] = {
    "StartUTC",
    "StartLocal",
    "Duration",
    "FrontendName",
    "BackendName",
    "BackendURL",
    "BackendAddr",
    "ClientAddr",
    "ClientHost",
    "ClientPort",
    "ClientUsername",
    "RequestAddr",
    "RequestHost",
    "RequestPort",
    "RequestMethod",
    "RequestPath",
    "RequestProtocol",
    "RequestLine",
    "RequestContentSize",
    "RequestCount",
    "OriginDuration",
    "OriginContentSize",
    "OriginStatus",
    "OriginStatusLine",
    "DownstreamStatus",
    "DownstreamStatusLine",
    "DownstreamContentSize",
    "GzipRatio",
    "Overhead",
    "RetryAttempts",
};

// The key is private to this file, so that no other context entry can take its place.
const base::ContextKey<std::shared_ptr<LogData>> kLogDataTable("LogDataTable");

const http::RequestLine& LineOf(const LineRef& ref) {
  static const http::RequestLine* empty = new http::RequestLine();
  return ref.line != nullptr ? *ref.line : *empty;
}

// The request target without scheme and host, in its escaped form, as url.URL's String writes a
// URL of only path, query and fragment.
void AppendRequestPath(std::string& out, const http::URL& u) {
  std::string path = u.EscapedPath();
  std::string_view segment = std::string_view(path).substr(0, path.find('/'));
  if (segment.find(':') != std::string_view::npos) {
    out += "./";
  }
  out += path;
  if (u.ForceQuery || !u.RawQuery.empty()) {
    out.push_back('?');
    out += u.RawQuery;
  }
  if (!u.Fragment.empty()) {
    out.push_back('#');
    out += u.EscapedFragment();
  }
}

void AppendLineText(std::string& out, Field f, const http::RequestLine& l) {
  switch (f) {
    case Field::RequestAddr:
      out += l.Host;
      return;
    case Field::RequestHost:
    case Field::RequestPort: {
      auto hp = base::net::SplitHostPort(l.Host);
      if (!hp) {
        out += f == Field::RequestHost ? std::string_view(l.Host) : std::string_view("-");
      } else {
        out += f == Field::RequestHost ? hp->first : hp->second;
      }
      return;
    }
    case Field::RequestMethod:
      out += l.Method;
      return;
    case Field::RequestPath:
      AppendRequestPath(out, l.URL);
      return;
    case Field::RequestProtocol:
      out += l.Proto;
      return;
    case Field::RequestLine:
      out += l.Method;
      out.push_back(' ');
      AppendRequestPath(out, l.URL);
      out.push_back(' ');
      out += l.Proto;
      return;
    case Field::BackendURL:
      if (l.URL.User) {
        http::URL u = l.URL;
        u.User = http::Userinfo::User(u.User->Username());
        out += u.String();
      } else {
        out += l.URL.String();
      }
      return;
    case Field::BackendAddr:
      out += l.URL.Host;
      return;
    default:
      return;
  }
}

// The backend step of both forms around the call of the wrapped handler.
template <class Call>
http::Task<void> RecordBackend(const std::string& backendName, http::ResponseWriter& w,
                               http::Request& r, Call call) {
  std::shared_ptr<LogData> data = GetLogDataTable(r);
  CoreLogData& core = data->Core;
  core.Set(Field::BackendName, backendName);
  LineRef line{r.SaveLine()};
  core.Set(Field::BackendURL, line);
  core.Set(Field::BackendAddr, line);
  captureResponseWriter crw(w);
  base::Time start = base::RealClock()->Now();
  co_await call(crw);
  core.Set(Field::OriginDuration, base::RealClock()->Now() - start);
  core.Set(Field::OriginStatus, int64_t(crw.Status()));
  core.Set(Field::OriginStatusLine, StatusLine(crw.Status()));
  if (data->KeepOriginHeaders) {
    data->OriginResponse = crw.Header().Clone();
  }
  core.Set(Field::OriginContentSize, crw.Size());
}

void RecordFrontend(const http::Request& r, std::string_view name) {
  if (name.starts_with("frontend-")) {
    name.remove_prefix(9);
  }
  GetLogDataTable(r)->Core.Set(Field::FrontendName, std::string(name));
}

void RecordUsername(const http::Request& r) {
  std::shared_ptr<LogData> data = GetLogDataTable(r);
  if (const std::string* user = r.Context().Value(ClientUsernameKey)) {
    data->Core.Set(Field::ClientUsername, *user);
  }
}

}  // namespace

std::atomic<uint64_t> RequestCount{0};

std::string_view FieldName(Field f) { return kNames[static_cast<size_t>(f)]; }

std::optional<Field> LookupField(std::string_view name) {
  for (size_t i = 0; i < kFieldCount; i++) {
    if (kNames[i] == name) {
      return static_cast<Field>(i);
    }
  }
  return std::nullopt;
}

void AppendFieldText(std::string& out, Field f, const Value& v) {
  if (const std::string* s = std::get_if<std::string>(&v)) {
    out += *s;
  } else if (const LineRef* l = std::get_if<LineRef>(&v)) {
    AppendLineText(out, f, LineOf(*l));
  }
}

std::string StatusLine(int64_t status) {
  if (status < 0) {
    return base::Sprintf("%03d %s", status, http::StatusText(static_cast<int>(status)));
  }
  std::string out = status < 100 ? (status < 10 ? "00" : "0") : "";
  out += std::to_string(status);
  out.push_back(' ');
  out += http::StatusText(static_cast<int>(status));
  return out;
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
  if (status_ == 0) {
    status_ = 200;
  }
  auto n = co_await rw_.Write(data);
  if (n) {
    size_ += static_cast<int64_t>(*n);
  }
  co_return n;
}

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
  return RecordBackend(backendName_, w, r, [this, &r, &next](http::ResponseWriter& crw) {
    return next_->ServeHTTP(crw, r, next);
  });
}

http::Task<void> SaveUsername::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  RecordUsername(r);
  return next_->ServeHTTP(w, r);
}

http::Task<void> SaveChainUsername::ServeHTTP(http::ResponseWriter& w, http::Request& r,
                                              http::Handler& next) {
  RecordUsername(r);
  return next_->ServeHTTP(w, r, next);
}

void SaveRetries::Retried(const http::Request& req, int attempt) {
  GetLogDataTable(req)->Core.Set(Field::RetryAttempts,
                                 int64_t(attempt > 0 ? attempt - 1 : attempt));
}

}  // namespace korvane::middlewares::accesslog
