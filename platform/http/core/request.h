// Request and Response: small values of handles, cheap to copy. A copy shares the header map
// and the body with its original (as a shallow copy of Go's request does); give a copy its own
// map with Header.Clone() and its own body by assigning Body.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/http/core/body.h"
#include "platform/http/core/cookie.h"
#include "platform/http/core/header.h"
#include "platform/http/core/stream.h"
#include "platform/http/core/url.h"

namespace http {

class Server;

// What the TLS handshake of a connection settled.
struct TLSConnectionState {
  uint16_t Version = 0;            // 0x0301 (TLS 1.0) .. 0x0304 (TLS 1.3)
  uint16_t CipherSuite = 0;        // IANA code point
  std::string ServerName;          // SNI sent by the client
  std::string NegotiatedProtocol;  // ALPN result ("h2", "http/1.1", ...) or empty
  bool DidResume = false;
  bool HandshakeComplete = false;
  std::vector<std::string> PeerCertificates;  // DER, leaf first
};

// Values the server puts in every request's context.
extern const base::ContextKey<Server*> ServerContextKey;         // the serving Server
extern const base::ContextKey<ConnPtr> ConnContextKey;           // the connection's identity
extern const base::ContextKey<std::string> LocalAddrContextKey;  // "ip:port" accepted on

// The request line, the target's URL and the Host: immutable once two requests share them. A
// layer that changes one of them gets its own copy first (copy-on-write), so that passing a
// request on costs a few reference counts.
struct RequestLine {
  std::string Method = "GET";
  http::URL URL;
  std::string Proto = "HTTP/1.1";
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  // Host header value or the authority of the request target.
  std::string Host;
  // The unmodified request target of the request line (server side only).
  std::string RequestURI;
  // URL's path, raw path and query are what parsing RequestURI gives (the server parsed it and
  // neither has changed since), so that nobody needs to parse it again.
  bool TargetParsed = false;
};

class Request {
 public:
  Request() = default;
  Request(const Request& o);
  Request(Request&&) noexcept = default;
  Request& operator=(const Request& o);
  Request& operator=(Request&&) noexcept = default;
  ~Request() = default;

  // --- the request line, URL and Host (shared, copied on the first change) ---
  const std::string& Method() const { return Line().Method; }
  void SetMethod(std::string_view m) {
    if (m != Line().Method) {
      Mutable().Method.assign(m);
    }
  }
  const http::URL& URL() const { return Line().URL; }
  // The URL to change in place (the request gets its own copy first when it shares one).
  // Changing it this way means the URL no longer mirrors RequestURI.
  http::URL& MutableURL() {
    RequestLine& l = Mutable();
    l.TargetParsed = false;
    server_ = nullptr;
    return l.URL;
  }
  void SetURL(http::URL u) {
    RequestLine& l = Mutable();
    l.URL = std::move(u);
    l.TargetParsed = false;
    server_ = nullptr;
  }
  // Points the request at another server: only the scheme and host of the URL change, so the
  // path and query still mirror the request target.
  void SetURLTarget(std::string_view scheme, std::string_view host) {
    const http::URL& u = Line().URL;
    if (u.Scheme != scheme || u.Host != host) {
      RequestLine& l = Mutable();
      l.URL.Scheme.assign(scheme);
      l.URL.Host.assign(host);
      server_ = nullptr;
    }
  }
  const std::string& Proto() const { return Line().Proto; }
  int ProtoMajor() const { return Line().ProtoMajor; }
  int ProtoMinor() const { return Line().ProtoMinor; }
  void SetProto(std::string_view proto, int major, int minor) {
    const RequestLine& c = Line();
    if (c.Proto != proto || c.ProtoMajor != major || c.ProtoMinor != minor) {
      RequestLine& l = Mutable();
      l.Proto.assign(proto);
      l.ProtoMajor = major;
      l.ProtoMinor = minor;
    }
  }
  // Host header value or the authority of the request target.
  const std::string& Host() const { return Line().Host; }
  void SetHost(std::string_view h) {
    if (h != Line().Host) {
      Mutable().Host.assign(h);
    }
  }
  // The unmodified request target of the request line (server side only).
  const std::string& RequestURI() const {
    return targetCleared_ ? DefaultLine().RequestURI : Line().RequestURI;
  }
  // Clearing the target (as a request turned into a client's request does) keeps the shared
  // block as it is: the request only stops showing its target, and the block still holds the
  // line as it was received for a writer that can send it as it came (ReceivedTarget).
  void SetRequestURI(std::string_view u) {
    if (u.empty()) {
      targetCleared_ = targetCleared_ || !Line().RequestURI.empty();
    } else if (u != RequestURI()) {
      RequestLine& l = Mutable();
      l.RequestURI.assign(u);
      l.TargetParsed = false;
    }
  }
  // Whether URL's path and query are what parsing RequestURI would give.
  bool TargetParsed() const { return !targetCleared_ && Line().TargetParsed; }
  // The target as the client sent it, when writing it as it came gives the line that URL would
  // give (its path and query unchanged since, nothing in them to escape); empty otherwise.
  std::string_view ReceivedTarget() const;
  // The whole block: for a parser filling it in place (a request of its own then).
  RequestLine& MutableLine() { return Mutable(); }
  const RequestLine& Line() const { return line_ ? *line_ : DefaultLine(); }
  // Whether both requests share one request line block.
  bool SharesLineWith(const Request& o) const { return line_ == o.line_; }
  // The request line block as it is now, to put back with RestoreLine once a call that ran on
  // a changed line returns (a layer that points the request elsewhere for its next layer only).
  std::shared_ptr<RequestLine> SaveLine() const { return line_; }
  void RestoreLine(std::shared_ptr<RequestLine> saved) {
    line_ = std::move(saved);
    targetCleared_ = false;
  }

