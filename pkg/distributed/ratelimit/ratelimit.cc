/*
 * Carries rate-limit questions from request routines to a control node and the verdicts back.
 * Consume offers a shared request on the unbuffered reqChan; a running Connect loop takes it,
 * writes it to its stream, reads one answer and puts that in the request's own respChan. A pump
 * finishes one question before it takes the next, which is what ties each answer to its question.
 */
#include "pkg/distributed/ratelimit/ratelimit.h"

#include <memory>
#include <utility>

#include "korvane/log/log.h"
#include "platform/base/fmt.h"

namespace quorvessa::ratelimit {

namespace log = korvane::log;

base::Status Server::Connect(ConnectServer& stream, const base::Chan<bool>& stop) {
  for (;;) {
    std::optional<std::shared_ptr<request>> next;
    bool stopped = false;
    base::Select()
        .Recv(reqChan, [&](std::optional<std::shared_ptr<request>> r) { next = std::move(r); })
        .Recv(stop, [&](std::optional<bool>) { stopped = true; })
        .Wait();
    if (stopped || !next) {
      return base::Ok();
    }
    const std::shared_ptr<request>& r = *next;
    if (auto st = stream.Send(r->req); !st) {
      log::Errorf("unable to send ratelimit request: %v", st.error());
      // An empty verdict means "may pass", so an asker still waiting in Consume gets its answer
      // now instead of sitting out answerTimeout.
      r->respChan.TrySend(ConsumeResponse{});
      r->respChan.Close();
      return st;
    }
    auto resp = stream.Recv();
    if (!resp) {
      log::Errorf("unable to receive ratelimit request: %v", resp.error());
      r->respChan.TrySend(ConsumeResponse{});
      r->respChan.Close();
      return resp.error();
    }
    // The slot holds one answer: an asker that gave up never holds the pump.
    r->respChan.TrySend(std::move(*resp));
    r->respChan.Close();
  }
}

base::Result<ConsumeResponse> Server::Consume(ConsumeRequest req) {
  // Shared with the pump, which may still write to respChan after an asker that timed out has
  // returned.
  auto r = std::make_shared<request>();
  r->req = std::move(req);
  bool taken = false;
  base::Select()
      .Send(reqChan, r, [&](bool sent) { taken = sent; })
      .Timeout(handOverTimeout, [] {})
      .Wait();
  if (!taken) {
    return base::Errorf("%s", kServerTimedOut);
  }
  bool timedOut = false;
  std::optional<ConsumeResponse> resp = r->respChan.RecvFor(answerTimeout, &timedOut);
  if (!resp) {
    return base::Errorf("%s", kServerTimedOut);
  }
  return std::move(*resp);
}

}  // namespace quorvessa::ratelimit
