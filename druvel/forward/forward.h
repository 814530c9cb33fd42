// druvel/forward: the last handler of every backend chain. The Forwarder sends a request whose URL
// the balancer set to the chosen server and copies the answer back: plain HTTP through
// http::ReverseProxy, websocket upgrades by relaying messages between two websocket connections.
// Built by the server's backend-chain builder (one per frontend and entry point) and by the
// error-pages middleware; the entry point's forwarded-header rewriter wraps HeaderRewriter.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "druvel/utils/handler.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/http/client/tls_client.h"
#include "platform/http/client/transport.h"
#include "platform/http/core/buffer_pool.h"
#include "platform/http/core/handler.h"
#include "platform/http/proxy/reverse_proxy.h"

namespace druvel::forward {

// Whether `r` asks for a websocket: the first "Connection" value lists "upgrade" and the first
// "Upgrade" value lists "websocket" (comma lists, white space trimmed, any letter case). Later
// values of either header are not looked at.
bool IsWebsocketRequest(const http::Request& r);

// Changes an outgoing request in place; shared by many forwarders and requests at once.
class ReqRewriter {
 public:
  virtual ~ReqRewriter() = default;
  virtual void Rewrite(http::Request& r) const = 0;
};

using ReqRewriterPtr = std::shared_ptr<const ReqRewriter>;

// Writes the X-Forwarded headers and X-Real-Ip of an outgoing request.
class HeaderRewriter final : public ReqRewriter {
 public:
  HeaderRewriter(bool trustForwardHeader, std::string hostname)
      : TrustForwardHeader(trustForwardHeader), Hostname(std::move(hostname)) {}

  // Keep the X-Forwarded values and X-Real-Ip that arrive with the request.
  const bool TrustForwardHeader;
  // Written as X-Forwarded-Server; empty writes none.
  const std::string Hostname;

  void Rewrite(http::Request& r) const override;
};

// The machine's host name, or "localhost" when it cannot be read.
std::string Hostname();

// A transport that answers its own failures: the error handler's answer to the failed request
// comes back as the server's response, so layers above see 502, 504 or 499 as ordinary answers.
// The error handler's answer to a failed exchange, as a response.
http::Task<http::Response> AnswerFailure(utils::ErrorHandlerPtr handler, const http::Request& req,
                                         base::Error err);

// A round tripper that answers its failures through the error handler. The forwarder does the
// same inside its proxy; this is for callers that need it as a round tripper.
class ErrorHandlingRoundTripper final : public http::RoundTripper {
 public:
  ErrorHandlingRoundTripper(http::RoundTripperPtr roundTripper, utils::ErrorHandlerPtr errorHandler)
      : roundTripper_(std::move(roundTripper)), errorHandler_(std::move(errorHandler)) {}

  // Never fails.
  http::Task<base::Result<http::Response>> RoundTrip(const http::Request& req) override;

  const http::RoundTripperPtr& Wrapped() const { return roundTripper_; }

 private:
  http::RoundTripperPtr roundTripper_;
  utils::ErrorHandlerPtr errorHandler_;
};

// Called when a proxied websocket connection has ended, with the incoming request and the
// client connection's identity (the one the server's state hook reported "hijacked").
using WebsocketClosedHook = std::function<void(const http::Request& r, const http::ConnPtr& c)>;

class Forwarder;
// An option of New: sets one setting of the forwarder under construction.
using optSetter = std::function<base::Status(Forwarder&)>;

optSetter PassHostHeader(bool b);
optSetter RoundTripper(http::RoundTripperPtr r);
optSetter Rewriter(ReqRewriterPtr r);
optSetter BufferPool(http::BufferPoolPtr pool);
optSetter Stream(bool stream);
optSetter WebsocketConnectionClosedHook(WebsocketClosedHook hook);
optSetter ResponseModifier(http::ReverseProxy::ModifyResponseFunc modifier);
optSetter StreamingFlushInterval(base::Duration interval);

class Forwarder final : public http::Handler {
 public:
  // Applies the options in order (the first failure ends New with its error) and fills in what
  // they left out: a flush interval of 100 ms when streaming (none otherwise), a HeaderRewriter
  // on the machine's host name, the default transport, and the standard error handler, which
  // answers the transport's failures.
  static base::Result<std::shared_ptr<Forwarder>> New(const std::vector<optSetter>& options = {});

  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

  // The settings New settled, for the builder's and the tests' eyes.
  bool PassHost() const { return httpForwarder_.passHost; }
  bool Streaming() const { return stream_; }
  base::Duration FlushInterval() const { return httpForwarder_.flushInterval; }
  const ReqRewriterPtr& Rewriter() const { return httpForwarder_.rewriter; }
  // The round tripper given (or the default transport); failures are answered by the proxy.
  const http::RoundTripperPtr& RoundTripper() const { return httpForwarder_.roundTripper; }
  const std::optional<http::TLSClientConfig>& TLSClientConfig() const {
    return httpForwarder_.tlsClientConfig;
  }

  struct Setters;  // what the options write through
  class Key {      // only New makes forwarders
    Key() = default;
    friend class Forwarder;
  };
  explicit Forwarder(Key) {}
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

 private:
  struct httpForwarder {
    http::RoundTripperPtr roundTripper;
    ReqRewriterPtr rewriter;
    bool passHost = false;
    base::Duration flushInterval{0};
    http::ReverseProxy::ModifyResponseFunc modifyResponse;
    std::optional<http::TLSClientConfig> tlsClientConfig;
    http::BufferPoolPtr bufferPool;
    WebsocketClosedHook websocketConnectionClosedHook;
  };
  struct handlerContext {
    utils::ErrorHandlerPtr errHandler;
  };

  http::Task<void> serveHTTP(http::ResponseWriter& w, http::Request& r);
  // Websocket requests and the debug level's traced path.
  http::Task<void> serveTraced(http::ResponseWriter& w, http::Request& r);
  http::Task<void> serveWebSocket(http::ResponseWriter& w, http::Request& r);
  // The director: the outgoing copy gets the client's path and query on the server's URL.
  void rewriteRequest(http::Request& out) const;

  httpForwarder httpForwarder_;
  handlerContext handlerContext_;
  bool stream_ = false;

  // Built by New from the settings above and shared by every request.
  http::ReverseProxy proxy_;
  // Dials websocket servers: proxies from the environment, the forwarder's TLS settings
  // offering only HTTP/1.1, no pooling.
  http::TransportPtr websocketTransport_;
};

}  // namespace druvel::forward
