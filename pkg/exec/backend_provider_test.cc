// The providers runner over a stand-in of the cluster: the main loop's skips and throttle, the
// clean-up of unused services, the ACME set-up and the idle runner.
#include "pkg/exec/backend_provider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "korvane/acme/acme.h"
#include "korvane/configuration/configuration.h"
#include "korvane/provider/docker/provider.h"
#include "korvane/tls/certificate_store.h"
#include "pkg/api/core/testing.h"
#include "platform/reflect/json.h"
#include "platform/testing/testing.h"
#include "test/tlsfixture/log_capture.h"

namespace quorvessa::exec {
namespace {

using namespace std::chrono_literals;
using korvane::types::ConfigMessage;

// Records calls instead of changing a cluster. Only published is guarded by mu, because it is
// filled on the thread that runs Wait while the test reads it through of. The other lists are
// filled by Start or by direct calls, on the test's own thread.
struct FakeCluster final : ProvidersCluster {
  struct Publication {
    ConfigMessage msg;
    std::chrono::steady_clock::time_point at;
  };
  base::Result<std::string> UpdateDynamicConfiguration(const ConfigMessage& msg) override {
    std::lock_guard lock(mu);
    // The time is taken on arrival, so a test can measure the gap that the throttle leaves between
    // two publications.
    published.push_back({msg, std::chrono::steady_clock::now()});
    return std::string("id");
  }
  base::Status RemoveConfigMessageConfigs() override { return note("configs"); }
  base::Status RemoveConfigMessageSecrets() override { return note("secrets"); }
  base::Status RemoveConfigMessageServices() override { return note("services"); }
  base::Status RemoveACMEAccountServices() override { return note("account services"); }
  base::Status removeService(const std::string& name) override { return note(name); }
  void EnableACMEChallenge(std::string_view kind) override { enabled.emplace_back(kind); }
  void DisableACMEChallenge(std::string_view kind) override { disabled.emplace_back(kind); }
  base::Result<acme::Account> CurrentACMEAccount() override {
    // No account is set by default, so ACME set-up fails unless the test supplies one.
    if (!account) {
      return acme::ErrNoAccountSelected;
    }
    return *account;
  }

  // All removals share one list, which lets a test compare their order as well as their names.
  base::Status note(const std::string& what) {
    removed.push_back(what);
    return base::Ok();
  }
  // Returns a snapshot copied under the lock, so a test can go on inspecting it while the main
  // loop publishes more.
  std::vector<Publication> of(const std::string& provider) {
    std::lock_guard lock(mu);
    std::vector<Publication> out;
    for (const auto& p : published) {
      if (p.msg.ProviderName == provider) {
        out.push_back(p);
      }
    }
    return out;
  }

  std::mutex mu;
  std::vector<Publication> published;
  std::vector<std::string> removed, enabled, disabled;
  std::optional<acme::Account> account;
};

// Puts the payload where Start reads it and turns each ID into a secret reference. The secrets
// themselves are not created; a test adds them to Runner::secrets.
v1::Task TaskWith(const std::string& payload, const std::vector<std::string>& secretIDs = {}) {
  v1::Task t;
  t.mutable_spec()->mutable_runtime()->mutable_payload()->set_value(payload);
  for (const auto& id : secretIDs) {
    auto* r = t.mutable_spec()->add_resources();
    r->set_id(id);
    r->set_type(v1::ResourceReference::SECRET);
  }
  return t;
}

// Holds a controller together with everything it depends on. The controller keeps a reference to
// secrets, so secrets must stay declared before it to be built earlier and destroyed later. The
// ACME store is null, so Start takes the branch that only reads the certificates.
struct Runner {
  explicit Runner(const std::string& payload, const std::vector<std::string>& secretIDs = {})
      : cluster(std::make_shared<FakeCluster>()),
        certificates(std::make_shared<korvane::tls::CertificateStore>()),
        controller(TaskWith(payload, secretIDs), cluster, nullptr, secrets, certificates) {}
  // Ends Wait and joins its thread before the members go away, also when an assertion left the
  // test early. A test that has already joined is no longer joinable here.
  ~Runner() {
    cancel();
    if (loop.joinable()) {
      loop.join();
    }
  }
  void Run() {
    // Start runs on the caller's thread, so whatever it logs or records itself is there when Run
    // returns. Only Wait moves to the background; its result may be read once loop has been
    // joined.
    ASSERT_OK(controller.Start(base::Background()));
    loop = std::thread([this] { waited = controller.Wait(ctx); });
  }
  // Needs a started runner that is not idle, because otherwise there is no channel to dereference.
  void Send(ConfigMessage m) { controller.configurationChan()->Send(std::move(m)); }

