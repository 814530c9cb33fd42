/*
 * Runs the error page handler in process, with a recorder as the client. Tests that fetch a page
 * build the handler with NewPage over a PageBackend, send a request through Serve with a Frontend
 * of a chosen status, then compare what the recorder got with what the page backend was asked. The
 * rest cover a handler with no page to fetch and the errors of NewHandler.
 */
#include "korvane/middlewares/errorpages/error_pages.h"

#include <gtest/gtest.h>

#include "platform/http/proxy/recorder.h"
#include "test/asynctest/asynctest.h"
#include "test/tlsfixture/log_capture.h"

namespace korvane::middlewares::errorpages {
namespace {

// What the page backend was asked.
struct PageRequest {
  std::string method, host, path, requestURI, cookie;
};

// A page backend in process: answers every page request with 404 (its status is not the
// client's), its own header and the page.
struct PageBackend {
  std::vector<PageRequest> requests;
  bool stream = false;
  // The handler captures this object by pointer, so the PageBackend has to outlive every handler
  // built over it.
  http::HandlerPtr Handler() {
    return http::HandlerFunc::New(
        [this](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
          requests.push_back({r.Method(), r.URL().Host, r.URL().Path, r.RequestURI(),
                              std::string(r.Header.Get("Cookie"))});
          w.Header().Set("Content-Type", "text/html");
          w.Header().Set("X-Page", "yes");
          w.WriteHeader(404);
          co_await w.Write("<p>sorry</p>");
          if (stream) {
            co_await w.AsFlusher()->Flush();
            co_await w.Write("<p>more</p>");
          }
        });
  }
};

// The frontend: answers `code` with a header and a body of its own.
http::HandlerPtr Frontend(int code) {
  return http::HandlerFunc::New(
      [code](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
        w.Header().Set("X-Frontend", "own");
        // With code 0 no status is set, so the first Write implies 200.
        if (code != 0) {
          w.WriteHeader(code);
        }
        co_await w.Write("frontend body");
      });
}

std::shared_ptr<Handler> NewPage(std::vector<std::string> status, std::string query,
                                 PageBackend& backend) {
  auto h = NewHandler(types::ErrorPage{.Status = std::move(status), .Query = std::move(query)},
                      "entrypointproviderpages");
  EXPECT_TRUE(h) << h.error().Message();
  EXPECT_TRUE((*h)->PostLoad(backend.Handler()));
  return *h;
}

// Returns once the handler's task has run to its end, so the recorder holds the complete answer.
http::Recorder Serve(Handler& h, http::Handler& frontend) {
  http::Recorder rec;
  http::Request r;
  r.MutableURL().Path = "/app";
  r.Header.Set("Cookie", "session=1");
  asynctest::Run(h.ServeHTTP(rec, r, frontend));
  return rec;
}

TEST(ErrorPages, ReplacedAnswersGetThePage) {
  struct Case {
    std::vector<std::string> status;
    std::string query;
    int code;              // 0: the frontend writes a body without a status
    std::string wantPage;  // the page request's target
    int wantCode;
  };
  // A query without a leading slash gets one, so errors/{status} with 503 asks for /errors/503; an
  // empty query asks for /. Each {status} is replaced, not just the first. In the last row the
  // implied 200 lies in 100-299 and is replaced like an explicit status.
  const Case cases[] = {
      {{"500-599"}, "/{status}.html", 502, "/502.html", 502},
      {{"500-599"}, "errors/{status}", 503, "/errors/503", 503},
      {{"500-599"}, "/{status}/{status}", 500, "/500/500", 500},
      {{"500-599"}, "", 500, "/", 500},
      {{"404"}, "/{status}", 404, "/404", 404},
      {{"100-299"}, "/{status}", 0, "/200", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " " + std::to_string(c.code));
    PageBackend backend;
    auto h = NewPage(c.status, c.query, backend);
    auto frontend = Frontend(c.code);
    http::Recorder rec = Serve(*h, *frontend);
    ASSERT_EQ(backend.requests.size(), 1u);
    const PageRequest& p = backend.requests[0];
    EXPECT_EQ(p.method, "GET");
    // PostLoad with a handler leaves the default page URL in place, so its host is what the page
    // backend sees.
    EXPECT_EQ(p.host, "0.0.0.0");
    EXPECT_EQ(p.requestURI, c.wantPage);
    EXPECT_EQ(p.cookie, "session=1");
    EXPECT_EQ(rec.Code, c.wantCode);
    EXPECT_EQ(rec.Body, "<p>sorry</p>");
    EXPECT_EQ(rec.HeaderMap.Get("X-Page"), "yes");
    EXPECT_EQ(rec.HeaderMap.Get("Content-Type"), "text/html");
    EXPECT_EQ(rec.HeaderMap.Get("X-Frontend"), "");
  }
}

TEST(ErrorPages, OtherAnswersPassUnchanged) {
  PageBackend backend;
  auto h = NewPage({"500-599"}, "/{status}.html", backend);
  // 404 lies outside 500-599, and 0 becomes an implied 200, which does too.
  for (int code : {404, 0}) {
    auto frontend = Frontend(code);
    http::Recorder rec = Serve(*h, *frontend);
    EXPECT_EQ(rec.Code, code == 0 ? 200 : code);
    EXPECT_EQ(rec.Body, "frontend body");
    EXPECT_EQ(rec.HeaderMap.Get("X-Frontend"), "own");
  }
  // Trailers set once the answer is on its way still reach the client.
  auto trailing =
      http::HandlerFunc::New([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
        w.Header().Set("Trailer", "Grpc-Status");
        w.WriteHeader(200);
        co_await w.Write("data");
        // A copy of the headers taken at WriteHeader would miss this value.
        w.Header().Set("Grpc-Status", "0");
      });
  http::Recorder rec = Serve(*h, *trailing);
  EXPECT_EQ(rec.Result().Trailer.Get("Grpc-Status"), "0");
  EXPECT_TRUE(backend.requests.empty());
}

// Without a flush the caught 502 would be the client's status, as in ReplacedAnswersGetThePage.
// Here the page is flushed midway, and the answer goes out with the page backend's 404, while its
// header and both body parts still arrive.
TEST(ErrorPages, StreamedPageKeepsItsOwnStatus) {
  PageBackend backend;
  backend.stream = true;
  auto h = NewPage({"500-599"}, "/{status}.html", backend);
  auto frontend = Frontend(502);
  http::Recorder rec = Serve(*h, *frontend);
  EXPECT_EQ(rec.Code, 404);
  EXPECT_EQ(rec.Body, "<p>sorry</p><p>more</p>");
  EXPECT_EQ(rec.HeaderMap.Get("X-Page"), "yes");
}

TEST(ErrorPages, WithoutAPageToFetch) {
  auto& logs = test::tlsfixture::LogCapture::Start();
  auto frontend = Frontend(502);
  // Before PostLoad: the request passes untouched, with an error per request.
  auto h = NewHandler(types::ErrorPage{.Status = {"500-599"}, .Query = "/{status}"}, "pages");
  ASSERT_TRUE(h);
  http::Recorder passed = Serve(**h, *frontend);
  EXPECT_EQ(passed.Code, 502);
  EXPECT_EQ(passed.Body, "frontend body");
  EXPECT_TRUE(logs.Has("Error pages: no backend handler."));

  // A fallback URL that does not parse: the caught status with its reason phrase.
  (*h)->FallbackURL = "http://[::1";
  // PostLoad succeeds even with this URL; the parse error comes up only when a page is requested,
  // and the client then still gets an answer.
  ASSERT_TRUE((*h)->PostLoad(nullptr));
  EXPECT_EQ((*h)->BackendURL(), "http://[::1");
  http::Recorder failed = Serve(**h, *frontend);
  EXPECT_EQ(failed.Code, 502);
  EXPECT_EQ(failed.Body, "Bad Gateway");
  EXPECT_EQ(failed.HeaderMap.Get("X-Frontend"), "");
  EXPECT_TRUE(logs.Has("Caught HTTP Status Code 502, returning error page"));
  EXPECT_TRUE(logs.Has("error pages: error when parse URL: "));
}

TEST(NewHandler, Errors) {
  auto noName = NewHandler(types::ErrorPage{.Status = {"500"}}, "");
  ASSERT_FALSE(noName);
  EXPECT_EQ(noName.error().Message(), "error pages: backend name is mandatory ");

  // The expected text comes from the range parser itself, so the test holds NewHandler to passing
  // that error on unchanged rather than to a fixed wording.
  auto want = types::NewHTTPCodeRanges({"5xx"});
  ASSERT_FALSE(want);
  auto badStatus = NewHandler(types::ErrorPage{.Status = {"500-599", "5xx"}}, "pages");
  ASSERT_FALSE(badStatus);
  EXPECT_EQ(badStatus.error().Message(), want.error().Message());

  auto ok = NewHandler(types::ErrorPage{.Status = {"404", "500-599"}}, "pages");
  ASSERT_TRUE(ok);
  // A single status becomes a range with equal ends, 404 to 404, and the order of the entries is
  // kept.
  EXPECT_EQ((*ok)->HTTPCodeRanges(), (types::HTTPCodeRanges{{{404, 404}, {500, 599}}}));
  EXPECT_EQ((*ok)->BackendURL(), "http://0.0.0.0");
  EXPECT_EQ((*ok)->BackendName, "pages");
}

}  // namespace
}  // namespace korvane::middlewares::errorpages
