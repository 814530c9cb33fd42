// The cluster client, the facade and the catalogue against a one-manager cluster of the
// orchestration layer with auto-lock and two data nodes: qvorch-testnode processes with the
// manager's etcd member, on loopback, started and ended by PID.
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/api/core/cluster_client.h"
#include "pkg/api/core/quorvessa.h"
#include "pkg/api/core/testing.h"
#include "pkg/types/configuration.h"
#include "platform/base/fmt.h"
#include "platform/reflect/json.h"
#include "test/orchestrator/testing.h"
#include "test/orchestrator/testnode.h"

namespace quorvessa::core {
namespace {

using namespace std::chrono_literals;
using test::orchestrator::ManagerPorts;
using test::orchestrator::TestNode;
using testing::Level;
using testing::LogLines;

// Runs the cluster client and the facade against one real cluster that the whole suite shares. The
// fixture starts a manager, opens the client on its socket, joins two workers and keeps the IDs
// and tokens they report for the tests to compare with. State carries over from test to test: the
// node test names the manager a control node and drains the first worker, and the last test counts
// on that name and removes both workers. Tests therefore use annotations of their own or clear
// what they leave, and their order matters.
class CoreCluster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    LogLines::Get();
    char tmpl[] = "/tmp/qv-core-XXXXXX";
    // mkdtemp writes the final name into its argument, so the template has to be a writable array.
    // The directory holds sockets, node state, logs and the token file.
    dir = mkdtemp(tmpl);
    const std::string sock = dir + "/m1.sock";
    ManagerPorts ports = ManagerPorts::On("127.0.0.1");
    // --autolock goes with the unlock-key awaited below, which the token test expects inside the
    // control node token.
    std::vector<std::string> args = {
        "--bootstrap",          "--autolock",         "--state=" + dir + "/m1",
        "--runtime-dir=" + dir, "--hostname=m1.test", "--control-socket=" + sock};
    for (auto& f : ports.Flags()) {
      args.push_back(f);
    }
    auto node = TestNode::Start(args, dir + "/m1.log");
    ASSERT_OK(node);
    // Ownership passes to the static raw pointer; TearDownTestSuite deletes it.
    manager = node->release();
    // Opened while the manager starts: the client waits for the CA it writes beside the socket.
    auto client = NewOrchestratorClient(sock);
    ASSERT_OK(client);
    q = new Quorvessa();
    // The facade gets the very client that the tests call directly, so both see the same cluster.
    // orch is a plain pointer into it and stays valid only as long as q holds the client.
    q->client = *client;
    orch = client->get();

    // Each key the manager reports is paired with the static that receives it. Only the first
    // element spells std::pair; the type of the list is deduced from it.
    for (auto [key, value] : {std::pair{"node-id", &managerID},
                              {"worker-token", &workerToken},
                              {"manager-token", &managerToken},
                              {"unlock-key", &unlockKey}}) {
      auto v = manager->Wait(key, 60s);
      ASSERT_OK(v);
      *value = *v;
    }
    // The workers join through this manager, so it has to be ready before the first of them
    // starts.
    ASSERT_OK(manager->WaitReady(60s));
    // The workers read the join token from this file, so it has to be written before they start.
    test::orchestrator::WriteSecret(dir + "/worker.token", workerToken);
    for (const std::string name : {"w1", "w2"}) {
      auto w = TestNode::Start(
          {"--join=" + ports.Addr(), "--token-file=" + dir + "/worker.token",
           "--state=" + dir + "/" + name, "--runtime-dir=" + dir, "--hostname=" + name + ".test"},
          dir + "/" + name + ".log");
      ASSERT_OK(w);
      auto id = (*w)->Wait("node-id", 60s);
      ASSERT_OK(id);
      ASSERT_OK((*w)->WaitReady(60s));
      // Both vectors grow together: workerIDs[0] and workers[0] are w1, index 1 is w2.
      workerIDs.push_back(*id);
      workers.push_back(w->release());
    }
  }

  // Ends the workers before the manager they are joined to. After a setup that stopped early the
  // remaining pointers are still null, and deleting null does nothing.
  static void TearDownTestSuite() {
    for (TestNode* w : workers) {
      delete w;
    }
    delete manager;
    delete q;
    std::error_code ec;
    // The overload with an error code does not throw, so a file that cannot be removed does not
    // fail the suite.
    std::filesystem::remove_all(dir, ec);
  }

