// The whole road without a cluster: messages offered to the gate, published over a cluster
// client that keeps what it is given in memory, delivered as the layer would (the config-message
// service's references resolved on the node), read into parts and rebuilt by the receiver.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "korvane/safe/pool.h"
#include "pkg/api/core/fake_client.h"
#include "pkg/api/core/testing.h"
#include "pkg/distribution/distribution.h"
#include "platform/testing/testing.h"

namespace quorvessa::distribution {
namespace {

using namespace std::chrono_literals;
using core::Labels;
using core::testing::NamesInShard;
using core::testing::TestMessage;
using korvane::types::ConfigMessage;

// The writes the publisher makes, kept in the fake's lists; objects are named after their
// annotation, a dash and a number, as the layer names them after their creation time.
class StoreClient final : public core::testing::FakeClusterClient {
 public:
  base::Result<std::string> createConfig(const std::string& annotation, const Labels& labels,
                                         std::string data) override {
    v1::Config c;
    c.mutable_meta()->set_id(nextID("config"));
    c.mutable_spec()->mutable_annotations()->set_name(annotation + "-" + c.meta().id());
    c.mutable_spec()->mutable_annotations()->mutable_labels()->insert(labels.begin(), labels.end());
    c.mutable_spec()->set_data(std::move(data));
    configs.push_back(c);
    return c.meta().id();
  }
  base::Result<std::optional<v1::Config>> getConfig(const std::string& annotation,
                                                    const Labels& labels) override {
    auto found = listConfigs(annotation, labels);
    if (!found) {
      return found.error();
    }
    if (found->size() > 1) {
      return base::NewError("too many configs");
    }
    return found->empty() ? std::nullopt : std::optional(found->front());
  }
  base::Result<std::string> createOrUpdateConfig(const std::string& annotation,
                                                 const Labels& labels, std::string data) override {
    if (auto st = removeConfig(annotation, labels); !st) {
      return st.error();
    }
    return createConfig(annotation, labels, std::move(data));
  }
  base::Status removeConfig(const std::string& annotation, const Labels& labels) override {
    return removeConfigs(annotation, labels);
  }
  base::Status removeConfigs(const std::string& annotation, const Labels& labels) override {
    auto gone = listConfigs(annotation, labels);
    for (const auto& c : *gone) {
      (void)removeConfigByID(c.meta().id());
    }
    return base::Ok();
  }
  base::Status removeConfigByID(const std::string& id) override {
    std::erase_if(configs, [&](const v1::Config& c) { return c.meta().id() == id; });
    return base::Ok();
  }
  base::Result<std::string> createSecret(const std::string& annotation, const Labels& labels,
                                         std::string data) override {
    v1::Secret s;
    s.mutable_meta()->set_id(nextID("secret"));
    s.mutable_spec()->mutable_annotations()->set_name(annotation + "-" + s.meta().id());
    s.mutable_spec()->mutable_annotations()->mutable_labels()->insert(labels.begin(), labels.end());
    s.mutable_spec()->set_data(std::move(data));
    secrets.push_back(s);
    return s.meta().id();
  }
  base::Status removeSecrets(const std::string& prefix, const Labels& labels) override {
    std::erase_if(secrets, [&](const v1::Secret& s) {
      return s.spec().annotations().name().starts_with(prefix) &&
             core::testing::HasLabels(s.spec().annotations(), labels);
    });
    return base::Ok();
  }
  base::Result<core::ServiceIDAndVersion> getServiceIDAndVersion(const std::string& name) override {
    for (const auto& s : services) {
      if (s.spec().annotations().name() == name) {
        return core::ServiceIDAndVersion{s.meta().id(), 0};
      }
    }
    return core::ServiceIDAndVersion{};
  }
  base::Status removeServiceByID(const std::string& id) override {
    std::erase_if(services, [&](const v1::Service& s) { return s.meta().id() == id; });
    return base::Ok();
  }
  base::Status removeServices(const std::string& prefix) override {
    std::erase_if(services, [&](const v1::Service& s) {
      return s.spec().annotations().name().starts_with(prefix);
    });
    return base::Ok();
  }
  base::Result<std::string> createGlobalService(v1::ServiceSpec spec) override {
    v1::Service s;
    s.mutable_meta()->set_id(nextID("service"));
    *s.mutable_spec() = std::move(spec);
    services.push_back(s);
    return s.meta().id();
  }