  std::shared_ptr<FakeCluster> cluster;
  qvorch::exec::DependencyManager<v1::Secret> secrets;
  std::shared_ptr<korvane::tls::CertificateStore> certificates;
  BackendProviderController controller;
  // ctx and cancel below are references into this pair, so it has to be declared before them.
  std::pair<base::Context, base::CancelFunc> both = base::WithCancel(base::Background());
  base::Context& ctx = both.first;
  base::CancelFunc& cancel = both.second;
  std::thread loop;
  base::Status waited = base::Ok();
};

ConfigMessage Message(const std::string& provider, const std::vector<std::string>& backends) {
  return core::testing::TestMessage(provider, backends, backends, 0);
}

// Constructing the controller is not enough: only Start sets the flag that Wait checks.
TEST(BackendProviderTest, WaitWithoutStartFails) {
  Runner r("{}");
  auto st = r.controller.Wait(base::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "providers manager is not initialized");
}

TEST(BackendProviderTest, SkipsRepeatsAndAbsentCollectionsPublishesPresentEmptyOnes) {
  auto& logs = test::tlsfixture::LogCapture::Start();
  Runner r("{}");
  r.Run();
  ASSERT_TRUE(r.controller.configurationChan());
  r.Send(Message("p", {"a"}));
  // The first message must be out before the repeat is sent, as repeats are judged against the
  // provider's last release.
  ASSERT_TRUE(test::Eventually([&] { return r.cluster->of("p").size() == 1; }));
  // The first of these equals the last release and is skipped as the same. The next two count as
  // empty: one has no configuration at all, the other has one whose collections are absent.
  r.Send(Message("p", {"a"}));
  r.Send(ConfigMessage{"p", nullptr});
  r.Send(ConfigMessage{"p", std::make_shared<korvane::types::Configuration>()});
  EXPECT_TRUE(
      test::Eventually([&] { return logs.Has("Skipping same configuration for provider p"); }));
  EXPECT_TRUE(
      test::Eventually([&] { return logs.Has("Skipping empty configuration for provider p"); }));

  // MakeEmpty makes the collections present with no entries, which differs from the
  // default-constructed ones above. Such a message is a real change, from one backend to none, and
  // has to be published.
  korvane::types::Configuration empty;
  empty.Backends.MakeEmpty();
  empty.Frontends.MakeEmpty();
  r.Send(ConfigMessage{"p", std::make_shared<korvane::types::Configuration>(empty)});
  // The second publication may have to wait out the 5 s throttle, hence the longer limit of 15 s.
  ASSERT_TRUE(test::Eventually([&] { return r.cluster->of("p").size() == 2; }, 15s));
  auto got = r.cluster->of("p");
  EXPECT_EQ(got[0].msg.Configuration->Backends.size(), 1u);
  // IsNil tells an absent collection from a present empty one; size alone would not.
  EXPECT_FALSE(got[1].msg.Configuration->Backends.IsNil());
  EXPECT_TRUE(got[1].msg.Configuration->Backends.empty());
  r.cancel();
  r.loop.join();
  EXPECT_OK(r.waited);
  // Still two once the loop has ended, so none of the three skipped messages was published late.
  EXPECT_EQ(r.cluster->of("p").size(), 2u);
}

TEST(BackendProviderTest, OfThreeMessagesWithinTheThrottleTheFirstAndTheLastArePublished) {
  Runner r("{}");
  r.Run();
  r.Send(Message("q", {"one"}));
  // Waiting here makes sure that "one" has been released and its throttle period has begun before
  // the others arrive.
  ASSERT_TRUE(test::Eventually([&] { return r.cluster->of("q").size() == 1; }));
  // Both arrive while the period is running, so "two" is pending only until "three" replaces it.
  r.Send(Message("q", {"two"}));
  r.Send(Message("q", {"three"}));
  ASSERT_TRUE(test::Eventually([&] { return r.cluster->of("q").size() == 2; }, 15s));
  auto got = r.cluster->of("q");
  EXPECT_TRUE(got[0].msg.Configuration->Backends.contains("one"));
  EXPECT_TRUE(got[1].msg.Configuration->Backends.contains("three"));
  // The times are taken at publication and not at release, so a delay in the first one shortens
  // the measured gap; the 100 ms allow for that.
  EXPECT_GE(got[1].at - got[0].at, BackendProviderController::kThrottle - 100ms);
}

TEST(BackendProviderTest, RemovesTheServicesTheACMESectionNoLongerNeeds) {
  // removed lists only what follows the three storage removals, which are the same in each case
  // and are put in front below.
  struct Case {
    std::string name, payload;
    std::vector<std::string> removed, disabled;
  };
  const std::string http(core::kHTTPChallengeServiceName), alpn(core::kTLSALPNChallengeServiceName);
  const std::string httpKind(core::kHTTPChallenge), alpnKind(core::kTLSALPNChallenge);
  for (const Case& c : {
           // Without an ACME section everything goes, with HTTP before TLS-ALPN, because the lists
           // are compared in order.
           Case{"no ACME", "{}", {"account services", http, alpn}, {httpKind, alpnKind}},
           Case{"both challenges",
                R"({"ACME":{"HTTPChallenge":{"EntryPoint":"http"},"TLSChallenge":{}}})",
                {},
                {}},
           Case{"HTTP-01 only",
                R"({"ACME":{"HTTPChallenge":{"EntryPoint":"http"}}})",
                {alpn},
                {alpnKind}},
           Case{"no HTTP-01", R"({"ACME":{"TLSChallenge":{}}})", {http}, {httpKind}},
       }) {
    SCOPED_TRACE(c.name);
    Runner r(c.payload);
    korvane::configuration::GlobalConfiguration global;
    ASSERT_OK(reflect::UnmarshalJSON(c.payload, global));
    // Called directly and without Start, so the recorded calls come from this one call alone.
    r.controller.removeUnusedServices(global);
    std::vector<std::string> want{"configs", "secrets", "services"};
    want.insert(want.end(), c.removed.begin(), c.removed.end());
    EXPECT_EQ(r.cluster->removed, want);
    EXPECT_EQ(r.cluster->disabled, c.disabled);
  }
}

TEST(BackendProviderTest, ACMESetUpEnablesOneChallengeKindAndNeedsACurrentAccount) {
  // enabled holds the kinds expected after set-up: one at most, even when the section configures
  // two challenges.
  struct Case {
    std::string name, payload;
    std::vector<std::string> enabled;
  };
  for (const Case& c : {
           Case{"HTTP-01 wins",
                R"({"HTTPChallenge":{"EntryPoint":"http"},"TLSChallenge":{}})",
                {std::string(core::kHTTPChallenge)}},
           Case{"HTTP-01 without an entry point",
                R"({"HTTPChallenge":{"EntryPoint":""},"TLSChallenge":{}})",
                {std::string(core::kTLSALPNChallenge)}},
           Case{"DNS-01", R"({"DNSChallenge":{"Provider":"manual"}})", {}},
       }) {
    SCOPED_TRACE(c.name);
    // A new runner for each case, since the fake's list of enabled kinds only grows.
    Runner r("{}");
    r.cluster->account = acme::Account{};
    r.cluster->account->Email = "ops@qv.test";
    r.cluster->account->CAServer = "https://127.0.0.1:1/dir";
    korvane::acme::ACME section;
    ASSERT_OK(reflect::UnmarshalJSON(c.payload, section));
    auto p = r.controller.setupACMEProvider(section);
    ASSERT_OK(p);
    // Set-up returns the general provider type, so the cast is needed to look at the ACME fields.
    auto* engine = dynamic_cast<korvane::provider::acme::Provider*>(p->get());
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->Email, "ops@qv.test");
    EXPECT_EQ(engine->CAServer, "https://127.0.0.1:1/dir");
    EXPECT_EQ(r.cluster->enabled, c.enabled);
  }
  // This fake has no account, so set-up fails before it looks at the section, and an empty section
  // is enough.
  Runner none("{}");
  auto p = none.controller.setupACMEProvider(korvane::acme::ACME{});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(),
            "unable to retrieve current ACME account: no ACME account selected");
}