  static inline std::string dir;
  static inline TestNode* manager = nullptr;
  static inline std::vector<TestNode*> workers;
  static inline std::string managerID, workerToken, managerToken, unlockKey;
  static inline std::vector<std::string> workerIDs;
  static inline Quorvessa* q = nullptr;
  static inline OrchestratorClient* orch = nullptr;
};

// Takes any list of cluster objects with a meta().id() and sorts the IDs, so that two lists
// compare equal whatever order the cluster returned them in.
std::vector<std::string> IDs(const auto& objects) {
  std::vector<std::string> ids;
  for (const auto& o : objects) {
    ids.push_back(o.meta().id());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST_F(CoreCluster, ConfigsAndSecretsByNameAndLabels) {
  // One annotation, two configs: every single-object call refuses, and nothing is created.
  auto a = orch->createConfig("qvt-dup", {{"a", "1"}, {"b", "2"}}, "one");
  auto b = orch->createConfig("qvt-dup", {{"a", "1"}, {"b", "2"}}, "two");
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_NE(*a, *b);
  // The count is 2, the annotation appears with the dash that the client appended, and the labels
  // are printed as a map in key order.
  const std::string tooMany =
      "too many configs (2) found for annotation \"qvt-dup-\" and labels map[a:1 b:2]";
  Labels labels{{"a", "1"}, {"b", "2"}};
  auto got = orch->getConfig("qvt-dup", labels);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), tooMany);
  auto removed = orch->removeConfig("qvt-dup", labels);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Message(), tooMany);
  // Replacing is a removal followed by a creation; the removal refuses first, so "three" is never
  // stored and the list below still has exactly the two originals.
  auto replaced = orch->createOrUpdateConfig("qvt-dup", labels, "three");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().Message(), tooMany);
  auto listed = orch->listConfigs("qvt-dup", labels);
  ASSERT_OK(listed);
  EXPECT_EQ(IDs(*listed),
            IDs(std::vector{*orch->getConfigByID(*a).value(), *orch->getConfigByID(*b).value()}));
  for (const auto& c : *listed) {
    // After the dash comes the creation time, whose first digit is expected to be 1.
    EXPECT_TRUE(c.spec().annotations().name().starts_with("qvt-dup-1"))
        << c.spec().annotations().name();
  }

  // The dash keeps configs of "abc" and "abcd" apart, both ways.
  auto abc = orch->createConfig("qvt-abc", {}, "abc");
  ASSERT_OK(abc);
  auto none = orch->getConfig("qvt-abcd", {});
  ASSERT_OK(none);
  EXPECT_FALSE(*none);
  auto abcd = orch->createConfig("qvt-abcd", {}, "abcd");
  ASSERT_OK(abcd);
  // An annotation that already ends in the dash finds the same config as one without it: "qvt-abc"
  // and "qvt-abc-" both lead to the config of "abc".
  for (auto [annotation, id] :
       {std::pair{"qvt-abc", *abc}, {"qvt-abc-", *abc}, {"qvt-abcd", *abcd}}) {
    auto one = orch->getConfig(annotation, {});
    ASSERT_OK(one);
    ASSERT_TRUE(*one) << annotation;
    EXPECT_EQ((*one)->meta().id(), id) << annotation;
    // Each config holds its own short name as data, so the name tells what to expect: from
    // "qvt-abc-...", three characters from index 4 are "abc"; from "qvt-abcd-...", four are
    // "abcd".
    EXPECT_EQ((*one)->spec().data(),
              (*one)->spec().annotations().name().substr(4, id == *abc ? 3 : 4));
  }
  auto both = q->ListAnnotatedConfigs({"qvt-abc", "qvt-abcd-"});
  ASSERT_OK(both);
  EXPECT_EQ(both->size(), 2u);

  // Secrets of "abc" also match "abcd": only the labels keep them apart.
  ASSERT_OK(orch->createSecret("qvt-sabc", {{"k", "v"}}, "s1"));
  auto sabcd = orch->createSecret("qvt-sabcd", {{"k", "v"}}, "s2");
  ASSERT_OK(sabcd);
  // The message quotes "qvt-sabc" without a dash, where the config message had one: secrets are
  // searched by the bare annotation, and "qvt-sabcd-..." begins with it too.
  auto secret = orch->getSecret("qvt-sabc", {{"k", "v"}});
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().Message(),
            "too many secrets (2) found for annotation \"qvt-sabc\" and labels map[k:v]");
  auto secretRemoved = orch->removeSecret("qvt-sabc", {{"k", "v"}});
  ASSERT_FALSE(secretRemoved);
  EXPECT_EQ(secretRemoved.error().Message(),
            "unable to get secret to remove: too many secrets (2) found for annotation "
            "\"qvt-sabc\" and labels map[k:v]");
  // The longer annotation matches only its own secret, since "qvt-sabc-..." does not begin with
  // "qvt-sabcd". The replacement is therefore allowed, and the one secret left has a new ID.
  ASSERT_OK(orch->createOrUpdateSecret("qvt-sabcd", {{"k", "v"}}, "s3"));
  auto secrets = orch->listSecrets("qvt-sabcd", {});
  ASSERT_OK(secrets);
  ASSERT_EQ(secrets->size(), 1u);
  EXPECT_NE((*secrets)[0].meta().id(), *sabcd);
  // The plural removal accepts several matches: the shorter annotation takes both secrets, s1 and
  // the replaced s3.
  ASSERT_OK(orch->removeSecrets("qvt-sabc", {{"k", "v"}}));
  secrets = orch->listSecrets("qvt-sabc", {});
  ASSERT_OK(secrets);
  EXPECT_TRUE(secrets->empty());

  // Replacement on a fresh annotation creates; again, it replaces under a new ID.
  auto first = orch->createOrUpdateConfig("qvt-fresh", {}, "1");
  ASSERT_OK(first);
  auto second = orch->createOrUpdateConfig("qvt-fresh", {}, "2");
  ASSERT_OK(second);
  EXPECT_NE(*first, *second);
  listed = orch->listConfigs("qvt-fresh", {});
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].spec().data(), "2");
  ASSERT_OK(orch->removeConfigs("qvt-dup", labels));
  // Lists without labels, to show that nothing is left under the annotation and not merely nothing
  // with these labels.
  listed = orch->listConfigs("qvt-dup", {});
  ASSERT_OK(listed);
  EXPECT_TRUE(listed->empty());
}

