/*
 * Drives the access log from the outside: requests go through a handler built by NewLogHandler,
 * and the lines found in its file afterwards are compared with exact text, parsed JSON or request
 * counts. Harness holds the handler, its file and a fake clock that moves when the simulated
 * backend advances it, which makes start times and durations exact. The common line's count comes
 * from RequestCount, which outlives a handler, so tests that compare counts reset it before
 * serving. Tests with a queue call Close before reading the file, since queued lines may not be
 * written earlier. The load tests combine threads with Rotate or Close and use the counts to show
 * which lines arrived.
 */
#include "korvane/middlewares/accesslog/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "platform/http/proxy/recorder.h"
#include "test/asynctest/asynctest.h"
#include "test/tlsfixture/log_capture.h"

namespace korvane::middlewares::accesslog {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The fake clock starts here, and the timestamps in the expected lines are this instant:
// "04/Nov/2019:09:19:58 +0000" in the common format, "2019-11-04T09:19:58Z" in JSON.
const base::Time kStart = base::UnixTime(1572859198);  // 2019-11-04T09:19:58Z

// What the simulated backend answers and how long it appears to take. The defaults show up in
// expected lines: status 200, five bytes for "hello", and 5ms.
struct Want {
  int status = 200;
  std::string body = "hello";
  base::Duration takes = std::chrono::milliseconds(5);
  int retries = 0;  // attempt reported to the retry listener is retries + 1
};

// An access log writing into a file of its own, with a clock the served requests move.
class Harness {
 public:
  // The configuration is taken by value, so filling in the path leaves the caller's copy untouched
  // and a test can build a second harness from it with a file of its own. mkdtemp writes the final
  // name into its argument, hence the writable array.
  explicit Harness(types::AccessLog config) {
    char tmpl[] = "/tmp/qv-accesslog-XXXXXX";
    dir_ = mkdtemp(tmpl);
    if (config.FilePath.empty()) {
      config.FilePath = dir_ + "/access.log";
    }
    path = config.FilePath;
    clock = std::make_shared<base::FakeClock>(kStart);
    auto h = NewLogHandler(config, clock);
    EXPECT_TRUE(h) << h.error().Message();
    handler = *h;
  }
  // The harness gives up its handler before the directory is removed, so that the handler's
  // teardown does not come after its file is gone.
  ~Harness() {
    handler.reset();
    std::filesystem::remove_all(dir_);
  }

  // Builds a request whose host and remote address both carry ports, which lets tests check how
  // they are split, and whose default target has an escape and a query that must reach the line
  // unchanged. Headers are added, not set, so a repeated name keeps several values.
  static http::Request Request(std::vector<std::pair<std::string, std::string>> headers = {},
                               std::string_view target = "/a%20b?x=1") {
    http::Request r;
    r.SetMethod("GET");
    r.SetURL(*http::ParseRequestURI(target));
    r.SetRequestURI(target);
    r.SetHost("example.com:8080");
    r.RemoteAddr = "203.0.113.9:51000";
    for (const auto& [k, v] : headers) {
      r.Header.Add(k, v);
    }
    return r;
  }

  // Serves `r` through the log, a frontend step for "frontend-web", a balancer pointing it at
  // 10.0.0.1:80 and a backend step for "web".
  void Serve(http::Request r, Want want = {}) {
    auto backend = http::HandlerFunc::New(
        [this, want](http::ResponseWriter& w, http::Request& req) -> http::Task<void> {
          // Moving the fake clock here, while the log handler is still waiting for the answer, is
          // what gives the request a duration: the default of 5 ms is logged as "5ms", or as
          // 5000000 in JSON.
          clock->Advance(want.takes);
          // With no retries the listener is not called at all. One retry is reported as attempt 2.
          if (want.retries > 0) {
            SaveRetries().Retried(req, want.retries + 1);
          }
          w.Header().Set("Content-Type", "text/plain");
          w.WriteHeader(want.status);
          co_await w.Write(want.body);
        });
    auto step = std::make_shared<SaveBackend>(backend, "web");
    auto balancer = http::HandlerFunc::New(
        [step, server = std::make_shared<const http::URL>(*http::Parse("http://10.0.0.1:80"))](
            http::ResponseWriter& w, http::Request& req) -> http::Task<void> {
          // The backend step runs while the request points at the server, which is how the line
          // gets its backend address. What PointAt returned goes back through Unpoint after the
          // step has finished, not before.
          http::Request::Pointed caller = req.PointAt(server);
          co_await step->ServeHTTP(w, req);
          req.Unpoint(std::move(caller));
        });
    SaveFrontend frontend(balancer, "frontend-web");
    ServeThrough(std::move(r), frontend);
  }

