/*
 * Sends API calls to one of several base URLs and returns the answer whole or passes it on piece
 * by piece. New turns each configured endpoint into a base URL with its own http::Client; Do and
 * Stream then both run through Exchange, which builds the request, tries the endpoints in turn and
 * remembers the one that answered. StreamJSON and StreamEvents are Stream with a reader that cuts
 * the bytes into items. The remembered index is the one member that changes after New, and it is
 * atomic, so const calls may update it.
 */
#include "platform/clients/apiclient/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/clients/apiclient/unix_transport.h"
#include "platform/http/client/client.h"
#include "platform/http/client/transport.h"
#include "platform/http/core/body.h"
#include "platform/http/core/url.h"

namespace apiclient {

// The base may hold user information, so results, errors and traces are built from the display
// form instead.
struct Client::Endpoint {
  std::string base;     // what call paths are appended to
  std::string display;  // as traces and errors name it: no user information
  bool unix = false;
  http::Client client;
};

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Decides which header values TraceLine replaces with "***"; header names are case-insensitive,
// hence the folded comparison.
bool IsCredentialHeader(std::string_view name) {
  for (std::string_view h :
       {"Authorization", "Proxy-Authorization", "X-Amz-Security-Token", "X-Consul-Token"}) {
    if (base::strings::EqualFoldASCII(name, h)) {
      return true;
    }
  }
  return false;
}

bool IsLoopbackHost(std::string_view host) {
  return host == "localhost" || host.starts_with("127.") || host == "::1";
}

std::string WithoutUserinfo(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    return std::string(url);
  }
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority =
      url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    return std::string(url);
  }
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

std::string TraceLine(const http::Request& req, std::string_view url, std::string_view outcome,
                      Clock::duration took) {
  std::string headers;
  for (const auto& f : req.Header.Fields()) {
    if (!headers.empty()) {
      headers += ", ";
    }
    headers += f.Key;
    headers += ": ";
    headers += IsCredentialHeader(f.Key) ? std::string("***") : std::string(f.Value);
  }
  return base::Sprintf("%s %s {%s} %s in %v", req.Method(), MaskCredentials(url), headers, outcome,
                       std::chrono::duration_cast<base::Duration>(took));
}

// The base URL for an endpoint as written in a provider's settings.
base::Result<std::shared_ptr<Client::Endpoint>> ParseEndpoint(std::string_view raw,
                                                              const Options& o,
                                                              const http::TransportPtr& tcp) {
  auto ep = std::make_shared<Client::Endpoint>();
  // Call paths are appended as they are, so a trailing slash here would double the one they start
  // with.
  std::string text(base::strings::TrimRight(raw, "/"));
  if (text.starts_with("unix://")) {
    std::string path = text.substr(7);
    if (path.empty()) {
      return base::Error(base::Sprintf("unix endpoint %q names no socket", raw));
    }
    ep->unix = true;
    ep->base = "http://localhost";
    ep->display = "unix://" + path;
    ep->client.Transport = NewUnixTransport(path, o.ConnectTimeout, o.ResponseHeaderTimeout);
  } else {
    if (text.starts_with("tcp://")) {
      text = (o.TLS ? "https://" : "http://") + text.substr(6);
    } else if (text.find("://") == std::string::npos) {
      text = (o.TLS ? "https://" : "http://") + text;
    }
    auto u = http::Parse(text);
    if (!u) {
      return base::Error(
          base::Sprintf("invalid endpoint %q: %s", WithoutUserinfo(raw), u.error().Message()));
    }
    if (u->Scheme != "http" && u->Scheme != "https") {
      return base::Error(
          base::Sprintf("endpoint %q: unsupported scheme %q", WithoutUserinfo(raw), u->Scheme));
    }
    ep->base = text;
    ep->display = WithoutUserinfo(text);
    // All endpoints that are not unix sockets share this one transport.
    ep->client.Transport = tcp;
  }
  ep->client.Timeout = o.RequestTimeout;
  return ep;
}

// Runs once per attempt, so that each endpoint gets a new body read from its start. An empty body
// leaves the length and body of the request untouched.
void SetBody(http::Request& req, const Call& call) {
  if (!call.Body.empty()) {
    req.ContentLength = static_cast<int64_t>(call.Body.size());
    req.Body = std::make_shared<http::StringBody>(call.Body);
  }
}

// The data handler of a streamed answer that hands each item `reader` frames to `onItem`.
template <class Reader, class F>
Client::DataFunc Framed(Reader& reader, const F& onItem) {
  // Both captures are references: the reader keeps an unfinished item between chunks, and it and
  // the callback must outlive the stream. They do, because Stream blocks until the exchange is
  // over. One chunk may yield no item or several; the first error from the reader or the callback
  // ends the stream.
  return [&reader, &onItem](std::string_view data) -> base::Status {
    auto items = reader.Feed(data);
    if (!items) {
      return items.error();
    }
    for (const auto& item : *items) {
      if (base::Status st = onItem(item); !st) {
        return st;
      }
    }
    return base::Ok();
  };
}

}  // namespace