TEST_F(CoreCluster, RemovingWhatIsGoneSucceeds) {
  const std::string missing = "0000000000000000000000000";
  using Remove = base::Status (OrchestratorClient::*)(const std::string&);
  // Runs the four removals by ID through member pointers; the messages differ only in the kind.
  // Each must succeed and leave one debug line.
  for (auto [kind, remove] :
       {std::pair<std::string, Remove>{"config", &OrchestratorClient::removeConfigByID},
        {"secret", &OrchestratorClient::removeSecretByID},
        {"service", &OrchestratorClient::removeServiceByID},
        {"task", &OrchestratorClient::removeTaskByID}}) {
    // Cleared on each round, so that the count of one belongs to this removal alone.
    LogLines::Get().Clear();
    auto removed = (orch->*remove)(missing);
    EXPECT_OK(removed);
    auto lines = LogLines::Get().With(
        base::Sprintf("Unable to remove the %s %q: (code: NotFound)", kind, missing));
    ASSERT_EQ(lines.size(), 1u) << kind;
    EXPECT_EQ(lines[0].level, Level::kDebug);
  }
  LogLines::Get().Clear();
  EXPECT_OK(orch->removeServices("qvt-no-such-service"));
  EXPECT_EQ(
      LogLines::Get().With("No service to remove for annotation \"qvt-no-such-service\".").size(),
      1u);
  EXPECT_OK(q->removeService("qvt-no-such-service"));
  // An absent service is a success with an empty ID and no version, the answer on which publish()
  // in challenge.cc creates a service instead of updating one.
  auto service = orch->getServiceIDAndVersion("qvt-no-such-service");
  ASSERT_OK(service);
  EXPECT_EQ(service->ID, "");
  EXPECT_FALSE(service->Version);
}