  // Request and recorder belong to this one call, so several threads can call it at once on the
  // same harness. They share the handler and `next`, which must bear that.
  void ServeThrough(http::Request r, http::Handler& next) {
    http::Recorder w;
    asynctest::Run(handler->ServeHTTP(w, r, next));
  }

  // Serves copies of `r`, `requests` on each of `threads` threads at once, each answered "x".
  // With `meanwhile`, runs it on this thread while they do, given the count of requests served
  // so far, and stops them once it returns. Returns how many were served.
  int ServeOnThreads(int threads, int requests, const http::Request& r,
                     const std::function<void(const std::atomic<int>& served)>& meanwhile = {}) {
    http::HandlerFunc answer(
        [](http::ResponseWriter& w, http::Request&) -> http::Task<void> { co_await w.Write("x"); });
    std::atomic<int> served{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; t++) {
      running.emplace_back([&] {
        // The stop flag is looked at between requests, so a request that has begun is finished and
        // counted.
        for (int i = 0; i < requests && !stop.load(); i++) {
          ServeThrough(r, answer);
          // Counted after the handler has returned, so a reader that sees 20 knows that at least
          // 20 requests are completely served. The tests for Rotate and Close rest on this order.
          served.fetch_add(1);
        }
      });
    }
    // Without `meanwhile` each thread serves its full number. With it, `requests` is a ceiling:
    // the threads may reach it before the callback returns, and otherwise end soon after.
    if (meanwhile) {
      meanwhile(served);
      stop = true;
    }
    // Joining comes before the count is read, which makes the returned total final, and before the
    // locals that the threads hold by reference go away.
    for (auto& t : running) {
      t.join();
    }
    return served.load();
  }

  // Reads the file afresh at each call, by default the harness's own path; a rotation test passes
  // the name of a moved file. A file that cannot be opened gives no lines, not an error.
  std::vector<std::string> Lines(const std::string& file = "") const {
    std::ifstream in(file.empty() ? path : file);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) {
      lines.push_back(l);
    }
    return lines;
  }

  std::string path;
  std::shared_ptr<base::FakeClock> clock;
  std::shared_ptr<LogHandler> handler;

 private:
  std::string dir_;
};

types::AccessLog Config(std::string format) {
  types::AccessLog c;
  c.Format = std::move(format);
  return c;
}

// Names are matched exactly: upper-case "JSON" is refused, and an empty format gets no default.
// The message repeats the given text, so for the empty one it ends after the colon and space.
TEST(NewLogHandler, AcceptsTheCommonAndJSONFormatsOnly) {
  const std::pair<std::string, bool> cases[] = {
      {"common", true}, {"json", true}, {"", false}, {"xml", false}, {"JSON", false}};
  for (const auto& [format, ok] : cases) {
    auto h = NewLogHandler(Config(format));
    EXPECT_EQ(bool(h), ok) << format;
    if (!ok) {
      EXPECT_EQ(h.error().Message(), "unsupported access log format: " + format);
    }
  }
}