  // The task the layer starts on a node for the provider's config-message service, and what
  // it delivers to the node with it.
  std::optional<v1::Task> TaskOf(const std::string& provider,
                                 qvorch::exec::DependencyManager<v1::Config>& nodeConfigs,
                                 qvorch::exec::DependencyManager<v1::Secret>& nodeSecrets) const {
    for (const auto& s : services) {
      if (s.spec().annotations().name() != std::string(kConfigMessageServicePrefix) + provider) {
        continue;
      }
      v1::Task t;
      t.set_service_id(s.meta().id());
      *t.mutable_spec() = s.spec().task();
      *t.mutable_service_annotations() = s.spec().annotations();
      for (const auto& c : configs) {
        nodeConfigs.Add(c);
      }
      for (const auto& x : secrets) {
        nodeSecrets.Add(x);
      }
      return t;
    }
    return std::nullopt;
  }

 private:
  std::string nextID(std::string_view kind) { return std::string(kind) + std::to_string(next_++); }
  int next_ = 1;
};

class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    nodePool = korvane::safe::NewPool(base::Background());
    ASSERT_TRUE(receiver.Provide(router, *nodePool));
  }
  void TearDown() override {
    cancel();
    nodePool->Cleanup();
  }

  // What the layer does after a publication of `provider`: start the service's task on the
  // node, whose controller reads the part and hands it to the receiver.
  void Deliver(const std::string& provider) {
    auto task = client->TaskOf(provider, nodeConfigs, nodeSecrets);
    ASSERT_TRUE(task) << "no config-message service of " << provider;
    auto part = ReadPart(*task, nodeConfigs, nodeSecrets);
    ASSERT_NE(part, nullptr);
    ASSERT_TRUE(HandOver(parts, std::move(part), base::Background()));
  }
  // The next message that reaches the router, failing the test after 10 s.
  ConfigMessage Next() {
    bool timedOut = false;
    auto m = router.RecvFor(10s, &timedOut);
    EXPECT_TRUE(m.has_value()) << "nothing reached the router in time";
    return m.value_or(ConfigMessage{});
  }

  std::shared_ptr<StoreClient> client = std::make_shared<StoreClient>();
  Publisher publisher{client};
  qvorch::exec::DependencyManager<v1::Config> nodeConfigs;
  qvorch::exec::DependencyManager<v1::Secret> nodeSecrets;
  PartChan parts;
  Provider receiver{parts};
  base::Chan<ConfigMessage> router{100};
  std::unique_ptr<korvane::safe::Pool> nodePool;
  std::pair<base::Context, base::CancelFunc> both = base::WithCancel(base::Background());
  base::Context& ctx = both.first;
  base::CancelFunc& cancel = both.second;
};

TEST_F(Road, AMessageReachesTheRouterAsItWasPublished) {
  // Two chunks in one shard, a frontend of a backend's name, and TLS configurations, which
  // travel as secrets.
  auto backends = NamesInShard("b", 'a', 101);
  auto others = NamesInShard("x", '3', 2);
  backends.insert(backends.end(), others.begin(), others.end());
  ConfigMessage sent = TestMessage("file", backends, {backends.front(), "front"}, 2);
  ASSERT_OK(publisher.UpdateDynamicConfiguration(sent));
  EXPECT_EQ(client->secrets.size(), 2u);

  Deliver("file");
  ConfigMessage got = Next();
  EXPECT_EQ(got.ProviderName, "file");
  ASSERT_NE(got.Configuration, nullptr);
  EXPECT_EQ(*got.Configuration, *sent.Configuration);
  EXPECT_NE(got.Configuration, sent.Configuration);
}