  // What PointAt changed, to give back to Unpoint.
  struct Pointed {
    std::shared_ptr<RequestLine> line;  // the caller's block
    std::string scheme;                 // the caller's scheme and host, when changed in place
    std::string host;
    const std::shared_ptr<const http::URL>* server = nullptr;  // the caller's PointedServer
    bool inPlace = false;
  };
  // Points the request at another server (SetURLTarget) for the layers it is passed on to, and
  // Unpoint gives the caller its line back once they return: the same as SaveLine,
  // SetURLTarget and RestoreLine, but a block nobody else holds is changed in place and back
  // instead of copied.
  Pointed PointAt(std::string_view scheme, std::string_view host);
  // The same towards a server's own URL record (its scheme and host; the path and query stay
  // the client's), which PointedServer shows to the layers called next.
  Pointed PointAt(const std::shared_ptr<const http::URL>& server);
  void Unpoint(Pointed&& p);
  // The URL record of the server that a balancer pointed the request at, or null. It is the
  // balancer's own handle, borrowed: valid until the layer it was passed to first suspends, so a
  // layer that keeps it (an access-log record) copies the handle at once. A later change of the
  // URL's target forgets it.
  const std::shared_ptr<const http::URL>* PointedServer() const { return server_; }

  // --- handles: a copy shares them ---
  http::Header Header;
  // Never null on a server request (NoBody() when there is none).
  BodyPtr Body = NoBody();
  // -1 when unknown (chunked); 0 with a body means unknown for client requests, as in Go.
  int64_t ContentLength = 0;
  std::vector<std::string> TransferEncoding;
  // Server: the client asked to close after this request. Client: close after the answer.
  bool Close = false;
  // Trailer fields announced by the request; filled when the body has been read to its end.
  // Copies of a request with a body share one trailer map; a bodiless request holds none.
  http::Header Trailer;
  // "ip:port" of the peer (the PROXY header's source for trusted peers).
  std::string RemoteAddr;
  std::shared_ptr<const TLSConnectionState> TLS;

  // The request's context: ends when the client goes away or the server closes the connection.
  const base::Context& Context() const { return ctx_; }
  void SetContext(base::Context ctx) { ctx_ = std::move(ctx); }
  // A shallow copy with another context.
  Request WithContext(base::Context ctx) const {
    Request r = *this;
    r.ctx_ = std::move(ctx);
    return r;
  }

  bool ProtoAtLeast(int major, int minor) const {
    const RequestLine& l = Line();
    return l.ProtoMajor > major || (l.ProtoMajor == major && l.ProtoMinor >= minor);
  }
  std::string_view UserAgent() const { return Header.Get("User-Agent"); }
  std::string_view Referer() const { return Header.Get("Referer"); }
  std::vector<http::Cookie> Cookies() const { return ReadCookies(Header); }
  // The named cookie, or ErrNoCookie.
  base::Result<http::Cookie> Cookie(std::string_view name) const;
  void AddCookie(const http::Cookie& c);
  // The user and password of "Authorization: Basic ...".
  std::optional<std::pair<std::string, std::string>> BasicAuth() const;
  void SetBasicAuth(std::string_view user, std::string_view password);

 private:
  static const RequestLine& DefaultLine();
  RequestLine& Mutable();
  void CopyTrailer(const Request& o);

  std::shared_ptr<RequestLine> line_;
  base::Context ctx_;
  const std::shared_ptr<const http::URL>* server_ = nullptr;  // see PointedServer
  // RequestURI reads empty although the block holds a target (see SetRequestURI).
  bool targetCleared_ = false;
};

class Response {
 public:
  std::string Status;  // "200 OK"
  int StatusCode = 200;
  std::string Proto = "HTTP/1.1";
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  http::Header Header;
  BodyPtr Body = NoBody();
  int64_t ContentLength = -1;
  std::vector<std::string> TransferEncoding;
  bool Close = false;
  http::Header Trailer;
  // The request that was sent for this response.
  std::shared_ptr<const http::Request> Request;
  std::shared_ptr<const TLSConnectionState> TLS;

  std::vector<http::Cookie> Cookies() const { return ReadSetCookies(Header); }
};

extern const base::Error ErrNoCookie;  // "http: named cookie not present"

// Parses "Basic base64(user:password)".
std::optional<std::pair<std::string, std::string>> ParseBasicAuth(std::string_view auth);

}  // namespace http
