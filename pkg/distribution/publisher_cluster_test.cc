// Publishing provider configurations on a one-manager cluster of the orchestration layer: a
// qvorch-testnode process with its etcd member, on loopback, started and ended by PID. What
// each publication leaves in the cluster is read back through the same client.
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/api/core/cluster_client.h"
#include "pkg/api/core/quorvessa.h"
#include "pkg/api/core/testing.h"
#include "pkg/distribution/publisher.h"
#include "platform/reflect/json.h"
#include "test/orchestrator/testing.h"
#include "test/orchestrator/testnode.h"

namespace quorvessa::distribution {
namespace {

using namespace std::chrono_literals;
using core::NewOrchestratorClient;
using core::Quorvessa;
using core::testing::LogLines;
using core::testing::NamesInShard;
using core::testing::TestMessage;
using test::orchestrator::ManagerPorts;
using test::orchestrator::TestNode;

// One cluster serves the whole suite, since starting a manager is slow, and TearDown empties it
// after each test. Tests may therefore count on finding no provider objects at their start. The
// cluster, client and publisher are static for the same reason.
class Publishing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    LogLines::Get();
    char tmpl[] = "/tmp/qv-publish-XXXXXX";
    // mkdtemp writes the generated name into its argument, so the template has to be a writable
    // array and not a string literal.
    dir = mkdtemp(tmpl);
    const std::string sock = dir + "/m1.sock";
    std::vector<std::string> args = {"--bootstrap", "--state=" + dir + "/m1",
                                     "--runtime-dir=" + dir, "--control-socket=" + sock};
    for (auto& f : ManagerPorts::On("127.0.0.1").Flags()) {
      args.push_back(f);
    }
    auto node = TestNode::Start(args, dir + "/m1.log");
    ASSERT_OK(node);
    // Ownership passes from the smart pointer to the static raw pointer, and TearDownTestSuite
    // deletes it.
    manager = node->release();
    auto client = NewOrchestratorClient(sock);
    ASSERT_OK(client);
    ASSERT_OK(manager->WaitReady(60s));
    q = new Quorvessa();
    q->client = *client;
    publisher = new Publisher(q->client);
  }

  static void TearDownTestSuite() {
    // The manager goes first, so that its state directory is no longer in use when it is deleted
    // below.
    delete manager;
    delete publisher;
    delete q;
    std::error_code ec;
    // With an error code this overload does not throw for a file system error, so a leftover
    // directory does not fail the suite.
    std::filesystem::remove_all(dir, ec);
  }

  void TearDown() override {
    ASSERT_OK(publisher->RemoveConfigMessageConfigs());
    ASSERT_OK(publisher->RemoveConfigMessageSecrets());
    ASSERT_OK(publisher->RemoveConfigMessageServices());
    // RemoveConfigMessageConfigs finds chunks only through the chunk-ID lists. This sweep by
    // prefix catches configs that no list names, such as those left by a test that failed midway.
    ASSERT_OK(q->client->removeConfigs(std::string(kConfigMessageConfigPrefix), {}));
  }

