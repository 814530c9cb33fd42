#include "korvane/provider/api_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "korvane/provider/log_recorder_test_util.h"
#include "test/fakeapi/fake_api.h"

namespace korvane::provider {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(NewAPIClient, WarnsOfCleartextCredentialsAndTracesWithoutThem) {
  std::optional<testutil::RecordLogs> logs;
  logs.emplace();
  auto api = test::fakeapi::FakeAPI::Start(R"({"routes": [{"path": "/v2/apps", "body": {}}]})");
  ASSERT_TRUE(api);
  apiclient::Options o;
  o.Endpoints = {(*api)->URL(), "http://192.0.2.7:8080"};
  o.Auth.HeaderName = "Authorization";
  o.Auth.HeaderValue = "token=dcos-secret";
  auto c = NewAPIClient(o, std::nullopt, true);
  ASSERT_TRUE(c) << c.error().Message();
  auto res = (*c)->Do(base::Background(), {.Path = "/v2/apps"});
  ASSERT_TRUE(res);
  types::ClientTLS badTLS{.CA = "-----BEGIN CERTIFICATE-----\nnot a certificate\n"};
  EXPECT_FALSE(NewAPIClient(o, badTLS, false));
  const std::vector<std::string> lines = logs->Lines();
  logs.reset();

  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("credentials are sent in clear text to http://192.0.2.7:8080"));
  EXPECT_THAT(lines[0], HasSubstr("warn"));
  EXPECT_THAT(lines[1], HasSubstr("GET " + (*api)->URL() + "/v2/apps {Authorization: ***}"));
  EXPECT_THAT(lines[1], HasSubstr("debug"));
  for (const auto& line : lines) {
    EXPECT_THAT(line, Not(HasSubstr("dcos-secret")));
  }
}

}  // namespace
}  // namespace korvane::provider
