// The proxy-server task in process: what Prepare builds from payloads and the cluster API
// configuration, and how the end of Wait classifies panics. The servers built here are never
// started, so no port is opened; serving is shown on the loopback cluster.
#include "pkg/exec/server.h"

#include <gtest/gtest.h>

#include "korvane/provider/log_recorder_test_util.h"
#include "korvane/router/internal_router.h"
#include "korvane/server/server.h"
#include "korvane/tls/certificate_store.h"
#include "pkg/distribution/receiver.h"
#include "pkg/types/quorvessa_entry.h"
#include "platform/base/panic.h"
#include "platform/testing/testing.h"

namespace quorvessa::exec {
namespace {

using korvane::configuration::router::InternalRouterAggregator;

// A controller from Make holds plain pointers to `configs` and `closing`, so the fixture has to be
// declared before the controller and outlive it.
struct Fixture {
  qvorch::exec::DependencyManager<v1::Config> configs;
  std::shared_ptr<korvane::tls::CertificateStore> certs =
      std::make_shared<korvane::tls::CertificateStore>();
  base::WaitGroup closing;

  // Waits for the closing routines that stop has counted before the members they may use are
  // destroyed. In tests that never call Wait the count is zero and this returns at once.
  ~Fixture() { closing.Wait(); }

  // An empty `apiConfigID` adds no resource, which makes Prepare skip the lookup altogether; an ID
  // that was not added with AddConfig exercises the failed lookup. `beforeStart` is the way to
  // throw from inside Wait.
  std::unique_ptr<ServerController> Make(const std::string& payload,
                                         const std::string& apiConfigID = "",
                                         std::function<void()> beforeStart = {}) {
    v1::Task task;
    task.mutable_spec()->mutable_runtime()->set_kind("quorvessa-server-task");
    task.mutable_spec()->mutable_runtime()->mutable_payload()->set_value(payload);
    if (!apiConfigID.empty()) {
      auto* ref = task.mutable_spec()->add_resources();
      ref->set_id(apiConfigID);
      ref->set_type(v1::ResourceReference::CONFIG);
    }
    ServerDependencies deps{
        .store = std::make_shared<provider::MemoryStore>(),
        .configGetter = &configs,
        .certificateStore = certs,
        .provider = std::make_shared<distribution::Provider>(distribution::PartChan(0)),
        .ratelimitServer = std::make_shared<ratelimit::Server>(),
        .closing = &closing,
        .beforeStart = std::move(beforeStart),
    };
    return std::make_unique<ServerController>(std::move(task), std::move(deps));
  }

  // The data is stored as given and parsed in Prepare, so a malformed text can be planted here.
  void AddConfig(const std::string& id, const std::string& data) {
    v1::Config c;
    c.mutable_meta()->set_id(id);
    c.mutable_spec()->set_data(data);
    configs.Add(std::move(c));
  }
};

// An entry point without a value is listed with an empty address and not skipped, so comparing
// whole maps also catches surplus names.
std::map<std::string, std::string> Addresses(const korvane::server::Server& s) {
  std::map<std::string, std::string> out;
  for (const auto& [name, ep] : s.Settings().globalConfiguration.EntryPoints) {
    out[name] = ep ? ep->Address : "";
  }
  return out;
}

// An unknown entry point makes `at` throw, which fails the test, while a router of another type
// counts as 0.
size_t InternalRouters(const korvane::server::Server& s, const std::string& entryPoint) {
  auto agg = std::dynamic_pointer_cast<InternalRouterAggregator>(
      s.Settings().entryPoints.at(entryPoint).InternalRouter);
  return agg ? agg->Routers().size() : 0;
}

// The payload breaks off after the ACME key, so decoding fails on a text that already holds a
// password. The message is asserted first: without it, the check that the password is absent would
// also pass if nothing had been logged.
TEST(ServerTask, AnUndecodablePayloadIsLoggedWithoutItsText) {
  korvane::provider::testutil::RecordLogs logs;
  Fixture f;
  auto ctl = f.Make(R"({"EntryPoints": {"http": {"Address": ":80", "Auth": {"Basic": {"Users": )"
                    R"(["admin:hunter2"]}}}}, "ACME": )");
  EXPECT_OK(ctl->Prepare(base::Background()));
  ASSERT_TRUE(logs.Logged("Unable to unmarshal configuration"));
  EXPECT_FALSE(logs.Logged("hunter2"));
}

TEST(ServerTask, EntryPointsAndImposedSettings) {
  struct Case {
    std::string name;
    std::string payload;
    std::map<std::string, std::string> addresses;
  };
  // Neither payload lists exactly what is expected. The first gets "http" from the defaults and
  // the ping entry point from Prepare, two in all; the second keeps "web" and has its own ping
  // address overruled.
  for (const Case& c : {
           Case{"no entry points", "{}", {{"http", ":80"}, {"quorvessa-internal-ping", ":4545"}}},
           Case{"the ping entry point replaced",
                R"({"EntryPoints":{"web":{"Address":":8081"},
                    "quorvessa-internal-ping":{"Address":":9999","Compress":true}}})",
                {{"web", ":8081"}, {"quorvessa-internal-ping", ":4545"}}},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto ctl = f.Make(c.payload);
    ASSERT_OK(ctl->Prepare(base::Background()));
    ASSERT_NE(ctl->server, nullptr);
    const auto& g = ctl->server->Settings().globalConfiguration;
    EXPECT_EQ(Addresses(*ctl->server), c.addresses);
    const auto& ping = g.EntryPoints.at("quorvessa-internal-ping");
    ASSERT_TRUE(ping.has_value());
    // Compares the whole struct, so the payload's compression setting must be gone too: a merge of
    // the two entries would pass the address check above but fail here.
    EXPECT_EQ(*ping, korvane::configuration::EntryPoint{.Address = ":4545"});
    ASSERT_TRUE(g.Ping.has_value());
    EXPECT_EQ(g.Ping->EntryPoint, "quorvessa-internal-ping");
    EXPECT_EQ(g.ProvidersThrottleDuration.Std(), std::chrono::seconds(1));
    EXPECT_FALSE(g.ACME.has_value());
    EXPECT_FALSE(g.Metrics.has_value());
    // The server's own entry points are a separate map, built in Prepare's loop; equal sizes show
    // that the ping entry point was added before that loop ran.
    EXPECT_EQ(ctl->server->Settings().entryPoints.size(), c.addresses.size());
    EXPECT_EQ(ctl->requestAcceptGraceTimeout, base::Duration(0));
  }
}

