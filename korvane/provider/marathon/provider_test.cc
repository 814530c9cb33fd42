// The Marathon provider against the fake platform API: the first message, the rebuild on every
// listed event, a dropped stream reopened, a send that waits, credentials and a second endpoint.
#include "korvane/provider/marathon/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "korvane/provider/log_recorder_test_util.h"
#include "korvane/safe/pool.h"
#include "platform/base/encoding.h"
#include "test/fakeapi/fake_api.h"

namespace korvane::provider::marathon {
namespace {

using nlohmann::json;
using test::fakeapi::FakeAPI;

// The tests run Provide on its own thread against a scripted scheduler and compare the messages it
// sends on a channel with what the scheduler was told to answer. Scheduler owns the fake HTTP
// side, and Session owns the channel, the pool, the thread and the recorded log. A test replaces
// the listing first and pushes an event second, since the event is what makes the provider list
// again. In each test the Session is declared after the Scheduler, so it is destroyed first and
// its thread is joined while the fake still answers.
json App(const std::string& id, const std::string& host, int port) {
  return {
      {"id", id},
      {"tasks", {{{"id", "t1"}, {"host", host}, {"state", "TASK_RUNNING"}, {"ports", {port}}}}}};
}

std::string Listing(std::vector<json> apps) { return json{{"apps", apps}}.dump(); }

// The blank line at the end closes the record, so several results can be joined into one push and
// still arrive as separate events.
std::string Event(const std::string& type) {
  return "event: " + type + "\ndata: " + json{{"eventType", type}}.dump() + "\n\n";
}

// A fake scheduler: the listing (replaced with SetApps) and the event stream "events", both
// only for `authorization` when it is set; anything else answers 401.
struct Scheduler {
  std::unique_ptr<FakeAPI> api;

  explicit Scheduler(const std::string& listing, const std::string& authorization = "",
                     int listingStatus = 200, bool withEvents = true) {
    json auth = authorization.empty() ? json::object() : json{{"Authorization", authorization}};
    json events = auth;
    events["Accept"] = "text/event-stream";
    // The last two entries repeat both paths without conditions on headers or query, which is how
    // a request with the wrong credentials gets its 401.
    json routes = {
        {{"method", "GET"},
         {"path", "/v2/apps"},
         {"query", {{"embed", {"apps.tasks", "apps.deployments", "apps.readiness"}}}},
         {"headers", auth},
         {"status", listingStatus},
         {"longPoll", {{"index", "apps"}, {"param", "never"}}}},
        {{"method", "GET"},
         {"path", "/v2/events"},
         {"headers", events},
         {"responseHeaders", {{"Content-Type", "text/event-stream"}}},
         {"stream", "events"}},
        {{"status", 401}, {"path", "/v2/apps"}, {"body", {{"message", "unauthorized"}}}},
        {{"status", 401}, {"path", "/v2/events"}, {"body", {{"message", "unauthorized"}}}},
    };
    if (!withEvents) {
      // Index 1 is the event stream entry, so a subscription then meets the 401 entry for the same
      // path. A route added ahead of it would shift the index.
      routes.erase(1);
    }
    auto fake = FakeAPI::Start(json{{"routes", routes}}.dump());
    EXPECT_TRUE(fake) << fake.error().Message();
    api = std::move(*fake);
    SetApps(listing);
  }
  // Changes only what the next listing request is answered with. The provider notices nothing
  // until an event is pushed.
  void SetApps(const std::string& listing) { api->Bump("apps", listing); }
  size_t Requests(std::string_view path) const {
    size_t n = 0;
    for (const auto& r : api->Requests()) {
      n += json::parse(r)["path"] == path;
    }
    return n;
  }
  // Waits until `n` requests for `path` have come.
  void WaitForRequests(std::string_view path, size_t n) const {
    // Polls every 5 ms for at most 10 seconds. A failed ASSERT_GE leaves only this helper, so the
    // calling test goes on and reports its own failures too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Requests(path) < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(Requests(path), n) << path;
  }
};

// One run of the provider with its log captured. The logger is process-wide, so the recorder is
// installed for the lifetime of the session and the earlier logger is put back at its end.
struct Session {
  std::shared_ptr<testutil::Lines> lines = std::make_shared<testutil::Lines>();
  // Initialized before the constructor body installs the recorder, so it refers to the logger that
  // was current until then.
  const log::Logger& before = log::Current();
  base::Chan<types::ConfigMessage> ch;
  std::unique_ptr<safe::Pool> pool = std::make_unique<safe::Pool>(base::Background());
  std::thread providing;