TEST_F(CoreCluster, TheDeployedConfigurationIsOneSecret) {
  EXPECT_EQ(q->SaveDeployedConfiguration(nullptr).error().Message(),
            "unable to store an empty configuration");
  // Lists whatever is stored under the configuration's name. On an error it records the failure
  // and returns an empty list, so the size checks of the callers fail instead of reading a missing
  // result.
  auto stored = [] {
    auto s = q->ListSecrets(std::string(kConfigurationSecretName), {});
    EXPECT_OK(s);
    return s ? *s : std::vector<v1::Secret>();
  };
  types::QuorvessaConfiguration c;
  // Fills the entry points of both halves of the configuration, so that the check at the end can
  // tell which of them reaches the JSON.
  c.ServerConfiguration::EntryPoints["server-half"].emplace();
  c.EntryPointsConfig["http"].emplace();
  c.EntryPointsConfig["http"]->Address = ":80";
  ASSERT_OK(q->SaveDeployedConfiguration(&c));
  auto first = stored();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(
      first[0].spec().annotations().labels().contains(std::string(kConfigurationDeployTimeLabel)));

  // The second save has to find the first secret and replace it: still one secret, but under a new
  // ID.
  c.LogLevel = "DEBUG";
  ASSERT_OK(q->SaveDeployedConfiguration(&c));
  auto second = stored();
  ASSERT_EQ(second.size(), 1u) << "the old one goes once the new one is there";
  EXPECT_NE(second[0].meta().id(), first[0].meta().id());
  // Secret data never comes back through the control API: the JSON is checked as written.
  auto json = reflect::MarshalJSON(c);
  ASSERT_OK(json);
  size_t keys = 0;
  // Counts the occurrences by searching on from one past the last hit. The closing quote is part
  // of the pattern, so a longer key such as "EntryPointsConfig" would not count.
  for (size_t at = json->find("\"EntryPoints\""); at != std::string::npos;
       at = json->find("\"EntryPoints\"", at + 1)) {
    keys++;
  }
  EXPECT_EQ(keys, 1u);
  EXPECT_NE(json->find("\":80\""), std::string::npos) << "the provider half's entry points";
  EXPECT_EQ(json->find("server-half"), std::string::npos);
}

TEST_F(CoreCluster, TokensCarryTheKeyForControlNodesOnly) {
  auto tokens = q->GetTokens();
  ASSERT_OK(tokens);
  // The token is unpacked for the role it was made for: a control node's holds the manager's join
  // token and the unlock key, a data node's holds the worker's join token and an empty key.
  auto control = token::CheckTokenHash(tokens->ControlNode, v1::MANAGER);
  ASSERT_OK(control);
  EXPECT_EQ(control->ClusterToken, managerToken);
  EXPECT_EQ(control->EncryptionKey, unlockKey);
  EXPECT_TRUE(unlockKey.starts_with("QVLOCK01-"));
  auto data = token::CheckTokenHash(tokens->DataNode, v1::WORKER);
  ASSERT_OK(data);
  EXPECT_EQ(data->ClusterToken, workerToken);
  EXPECT_EQ(data->EncryptionKey, "");
  // Asks the cluster directly, to show that the key in the token is the current one and equals
  // what the manager reported at start.
  auto key = orch->getUnlockKey();
  ASSERT_OK(key);
  EXPECT_EQ(*key, unlockKey);
}

