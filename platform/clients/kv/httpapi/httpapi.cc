/*
 * Talks HTTP to a list of store endpoints as if they were one server. New checks the endpoints,
 * reduces each to a base URL and sets up one transport; Do then copies a base URL for each attempt
 * and fills in the call's path, query, body and credentials. Concurrent calls share only the index
 * of the endpoint that answered last, which is atomic; New sets all the rest before it hands the
 * client out.
 */
#include "platform/clients/kv/httpapi/httpapi.h"

#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/clients/kv/routines.h"
#include "platform/http/client/transport.h"
#include "platform/http/core/body.h"
#include "platform/http/core/url.h"

namespace clients::kv::httpapi {

base::Result<std::shared_ptr<Client>> Client::New(const std::vector<std::string>& endpoints,
                                                  const Config& config, base::Context closed) {
  if (endpoints.empty()) {
    return base::NewError("no endpoint given");
  }
  auto c = std::shared_ptr<Client>(new Client());
  for (const std::string& e : endpoints) {
    std::string text = e;
    if (!base::strings::Contains(e, "://")) {
      text = (config.TLS ? "https://" : "http://") + e;
    }
    auto u = http::Parse(text);
    if (!u) {
      return base::Errorf("invalid endpoint %q: %v", e, u.error());
    }
    if ((u->Scheme != "http" && u->Scheme != "https") || u->Host.empty()) {
      return base::Errorf("invalid endpoint %q: want host:port or an http(s) URL", e);
    }
    u->Path.clear();
    u->RawPath.clear();
    c->bases_.push_back(*u);
  }
  http::TransportOptions options;
  options.DialTimeout = config.Timeout();
  options.TLSHandshakeTimeout = config.Timeout();
  options.TLSClient = config.TLS;
  auto transport = http::Transport::New(options);
  if (!transport) {
    return transport.error();
  }
  c->client_.Transport = *transport;
  // A redirect could carry the credentials elsewhere; stores answer in place.
  c->client_.CheckRedirect = [](const http::Request&, const std::vector<http::Request>&) {
    return base::Status(http::ErrUseLastResponse);
  };
  c->timeout_ = config.Timeout();
  c->closed_ = std::move(closed);
  // One of the two is enough, so a password with an empty user name is still sent.
  c->credentials_ = !config.Username.empty() || !config.Password.empty();
  c->username_ = config.Username;
  c->password_ = config.Password;
  return c;
}

base::Result<Answer> Client::Do(const Call& call) const {
  // Checked before anything is built, so a closed store answers ErrStoreClosed without touching
  // the network.
  if (closed_.Ended()) {
    return ErrStoreClosed;
  }
  BoundContext bound(call.Ctx, closed_);
  base::Duration timeout = call.Timeout > base::Duration::zero() ? call.Timeout : timeout_;
  // One deadline covers every attempt together: time spent on an unreachable endpoint is lost to
  // the next ones.
  auto [ctx, cancel] = base::WithTimeout(bound.Ctx(), timeout);
  struct Release {
    base::CancelFunc f;
    ~Release() { f(); }
  } release{cancel};

  size_t first = current_.load();
  base::Error last;
  for (size_t n = 0; n < bases_.size(); n++) {
    // Starts at the endpoint that last answered and wraps around: with three endpoints and first =
    // 2 the order is 2, 0, 1.
    size_t i = (first + n) % bases_.size();
    http::Request req;
    req.SetMethod(call.Method);
    http::URL u = bases_[i];
    u.Path = call.Path;
    u.RawQuery = call.RawQuery;
    req.SetHost(u.Host);
    req.SetURL(std::move(u));
    // A PUT or POST gets a body object even when the text is empty, so its length is set to 0
    // explicitly.
    if (!call.Body.empty() || call.Method == "PUT" || call.Method == "POST") {
      req.Body = std::make_shared<http::StringBody>(call.Body);
      req.ContentLength = static_cast<int64_t>(call.Body.size());
    }
    if (!call.ContentType.empty()) {
      req.Header.Set("Content-Type", call.ContentType);
    }
    if (credentials_) {
      req.SetBasicAuth(username_, password_);
    }
    req.SetContext(ctx);
    auto res = client_.Do(std::move(req));
    if (!res) {
      last = res.error();
      // Closing the store also ends ctx, so this test must come before the next one, or callers
      // would see the bare context error.
      if (closed_.Ended()) {
        return ErrStoreClosed;
      }
      // Once ctx has ended, further endpoints would fail too, and an error that is not a network
      // one is no reason to change endpoint.
      if (ctx.Ended() || !http::IsNetworkError(last)) {
        return last;
      }
      continue;
    }
    // Any response counts as an answer, whatever its status code; judging the status is left to
    // the caller.
    current_.store(i);
    return Answer{res->StatusCode, res->Header, std::string(http::BodyText(*res))};
  }
  return last;
}

}  // namespace clients::kv::httpapi