// Each case splices its challenges into an ACME section that names "https" as its entry point;
// "none" leaves the section out altogether.
TEST(ServerTask, ACMEEntryPoints) {
  const std::string entryPoints =
      R"("EntryPoints":{"http":{"Address":":80"},"https":{"Address":":443","TLS":{}}})";
  struct Case {
    std::string name;
    std::string acme;
    size_t httpRouters;  // the challenge route's router on "http"
    bool certStore;      // the node's store on "https"
    bool tlsALPN;
  };
  // The store is expected in each case that has an ACME section, as it hangs on the entry point
  // alone. The getter needs TLS-ALPN-01 by itself, so "DNS and TLS" has the store but no getter.
  for (const Case& c : {
           Case{"none", "", 0, false, false},
           Case{"HTTP-01 on http", R"("HTTPChallenge":{"EntryPoint":"http"},)", 1, true, false},
           Case{"TLS-ALPN-01 only", R"("TLSChallenge":{},)", 0, true, true},
           // The engine's defaults keep TLS-ALPN-01 alone when both are given.
           Case{"both", R"("HTTPChallenge":{"EntryPoint":"http"},"TLSChallenge":{},)", 0, true,
                true},
           Case{"HTTP-01 and DNS-01", R"("HTTPChallenge":{"EntryPoint":"http"},
                 "DNSChallenge":{"Provider":"manual"},)",
                0, true, false},
           Case{"DNS and TLS", R"("DNSChallenge":{"Provider":"manual"},"TLSChallenge":{},)", 0,
                true, false},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::string payload = "{" + entryPoints;
    if (!c.acme.empty()) {
      // The challenge texts end in a comma because more keys follow: `"TLSChallenge":{},` is
      // continued by `"EntryPoint":"https"`.
      payload += R"(,"ACME":{)" + c.acme + R"("EntryPoint":"https","Email":"a@b.c"})";
    }
    payload += "}";
    auto ctl = f.Make(payload);
    ASSERT_OK(ctl->Prepare(base::Background()));
    ASSERT_NE(ctl->server, nullptr);
    EXPECT_FALSE(ctl->server->Settings().globalConfiguration.ACME.has_value());
    // Both carry the same groups of routes; "http" has the challenge's router on top.
    EXPECT_EQ(InternalRouters(*ctl->server, "http") - InternalRouters(*ctl->server, "https"),
              c.httpRouters);
    const auto& https = ctl->server->Settings().entryPoints.at("https");
    // Compares pointers, so the entry point must share the node's own store and not hold an equal
    // copy.
    EXPECT_EQ(https.CertificateStore == f.certs, c.certStore);
    // Checks that a getter is installed without calling it, so no certificate has to exist.
    EXPECT_EQ(static_cast<bool>(https.TLSALPNGetter), c.tlsALPN);
    // "http" answers HTTP-01 in one case but is not the ACME entry point, so it gets no store.
    EXPECT_EQ(ctl->server->Settings().entryPoints.at("http").CertificateStore, nullptr);
  }
}

