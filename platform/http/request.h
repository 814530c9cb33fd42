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
#include "platform/http/body.h"
#include "platform/http/cookie.h"
#include "platform/http/header.h"
#include "platform/http/stream.h"
#include "platform/http/url.h"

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

class Request {
 public:
  std::string Method = "GET";
  http::URL URL;
  std::string Proto = "HTTP/1.1";
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  http::Header Header;
  // Never null on a server request (NoBody() when there is none).
  BodyPtr Body = NoBody();
  // -1 when unknown (chunked); 0 with a body means unknown for client requests, as in Go.
  int64_t ContentLength = 0;
  std::vector<std::string> TransferEncoding;
  // Server: the client asked to close after this request. Client: close after the answer.
  bool Close = false;
  // Host header value or the authority of the request target.
  std::string Host;
  // Trailer fields announced by the request; filled when the body has been read to its end.
  http::Header Trailer;
  // "ip:port" of the peer (the PROXY header's source for trusted peers).
  std::string RemoteAddr;
  // The unmodified request target of the request line (server side only).
  std::string RequestURI;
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
    return ProtoMajor > major || (ProtoMajor == major && ProtoMinor >= minor);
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
  base::Context ctx_;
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
