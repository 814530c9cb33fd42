// The Rancher clients' decoders and the API client's link checks.
#include "platform/clients/rancher/rancher.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test/fakeapi/fake_api.h"

namespace rancher {
namespace {

TEST(RancherDecodeTest, AnswersThatDoNotDecodeFail) {
  for (const std::string body :
       {"", "not json", "[]", R"({"data":{}})", R"({"data":[1]})", R"({"data":[{"name":7}]})",
        R"({"data":[],"pagination":{"next":3}})"}) {
    EXPECT_FALSE(DecodeContainers(body)) << body;
  }
  auto page =
      DecodeContainers(R"({"data":[{"name":"c","labels":{"a":"1","n":2},"primaryIpAddress":null}],)"
                       R"("pagination":{"next":""}})");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Data[0].Labels, (Labels{{"a", "1"}}));  // text labels only
  EXPECT_EQ(page->Next, "");
  for (const std::string body : {"{}", "[1]", R"([{"services":[{"containers":[1]}]}])"}) {
    EXPECT_FALSE(DecodeMetadataStacks(body)) << body;
  }
  EXPECT_EQ(DecodeMetadataVersion(R"("12-a")").value_or("?"), "12-a");
  EXPECT_EQ(DecodeMetadataVersion("12-a\n").value_or("?"), "12-a");
  EXPECT_FALSE(DecodeMetadataVersion("{}"));
  EXPECT_FALSE(DecodePublicEndpoints("{}"));
  EXPECT_TRUE(DecodePublicEndpoints("null"));
}

TEST(RancherAPIClientTest, LinksOffTheEndpointOriginAreNotFollowed) {
  auto fake = test::fakeapi::FakeAPI::Start(
      R"({"routes":[{"path":"/v2","body":{"data":[
         {"id":"stack","links":{"collection":"http://127.0.0.2:9/v2/stacks"}},
         {"id":"service","links":{"collection":"http://127.0.0.2:9/v2/services"}},
         {"id":"container","links":{"collection":"http://127.0.0.2:9/v2/containers"}},
         {"id":"apiKey","links":{"collection":"http://127.0.0.2:9/v2/apikeys"}}]}}]})");
  ASSERT_TRUE(fake);
  apiclient::Options options;
  options.Endpoints = {(*fake)->URL()};
  options.Auth.User = "access";
  options.Auth.Password = "secret";
  auto http = apiclient::Client::New(options);
  ASSERT_TRUE(http);
  auto client = APIClient::New(base::Background(), *http, (*fake)->URL() + "/v2");
  ASSERT_TRUE(client) << client.error().Message();
  auto stacks = (*client)->ListStacks(base::Background());
  ASSERT_FALSE(stacks);
  EXPECT_NE(stacks.error().Message().find("Refusing to follow http://127.0.0.2:9/v2/stacks"),
            std::string::npos)
      << stacks.error().Message();
  EXPECT_EQ((*fake)->Requests().size(), 1u);
}

TEST(RancherAPIClientTest, MissingCollectionFailsCreation) {
  auto fake = test::fakeapi::FakeAPI::Start(R"({"routes":[{"path":"/v2","body":{"data":[]}}]})");
  ASSERT_TRUE(fake);
  apiclient::Options options;
  options.Endpoints = {(*fake)->URL()};
  auto http = apiclient::Client::New(options);
  ASSERT_TRUE(http);
  auto client = APIClient::New(base::Background(), *http, (*fake)->URL() + "/v2");
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().Message().find("has no stack collection"), std::string::npos);
}

}  // namespace
}  // namespace rancher
