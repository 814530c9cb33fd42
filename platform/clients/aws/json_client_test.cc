/*
 * Checks, without any network traffic, how JSONClient picks its address and how error answers
 * become messages. The address cases feed a fake environment to JSONClient::New and read the
 * result back through URL(); the error cases call DecodeError directly.
 */
#include "platform/clients/aws/json_client.h"

#include <gtest/gtest.h>

#include <map>

namespace aws {
namespace {

TEST(JSONClient, EndpointOverridesInOrder) {
  struct Case {
    std::string configured;
    std::map<std::string, std::string> vars;
    std::string want;
  };
  // Each case adds a stronger source than the one before: regional address, general variable,
  // service variable, configured endpoint. The weaker one stays set in the last two, so a wrong
  // order would show.
  const Case cases[] = {
      {"", {}, "https://dynamodb.eu-west-1.amazonaws.com"},
      {"", {{"AWS_ENDPOINT_URL", "http://127.0.0.1:1"}}, "http://127.0.0.1:1"},
      {"",
       {{"AWS_ENDPOINT_URL", "http://127.0.0.1:1"},
        {"AWS_ENDPOINT_URL_DYNAMODB", "http://127.0.0.1:2"}},
       "http://127.0.0.1:2"},
      {"http://127.0.0.1:3",
       {{"AWS_ENDPOINT_URL_DYNAMODB", "http://127.0.0.1:2"}},
       "http://127.0.0.1:3"},
  };
  for (const auto& c : cases) {
    Environment env;
    // The lookup reads the current case's map by reference, so the environment must not outlive
    // this pass of the loop.
    env.Get = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.vars.find(std::string(name));
      return it == c.vars.end() ? std::nullopt : std::optional(it->second);
    };
    auto client = JSONClient::New(ServiceConfig{.SigningName = "dynamodb",
                                                .EnvName = "DYNAMODB",
                                                .Region = "eu-west-1",
                                                .Endpoint = c.configured},
                                  {"AK", "SK", ""}, env);
    ASSERT_TRUE(client) << client.error().Message();
    EXPECT_EQ((*client)->URL(), c.want);
  }
}

TEST(JSONClient, ErrorAnswers) {
  EXPECT_EQ(
      DecodeError(400, R"({"__type":"com.amazonaws.dynamodb.v20120810#ResourceNotFoundException",)"
                       R"("message":"Requested resource not found"})")
          .Message(),
      "ResourceNotFoundException: Requested resource not found");
  EXPECT_EQ(DecodeError(400, R"({"__type":"ThrottlingException","Message":"slow down"})").Message(),
            "ThrottlingException: slow down");
  // Neither body yields a type: the first is not JSON, the second is an empty object. The code
  // must survive in both the text and Code().
  EXPECT_EQ(DecodeError(500, "<html>").Message(), "status code 500");
  EXPECT_EQ(DecodeError(503, "{}").Code(), 503);
}

}  // namespace
}  // namespace aws