// One fixture serves all the cases, since Prepare just reads the configurations. The ID "missing"
// is left out on purpose, and the last case passes no ID, so its failure comes from the payload
// alone.
TEST(ServerTask, ClusterAPIConfiguration) {
  Fixture f;
  f.AddConfig("with-metrics", R"({"Address":":8888","Metrics":{"Address":":9100"}})");
  f.AddConfig("without-metrics", R"({"Address":":8888"})");
  f.AddConfig("empty", "");
  f.AddConfig("bad", "{");
  const std::string prometheus = R"({"Metrics":{"Prometheus":{"Buckets":[0.5]}}})";
  struct Case {
    std::string name;
    std::string payload;
    std::string config;
    bool built;
    bool metrics;
    std::vector<double> buckets;
  };
  // "empty" and "bad" differ on purpose: data of length zero is skipped and the server is still
  // built, while "{" fails to decode and leaves none.
  for (const Case& c : {
           Case{"metrics created empty", "{}", "with-metrics", true, true, {}},
           Case{"metrics kept as they are", prometheus, "with-metrics", true, true, {0.5}},
           Case{"no metrics section", "{}", "without-metrics", true, false, {}},
           Case{"an empty config", "{}", "empty", true, false, {}},
           Case{"an undecodable config", "{}", "bad", false, false, {}},
           Case{"a missing config", "{}", "missing", false, false, {}},
           Case{"an undecodable payload", "not json", "", false, false, {}},
       }) {
    SCOPED_TRACE(c.name);
    auto ctl = f.Make(c.payload, c.config);
    ASSERT_OK(ctl->Prepare(base::Background()));
    ASSERT_EQ(ctl->server != nullptr, c.built);
    if (!c.built) {
      // Without a server, Wait returns its error before it looks at the context, so a background
      // context does not block here.
      auto waited = ctl->Wait(base::Background());
      ASSERT_FALSE(waited);
      EXPECT_EQ(waited.error().Message(), "server is not initialized");
      continue;
    }
    const auto& m = ctl->server->Settings().globalConfiguration.Metrics;
    ASSERT_EQ(m.has_value(), c.metrics);
    if (c.metrics) {
      ASSERT_TRUE(m->Prometheus.has_value());
      EXPECT_EQ(m->Prometheus->EntryPoint, "");
      // Copied into a vector of doubles to compare with the table. The value 0.5 shows that an
      // existing Prometheus section was kept; an empty list shows a newly made one.
      EXPECT_EQ(std::vector<double>(m->Prometheus->Buckets.begin(), m->Prometheus->Buckets.end()),
                c.buckets);
    }
  }
}

// The panic is thrown from the hook, ahead of Start, so no port is opened and Wait does not go on
// to block on a background context, which has no end of its own.
TEST(ServerTask, PanicsDecideTheRestart) {
  struct Case {
    std::string name;
    std::function<void()> panic;
    bool restart;
  };
  for (const Case& c : {
           Case{"an engine panic", [] { throw base::Panic("boom"); }, true},
           Case{"another exception", [] { throw std::runtime_error("bad"); }, true},
           Case{"the fatal log level",
                [] {
                  throw base::FatalPanic(std::string(types::kFatalPrefix) +
                                         "Error preparing server: bad address");
                },
                false},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // A grace time of 0 skips the sleep in the closing routine, which the fixture's destructor
    // would otherwise have to sit through.
    auto ctl = f.Make(R"({"LifeCycle":{"RequestAcceptGraceTimeout":0}})", "", c.panic);
    ASSERT_OK(ctl->Prepare(base::Background()));
    // Wait returns Ok in all three cases; the difference shows in Close alone, through the flag
    // that stop has set.
    EXPECT_OK(ctl->Wait(base::Background()));
    auto closed = ctl->Close();
    EXPECT_EQ(!closed, c.restart);
    if (!closed) {
      EXPECT_EQ(closed.error().Message(), "error detected, restart server");
    }
  }
}

// The number in the payload is in nanoseconds: 5000000000 divided by 1000000000 per second gives 5
// s. Prepare alone sets the field, so nothing is started and nothing sleeps.
TEST(ServerTask, GraceTimeFromTheLifeCycle) {
  Fixture f;
  auto ctl = f.Make(R"({"LifeCycle":{"RequestAcceptGraceTimeout":5000000000}})");
  ASSERT_OK(ctl->Prepare(base::Background()));
  EXPECT_EQ(ctl->requestAcceptGraceTimeout, std::chrono::seconds(5));
}

}  // namespace
}  // namespace quorvessa::exec
