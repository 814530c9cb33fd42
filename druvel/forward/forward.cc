// Construction, the HTTP path and the error-answering transport.
#include "druvel/forward/forward.h"

#include <chrono>

#include "druvel/forward/internal.h"
#include "druvel/utils/dumpreq.h"
#include "druvel/utils/logfields.h"
#include "druvel/utils/netutils.h"
#include "platform/http/proxy/recorder.h"
#include "platform/logging/process.h"

namespace druvel::forward {

struct Forwarder::Setters {
  static httpForwarder& http(Forwarder& f) { return f.httpForwarder_; }
  static bool& stream(Forwarder& f) { return f.stream_; }
};

optSetter PassHostHeader(bool b) {
  return [b](Forwarder& f) {
    Forwarder::Setters::http(f).passHost = b;
    return base::Ok();
  };
}

optSetter RoundTripper(http::RoundTripperPtr r) {
  return [r = std::move(r)](Forwarder& f) {
    Forwarder::Setters::http(f).roundTripper = r;
    return base::Ok();
  };
}

optSetter Rewriter(ReqRewriterPtr r) {
  return [r = std::move(r)](Forwarder& f) {
    Forwarder::Setters::http(f).rewriter = r;
    return base::Ok();
  };
}

optSetter BufferPool(http::BufferPoolPtr pool) {
  return [pool = std::move(pool)](Forwarder& f) {
    Forwarder::Setters::http(f).bufferPool = pool;
    return base::Ok();
  };
}

optSetter Stream(bool stream) {
  return [stream](Forwarder& f) {
    Forwarder::Setters::stream(f) = stream;
    return base::Ok();
  };
}

optSetter WebsocketConnectionClosedHook(WebsocketClosedHook hook) {
  return [hook = std::move(hook)](Forwarder& f) {
    Forwarder::Setters::http(f).websocketConnectionClosedHook = hook;
    return base::Ok();
  };
}

optSetter ResponseModifier(http::ReverseProxy::ModifyResponseFunc modifier) {
  return [modifier = std::move(modifier)](Forwarder& f) {
    Forwarder::Setters::http(f).modifyResponse = modifier;
    return base::Ok();
  };
}

optSetter StreamingFlushInterval(base::Duration interval) {
  return [interval](Forwarder& f) {
    Forwarder::Setters::http(f).flushInterval = interval;
    return base::Ok();
  };
}

namespace internal {

void ApplyRequestTarget(http::Request& out) {
  // The server parsed the target into the URL already; only a URL changed since then (or a
  // request built by hand) needs the target parsed again.
  if (!out.RequestURI().empty() && !out.TargetParsed()) {
    auto client = http::ParseRequestURI(out.RequestURI());
    if (!client) {
      logging::process::Warnf("trindle/druvel/forward: error when parsing RequestURI: %s",
                              client.error());
    } else {
      http::URL& u = out.MutableURL();
      u.Path = std::move(client->Path);
      u.RawPath = std::move(client->RawPath);
      u.RawQuery = std::move(client->RawQuery);
    }
  }
  out.SetRequestURI("");
}

}  // namespace internal

base::Result<std::shared_ptr<Forwarder>> Forwarder::New(const std::vector<optSetter>& options) {
  auto f = std::make_shared<Forwarder>(Key());
  for (const optSetter& opt : options) {
    if (auto st = opt(*f); !st) {
      return st.error();
    }
  }
  httpForwarder& h = f->httpForwarder_;
  if (f->stream_) {
    if (h.flushInterval == base::Duration::zero()) {
      h.flushInterval = std::chrono::milliseconds(100);
    }
  } else {
    h.flushInterval = base::Duration::zero();
  }
  if (h.rewriter == nullptr) {
    // The default keeps the X-Forwarded values a request brings: whether a peer may set them is
    // decided in front of the forwarder, by the entry point's forwarded-header rewriter, which
    // the proxy server hands in as the Rewriter option.
    h.rewriter = std::make_shared<HeaderRewriter>(true, Hostname());
  }
  if (h.roundTripper == nullptr) {
    h.roundTripper = http::DefaultTransport();
  }
  f->handlerContext_.errHandler = utils::DefaultErrorHandler;
  if (!h.tlsClientConfig) {
    if (auto* t = dynamic_cast<http::Transport*>(h.roundTripper.get())) {
      h.tlsClientConfig = t->TLSConfig();
    }
  }

  http::TransportOptions wsOptions;
  wsOptions.Proxy = http::ProxyFromEnvironment();
  wsOptions.DisableKeepAlives = true;
  if (h.tlsClientConfig) {
    // The upgrade needs HTTP/1.1 even from a server that would speak HTTP/2.
    http::TLSClientConfig tls = *h.tlsClientConfig;
    tls.NextProtos = {"http/1.1"};
    wsOptions.TLSClient = std::move(tls);
  }
  auto ws = http::Transport::New(std::move(wsOptions));
  if (!ws) {
    return ws.error();
  }
  f->websocketTransport_ = std::move(*ws);

  http::ReverseProxy& p = f->proxy_;
  Forwarder* self = f.get();
  p.Director = [self](http::Request& out) { self->rewriteRequest(out); };
  p.Transport = h.roundTripper;
  // Failed exchanges are answered by the error handler inside the proxy: no round tripper
  // layer (and coroutine frame) of its own on every request.
  p.TransportErrorResponse = [handler = f->handlerContext_.errHandler](const http::Request& req,
                                                                       const base::Error& err) {
    return AnswerFailure(handler, req, err);
  };
  p.FlushInterval = h.flushInterval;
  p.ModifyResponse = h.modifyResponse;
  p.BufferPool = h.bufferPool;
  return f;
}

http::Task<void> Forwarder::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // The common path hands the proxy's own coroutine back: no frame of the forwarder's.
  if (!utils::DebugEnabled() && !IsWebsocketRequest(r)) {
    return proxy_.ServeHTTP(w, r);
  }
  return serveTraced(w, r);
}