TEST(NewLogHandler, CreatesTheDirectoryAndReportsAnUnusablePath) {
  char tmpl[] = "/tmp/qv-accesslog-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  types::AccessLog c = Config("common");
  c.FilePath = dir + "/a/b/access.log";
  ASSERT_TRUE(NewLogHandler(c));
  // umask can be read only by setting it, so the second call puts the old value back. The expected
  // modes are then masked by it: with 022 the directory stays 0755 and the file becomes 0644.
  mode_t mask = umask(0);
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat((dir + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  ASSERT_EQ(stat(c.FilePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u & ~mask);

  // The parent of this path is now a regular file, so creating the directory must fail. The text
  // after the last colon is the system's and is not compared.
  c.FilePath = dir + "/a/b/access.log/x.log";
  auto h = NewLogHandler(c);
  ASSERT_FALSE(h);
  EXPECT_THAT(h.error().Message(),
              HasSubstr("error opening access log file: failed to create log path " + dir +
                        "/a/b/access.log: mkdir " + dir + "/a/b/access.log: "));
  // Here the directories exist but the path itself is one of them, so the failure comes from
  // opening and carries the other message.
  c.FilePath = dir + "/a";
  h = NewLogHandler(c);
  ASSERT_FALSE(h);
  EXPECT_THAT(h.error().Message(), HasSubstr("error opening access log file: error opening file " +
                                             dir + "/a: open " + dir + "/a: "));
  std::filesystem::remove_all(dir);
}

TEST(CommonFormat, WritesOneLinePerRequest) {
  RequestCount.store(0);
  Harness h(Config("common"));
  h.Serve(Harness::Request({{"Referer", "http://ref/"}, {"User-Agent", "curl/8 \"x\""}}));
  // A request that passed no frontend or backend step, from an address without a port.
  http::Request bare = Harness::Request({}, "/");
  // An address that cannot be split into host and port is logged whole as the client host.
  bare.RemoteAddr = "unix";
  http::HandlerFunc answer(
      [](http::ResponseWriter& w, http::Request&) -> http::Task<void> { co_await w.Write("x"); });
  h.ServeThrough(std::move(bare), answer);
  // The second line shows "-" for status and size although its client received a byte: those two
  // columns depend on the backend step, which that request skipped. The missing names are a bare
  // "-", while the missing request headers are a quoted one. Its duration is 0ms because its
  // handler does not move the clock.
  EXPECT_THAT(
      h.Lines(),
      ElementsAre("203.0.113.9 - - [04/Nov/2019:09:19:58 +0000] \"GET /a%20b?x=1 HTTP/1.1\" "
                  "200 5 \"http://ref/\" \"curl/8 \\\"x\\\"\" 1 \"web\" "
                  "\"http://10.0.0.1:80\" 5ms",
                  "unix - - [04/Nov/2019:09:19:58 +0000] \"GET / HTTP/1.1\" - - \"-\" \"-\" "
                  "2 - - 0ms"));
}

TEST(CommonFormat, ShowsTheTwoRequestHeadersByTheirModes) {
  // The line copies the two values when the request comes in: later changes of the request's
  // map do not reach it, and headers the modes drop or redact never do.
  struct Case {
    std::string defaultMode;
    std::map<std::string, std::string> names;
    std::string want;
  };
  const Case cases[] = {
      {"", {}, "\"r\" \"ua\""},
      {"keep", {{"Referer", "redact"}, {"User-Agent", "drop"}}, "\"REDACTED\" \"-\""},
      {"drop", {{"User-Agent", "keep"}}, "\"-\" \"ua\""},
      {"redact", {}, "\"REDACTED\" \"REDACTED\""},
  };
  for (const auto& c : cases) {
    // A new handler is needed for each case, as the modes are given to it when it is built.
    types::AccessLog config = Config("common");
    config.Fields = types::AccessLogFields{};
    config.Fields->Headers = types::FieldHeaders{c.defaultMode, {}};
    for (const auto& [k, v] : c.names) {
      config.Fields->Headers->Names[k] = v;
    }
    Harness h(config);
    http::HandlerFunc changes([](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
      // Runs after the log handler has seen the request but before the line is written. A line
      // that read the map late would show "changed" in the first case instead of "r".
      r.Header.Set("Referer", "changed");
      co_await w.Write("x");
    });
    h.ServeThrough(Harness::Request({{"Referer", "r"}, {"User-Agent", "ua"}}), changes);
    EXPECT_THAT(h.Lines().at(0), HasSubstr(" " + c.want + " ")) << c.defaultMode;
  }
}

TEST(JSONFormat, WritesTheFieldsAndHeadersWithSortedKeys) {
  RequestCount.store(0);
  Harness h(Config("json"));
  http::Request r = Harness::Request({{"Authorization", "Basic c2VjcmV0"},
                                      {"Cookie", "session=1"},
                                      {"X-Forwarded-For", "203.0.113.5, 10.0.0.1"},
                                      {"X-Two", "first"},
                                      {"X-Two", "second"},
                                      {"X-Html", "<b>&"}});
  // Nothing in this chain reads the body, and the request size expected below is 0 although the
  // body holds seven bytes.
  r.Body = std::make_shared<http::StringBody>("ignored");
  h.Serve(std::move(r), {.status = 404, .body = "<none>"});
  auto lines = h.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The ordered variant keeps members in the order of the text. The plain json type sorts them
  // itself, which would make the check of sorted keys pass for any line.
  auto doc = nlohmann::ordered_json::parse(lines[0]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) {
    keys.push_back(k);
  }
  // The order is by bytes, so capitals come first: "StartUTC" stands before
  // "downstream_Content-Type" and "level".
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(doc["StartUTC"], "2019-11-04T09:19:58Z");
  EXPECT_EQ(doc["Duration"], 5000000);
  EXPECT_EQ(doc["ClientAddr"], "203.0.113.9:51000");
  // The host is the whole X-Forwarded-For value, while address and port still describe the
  // connection.
  EXPECT_EQ(doc["ClientHost"], "203.0.113.5, 10.0.0.1");
  EXPECT_EQ(doc["ClientPort"], "51000");
  EXPECT_EQ(doc["ClientUsername"], "-");
  EXPECT_EQ(doc["RequestAddr"], "example.com:8080");
  EXPECT_EQ(doc["RequestHost"], "example.com");
  EXPECT_EQ(doc["RequestPort"], "8080");
  EXPECT_EQ(doc["RequestLine"], "GET /a%20b?x=1 HTTP/1.1");
  EXPECT_EQ(doc["RequestContentSize"], 0);
  EXPECT_EQ(doc["RequestCount"], 1);
  // The frontend step was given "frontend-web"; the line shows the name without the prefix.
  EXPECT_EQ(doc["FrontendName"], "web");
  EXPECT_EQ(doc["BackendName"], "web");
  EXPECT_EQ(doc["BackendAddr"], "10.0.0.1:80");
  EXPECT_EQ(doc["BackendURL"].dump(),
            "{\"Scheme\":\"http\",\"Opaque\":\"\",\"User\":null,\"Host\":\"10.0.0.1:80\","
            "\"Path\":\"\",\"RawPath\":\"\",\"ForceQuery\":false,\"RawQuery\":\"\","
            "\"Fragment\":\"\"}");
  EXPECT_EQ(doc["OriginStatus"], 404);
  EXPECT_EQ(doc["DownstreamStatus"], 404);
  EXPECT_EQ(doc["DownstreamStatusLine"], "404 Not Found");
  EXPECT_EQ(doc["DownstreamContentSize"], 6);
  EXPECT_EQ(doc["RetryAttempts"], 0);
  // Backend and client both got six bytes here, and no ratio is expected. The test with a
  // shrinking layer covers differing sizes.
  EXPECT_FALSE(doc.contains("GzipRatio"));
  // No header modes are configured, so this is the default: credential headers are redacted,
  // others shown, and the first of several values is taken.
  EXPECT_EQ(doc["request_Authorization"], "REDACTED");
  EXPECT_EQ(doc["request_Cookie"], "REDACTED");
  EXPECT_EQ(doc["request_X-Two"], "first");
  EXPECT_EQ(doc["origin_Content-Type"], "text/plain");
  EXPECT_EQ(doc["downstream_Content-Type"], "text/plain");
  EXPECT_EQ(doc["level"], "info");
  EXPECT_EQ(doc["msg"], "");
  // This is the time of writing, so just its type is checked; StartUTC above has the exact value
  // from the fake clock.
  EXPECT_TRUE(doc["time"].is_string());
  EXPECT_THAT(lines[0], HasSubstr("\"OriginStatusLine\":\"404 Not Found\""));
  // Compared in the raw line because parsing would turn the escapes back into "<b>&" and hide
  // whether they were written.
  EXPECT_THAT(lines[0], HasSubstr("\"request_X-Html\":\"\\u003cb\\u003e\\u0026\""));
}

TEST(Filters, KeepALineWhenAnyConfiguredFilterAcceptsIt) {
  struct Case {
    std::vector<std::string> codes;
    bool retryAttempts;
    base::Duration minDuration;
    Want request;
    bool kept;
  };
  using std::chrono::milliseconds;
  // Filters are alternatives: a 500 outside the ranges is kept once it has a retry. Range ends are
  // inclusive (299 passes, 300 does not), while the duration must exceed the minimum: 100 ms is
  // dropped and 101 ms kept. A zero minimum is no filter, or the default 5 ms would have kept the
  // 500 of the fifth case.
  const Case cases[] = {
      {{"200-299", "404"}, false, {}, {.status = 200}, true},
      {{"200-299", "404"}, false, {}, {.status = 299}, true},
      {{"200-299", "404"}, false, {}, {.status = 404}, true},
      {{"200-299", "404"}, false, {}, {.status = 300}, false},
      {{"200-299", "404"}, false, {}, {.status = 500}, false},
      {{"200-299", "404"}, true, {}, {.status = 500, .retries = 1}, true},
      {{}, false, milliseconds(100), {.takes = milliseconds(100)}, false},
      {{}, false, milliseconds(100), {.takes = milliseconds(101)}, true},
      {{}, true, {}, {.retries = 1}, true},
      {{}, true, {}, {}, false},
      {{}, false, {}, {.status = 500}, true},  // a filters section with no members
  };
  for (const auto& c : cases) {
    types::AccessLog config = Config("common");
    config.Filters = types::AccessLogFilters{};
    config.Filters->StatusCodes = types::StatusCodes(c.codes);
    config.Filters->RetryAttempts = c.retryAttempts;
    config.Filters->MinDuration = c.minDuration;
    Harness h(config);
    h.Serve(Harness::Request(), c.request);
    EXPECT_EQ(h.Lines().size(), c.kept ? 1u : 0u) << c.request.status;
  }
}

TEST(Filters, ABadStatusRangeIsLoggedAndKeepsEveryLine) {
  // Capturing has to start before the harness is built, because the message is logged while the
  // handler is constructed.
  auto& logs = test::tlsfixture::LogCapture::Start();
  types::AccessLog config = Config("common");
  config.Filters = types::AccessLogFilters{};
  config.Filters->StatusCodes = types::StatusCodes(std::vector<std::string>{"abc"});
  // Construction still succeeds: the bad range is reported in the log and not as an error, and
  // with no usable filter left the 503 is kept.
  Harness h(config);
  EXPECT_TRUE(logs.Has("error: Failed to create new HTTP code ranges: "));
  h.Serve(Harness::Request(), {.status = 503});
  EXPECT_EQ(h.Lines().size(), 1u);
}

TEST(FieldModes, DropAndKeepCoreFields) {
  RequestCount.store(0);
  types::AccessLog config = Config("common");
  config.Fields = types::AccessLogFields{};
  config.Fields->DefaultMode = "drop";
  config.Fields->Names["ClientHost"] = "keep";
  config.Fields->Names["RequestMethod"] = "redact";  // not a core mode: the default holds
  Harness h(config);
  h.Serve(Harness::Request({{"Referer", "r"}, {"User-Agent", "ua"}}));
  // Dropped core fields leave "-" in their places so that the columns stay put, but a dropped
  // duration reads 0ms although the request took 5 ms. The two headers remain because their modes
  // are separate from those of the core fields.
  EXPECT_THAT(h.Lines(), ElementsAre("203.0.113.9 - - [-] \"- - -\" - - \"r\" \"ua\" - - - 0ms"));

  config = Config("json");
  config.Fields = types::AccessLogFields{};
  config.Fields->DefaultMode = "drop";
  config.Fields->Names["ClientHost"] = "keep";
  config.Fields->Headers = types::FieldHeaders{"drop", {}};
  Harness j(config);
  j.Serve(Harness::Request({{"Referer", "r"}}));
  auto doc = nlohmann::json::parse(j.Lines().at(0));
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) {
    keys.push_back(k);
  }
  // JSON leaves dropped fields out altogether. The three members that belong to the line itself
  // are not subject to the field modes.
  EXPECT_THAT(keys, ElementsAre("ClientHost", "level", "msg", "time"));
}

TEST(FieldModes, TheLocalStartTimeStandsInForADroppedUTCOne) {
  // In this notation the sign is reversed: "-02" lies two hours east of UTC, so 09:19:58 becomes
  // 11:19:58 +0200. tzset is needed for the process to take up the change.
  setenv("TZ", "XYZ-02", 1);
  tzset();
  types::AccessLog config = Config("common");
  config.Fields = types::AccessLogFields{};
  config.Fields->Names["StartUTC"] = "drop";
  Harness h(config);
  h.Serve(Harness::Request());
  // The zone belongs to the whole process, so it is set to UTC before the line is checked and
  // later tests do not run in the invented one.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_THAT(h.Lines().at(0), HasSubstr("[04/Nov/2019:11:19:58 +0200]"));
}

TEST(HeaderModes, KeepDropOrRedactByName) {
  struct Case {
    std::string defaultMode;
    std::map<std::string, std::string> names;
    std::map<std::string, std::string> want;  // field -> value; "" means absent
  };
  // A name's own mode beats the default, and an explicit "keep" shows even a credential header,
  // which a default of "keep" does not. Names match as stored, so the lower-case "authorization"
  // does not undo the drop. An unknown mode for a name ("loud") leaves the default in force, and
  // an unknown default ("bogus") acts as keep.
  const Case cases[] = {
      {"",
       {},
       {{"request_Authorization", "REDACTED"},
        {"request_Cookie", "REDACTED"},
        {"request_X-Api", "k"}}},
      {"keep",
       {{"Authorization", "keep"}, {"Cookie", "keep"}},
       {{"request_Authorization", "Basic x"}, {"request_Cookie", "c=1"}}},
      {"keep",
       {{"Authorization", "drop"}, {"authorization", "keep"}},
       {{"request_Authorization", ""}}},
      {"redact", {{"X-Api", "keep"}}, {{"request_X-Api", "k"}, {"request_Referer", "REDACTED"}}},
      {"drop",
       {{"X-Api", "redact"}, {"Referer", "loud"}},
       {{"request_X-Api", "REDACTED"}, {"request_Referer", ""}}},
      {"bogus", {}, {{"request_Referer", "r"}}},
  };
  for (const auto& c : cases) {
    types::AccessLog config = Config("json");
    config.Fields = types::AccessLogFields{};
    config.Fields->Headers = types::FieldHeaders{c.defaultMode, {}};
    for (const auto& [k, v] : c.names) {
      config.Fields->Headers->Names[k] = v;
    }
    Harness h(config);
    h.Serve(Harness::Request(
        {{"Authorization", "Basic x"}, {"Cookie", "c=1"}, {"X-Api", "k"}, {"Referer", "r"}}));
    auto doc = nlohmann::json::parse(h.Lines().at(0));
    for (const auto& [field, value] : c.want) {
      if (value.empty()) {
        EXPECT_FALSE(doc.contains(field)) << c.defaultMode << " " << field;
      } else {
        // A missing field yields an empty string here, so it fails the comparison instead of
        // throwing.
        EXPECT_EQ(doc.value(field, ""), value) << c.defaultMode << " " << field;
      }
    }
  }
}

TEST(JSONFormat, GzipRatioComparesWhatTheBackendAndTheClientGot) {
  // A layer between the log and the backend step that sends on only 40% of the bytes.
  class Shrink final : public http::ResponseWriter {
   public:
    explicit Shrink(http::ResponseWriter& w) : w_(w) {}
    http::Header& Header() override { return w_.Header(); }
    void WriteHeader(int code) override { w_.WriteHeader(code); }
    http::Task<base::Result<size_t>> Write(std::string_view data) override {
      // Of 1000 bytes, 1000 * 2 / 5 = 400 go on, but the full size is returned, so the layer above
      // sees a complete write.
      co_await w_.Write(data.substr(0, data.size() * 2 / 5));
      co_return data.size();
    }
    std::string_view TypeName() const override { return "shrink"; }

   private:
    http::ResponseWriter& w_;
  };
  Harness h(Config("json"));
  // The backend step sits inside the shrinking layer and counts 1000 bytes; the log handler sits
  // outside it and counts 400. The ratio is backend over client, 1000 / 400 = 2.5.
  auto backend = std::make_shared<SaveBackend>(
      http::HandlerFunc::New([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
        co_await w.Write(std::string(1000, 'x'));
      }),
      "b");
  http::HandlerFunc shrink(
      [backend](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
        Shrink s(w);
        co_await backend->ServeHTTP(s, r);
      });
  h.ServeThrough(Harness::Request(), shrink);
  auto doc = nlohmann::json::parse(h.Lines().at(0));
  EXPECT_EQ(doc["OriginContentSize"], 1000);
  EXPECT_EQ(doc["DownstreamContentSize"], 400);
  EXPECT_EQ(doc["GzipRatio"], 2.5);
}

TEST(Buffering, WritesEveryQueuedLineInOrderBeforeClose) {
  RequestCount.store(0);
  types::AccessLog config = Config("common");
  config.BufferingSize = 1;
  Harness h(config);
  boost::asio::io_context io;
  // Both vectors get their full size before any request starts, because the running coroutines
  // hold references to the elements and a reallocation would leave those dangling.
  std::vector<http::Request> requests(20, Harness::Request());
  std::vector<http::Recorder> writers(20);
  http::HandlerFunc answer(
      [](http::ResponseWriter& w, http::Request&) -> http::Task<void> { co_await w.Write("x"); });
  for (size_t i = 0; i < requests.size(); i++) {
    boost::asio::co_spawn(io, h.handler->ServeHTTP(writers[i], requests[i], answer),
                          boost::asio::detached);
  }
  // Nothing is served until this call. It returns when the requests have all finished, including
  // those that had to wait for the single place in the queue.
  io.run();
  ASSERT_TRUE(h.handler->Close());
  auto lines = h.Lines();
  ASSERT_EQ(lines.size(), 20u);
  for (size_t i = 0; i < lines.size(); i++) {
    // The leading space matters: without it the text for count 1 would also match a line with
    // count 11.
    EXPECT_THAT(lines[i], HasSubstr(" " + std::to_string(i + 1) + " - - 0ms"));
  }
  // After Close a line is dropped.
  h.Serve(Harness::Request());
  EXPECT_EQ(h.Lines().size(), 20u);
}

TEST(JSONFormat, LinesOfRequestsOnManyThreadsStayWhole) {
  // Writers to a file append without waiting for one another: each line must still be whole.
  Harness h(Config("json"));
  h.ServeOnThreads(4, 200, Harness::Request({{"X-Pad", std::string(2000, 'p')}}));
  auto lines = h.Lines();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) {
    // With exceptions switched off, a broken line gives a discarded value, which the test can
    // report together with the start of the line.
    auto doc = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << line.substr(0, 80);
    EXPECT_EQ(doc["request_X-Pad"].get<std::string>().size(), 2000u);
  }
}

TEST(Buffering, TakesTheLinesOfManyThreadsWithoutLosingOne) {
  // Small room, so that requests also wait for it, on threads of their own.
  RequestCount.store(0);
  types::AccessLog config = Config("common");
  config.BufferingSize = 8;
  Harness h(config);
  h.ServeOnThreads(4, 300, Harness::Request());
  ASSERT_TRUE(h.handler->Close());
  std::set<int> counts;
  for (const auto& line : h.Lines()) {
    // "... 1 - - 0ms": the request count is the third field from the end.
    std::istringstream fields(line.substr(line.rfind('"') + 1));
    int count = 0;
    fields >> count;
    counts.insert(count);
  }
  // 4 threads with 300 requests make 1200. That many distinct counts, with 1 the lowest and 1200
  // the highest, leave no gap, so no line was lost.
  EXPECT_EQ(counts.size(), 1200u);
  EXPECT_EQ(*counts.begin(), 1);
  EXPECT_EQ(*counts.rbegin(), 1200);
}

// The request counts of JSON lines, each line checked to be whole.
std::vector<int64_t> CountsOfWholeLines(const std::vector<std::string>& lines) {
  // A line that does not parse is reported and skipped, so its members are not read and the rest
  // is still examined. Callers must send an X-Pad of 700 bytes, the length checked here.
  std::vector<int64_t> counts;
  for (const auto& line : lines) {
    auto doc = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << line.substr(0, 80);
    if (!doc.is_discarded()) {
      EXPECT_EQ(doc["request_X-Pad"].get<std::string>().size(), 700u);
      counts.push_back(doc["RequestCount"].get<int64_t>());
    }
  }
  return counts;
}

TEST(Rotate, MovesNoLineAndLosesNoneUnderLoad) {
  // The file is moved away and reopened again and again while requests on four threads write:
  // every request's line is in exactly one of the files, whole, written at once or queued.
  for (int64_t buffering : {0, 16}) {
    SCOPED_TRACE(buffering);
    RequestCount.store(0);
    types::AccessLog config = Config("json");
    config.BufferingSize = buffering;
    Harness h(config);
    std::vector<std::string> moved;
    int total =
        h.ServeOnThreads(4, 1000000, Harness::Request({{"X-Pad", std::string(700, 'p')}}),
                         [&](const std::atomic<int>& served) {
                           // Twenty rotations, each after twenty requests or more, then the
                           // requests stop.
                           for (int last = 0; moved.size() < 20;) {
                             // Waiting for 20 more completed requests puts traffic between
                             // rotations. The large ceiling per thread keeps the requests coming,
                             // since this loop would not end if they ran out.
                             while (served.load() < last + 20) {
                               std::this_thread::yield();
                             }
                             last = served.load();
                             moved.push_back(h.path + "." + std::to_string(moved.size()));
                             // Between the rename and Rotate the handler still has the moved file
                             // open, so lines written then land under the new name. A failed
                             // assertion leaves just this callback; the threads are still stopped
                             // and joined.
                             ASSERT_EQ(std::rename(h.path.c_str(), moved.back().c_str()), 0);
                             ASSERT_TRUE(h.handler->Rotate());
                           }
                         });
    ASSERT_TRUE(h.handler->Close());
    // The file now at the original path holds the lines since the last rotation, so it is counted
    // with the 20 moved ones.
    moved.push_back(h.path);
    std::multiset<int64_t> counts;
    for (const auto& file : moved) {
      for (int64_t c : CountsOfWholeLines(h.Lines(file))) {
        counts.insert(c);
      }
    }
    // As many lines as requests, no count twice, lowest 1 and highest the total: together these
    // mean one line per request across the files. A multiset is used so that a duplicate would
    // show.
    ASSERT_EQ(counts.size(), static_cast<size_t>(total));
    EXPECT_EQ(std::set<int64_t>(counts.begin(), counts.end()).size(), counts.size());
    EXPECT_EQ(*counts.begin(), 1);
    EXPECT_EQ(*counts.rbegin(), total);
  }
}

TEST(Close, WritesTheLineOfEveryRequestServedBeforeItUnderLoad) {
  // Close comes while requests on four threads go on: every request that was served before it
  // has its line, whole and once; later ones may have theirs or not.
  for (int64_t buffering : {0, 1, 64}) {
    SCOPED_TRACE(buffering);
    RequestCount.store(0);
    types::AccessLog config = Config("json");
    config.BufferingSize = buffering;
    Harness h(config);
    int servedBefore = 0;
    int total = h.ServeOnThreads(4, 300, Harness::Request({{"X-Pad", std::string(700, 'p')}}),
                                 [&](const std::atomic<int>& served) {
                                   // The wait must end, as four threads with 300 requests reach
                                   // 1200.
                                   while (served.load() < 400) {
                                     std::this_thread::yield();
                                   }
                                   // Read before Close starts, so it is a lower bound: requests
                                   // that finish between the two calls may add lines. With a
                                   // queue, a served request's line may still be waiting, and
                                   // Close has to write it.
                                   servedBefore = served.load();
                                   ASSERT_TRUE(h.handler->Close());
                                 });
    std::vector<int64_t> counts = CountsOfWholeLines(h.Lines());
    std::set<int64_t> distinct(counts.begin(), counts.end());
    EXPECT_EQ(distinct.size(), counts.size());
    EXPECT_GE(counts.size(), static_cast<size_t>(servedBefore));
    EXPECT_LE(counts.size(), static_cast<size_t>(total));
  }
}

TEST(Rotate, ReopensTheFileAfterItWasMovedAway) {
  Harness h(Config("common"));
  h.Serve(Harness::Request());
  std::string moved = h.path + ".1";
  ASSERT_EQ(std::rename(h.path.c_str(), moved.c_str()), 0);
  ASSERT_TRUE(h.handler->Rotate());
  h.Serve(Harness::Request());
  EXPECT_EQ(h.Lines(moved).size(), 1u);
  EXPECT_EQ(h.Lines().size(), 1u);

  // A reopening that fails keeps the old output.
  ASSERT_EQ(std::rename(h.path.c_str(), moved.c_str()), 0);
  // A directory in the file's place makes the reopening fail whatever rights the test runs with.
  std::filesystem::create_directory(h.path);
  auto st = h.handler->Rotate();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("open " + h.path + ": "));
  h.Serve(Harness::Request());
  // The second rename replaced the earlier moved file, so this one began with the single line
  // written after the first rotation. The line served after the failed reopening went to the still
  // open file and makes two.
  EXPECT_EQ(h.Lines(moved).size(), 2u);
  EXPECT_TRUE(h.handler->Close());
  EXPECT_TRUE(h.handler->Rotate());  // closed: nothing to reopen
}

TEST(Rotate, DoesNothingOnStandardOutput) {
  // Built without Harness, which would fill in a file path; the empty path selects standard
  // output.
  auto h = NewLogHandler(Config("json"));
  ASSERT_TRUE(h);
  EXPECT_TRUE((*h)->Rotate());
  EXPECT_TRUE((*h)->Close());
}

}  // namespace
}  // namespace korvane::middlewares::accesslog
