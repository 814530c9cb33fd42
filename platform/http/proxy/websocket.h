// Websocket connections at the HTTP level (RFC 6455 §4): the opening handshake on both sides
// and handing the upgraded connection over. The forwarder proxies websockets with these: it
// dials the server through the client transport, accepts the client on its hijacked
// connection, and relays frames (a byte relay: RelayStreams passes pings, pongs and close
// frames through untouched).
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/client/transport.h"
#include "platform/http/core/request.h"
#include "platform/http/core/response_writer.h"
#include "platform/http/proxy/relay.h"

namespace http {

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string WebsocketAcceptKey(std::string_view key);
// A fresh Sec-WebSocket-Key: 16 random bytes in base64.
std::string NewWebsocketKey();

// Whether `r` is a valid client opening handshake. The error reads as Go's websocket library
// says it; Code() is the status to answer (400, 405 for a method other than GET).
base::Status CheckWebsocketRequest(const Request& r);

// The server side: checks the handshake, takes the connection over and writes "101 Switching
// Protocols" with Upgrade, Connection and Sec-WebSocket-Accept, then the fields of `extra`
// (a "Sec-Websocket-Protocol" among them names the chosen subprotocol). A bad handshake is
// answered with its status and "Sec-Websocket-Version: 13"; the connection is then not taken.
Task<base::Result<Hijacked>> AcceptWebsocket(ResponseWriter& w, const Request& r,
                                             const Header& extra = Header());

struct WebsocketDial {
  // The server's answer. When refused, its body holds at most the first 1024 bytes.
  Response Res;
  bool Refused = false;
  // The upgraded connection and the bytes the server sent after its answer (when not refused).
  Hijacked Conn;
};

// The client side: sends the opening handshake for `req` ("ws"/"wss" URLs go as http/https)
// through `rt` with the request's own fields plus Upgrade, Connection, Sec-WebSocket-Key and
// Sec-WebSocket-Version (replacing any the caller set). An answer that is not a valid switch is
// a refusal; only a failure to get an answer is an error. The transport must not offer HTTP/2
// for "wss" (give it a TLS configuration whose ALPN is "http/1.1").
Task<base::Result<WebsocketDial>> DialWebsocket(RoundTripper& rt, Request req);

}  // namespace http
