// The HTTP client the container-platform and orchestrator providers talk to their APIs with:
// base URLs over http, https, a unix socket ("unix:///var/run/docker.sock") or the engine's
// "tcp://host:port" form; TLS settings; connect, TLS-handshake, response-header and
// whole-request time-outs; basic, bearer or custom-header authentication; fail-over over several
// base URLs; whole answers, streamed answers (JSON objects, server-sent events, chunked watch
// events) and long polls, each ended by its context; and a trace hook that never sees a
// credential or a body. Calls block the calling thread (a provider routine).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/clients/apiclient/readers.h"
#include "platform/http/client/tls_client.h"
#include "platform/http/core/header.h"

namespace http {
class Client;
class RoundTripper;
}  // namespace http

namespace apiclient {

struct Auth {
  // Basic authentication when either is set.
  std::string User;
  std::string Password;
  // "Authorization: Bearer <token>" when set.
  std::string BearerToken;
  // Any other header that carries a credential ("Authorization: token=...", "X-Consul-Token").
  std::string HeaderName;
  std::string HeaderValue;

  bool HasCredential() const {
    return !Password.empty() || !BearerToken.empty() || !HeaderValue.empty();
  }
};

struct Options {
  // Base URLs, tried in order; a path in them prefixes every call's path.
  std::vector<std::string> Endpoints;
  // For https and, when set, turns "tcp://" into https.
  std::optional<http::TLSClientConfig> TLS;
  base::Duration ConnectTimeout{std::chrono::seconds(30)};
  base::Duration TLSHandshakeTimeout{std::chrono::seconds(10)};
  base::Duration ResponseHeaderTimeout{0};  // 0: none
  base::Duration RequestTimeout{0};         // whole answers only; 0: none
  base::Duration KeepAlive{std::chrono::seconds(30)};
  apiclient::Auth Auth;
  // Sent with every call ("User-Agent").
  std::vector<std::pair<std::string, std::string>> Headers;
  // Called after each exchange with one line: method, URL without user information, the
  // request's header fields with credentials as "***", status (or error) and duration.
  std::function<void(std::string_view line)> Trace;
};

struct Response;

struct Call {
  std::string Method = "GET";
  std::string Path;  // path and query below the base URL
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;
  // Replaces Options::RequestTimeout for this call when not negative (0: none).
  base::Duration Timeout{-1};
  // Streamed calls only: told of an answer in 200-299 once its head is in, before any data (a
  // subscriber learns that the stream is open).
  std::function<void(const Response& head)> OnHead;
};

struct Response {
  int StatusCode = 0;
  http::Header Header;
  std::string Body;  // empty for a streamed answer
  std::string URL;   // the URL that answered, without user information
};

// The error an answer outside 200-299 gives to streaming calls.
base::Error StatusError(const Response& res);

class Client {
 public:
  static base::Result<std::shared_ptr<Client>> New(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The whole answer, whatever its status. Starts at the base URL that answered last and moves
  // to the next one when a connection cannot be made; the last failure when none answers.
  base::Result<Response> Do(const base::Context& ctx, const Call& call) const;

  // Hands the answer's body to `onData` as it arrives, on this thread, until the body ends
  // (Ok), `onData` fails (its error) or `ctx` ends (its error: the read is abandoned at once).
  // An answer outside 200-299 is read whole and fails with StatusError.
  using DataFunc = std::function<base::Status(std::string_view data)>;
  base::Status Stream(const base::Context& ctx, const Call& call, const DataFunc& onData,
                      Response* head = nullptr) const;
  // Each JSON object of a streamed answer (concatenated, newline-separated or chunked watch
  // events).
  base::Status StreamJSON(const base::Context& ctx, const Call& call,
                          const std::function<base::Status(std::string_view object)>& onObject,
                          Response* head = nullptr) const;
  // Each server-sent event; comment lines (keep-alives) are skipped, a line longer than
  // `maxLineBytes` fails the stream.
  base::Status StreamEvents(const base::Context& ctx, const Call& call, size_t maxLineBytes,
                            const std::function<base::Status(const ServerSentEvent&)>& onEvent,
                            Response* head = nullptr) const;

  // Warnings to log at start: a credential configured for a plain-http base URL that is not
  // loopback.
  std::vector<std::string> Warnings() const;

  struct Endpoint;

 private:
  explicit Client(Options options);
  base::Status Exchange(const base::Context& ctx, const Call& call, bool stream,
                        const DataFunc& onData, Response& out) const;

  Options opts_;
  std::vector<std::shared_ptr<Endpoint>> endpoints_;
  mutable std::atomic<size_t> current_{0};
};

// `text` (a URL) with the value of every "token=" parameter replaced by "***". Traces write the
// credential headers' values as "***" themselves.
std::string MaskCredentials(std::string_view text);

}  // namespace apiclient