  // The provider's objects as the cluster holds them now.
  struct Objects {
    std::map<std::string, std::string> chunks;  // element-name -> config ID
    std::vector<std::string> listed;            // the chunk-ID list, in order
    bool hasList = false;
    std::vector<std::string> secrets;  // IDs, sorted
    std::optional<v1::Service> service;
    std::vector<std::string> references;  // of the service, in order
  };
  // Sorts a provider's configs into chunks and the chunk-ID list by their configuration-element
  // label, then adds the secrets and the service's references. It also checks along the way that
  // the configs belong to this provider and that there is at most one list.
  static Objects Read(const std::string& p) {
    Objects o;
    auto configs = q->ListConfigs(std::string(kConfigMessageConfigPrefix) + p, {});
    EXPECT_OK(configs);
    for (const auto& c : *configs) {
      const auto& labels = c.spec().annotations().labels();
      // Checked for each config, so a listing for "consul" that also returned a config of
      // "consul_catalog" would fail here.
      EXPECT_EQ(labels.at("provider"), p);
      if (labels.at("configuration-element") == "global-config") {
        EXPECT_FALSE(o.hasList) << "two chunk-ID lists";
        o.hasList = true;
        reflect::List<std::string> ids;
        EXPECT_TRUE(reflect::UnmarshalJSON(c.spec().data(), ids));
        o.listed.assign(ids.begin(), ids.end());
      } else {
        o.chunks[labels.at("element-name")] = c.meta().id();
      }
    }
    // Secret names are matched by prefix alone: "consul" would also find "consul_catalog".
    auto secrets = q->ListSecrets(std::string(kConfigMessageSecretPrefix) + p, {{"provider", p}});
    EXPECT_OK(secrets);
    for (const auto& s : *secrets) {
      EXPECT_EQ(s.spec().annotations().labels().at("element-name"), "tls");
      o.secrets.push_back(s.meta().id());
    }
    // Secrets have no order to rely on, so they are sorted to make two reads comparable. The list
    // and the references keep their order, which the tests check.
    std::sort(o.secrets.begin(), o.secrets.end());
    auto svc = q->GetService(std::string(kConfigMessageServicePrefix) + p);
    EXPECT_OK(svc);
    o.service = *svc;
    if (o.service) {
      for (const auto& r : o.service->spec().task().resources()) {
        o.references.push_back(r.id());
      }
    }
    return o;
  }

  static std::string Publish(const korvane::types::ConfigMessage& msg) {
    auto id = publisher->UpdateDynamicConfiguration(msg);
    EXPECT_OK(id);
    return id.value_or("");
  }

  // Builds the element name independently of the publisher, so a change to the naming scheme there
  // shows up as a failure. Such a change would also keep stored chunks from being found for reuse.
  static std::string ChunkName(const std::string& type, char shard, int n) {
    std::string key = type + "-shard-" + shard + "-chunk-" + std::to_string(n);
    return hashSha256(key) + "-" + key;
  }

  static inline std::string dir;
  static inline TestNode* manager = nullptr;
  static inline Quorvessa* q = nullptr;
  static inline Publisher* publisher = nullptr;
};