TEST(BackendProviderTest, StartGoesOnWithoutTheACMEProviderAndItsStore) {
  auto& logs = test::tlsfixture::LogCapture::Start();
  // The entry point has an address but no TLS section, and the fake has no account, so both the
  // certificate store and the provider set-up fail.
  Runner r(R"({"EntryPoints":{"http":{"Address":":80"}},"ACME":{"EntryPoint":"http"}})");
  r.Run();
  EXPECT_TRUE(r.controller.configurationChan()) << "the other providers start";
  // Both errors are logged by Start on this thread, so they can be checked at once without
  // Eventually.
  EXPECT_TRUE(logs.Has(
      "Unable to setup the ACME certificate store: entrypoint http is not a TLS entrypoint"));
  EXPECT_TRUE(
      logs.Has("Unable to setup the ACME provider: unable to retrieve current ACME "
               "account: no ACME account selected"));
  // Sends a message through to show that the main loop still publishes after both ACME failures.
  r.Send(Message("p", {"a"}));
  EXPECT_TRUE(test::Eventually([&] { return r.cluster->of("p").size() == 1; }));
}

TEST(BackendProviderTest, AnUnreadableCertificateSecretLeavesTheRunnerIdle) {
  auto& logs = test::tlsfixture::LogCapture::Start();
  Runner r("{}", {"bad"});
  v1::Secret s;
  s.mutable_meta()->set_id("bad");
  // The text breaks off in the middle of an object, so it cannot be decoded as JSON.
  s.mutable_spec()->set_data("{\"Key\": not json");
  r.secrets.Add(std::move(s));
  r.Run();
  // No channel means that Start returned before the providers were set up, which is what makes the
  // runner idle.
  EXPECT_FALSE(r.controller.configurationChan());
  EXPECT_TRUE(logs.Has("Unable to set ACME certificates: "));
  // The removal of unused services comes after the certificate check in Start, so an idle runner
  // must not have touched the cluster.
  EXPECT_TRUE(r.cluster->removed.empty()) << "nothing past the certificates ran";
  // An idle Wait blocks on its context, so it ends only with this cancel, and then reports
  // success.
  r.cancel();
  r.loop.join();
  EXPECT_OK(r.waited);
}

