// The provider loop against a real etcd (API version 3): roots, the server filter, a store that
// comes up late, a watch that the store ends, and the single watch routine.
#include "korvane/provider/kv/provider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "korvane/provider/kv/provider_testing.h"
#include "platform/base/strings.h"
#include "platform/clients/etcdv3/etcdv3.h"
#include "platform/testing/testing.h"
#include "test/etcd/etcd.h"
#include "test/tlsfixture/log_capture.h"

namespace korvane::provider::kv {
namespace {

using namespace std::chrono_literals;
using test::tlsfixture::LogCapture;
using testing::Running;
using testing::WatchableStore;
using Keys = std::vector<std::pair<std::string, std::string>>;

// Runs at start-up, before any test, since CreateStore asks for the back-end by the name "etcdv3".
const bool registered = [] {
  clients::etcdv3::Register();
  return true;
}();

std::string Endpoint(const test::etcd::Cluster& c) {
  return base::strings::Join(c.Endpoints(), ",");
}

// A provider of `prefix` on the shared member, with the tree replaced by `keys`.
Provider EtcdProvider(const std::string& prefix, const Keys& keys) {
  auto member = test::etcd::SharedMember();
  EXPECT_TRUE(member) << member.error().Message();
  Provider p;
  p.Prefix = prefix;
  p.Endpoint = Endpoint(**member);
  p.SetStoreType("etcdv3");
  auto store = p.CreateStore();
  EXPECT_TRUE(store) << store.error().Message();
  p.SetKVClient(*store);
  // The member is shared and keeps its keys between tests. These are the roots that tests here
  // write to; "korvane" and "/korvane" are separate trees. A test with a new root has to add it
  // here, or its keys stay for later tests.
  for (const char* top : {"korvane", "/korvane", "/other", "/backends", "/frontends"}) {
    EXPECT_TRUE((*store)->DeleteTree(top));
  }
  for (const auto& [k, v] : keys) {
    EXPECT_TRUE((*store)->Put(k, v)) << k;
  }
  return p;
}

// Flattens a configuration to names for one comparison, frontends first. A backend without servers
// adds nothing, so its presence needs a separate check.
std::vector<std::string> Names(const types::Configuration& c) {
  std::vector<std::string> names;
  for (const auto& [name, _] : c.Frontends) {
    names.push_back("frontend " + name);
  }
  for (const auto& [name, backend] : c.Backends) {
    for (const auto& [server, _] : backend->Servers) {
      names.push_back("server " + name + "/" + server);
    }
  }
  return names;
}

// Each case must give the same names from a different root. "/korvane/" loses its last slash. The
// frontend "ignored" sits under the prefix while the alias points elsewhere, so seeing it would
// mean the alias was not followed. An empty alias makes the root empty, and keys are read from
// "/backends/" and "/frontends/".
TEST(KvProvider, RootsResolveFromThePrefixAndTheAlias) {
  struct Case {
    std::string name;
    std::string prefix;
    Keys keys;
  };
  const Case cases[] = {
      {"prefix korvane",
       "korvane",
       {{"korvane/backends/b1/servers/s1/url", "http://a"},
        {"korvane/frontends/f1/backend", "b1"}}},
      {"prefix /korvane/ gives the root /korvane",
       "/korvane/",
       {{"/korvane/backends/b1/servers/s1/url", "http://a"},
        {"/korvane/frontends/f1/backend", "b1"}}},
      {"an alias with a trailing slash",
       "korvane",
       {{"korvane/alias", "/other/"},
        {"korvane/frontends/ignored/backend", "b1"},
        {"/other/backends/b1/servers/s1/url", "http://a"},
        {"/other/frontends/f1/backend", "b1"}}},
      {"an empty alias reads the top of the store",
       "korvane",
       {{"korvane/alias", ""},
        {"/backends/b1/servers/s1/url", "http://a"},
        {"/frontends/f1/backend", "b1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Provider p = EtcdProvider(c.prefix, c.keys);
    auto configuration = p.buildConfiguration();
    ASSERT_TRUE(configuration) << configuration.error().Message();
    EXPECT_EQ(Names(*configuration), (std::vector<std::string>{"frontend f1", "server b1/s1"}));
  }
}

TEST(KvProvider, TheWatchFollowsThePrefixNotTheAlias) {
  Provider p = EtcdProvider("korvane", {{"korvane/alias", "/other"},
                                        {"/other/backends/b1/servers/s1/url", "http://a"},
                                        {"/other/frontends/f1/backend", "b1"}});
  p.Watch = true;
  // The wrapper goes in before Running starts, because the watch routine works on a copy of the
  // provider that keeps the client it had then.
  auto store = std::make_shared<WatchableStore>(p.kvClient);
  p.SetKVClient(store);
  Running<Provider> running(p);
  auto first = running.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ProviderName, "etcdv3");
  EXPECT_EQ(Names(*first->Configuration),
            (std::vector<std::string>{"frontend f1", "server b1/s1"}));
  ASSERT_TRUE(running.Provided());
  // A change under the prefix rebuilds from the alias.
  ASSERT_TRUE(store->Put("/other/frontends/f2/backend", "b1", {}));
  // This write under the prefix causes the delivery; f2 is written before it, so the rebuild it
  // triggers finds f2 under the alias.
  ASSERT_TRUE(store->Put("korvane/touch", "1", {}));
  bool sawF2 = false;
  // Messages built before the writes can still be on their way, without f2, so up to five are
  // read.
  for (int i = 0; i < 5 && !sawF2; i++) {
    auto next = running.Next();
    ASSERT_TRUE(next);
    sawF2 = next->Configuration->Frontends.contains("f2");
  }
  EXPECT_TRUE(sawF2);
  // The store was asked to watch the prefix alone, although the data lives under /other.
  EXPECT_EQ(store->Directories(), std::vector<std::string>{"korvane"});
}

// The tags "eu, ssd" pass tag==eu, and fail tag!=ssd because ssd is among them. s2 has a weight
// but no url, so both cases drop it and log the missing key.
TEST(KvProvider, ConstraintsFilterServers) {
  struct Case {
    std::string constraint;
    bool kept;
    std::string log;
  };
  const Case cases[] = {
      {"tag==eu", true, ""},
      {"tag!=ssd", false, "debug: Constraint tag!=ssd not matching with following tags: eu, ssd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.constraint);
    Provider p = EtcdProvider("korvane", {{"korvane/backends/b1/servers/s1/url", "http://a"},
                                          {"korvane/backends/b1/servers/s1/tags", "eu, ssd"},
                                          {"korvane/backends/b1/servers/s2/weight", "2"},
                                          {"korvane/frontends/f1/backend", "b1"}});
    auto constraint = types::NewConstraint(c.constraint);
    ASSERT_TRUE(constraint);
    // Set directly, since Init, which appends the constraints for the variants, is not called
    // here.
    p.Constraints.push_back(*constraint);
    auto& log = LogCapture::Start();
    auto configuration = p.buildConfiguration();
    ASSERT_TRUE(configuration) << configuration.error().Message();
    // The backend stays, with or without servers.
    ASSERT_EQ(configuration->Backends.count("b1"), 1u);
    EXPECT_EQ(configuration->Backends.at("b1")->Servers.contains("s1"), c.kept);
    EXPECT_FALSE(configuration->Backends.at("b1")->Servers.contains("s2"));
    EXPECT_TRUE(
        log.Has("error: Failed to retrieve value for key "
                "korvane/backends/b1/servers/s2/url: Key not found in store"));
    if (!c.log.empty()) {
      EXPECT_TRUE(log.Has(c.log)) << base::strings::Join(log.Lines(), "\n");
    }
  }
}

// Uses a cluster of its own, because killing the shared member would disturb the other tests. The
// member is down before the client is made, and CreateStore still has to succeed: the failure
// shows up later, in Provide's connection test.
TEST(KvProvider, ProvideReturnsAfterTheFirstSendOfAStoreThatCameUpLate) {
  auto cluster = test::etcd::Cluster::Start();
  ASSERT_TRUE(cluster) << cluster.error().Message();
  (*cluster)->Kill(0);
  Provider p;
  p.Prefix = "korvane";
  p.Endpoint = Endpoint(**cluster);
  p.SetStoreType("etcdv3");
  auto store = p.CreateStore();
  ASSERT_TRUE(store) << store.error().Message();
  p.SetKVClient(*store);

  auto& log = LogCapture::Start();
  Running<Provider> running(p);
  // Waits for a logged retry first, so that the next check shows Provide still retrying and not
  // merely slow to start. 60 s leaves room for the 30 s connection time-out set in CreateStore.
  ASSERT_TRUE(::test::Eventually([&] { return log.Has("KV connection error: "); }, 60s));
  EXPECT_FALSE(running.ProvidedYet());
  ASSERT_OK((*cluster)->Restart(0));
  auto first = running.Next(60s);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Configuration->Frontends.empty());
  EXPECT_TRUE(running.Provided());
}

TEST(KvProvider, AWatchTheStoreEndsIsOpenedAgainAndSendsAgain) {
  Provider p = EtcdProvider("korvane", {{"korvane/backends/b1/servers/s1/url", "http://a"},
                                        {"korvane/frontends/f1/backend", "b1"}});
  p.Watch = true;
  auto store = std::make_shared<WatchableStore>(p.kvClient);
  p.SetKVClient(store);
  auto& log = LogCapture::Start();
  Running<Provider> running(p);
  ASSERT_TRUE(running.Next());  // the first send
  ASSERT_TRUE(running.Provided());
  ASSERT_TRUE(running.Next());  // the watch's delivery at once
  // Both earlier messages have been taken and no key changes, so the next message has to come from
  // a reopened watch.
  store->EndWatches();
  auto again = running.Next();
  ASSERT_TRUE(again);
  EXPECT_EQ(Names(*again->Configuration),
            (std::vector<std::string>{"frontend f1", "server b1/s1"}));
  EXPECT_TRUE(log.Has("error: KV connection error: watchtree channel closed, retrying in "));
  // One opening at the start and one after the watch ended.
  EXPECT_EQ(store->watchTrees.load(), 2);
}

TEST(KvProvider, FailedFirstBuildsShareOneWatchRoutine) {
  Provider p = EtcdProvider("korvane", {{"korvane/backends/b1/servers/s1/url", "http://a"}});
  p.Watch = true;
  const auto file = std::filesystem::temp_directory_path() / "kv_provider_test_broken.tmpl";
  // The temporary stream closes at the end of the statement, so the text is in the file before
  // Provide renders it in place of the stored template.
  std::ofstream(file) << "{{ broken";
  p.Filename = file.string();
  auto store = std::make_shared<WatchableStore>(p.kvClient);
  p.SetKVClient(store);
  auto& log = LogCapture::Start();
  Running<Provider> running(p);
  // Two failed attempts at least, then a template that renders.
  ASSERT_TRUE(::test::Eventually(
      [&] {
        size_t failures = 0;
        for (const auto& line : log.Lines()) {
          failures += line.starts_with("error: KV connection error: ") ? 1 : 0;
        }
        return failures >= 2;
      },
      30s));
  // The file is read again by later attempts, so the next one renders these two empty tables and
  // succeeds.
  std::ofstream(file, std::ios::trunc) << "[backends]\n[frontends]\n";
  ASSERT_TRUE(running.Next(30s));
  ASSERT_TRUE(running.Provided());
  // Several attempts ran, but watchStarted let just the first start the routine, so one watch is
  // open.
  EXPECT_EQ(store->Watchers(), 1u);
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace korvane::provider::kv
