// The provider intake: pre-load defaults and filters, the per-provider throttle (driven by a
// clock the test moves by hand) and the reload loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "korvane/anonymize/anonymize.h"
#include "korvane/server/server.h"
#include "korvane/server/server_test_util.h"
#include "test/tlsfixture/log_capture.h"

namespace korvane::server {
namespace {

using namespace std::chrono_literals;
using test::tlsfixture::LogCapture;
using testing::DynamicConfiguration;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::StaticConfiguration;
using ::testing::UnorderedElementsAre;

// The throttle's wait, moved by hand: every wait announces itself and lasts until Advance.
class ManualClock {
 public:
  bool Wait(base::Duration d, const base::Chan<bool>& stop) {
    entered_.Send(d);
    bool released = false;
    base::Select()
        .Recv(release_, [&](std::optional<base::Unit> v) { released = v.has_value(); })
        .Recv(stop, [](std::optional<bool>) {})
        .Wait();
    return released;
  }
  // The interval of the next wait that begins, within 5 s.
  std::optional<base::Duration> AwaitWait() { return entered_.RecvFor(5s); }
  // Ends the wait under way.
  void Advance() { release_.Send(base::Unit{}); }

 private:
  base::Chan<base::Duration> entered_{100};
  base::Chan<base::Unit> release_;
};

// The frontends' backend names of a configuration: which message a reload carried.
std::string Marker(const types::Configuration& c) {
  std::string out;
  for (const auto& [name, frontend] : c.Frontends) {
    out += frontend ? frontend->Backend : "-";
  }
  return out;
}

std::shared_ptr<types::Configuration> Config(const std::string& marker) {
  return DynamicConfiguration(
      base::Sprintf(R"({"frontends": {"f": {"entryPoints": ["http"], "backend": "%s"}}})", marker));
}

// A server with the intake and reload loops running, a manual throttle clock, and every reload
// reported with the marker of its configuration.
class Intake {
 public:
  explicit Intake(std::string_view staticToml = R"(
defaultEntryPoints = ["http"]
providersThrottleDuration = "1s"
[entryPoints.http]
address = ":80"
[entryPoints.https]
address = ":443"
)") {
    auto global = StaticConfiguration(staticToml);
    std::map<std::string, EntryPoint> inputs;
    for (const auto& [name, ep] : global.EntryPoints) {
      inputs[name].Configuration = *ep;
    }
    server = std::make_unique<Server>(std::move(global), nullptr, std::move(inputs));
    server->EntryPoints().Open(server->Settings());
    server->Intake().SetThrottleWait(
        [this](base::Duration d, const base::Chan<bool>& stop) { return clock.Wait(d, stop); });
    server->AddListener([this](const types::Configuration& c) { reloads_.TrySend(Marker(c)); });
    server->RoutinesPool()->Go(
        [this](base::Chan<bool> stop) { server->Intake().listenProviders(stop); });
    server->RoutinesPool()->Go(
        [this](base::Chan<bool> stop) { server->listenConfigurations(stop); });
  }
  ~Intake() { server->RoutinesPool()->Cleanup(); }

  void Send(const std::string& provider, std::shared_ptr<types::Configuration> config) {
    server->Intake().Input().Send(types::ConfigMessage{provider, std::move(config)});
  }
  // The marker of the next reload, or "none" within 5 s.
  std::string NextReload() { return reloads_.RecvFor(5s).value_or("none"); }
  bool Logged(const std::string& text) {
    for (int i = 0; i < 500 && !logs.Has(text); i++) {
      std::this_thread::sleep_for(10ms);
    }
    return logs.Has(text);
  }

  LogCapture& logs = LogCapture::Start();
  ManualClock clock;
  std::unique_ptr<Server> server;

