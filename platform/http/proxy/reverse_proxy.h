// ReverseProxy: a handler that sends each request to a server and copies the answer back, as a
// standard reverse proxy does: the director rewrites the outgoing copy, hop-by-hop fields are
// dropped ("Te: trailers" kept), X-Forwarded-For gets the client appended, the answer's status,
// fields, body and trailers are copied with periodic flushes, and protocol upgrades are relayed
// after "101 Switching Protocols". The forwarder (druvel/forward) is built on it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/http/client/transport.h"
#include "platform/http/core/buffer_pool.h"
#include "platform/http/core/handler.h"

namespace http {

class ReverseProxy final : public Handler {
 public:
  using DirectorFunc = std::function<void(Request& out)>;
  using ModifyResponseFunc = std::function<base::Status(Response& res)>;
  using ErrorHandlerFunc =
      std::function<Task<void>(ResponseWriter& w, Request& r, const base::Error& err)>;

  // Changes the outgoing request (a copy with its own header map); required.
  DirectorFunc Director;
  // Null: DefaultTransport().
  RoundTripperPtr Transport;
  // How often a streamed body is flushed to the client; 0: only at the end; negative: after
  // every write. Answers of unknown length and "text/event-stream" always flush at once.
  base::Duration FlushInterval{0};
  // Runs on the answer before it is copied; an error gives the error handler's answer.
  ModifyResponseFunc ModifyResponse;
  // Answers a failed exchange. Null: logs "http: proxy error: %v" and answers 502, no body.
  ErrorHandlerFunc ErrorHandler;
  // Turns a failed exchange into an answer of its own, which is then modified and copied as a
  // server's would be (ErrorHandler is not called). Null: ErrorHandler answers.
  std::function<Task<Response>(const Request& out, const base::Error& err)> TransportErrorResponse;
  // Receives the proxy's log lines. Null: the standard error stream, as Go's log package.
  std::function<void(std::string_view)> ErrorLog;
  // Buffers for copying bodies. Null: DefaultBufferPool() (32 KiB).
  BufferPoolPtr BufferPool;

  Task<void> ServeHTTP(ResponseWriter& w, Request& r) override;

 private:
  void Logf(std::string_view msg) const;
  std::optional<base::Error> Outgoing(Request& req, Request& out) const;
  // Copies the answer; an error it returns is answered by the error handler.
  Task<std::optional<base::Error>> Answer(ResponseWriter& rw, Request& out, Response& res) const;
  Task<void> Fail(ResponseWriter& w, Request& r, const base::Error& err) const;
  // The body's first bytes, read before the header goes out: in `buf`, or lent by the body.
  struct FirstRead {
    std::optional<PooledBuffer> buf;
    std::string_view lent;
    size_t n = 0;
    bool eof = false;  // nothing follows them
    std::string_view Bytes() {
      return !lent.empty() ? lent : std::string_view(buf ? buf->data() : nullptr, n);
    }
  };
  // The pool outlives the copy: a copier that reads ahead on its own keeps a handle on it.
  Task<base::Status> CopyBody(ResponseWriter& w, const BodyPtr& body, base::Duration interval,
                              const BufferPoolPtr& pool, FirstRead& first) const;
  Task<base::Status> CopyDirect(ResponseWriter& w, Body& body, Flusher* flusher,
                                const BufferPoolPtr& pool, FirstRead& first) const;
  Task<base::Status> CopyTimed(ResponseWriter& w, const BodyPtr& body, base::Duration interval,
                               const BufferPoolPtr& pool, FirstRead& first) const;
  void LogRead(const base::Error& e) const;
  Task<void> AbortAnswer(ResponseWriter& rw) const;
  Task<void> SendTrailers(ResponseWriter& rw, Response& res, size_t announced) const;
  Task<void> HandleUpgrade(ResponseWriter& w, Request& out, Response& res) const;
};

// The value of "Upgrade" when "Connection" names upgrade, else empty.
std::string_view UpgradeType(const Header& h);

}  // namespace http
