// The data node's side of the rate-limit stream. A control node opens one stream per data node;
// request routines hand their question to the node's Server, whose pump (one per open stream)
// sends it, reads the verdict and hands it back. A question that no pump takes within 200 ms,
// or whose verdict takes longer than 200 ms, gets an empty verdict and kServerTimedOut: the
// caller lets the request pass.
#pragma once

#include <chrono>
#include <string>

#include "platform/base/chan.h"
#include "platform/base/error.h"

namespace quorvessa::ratelimit {

// Sent by the data node: the request's source (as the frontend's extractor gives it) and the
// name of the frontend whose rate limit applies.
struct ConsumeRequest {
  std::string source;    // field 1
  std::string frontend;  // field 2
};

// Sent by the control node: empty when the request may pass, else the refusal text.
struct ConsumeResponse {
  std::string error;  // field 1
};

inline constexpr std::string_view kServerTimedOut = "rate limit server timed out";

// The server's end of one stream: questions go out, verdicts come in.
class ConnectServer {
 public:
  virtual ~ConnectServer() = default;
  virtual base::Status Send(const ConsumeRequest& req) = 0;
  virtual base::Result<ConsumeResponse> Recv() = 0;
};

class Server {
 public:
  // One pending question; its reply slot holds one answer, so that a pump never waits for an
  // asker that already gave up.
  struct request {
    ConsumeRequest req;
    base::Chan<ConsumeResponse> respChan{1};
  };

  // The pump of one stream; returns when the stream fails (with its error), or without error
  // when the server is closed or `stop` is (the endpoint that served the stream is going away).
  base::Status Connect(ConnectServer& stream,
                       const base::Chan<bool>& stop = base::Chan<bool>::NilChan());
  // Asks for one verdict; any number of routines may ask at once.
  base::Result<ConsumeResponse> Consume(ConsumeRequest req);
  // Ends every pump at its next question.
  void Close() { reqChan.Close(); }

  std::chrono::milliseconds handOverTimeout{200};
  std::chrono::milliseconds answerTimeout{200};

 private:
  // Without buffer: a question changes hands only when a pump is ready for it.
  base::Chan<std::shared_ptr<request>> reqChan{0};
};

}  // namespace quorvessa::ratelimit
