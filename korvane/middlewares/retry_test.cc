/*
 * Drives Retry without a network: a scripted handler plays the rest of the chain, and a recorder
 * plays the client. Serve builds the middleware, runs one request to its end and returns how often
 * the script was called, while an optional listener notes the reported replays. The scripts
 * imitate a transport by calling the trace hooks in the request's context, or a failing chain by
 * writing a status. The tests then compare what the client got with the attempts made, and check
 * that the request has its own body back.
 */
#include "korvane/middlewares/retry.h"

#include <gtest/gtest.h>

#include "platform/http/client/trace.h"
#include "platform/http/proxy/recorder.h"
#include "test/asynctest/asynctest.h"

namespace korvane::middlewares {
namespace {

// The request is kept as a pointer to compare identity, so it must not be read after the request
// is gone.
struct Attempts {
  std::vector<std::pair<const http::Request*, int>> calls;
};

class RecordingListener final : public RetryListener {
 public:
  explicit RecordingListener(Attempts& out) : out_(out) {}
  void Retried(const http::Request& req, int attempt) override {
    out_.calls.emplace_back(&req, attempt);
  }

 private:
  Attempts& out_;
};

// A body that notes whether it was closed.
class ClosableBody final : public http::Body {
 public:
  // Gives one byte, then the end of the body, so a second reader would get nothing. The buffer
  // must have room for at least one byte.
  http::Task<base::Result<size_t>> Read(std::span<char> buf) override {
    if (done_) {
      co_return base::ErrEOF;
    }
    done_ = true;
    buf[0] = 'x';
    co_return 1;
  }
  base::Status Close() override {
    closed = true;
    return base::Ok();
  }
  bool closed = false;

