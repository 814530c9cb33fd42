// The embedded dashboard in headless Chromium: a server on loopback serves the dashboard routes
// and canned answers of the four API routes it reads; the test opens each view, checks what it
// shows and saves a screenshot of it.
#include "pkg/api/ui/dashboard.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "gen/genstatic/genstatic.h"
#include "mux/mux.h"
#include "platform/http/server/server_test_util.h"
#include "test/browser/browser.h"
#include "test/peerprocess/peer_process.h"

namespace {

// The window's size and, through NewPage, the viewport's; SaveScreenshot expects images of exactly
// this size.
constexpr int kWidth = 1280;
constexpr int kHeight = 800;

constexpr std::string_view kVersion = R"({"Version":"v1.1.15","Codename":"Ostrane"})";
// One node for each thing the cluster view must tell apart: a control node that leads, a data node
// that is ready, and one that is down with an empty creation time.
constexpr std::string_view kCluster =
    R"({"n1":{"ID":"n1","Name":"manager-1","State":"READY","Type":"CONTROL NODE","IsLeader":true,)"
    R"("IP":"10.0.0.1","CreatedAt":"2019-11-04T09:16:57.123456Z"},)"
    R"("n2":{"ID":"n2","Name":"worker-1","State":"READY","Type":"DATA NODE","IsLeader":false,)"
    R"("IP":"10.0.0.2","CreatedAt":"2019-11-04T09:20:00Z"},)"
    R"("n3":{"ID":"n3","Name":"worker-2","State":"DOWN","Type":"DATA NODE","IsLeader":false,)"
    R"("IP":"10.0.0.3","CreatedAt":""}})";
// The time is in the form Go prints, with a fraction and the monotonic "m=+" part, neither of
// which may show in the view. The three status codes become the three bars checked later.
constexpr std::string_view kMetrics =
    R"({"time":"2019-11-04 09:16:57.1 +0000 UTC m=+12.000000001","config_reloads":3,)"
    R"("server_up":2,"total_request_backend":120,"total_request_entrypoint":125,)"
    R"("total_status_code_count":{"200":100,"404":20,"502":5},"average_response_time_sec":0.0123})";

// Two providers to show (and "acme", which the view leaves out); "file" has more backends than
// the view lists.
std::string Providers() {
  std::string file = R"({"backends":{)";
  // Backends 0 to 100 make 101, the smallest count above the view's limit of 100. No other id
  // contains "backend-42", so that keyword leaves exactly one.
  for (int i = 0; i < 101; i++) {
    file += (i ? "," : "") + std::string("\"backend-") + std::to_string(i) +
            R"(":{"servers":{"s":{"url":"http://10.1.0.1:80","weight":1}}})";
  }
  file += "}}";
  return R"({"acme":{},"docker":{"frontends":{"frontend-web":{"entryPoints":["http"],)"
         R"("backend":"backend-web","routes":{"route-host":{"rule":"Host:web.example"}},)"
         R"("headers":{"customRequestHeaders":{"X-Test":"1"}}}},)"
         R"("backends":{"backend-web":{"servers":{"server-1":{"url":"http://10.0.0.9:80",)"
         R"("weight":1}}}}},"file":)" +
         file + "}";
}

// The API routes with their canned answers; each records whether the request carried the
// dashboard's "Access-Control-Allow-Origin: *".
struct CannedAPI {
  // Guards both lists, which the handlers fill while the server runs and the test reads at its
  // end.
  std::mutex mu;
  // Paths in order of arrival, repeats included.
  std::vector<std::string> asked;
  std::vector<std::string> withoutHeader;

  // The handler keeps `this`, so the object must outlive the server that runs the routes.
  void AddRoutes(mux::Router& router, std::string path, std::string body) {
    router.Methods({"GET"})->Path(path)->HandlerFunc(
        [this, path, body = std::move(body)](http::ResponseWriter& w,
                                             http::Request& r) -> http::Task<void> {
          {
            // The lock has a block of its own so that it is released before the co_await below;
            // held across a suspension, it could block other handlers or be released on another
            // thread.
            std::lock_guard lock(mu);
            asked.push_back(path);
            if (r.Header.Get("Access-Control-Allow-Origin") != "*") {
              withoutHeader.push_back(path);
            }
          }
          w.Header().Set("Content-Type", "application/json; charset=UTF-8");
          w.WriteHeader(200);
          (void)co_await w.Write(body);
        });
  }
};

