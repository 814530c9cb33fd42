// One request through a real server, the access log, the record steps and a reverse proxy to a
// backend: the lines of both formats as a client's request produces them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "druvel/roundrobin/round_robin.h"
#include "korvane/middlewares/accesslog/logger.h"
#include "platform/http/proxy/reverse_proxy.h"
#include "platform/http/server/server_test_util.h"
#include "test/httptest/httptest.h"

namespace korvane::middlewares::accesslog {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

TEST(EntryPoint, ARequestThroughTheServerWritesItsLine) {
  httptest::SimpleBackend backend(201, "created", {"X-Backend: yes"});
  char tmpl[] = "/tmp/qv-accesslog-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  for (std::string format : {"common", "json"}) {
    types::AccessLog config;
    config.Format = format;
    config.FilePath = dir + "/" + format + ".log";
    auto log = NewLogHandler(config);
    ASSERT_TRUE(log) << log.error().Message();

    auto proxy = std::make_shared<http::ReverseProxy>();
    proxy->Director = [](http::Request&) {};
    // Behind the load balancer: the request points at the chosen server at the backend step.
    auto backendStep = std::make_shared<SaveBackend>(proxy, "api");
    auto balancer = druvel::roundrobin::RoundRobin::New(backendStep);
    ASSERT_TRUE(balancer);
    ASSERT_TRUE((*balancer)->UpsertServer(*http::Parse("http://" + backend.server.Addr()), {}));
    auto steps = std::make_shared<SaveFrontend>(*balancer, "frontend-api");
    http::testing::TestServer server(NewChain({*log}, steps));
    std::string answer = http::testing::RoundTrip(
        server.port,
        "GET /v1/items?id=7 HTTP/1.1\r\nHost: shop.example\r\nUser-Agent: probe/1\r\n"
        "Referer: http://from/\r\nAuthorization: Bearer secret\r\nConnection: close\r\n\r\n");
    ASSERT_THAT(answer, HasSubstr("201 Created"));
    ASSERT_TRUE((*log)->Close());

    std::ifstream in(config.FilePath);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    if (format == "common") {
      EXPECT_THAT(line,
                  MatchesRegex("127\\.0\\.0\\.1 - - \\[[0-9]{2}/[A-Z][a-z]{2}/[0-9]{4}:"
                               "[0-9:]{8} \\+0000\\] \"GET /v1/items\\?id=7 HTTP/1\\.1\" 201 7 "
                               "\"http://from/\" \"probe/1\" [0-9]+ \"api\" "
                               "\"http://127\\.0\\.0\\.1:[0-9]+\" [0-9]+ms"));
    } else {
      auto doc = nlohmann::json::parse(line);
      EXPECT_EQ(doc["RequestHost"], "shop.example");
      // The chosen server's URL alone: the path and query are the client's.
      EXPECT_EQ(doc["BackendURL"]["Host"], backend.server.Addr());
      EXPECT_EQ(doc["BackendURL"]["Path"], "");
      EXPECT_EQ(doc["BackendURL"]["RawQuery"], "");
      EXPECT_EQ(doc["RequestPort"], "-");
      EXPECT_EQ(doc["ClientHost"], "127.0.0.1");
      EXPECT_EQ(doc["DownstreamStatus"], 201);
      EXPECT_EQ(doc["origin_X-Backend"], "yes");
      EXPECT_EQ(doc["downstream_X-Backend"], "yes");
      EXPECT_EQ(doc["request_User-Agent"], "probe/1");
      EXPECT_EQ(doc["request_Authorization"], "REDACTED");
    }
  }
  // The backend got the client's headers although the log kept the request's map.
  auto got = backend.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Target, "/v1/items?id=7");
  EXPECT_EQ(got[1].Get("User-Agent"), "probe/1");
  EXPECT_EQ(got[1].Get("Authorization"), "Bearer secret");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvane::middlewares::accesslog