TEST_F(Road, AnEmptiedProviderReachesTheRouterEmptyAndIsReplayedSo) {
  ASSERT_OK(publisher.UpdateDynamicConfiguration(TestMessage("docker", {"a"}, {"a"}, 1)));
  Deliver("docker");
  EXPECT_EQ(Next().Configuration->Backends.size(), 1u);

  // Present but empty collections clear the provider: no object is left but its service,
  // which references nothing; the node takes the provider's name from the service's.
  ASSERT_OK(publisher.UpdateDynamicConfiguration(TestMessage("docker", {}, {}, 0)));
  EXPECT_TRUE(client->configs.empty());
  EXPECT_TRUE(client->secrets.empty());
  Deliver("docker");
  ConfigMessage cleared = Next();
  EXPECT_EQ(cleared.ProviderName, "docker");
  ASSERT_NE(cleared.Configuration, nullptr);
  EXPECT_FALSE(cleared.Configuration->Backends.IsNil());
  EXPECT_TRUE(cleared.Configuration->Backends.empty());
  EXPECT_TRUE(cleared.Configuration->TLS.empty());

  // A proxy server that starts anew on the same node gets the empty configuration again,
  // before anything new.
  nodePool->Cleanup();
  nodePool = korvane::safe::NewPool(base::Background());
  base::Chan<ConfigMessage> next{100};
  ASSERT_TRUE(receiver.Provide(next, *nodePool));
  auto replayed = next.TryRecv();
  ASSERT_TRUE(replayed.has_value());
  EXPECT_EQ(replayed->ProviderName, "docker");
  EXPECT_TRUE(replayed->Configuration->Backends.empty());
  EXPECT_FALSE(replayed->Configuration->Backends.IsNil());
  EXPECT_TRUE(receiver.ConfiguredProviders().contains("docker"));
}

TEST_F(Road, ThePartHoldsThePublishedChunksInTheirOrderAcrossARepublication) {
  // Three chunks of shard a, one of shard 3, a frontend chunk and two TLS elements.
  auto backends = NamesInShard("b", 'a', 250);
  auto others = NamesInShard("x", '3', 3);
  backends.insert(backends.end(), others.begin(), others.end());
  ConfigMessage sent = TestMessage("file", backends, {"front"}, 2);
  auto readBack = [&] {
    auto task = client->TaskOf("file", nodeConfigs, nodeSecrets);
    EXPECT_TRUE(task.has_value());
    auto part = task ? ReadPart(*task, nodeConfigs, nodeSecrets) : nullptr;
    EXPECT_NE(part, nullptr);
    return part ? part->Chunks : std::vector<ChunkedElement>{};
  };

  ASSERT_OK(publisher.UpdateDynamicConfiguration(sent));
  // The runner publishes with chunks of at most 100 records and shards of one character.
  const ConfigChunker chunker{100, 1};
  auto want = chunker.Chunk(sent);
  ASSERT_OK(want);
  ASSERT_EQ(want->size(), 7u);
  EXPECT_EQ(readBack(), *want);

  // A change in the middle chunk of shard a: that chunk alone gets a new config, and it keeps
  // its place among the references, ahead of the chunks that were kept.
  const auto before = client->configs;
  std::vector<std::string> shardA(backends.begin(), backends.begin() + 250);
  std::ranges::sort(shardA);
  const std::string changed = shardA[150];
  sent.Configuration->Backends[changed] = core::testing::TestBackend("http://changed");
  ASSERT_OK(publisher.UpdateDynamicConfiguration(sent));
  want = chunker.Chunk(sent);
  ASSERT_OK(want);
  auto got = readBack();
  EXPECT_EQ(got, *want);
  size_t kept = 0;
  for (const auto& c : client->configs) {
    kept += std::ranges::count_if(
        before, [&](const v1::Config& b) { return b.meta().id() == c.meta().id(); });
  }
  // Four of the five chunk configs kept; the chunk-ID list is written anew.
  EXPECT_EQ(kept, 4u);

  Deliver("file");
  EXPECT_EQ(*Next().Configuration, *sent.Configuration);
}

