/*
 * Tests the cluster API task from outside: settings come in through a fake config source, and the
 * running server is judged by its HTTP answers and log lines. The controller is driven in the
 * order Prepare, Start, Wait. Wait blocks until its context is cancelled, so the serving tests run
 * it on a second thread, cancel, join, and only then read its result. Log lines are gathered in
 * one shared place and cleared before a test counts them.
 */
#include "pkg/exec/api.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/api/core/quorvessa.h"
#include "pkg/api/core/testing.h"
#include "platform/http/client/client.h"
#include "platform/http/client/transport.h"
#include "platform/http/server/server.h"
#include "test/httptest/httptest.h"

namespace quorvessa::exec {
namespace {

using namespace std::chrono_literals;
using core::testing::LogLines;

// Takes the references as pairs so that a case can vary both their number and their type, the two
// things Prepare checks before it looks up a config.
v1::Task APITask(std::vector<std::pair<v1::ResourceReference::Type, std::string>> references) {
  v1::Task t;
  t.mutable_spec()->mutable_runtime()->set_kind("quorvessa-api-task");
  for (const auto& [type, id] : references) {
    auto* r = t.mutable_spec()->add_resources();
    r->set_type(type);
    r->set_id(id);
  }
  return t;
}

v1::Config Config(const std::string& id, const std::string& data) {
  v1::Config c;
  c.mutable_meta()->set_id(id);
  c.mutable_spec()->set_data(data);
  return c;
}

// Owns what the controller only borrows: Make passes the address of configs, so this object has to
// outlive the controllers it makes. The tests declare it first for that reason.
struct Controller {
  qvorch::exec::DependencyManager<v1::Config> configs;
  std::shared_ptr<CurrentConfiguration> current = [] {
    auto c = std::make_shared<CurrentConfiguration>();
    c->Set(korvane::types::Configurations::Empty());
    return c;
  }();
  // The cluster is null and the node list is empty, which is enough for the routes requested here.
  std::unique_ptr<APIController> Make(v1::Task task) {
    action::ListNodes list{
        [] { return base::Result<std::vector<v1::Node>>(std::vector<v1::Node>{}); }};
    return std::make_unique<APIController>(std::move(task), current, nullptr, &configs, list);
  }
};

// A code of 0 means that no HTTP answer came, and body then holds the client's error text.
struct Got {
  int code = 0;
  std::string body;
};

Got Get(int port, const std::string& path) {
  http::Client c;
  c.Transport = *http::Transport::New();
  c.Timeout = 10s;
  auto res = c.Get(base::Sprintf("http://127.0.0.1:%d%s", port, path));
  if (!res) {
    return {0, res.error().Message()};
  }
  return {res->StatusCode, std::string(http::BodyText(*res))};
}

// Prepare has to succeed in every case, even when it reads nothing; the cases differ in the log
// line and in the settings left behind.
TEST(APIController, PrepareReadsTheSettingsOrLogsWhyNot) {
  using Ref = v1::ResourceReference;
  struct Case {
    std::string name;
    v1::Task task;
    std::string log;  // empty: nothing logged
    types::BootstrapAPIConfiguration want;
  };
  // The id good exists, so the rows that use it fail for other reasons: two references are refused
  // by count, and the secret reference by type, which is passed over without a log line. After a
  // failure the settings equal the defaults.
  const Case cases[] = {
      {"no reference", APITask({}), "Unable to get api configuration", {}},
      {"two references",
       APITask({{Ref::CONFIG, "good"}, {Ref::CONFIG, "good"}}),
       "Unable to get api configuration",
       {}},
      {"a secret reference", APITask({{Ref::SECRET, "good"}}), "", {}},
      {"a config not delivered",
       APITask({{Ref::CONFIG, "gone"}}),
       "Unable to get api configuration: config gone not found",
       {}},
      {"undecodable",
       APITask({{Ref::CONFIG, "bad"}}),
       "Unable to unmarshal api configuration: ",
       {}},
      {"settings",
       APITask({{Ref::CONFIG, "good"}}),
       "",
       {":9090", types::BootstrapMetricsConfiguration{":4646"}}},
  };
  for (const auto& c : cases) {
    Controller f;
    f.configs.Add(Config("good", R"({"Address":":9090","Metrics":{"Address":":4646"}})"));
    // The address is a number where the settings hold text, so the JSON is well formed but does
    // not fit the type.
    f.configs.Add(Config("bad", R"({"Address":9090})"));
    LogLines::Get().Clear();
    auto ctl = f.Make(c.task);
    EXPECT_TRUE(ctl->Prepare(base::Background())) << c.name;
    EXPECT_EQ(ctl->configAPI(), c.want) << c.name;
    // This phrase is in both error messages of Prepare, for getting and for unmarshalling, so the
    // count below covers either.
    auto lines = LogLines::Get().With("api configuration");
    if (c.log.empty()) {
      // The text after << is evaluated only when the check fails, that is when there is a line, so
      // front() is not called on an empty list.
      EXPECT_TRUE(lines.empty()) << c.name << ": " << lines.front().message;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_TRUE(lines[0].message.starts_with(c.log)) << c.name << ": " << lines[0].message;
      EXPECT_EQ(lines[0].level, logging::Level::kError) << c.name;
    }
  }
}

// Start is what creates the server, so Wait has nothing to shut down and fails before it looks at
// the context, which would not end by itself.
TEST(APIController, WaitWithoutStartFails) {
  Controller f;
  auto ctl = f.Make(APITask({}));
  auto st = ctl->Wait(base::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "server is not started");
}

TEST(APIController, ServesTheRoutesUntilTheTaskEnds) {
  // Chosen before Start because the port has to be known both to the settings and to the requests.
  const int port = httptest::FreePort();
  Controller f;
  f.configs.Add(Config("api", base::Sprintf(R"({"Address":"127.0.0.1:%d"})", port)));
  auto ctl = f.Make(APITask({{v1::ResourceReference::CONFIG, "api"}}));
  bool dashboard = false;
  ctl->addDashboardRoutes = [&dashboard](mux::Router&) { dashboard = true; };
  ASSERT_TRUE(ctl->Prepare(base::Background()));
  ASSERT_TRUE(ctl->Start(base::Background()));
  EXPECT_TRUE(dashboard);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Status waited = base::NewError("Wait has not returned");
  // The thread gets its own copy of the context and writes waited, which may be read only after
  // join. Up to the join the test uses EXPECT, not ASSERT: an early return would destroy a thread
  // that is still joinable, and that ends the process.
  std::thread wait([&, ctx = ctx] { waited = ctl->Wait(ctx); });

  Got version;
  // Repeats while no HTTP answer comes, with at most 100 pauses of 50 ms, so 5 seconds of
  // sleeping. Any status ends the loop, and the check below then judges it.
  for (int i = 0; i < 100 && (version = Get(port, "/api/version")).code == 0; i++) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(version.code, 200) << version.body;
  // The edition's version, not the engine's.
  EXPECT_EQ(version.body, R"({"Version":"v1.1.15","Codename":"Ostrane"})");
  // The settings have no Metrics member, so Start tells the dashboard handler that metrics are
  // off, and the path is not found.
  EXPECT_EQ(Get(port, "/api/cluster/metrics").code, 404);
  EXPECT_EQ(Get(port, "/api/cluster").body, "{}");
  EXPECT_EQ(Get(port, "/api/providers").body, "{}");
  auto health = Get(port, "/health");
  EXPECT_EQ(health.code, 200);
  EXPECT_NE(health.body.find(R"("hostname":"","uptime":)"), std::string::npos) << health.body;
  // The count stays 0 although this server has already answered several requests, because Start
  // creates the statistics without feeding them.
  EXPECT_NE(health.body.find(R"("total_count":0,)"), std::string::npos) << health.body;
  EXPECT_EQ(health.body.find("recent_errors"), std::string::npos) << health.body;
  EXPECT_EQ(Get(port, "/debug/vars").code, 404);

  cancel();
  wait.join();
  EXPECT_TRUE(waited);
  // Code 0 means that the connection failed, so the listener was closed by the time Wait returned.
  EXPECT_EQ(Get(port, "/api/version").code, 0) << "still serving after the task ended";
}

// Covers a failed Start, then a second controller on the same address once it is free.
TEST(APIController, ATakenAddressFailsTheStartAndAFreedOneServes) {
  // Port 0 lets the system pick a free port, and keeping the listener open is what makes the
  // address taken.
  auto taken = http::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken);
  const std::string address = (*taken)->Addr();
  Controller f;
  f.configs.Add(Config("api", base::Sprintf(R"({"Address":"%s"})", address)));
  LogLines::Get().Clear();
  // Start logs the listen error and returns the same one, so this text is expected in both places,
  // and just once in the log.
  const std::string want = "listen tcp " + address + ": bind: address already in use";
  {
    auto ctl = f.Make(APITask({{v1::ResourceReference::CONFIG, "api"}}));
    ASSERT_TRUE(ctl->Prepare(base::Background()));
    auto started = ctl->Start(base::Background());
    // A failed start fails the task, and its restart policy starts another.
    ASSERT_FALSE(started) << "the task would run on with nothing listening";
    EXPECT_EQ(started.error().Message(), want);
    auto lines = LogLines::Get().With("address already in use");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, want);
    EXPECT_EQ(lines[0].level, logging::Level::kError);
  }
  // The next task, once the address is free, serves.
  (*taken)->Close();
  auto ctl = f.Make(APITask({{v1::ResourceReference::CONFIG, "api"}}));
  ASSERT_TRUE(ctl->Prepare(base::Background()));
  ASSERT_TRUE(ctl->Start(base::Background()));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Status waited = base::NewError("Wait has not returned");
  std::thread wait([&, ctx = ctx] { waited = ctl->Wait(ctx); });
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  // Asked once, without polling: Start binds the address before it returns, so a client can
  // connect from then on.
  EXPECT_EQ(Get(port, "/api/version").code, 200);
  cancel();
  wait.join();
  EXPECT_TRUE(waited);
}

}  // namespace
}  // namespace quorvessa::exec
