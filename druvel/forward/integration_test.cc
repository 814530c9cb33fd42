// The whole request path with real peers at both ends: curl -> our server -> router -> round
// robin -> forwarder -> nginx, and back.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "druvel/forward/forward.h"
#include "druvel/roundrobin/round_robin.h"
#include "mux/mux.h"
#include "platform/base/fmt.h"
#include "platform/http/server/server_test_util.h"
#include "test/httptest/httptest.h"

namespace druvel::forward {
namespace {

using http::testing::Shell;

// Two origins, each naming itself and echoing what the proxy told it about the client.
constexpr std::string_view kOrigins = R"(
  server {
    listen 127.0.0.1:{PORT};
    root {DIR}/www;
    client_max_body_size 16m;
    location /api/ {
      add_header X-Origin one always;
      return 200 "one $request_method $request_uri host=$http_host xff=$http_x_forwarded_for xrip=$http_x_real_ip xfp=$http_x_forwarded_proto xfh=$http_x_forwarded_host conn=$http_connection\n";
    }
    location /dav/ { dav_methods PUT; create_full_put_path on; }
  }
  server {
    listen 127.0.0.1:{PORT2};
    root {DIR}/www;
    client_max_body_size 16m;
    location /api/ {
      add_header X-Origin two always;
      return 200 "two $request_method $request_uri host=$http_host xff=$http_x_forwarded_for xrip=$http_x_real_ip xfp=$http_x_forwarded_proto xfh=$http_x_forwarded_host conn=$http_connection\n";
    }
    location /dav/ { dav_methods PUT; create_full_put_path on; }
  }
)";

TEST(EndToEnd, CurlThroughRouterRoundRobinAndForwarderToNginx) {
  httptest::Nginx nginx{std::string(kOrigins)};
  ASSERT_TRUE(nginx.Ok()) << nginx.Error();
  auto fwd = Forwarder::New({});
  ASSERT_TRUE(fwd) << fwd.error().Message();
  auto rr = roundrobin::RoundRobin::New(*fwd);
  ASSERT_TRUE(rr);
  for (int port : {nginx.Port(), nginx.Port2()}) {
    auto u = http::Parse(base::Sprintf("http://127.0.0.1:%d", port));
    ASSERT_TRUE(u);
    ASSERT_TRUE((*rr)->UpsertServer(*u, {roundrobin::Weight(1)}));
  }
  auto router = mux::NewRouter();
  router->PathPrefix("/api/")->Handler(*rr);
  router->PathPrefix("/dav/")->Handler(*rr);
  http::testing::TestServer front(router);
  std::string base = base::Sprintf("http://127.0.0.1:%d", front.port);
  const std::string curl = "timeout 20 curl -sS -m 10 ";

  // Two requests on one connection: one to each origin, in turn, with the forwarded headers.
  std::string out = Shell(curl + "-i -H 'Host: shop.example:8080' -H 'Connection: keep-alive' " +
                          base + "/api/items?id=7 " + base + "/api/items?id=8");
  for (std::string_view want : {
           "HTTP/1.1 200 OK\r\n",
           "X-Origin: one\r\n",
           "X-Origin: two\r\n",
           "one GET /api/items?id=7 host=127.0.0.1:",
           "two GET /api/items?id=8 host=127.0.0.1:",
           " xff=127.0.0.1 xrip=127.0.0.1 xfp=http xfh=shop.example:8080 conn=",
       }) {
    EXPECT_NE(out.find(want), std::string::npos) << want << " in\n" << out;
  }
  // The client's Connection header is a hop-by-hop one: the origins never see it.
  EXPECT_EQ(out.find("conn=keep-alive"), std::string::npos) << out;
  // Unrouted paths end at the router.
  EXPECT_EQ(Shell(curl + "-o /dev/null -w '%{http_code}' " + base + "/elsewhere"), "404");

  // A body of a few megabytes goes up to an origin and comes back whole.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) {
    big[i] = char('a' + (i * 13) % 26);
  }
  std::string file = nginx.Dir() + "/upload.bin";
  std::ofstream(file, std::ios::binary) << big;
  // Both origins serve one folder, so either may take the upload and either may answer.
  std::string put =
      Shell(curl + "-o /dev/null -w '%{http_code}' -T " + file + " " + base + "/dav/up.bin");
  EXPECT_TRUE(put == "201" || put == "204") << put;
  std::string got = Shell(curl + base + "/dav/up.bin");
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big) << "the body came back changed";
}

}  // namespace
}  // namespace druvel::forward