// A failed ASSERT leaves this function but not the test: the fault is reported and the remaining
// views are still checked.
void SaveScreenshot(test::browser::Chromium& browser, const std::string& session,
                    const std::string& view) {
  auto shot = browser.Screenshot(session);
  ASSERT_TRUE(shot) << shot.error().Message();
  std::filesystem::create_directories(QV_SCREENSHOT_DIR);
  std::string path = std::string(QV_SCREENSHOT_DIR) + "/" + view + ".png";
  // Saved before it is decoded, so a picture that fails the checks below can still be looked at.
  // The temporary stream closes, and so flushes, at the end of the statement.
  std::ofstream(path, std::ios::binary) << *shot;
  auto png = test::browser::DecodePng(*shot);
  ASSERT_TRUE(png) << path << ": " << png.error().Message();
  EXPECT_EQ(png->width, kWidth) << path;
  EXPECT_EQ(png->height, kHeight) << path;
  EXPECT_GT(png->Colours(), 1u) << path << " is one flat colour";
}

// Reports a failed script and returns null, so the caller's comparison goes on with a value
// instead of reading a missing result. An ASSERT cannot be used here because the function returns
// something.
nlohmann::json Eval(test::browser::Chromium& browser, const std::string& session,
                    const std::string& expression) {
  auto v = browser.Evaluate(session, expression);
  EXPECT_TRUE(v) << v.error().Message();
  return v ? *v : nlohmann::json();
}

// Follows the navigation bar's link to `view` and waits until `ready` holds.
void OpenView(test::browser::Chromium& browser, const std::string& session, const std::string& view,
              const std::string& ready) {
  // When the link is missing, click() is called on null and throws, which Evaluate returns as an
  // error.
  ASSERT_TRUE(browser.Evaluate(
      session, "document.querySelector('.nav-link[data-view=" + view + "]').click()"));
  ASSERT_TRUE(browser.WaitFor(session, ready));
  // Read after the wait; it shows that the view also changed the address and not just the content.
  EXPECT_EQ(Eval(browser, session, "location.pathname"), "/dashboard/" + view);
}

