/*
 * Performs both ends of the websocket opening handshake over HTTP/1.1. AcceptWebsocket validates
 * the request, hijacks the connection and writes the 101 answer itself; DialWebsocket sends the
 * request and verifies the answer against the key it generated. Both derive the accept value
 * through WebsocketAcceptKey. On success the caller gets a raw connection, and no frame is parsed
 * here.
 */
#include "platform/http/proxy/websocket.h"

#include <openssl/rand.h>

#include "platform/base/encoding.h"
#include "platform/base/fmt.h"
#include "platform/base/hash.h"
#include "platform/http/core/handler.h"
#include "platform/http/core/status.h"

namespace http {

namespace {

constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// A field may hold a comma-separated list, so "Connection: keep-alive, Upgrade" has to match the
// token "upgrade".
bool HasToken(const Header& h, std::string_view key, std::string_view token) {
  std::vector<std::string_view> v = h.Values(key);
  return HeaderValuesContainToken(v, token);
}

base::Error HandshakeError(std::string msg, int status) {
  base::Error e(std::move(msg));
  e.WithCode(status);
  return e;
}

bool ValidChallengeKey(std::string_view key) {
  if (key.empty()) {
    return false;
  }
  // Valid base64 is not enough: "c2hvcnQ=" decodes to 5 bytes and is turned down.
  auto decoded = base::base64::StdEncoding.DecodeString(key);
  return decoded && decoded->size() == 16;
}

}  // namespace

// The hash covers the base64 text of the key as sent, not its 16 decoded bytes.
std::string WebsocketAcceptKey(std::string_view key) {
  std::string in(key);
  in += kGUID;
  return base::base64::StdEncoding.EncodeToString(base::Sha1(in));
}

std::string NewWebsocketKey() {
  unsigned char raw[16];
  RAND_bytes(raw, sizeof raw);
  return base::base64::StdEncoding.EncodeToString(
      std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

base::Status CheckWebsocketRequest(const Request& r) {
  constexpr std::string_view kBad = "websocket: the client is not using the websocket protocol: ";
  if (!HasToken(r.Header, "Connection", "upgrade")) {
    return HandshakeError(std::string(kBad) + "'upgrade' token not found in 'Connection' header",
                          StatusBadRequest);
  }
  if (!HasToken(r.Header, "Upgrade", "websocket")) {
    return HandshakeError(std::string(kBad) + "'websocket' token not found in 'Upgrade' header",
                          StatusBadRequest);
  }
  // Checked after the two upgrade tokens, so a POST without them gets 400 and only one that asks
  // for a websocket gets 405.
  if (r.Method() != "GET") {
    return HandshakeError(std::string(kBad) + "request method is not GET", StatusMethodNotAllowed);
  }
  if (!HasToken(r.Header, "Sec-Websocket-Version", "13")) {
    return HandshakeError(
        "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header",
        StatusBadRequest);
  }
  if (!ValidChallengeKey(r.Header.Get("Sec-Websocket-Key"))) {
    return HandshakeError(
        "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 "
        "encoded value of 16-byte in length",
        StatusBadRequest);
  }
  return base::Ok();
}

Task<base::Result<Hijacked>> AcceptWebsocket(ResponseWriter& w, const Request& r,
                                             const Header& extra) {
  if (auto st = CheckWebsocketRequest(r); !st) {
    // Set before Error sends the response; a later change to the headers would not reach the
    // client.
    w.Header().Set("Sec-Websocket-Version", "13");
    int code = st.error().Code();
    co_await Error(w, StatusText(code), code);
    co_return st.error();
  }
  Hijacker* hj = w.AsHijacker();
  if (hj == nullptr) {
    co_await Error(w, StatusText(StatusInternalServerError), StatusInternalServerError);
    co_return base::Errorf("websocket: response does not implement http.Hijacker (%s)",
                           w.TypeName());
  }
  // Once this succeeds, the HTTP response is out of use: later failures can only be returned, not
  // answered with a status.
  auto conn = co_await hj->Hijack();
  if (!conn) {
    co_return conn.error();
  }
  std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  head += WebsocketAcceptKey(r.Header.Get("Sec-Websocket-Key"));
  head += "\r\n";
  // The subprotocol is written here and skipped below, so that it appears once.
  if (std::string_view proto = extra.Get("Sec-Websocket-Protocol"); !proto.empty()) {
    head += "Sec-WebSocket-Protocol: ";
    head += proto;
    head += "\r\n";
  }
  extra.WriteSkipping(head,
                      [](std::string_view k) { return EqualFold(k, "Sec-Websocket-Protocol"); });
  head += "\r\n";
  // conn is still local, so after a failed write the caller has nothing to close.
  if (auto st = co_await conn->Conn->Write(head); !st) {
    conn->Conn->Close();
    co_return st.error();
  }
  co_return std::move(*conn);
}

Task<base::Result<WebsocketDial>> DialWebsocket(RoundTripper& rt, Request req) {
  if (req.URL().Scheme == "ws") {
    req.MutableURL().Scheme = "http";
  } else if (req.URL().Scheme == "wss") {
    req.MutableURL().Scheme = "https";
  }
  req.SetMethod("GET");
  req.Body = NoBody();
  req.ContentLength = 0;
  std::string key = NewWebsocketKey();
  req.Header.Set("Upgrade", "websocket");
  req.Header.Set("Connection", "Upgrade");
  req.Header.Set("Sec-WebSocket-Key", key);
  req.Header.Set("Sec-WebSocket-Version", "13");
  auto res = co_await rt.RoundTrip(req);
  if (!res) {
    co_return res.error();
  }
  WebsocketDial out;
  UpgradeBody* up = AsUpgradeBody(*res);
  // A 101 status alone does not count: the accept value must match the key sent in this very
  // request, otherwise the answer is treated as a refusal.
  if (res->StatusCode == StatusSwitchingProtocols && up != nullptr &&
      HasToken(res->Header, "Upgrade", "websocket") &&
      HasToken(res->Header, "Connection", "upgrade") &&
      res->Header.Get("Sec-Websocket-Accept") == WebsocketAcceptKey(key)) {
    out.Conn = up->Take();
    res->Body = NoBody();
    out.Res = std::move(*res);
    co_return out;
  }
  // Refused: keep the start of the answer's body for whoever relays it.
  out.Refused = true;
  std::string body;
  // An upgrade body is an open stream rather than a finite answer, so it is closed unread and the
  // kept body stays empty.
  if (up != nullptr) {
    (void)up->Close();
  } else {
    char buf[1024];
    while (body.size() < sizeof buf) {
      // The span shrinks by what is already kept: after 1000 bytes the next read may add at most
      // 24, so body never passes 1024. A read error ends the loop but keeps what arrived.
      auto n = co_await res->Body->Read(std::span(buf, sizeof buf - body.size()));
      if (!n) {
        break;
      }
      body.append(buf, *n);
    }
    (void)res->Body->Close();
  }
  res->Body = std::make_shared<StringBody>(std::move(body));
  out.Res = std::move(*res);
  co_return out;
}

}  // namespace http
