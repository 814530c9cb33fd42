// The small pieces of the core types: streams, bodies, request helpers and plain answers.
#include <boost/asio/awaitable.hpp>
#include <cstring>

#include "platform/base/block_cache.h"
#include "platform/base/encoding.h"
#include "platform/http/core/body.h"
#include "platform/http/core/handler.h"
#include "platform/http/core/request.h"
#include "platform/http/core/status.h"
#include "platform/http/core/stream.h"

namespace http {

const base::ContextKey<Server*> ServerContextKey("http-server");
const base::ContextKey<ConnPtr> ConnContextKey("http-conn");
const base::ContextKey<std::string> LocalAddrContextKey("local-addr");

const base::ErrorIdentity kNoCookie{"http.ErrNoCookie"};
const base::Error ErrNoCookie("http: named cookie not present", &kNoCookie);

std::string NetAddr::String() const {
  if (IP.find(':') != std::string::npos) {
    return "[" + IP + "]:" + std::to_string(Port);
  }
  return IP + ":" + std::to_string(Port);
}

std::string_view ConnStateName(ConnState s) {
  switch (s) {
    case ConnState::New:
      return "new";
    case ConnState::Active:
      return "active";
    case ConnState::Idle:
      return "idle";
    case ConnState::Hijacked:
      return "hijacked";
    case ConnState::Closed:
      return "closed";
  }
  return "unknown";
}

Task<base::Status> Stream::WriteV(std::span<const std::string_view> bufs) {
  for (std::string_view b : bufs) {
    if (b.empty()) {
      continue;
    }
    auto st = co_await Write(b);
    if (!st) {
      co_return st;
    }
  }
  co_return base::Ok();
}

namespace {
class EmptyBody final : public Body {
 public:
  Task<base::Result<size_t>> Read(std::span<char>) override { co_return base::ErrEOF; }
  bool RestIsBuffered() const override { return true; }
};

}  // namespace

const BodyPtr& NoBody() {
  // Nearly every request and answer holds it, on every worker: it is held without a count, so
  // that their copies do not all write one line. It is never destroyed, as requests may still
  // hold it while the process exits.
  static const BodyPtr body(std::shared_ptr<void>(), new EmptyBody());
  return body;
}

Task<base::Result<size_t>> StringBody::Read(std::span<char> buf) {
  if (pos_ >= data_.size()) {
    co_return base::ErrEOF;
  }
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  co_return n;
}

Task<base::Result<std::string>> ReadAll(Body& body, size_t limit) {
  std::string out;
  char buf[16384];
  while (true) {
    auto n = co_await body.Read(buf);
    if (!n) {
      if (n.error().Is(base::ErrEOF)) {
        co_return out;
      }
      co_return n.error();
    }
    if (out.size() + *n > limit) {
      co_return base::Error("http: request body too large");
    }
    out.append(buf, *n);
  }
}

Request::Request(const Request& o)
    : Header(o.Header),
      Body(o.Body),
      ContentLength(o.ContentLength),
      TransferEncoding(o.TransferEncoding),
      Close(o.Close),
      RemoteAddr(o.RemoteAddr),
      TLS(o.TLS),
      line_(o.line_),
      ctx_(o.ctx_),
      server_(o.server_),
      targetCleared_(o.targetCleared_) {
  CopyTrailer(o);
}

// Field by field, as the copy does, into the fields in place: no whole request made and
// moved for it.
Request& Request::operator=(const Request& o) {
  if (this != &o) {
    Header = o.Header;
    Body = o.Body;
    ContentLength = o.ContentLength;
    TransferEncoding = o.TransferEncoding;
    Close = o.Close;
    RemoteAddr = o.RemoteAddr;
    TLS = o.TLS;
    line_ = o.line_;
    ctx_ = o.ctx_;
    server_ = o.server_;
    targetCleared_ = o.targetCleared_;
    Trailer = http::Header();
    CopyTrailer(o);
  }
  return *this;
}

void Request::CopyTrailer(const Request& o) {
  // Trailers arrive after a body: only then must the copies see them in one map. A request
  // without a body keeps none.
  bool hasBody = o.Body != nullptr && o.Body.get() != NoBody().get();
  if (hasBody || !o.Trailer.Empty()) {
    Trailer = o.Trailer;
  }
}

const RequestLine& Request::DefaultLine() {
  static const RequestLine line;
  return line;
}

RequestLine& Request::Mutable() {
  if (!line_) {
    line_ = base::MakeCachedShared<RequestLine>();
  } else if (line_.use_count() > 1) {
    line_ = base::MakeCachedShared<RequestLine>(*line_);
  }
  if (targetCleared_) {
    // The block of its own now holds what the request shows.
    line_->RequestURI.clear();
    line_->TargetParsed = false;
    targetCleared_ = false;
  }
  return *line_;
}

std::string_view Request::ReceivedTarget() const {
  const RequestLine& l = Line();
  const http::URL& u = l.URL;
  if (!l.TargetParsed || !l.RequestURI.starts_with('/') || !u.RawPath.empty() ||
      !u.Opaque.empty() || !PlainPath(u.Path)) {
    return {};
  }
  return l.RequestURI;
}

Request::Pointed Request::PointAt(std::string_view scheme, std::string_view host) {
  Pointed p{line_};
  p.server = server_;
  const http::URL& u = Line().URL;
  if (u.Scheme == scheme && u.Host == host) {
    return p;
  }
  server_ = nullptr;
  // Held by this request and by `p` only: nobody sees the change but the layers called next.
  if (line_ && line_.use_count() == 2 && !targetCleared_) {
    http::URL& l = line_->URL;
    p.inPlace = true;
    // A server's request has neither as a rule: nothing to keep then.
    if (!l.Scheme.empty()) {
      p.scheme = std::move(l.Scheme);
    }
    if (!l.Host.empty()) {
      p.host = std::move(l.Host);
    }
    // Written over emptied strings: an append, cheaper than the general replace.
    l.Scheme.clear();
    l.Scheme.append(scheme);
    l.Host.clear();
    l.Host.append(host);
    return p;
  }
  SetURLTarget(scheme, host);
  return p;
}

Request::Pointed Request::PointAt(const std::shared_ptr<const http::URL>& server) {
  Pointed p = PointAt(server->Scheme, server->Host);
  server_ = &server;
  return p;
}

void Request::Unpoint(Pointed&& p) {
  server_ = p.server;
  if (p.inPlace) {
    // Whoever took the block meanwhile keeps the pointed line; the caller gets its own back.
    const long holders = 1 + (line_ == p.line ? 1 : 0);
    if (p.line.use_count() > holders) {
      p.line = base::MakeCachedShared<RequestLine>(*p.line);
    }
    http::URL& l = p.line->URL;
    if (p.scheme.empty()) {
      l.Scheme.clear();
    } else {
      l.Scheme = std::move(p.scheme);
    }
    if (p.host.empty()) {
      l.Host.clear();
    } else {
      l.Host = std::move(p.host);
    }
  }
  RestoreLine(std::move(p.line));
}

base::Result<Cookie> Request::Cookie(std::string_view name) const {
  if (name.empty()) {
    return ErrNoCookie;
  }
  auto cs = ReadCookies(Header, name);
  if (cs.empty()) {
    return ErrNoCookie;
  }
  return std::move(cs.front());
}

void Request::AddCookie(const http::Cookie& c) {
  http::Cookie plain;
  plain.Name = c.Name;
  plain.Value = c.Value;
  plain.Quoted = c.Quoted;
  std::string s = plain.String();
  if (s.empty()) {
    return;
  }
  std::string_view existing = Header.Get(KnownHeader::kCookie);
  if (!existing.empty()) {
    std::string joined(existing);
    joined += "; ";
    joined += s;
    Header.Set(KnownHeader::kCookie, joined);
  } else {
    Header.Set(KnownHeader::kCookie, s);
  }
}

std::optional<std::pair<std::string, std::string>> ParseBasicAuth(std::string_view auth) {
  constexpr std::string_view kPrefix = "Basic ";
  if (auth.size() < kPrefix.size() || !EqualFold(auth.substr(0, kPrefix.size()), kPrefix)) {
    return std::nullopt;
  }
  auto decoded = base::base64::StdEncoding.DecodeString(auth.substr(kPrefix.size()));
  if (!decoded) {
    return std::nullopt;
  }
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) {
    return std::nullopt;
  }
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

std::optional<std::pair<std::string, std::string>> Request::BasicAuth() const {
  std::string_view auth = Header.Get(KnownHeader::kAuthorization);
  if (auth.empty()) {
    return std::nullopt;
  }
  return ParseBasicAuth(auth);
}

void Request::SetBasicAuth(std::string_view user, std::string_view password) {
  std::string plain(user);
  plain.push_back(':');
  plain += password;
  Header.Set(KnownHeader::kAuthorization,
             "Basic " + base::base64::StdEncoding.EncodeToString(plain));
}

Task<void> Error(ResponseWriter& w, std::string_view error, int code) {
  http::Header& h = w.Header();
  // A body written by an earlier layer may have set these for another representation.
  h.Del(KnownHeader::kContentLength);
  h.Set(KnownHeader::kContentType, "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(error);
  body.push_back('\n');
  (void)co_await w.Write(body);
}

Task<void> NotFound(ResponseWriter& w, Request&) { co_await Error(w, "404 page not found", 404); }

HandlerPtr NotFoundHandler() {
  static const HandlerPtr h =
      HandlerFunc::New([](ResponseWriter& w, Request& r) -> Task<void> { return NotFound(w, r); });
  return h;
}

}  // namespace http