base::Error StatusError(const Response& res) {
  std::string body = res.Body.size() > 512 ? res.Body.substr(0, 512) + "..." : res.Body;
  return base::Error(base::Sprintf("%s answered %d: %s", res.URL, res.StatusCode, body));
}

// Searches a lower-cased copy but copies from the original, so offsets must mean the same in both.
// "/w?Token=abc&x=1" matches at 3, its value runs from 9 to 12, and the result is
// "/w?Token=***&x=1". Longer names that end in "token=" match as well, and an empty value gets no
// stars.
std::string MaskCredentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const std::string lower = base::strings::ToLower(text);
  size_t i = 0;
  while (i < text.size()) {
    size_t at = lower.find("token=", i);
    if (at == std::string::npos) {
      out.append(text.substr(i));
      break;
    }
    size_t valueStart = at + 6;
    out.append(text.substr(i, valueStart - i));
    size_t end = text.find_first_of("& ,;}\"", valueStart);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    if (end > valueStart) {
      out += "***";
    }
    i = end;
  }
  return out;
}

Client::Client(Options options) : opts_(std::move(options)) {}
Client::~Client() = default;

base::Result<std::shared_ptr<Client>> Client::New(Options options) {
  // With no endpoints Exchange would run no attempt and return Ok without an answer.
  if (options.Endpoints.empty()) {
    return base::Error("no endpoint given");
  }
  http::TransportOptions t;
  t.Proxy = http::ProxyFromEnvironment();
  t.DialTimeout = options.ConnectTimeout;
  t.KeepAlive = options.KeepAlive;
  t.TLSHandshakeTimeout = options.TLSHandshakeTimeout;
  t.ResponseHeaderTimeout = options.ResponseHeaderTimeout;
  t.TLSClient = options.TLS;
  auto tcp = http::Transport::New(std::move(t));
  if (!tcp) {
    return tcp.error();
  }
  // The constructor is private, which rules out make_shared. The options are moved here, so the
  // transport settings are taken from them before and the endpoints are read from opts_ after.
  std::shared_ptr<Client> c(new Client(std::move(options)));
  for (const auto& raw : c->opts_.Endpoints) {
    auto ep = ParseEndpoint(raw, c->opts_, *tcp);
    if (!ep) {
      return ep.error();
    }
    c->endpoints_.push_back(std::move(*ep));
  }
  return c;
}

std::vector<std::string> Client::Warnings() const {
  std::vector<std::string> out;
  if (!opts_.Auth.HasCredential()) {
    return out;
  }
  for (const auto& ep : endpoints_) {
    if (ep->unix || !ep->base.starts_with("http://")) {
      continue;
    }
    auto u = http::Parse(ep->base);
    if (u && !IsLoopbackHost(u->Hostname())) {
      out.push_back(base::Sprintf(
          "credentials are sent in clear text to %s: use https for this endpoint", ep->display));
    }
  }
  return out;
}