// A provider that cannot reach its store retries until the providers stop: the end of Wait and
// a Close without a Wait (a stop asked while Start ran) both stop it, and return.
TEST(BackendProviderTest, AProviderRetryingItsStoreStopsWithTheRunner) {
  for (bool viaWait : {true, false}) {
    SCOPED_TRACE(viaWait ? "end of Wait" : "Close without Wait");
    auto& logs = test::tlsfixture::LogCapture::Start();
    // The directory does not exist, so opening the store fails each time and the provider goes on
    // retrying.
    Runner r(R"({"Boltdb":{"Endpoint":"/nonexistent/korvane.db"}})");
    if (viaWait) {
      r.Run();
    } else {
      ASSERT_OK(r.controller.Start(base::Background()));
    }
    // Waits for the first failed attempt, so that the stop meets a provider that is already
    // retrying.
    ASSERT_TRUE(test::Eventually([&] { return logs.Has("KV connection error: "); }));
    std::atomic<bool> stopped = false;
    // Stopping runs on its own thread so that the test can watch the flag and report a stop that
    // takes too long.
    std::thread stop([&] {
      if (viaWait) {
        r.cancel();
        r.loop.join();
      } else {
        EXPECT_OK(r.controller.Close());
      }
      stopped = true;
    });
    EXPECT_TRUE(test::Eventually([&] { return stopped.load(); }));
    stop.join();
    // In the round without Wait this still holds its initial Ok; the check matters for the round
    // that ran the loop.
    EXPECT_OK(r.waited);
  }
}

