/*
 * Runs the ping route behind a real test server and checks the raw answers before and after a
 * context is cancelled. The router is built from one Handler and the context given to a copy, so
 * the change to 503 shows that both use the same state.
 */
#include "korvane/ping/ping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mux/mux.h"
#include "platform/http/server/server_test_util.h"

namespace korvane::ping {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string Ask(int port, std::string_view method) {
  return http::testing::RoundTrip(
      port, std::string(method) + " /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

TEST(Ping, AnswersOKUntilTerminating) {
  Handler ping("korvane");
  auto router = mux::NewRouter();
  ping.AddRoutes(*router);
  http::testing::TestServer server(router);

  std::string get = Ask(server.port, "GET");
  EXPECT_THAT(get, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(get, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
  EXPECT_THAT(get, EndsWith("\r\n\r\nOK"));
  // The handler writes its text for HEAD too, yet the answer must end at the blank line after the
  // headers.
  std::string head = Ask(server.port, "HEAD");
  EXPECT_THAT(head, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(head, EndsWith("\r\n\r\n"));
  EXPECT_THAT(Ask(server.port, "POST"), Not(StartsWith("HTTP/1.1 200")));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  Handler copy = ping;  // the configuration's copies share the state
  copy.WithContext(ctx);
  EXPECT_THAT(Ask(server.port, "GET"), StartsWith("HTTP/1.1 200 OK\r\n"));
  cancel();
  std::string after = Ask(server.port, "GET");
  EXPECT_THAT(after, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(after, EndsWith("\r\n\r\nService Unavailable"));
  // The copy is terminating and the fresh Handler is not, but equality looks at the entry point
  // alone.
  EXPECT_EQ(copy, Handler("korvane"));
}

}  // namespace
}  // namespace korvane::ping
