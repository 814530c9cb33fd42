/*
 * Runs the provider against a fake HTTP API that answers Scan requests from JSON routes, with a
 * test clock in place of real waiting. The watch routine runs in a pool while the test receives
 * configurations from its channel and looks for messages in the recorded log. The table tests
 * cover paging, the rules for odd items, and retries after errors or a lost server. The attribute
 * decoder is tested directly, without a server.
 */
#include "korvane/provider/dynamodb/provider.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "korvane/provider/log_recorder_test_util.h"
#include "korvane/provider/loop.h"
#include "korvane/safe/pool.h"
#include "platform/reflect/json.h"
#include "test/fakeapi/fake_api.h"

namespace korvane::provider::dynamodb {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Builds an item as DynamoDB returns it, each value wrapped in its type tag. The weight is
// therefore the string "2", which must arrive as the integer 2.
json BackendItem(const std::string& name, const std::string& url) {
  return {{"name", {{"S", name}}},
          {"backend",
           {{"M",
             {{"servers",
               {{"M", {{"s1", {{"M", {{"url", {{"S", url}}}, {"weight", {{"N", "2"}}}}}}}}}}}}}}}};
}

// Three Scan pages, chosen by the request's ExclusiveStartKey: 250 backends, then the items
// the rules are about.
std::string TableFixture() {
  json pages[3] = {json::array(), json::array(), json::array()};
  for (int i = 0; i < 250; ++i) {
    // Integer division spreads the items: b0 to b99 on page 0, b100 to b199 on page 1, b200 to
    // b249 on page 2. The last names of the first two pages serve as the continuation keys below.
    pages[i / 100].push_back(BackendItem("b" + std::to_string(i), "http://10.0.0.1:80"));
  }
  json frontend = {{"M",
                    {{"backend", {{"S", "b1"}}},
                     {"entryPoints", {{"SS", {"http"}}}},
                     {"passHostHeader", {{"BOOL", true}}},
                     {"priority", {{"N", "3"}}},
                     {"routes", {{"M", {{"r", {{"M", {{"rule", {{"S", "Host:a"}}}}}}}}}}}}}};
  json both = BackendItem("both", "http://10.0.0.2:80");
  both["frontend"] = frontend;
  // The weight is a well-formed attribute of the wrong type, so the item passes the attribute step
  // and fails only when the record is decoded.
  json badWeight = BackendItem("bad", "http://10.0.0.3:80");
  badWeight["backend"]["M"]["servers"]["M"]["s1"]["M"]["weight"] = {{"S", "heavy"}};
  pages[2].push_back({{"name", {{"S", "fe"}}}, {"frontend", frontend}});
  pages[2].push_back(both);
  pages[2].push_back(BackendItem("dup", "http://first:80"));
  pages[2].push_back(BackendItem("dup", "http://last:80"));
  pages[2].push_back(badWeight);
  pages[2].push_back({{"name", {{"S", "neither"}}}});
  // A valid backend without a name, so there is no key to store it under.
  pages[2].push_back({{"backend", BackendItem("x", "http://x:80")["backend"]}});
  // Makes the route for one page. `after` is the name that the request's start key must hold; null
  // sets no condition on the body.
  auto route = [&](int page, const char* after) {
    json r = {{"method", "POST"},
              {"path", "/"},
              {"headers", {{"X-Amz-Target", "DynamoDB_20120810.Scan"}}},
              {"body", {{"Items", pages[page]}, {"Count", pages[page].size()}}}};
    if (after != nullptr) {
      r["bodyContains"] = std::string(R"("ExclusiveStartKey":{"name":{"S":")") + after + "\"}}";
    }
    // The last page carries no LastEvaluatedKey, which ends the scan.
    if (page < 2) {
      r["body"]["LastEvaluatedKey"] = {{"name", {{"S", page == 0 ? "b99" : "b199"}}}};
    }
    return r;
  };
  // The route for page 0 has no body condition and would fit the continuation requests too, so the
  // two specific routes are listed before it.
  return json{{"routes", {route(1, "b99"), route(2, "b199"), route(0, nullptr)}}}.dump();
}

bool Logged(const testutil::RecordLogs& logs, std::string_view part) {
  for (const auto& l : logs.Lines()) {
    if (l.find(part) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Runs watch in the background for the lifetime of the object. The routine uses the members
// through `this`, so the pool is declared last and cleaned up in the destructor, before any of
// them is destroyed.
struct Watching {
  explicit Watching(LiveProvider p) : settings(std::move(p)) {
    pool.GoCtx([this](base::Context ctx) { settings.watch(ctx, ch, clock, env); });
  }
  ~Watching() { pool.Cleanup(); }
  TestLoopClock clock;
  aws::Environment env;  // empty: no credentials but the settings' own
  base::Chan<types::ConfigMessage> ch;
  LiveProvider settings;
  safe::Pool pool{base::Background()};
};

// Watch is left at its default here; a test that needs polling turns it on itself.
LiveProvider Settings(std::string endpoint) {
  LiveProvider p;
  p.Region = "eu-west-1";
  p.TableName = "korvane";
  p.AccessKeyID = "AKID";
  p.SecretAccessKey = "secret";
  p.Endpoint = std::move(endpoint);
  p.RefreshSeconds = 15;
  return p;
}

TEST(DynamoDBProvider, WholeTableOverPagesWithTheItemRules) {
  testutil::RecordLogs logs;
  auto fake = test::fakeapi::FakeAPI::Start(TableFixture());
  ASSERT_TRUE(fake) << fake.error().Message();
  Watching w(Settings((*fake)->URL()));
  auto m = w.ch.Recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ProviderName, "dynamodb");
  const auto& c = *m->Configuration;
  // 255 items carry a backend, but the nameless one and "bad" are skipped and the two "dup" items
  // share one key, which leaves 252.
  EXPECT_EQ(c.Backends.size(), 252u);  // b0..b249, both, dup
  EXPECT_TRUE(c.Backends.contains("b249"));
  EXPECT_TRUE(c.Backends.contains("both"));
  EXPECT_FALSE(c.Frontends.contains("both"));
  ASSERT_TRUE(c.Backends.contains("dup"));
  EXPECT_EQ(c.Backends.at("dup")->Servers.at("s1").URL, "http://last:80");
  EXPECT_EQ(c.Backends.at("b0")->Servers.at("s1").Weight, 2);
  ASSERT_EQ(c.Frontends.size(), 1u);
  EXPECT_EQ(c.Frontends.at("fe")->Priority, 3);
  EXPECT_TRUE(c.Frontends.at("fe")->PassHostHeader);
  EXPECT_FALSE(c.Backends.contains("bad"));
  EXPECT_TRUE(Logged(logs, "warning:Error in format of Provider Item: "));
  // Watch off: the routine has ended after its one message.
  w.pool.Cleanup();
  // Cleanup comes first, so that a second message could not still be on its way when the channel
  // is checked.
  EXPECT_FALSE(w.ch.TryRecv());
  auto requests = (*fake)->Requests();
  // One request per page: a further one would mean that the scan went on past the last page.
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    auto doc = json::parse(r);
    EXPECT_EQ(doc["headers"]["X-Amz-Target"], "DynamoDB_20120810.Scan");
    // The credential scope of an AWS signature names the region and the service, so this shows
    // that both settings reached the signer.
    EXPECT_NE(doc["headers"]["Authorization"].get<std::string>().find(
                  "/eu-west-1/dynamodb/aws4_request, SignedHeaders="),
              std::string::npos);
  }
}

TEST(DynamoDBProvider, ErrorsAreRetriedWithTheirMessages) {
  struct Case {
    std::string region;
    std::string fixture;
    std::string want;
  };
  // The empty region fails before any request is made, so its fixture needs no routes. In the
  // second case the logged name is the part of "__type" after the '#'.
  const Case cases[] = {
      {"", R"({"routes":[]})", "error:Provider error: no Region provided for Provider time: "},
      {"eu-west-1",
       R"({"routes":[{"method":"POST","path":"/","status":400,"body":{"__type":)"
       R"("com.amazonaws.dynamodb.v20120810#ResourceNotFoundException",)"
       R"("message":"Requested resource not found"}}]})",
       "error:Provider error: ResourceNotFoundException: Requested resource not found time: "},
  };
  for (const auto& c : cases) {
    testutil::RecordLogs logs;
    auto fake = test::fakeapi::FakeAPI::Start(c.fixture);
    ASSERT_TRUE(fake);
    LiveProvider p = Settings((*fake)->URL());
    p.Region = c.region;
    Watching w(p);
    // The first sleep is the wait before a retry, so the attempt has failed by then. Cleaning up
    // next ends the routine before the log is read.
    w.clock.WaitForSleeps(1);
    w.pool.Cleanup();
    EXPECT_TRUE(Logged(logs, c.want)) << c.want;
  }
}

// Stops the server between two polls and starts it again, to show that a failed poll ends the
// attempt and that the next attempt begins with a new client and sends the configuration again.
TEST(DynamoDBProvider, FailedPollBringsANewClientAndAFreshMessage) {
  testutil::RecordLogs logs;
  auto fake = test::fakeapi::FakeAPI::Start(TableFixture());
  ASSERT_TRUE(fake);
  std::string addr = (*fake)->Addr();
  LiveProvider p = Settings((*fake)->URL());
  p.Watch = true;
  Watching w(p);
  ASSERT_TRUE(w.ch.Recv());
  EXPECT_EQ(w.clock.WaitForSleeps(1)[0], 15s);  // the ticker
  (*fake)->Stop();
  w.clock.Advance(15s);
  // The ticker may begin another wait before it is dropped; the retry's wait is the first that
  // is not the ticker's period.
  for (size_t n = 2;; ++n) {
    if (w.clock.WaitForSleeps(n).back() != 15s) {
      break;
    }
  }
  EXPECT_TRUE(Logged(logs, "error:Failed to scan Provider table korvane"));
  // Listens on the old address, because the running provider keeps the endpoint it was given at
  // the start.
  auto again = test::fakeapi::FakeAPI::Start(TableFixture(), {.TCP = addr});
  ASSERT_TRUE(again) << again.error().Message();
  // Has to be longer than the retry's wait, or the receive below would block.
  w.clock.Advance(2min);
  auto m = w.ch.Recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Configuration->Backends.size(), 252u);
  size_t clients = 0;
  for (const auto& l : logs.Lines()) {
    clients += l == "info:Creating Provider client..." ? 1 : 0;
  }
  // The client is made once per attempt and not once per poll: one for the first attempt, one for
  // the retry.
  EXPECT_EQ(clients, 2u);
}

TEST(AttributeDecoder, TypesAndMalformedValues) {
  struct Case {
    const char* in;
    const char* want;  // JSON, or "!" and a part of the error
  };
  const Case cases[] = {
      {R"({"S":"x"})", R"("x")"},
      {R"({"N":"-1.5"})", "-1.5"},
      {R"({"BOOL":false})", "false"},
      {R"({"NULL":true})", "null"},
      {R"({"SS":["a","b"]})", R"(["a","b"])"},
      {R"({"L":[{"S":"a"},{"N":"2"}]})", R"(["a",2])"},
      {R"({"M":{"k":{"M":{"j":{"BOOL":true}}}}})", R"({"k":{"j":true}})"},
      {R"({"N":"12abc"})", "!not a number"},
      {R"({"B":"AAE="})", "!unsupported attribute type"},
      {R"({"S":"a","N":"1"})", "!one type"},
      {R"({"SS":[1]})", "!not a string"},
      {"[", "!not JSON"},
  };
  for (const auto& c : cases) {
    auto r = AttributeToJSON(c.in);
    // The mark selects the error branch, and want + 1 skips it, so only the text after it is
    // searched for in the message.
    if (c.want[0] == '!') {
      ASSERT_FALSE(r) << c.in;
      EXPECT_NE(r.error().Message().find(c.want + 1), std::string::npos) << r.error().Message();
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want);
    }
  }
  // "Servers" and "URL" differ in case from the "servers" and "url" of the table fixture, so this
  // decodes only because names are also matched ignoring case.
  types::Backend b;
  ASSERT_TRUE(UnmarshalBackend(
      R"({"M":{"Servers":{"M":{"s":{"M":{"URL":{"S":"http://a"}}}}},"loadBalancer":{"M":{"method":{"S":"drr"}}}}})",
      b));
  EXPECT_EQ(b.Servers.at("s").URL, "http://a");
  ASSERT_TRUE(b.LoadBalancer);
  EXPECT_EQ(b.LoadBalancer->Method, "drr");
}

}  // namespace
}  // namespace korvane::provider::dynamodb