// The Docker section's client bundle: the path read from the payload, the bundle extracted once
// into its private directory and reused, the endpoint and TLS files taken from it.
TEST(BackendProviderTest, TheDockerSectionUsesTheClientBundleExtractedOnce) {
  ASSERT_EQ(::access("/usr/bin/zip", X_OK), 0)
      << "this test needs /usr/bin/zip (Debian package zip, scripts/install-deps.sh)";
  struct PathCase {
    std::string payload;
    std::string want;  // the path, or the error's start
  };
  for (const auto& c : std::vector<PathCase>{
           {R"({"Consul":{}})", ""},
           {R"({"Docker":{"Endpoint":"unix:///x"}})", ""},
           {R"({"Docker":{"UCPBundlePath":"/b/ucp.zip"}})", "/b/ucp.zip"},
           {R"({"Docker":[]})", "unable to unmarshal quorvessa configuration: "}}) {
    auto got = BackendProviderController::fetchUCPBundlePath(c.payload);
    // An error is cut to the length of the expected text, so only its fixed start is compared and
    // the decoder's own wording stays open.
    EXPECT_EQ(got ? *got : got.error().Message().substr(0, c.want.size()), c.want) << c.payload;
  }

  auto writeFile = [](const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  };
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a string literal.
  char tmpl[] = "/tmp/qv-bundle-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  std::string src = root + "/src";
  ASSERT_EQ(::mkdir(src.c_str(), 0700), 0);
  // Each file holds just its own name, because the test compares paths and not certificates.
  for (const char* name : {"ca.pem", "cert.pem", "key.pem"}) {
    writeFile(src + "/" + name, name);
  }
  // The expected endpoint comes from the DOCKER_HOST line, with the other export there to be
  // passed over.
  writeFile(src + "/env.sh", "export DOCKER_TLS_VERIFY=1\nexport DOCKER_HOST=tcp://ucp:443\n");
  std::string zip = root + "/bundle.zip";
  // Changing into the directory first stores bare file names, so ca.pem lands directly in the
  // bundle directory and not under src.
  ASSERT_EQ(std::system(("cd " + src + " && /usr/bin/zip -q " + zip + " *").c_str()), 0);

  auto& logs = test::tlsfixture::LogCapture::Start();
  // Neither private nor ucp_bundle exists yet, so the call has to create both levels.
  std::string dir = root + "/private/ucp_bundle";
  korvane::provider::docker::Provider docker;
  ASSERT_TRUE(BackendProviderController::configureDockerProviderWithUCP(docker, zip, dir));
  EXPECT_EQ(docker.Endpoint, "tcp://ucp:443");
  ASSERT_TRUE(docker.TLS);
  EXPECT_EQ(docker.TLS->CA, dir + "/ca.pem");
  EXPECT_EQ(docker.TLS->Cert, dir + "/cert.pem");
  EXPECT_EQ(docker.TLS->Key, dir + "/key.pem");
  EXPECT_TRUE(logs.Has("Using UCP bundle from \"" + dir + "\""));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must admit the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A bundle already there is used, whatever the path names.
  korvane::provider::docker::Provider again;
  // gone.zip is never created, so success shows that the extracted directory is used without
  // opening the archive.
  ASSERT_TRUE(
      BackendProviderController::configureDockerProviderWithUCP(again, root + "/gone.zip", dir));
  EXPECT_EQ(again.Endpoint, "tcp://ucp:443");

  // No bundle and no archive: the extraction's error; an env.sh without the host: empty endpoint.
  korvane::provider::docker::Provider missing;
  auto bad = BackendProviderController::configureDockerProviderWithUCP(missing, root + "/gone.zip",
                                                                       root + "/other");
  ASSERT_FALSE(bad);
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(bad.error().Message().rfind("unable to unzip client bundle: ", 0), 0u)
      << bad.error().Message();
  // Rewrites the extracted file and not the archive. The archive still names a host, so the error
  // expected below also shows that it is not extracted again.
  writeFile(dir + "/env.sh", "export DOCKER_TLS_VERIFY=1\n");
  // A value set beforehand makes it visible that the failure clears the endpoint instead of
  // keeping it.
  missing.Endpoint = "unix:///before";
  auto hostless = BackendProviderController::configureDockerProviderWithUCP(missing, zip, dir);
  ASSERT_FALSE(hostless);
  EXPECT_EQ(hostless.error().Message().rfind("unable to extract host: ", 0), 0u);
  EXPECT_EQ(missing.Endpoint, "");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace quorvessa::exec