 private:
  base::Chan<std::string> reloads_{100};
};

TEST(PreLoad, EmptyMeansAllThreeAbsent) {
  struct Case {
    std::string json;
    bool skipped;
  };
  const Case cases[] = {
      {"{}", true},
      {R"({"backends": {}})", false},
      {R"({"frontends": {}})", false},
      {R"({"backends": null, "frontends": null})", true},
  };
  for (const auto& c : cases) {
    Intake in;
    in.Send("p", DynamicConfiguration(c.json));
    if (c.skipped) {
      EXPECT_TRUE(in.Logged("info: Skipping empty Configuration for provider p")) << c.json;
    } else {
      EXPECT_EQ(in.NextReload(), "") << c.json;
    }
  }
}

TEST(PreLoad, NilAndRepeatedConfigurationsAreDropped) {
  Intake in;
  in.server->Intake().Input().Send(types::ConfigMessage{"p", nullptr});
  EXPECT_TRUE(in.Logged("debug: Received nil configuration from provider \"p\", skipping."));
  in.Send("p", Config("a"));
  EXPECT_EQ(in.NextReload(), "a");
  in.Send("p", Config("a"));
  EXPECT_TRUE(in.Logged("info: Skipping same configuration for provider p"));
}

// A provider that goes back to the state in force while a newer one waits in its throttle is
// heard: its newest state is what ends up loaded.
TEST(PreLoad, ARevertWhileANewerMessageWaitsIsLoaded) {
  Intake in;
  in.Send("p", Config("a"));
  ASSERT_EQ(in.NextReload(), "a");
  ASSERT_TRUE(in.clock.AwaitWait());
  in.Send("p", Config("b"));
  in.Send("p", Config("a"));
  in.clock.Advance();
  // "a" replaces "b" in the ring unless the publisher took "b" before "a" got there.
  if (std::string first = in.NextReload(); first == "b") {
    ASSERT_TRUE(in.clock.AwaitWait());
    in.clock.Advance();
    EXPECT_EQ(in.NextReload(), "a");
  } else {
    EXPECT_EQ(first, "a");
  }
  EXPECT_FALSE(in.logs.Has("Skipping same configuration"));
  EXPECT_EQ(Marker(*in.server->CurrentConfigurations()->Get()->at("p")), "a");
}

TEST(PreLoad, ProvidersAreThrottledApart) {
  Intake in;
  in.Send("p1", Config("a"));
  in.Send("p2", Config("b"));
  EXPECT_THAT((std::vector{in.NextReload(), in.NextReload()}), UnorderedElementsAre("a", "b"));
  EXPECT_EQ(in.server->CurrentConfigurations()->Get()->size(), 2u);
}

// The intake writes its defaults into a copy: the provider's object stays as sent, so that it
// can be sent again (or read) while the reload copies what went before.
TEST(PreLoad, TheProvidersObjectStaysAsSent) {
  Intake in;
  auto sent = DynamicConfiguration(R"({
    "backends": {"a": {"loadBalancer": {"method": "bogus"}}},
    "frontends": {"f": {"backend": "a"}}
  })");
  in.Send("p", sent);
  ASSERT_EQ(in.NextReload(), "a");
  EXPECT_TRUE(sent->Frontends.at("f")->EntryPoints.empty());
  EXPECT_EQ(sent->Backends.at("a")->LoadBalancer->Method, "bogus");
  const auto& loaded = in.server->CurrentConfigurations()->Get()->at("p");
  EXPECT_THAT(loaded->Frontends.at("f")->EntryPoints, ElementsAre("http"));
  EXPECT_EQ(loaded->Backends.at("a")->LoadBalancer->Method, "wrr");
  in.Send("p", sent);
  EXPECT_TRUE(in.Logged("info: Skipping same configuration for provider p"));
}

// The debug dump masks what can carry a secret: credential-like header values of the frontends
// and health checks, and URL passwords.
TEST(PreLoad, TheDebugDumpMasksSecrets) {
  Intake in;
  in.Send("p", DynamicConfiguration(R"({
    "backends": {"a": {"servers": {"s": {"url": "http://ops:hunter2@10.0.0.1:80/x", "weight": 1},
                                   "t": {"url": "http://10.0.0.2:80/a@b"}},
                       "healthCheck": {"path": "/health",
                                       "headers": {"X-Api-Key": "k3y", "X-Probe": "plain"}}}},
    "frontends": {"f": {"backend": "a", "headers": {
      "customRequestHeaders": {"Authorization": "Bearer t0ken", "X-Tenant": "blue"},
      "customResponseHeaders": {"Set-Cookie": "sid=c00kie"}}}}
  })"));
  ASSERT_EQ(in.NextReload(), "a");
  std::string dump;
  for (const auto& line : in.logs.Lines()) {
    if (line.starts_with("debug: Configuration received from provider p: ")) {
      dump = line;
    }
  }
  ASSERT_FALSE(dump.empty());
  for (const char* secret : {"hunter2", "k3y", "t0ken", "c00kie"}) {
    EXPECT_THAT(dump, Not(HasSubstr(secret))) << secret;
  }
  const std::string mask(anonymize::kMask);
  EXPECT_THAT(dump, HasSubstr("http://ops:" + mask + "@10.0.0.1:80/x"));
  EXPECT_THAT(dump, HasSubstr("\"X-Api-Key\":\"" + mask + "\""));
  EXPECT_THAT(dump, HasSubstr("\"Authorization\":\"" + mask + "\""));
  for (const char* kept :
       {"http://10.0.0.2:80/a@b", "\"X-Probe\":\"plain\"", "\"X-Tenant\":\"blue\""}) {
    EXPECT_THAT(dump, HasSubstr(kept));
  }
}