// One attempt per endpoint, beginning with the last that answered: with three endpoints and
// current_ at 2 the order is 2, 0, 1. An attempt that gets an answer ends the loop whatever its
// status; one that gets none moves on.
base::Status Client::Exchange(const base::Context& ctx, const Call& call, bool stream,
                              const DataFunc& onData, Response& out) const {
  const size_t n = endpoints_.size();
  // Relaxed order is enough: the index is only a hint where to start, and the endpoints it refers
  // to do not change after New.
  const size_t first = current_.load(std::memory_order_relaxed);
  base::Status last = base::Ok();
  for (size_t k = 0; k < n; ++k) {
    const size_t idx = (first + k) % n;
    const Endpoint& ep = *endpoints_[idx];
    std::string url = ep.base + call.Path;
    auto u = http::Parse(url);
    if (!u) {
      return u.error();
    }
    http::Request req;
    req.SetMethod(call.Method);
    req.SetURL(*u);
    // Later settings replace earlier ones of the same name: common headers, basic, bearer, the
    // custom header, then the call's own. A bearer token therefore wins over a user and password,
    // as both use Authorization.
    for (const auto& [k2, v] : opts_.Headers) {
      req.Header.Set(k2, v);
    }
    const Auth& a = opts_.Auth;
    if (!a.User.empty() || !a.Password.empty()) {
      req.SetBasicAuth(a.User, a.Password);
    }
    if (!a.BearerToken.empty()) {
      req.Header.Set("Authorization", "Bearer " + a.BearerToken);
    }
    if (!a.HeaderName.empty()) {
      req.Header.Set(a.HeaderName, a.HeaderValue);
    }
    for (const auto& [k2, v] : call.Headers) {
      req.Header.Set(k2, v);
    }
    SetBody(req, call);
    req.SetContext(ctx);
    // A copy, so that this call's timeout does not change the endpoint shared with other calls.
    http::Client hc = ep.client;
    if (call.Timeout >= base::Duration::zero()) {
      hc.Timeout = call.Timeout;
    }
    if (stream) {
      // A stream may stay open indefinitely, so even a timeout set on the call is dropped; the
      // context ends it instead.
      hc.Timeout = base::Duration::zero();
    }
    const std::string display = ep.display + call.Path;
    const auto start = Clock::now();
    // Set once an answer is in. It decides between returning and trying the next endpoint, and
    // tells the trace whether there is a status to show.
    bool connected = false;
    base::Status st = base::Ok();
    if (!stream) {
      auto res = hc.Do(req);
      if (res) {
        connected = true;
        out.StatusCode = res->StatusCode;
        out.Header = res->Header;
        out.Body = std::string(http::BodyText(*res));
        out.URL = display;
      } else {
        st = res.error();
      }
    } else {
      // The exchange and the reads run on this thread, on an executor of their own, so that the
      // caller's handler may take its time without holding up anyone else's requests.
      asio::io_context io;
      asio::co_spawn(
          io,
          [&]() -> http::Task<void> {
            auto res = co_await hc.DoAsync(req);
            if (!res) {
              st = res.error();
              co_return;
            }
            connected = true;
            out.StatusCode = res->StatusCode;
            out.Header = res->Header;
            out.URL = display;
            if (res->StatusCode < 200 || res->StatusCode > 299) {
              // At most 64 KiB of an error answer is asked for; if that read fails, the error is
              // built with an empty body.
              auto body = co_await http::ReadAll(*res->Body, 64 << 10);
              out.Body = body ? *body : std::string();
              st = StatusError(out);
              co_return;
            }
            if (call.OnHead) {
              call.OnHead(out);
            }
            std::string buf(16 << 10, '\0');
            while (true) {
              auto got = co_await res->Body->Read(std::span<char>(buf.data(), buf.size()));
              if (!got) {
                // End of file is the normal end of the body and leaves the status Ok.
                if (!got.error().Is(base::ErrEOF)) {
                  st = got.error();
                }
                break;
              }
              // The view points into a buffer that the next read overwrites, so a handler must
              // copy what it wants to keep.
              if (base::Status h = onData(std::string_view(buf.data(), *got)); !h) {
                st = h;
                break;
              }
            }
            static_cast<void>(res->Body->Close());
          },
          // Idle connections and their timers stay behind on this executor: once the exchange
          // is over, nothing else may keep the thread.
          [&io](std::exception_ptr) { io.stop(); });
      io.run();
      // When the context has ended, its own error replaces whatever the broken read or connection
      // reported, so callers can recognise a cancellation.
      if (!st && ctx.Err()) {
        st = *ctx.Err();
      }
    }
    // A stream that breaks after its head came in is traced with its status code, not with the
    // error.
    if (opts_.Trace) {
      std::string outcome =
          connected ? std::to_string(out.StatusCode) : "failed: " + st.error().Message();
      opts_.Trace(TraceLine(req, display, outcome, Clock::now() - start));
    }
    // Once an answer has begun, a later failure is returned and not retried elsewhere, as the
    // handler may already have received part of the data.
    if (connected) {
      current_.store(idx, std::memory_order_relaxed);
      return st;
    }
    last = st;
    // The other endpoints would be tried under the same ended context.
    if (ctx.Err()) {
      return last;
    }
  }
  return last;
}

base::Result<Response> Client::Do(const base::Context& ctx, const Call& call) const {
  Response out;
  if (base::Status st = Exchange(ctx, call, false, {}, out); !st) {
    return st.error();
  }
  return out;
}

base::Status Client::Stream(const base::Context& ctx, const Call& call, const DataFunc& onData,
                            Response* head) const {
  Response out;
  base::Status st = Exchange(ctx, call, true, onData, out);
  // Filled on failure too, so a caller can look at the status of a refused stream; the status is 0
  // when no endpoint answered.
  if (head) {
    *head = std::move(out);
  }
  return st;
}

base::Status Client::StreamJSON(const base::Context& ctx, const Call& call,
                                const std::function<base::Status(std::string_view)>& onObject,
                                Response* head) const {
  // Made anew for each call, so half an object left by a broken stream cannot run into the next
  // one.
  JSONObjectReader reader;
  return Stream(ctx, call, Framed(reader, onObject), head);
}

base::Status Client::StreamEvents(
    const base::Context& ctx, const Call& call, size_t maxLineBytes,
    const std::function<base::Status(const ServerSentEvent&)>& onEvent, Response* head) const {
  SSEReader reader(maxLineBytes);
  return Stream(ctx, call, Framed(reader, onEvent), head);
}

}  // namespace apiclient