// The map is ordered by element name, so its config IDs are sorted here before being compared with
// a sorted chunk-ID list.
std::vector<std::string> Values(const std::map<std::string, std::string>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) {
    out.push_back(v);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(Publishing, ChunksAreReusedReplacedAndRemoved) {
  // An empty provider name returns an empty ID with success and must not leave a service behind.
  auto id = publisher->UpdateDynamicConfiguration(TestMessage("", {"a"}, {}, 1));
  ASSERT_OK(id);
  EXPECT_EQ(*id, "");
  auto services = q->ListServicesByPrefix(std::string(kConfigMessageServicePrefix));
  ASSERT_OK(services);
  EXPECT_TRUE(services->empty());

  // 100 backends of shard a and one of shard 3: one chunk each.
  auto names = NamesInShard("web", 'a', 101);
  auto other = NamesInShard("api", '3', 1);
  std::vector<std::string> hundred(names.begin(), names.begin() + 100);
  hundred.push_back(other[0]);
  auto first = Publish(TestMessage("file", hundred, {"front"}, 2));
  Objects o = Read("file");
  // An element's shard is the first character of its name's hash, so the test works out where
  // "front" lands instead of fixing it.
  auto frontShard = hashSha256("front")[0];
  // Shard a chunk 0 with 100 backends, shard 3 chunk 0 with one, and the single frontend chunk.
  EXPECT_EQ(o.chunks.size(), 3u);
  EXPECT_TRUE(o.chunks.contains(ChunkName("backend", 'a', 0)));
  EXPECT_TRUE(o.chunks.contains(ChunkName("backend", '3', 0)));
  EXPECT_TRUE(o.chunks.contains(ChunkName("frontend", frontShard, 0)));
  EXPECT_EQ(o.secrets.size(), 2u);
  ASSERT_TRUE(o.service);
  EXPECT_EQ(o.service->meta().id(), first);
  const auto& labels = o.service->spec().annotations().labels();
  EXPECT_EQ(labels.at("number-of-parts"), "1");
  EXPECT_EQ(labels.at("service-name"), "file provider");
  EXPECT_EQ(o.service->spec().task().runtime().kind(), "quorvessa-config-message-task");
  EXPECT_TRUE(o.service->spec().has_global());
  EXPECT_EQ(o.service->spec().task().restart().condition(), v1::RestartPolicy::ANY);
  // Configs in the order stored, as the list holds them; then the secrets.
  ASSERT_EQ(o.references.size(), 5u);
  EXPECT_EQ(std::vector(o.references.begin(), o.references.begin() + 3), o.listed);
  std::vector<std::string> refSecrets(o.references.begin() + 3, o.references.end());
  std::sort(refSecrets.begin(), refSecrets.end());
  EXPECT_EQ(refSecrets, o.secrets);

  // The same again: every config kept, a new service with a new creation time.
  auto second = Publish(TestMessage("file", hundred, {"front"}, 2));
  Objects again = Read("file");
  EXPECT_EQ(again.chunks, o.chunks);
  EXPECT_EQ(again.listed, o.listed);
  EXPECT_NE(second, first);
  // The content is the same, so only the creation time tells the two services' labels apart.
  EXPECT_NE(again.service->spec().annotations().labels().at("created-at"), labels.at("created-at"));

  // A 101st backend in shard a: chunk 1; the chunks of other shards stay.
  auto grown = hundred;
  grown.push_back(names[100]);
  Publish(TestMessage("file", grown, {"front"}, 2));
  Objects more = Read("file");
  // The three chunks from before and the new backend chunk 1 of shard a. Only the chunks of other
  // shards are compared by ID below, since shard a is the one that changed.
  EXPECT_EQ(more.chunks.size(), 4u);
  EXPECT_TRUE(more.chunks.contains(ChunkName("backend", 'a', 1)));
  for (const auto& name : {ChunkName("backend", '3', 0), ChunkName("frontend", frontShard, 0)}) {
    EXPECT_EQ(more.chunks.at(name), o.chunks.at(name)) << name;
  }

  // One changed backend replaces its chunk's config alone.
  auto changed = TestMessage("file", grown, {"front"}, 2);
  // The backend keeps its name, and so its shard and element name. Only the content hash differs,
  // which is what makes the publisher replace this config.
  changed.Configuration->Backends[other[0]] = core::testing::TestBackend("http://127.0.0.1:9999");
  Publish(changed);
  Objects after = Read("file");
  EXPECT_NE(after.chunks.at(ChunkName("backend", '3', 0)),
            more.chunks.at(ChunkName("backend", '3', 0)));
  for (const auto& name : {ChunkName("backend", 'a', 0), ChunkName("backend", 'a', 1),
                           ChunkName("frontend", frontShard, 0)}) {
    EXPECT_EQ(after.chunks.at(name), more.chunks.at(name)) << name;
  }

  // The last backend of shard 3 goes, and the TLS configurations with it.
  grown.erase(std::find(grown.begin(), grown.end(), other[0]));
  Publish(TestMessage("file", grown, {"front"}, 0));
  Objects shrunk = Read("file");
  EXPECT_FALSE(shrunk.chunks.contains(ChunkName("backend", '3', 0)));
  EXPECT_EQ(shrunk.chunks.size(), 3u);
  // Compared as sorted sets of IDs: a chunk missing from the list, or a listed ID without a chunk,
  // would fail.
  EXPECT_EQ(Values(shrunk.chunks), [&] {
    auto l = shrunk.listed;
    std::sort(l.begin(), l.end());
    return l;
  }());
  EXPECT_TRUE(shrunk.secrets.empty());
  // Without secrets the references are exactly the listed configs, in the same order.
  EXPECT_EQ(shrunk.references, shrunk.listed);

  // An empty message leaves the service alone, without references.
  Publish(TestMessage("file", {}, {}, 0));
  // The message goes straight to the publisher and not through a gate, so the clearing path runs
  // whichever kind of empty its collections are.
  Objects empty = Read("file");
  EXPECT_TRUE(empty.chunks.empty());
  EXPECT_FALSE(empty.hasList);
  EXPECT_TRUE(empty.secrets.empty());
  ASSERT_TRUE(empty.service);
  EXPECT_TRUE(empty.references.empty());
}

TEST_F(Publishing, TLSOnlyAndNeighbouringProviders) {
  // TLS configurations alone produce secrets but no configs, so no chunk-ID list is stored and the
  // service references the two secrets only.
  Publish(TestMessage("consul", {}, {}, 2));
  Objects tls = Read("consul");
  EXPECT_TRUE(tls.chunks.empty());
  EXPECT_FALSE(tls.hasList);
  EXPECT_EQ(tls.secrets.size(), 2u);
  EXPECT_EQ(tls.references.size(), 2u);

  // "consul" and "consul_catalog" never touch each other's objects.
  Publish(TestMessage("consul_catalog", {"b"}, {"f"}, 1));
  Objects catalog = Read("consul_catalog");
  // The first message replaces the provider's TLS-only content with a backend, and the second
  // clears it. Both the ordinary path and the removal path of the publisher thus run beside the
  // neighbour.
  for (const auto& msg : {TestMessage("consul", {"a"}, {}, 0), TestMessage("consul", {}, {}, 0)}) {
    Publish(msg);
    Objects now = Read("consul_catalog");
    EXPECT_EQ(now.chunks, catalog.chunks);
    EXPECT_EQ(now.secrets, catalog.secrets);
    // The service ID changes with every publication of its own provider, so an unchanged ID shows
    // that publishing "consul" did not replace the neighbour's service.
    EXPECT_EQ(now.service->meta().id(), catalog.service->meta().id());
  }
  Objects consul = Read("consul");
  EXPECT_TRUE(consul.secrets.empty());
  // The opposite direction: clearing the longer name must leave the shorter one's service in
  // place.
  Publish(TestMessage("consul_catalog", {}, {}, 0));
  EXPECT_TRUE(Read("consul").service);
}

TEST_F(Publishing, RemovalOfEveryProvider) {
  // Lines from earlier tests and their cleanup would upset the exact counts below.
  LogLines::Get().Clear();
  ASSERT_OK(publisher->RemoveConfigMessageConfigs());
  // With nothing stored, both messages come from one call: the first while the lists are gathered,
  // the second when the gathered IDs turn out to be empty.
  EXPECT_EQ(LogLines::Get().With("No chunk IDs found.").size(), 1u);
  EXPECT_EQ(LogLines::Get().With("No configuration to remove").size(), 1u);

  // Two providers with both configs and secrets, so the removals have to work across providers and
  // not just for one name.
  Publish(TestMessage("docker", {"a", "b"}, {"c"}, 1));
  Publish(TestMessage("file", {"d"}, {}, 1));
  ASSERT_OK(publisher->RemoveConfigMessageConfigs());
  ASSERT_OK(publisher->RemoveConfigMessageSecrets());
  ASSERT_OK(publisher->RemoveConfigMessageServices());
  for (const char* p : {"docker", "file"}) {
    Objects o = Read(p);
    EXPECT_TRUE(o.chunks.empty()) << p;
    EXPECT_FALSE(o.hasList) << p;
    EXPECT_TRUE(o.secrets.empty()) << p;
    EXPECT_FALSE(o.service) << p;
  }
}

}  // namespace
}  // namespace quorvessa::distribution