TEST(Throttle, TheFirstMessageAtOnceThenTheNewestPerInterval) {
  Intake in;
  base::Chan<types::ConfigMessage> out(100);
  base::Chan<types::ConfigMessage> input;
  in.server->RoutinesPool()->Go([&](base::Chan<bool> stop) {
    in.server->Intake().throttleProviderConfigReload(1s, out, input, stop);
  });
  auto published = [&] {
    auto m = out.RecvFor(5s);
    return m ? Marker(*m->Configuration) : "none";
  };
  input.Send(types::ConfigMessage{"p", Config("1")});
  EXPECT_EQ(published(), "1");
  EXPECT_EQ(in.clock.AwaitWait(), std::optional<base::Duration>(1s));
  for (const char* m : {"2", "3", "4", "5"}) {
    input.Send(types::ConfigMessage{"p", Config(m)});
  }
  // The receiver takes a message only after it has put the one before into the ring.
  input.Send(types::ConfigMessage{"p", Config("5")});
  in.clock.Advance();
  EXPECT_EQ(published(), "5");
  ASSERT_TRUE(in.clock.AwaitWait());
  EXPECT_FALSE(out.TryRecv());
}

TEST(Throttle, WithoutAnIntervalEveryMessageOnceThePublisherIsFree) {
  Intake in;
  in.server->Intake().SetThrottleWait(waitThrottleInterval);
  base::Chan<types::ConfigMessage> out(100);
  base::Chan<types::ConfigMessage> input;
  in.server->RoutinesPool()->Go([&](base::Chan<bool> stop) {
    in.server->Intake().throttleProviderConfigReload(0s, out, input, stop);
  });
  std::vector<std::string> got;
  for (const char* m : {"1", "2", "3"}) {
    input.Send(types::ConfigMessage{"p", Config(m)});
    auto msg = out.RecvFor(5s);
    got.push_back(msg ? Marker(*msg->Configuration) : "none");
  }
  EXPECT_THAT(got, ElementsAre("1", "2", "3"));
}

TEST(DefaultConfigurationValues, EntryPointsAndBalancers) {
  Intake in;
  auto config = DynamicConfiguration(R"({
    "frontends": {
      "none": {"backend": "b"},
      "mixed": {"entryPoints": ["nope", "https", "gone", "http"], "backend": "b"},
      "lost": {"entryPoints": ["nope"], "backend": "b"}
    },
    "backends": {
      "drr": {"loadBalancer": {"method": "DRR"}},
      "unknown": {"loadBalancer": {"method": "fastest"}},
      "absent": {},
      "sticky": {"loadBalancer": {"method": "wrr", "sticky": true}},
      "unknownSticky": {"loadBalancer": {"method": "x", "sticky": true}},
      "unknownStickiness": {"loadBalancer": {"method": "x", "stickiness": {"cookieName": "c"}}}
    }
  })");
  in.server->Intake().defaultConfigurationValues(config.get());

  auto entryPoints = [&](const std::string& f) {
    return std::vector<std::string>(config->Frontends.at(f)->EntryPoints);
  };
  EXPECT_THAT(entryPoints("none"), ElementsAre("http"));
  EXPECT_THAT(entryPoints("mixed"), ElementsAre("https", "http"));
  EXPECT_TRUE(entryPoints("lost").empty());
  EXPECT_TRUE(in.logs.Has("error: Undefined entry point(s) 'nope,gone' for frontend mixed"));
  EXPECT_TRUE(in.logs.Has("error: Undefined entry point(s) 'nope' for frontend lost"));

  struct Want {
    std::string backend, method;
    bool sticky;
    std::optional<std::string> cookie;
  };
  const Want wants[] = {
      {"drr", "DRR", false, std::nullopt},
      {"unknown", "wrr", false, std::nullopt},
      {"absent", "wrr", false, std::nullopt},
      {"sticky", "wrr", true, "_KORVANE_BACKEND"},
      {"unknownSticky", "wrr", false, "_KORVANE_BACKEND"},
      {"unknownStickiness", "wrr", false, "c"},
  };
  for (const auto& w : wants) {
    const auto& lb = config->Backends.at(w.backend)->LoadBalancer;
    ASSERT_TRUE(lb) << w.backend;
    EXPECT_EQ(lb->Method, w.method) << w.backend;
    EXPECT_EQ(lb->Sticky, w.sticky) << w.backend;
    EXPECT_EQ(lb->Stickiness ? std::optional(lb->Stickiness->CookieName) : std::nullopt, w.cookie)
        << w.backend;
  }
  EXPECT_TRUE(
      in.logs.Has("debug: Backend unknown: invalid load-balancing method \"fastest\", "
                  "fallback to 'wrr' method"));
  EXPECT_FALSE(in.logs.Has("debug: Backend drr: "));
  EXPECT_TRUE(
      in.logs.Has("warning: Deprecated configuration found: backend.LoadBalancer.Sticky. "
                  "Please use backend.LoadBalancer.Stickiness."));
}

TEST(DefaultConfigurationValues, BackendsWithoutAFrontendsMapStayAsSent) {
  Intake in;
  auto config = DynamicConfiguration(R"({"backends": {"b": {"loadBalancer": {"method": "x"}}}})");
  in.server->Intake().defaultConfigurationValues(config.get());
  EXPECT_EQ(config->Backends.at("b")->LoadBalancer->Method, "x");
}

}  // namespace
}  // namespace korvane::server
