/*
 * Checks the steps that fill an access-log record while a request runs through a handler chain. A
 * test puts a fresh record into the request's context and keeps a second pointer to it, then runs
 * a step around a small scripted handler and reads the record's fields afterwards. The step finds
 * the record through the context alone, so requests derived from one another write to the same
 * record. Other tests cover a request without a record and the response and body wrappers that
 * count what passes through them.
 */
#include "korvane/middlewares/accesslog/logdata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/proxy/recorder.h"
#include "test/asynctest/asynctest.h"
#include "test/tlsfixture/log_capture.h"

namespace korvane::middlewares::accesslog {
namespace {

using ::testing::ElementsAre;

// A request that carries a fresh record, as the access-log handler makes it.
std::pair<http::Request, std::shared_ptr<LogData>> Recorded(std::string_view target = "/p?q=1") {
  http::Request r;
  r.SetURL(*http::ParseRequestURI(target));
  auto data = std::make_shared<LogData>();
  // The context and the caller get the same pointer, so what a step stores through the request can
  // be read from `data`.
  r.SetContext(WithLogDataTable(r.Context(), data));
  return {std::move(r), data};
}

// Sends the status codes in order, then sets a header, then writes the body. An empty body means
// no Write call at all, so with no codes either the response is never started.
http::HandlerPtr Writes(std::vector<int> headers, std::string body) {
  return http::HandlerFunc::New(
      [headers, body](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
        for (int code : headers) {
          w.WriteHeader(code);
        }
        w.Header().Set("X-Origin", "yes");
        if (!body.empty()) {
          co_await w.Write(body);
        }
      });
}

TEST(SaveFrontend, StripsOneFrontendPrefix) {
  // Just one leading "frontend-" goes: "frontend-frontend-x" keeps its second one, and the bare
  // prefix leaves an empty name that is still stored.
  const std::pair<std::string, std::string> cases[] = {{"frontend-web", "web"},
                                                       {"web", "web"},
                                                       {"frontend-", ""},
                                                       {"frontend-frontend-x", "frontend-x"}};
  for (const auto& [name, want] : cases) {
    auto [r, data] = Recorded();
    http::Recorder w;
    SaveFrontend step(Writes({}, ""), name);
    asynctest::Run(step.ServeHTTP(w, r));
    EXPECT_EQ(*data->Core.GetIf<std::string>(Field::FrontendName), want);
  }
}

TEST(SaveBackend, RecordsTheBackendAndWhatItAnswered) {
  struct Case {
    std::vector<int> headers;
    std::string body;
    int64_t status;
    std::string statusLine;
  };
  // A body without a status code counts as 200, while no code and no body leaves 0, shown as "000
  // ". Of several codes the last is recorded, so 404 then 500 gives 500. A code without a known
  // text, such as 299, keeps the space after the number.
  const Case cases[] = {
      {{}, "hello", 200, "200 OK"},
      {{}, "", 0, "000 "},
      {{404, 500}, "x", 500, "500 Internal Server Error"},
      {{299}, "", 299, "299 "},
  };
  for (const auto& c : cases) {
    auto [r, data] = Recorded("/a%20b?q=1");
    // As a balancer points it: the backend's URL is the server's alone, without its password.
    auto server = std::make_shared<const http::URL>(*http::Parse("http://u:pw@10.0.0.1:80"));
    // PointAt hands back what Unpoint needs to restore the request. The fields are read only after
    // that, so the recorded backend address must not depend on where the request points now.
    http::Request::Pointed caller = r.PointAt(server);
    http::Recorder w;
    SaveBackend step(Writes(c.headers, c.body), "backend-web");
    asynctest::Run(step.ServeHTTP(w, r));
    r.Unpoint(std::move(caller));
    const CoreLogData& core = data->Core;
    EXPECT_EQ(*core.GetIf<std::string>(Field::BackendName), "backend-web");
    EXPECT_EQ(FieldText(Field::BackendURL, core.Get(Field::BackendURL)), "http://u@10.0.0.1:80");
    EXPECT_EQ(FieldText(Field::BackendAddr, core.Get(Field::BackendAddr)), "10.0.0.1:80");
    EXPECT_EQ(*core.GetIf<int64_t>(Field::OriginStatus), c.status);
    EXPECT_EQ(*core.GetIf<std::string>(Field::OriginStatusLine), c.statusLine);
    EXPECT_EQ(*core.GetIf<int64_t>(Field::OriginContentSize), int64_t(c.body.size()));
    EXPECT_TRUE(core.Has(Field::OriginDuration));
    // The handler sets this header after its WriteHeader calls, and the 299 case writes nothing
    // afterwards, so the headers have to be taken once the handler has run.
    EXPECT_EQ(data->OriginResponse.Get("X-Origin"), "yes");
    // A copy: a later change of the answer's headers is not in it, and a copy of the record
    // keeps its own.
    w.HeaderMap.Set("X-Origin", "changed");
    EXPECT_EQ(data->OriginResponse.Get("X-Origin"), "yes");
    auto copy = std::make_unique<LogData>(*data);
    data.reset();
    EXPECT_EQ(copy->OriginResponse.Get("x-origin"), "yes");
  }
}

TEST(SaveBackend, TheChainedFormPassesItsNextHandlerOn) {
  class Inner final : public ChainedHandler {
   public:
    http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r,
                               http::Handler& next) override {
      // The status goes out before the next handler writes, so its body does not turn the 202 into
      // an implied 200.
      w.WriteHeader(202);
      return next.ServeHTTP(w, r);
    }
  };
  auto [r, data] = Recorded();
  http::Recorder w;
  SaveChainBackend step(std::make_shared<Inner>(), "b");
  auto last = Writes({}, "abc");
  asynctest::Run(step.ServeHTTP(w, r, *last));
  EXPECT_EQ(*data->Core.GetIf<int64_t>(Field::OriginStatus), 202);
  EXPECT_EQ(*data->Core.GetIf<int64_t>(Field::OriginContentSize), 3);
  EXPECT_EQ(w.Body, "abc");
}

TEST(SaveRetries, RecordsTheRetriesOfTheLastReport) {
  // A positive attempt number counts the first try too, so attempt 3 means 2 retries; zero and
  // negative numbers are stored unchanged.
  const std::pair<int, int64_t> cases[] = {{1, 0}, {3, 2}, {0, 0}, {-1, -1}};
  for (const auto& [attempt, want] : cases) {
    auto [r, data] = Recorded();
    // Leaves an earlier value behind that the second report must replace, even with a smaller one.
    SaveRetries().Retried(r, 5);
    SaveRetries().Retried(r, attempt);
    EXPECT_EQ(*data->Core.GetIf<int64_t>(Field::RetryAttempts), want) << attempt;
  }
}

TEST(SaveUsername, RecordsTheNameAuthenticationLeft) {
  auto [r, data] = Recorded();
  http::Recorder w;
  SaveUsername step(Writes({}, ""));
  asynctest::Run(step.ServeHTTP(w, r));
  // No name in the context leaves the field absent, which differs from the empty name below: that
  // one is stored and replaces "alice".
  EXPECT_FALSE(data->Core.Has(Field::ClientUsername));
  http::Request named = WithUserName(r, "alice");
  asynctest::Run(step.ServeHTTP(w, named));
  EXPECT_EQ(*data->Core.GetIf<std::string>(Field::ClientUsername), "alice");
  http::Request empty = WithUserName(r, "");
  asynctest::Run(step.ServeHTTP(w, empty));
  EXPECT_EQ(*data->Core.GetIf<std::string>(Field::ClientUsername), "");
}

TEST(GetLogDataTable, GivesAThrowawayRecordOutsideAnAccessLog) {
  auto& logs = test::tlsfixture::LogCapture::Start();
  http::Request r;
  http::Recorder w;
  SaveFrontend step(Writes({}, "ok"), "frontend-x");
  // The step must still run its next handler when the context holds no record; the missing record
  // costs one error line and nothing else.
  asynctest::Run(step.ServeHTTP(w, r));
  EXPECT_EQ(w.Body, "ok");
  EXPECT_THAT(logs.Lines(), ElementsAre("error: LogDataTable is nil"));
}

TEST(Capture, CountsBytesAndRefusesATakeOverTheWriterCannotDo) {
  http::Recorder w;
  captureResponseWriter crw(w);
  // The coroutine reaches its captures through this closure, so the closure is a named variable
  // that outlives the run.
  auto hijacked = [&]() -> http::Task<void> {
    auto h = co_await crw.Hijack();
    EXPECT_FALSE(h);
    EXPECT_EQ(h.error().Message(), "not a hijacker: *httptest.ResponseRecorder");
    EXPECT_TRUE(co_await crw.Flush());
  };
  asynctest::Run(hijacked());
  EXPECT_FALSE(crw.CloseNotify().Ended());

  auto body = std::make_shared<http::StringBody>("0123456789");
  captureRequestReader crr(body);
  auto read = [&]() -> http::Task<void> {
    // The buffer is smaller than the ten-byte body, so the count has to add up over several reads
    // and stay unchanged by the one that ends the loop.
    char buf[4];
    while (co_await crr.Read(buf)) {
    }
  };
  asynctest::Run(read());
  EXPECT_EQ(crr.count(), 10);
}

}  // namespace
}  // namespace korvane::middlewares::accesslog