TEST_F(CoreCluster, NodeListsNamesAndQuorum) {
  auto quorum = q->CheckForQuorum();
  ASSERT_OK(quorum);
  EXPECT_TRUE(*quorum);

  // A name that matches no node gives an empty list, not an error. ListDataNodes differs: the last
  // test sees it fail with "no node found" when there are none.
  auto nameless = orch->listNodes({}, "qvt-no-such-node", std::nullopt);
  ASSERT_OK(nameless);
  EXPECT_TRUE(nameless->empty());
  auto data = q->ListDataNodes();
  ASSERT_OK(data);
  // Sorts a copy, because workerIDs must keep its order: index 0 has to stay w1 for the drain
  // below and for the later tests.
  EXPECT_EQ(IDs(*data), [] {
    auto ids = workerIDs;
    std::sort(ids.begin(), ids.end());
    return ids;
  }());

  // Only ready managers named as control nodes count; each rename also clears the labels.
  auto labelled = orch->updateNodeByID(managerID, "somebody", {{"a", "b"}});
  ASSERT_OK(labelled);
  auto control = q->ListControlNodes();
  ASSERT_OK(control);
  EXPECT_TRUE(control->empty());
  // The bootstrap name does not make the manager a control node, so the counts, control nodes
  // first and data nodes second, are 0 and 2. They become 1 and 2 after UpdateControlNode.
  ASSERT_OK(q->UpdateBootstrapNode(managerID));
  control = q->ListControlNodes();
  ASSERT_OK(control);
  EXPECT_TRUE(control->empty());
  EXPECT_EQ(q->GetNodeCounts(), std::make_pair(size_t{0}, size_t{2}));
  ASSERT_OK(q->UpdateControlNode(managerID));
  control = q->ListControlNodes();
  ASSERT_OK(control);
  ASSERT_EQ(IDs(*control), std::vector{managerID});
  EXPECT_TRUE((*control)[0].spec().annotations().labels().empty());
  EXPECT_EQ(q->GetNodeCounts(), std::make_pair(size_t{1}, size_t{2}));

  // The drain is not undone, so w1 takes no tasks in the tests that follow.
  ASSERT_OK(q->PrepareNodeStop(workerIDs[0]));
  auto drained = orch->getNodeByID(workerIDs[0]);
  ASSERT_OK(drained);
  EXPECT_EQ((*drained)->spec().availability(), v1::NodeSpec::DRAIN);
}