TEST(DashboardInBrowser, ShowsEveryView) {
  auto router = mux::NewRouter();
  // Declared before the server, and therefore destroyed after it, because the route handlers point
  // to it.
  CannedAPI api;
  api.AddRoutes(*router, "/api/version", std::string(kVersion));
  api.AddRoutes(*router, "/api/providers", Providers());
  api.AddRoutes(*router, "/api/cluster", std::string(kCluster));
  api.AddRoutes(*router, "/api/cluster/metrics", std::string(kMetrics));
  quorvessa::ui::DashboardHandler{.Assets = genstatic::FileSystem()}.AddRoutes(*router);
  // A reverse proxy in front that publishes everything under "/ops" and says so.
  auto front = http::HandlerFunc::New([router](http::ResponseWriter& w, http::Request& r) {
    if (r.URL().Path.starts_with("/ops/")) {
      // Removes the four characters of "/ops" and keeps the slash: "/ops/dashboard/" becomes
      // "/dashboard/".
      r.MutableURL().Path.erase(0, 4);
      r.Header.Set("X-Forwarded-Prefix", "/ops");
    }
    return router->ServeHTTP(w, r);
  });
  http::testing::TestServer server(front);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port);

  // Declared before the browser so that it outlives it: the profile and the log that the browser
  // writes are inside.
  test::peerprocess::TempDir dir;
  ASSERT_TRUE(dir.Make("/tmp/qv-browser-"));
  auto program = test::browser::FindChromium();
  ASSERT_TRUE(program) << program.error().Message();
  test::browser::Chromium browser;
  const std::string log = dir.Path() + "/chromium.log";
  auto started = browser.Start(dir.Path() + "/profile", log, kWidth, kHeight);
  ASSERT_TRUE(started) << started.error().Message() << "\n" << log;
  auto session = browser.NewPage();
  ASSERT_TRUE(session) << session.error().Message();
  const std::string& s = *session;

  // "/" sends the browser to the entry page, whose default view is the configuration.
  ASSERT_TRUE(browser.Navigate(s, base + "/"));
  // The frontends and the codename come from two API requests that may finish in either order, so
  // both are awaited before anything is read.
  ASSERT_TRUE(browser.WaitFor(s,
                              "document.querySelectorAll('.frontend').length === 1 && "
                              "document.getElementById('codename').textContent !== ''"));
  EXPECT_EQ(Eval(browser, s, "location.pathname"), "/dashboard/");
  EXPECT_EQ(Eval(browser, s, "document.getElementById('version').textContent"), "v1.1.15");
  EXPECT_EQ(Eval(browser, s, "document.getElementById('codename').textContent"), "Ostrane");
  // The providers answer also holds "acme", so this checks both that it is left out and that the
  // tabs keep their order.
  EXPECT_EQ(Eval(browser, s, "[...document.querySelectorAll('.tab')].map(t => t.dataset.provider)"),
            nlohmann::json({"docker", "file"}));
  EXPECT_EQ(Eval(browser, s, "document.querySelector('.tab.active').dataset.provider"), "docker");
  EXPECT_EQ(Eval(browser, s, "document.querySelector('.frontend').dataset.id"), "frontend-web");
  EXPECT_EQ(Eval(browser, s, "document.querySelector('.frontend code').textContent"),
            "Host:web.example");
  EXPECT_EQ(Eval(browser, s, "document.querySelector('.backend').dataset.id"), "backend-web");
  // The page's weights of the embedded font have loaded (regular, semibold, bold, extra bold).
  ASSERT_TRUE(browser.WaitFor(s,
                              "[...document.fonts].filter(f => f.family.includes('Open Sans') && "
                              "f.status === 'loaded').length >= 3"));
  SaveScreenshot(browser, s, "providers");

  // A provider with more than 100 backends gets the warning instead of the list, until a
  // keyword narrows it.
  ASSERT_TRUE(browser.Evaluate(s, "document.querySelector('.tab[data-provider=file]').click()"));
  ASSERT_TRUE(browser.WaitFor(s, "document.querySelector('.backends .warning') !== null"));
  EXPECT_EQ(Eval(browser, s, "document.querySelectorAll('.backend').length"), 0);
  // Setting a field's value from a script fires no event, so the input event that typing would
  // cause is dispatched by hand.
  ASSERT_TRUE(
      browser.Evaluate(s,
                       "(() => { const i = document.querySelector('.search');"
                       " i.value = 'backend-42'; i.dispatchEvent(new Event('input')); })()"));
  ASSERT_TRUE(browser.WaitFor(s, "document.querySelectorAll('.backend').length === 1"));
  EXPECT_EQ(Eval(browser, s, "document.querySelector('.backend').dataset.id"), "backend-42");

  // The metrics view: four counters and the two charts.
  ASSERT_NO_FATAL_FAILURE(
      OpenView(browser, s, "metrics", "document.querySelectorAll('.counter').length === 4"));
  EXPECT_EQ(Eval(browser, s,
                 "Object.fromEntries([...document.querySelectorAll('.counter')]"
                 ".map(c => [c.dataset.key, c.querySelector('.value').textContent]))"),
            nlohmann::json({{"config_reloads", "3"},
                            {"server_up", "2"},
                            {"total_request_backend", "120"},
                            {"total_request_entrypoint", "125"}}));
  EXPECT_EQ(Eval(browser, s, "document.querySelectorAll('.line-chart polyline').length"), 1);
  EXPECT_EQ(Eval(browser, s,
                 "[...document.querySelectorAll('.bar-chart text.label')]"
                 ".map(t => t.textContent)"),
            nlohmann::json({"200", "404", "502"}));
  EXPECT_EQ(Eval(browser, s, "document.querySelectorAll('.bar-chart rect.bar').length"), 3);
  // Depends on the UTC time zone that NewPage sets; on a machine's own zone the hour could differ.
  EXPECT_EQ(Eval(browser, s, "document.querySelector('.stamp').textContent"),
            "Updated Nov 4, 2019, 9:16:57 AM");
  SaveScreenshot(browser, s, "metrics");

  // The route's time comes as Go prints it, in the zone of the node that took it; the page shows
  // it in the reader's (here UTC), and text that is no time as it came.
  struct TimeCase {
    std::string sent, shown;
  };
  for (const TimeCase& c : {
           // The offset is subtracted: 10:16:57 at +0100 is 09:16:57 UTC, and 03:46:57 at -0530 is
           // the same moment. In the third case 23:59:59 at -0100 passes midnight to 00:59:59 on
           // the 5th, shown as 12:59:59 AM.
           TimeCase{"2019-11-04 10:16:57.123456789 +0100 CET", "Nov 4, 2019, 9:16:57 AM"},
           TimeCase{"2019-11-04 03:46:57 -0530 -0530 m=+0.5", "Nov 4, 2019, 9:16:57 AM"},
           TimeCase{"2019-11-04 23:59:59.999 -0100 -01", "Nov 5, 2019, 12:59:59 AM"},
           TimeCase{"soon", "soon"},
       }) {
    SCOPED_TRACE(c.sent);
    nlohmann::json answer = nlohmann::json::parse(kMetrics);
    answer["time"] = c.sent;
    // Replaces the page's own metrics call, so these answers never pass through the server, then
    // clicks the link of the view already open to have it drawn again. The replacement lasts as
    // long as this document.
    ASSERT_TRUE(
        browser.Evaluate(s, "Api.metrics = () => Promise.resolve(" + answer.dump() +
                                ");"
                                "document.querySelector('.nav-link[data-view=metrics]').click()"));
    // Dumping the text as JSON adds the quotes and escapes that make it a JavaScript string
    // literal.
    const std::string want = nlohmann::json("Updated " + c.shown).dump();
    EXPECT_TRUE(
        browser.WaitFor(s, "(document.querySelector('.stamp') || {}).textContent === " + want))
        << Eval(browser, s, "document.querySelector('.stamp').textContent");
  }

  // The cluster view: the nodes by type, the leader and the node that is down marked.
  ASSERT_NO_FATAL_FAILURE(
      OpenView(browser, s, "cluster", "document.querySelectorAll('tr.node').length === 3"));
  EXPECT_EQ(Eval(browser, s,
                 "[...document.querySelectorAll('.control-nodes tr.node')]"
                 ".map(r => r.dataset.id)"),
            nlohmann::json({"n1"}));
  EXPECT_EQ(Eval(browser, s,
                 "[...document.querySelectorAll('.data-nodes tr.node')]"
                 ".map(r => r.dataset.id)"),
            nlohmann::json({"n2", "n3"}));
  EXPECT_EQ(
      Eval(browser, s, "document.querySelector('tr.leader .node-name').firstChild.textContent"),
      "manager-1");
  EXPECT_EQ(Eval(browser, s, "[...document.querySelectorAll('tr.down')].map(r => r.dataset.id)"),
            nlohmann::json({"n3"}));
  EXPECT_EQ(Eval(browser, s, "document.querySelector('tr.leader td:nth-child(3)').textContent"),
            "Nov 4, 2019, 9:16:57 AM");
  SaveScreenshot(browser, s, "cluster");

  // Behind the proxy, the entry page and every request of the page stay below its prefix.
  auto behind = browser.NewPage();
  ASSERT_TRUE(behind) << behind.error().Message();
  ASSERT_TRUE(browser.Navigate(*behind, base + "/ops/"));
  ASSERT_TRUE(browser.WaitFor(*behind,
                              "document.getElementById('codename').textContent !== '' "
                              "&& document.querySelectorAll('.frontend').length === 1"));
  EXPECT_EQ(Eval(browser, *behind, "location.pathname"), "/ops/dashboard/");
  // Gives two values: whether more than five resources were loaded, without which an empty list of
  // strays would prove little, and the addresses outside the prefix, which a failure then prints.
  EXPECT_EQ(Eval(browser, *behind,
                 "(all => [all.length > 5, all.filter("
                 "e => !new URL(e.name).pathname.startsWith('/ops/')).map(e => e.name)])"
                 "(performance.getEntriesByType('resource'))"),
            nlohmann::json({true, nlohmann::json::array()}));

  // The server and both pages are still running, so a late request could be adding to the lists.
  std::lock_guard lock(api.mu);
  for (std::string path :
       {"/api/version", "/api/providers", "/api/cluster/metrics", "/api/cluster"}) {
    EXPECT_NE(std::find(api.asked.begin(), api.asked.end(), path), api.asked.end()) << path;
  }
  // The message is built just when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(api.withoutHeader.empty()) << api.withoutHeader.front();
}

}  // namespace
