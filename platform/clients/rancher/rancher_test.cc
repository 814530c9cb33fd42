// The Rancher clients' decoders, the API client's link checks and the metadata client's retries.
#include "platform/clients/rancher/rancher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/testing/testing.h"
#include "test/fakeapi/fake_api.h"

namespace rancher {
namespace {

// Covers both sides of the decoders' tolerance: wrong shapes fail, while null members and labels
// that are not text are accepted.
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
  // The three inputs fail at different depths: the top level, a stack, and a container nested
  // inside a service.
  for (const std::string body : {"{}", "[1]", R"([{"services":[{"containers":[1]}]}])"}) {
    EXPECT_FALSE(DecodeMetadataStacks(body)) << body;
  }
  EXPECT_EQ(DecodeMetadataVersion(R"("12-a")").value_or("?"), "12-a");
  // Not valid JSON, so this takes the bare text path, which trims the newline.
  EXPECT_EQ(DecodeMetadataVersion("12-a\n").value_or("?"), "12-a");
  EXPECT_FALSE(DecodeMetadataVersion("{}"));
  // An object is not a list and fails, but null stands for no endpoints, as DecodeServices can
  // pass it on.
  EXPECT_FALSE(DecodePublicEndpoints("{}"));
  EXPECT_TRUE(DecodePublicEndpoints("null"));
}

// The description itself is on the fake's origin, but its four links point to another host.
// Creation succeeds because New checks that the links exist, not where they lead; the refusal
// comes when one is used.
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
  // The one request is New reading "/v2"; the list call was refused before anything was sent.
  EXPECT_EQ((*fake)->Requests().size(), 1u);
}

// An empty data list decodes without error, so the failure comes from the check over kTypes, whose
// first entry is "stack".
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

// The version requests so far; `polls`: only the long polls among them.
size_t VersionRequests(const test::fakeapi::FakeAPI& fake, bool polls = false) {
  size_t n = 0;
  for (const auto& line : fake.Requests()) {
    auto r = nlohmann::json::parse(line);
    // The bool adds 0 or 1 to the count. A long poll is told apart by its "wait" parameter, which
    // GetVersion does not send.
    n += r["path"] == "/version" && (!polls || r["query"].contains("wait"));
  }
  return n;
}

// EXPECT is used since the ASSERT macros return without a value and do not compile in a function
// that returns one.
std::shared_ptr<apiclient::Client> HTTP(const test::fakeapi::FakeAPI& fake) {
  apiclient::Options options;
  options.Endpoints = {fake.URL()};
  auto http = apiclient::Client::New(options);
  EXPECT_TRUE(http);
  return *http;
}

TEST(RancherMetadataClientTest, CreationTriesAgainUntilTheAttemptsAreSpent) {
  auto fake = test::fakeapi::FakeAPI::Start(R"({"routes":[]})");  // every request: 404
  ASSERT_TRUE(fake);
  // Two attempts keep the test short: there is a single one-second pause between them.
  auto client = MetadataClient::New(base::Background(), HTTP(**fake), 2);
  ASSERT_FALSE(client);
  EXPECT_EQ(VersionRequests(**fake), 2u);

  // An ended context stops at the first failure.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // The default of ten attempts applies, yet at most one more request may appear. The bound is "at
  // most 3" because the request may or may not go out once the context has ended.
  EXPECT_FALSE(MetadataClient::New(ctx, HTTP(**fake)));
  EXPECT_LE(VersionRequests(**fake), 3u);
}

// The long poll has to hit the failing route and the plain version request the second one, so that
// creation succeeds and just the watch sees errors.
TEST(RancherMetadataClientTest, WatchGoesOnAfterAFailedPoll) {
  auto fake = test::fakeapi::FakeAPI::Start(R"({"routes":[
      {"path":"/version","query":{"wait":"true"},"status":500,"body":{"message":"down"}},
      {"path":"/version","body":"1"}]})");
  ASSERT_TRUE(fake);
  auto client = MetadataClient::New(base::Background(), HTTP(**fake));
  ASSERT_TRUE(client) << client.error().Message();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<bool> returned = false;
  // The init-capture gives the thread its own copy of the context, a structured binding here. From
  // this point on the test uses EXPECT, because leaving early with the thread unjoined would end
  // the process.
  std::thread watch([&, ctx = ctx] {
    (*client)->OnChange(ctx, 1, [](const std::string&) {});
    returned = true;
  });
  // Every long poll fails; the watch polls again rather than return.
  EXPECT_TRUE(test::Eventually([&] { return returned || VersionRequests(**fake, true) >= 2; }));
  // Must be checked before cancel, after which returning is the right behaviour.
  EXPECT_FALSE(returned);
  // OnChange runs until its context ends, so joining without cancelling first would hang.
  cancel();
  watch.join();
}

}  // namespace
}  // namespace rancher
