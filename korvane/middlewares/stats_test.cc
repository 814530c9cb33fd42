/*
 * Drives StatsRecorder directly, without a server: Serve() runs one request through it to a
 * handler with a chosen status, and the tests then read Data(). They cover which answers are kept,
 * their order and limit, which version of a changed request is recorded, and the JSON form.
 */
#include "korvane/middlewares/stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/proxy/recorder.h"
#include "platform/reflect/json.h"
#include "test/asynctest/asynctest.h"

namespace korvane::middlewares {
namespace {

// Answers with the status the test sets; 0 writes a body without a header.
class Answer final : public http::Handler {
 public:
  int status = 200;
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request&) override {
    if (status != 0) {
      w.WriteHeader(status);
    }
    co_await w.Write("x");
  }
};

// Runs the coroutine to its end before returning, so the record is already stored when the caller
// asks for Data(). The status stays set on `next` until the following call.
void Serve(StatsRecorder& s, Answer& next, int status, std::string_view path = "/a") {
  next.status = status;
  http::Recorder w;
  http::Request r;
  r.SetMethod("GET");
  r.SetHost("example.com:8080");
  r.SetURL(*http::ParseRequestURI(path));
  asynctest::Run(s.ServeHTTP(w, r, next));
}

TEST(StatsRecorder, KeepsErrorAnswersOnly) {
  // 399 and 400 stand on either side of the limit. With 0 the handler only writes a body, which
  // must not count as an error.
  const std::pair<int, bool> cases[] = {{404, true},  {400, true},  {503, true}, {399, false},
                                        {200, false}, {302, false}, {0, false}};
  for (const auto& [status, kept] : cases) {
    StatsRecorder s(10);
    Answer next;
    Serve(s, next, status);
    EXPECT_EQ(s.Data().RecentErrors.size(), kept ? 1u : 0u) << status;
  }
}

TEST(StatsRecorder, KeepsTheNewestErrorsFirst) {
  StatsRecorder s(10);
  Answer next;
  // Twelve errors, 400 to 411, go into a list of ten. The two oldest, 400 and 401, drop out, which
  // leaves 411 in front and 402 at the back.
  for (int i = 0; i < 12; i++) {
    Serve(s, next, 400 + i);
  }
  Stats data = s.Data();
  ASSERT_EQ(data.RecentErrors.size(), 10u);
  EXPECT_EQ(data.RecentErrors.front()->StatusCode, 411);
  EXPECT_EQ(data.RecentErrors.back()->StatusCode, 402);

  Serve(s, next, 500);  // the copy handed out does not change
  EXPECT_EQ(data.RecentErrors.front()->StatusCode, 411);
  EXPECT_EQ(s.Data().RecentErrors.front()->StatusCode, 500);

  for (int n : {0, -3}) {
    StatsRecorder none(n);
    Serve(none, next, 500);
    EXPECT_TRUE(none.Data().RecentErrors.empty());
  }
}

// A layer further in (a prefix strip, a path replace) changes the request in place before the
// error comes back: the error is recorded as the request arrived.
TEST(StatsRecorder, RecordsTheRequestAsItArrived) {
  // Changes each part of the request line that the record takes (method, host and path) before it
  // fails, so a recorder that read the request afterwards would fail on all three.
  class Rewriting final : public http::Handler {
   public:
    http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
      r.SetURL(*http::ParseRequestURI("/rewritten"));
      r.SetHost("backend.internal");
      r.SetMethod("POST");
      w.WriteHeader(404);
      co_return;
    }
  } next;
  StatsRecorder s(10);
  http::Recorder w;
  http::Request r;
  r.SetMethod("GET");
  r.SetHost("example.com:8080");
  r.SetURL(*http::ParseRequestURI("/api/a"));
  asynctest::Run(s.ServeHTTP(w, r, next));
  ASSERT_EQ(s.Data().RecentErrors.size(), 1u);
  const statsError& e = *s.Data().RecentErrors.front();
  EXPECT_EQ(e.Method, "GET");
  EXPECT_EQ(e.Host, "example.com:8080");
  EXPECT_EQ(e.Path, "/api/a");
  EXPECT_EQ(r.URL().Path, "/rewritten");  // the request itself keeps the change
}

TEST(StatsRecorder, DataIsTheRecentErrorsListInJSON) {
  // The clock starts at half a second past 09:19:58 and moves on by 250 ms, hence .5 for the older
  // error and .75 for the newer. 599 has no status text, so its field stays empty, and the path is
  // recorded decoded and without the query: "/a%20b?q=1" becomes "/a b".
  auto clock = std::make_shared<base::FakeClock>(base::UnixTime(1572859198, 500000000));
  StatsRecorder s(10, clock);
  Answer next;
  Serve(s, next, 404, "/a%20b?q=1");
  clock->Advance(std::chrono::milliseconds(250));
  Serve(s, next, 599, "/");
  auto json = reflect::MarshalJSON(s.Data());
  ASSERT_TRUE(json) << json.error().Message();
  EXPECT_EQ(
      *json,
      "{\"recent_errors\":["
      "{\"status_code\":599,\"status\":\"\",\"method\":\"GET\",\"host\":\"example.com:8080\","
      "\"path\":\"/\",\"time\":\"2019-11-04T09:19:58.75Z\"},"
      "{\"status_code\":404,\"status\":\"Not Found\",\"method\":\"GET\","
      "\"host\":\"example.com:8080\",\"path\":\"/a b\",\"time\":\"2019-11-04T09:19:58.5Z\"}]}");
}

}  // namespace
}  // namespace korvane::middlewares