  Session() { log::SetLogger(std::make_shared<testutil::LinesRecorder>(lines)); }
  ~Session() {
    // The pool ends before the join: Provide keeps retrying until it succeeds or the pool stops,
    // so joining first could wait forever. The thread is not joinable when Start was never called
    // or Provided has already joined it.
    pool->Cleanup();
    if (providing.joinable()) {
      providing.join();
    }
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "log:\n" << lines->Dump();
    }
    // The deleter does nothing because the session only borrowed this logger and must not destroy
    // it.
    log::SetLogger(std::shared_ptr<const log::Logger>(&before, [](const log::Logger*) {}));
  }
  void Start(Provider p) {
    // The thread works on its own copy of the settings, and the lambda is mutable because Provide
    // is not const.
    providing = std::thread([this, p]() mutable { EXPECT_TRUE(p.Provide(ch, *pool)); });
  }
  // Waits for Provide to return.
  void Provided() { providing.join(); }
  types::ConfigMessage Next() {
    // A timeout records a failure and yields an empty message, so the test continues with a null
    // configuration instead of hanging.
    auto m = ch.RecvFor(std::chrono::seconds(10));
    EXPECT_TRUE(m) << "no message";
    return m ? std::move(*m) : types::ConfigMessage{};
  }
};

// Every server URL of a message, in backend and server order.
std::vector<std::string> Servers(const types::ConfigMessage& m) {
  std::vector<std::string> out;
  // A null configuration and one without servers both give an empty list. A test that has to tell
  // them apart looks at Configuration itself.
  if (m.Configuration) {
    for (const auto& [name, b] : m.Configuration->Backends) {
      for (const auto& [serverName, s] : b->Servers) {
        out.push_back(s.URL);
      }
    }
  }
  return out;
}

Provider Settings(const Scheduler& s, bool watch) {
  Provider p;
  p.Endpoint = s.api->URL();
  p.ExposedByDefault = true;
  p.Watch = watch;
  return p;
}

// In the second case "apps" is an object where a list is expected, so the listing fails. One
// message is still sent, without a configuration, and one error is logged.
TEST(MarathonProvider, WithoutWatchOneMessageIsSent) {
  struct Case {
    std::string listing;
    std::vector<std::string> want;  // servers; empty: no configuration
  } cases[] = {
      {Listing({App("/web", "h1", 80)}), {"http://h1:80"}},
      {R"({"apps": {}})", {}},
  };
  for (const auto& c : cases) {
    Scheduler fake(c.listing);
    Session run;
    run.Start(Settings(fake, false));
    auto m = run.Next();
    // Once Provide has returned without Watch nothing more can be sent, which makes the TryRecv
    // below conclusive.
    run.Provided();
    EXPECT_EQ(m.ProviderName, "marathon");
    EXPECT_EQ(m.Configuration != nullptr, !c.want.empty()) << c.listing;
    EXPECT_EQ(Servers(m), c.want);
    EXPECT_FALSE(run.ch.TryRecv()) << "a second message";
    EXPECT_EQ(fake.Requests("/v2/events"), 0u);
    if (c.want.empty()) {
      EXPECT_EQ(run.lines->Count("error:Failed to retrieve Marathon applications: "), 1u);
    }
  }
}

TEST(MarathonProvider, EveryListedEventRebuildsAndADroppedStreamIsReopened) {
  Scheduler fake(Listing({App("/web", "h1", 80)}));
  Session run;
  run.Start(Settings(fake, true));
  EXPECT_EQ(Servers(run.Next()), std::vector<std::string>{"http://h1:80"});

  fake.SetApps(Listing({App("/web", "h2", 81)}));
  // The lone colons are stream comments and group_change_success is not a listed event, so only
  // status_update_event leads to a listing: one at the start and one here make the 2 requests
  // expected below.
  fake.api->Push("events", ":\n\n" + Event("group_change_success") + ":\n\n");
  fake.api->Push("events", Event("status_update_event"));
  EXPECT_EQ(Servers(run.Next()), std::vector<std::string>{"http://h2:81"});
  EXPECT_EQ(fake.Requests("/v2/apps"), 2u) << "the unlisted event rebuilt";

  fake.SetApps(Listing({App("/web", "h3", 82)}));
  // The first record has a listed name but data that is not JSON. It is skipped with a warning,
  // and the good record behind it in the same push still rebuilds.
  fake.api->Push("events",
                 "event: deployment_info\ndata: not json\n\n" + Event("deployment_success"));
  EXPECT_EQ(Servers(run.Next()), std::vector<std::string>{"http://h3:82"});
  EXPECT_EQ(run.lines->Count("warning:Skipping an event record: a deployment_info record"), 1u);

  fake.api->CloseStream("events");
  // Waiting for this line ensures the drop was noticed before the next event is pushed, so that
  // event has to come over the second subscription.
  run.lines->WaitFor("reopening it in");
  fake.SetApps(Listing({App("/web", "h4", 83)}));
  fake.api->Push("events", Event("app_terminated_event"));
  EXPECT_EQ(Servers(run.Next()), std::vector<std::string>{"http://h4:83"});
  EXPECT_EQ(fake.Requests("/v2/events"), 2u);
  EXPECT_EQ(run.lines->Count("debug:Received provider event {ID:262144 Name:app_terminated_event}"),
            1u);
}

TEST(MarathonProvider, AListingThatFailsAtEveryEventSendsOnlyTheFirstMessage) {
  Scheduler fake(Listing({}), "", 500);
  Session run;
  run.Start(Settings(fake, true));
  auto first = run.Next();
  EXPECT_EQ(first.Configuration, nullptr);
  fake.api->Push("events", Event("status_update_event") + Event("deployment_info"));
  // Three errors are one for the first listing and one for each of the two events pushed together.
  // Only the first failure produces a message.
  run.lines->WaitFor("error:Failed to retrieve Marathon applications: ", 3);
  EXPECT_FALSE(run.ch.TryRecv());
}

TEST(MarathonProvider, AFailedSubscriptionIsRetriedUntilThePoolStops) {
  Scheduler fake(Listing({App("/web", "h1", 80)}), "", 200, false);
  Session run;
  run.Start(Settings(fake, true));
  run.lines->WaitFor("error:Failed to register for events, ");
  run.lines->WaitFor("error:Provider connection error ");
  // The subscription never succeeds here, so Provide returns only because the pool stops. No
  // listing request was made, which shows that subscribing comes before listing.
  run.pool->Stop();
  run.Provided();
  EXPECT_FALSE(run.ch.TryRecv());
  EXPECT_EQ(fake.Requests("/v2/apps"), 0u);
}

TEST(MarathonProvider, AnEventWhileASendWaitsIsHandledAfterIt) {
  Scheduler fake(Listing({App("/web", "h1", 80)}));
  Session run;
  run.Start(Settings(fake, true));
  run.Next();
  fake.SetApps(Listing({App("/web", "h2", 81)}));
  fake.api->Push("events", Event("status_update_event"));
  fake.WaitForRequests("/v2/apps", 2);  // its message now waits to be taken
  // Changed only after the second request was seen. An earlier change could answer that request
  // with h3, and the h2 message would never appear.
  fake.SetApps(Listing({App("/web", "h3", 82)}));
  fake.api->Push("events", Event("status_update_event"));
  EXPECT_EQ(Servers(run.Next()), std::vector<std::string>{"http://h2:81"});
  EXPECT_EQ(Servers(run.Next()), std::vector<std::string>{"http://h3:82"});
  // One listing at the start and one for each event: the event that came during the waiting send
  // was neither dropped nor merged.
  EXPECT_EQ(fake.Requests("/v2/apps"), 3u);
}

TEST(MarathonProvider, CredentialsReachEveryRequestButNoTraceAndTheSecondEndpointServes) {
  struct Case {
    std::string name;
    std::optional<Basic> basic;
    std::string token;
    std::string authorization;
    // Text that must not appear in the log. In the token case it is a part of both the token and
    // the replaced password, so one search covers both.
    std::string secret;
  } cases[] = {
      {"basic", Basic{"marathon-user", "s3cret-pass"}, "",
       "Basic " + base::base64::StdEncoding.EncodeToString("marathon-user:s3cret-pass"),
       "s3cret-pass"},
      {"a token replaces the basic credentials", Basic{"marathon-user", "s3cret-pass"},
       "dcos-s3cret", "token=dcos-s3cret", "s3cret"},
  };
  for (const auto& c : cases) {
    Scheduler fake(Listing({App("/web", "h1", 80)}), c.authorization);
    Session run;
    Provider p = Settings(fake, true);
    p.Endpoint = "http://127.0.0.1:1, " + fake.api->URL();  // nothing listens on port 1
    p.Basic = c.basic;
    p.DCOSToken = c.token;
    p.Trace = true;
    run.Start(p);
    EXPECT_EQ(Servers(run.Next()), std::vector<std::string>{"http://h1:80"}) << c.name;
    // The subscription has to be on record before the loop, or its header would go unchecked.
    fake.api->WaitForStreams("events", 1);
    for (const auto& line : fake.api->Requests()) {
      EXPECT_EQ(json::parse(line)["headers"]["Authorization"], c.authorization) << line;
    }
    // The trace must have been written before its content is judged, since an empty log would pass
    // the check for the secret as well.
    run.lines->WaitFor("debug:GET http://127.0.0.1:1/v2/apps");
    run.lines->WaitFor("Authorization: ***");
    EXPECT_THAT(run.lines->Dump(), ::testing::Not(::testing::HasSubstr(c.secret))) << c.name;
  }
}

}  // namespace
}  // namespace korvane::provider::marathon
