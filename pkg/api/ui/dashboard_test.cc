/*
 * Checks the dashboard's routes end to end against the embedded files. A table drives one router
 * through redirects, files, conditional and range requests and refused methods; each row gives a
 * request and the parts of the answer that matter to it. Two further tests cover what the table
 * can't express: a multipart answer whose boundary is known only once it arrives, and a handler
 * without files. Expected bodies and sizes come from the embedded files themselves, so editing a
 * page does not break the tests.
 */
#include "pkg/api/ui/dashboard.h"

#include <gtest/gtest.h>

#include <optional>

#include "gen/genstatic/genstatic.h"
#include "mux/mux.h"
#include "platform/http/proxy/fs.h"
#include "platform/http/proxy/recorder.h"
#include "test/asynctest/asynctest.h"
#include "test/httptest/httptest.h"
#include "test/tlsfixture/log_capture.h"

namespace {

// Copies an embedded file's contents. The lookup's result is dereferenced unchecked, so the name
// must exist, and it carries the "static/" directory that request paths leave out.
std::string AssetText(std::string_view name) { return std::string(*genstatic::Asset(name)); }

// One request and its expected answer. Header fields that a row does not list are not checked, so
// a row names only what it is about.
struct Case {
  std::string name;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> request;  // request header fields
  int code;
  // Answer header fields; an empty value asks for the field to be absent.
  std::vector<std::pair<std::string, std::string>> answer;
  // Without a value the body is not compared; an empty string is a real expectation, that nothing
  // was written.
  std::optional<std::string> body;
};

TEST(DashboardRoutes, AnswerEveryRequestOfTheTable) {
  auto router = mux::NewRouter();
  // One router serves all rows, so no row may depend on state left by an earlier one.
  quorvessa::ui::DashboardHandler{.Assets = genstatic::FileSystem()}.AddRoutes(*router);

  const std::string index = AssetText("static/index.html");
  // Kept as text because it is spliced into Content-Length, Content-Range and Range values below.
  const std::string size = std::to_string(index.size());
  const std::string png = AssetText("static/assets/images/favicon/favicon.png");
  // The modification time expected of the embedded files. The conditional rows are built around
  // it: the same time must give 304, one second earlier (09:16:56) a full 200, and a day earlier
  // in If-Unmodified-Since a 412.
  const std::string kModified = "Mon, 04 Nov 2019 09:16:57 GMT";
  const std::string kHTML = "text/html; charset=utf-8";
  // Some rows pin behaviour that is easy to break. "/dashboard/clusterX" redirects because the
  // view prefix is matched as text, not by path segment. The file server's own redirects are
  // relative ("./", "../app.js", "assets/"): it sees paths without "/dashboard/", and relative
  // targets also hold behind a forwarded prefix. Byte positions count from 0, so "bytes=-5" covers
  // size-5 to size-1, while a range starting at size begins one past the last byte and gets 416.
  // An If-Range date that differs from the file's makes the Range ignored, hence the whole page.
  const std::vector<Case> cases = {
      // Redirects to the entry page, with or without a usable forwarded prefix.
      {"root", "GET", "/", {}, 302, {{"Location", "/dashboard/"}}, std::nullopt},
      {"root behind /ops",
       "GET",
       "/",
       {{"X-Forwarded-Prefix", "/ops"}},
       302,
       {{"Location", "/ops/dashboard/"}},
       std::nullopt},
      {"prefix of a slash only",
       "GET",
       "/",
       {{"X-Forwarded-Prefix", "/"}},
       302,
       {{"Location", "/dashboard/"}},
       std::nullopt},
      {"prefix of two slashes",
       "GET",
       "/",
       {{"X-Forwarded-Prefix", "//evil.example"}},
       302,
       {{"Location", "/dashboard/"}},
       std::nullopt},
      {"prefix with a backslash",
       "GET",
       "/",
       {{"X-Forwarded-Prefix", "/\\evil.example"}},
       302,
       {{"Location", "/dashboard/"}},
       std::nullopt},
      {"absolute prefix",
       "GET",
       "/",
       {{"X-Forwarded-Prefix", "http://evil.example/x"}},
       302,
       {{"Location", "/dashboard/"}},
       std::nullopt},
      {"prefix with a tab",
       "GET",
       "/",
       {{"X-Forwarded-Prefix", "/\t/evil.example"}},
       302,
       {{"Location", "/dashboard/"}},
       std::nullopt},
      {"metrics view",
       "GET",
       "/dashboard/metrics",
       {},
       302,
       {{"Location", "/dashboard/"}},
       std::nullopt},
      {"below the metrics view",
       "GET",
       "/dashboard/metrics/anything",
       {{"X-Forwarded-Prefix", "/ops"}},
       302,
       {{"Location", "/ops/dashboard/"}},
       std::nullopt},
      {"cluster view",
       "GET",
       "/dashboard/cluster",
       {},
       302,
       {{"Location", "/dashboard/"}},
       std::nullopt},
      {"longer cluster name",
       "GET",
       "/dashboard/clusterX",
       {},
       302,
       {{"Location", "/dashboard/"}},
       std::nullopt},
      // Files.
      {"entry page",
       "GET",
       "/dashboard/",
       {},
       200,
       {{"Content-Type", kHTML},
        {"Last-Modified", kModified},
        {"Content-Length", size},
        {"Accept-Ranges", "bytes"}},
       index},
      {"image",
       "GET",
       "/dashboard/assets/images/favicon/favicon.png",
       {},
       200,
       {{"Content-Type", "image/png"}, {"Last-Modified", kModified}},
       png},
      {"script",
       "GET",
       "/dashboard/app.js",
       {},
       200,
       {{"Content-Type", "text/javascript; charset=utf-8"}},
       std::nullopt},
      {"style sheet",
       "GET",
       "/dashboard/dashboard.css",
       {},
       200,
       {{"Content-Type", "text/css; charset=utf-8"}},
       std::nullopt},
      {"font",
       "GET",
       "/dashboard/OpenSans-Regular.ttf",
       {},
       200,
       {{"Content-Type", "font/ttf"}},
       std::nullopt},
      {"index named", "GET", "/dashboard/index.html", {}, 301, {{"Location", "./"}}, ""},
      {"index named with a query",
       "GET",
       "/dashboard/index.html?x=1",
       {},
       301,
       {{"Location", "./?x=1"}},
       ""},
      {"file named as a directory",
       "GET",
       "/dashboard/app.js/",
       {},
       301,
       {{"Location", "../app.js"}},
       ""},
      {"directory without its slash",
       "GET",
       "/dashboard/assets",
       {},
       301,
       {{"Location", "assets/"}},
       ""},
      {"directory listing",
       "GET",
       "/dashboard/assets/images/",
       {},
       200,
       {{"Content-Type", kHTML}, {"Last-Modified", ""}},
       "<pre>\n<a href=\"favicon/\">favicon/</a>\n<a href=\"loader.svg\">loader.svg</a>\n"
       "<a href=\"quorvessa.logo.png\">quorvessa.logo.png</a>\n"
       "<a href=\"quorvessa.png\">quorvessa.png</a>\n</pre>\n"},
      {"missing file",
       "GET",
       "/dashboard/nothing.js",
       {},
       404,
       {{"Content-Type", "text/plain; charset=utf-8"}},
       "404 page not found\n"},
      {"dashboard without the final slash",
       "GET",
       "/dashboard",
       {},
       404,
       {},
       "404 page not found\n"},
      // Conditional and range requests.
      {"not modified since",
       "GET",
       "/dashboard/",
       {{"If-Modified-Since", kModified}},
       304,
       {{"Content-Type", ""}, {"Last-Modified", kModified}},
       ""},
      {"modified since",
       "GET",
       "/dashboard/",
       {{"If-Modified-Since", "Mon, 04 Nov 2019 09:16:56 GMT"}},
       200,
       {},
       index},
      {"unmodified since an earlier time",
       "GET",
       "/dashboard/",
       {{"If-Unmodified-Since", "Sun, 03 Nov 2019 09:16:57 GMT"}},
       412,
       {},
       ""},
      {"first bytes",
       "GET",
       "/dashboard/",
       {{"Range", "bytes=0-9"}},
       206,
       {{"Content-Range", "bytes 0-9/" + size}, {"Content-Length", "10"}, {"Content-Type", kHTML}},
       index.substr(0, 10)},
      {"last bytes",
       "GET",
       "/dashboard/",
       {{"Range", "bytes=-5"}},
       206,
       {{"Content-Range", "bytes " + std::to_string(index.size() - 5) + "-" +
                              std::to_string(index.size() - 1) + "/" + size}},
       index.substr(index.size() - 5)},
      {"range past the end",
       "GET",
       "/dashboard/",
       {{"Range", "bytes=" + size + "-"}},
       416,
       {{"Content-Range", "bytes */" + size}},
       "invalid range: failed to overlap\n"},
      {"range of another unit",
       "GET",
       "/dashboard/",
       {{"Range", "lines=1-2"}},
       416,
       {},
       "invalid range\n"},
      {"range of another version",
       "GET",
       "/dashboard/",
       {{"Range", "bytes=0-9"}, {"If-Range", "Sun, 03 Nov 2019 09:16:57 GMT"}},
       200,
       {{"Content-Range", ""}},
       index},
      // Methods.
      {"POST to the files", "POST", "/dashboard/", {}, 405, {}, ""},
      {"POST to the root", "POST", "/", {}, 405, {}, ""},
  };

  for (const Case& c : cases) {
    // Names the row in each failure below, since all rows share the same expectations.
    SCOPED_TRACE(c.name);
    // A fresh recorder per row keeps headers and body of one answer out of the next.
    http::Recorder w;
    // The target is appended as written, so a row can carry a query, as
    // "/dashboard/index.html?x=1" does.
    http::Request r = httptest::NewRequest(c.method, "http://localhost" + c.target);
    for (const auto& [k, v] : c.request) {
      r.Header.Add(k, v);
    }
    asynctest::Run(router->ServeHTTP(w, r));
    EXPECT_EQ(w.Code, c.code);
    for (const auto& [k, v] : c.answer) {
      // Absence is tested with Has, because comparing Get with the empty text might not tell a
      // missing field from an empty one.
      if (v.empty()) {
        EXPECT_FALSE(w.HeaderMap.Has(k)) << k << ": " << w.HeaderMap.Get(k);
      } else {
        EXPECT_EQ(w.HeaderMap.Get(k), v) << k;
      }
    }
    if (c.body) {
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing a whole page or image; the
      // first 200 bytes are shown instead.
      EXPECT_TRUE(w.Body == *c.body) << w.Body.substr(0, 200);
    }
  }
}

// Two separate ranges in one request must come back as a multipart/byteranges body, each part with
// its own Content-Range and Content-Type.
TEST(DashboardRoutes, SeveralRangesComeAsParts) {
  auto router = mux::NewRouter();
  quorvessa::ui::DashboardHandler{.Assets = genstatic::FileSystem()}.AddRoutes(*router);
  const std::string index = AssetText("static/index.html");
  const std::string size = std::to_string(index.size());

  http::Recorder w;
  http::Request r = httptest::NewRequest("GET", "http://localhost/dashboard/");
  // Two ranges of two bytes with a gap between them, bytes 2 and 3, so they can't be taken for a
  // single range.
  r.Header.Set("Range", "bytes=0-1, 4-5");
  asynctest::Run(router->ServeHTTP(w, r));
  // Fatal, like the type check below: without a multipart answer there is no boundary to read and
  // the body comparison would say nothing useful.
  ASSERT_EQ(w.Code, 206);
  std::string_view type = w.HeaderMap.Get("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary="));
  // The prefix just checked holds the first "=", so everything after it is the boundary, which the
  // test can't know in advance.
  std::string boundary(type.substr(type.find('=') + 1));
  // The whole body is rebuilt from the boundary: each delimiter after the first is preceded by a
  // line break, and the last one ends in "--".
  EXPECT_EQ(w.Body, "--" + boundary + "\r\nContent-Range: bytes 0-1/" + size +
                        "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + index.substr(0, 2) +
                        "\r\n--" + boundary + "\r\nContent-Range: bytes 4-5/" + size +
                        "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + index.substr(4, 2) +
                        "\r\n--" + boundary + "--\r\n");
  // The length covers the delimiters and part headers too, not just the four bytes of content.
  EXPECT_EQ(w.HeaderMap.Get("Content-Length"), std::to_string(w.Body.size()));
}

// A handler without files must log the error and leave the router empty, so that not even the
// redirect at "/" leads to pages that can't be served.
TEST(DashboardRoutes, WithoutAssetsNoRouteIsAdded) {
  // Capturing starts before AddRoutes, which logs the message while it runs.
  auto& logs = test::tlsfixture::LogCapture::Start();
  auto router = mux::NewRouter();
  quorvessa::ui::DashboardHandler{}.AddRoutes(*router);
  EXPECT_TRUE(logs.Has("error: No assets for dashboard"));
  mux::RouteMatch match;
  // Match asks the router directly; a served 404 could also come from a file route that found no
  // file.
  EXPECT_FALSE(router->Match(httptest::NewRequest("GET", "http://localhost/"), match));
  EXPECT_FALSE(router->Match(httptest::NewRequest("GET", "http://localhost/dashboard/"), match));
}

}  // namespace
