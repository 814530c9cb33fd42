// The access-log record of one request and what fills it: the core fields and header maps of
// LogData, the request-context entries, the capture wrappers that count body bytes and keep the
// status, and the record steps the proxy server puts around frontends, backends and
// authentication. The handler that creates the record and writes its line is in logger.h.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvane/middlewares/chain/chain.h"
#include "korvane/middlewares/retry_listener.h"
#include "korvane/middlewares/wrapped_writer.h"
#include "platform/base/clock.h"
#include "platform/base/duration.h"
#include "platform/http/core/request.h"
#include "platform/http/core/response_writer.h"

namespace korvane::middlewares::accesslog {

// The vocabulary of the core fields.
enum class Field : uint8_t {
  StartUTC,
  StartLocal,
  Duration,
  FrontendName,
  BackendName,
  BackendURL,
  BackendAddr,
  ClientAddr,
  ClientHost,
  ClientPort,
  ClientUsername,
  RequestAddr,
  RequestHost,
  RequestPort,
  RequestMethod,
  RequestPath,
  RequestProtocol,
  RequestLine,
  RequestContentSize,
  RequestCount,
  OriginDuration,
  OriginContentSize,
  OriginStatus,
  OriginStatusLine,
  DownstreamStatus,
  DownstreamStatusLine,
  DownstreamContentSize,
  GzipRatio,
  Overhead,
  RetryAttempts,
};
inline constexpr size_t kFieldCount = 30;

// "StartUTC", "RequestPath", ... in the order of Field.
inline constexpr std::string_view kFieldNames[kFieldCount] = {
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
std::string_view FieldName(Field f);
std::optional<Field> LookupField(std::string_view name);

// The request line of a request as it stood at one point, never changed: the fields read from
// the request are rendered from it only when a line is written. It points into a line that the
// record holding it keeps (CoreLogData::SetRequestLine, SetBackendLine).
class LineRef {
 public:
  const http::RequestLine& Line() const { return *line_; }
  // The URL the line was sent to: the server's own URL record when a balancer pointed the
  // request at one (the line's URL holds the client's path and query besides), else the
  // line's URL.
  const http::URL& URL() const { return url_ != nullptr ? *url_ : line_->URL; }

 private:
  friend class CoreLogData;
  explicit LineRef(const http::RequestLine* line, const http::URL* url = nullptr)
      : line_(line), url_(url) {}
  const http::RequestLine* line_;
  const http::URL* url_;
};

// A core field's value; absent is std::monostate. Times are UTC; StartLocal is written in the
// local zone.
using Value = std::variant<std::monostate, std::string, int64_t, uint64_t, double, base::Duration,
                           base::Time, LineRef>;

class CoreLogData {
 public:
  const Value& Get(Field f) const { return values_[static_cast<size_t>(f)]; }
  bool Has(Field f) const { return !std::holds_alternative<std::monostate>(Get(f)); }
  void Set(Field f, Value v) { values_[static_cast<size_t>(f)] = std::move(v); }
  // Set for a text, made in place.
  void SetText(Field f, std::string_view text) {
    values_[static_cast<size_t>(f)].emplace<std::string>(text);
  }
  void Erase(Field f) { Set(f, std::monostate{}); }
  // The value when it holds a T, else null.
  template <class T>
  const T* GetIf(Field f) const {
    return std::get_if<T>(&Get(f));
  }

  // The request fields (RequestMethod, RequestPath, RequestProtocol, RequestLine, and with
  // `withHost` RequestAddr, RequestHost and RequestPort) shown from `line`.
  void SetRequestLine(std::shared_ptr<const http::RequestLine> line, bool withHost);
  // BackendURL and BackendAddr shown from `line`, in place of an earlier backend's; BackendURL
  // shows `server` instead when the request was pointed at one.
  void SetBackendLine(std::shared_ptr<const http::RequestLine> line,
                      std::shared_ptr<const http::URL> server = nullptr);

 private:
  std::array<Value, kFieldCount> values_;
  // What the LineRef values point into: one reference per line, not one per field.
  std::shared_ptr<const http::RequestLine> requestLine_;
  std::shared_ptr<const http::RequestLine> backendLine_;
  std::shared_ptr<const http::URL> backendServer_;
};

// A copy of the fields of a header map as they stood at one moment, all in one buffer: cheaper
// to take than a map of its own, and all a line reads.
class HeaderSnapshot {
 public:
  HeaderSnapshot() = default;
  HeaderSnapshot(const HeaderSnapshot& o) { *this = o; }
  HeaderSnapshot& operator=(const HeaderSnapshot& o);
  // Copies every value of every header of `h`, in order.
  void Assign(const http::Header& h);
  // The first value of `key` (any case), or empty.
  std::string_view Get(std::string_view key) const;
  // The fields in order, one per value, as Header::Fields gives them.
  std::span<const http::Header::Field> Fields() const { return fields_; }

 private:
  std::string bytes_;
  std::vector<http::Header::Field> fields_;  // views into bytes_
};

// One request's record. `Request` shares the request's own header map; `OriginResponse` is a
// copy of the backend's answer headers; `DownstreamResponse` shares the client writer's map.
struct LogData {
  CoreLogData Core;
  http::Header Request;
  HeaderSnapshot OriginResponse;
  http::Header DownstreamResponse;
  // Whether the handler's line can show origin headers at all (else no copy is taken).
  bool KeepOriginHeaders = true;
  // The common line's Referer and User-Agent as it shows them (header modes applied, empty for
  // a dash), copied when the request comes in: that line keeps no handle to the request's map.
  std::string Referer;
  std::string UserAgent;
};

// The texts of the fields that one request line shows, each worked out at most once: the
// escaped path (RequestPath, RequestLine) and the split host (RequestHost,
// RequestPort).
class LineTexts {
 public:
  explicit LineTexts(const http::RequestLine& line) : line_(line) {}
  const http::RequestLine& Line() const { return line_; }
  // The text of a field that a request line shows (empty for any other field); one made of
  // parts is put together in `scratch`.
  std::string_view Text(Field f, std::string& scratch) {
    switch (f) {
      case Field::RequestAddr:
        return line_.Host;
      case Field::RequestMethod:
        return line_.Method;
      case Field::RequestProtocol:
        return line_.Proto;
      case Field::BackendAddr:
        return line_.URL.Host;
      default:
        return WorkedOut(f, scratch);
    }
  }

 private:
  std::string_view WorkedOut(Field f, std::string& scratch);
  // The path in its escaped form with the query and fragment, as a URL of only these prints.
  const std::string& Target();
  const std::pair<std::string_view, std::string_view>* HostPort();

  const http::RequestLine& line_;
  std::string target_;
  bool targetMade_ = false;
  std::pair<std::string_view, std::string_view> hostPort_;
  int split_ = 0;  // 0: not tried, 1: split, -1: cannot be split
};

// A URL as BackendURL prints it: its text with the password of any user information left out.
std::string_view URLText(const http::URL& u, std::string& scratch);

// The status as at least three digits and its reason phrase ("%03d %s"): "404 Not Found", "000 ".
std::string StatusLine(int64_t status);

// The text a core field prints as, when it is text (the request-derived fields and the URL
// included); empty otherwise.
std::string FieldText(Field f, const Value& v);
void AppendFieldText(std::string& out, Field f, const Value& v);

// The request's record, or, logging "%s is nil" with LogDataTable at error level, a new one
// that belongs to nothing.
std::shared_ptr<LogData> GetLogDataTable(const http::Request& r);
// A context holding `data` for GetLogDataTable.
base::Context WithLogDataTable(const base::Context& parent, std::shared_ptr<LogData> data);
// A shallow copy of `r` whose context holds `username` for the user-name step.
http::Request WithUserName(const http::Request& r, std::string username);

// The process-wide sequence of requests seen by access-log handlers.
extern std::atomic<uint64_t> RequestCount;

// Counts the bytes read through it.
class captureRequestReader final : public http::Body {
 public:
  explicit captureRequestReader(http::BodyPtr source) : source_(std::move(source)) {}
  http::Task<base::Result<size_t>> Read(std::span<char> buf) override;
  base::Status Close() override { return source_->Close(); }
  int64_t count() const { return count_; }

 private:
  http::BodyPtr source_;
  int64_t count_ = 0;
};

// Counts the bytes written and keeps the status (0 until one is known). A take-over that the
// wrapped writer cannot do fails with "not a hijacker: %T".
class captureResponseWriter final : public wrappedWriter {
 public:
  using wrappedWriter::wrappedWriter;

  void WriteHeader(int code) override {
    rw_.WriteHeader(code);
    status_ = code;
  }
  http::Task<base::Result<size_t>> Write(std::string_view data) override;
  std::string_view TypeName() const override { return "*accesslog.captureResponseWriter"; }

  int Status() const { return status_; }
  int64_t Size() const { return size_; }

 protected:
  std::string NotAHijacker(std::string_view wrappedType) const override {
    return "not a hijacker: " + std::string(wrappedType);
  }

 private:
  int status_ = 0;
  int64_t size_ = 0;
};

// The record steps, in their plain and chained forms.
class SaveFrontend final : public http::Handler {
 public:
  SaveFrontend(http::HandlerPtr next, std::string frontendName)
      : next_(std::move(next)), frontendName_(std::move(frontendName)) {}
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

 private:
  http::HandlerPtr next_;
  std::string frontendName_;
};

class SaveChainFrontend final : public ChainedHandler {
 public:
  SaveChainFrontend(ChainedHandlerPtr next, std::string frontendName)
      : next_(std::move(next)), frontendName_(std::move(frontendName)) {}
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r,
                             http::Handler& next) override;

 private:
  ChainedHandlerPtr next_;
  std::string frontendName_;
};

class SaveBackend final : public http::Handler {
 public:
  SaveBackend(http::HandlerPtr next, std::string backendName)
      : next_(std::move(next)), backendName_(std::move(backendName)) {}
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

 private:
  http::HandlerPtr next_;
  std::string backendName_;
};

class SaveChainBackend final : public ChainedHandler {
 public:
  SaveChainBackend(ChainedHandlerPtr next, std::string backendName)
      : next_(std::move(next)), backendName_(std::move(backendName)) {}
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r,
                             http::Handler& next) override;

 private:
  ChainedHandlerPtr next_;
  std::string backendName_;
};

class SaveUsername final : public http::Handler {
 public:
  explicit SaveUsername(http::HandlerPtr next) : next_(std::move(next)) {}
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

 private:
  http::HandlerPtr next_;
};

class SaveChainUsername final : public ChainedHandler {
 public:
  explicit SaveChainUsername(ChainedHandlerPtr next) : next_(std::move(next)) {}
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r,
                             http::Handler& next) override;

 private:
  ChainedHandlerPtr next_;
};

// Records the number of retries: the attempt reported less one (0 and below stay).
class SaveRetries final : public RetryListener {
 public:
  void Retried(const http::Request& req, int attempt) override;
};

}  // namespace korvane::middlewares::accesslog