TEST_F(CoreCluster, CatalogueOfStandingServices) {
  struct Want {
    std::string_view name;
    std::string label;  // empty: no labels
    bool global;
    std::string placement;  // empty: every node
    std::string kind;
    std::string payload;
    bool referencesAPIConfig;
    v1::RestartPolicy::Condition restart;
  };
  // Compares a stored service with its expected spec. An ASSERT inside only leaves this lambda, so
  // the test goes on to the next service; the trace names the one that failed.
  auto check = [&](const Want& w, const std::vector<std::string>& refs = {}) {
    SCOPED_TRACE(std::string(w.name));
    auto s = orch->getService(std::string(w.name));
    ASSERT_OK(s);
    ASSERT_TRUE(*s);
    const v1::ServiceSpec& spec = (*s)->spec();
    EXPECT_EQ(spec.annotations().name(), w.name);
    if (w.label.empty()) {
      EXPECT_TRUE(spec.annotations().labels().empty());
    } else {
      EXPECT_EQ(spec.annotations().labels().size(), 1u);
      EXPECT_EQ(spec.annotations().labels().at("service-name"), w.label);
    }
    // A service that is not global must be replicated with exactly one replica.
    EXPECT_EQ(spec.has_global(), w.global);
    if (!w.global) {
      EXPECT_EQ(spec.replicated().replicas(), 1);
    }
    std::vector<std::string> constraints(spec.task().placement().constraints().begin(),
                                         spec.task().placement().constraints().end());
    EXPECT_EQ(constraints, w.placement.empty() ? std::vector<std::string>{}
                                               : std::vector<std::string>{w.placement});
    EXPECT_EQ(spec.task().runtime().kind(), w.kind);
    EXPECT_EQ(spec.task().runtime().payload().type_url(), "quorvessa");
    EXPECT_EQ(spec.task().runtime().payload().value(), w.payload);
    std::vector<std::string> got;
    for (const auto& r : spec.task().resources()) {
      // The references must all be configs, in the order given by refs; without refs the service
      // must have none.
      EXPECT_EQ(r.type(), v1::ResourceReference::CONFIG);
      got.push_back(r.id());
    }
    EXPECT_EQ(got, refs);
    EXPECT_EQ(spec.task().restart().condition(), w.restart);
    // One task at a time with 5 s between them: 5'000'000'000 ns.
    EXPECT_EQ(spec.update().parallelism(), 1u);
    EXPECT_EQ(spec.update().delay_ns(), 5'000'000'000);
  };
  const std::string kManagers = "node.role==manager";
  const std::string kWorkers = "node.role==worker";
  const std::string kFake = "fake payload";
  const auto any = v1::RestartPolicy::ANY;
  const auto onFailure = v1::RestartPolicy::ON_FAILURE;

  // No API config yet, and an empty one counts as none.
  auto api = q->GetAPIConfig();
  ASSERT_OK(api);
  EXPECT_FALSE(*api);
  // The empty config is really stored, yet reads back as none. It is removed again below, so that
  // the one created later is the only config under this name.
  ASSERT_OK(q->CreateAPIConfig(""));
  api = q->GetAPIConfig();
  ASSERT_OK(api);
  EXPECT_FALSE(*api);
  ASSERT_OK(orch->removeConfigs(std::string(kAPIConfigName), {}));

  // The first deploy, without the cluster API.
  auto server = q->CreateServerService(R"({"server":1})");
  ASSERT_OK(server);
  auto cleaner = q->CreateConfigMessageCleanerService(R"({"provider":1})");
  ASSERT_OK(cleaner);
  // Deployed without references here and with one in the second deploy, to show that an update
  // changes the references too.
  auto backend = q->CreateBackendProviderService(R"({"provider":1})", {});
  ASSERT_OK(backend);
  check({kServerServiceName, "Server", true, kWorkers, "quorvessa-server-task", R"({"server":1})",
         false, onFailure});
  check({kConfigMessageCleanerServiceName, "", true, kWorkers,
         "quorvessa-config-message-cleaner-task", R"({"provider":1})", false, onFailure});
  check({kBackendProviderServiceName, "Backend", false, kManagers,
         "quorvessa-backend-provider-task", R"({"provider":1})", false, any});

  // The bootstrap's services, with the cluster API configured.
  auto apiConfig = q->CreateAPIConfig(R"({"address":":8080"})");
  // From here on an API config exists. That matters beyond the API services: the server service of
  // the second deploy is expected to refer to it.
  ASSERT_OK(apiConfig);
  api = q->GetAPIConfig();
  ASSERT_OK(api);
  EXPECT_EQ(*api, R"({"address":":8080"})");
  auto cleanup = q->CreateCleanUpService(5s, 5s);
  ASSERT_OK(cleanup);
  // The six services are all created, in this order, while the list is built; the loop afterwards
  // only looks at the results.
  for (auto created :
       {q->CreateDynamicConfigService(), q->CreateDistributedFeaturesService(),
        q->CreateDistributedFeaturesDataNodeService(), q->CreateAPIService(*apiConfig),
        q->CreateMetricsService(*apiConfig), q->CreateMetricsDatanodeService(*apiConfig)}) {
    ASSERT_OK(created);
  }
  check({kCleanupServiceName, "Cleanup", false, kManagers, "quorvessa-cleanup-task",
         R"({"CleanupPeriod":5000000000,"GracePeriod":5000000000})", false, any});
  check({kDynamicConfigServiceName, "Dynamic Configuration", true, kManagers,
         "quorvessa-dynamic-config-task", kFake, false, any});
  check({kDistributedFeaturesServiceName, "Distributed Features", false, kManagers,
         "quorvessa-distributed-features-task", kFake, false, any});
  check({kDistributedFeaturesDataNodeServiceName, "Distributed Features Datanode", true, kWorkers,
         "quorvessa-distributed-features-datanode-task", kFake, false, any});
  check({kAPIServiceName, "API", true, kManagers, "quorvessa-api-task", kFake, true, onFailure},
        {*apiConfig});
  check({kMetricsServiceName, "Metrics", false, kManagers, "quorvessa-metrics-task", kFake, true,
         any},
        {*apiConfig});
  check({kMetricsDatanodeServiceName, "Metrics Datanode", true, kWorkers,
         "quorvessa-metrics-datanode-task", kFake, true, any},
        {*apiConfig});
  // The same service with new periods: the ID stays, so it was updated in place. The periods are
  // stored in nanoseconds, 10 s as 10000000000 and 1 min as 60000000000.
  auto cleanupAgain = q->CreateCleanUpService(10s, 1min);
  ASSERT_OK(cleanupAgain);
  EXPECT_EQ(*cleanupAgain, *cleanup);
  check({kCleanupServiceName, "Cleanup", false, kManagers, "quorvessa-cleanup-task",
         R"({"CleanupPeriod":10000000000,"GracePeriod":60000000000})", false, any});

  // The second deploy updates in place, but starts the cleaner afresh, now on every node.
  v1::ResourceReference cert;
  // Stands in for a certificate reference: the ID of a config that exists, with the type that
  // check() demands.
  cert.set_id(*apiConfig);
  cert.set_type(v1::ResourceReference::CONFIG);
  auto server2 = q->CreateServerService(R"({"server":2})");
  ASSERT_OK(server2);
  EXPECT_EQ(*server2, *server);
  auto cleaner2 = q->CreateConfigMessageCleanerService(R"({"provider":2})");
  ASSERT_OK(cleaner2);
  EXPECT_NE(*cleaner2, *cleaner);
  auto backend2 = q->CreateBackendProviderService(R"({"provider":2})", {cert});
  ASSERT_OK(backend2);
  EXPECT_EQ(*backend2, *backend);
  // The call passed only the payload, yet the service now refers to the API config, which did not
  // exist at the first deploy.
  check({kServerServiceName, "Server", true, kWorkers, "quorvessa-server-task", R"({"server":2})",
         true, onFailure},
        {*apiConfig});
  check({kConfigMessageCleanerServiceName, "", true, "", "quorvessa-config-message-cleaner-task",
         R"({"provider":2})", false, onFailure});
  check({kBackendProviderServiceName, "Backend", false, kManagers,
         "quorvessa-backend-provider-task", R"({"provider":2})", false, any},
        {*apiConfig});
  // The new cleaner must be the only one left, so the first was removed and not just joined by a
  // second.
  auto cleaners = q->ListServicesByPrefix(std::string(kConfigMessageCleanerServiceName));
  ASSERT_OK(cleaners);
  EXPECT_EQ(IDs(*cleaners), std::vector{*cleaner2});

  // The metrics config is replaced, never added to.
  ASSERT_OK(q->CreateMetricsConfig("m1"));
  ASSERT_OK(q->CreateMetricsConfig("m2"));
  auto metrics = q->ListConfigs(std::string(kMetricsConfigName), {});
  ASSERT_OK(metrics);
  EXPECT_EQ(metrics->size(), 1u);
  auto read = q->GetMetricsConfig();
  ASSERT_OK(read);
  ASSERT_TRUE(*read);
  EXPECT_EQ((*read)->spec().data(), "m2");

  // Tasks of a service, and removal by name.
  EXPECT_TRUE(test::Eventually(
      [&] {
        auto tasks = orch->listTasksByServiceID(*backend, false);
        return tasks && !tasks->empty();
      },
      30s));
  auto all = q->ListTasks();
  ASSERT_OK(all);
  EXPECT_FALSE(all->empty());
  // After the removal the lookup by name still succeeds, but with an empty value.
  ASSERT_OK(q->removeService(std::string(kBackendProviderServiceName)));
  auto gone = q->GetService(std::string(kBackendProviderServiceName));
  ASSERT_OK(gone);
  EXPECT_FALSE(*gone);
}

// Last: it takes the data nodes away.
TEST_F(CoreCluster, RemoveNodesGoesOnPastFailures) {
  // The only manager cannot be demoted: it stays, with an error line.
  LogLines::Get().Clear();
  // RemoveNodes returns nothing, so the log is the only place where a failure shows.
  q->RemoveNodes({managerID});
  auto lines =
      LogLines::Get().With("Unable to remove all the given nodes: unable to demote the node");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::kError);
  EXPECT_NE(lines[0].message.find("(unknown error code FailedPrecondition)"), std::string::npos)
      << lines[0].message;

  LogLines::Get().Clear();
  // The unknown ID stands between the two workers, so w2 goes only if the loop continues after the
  // failure. The errors end up in one line at the end.
  q->RemoveNodes({workerIDs[0], "0000000000000000000000000", workerIDs[1]});
  lines = LogLines::Get().With("Unable to remove all the given nodes: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find("unable to get node \"0000000000000000000000000\""),
            std::string::npos)
      << lines[0].message;
  auto data = q->ListDataNodes();
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().Message(), "no node found");
  // The manager still counts as a control node because the node test gave it that name; run alone,
  // this test would not find it.
  EXPECT_EQ(q->GetNodeCounts(), std::make_pair(size_t{1}, size_t{0}));
  auto all = q->ListNodes();
  // Without filters the list holds the manager alone, so both workers are gone and not merely
  // down.
  ASSERT_OK(all);
  EXPECT_EQ(IDs(*all), std::vector{managerID});
}

}  // namespace
}  // namespace quorvessa::core
