/*
 * Tests the JSON routes through a real router and the metric summary by direct calls. The route
 * tests replace the node lister with a lambda, so no cluster is needed, and send requests through
 * Serve(), which runs the handler to its end before returning the recorded answer. Answers are
 * compared as whole JSON texts, which pins field names, field order and escaping along with the
 * values.
 */
#include "pkg/api/ui/ui.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mux/mux.h"
#include "pkg/api/core/quorvessa.h"
#include "platform/http/proxy/recorder.h"
#include "platform/reflect/json.h"
#include "test/httptest/httptest.h"

namespace quorvessa::api::ui {
namespace {

namespace v1 = qvorch::v1;

// On a running context: the handlers' cluster calls finish off the worker and come back to it.
http::Recorder Serve(mux::Router& router, std::string_view method, std::string_view path) {
  // Static, so a single I/O thread is started on first use and serves all later calls.
  static httptest::IOThread io;
  http::Recorder w;
  http::Request r = httptest::NewRequest(method, "http://localhost" + std::string(path));
  // The coroutine takes its objects as parameters instead of captures: captures live in the lambda
  // object, parameters in the coroutine's own frame. The referenced locals stay valid because the
  // recorder is read right after Run.
  io.Run([](mux::Router& router, http::Recorder& w, http::Request& r) -> http::Task<void> {
    try {
      co_await router.ServeHTTP(w, r);
    } catch (const std::exception& e) {
      // Turns an exception from a handler into a test failure with its text; the caller still gets
      // the recorder as far as it was filled.
      ADD_FAILURE() << "threw " << e.what();
    }
  }(router, w, r));
  return w;
}

// Sets just the ID, annotated name and desired role. State, address, leadership and creation time
// stay unset, so a test can check what the listing makes of their absence.
v1::Node NodeRecord(const std::string& id, const std::string& name, v1::NodeRole role) {
  v1::Node n;
  n.mutable_meta()->set_id(id);
  n.mutable_spec()->mutable_annotations()->set_name(name);
  n.mutable_spec()->set_desired_role(role);
  return n;
}

TEST(ClusterInformation, NodeMap) {
  v1::Node bootstrap = NodeRecord("b1", std::string(core::kBootstrapNodeName), v1::MANAGER);
  bootstrap.mutable_status()->set_state(v1::NodeStatus::READY);
  bootstrap.mutable_status()->set_addr("127.0.0.1");
  bootstrap.mutable_manager_status()->set_leader(true);
  // 1573000000 seconds is 2019-11-06T00:26:40Z, and 250000000 nanoseconds are a quarter second,
  // printed as ".25" without trailing zeros.
  bootstrap.mutable_meta()->mutable_created_at()->set_seconds(1573000000);
  bootstrap.mutable_meta()->mutable_created_at()->set_nanos(250000000);
  v1::Node data = NodeRecord("d1", "", v1::WORKER);
  data.mutable_description()->set_hostname("data<1>");
  data.mutable_status()->set_state(v1::NodeStatus::DOWN);
  // A role number other than the two used above, to reach the UNKNOWN type; with no status set,
  // the state is expected to be UNKNOWN too.
  v1::Node odd = NodeRecord("x1", "", static_cast<v1::NodeRole>(7));

  struct Case {
    std::string name;
    std::vector<v1::Node> nodes;
    std::string want;
  };
  const Case cases[] = {
      {"none", {}, "{}"},
      // Alone, the bootstrap node is listed.
      {"bootstrap alone",
       {bootstrap},
       R"({"b1":{"ID":"b1","Name":"quorvessa-bootstrap-node","State":"READY","Type":"CONTROL NODE","IsLeader":true,"IP":"127.0.0.1","CreatedAt":"2019-11-06T00:26:40.25Z"}})"},
      // With a second node it is not; a node without creation time has an empty one, and a
      // role that is neither control nor data is unknown.
      {"bootstrap and others",
       {bootstrap, data, odd},
       R"({"d1":{"ID":"d1","Name":"data\u003c1\u003e","State":"DOWN","Type":"DATA NODE","IsLeader":false,"IP":"","CreatedAt":""},)"
       R"("x1":{"ID":"x1","Name":"","State":"UNKNOWN","Type":"UNKNOWN","IsLeader":false,"IP":"","CreatedAt":""}})"},
  };
  for (const auto& c : cases) {
    Handler h;
    // The lister owns a copy of the row's nodes. The cluster pointer stays null, which is fine
    // here because only the metrics route reads it, and that route is not added.
    h.listNodes.nodeLister = [nodes = c.nodes] {
      return base::Result<std::vector<v1::Node>>(nodes);
    };
    auto router = mux::NewRouter();
    h.AddRoutes(*router);
    auto w = Serve(*router, "GET", "/api/cluster");
    EXPECT_EQ(w.Code, 200) << c.name;
    EXPECT_EQ(w.HeaderMap.Get("Content-Type"), "application/json; charset=UTF-8") << c.name;
    EXPECT_EQ(w.Body, c.want) << c.name;
  }
}

TEST(ClusterInformation, ErrorsMethodsAndRoutes) {
  Handler h;
  // The listing itself fails, which must come out as a 500 with the error's text as plain text,
  // not JSON.
  h.listNodes.nodeLister = [] {
    return base::Result<std::vector<v1::Node>>(base::NewError("the cluster has no leader"));
  };
  auto router = mux::NewRouter();
  h.AddRoutes(*router);
  auto failed = Serve(*router, "GET", "/api/cluster");
  EXPECT_EQ(failed.Code, 500);
  EXPECT_EQ(failed.HeaderMap.Get("Content-Type"), "text/plain; charset=utf-8");
  // The line break is added by the error answer; the message above has none.
  EXPECT_EQ(failed.Body, "the cluster has no leader\n");

  // The path exists for GET only, so another method gets 405 and not 404.
  EXPECT_EQ(Serve(*router, "POST", "/api/cluster").Code, 405);
  // Without the metrics section there is no metrics route.
  EXPECT_EQ(Serve(*router, "GET", "/api/cluster/metrics").Code, 404);
  auto version = Serve(*router, "GET", "/api/version");
  EXPECT_EQ(version.Code, 200);
  EXPECT_EQ(version.Body, R"({"Version":"v1.1.15","Codename":"Ostrane"})");
}

TEST(ParseMetrics, Summary) {
  struct Case {
    std::string name;
    std::string data;
    std::string want;  // the answer without "time"
  };
  // The numbers show where truncation happens: counts 2.9 and 3.9 sum to 5, and 1.5 reloads become
  // 1. The average is 0.25 from the first record, not mixed with the later 9. In the last row,
  // code "200" collects 3 + 2 = 5 wherever its label stands in the list, while the two records
  // without a code label, one of them holding a label with no name, count together under the empty
  // text.
  const Case cases[] = {
      {"none of the families", R"([{"FamilyName":"other","Labels":null,"Count":4}])",
       R"({"config_reloads":0,"server_up":0,"total_request_backend":0,"total_request_entrypoint":0,"total_status_code_count":{},"average_response_time_sec":0})"},
      {"counts truncated before summing",
       R"([{"FamilyName":"korvane_entrypoint_requests_total","Labels":[{"name":"code","value":"200"}],"Count":2.9},
           {"FamilyName":"korvane_entrypoint_requests_total","Labels":[{"name":"code","value":"404"}],"Count":3.9},
           {"FamilyName":"korvane_config_reloads_total","Labels":null,"Count":1.5},
           {"FamilyName":"korvane_backend_server_up","Labels":null,"Count":2},
           {"FamilyName":"korvane_backend_requests_total","Labels":null,"Count":7},
           {"FamilyName":"korvane_backend_request_duration_seconds","Labels":null,"Count":7,"Avg":0.25},
           {"FamilyName":"korvane_backend_request_duration_seconds","Labels":null,"Count":1,"Avg":9}])",
       R"({"config_reloads":1,"server_up":2,"total_request_backend":7,"total_request_entrypoint":5,"total_status_code_count":{},"average_response_time_sec":0.25})"},
      {"status codes, one without a code label",
       R"([{"FamilyName":"korvane_entrypoint_request_duration_seconds","Labels":[{"name":"code","value":"200"},{"name":"method","value":"GET"}],"Count":3.7},
           {"FamilyName":"korvane_entrypoint_request_duration_seconds","Labels":[{"name":"method","value":"POST"},{"name":"code","value":"200"}],"Count":2.2},
           {"FamilyName":"korvane_entrypoint_request_duration_seconds","Labels":[{"name":"method","value":"GET"}],"Count":1},
           {"FamilyName":"korvane_entrypoint_request_duration_seconds","Labels":[{"value":"x"}],"Count":1}])",
       R"({"config_reloads":0,"server_up":0,"total_request_backend":0,"total_request_entrypoint":0,"total_status_code_count":{"":2,"200":5},"average_response_time_sec":0})"},
  };
  for (const auto& c : cases) {
    auto m = parseMetrics(c.data);
    // Fatal, because the lines below dereference the summary.
    ASSERT_TRUE(m) << c.name << ": " << m.error().Message();
    EXPECT_FALSE(m->Time.empty()) << c.name;
    // The time comes from the clock, so it is only checked for being filled and then replaced by a
    // fixed text.
    m->Time = "T";
    auto json = reflect::MarshalJSON(*m);
    ASSERT_TRUE(json) << c.name;
    // Dropping the opening brace of the expected text lets it continue after the time field.
    EXPECT_EQ(*json, R"({"time":"T",)" + c.want.substr(1)) << c.name;
  }
  // An object in place of the array and a text cut short must both give an error, not an empty
  // summary.
  EXPECT_FALSE(parseMetrics(R"({"FamilyName":"not a list"})"));
  EXPECT_FALSE(parseMetrics("[{"));
}

TEST(ParseMetrics, LabelByName) {
  // Two labels named "code", the first with an empty value: the search stops at the first match,
  // so "500" is not returned.
  std::vector<types::LabelPair> labels = {{"", "unnamed"}, {"code", ""}, {"code", "500"}};
  EXPECT_EQ(getLabelByName("", labels), "unnamed");
  EXPECT_EQ(getLabelByName("code", labels), "");
  // A missing label gives the same empty text as a label with an empty value; callers can't tell
  // the two apart.
  EXPECT_EQ(getLabelByName("method", labels), "");
}

}  // namespace
}  // namespace quorvessa::api::ui
