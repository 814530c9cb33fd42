// platform/http: the HTTP layer every request-path room stands on. The server side (Server,
// listeners, TLS, HTTP/2) is called by the entry points; handlers, middlewares and the forwarder
// are written against Handler, Request and ResponseWriter; control-path code uses the client.
//
// Core types (stable; the server and the client side are built on them):
//   Header          shared, case-insensitive field map keeping order and stored spelling
//                   (Get/Values/Set/Add/Del, SetRaw/AddRaw, Fields(), Clone(), Write()).
//   URL, Values     Go's net/url: Parse, ParseRequestURI, String, EscapedPath, RequestURI,
//                   ResolveReference, Query/ParseQuery/Encode, QueryEscape, PathEscape.
//   Cookie          ReadCookies (Cookie header), ReadSetCookies, Cookie::String (Set-Cookie).
//   StatusText, DetectContentType, FormatHTTPDate/ParseHTTPTime.
//   Body            async stream: co_await Read(span) -> Result<size_t>, ErrEOF at the end;
//                   NoBody(), StringBody, ReadAll.
//   Stream          type-erased async byte stream (ReadSome/Write/WriteV/Close), what Hijack
//                   hands over; native.h reaches the Asio socket or TLS stream behind it.
//   Conn, ConnState connection identity and the states the server's hook reports.
//   Request         value of handles: Method, URL, Proto, Header, Body, ContentLength,
//                   TransferEncoding, Close, Host, Trailer, RemoteAddr, RequestURI, TLS and a
//                   base::Context (ServerContextKey, ConnContextKey, LocalAddrContextKey).
//   Response        the client-side answer (Status, StatusCode, Header, Body, Trailer...).
//   ResponseWriter  Header(), WriteHeader(code), co_await Write(bytes), capabilities
//                   AsFlusher()/AsHijacker()/AsCloseNotifier() (null when absent), TypeName().
//   Handler         virtual Task<void> ServeHTTP(ResponseWriter&, Request&); HandlerFunc;
//                   Error(w, text, code) as Go's http.Error; NotFound.
// These are platform/http/core, with buffer_pool.h. Server side, platform/http/server: server.h
// (Server, ServerOptions, Listen, listener wrappers, TLSConfig). Client side,
// platform/http/client: transport.h (Transport, RoundTripper, proxies, UpgradeBody),
// tls_client.h, trace.h (ClientTrace), client.h (Client, blocking Do). Between the two,
// platform/http/proxy: reverse_proxy.h (ReverseProxy), websocket.h (handshakes), relay.h
// (RelayStreams), recorder.h (Recorder), fs.h (FileServer).
#pragma once

#include "platform/http/core/body.h"
#include "platform/http/core/cookie.h"
#include "platform/http/core/handler.h"
#include "platform/http/core/header.h"
#include "platform/http/core/request.h"
#include "platform/http/core/response_writer.h"
#include "platform/http/core/sniff.h"
#include "platform/http/core/status.h"
#include "platform/http/core/stream.h"
#include "platform/http/core/url.h"
