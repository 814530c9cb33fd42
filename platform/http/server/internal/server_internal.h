// Shared by the server's units (server.cc, tls.cc, h2_server.cc); not part of the room's API.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <memory>
#include <string>

#include "platform/http/server/server.h"

namespace http {

struct TLSConfig::Native {
  boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_server};
  std::vector<unsigned char> alpn;  // the server's protocols in wire form
};

struct Certificate::Native {
  X509* leaf = nullptr;
  EVP_PKEY* key = nullptr;
  STACK_OF(X509) * chain = nullptr;  // intermediates
  ~Native();
};

}  // namespace http

namespace http::internal {

// What the handshake settled, read from a finished SSL object.
std::shared_ptr<const TLSConnectionState> TLSStateOf(SSL* ssl);

class DeadlineQueue;

// What an HTTP/2 connection needs from its server. The pointers lie in the server's state,
// which `owner` keeps.
struct H2Env {
  const HTTP2Options* options = nullptr;
  size_t maxHeaderBytes = 0;
  size_t maxHeaderCount = 0;
  base::Duration idleTimeout{0};
  base::Duration writeTimeout{0};
  HandlerPtr handler;
  base::Context ctx;  // the connection's context (server, conn values)
  std::string remoteAddr;
  std::shared_ptr<const TLSConnectionState> tls;
  const std::function<void(std::string_view)>* errorLog = nullptr;
  // The worker's deadlines, when the connection is served on one of the server's workers.
  DeadlineQueue* deadlines = nullptr;
  std::shared_ptr<const void> owner;
};

// A running HTTP/2 session, so that the server can end it gracefully or at once.
class H2Session {
 public:
  virtual ~H2Session() = default;
  virtual void GoAway() = 0;  // graceful: no new streams, finish the open ones
  virtual void Abort() = 0;
};

// Serves HTTP/2 on `s` until the connection ends. `registerSession` is called with the running
// session (and with null when it ends).
Task<base::Status> ServeH2(H2Env env, Stream& s, std::string preread,
                           std::function<void(H2Session*)> registerSession);
// Serves HTTP/2 on `s`, which the connection owns, with nothing waiting on it: an idle
// connection is a read wait on its socket. `track` is called with the session and true before
// it starts, and with it and false once the connection has ended (the stream closed); with null
// and false when no session could be made.
void StartH2(const boost::asio::any_io_executor& ex, H2Env env, StreamPtr s, std::string preread,
             std::function<void(H2Session*, bool)> track);

// Per-handshake data the TLS callbacks read (SSL ex data).
struct HandshakeInfo {
  std::string localAddr;
  std::string remoteAddr;
  bool allowH2 = true;
  std::string error;  // why the certificate callback failed
};
int HandshakeInfoIndex();

// The connections a listening socket holds that accept has not taken yet, and a few more that
// the kernel may be queueing meanwhile: those were made before an option just set on the
// listening socket and did not copy it. As good as all when it cannot tell.
int QueuedConnections(int listenFd);

// The process-wide cached Date header value, refreshed once a second.
std::string_view CurrentDate();

// The Content-Length a handler set in its answer's header, -1 without a valid one.
int64_t DeclaredLength(const http::Header& h);

}  // namespace http::internal