TEST_F(Road, ABadChunkIsRefusedWithItsErrorAndTheRoadGoesOn) {
  const std::string secret = "s3cr3t-payload";
  auto element = [](const std::string& type, const std::string& value) {
    ChunkedElement e{0, type, "file", type == "TLS" ? "" : "a",
                     reflect::Bytes(std::vector<uint8_t>(value.begin(), value.end()))};
    return *MarshalChunkedElement(e);
  };
  struct Case {
    std::string what;
    // Changes what the node is given for the provider's first config or secret.
    std::function<void(v1::Config*, v1::Secret*)> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"config not delivered",
       [&](v1::Config* c, v1::Secret*) { nodeConfigs.Remove(c->meta().id()); },
       "Unable to process backends and frontends from the received configuration: config "},
      {"secret not delivered",
       [&](v1::Config*, v1::Secret* s) { nodeSecrets.Remove(s->meta().id()); },
       "Unable to process TLS certificates from the received configuration: secret "},
      {"element not JSON",
       [&](v1::Config* c, v1::Secret*) {
         c->mutable_spec()->set_data("{\"" + secret);
         nodeConfigs.Add(*c);
       },
       "Unable to unmarshal chunked element: "},
      {"backends not JSON",
       [&](v1::Config* c, v1::Secret*) {
         c->mutable_spec()->set_data(element("backend", "[\"" + secret + "\"]"));
         nodeConfigs.Add(*c);
       },
       "Unable to unchunk a part of the configuration, the configuration will not be refreshed: "
       "unable to unmarshal backends: "},
      {"TLS not JSON",
       [&](v1::Config*, v1::Secret* s) {
         s->mutable_spec()->set_data(element("TLS", "{\"" + secret));
         nodeSecrets.Add(*s);
       },
       "Unable to unchunk a part of the configuration, the configuration will not be refreshed: "
       "unable to unmarshal TLS certificates: "},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    core::testing::LogLines::Get().Clear();
    auto bad = TestMessage("file", {"bad" + std::to_string(round)}, {}, 1);
    ASSERT_OK(publisher.UpdateDynamicConfiguration(bad));
    auto task = client->TaskOf("file", nodeConfigs, nodeSecrets);
    ASSERT_TRUE(task);
    v1::Config config = client->configs.front();
    for (const auto& x : client->configs) {
      if (x.spec().annotations().labels().at("configuration-element") != "global-config") {
        config = x;
      }
    }
    v1::Secret tls = client->secrets.front();
    c.spoil(&config, &tls);
    if (auto part = ReadPart(*task, nodeConfigs, nodeSecrets)) {
      ASSERT_TRUE(HandOver(parts, std::move(part), base::Background()));
    }

    // Nothing of the bad publication reaches the router: the next message is the good one.
    auto good = TestMessage("file", {"good" + std::to_string(round++)}, {}, 1);
    ASSERT_OK(publisher.UpdateDynamicConfiguration(good));
    Deliver("file");
    EXPECT_EQ(Next(), good);
    auto logged = core::testing::LogLines::Get().With(c.error);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, core::testing::Level::kError);
    EXPECT_EQ(logged[0].message.find(secret), std::string::npos) << logged[0].message;
  }
}

TEST_F(Road, TheGateReleasesTheNewestOfABurstAndDropsRepeats) {
  constexpr auto kPeriod = 300ms;
  Gate gate(kPeriod);
  auto runner = korvane::safe::NewPool(ctx);
  // The runner's main loop: what the gate releases is published and delivered.
  auto publishNext = [&] {
    bool timedOut = false;
    auto m = gate.Released().RecvFor(10s, &timedOut);
    ASSERT_TRUE(m.has_value()) << "the gate released nothing in time";
    ASSERT_OK(publisher.UpdateDynamicConfiguration(*m));
    Deliver(m->ProviderName);
  };

  gate.Offer(ctx, *runner, TestMessage("q", {"one"}, {}, 0));
  publishNext();
  EXPECT_TRUE(Next().Configuration->Backends.contains("one"));
  // Within the throttle's pause after a release the newest pending message replaces the older.
  gate.Offer(ctx, *runner, TestMessage("q", {"two"}, {}, 0));
  gate.Offer(ctx, *runner, TestMessage("q", {"three"}, {}, 0));
  publishNext();
  EXPECT_TRUE(Next().Configuration->Backends.contains("three"));

  // A repeat of the last release, and a message without any collection, go no further.
  gate.Offer(ctx, *runner, TestMessage("q", {"three"}, {}, 0));
  gate.Offer(ctx, *runner, ConfigMessage{"q", std::make_shared<korvane::types::Configuration>()});
  std::this_thread::sleep_for(2 * kPeriod);
  EXPECT_FALSE(gate.Released().TryRecv().has_value());

  cancel();
  runner->Stop();
  gate.Stop();
}

}  // namespace
}  // namespace quorvessa::distribution