 private:
  bool done_ = false;
};

using Script = std::function<http::Task<void>(int attempt, http::ResponseWriter&, http::Request&)>;

// Runs a Retry whose next handler follows `script`; returns how many attempts it made.
int Serve(int attempts, Script script, http::ResponseWriter& w, http::Request& r,
          Attempts* retried = nullptr) {
  // The handler captures this count and the script by reference. That works because the run below
  // finishes before the function returns.
  int calls = 0;
  auto next = http::HandlerFunc::New(
      [&](http::ResponseWriter& aw, http::Request& ar) { return script(++calls, aw, ar); });
  // Stays null when the caller wants no replay reports, which also exercises Retry without a
  // listener.
  std::shared_ptr<RetryListener> listener;
  if (retried != nullptr) {
    listener = std::make_shared<RecordingListener>(*retried);
  }
  auto retry = NewRetry(attempts, next, listener);
  asynctest::Run(retry->ServeHTTP(w, r));
  return calls;
}

TEST(Retry, OneAttemptPassesEverythingThrough) {
  // Each of these counts takes the direct path in ServeHTTP, which makes one call and sets up no
  // replay state.
  for (int attempts : {1, 0, -1}) {
    SCOPED_TRACE(attempts);
    http::Recorder rec;
    http::Request r;
    auto body = std::make_shared<ClosableBody>();
    r.Body = body;
    Attempts retried;
    int calls = Serve(
        attempts,
        [&](int, http::ResponseWriter& w, http::Request& got) -> http::Task<void> {
          EXPECT_EQ(&w, &rec);
          EXPECT_EQ(got.Body, body);
          w.WriteHeader(502);
          co_return;
        },
        rec, r, &retried);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(rec.Code, 502);
    EXPECT_TRUE(retried.calls.empty());
    // Retry closes the body only on the path with several attempts; here that is left to others.
    EXPECT_FALSE(body->closed);
  }
}

TEST(Retry, ReplayedAttemptsLeaveNoTrace) {
  http::Recorder rec;
  rec.Header().Set("X-Outer", "kept");
  rec.Header().Set("X-Final", "replaced");
  http::Request r;
  auto body = std::make_shared<ClosableBody>();
  r.Body = body;
  Attempts retried;
  int calls = Serve(
      2,
      [&](int attempt, http::ResponseWriter& w, http::Request& got) -> http::Task<void> {
        // No attempt may close the real body.
        EXPECT_NE(got.Body, body);
        (void)got.Body->Close();
        if (attempt == 1) {
          // A replayable attempt writes to a header map of its own that starts empty, so the outer
          // headers are not visible in it.
          EXPECT_EQ(w.Header().Get("X-Outer"), "");
          w.Header().Set("X-Attempt-1", "yes");
          // Flushing comes before the status on purpose: passed on, it would commit a 200 to the
          // client before the second attempt could answer.
          co_await w.AsFlusher()->Flush();
          w.WriteHeader(502);
          co_await w.Write("first");
          co_return;
        }
        // The byte is still there because the first attempt did not read it; Retry does not rewind
        // a body.
        auto data = co_await http::ReadAll(*got.Body);
        EXPECT_EQ(data.value_or(""), "x");
        w.Header().Set("X-Final", "yes");
        // No status was written, so this first write implies 200 and copies the attempt's headers
        // to the client before the body.
        co_await w.Write("second");
      },
      rec, r, &retried);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(rec.Code, 200);
  EXPECT_EQ(rec.Body, "second");
  EXPECT_FALSE(rec.Flushed);
  EXPECT_EQ(rec.HeaderMap.Get("X-Attempt-1"), "");
  // The attempt's values replace the outer ones under the same name instead of being added, so
  // "replaced" is gone. X-Outer, which the attempt did not set, stays.
  EXPECT_EQ(rec.HeaderMap.Values("X-Final"), std::vector<std::string_view>{"yes"});
  EXPECT_EQ(rec.HeaderMap.Get("X-Outer"), "kept");
  // Stops the test here if the list is empty, since the next line indexes it.
  ASSERT_EQ(retried.calls.size(), 1u);
  EXPECT_EQ(retried.calls[0], std::make_pair(static_cast<const http::Request*>(&r), 2));
  // The request leaves with its own body, closed now.
  EXPECT_EQ(r.Body, body);
  EXPECT_TRUE(body->closed);
}

TEST(Retry, WhatEndsTheReplays) {
  struct Case {
    std::string name;
    Script script;
    int wantCalls;
    int wantCode;
  };
  auto wroteHeaders = [](int, http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    // Calls the hook as a transport would. It must run before the status is written: the writer
    // checks the replay flag at that moment and would drop the 502.
    http::ContextClientTrace(r.Context())->WroteHeaders();
    w.WriteHeader(502);
    co_return;
  };
  auto wroteRequest = [](int, http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    http::ContextClientTrace(r.Context())->WroteRequest({});
    w.WriteHeader(504);
    co_return;
  };
  // Needs no hook: the writer itself turns replays off on seeing 503 and passes the status on in
  // the same call, so the body follows too.
  auto unavailable = [](int, http::ResponseWriter& w, http::Request&) -> http::Task<void> {
    w.WriteHeader(503);
    co_await w.Write("no server");
  };
  // Nothing ends the replays here but the limit: attempts 1 and 2 are dropped, and the 502 of
  // attempt 3 is sent.
  auto refused = [](int, http::ResponseWriter& w, http::Request&) -> http::Task<void> {
    w.WriteHeader(502);
    co_return;
  };
  const Case cases[] = {
      {"the request header reached a server", wroteHeaders, 1, 502},
      {"the whole request was written", wroteRequest, 1, 504},
      {"the chain answered 503 itself", unavailable, 1, 503},
      {"nothing reached a server: every attempt is made", refused, 3, 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Recorder rec;
    http::Request r;
    Attempts retried;
    EXPECT_EQ(Serve(3, c.script, rec, r, &retried), c.wantCalls);
    EXPECT_EQ(rec.Code, c.wantCode);
    // The first attempt is not reported, so three calls give two reports and one call gives none.
    EXPECT_EQ(retried.calls.size(), static_cast<size_t>(c.wantCalls - 1));
  }
}

// A recorder whose connection can be taken over.
class HijackableRecorder final : public http::ResponseWriter, public http::Hijacker {
 public:
  http::Header& Header() override { return rec.Header(); }
  void WriteHeader(int code) override { rec.WriteHeader(code); }
  http::Task<base::Result<size_t>> Write(std::string_view data) override { return rec.Write(data); }
  // Retry's writer asks for this before taking the connection over; a null answer would become an
  // error.
  http::Hijacker* AsHijacker() override { return this; }
  std::string_view TypeName() const override { return "*test.hijackable"; }
  http::Task<base::Result<http::Hijacked>> Hijack() override {
    hijacks++;
    co_return http::Hijacked{};
  }
  http::Recorder rec;
  int hijacks = 0;
};

TEST(Retry, TakingTheConnectionOverEndsTheReplays) {
  std::string hijackError;
  auto script = [&](int, http::ResponseWriter& w, http::Request&) -> http::Task<void> {
    auto conn = co_await w.AsHijacker()->Hijack();
    // The retry writer offers a hijacker whatever it wraps, so a client connection that cannot be
    // taken over shows up as this error, not as a null pointer.
    if (!conn) {
      hijackError = conn.error().Message();
      w.WriteHeader(502);
    }
  };
  HijackableRecorder hijackable;
  http::Request r;
  // The successful takeover turns replays off, so one call is made of the three allowed although
  // the script writes no answer.
  EXPECT_EQ(Serve(3, script, hijackable, r), 1);
  EXPECT_EQ(hijackable.hijacks, 1);

  http::Recorder plain;
  // A failed takeover leaves replays on, so all three attempts run. The request can be used again
  // because Retry puts its context, line and body back.
  EXPECT_EQ(Serve(3, script, plain, r), 3);
  // The message names the wrapped writer's type, not that of the retry writer the handler called.
  EXPECT_EQ(hijackError, "*httptest.ResponseRecorder is not a http.Hijacker");
}

TEST(RetryListeners, EveryMemberInOrder) {
  // Both listeners append to this one list, so its order is the order of the calls.
  std::vector<std::string> heard;
  class named final : public RetryListener {
   public:
    named(std::string name, std::vector<std::string>& heard) : name_(name), heard_(heard) {}
    void Retried(const http::Request& r, int attempt) override {
      heard_.push_back(name_ + " " + r.URL().Path + " " + std::to_string(attempt));
    }

   private:
    std::string name_;
    std::vector<std::string>& heard_;
  };
  RetryListeners listeners{std::make_shared<named>("metrics", heard),
                           std::make_shared<named>("access log", heard)};
  http::Request r;
  r.MutableURL().Path = "/x";
  listeners.Retried(r, 2);
  // An empty list is a valid listener that does nothing, so no entry for attempt 3 is expected.
  RetryListeners{}.Retried(r, 3);
  EXPECT_EQ(heard, (std::vector<std::string>{"metrics /x 2", "access log /x 2"}));
}

}  // namespace
}  // namespace korvane::middlewares