http::Task<void> Forwarder::serveTraced(http::ResponseWriter& w, http::Request& r) {
  utils::ServeTrace trace("trindle/druvel/forward: ", r);
  if (IsWebsocketRequest(r)) {
    co_await serveWebSocket(w, r);
    co_return;
  }
  co_await serveHTTP(w, r);
}

void Forwarder::rewriteRequest(http::Request& out) const {
  // The balancer pointed `out` at a server (scheme and host); the path and query are the
  // client's.
  internal::ApplyRequestTarget(out);
  out.SetProto("HTTP/1.1", 1, 1);
  if (httpForwarder_.rewriter != nullptr) {
    httpForwarder_.rewriter->Rewrite(out);
  }
  if (!httpForwarder_.passHost) {
    out.SetHost(out.URL().Host);
  }
}

http::Task<void> Forwarder::serveHTTP(http::ResponseWriter& w, http::Request& r) {
  utils::ServeTrace trace("trindle/druvel/forward/http: ", r);
  if (!utils::DebugEnabled()) {
    co_await proxy_.ServeHTTP(w, r);
  } else {
    const auto start = std::chrono::steady_clock::now();
    utils::ProxyWriter pw(w);
    co_await proxy_.ServeHTTP(pw, r);
    const base::Duration took = std::chrono::steady_clock::now() - start;
    if (r.TLS != nullptr) {
      logging::process::Debugf(
          "trindle/druvel/forward/http: Round trip: %v, code: %v, Length: %v, duration: %v "
          "tls:version: %x, tls:resume:%t, tls:csuite:%x, tls:server:%v",
          r.URL().String(), pw.StatusCode(), pw.GetLength(), took, r.TLS->Version, r.TLS->DidResume,
          r.TLS->CipherSuite, r.TLS->ServerName);
    } else {
      logging::process::Debugf(
          "trindle/druvel/forward/http: Round trip: %v, code: %v, Length: %v, duration: %v",
          r.URL().String(), pw.StatusCode(), pw.GetLength(), took);
    }
  }
}

http::Task<base::Result<http::Response>> ErrorHandlingRoundTripper::RoundTrip(
    const http::Request& req) {
  auto res = co_await roundTripper_->RoundTrip(req);
  if (res) {
    co_return res;
  }
  co_return co_await AnswerFailure(errorHandler_, req, res.error());
}

http::Task<http::Response> AnswerFailure(utils::ErrorHandlerPtr handler, const http::Request& req,
                                         base::Error err) {
  http::Recorder rec;
  http::Request failed = req;
  co_await handler->ServeHTTP(rec, failed, err);
  http::Response answer = rec.Result();
  if (answer.ContentLength < 0 && answer.Trailer.Len() == 0) {
    answer.ContentLength = static_cast<int64_t>(rec.Body.size());  // the whole answer is here
  }
  co_return answer;
}

}  // namespace druvel::forward
