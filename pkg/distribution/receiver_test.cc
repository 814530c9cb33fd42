// The cluster provider on its own: parts put on its channel, messages read from the
// configuration channel, and the replay of a new Provide.
#include "pkg/distribution/receiver.h"

#include <gtest/gtest.h>

#include <thread>

#include "korvane/safe/pool.h"
#include "pkg/api/core/testing.h"

namespace quorvessa::distribution {
namespace {

using namespace std::chrono_literals;
using core::testing::LogLines;
using core::testing::TestMessage;
using korvane::types::ConfigMessage;

std::shared_ptr<const ChunkedElementsPart> Part(const ConfigMessage& msg, int64_t createdAt,
                                                int64_t nbParts) {
  auto p = std::make_shared<ChunkedElementsPart>();
  p->Chunks = *ConfigChunker{100, 1}.Chunk(msg);
  p->CreatedAt = createdAt;
  p->NbParts = nbParts;
  return p;
}

std::shared_ptr<const ChunkedElementsPart> Raw(std::vector<ChunkedElement> chunks,
                                               int64_t createdAt, int64_t nbParts = 1) {
  return std::make_shared<ChunkedElementsPart>(
      ChunkedElementsPart{std::move(chunks), createdAt, nbParts});
}

class ClusterProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    LogLines::Get().Clear();
    pool = korvane::safe::NewPool(base::Background());
    ASSERT_TRUE(provider.Provide(out, *pool));
  }
  void TearDown() override { pool->Cleanup(); }

  // The next message, failing the test after 10 s.
  ConfigMessage Next() {
    bool timedOut = false;
    auto m = out.RecvFor(10s, &timedOut);
    EXPECT_TRUE(m.has_value()) << "no message in time";
    return m.value_or(ConfigMessage{});
  }
  // Nothing comes while the provider takes one more part (capacity 0: the loop took it).
  void ExpectNothingAfter(std::shared_ptr<const ChunkedElementsPart> p) {
    parts.Send(std::move(p));
    EXPECT_FALSE(out.TryRecv().has_value());
  }

  PartChan parts;
  Provider provider{parts};
  base::Chan<ConfigMessage> out{100};
  std::unique_ptr<korvane::safe::Pool> pool;
};

TEST_F(ClusterProvider, GroupsPartsByCreationTime) {
  auto a = TestMessage("file", {"a1", "a2"}, {"fa"}, 1);
  auto b = TestMessage("file", {"b1"}, {}, 1);

  // One of two parts waits; a part of another time neither joins it nor completes.
  parts.Send(Part(a, 10, 2));
  ExpectNothingAfter(Part(b, 11, 2));
  parts.Send(Part(b, 10, 2));
  ConfigMessage both = Next();
  auto want = TestMessage("file", {"a1", "a2", "b1"}, {"fa"}, 0);
  // First-arrived first: a's TLS configuration, then b's.
  want.Configuration->TLS = a.Configuration->TLS;
  want.Configuration->TLS.push_back(b.Configuration->TLS.front());
  EXPECT_EQ(both, want);

  // NbParts 1 is released at once; the part of time 11 still waits for its second.
  parts.Send(Part(a, 12, 1));
  EXPECT_EQ(Next(), a);
  parts.Send(Part(a, 11, 2));
  EXPECT_EQ(Next().Configuration->Backends.size(), 3u);
}

TEST_F(ClusterProvider, BadPartKeepsGoing) {
  auto consul = TestMessage("consul", {"web"}, {}, 0);
  auto catalog = TestMessage("consul_catalog", {"api"}, {}, 0);
  auto mixed = Part(consul, 1, 1)->Chunks;
  mixed.push_back(Part(catalog, 1, 1)->Chunks.front());
  ExpectNothingAfter(Raw(mixed, 1));
  ExpectNothingAfter(Raw({{0, "backend", "consul", "a", {}}}, 2));
  parts.Send(Part(consul, 3, 1));
  EXPECT_EQ(Next(), consul);
  // The loop logged both before it took the good part.
  auto logged = LogLines::Get().With(
      "Unable to unchunk a part of the configuration, the configuration will not be refreshed: ");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].message.find("an element has the provider name \"consul_catalog\" instead "
                                   "of \"consul\""),
            std::string::npos);

  // An element with a provider name alone: that provider's empty configuration.
  parts.Send(Raw({{1, "", "docker", "", {}}}, 4));
  ConfigMessage empty = Next();
  EXPECT_EQ(empty.ProviderName, "docker");
  EXPECT_FALSE(empty.Configuration->Backends.IsNil());
  EXPECT_FALSE(empty.Configuration->Frontends.IsNil());
  EXPECT_TRUE(empty.Configuration->Backends.empty());
}

TEST_F(ClusterProvider, NewProvideReplaysSavedCopiesFirst) {
  auto file = TestMessage("file", {"f"}, {}, 0);
  auto docker = TestMessage("docker", {"d"}, {"d"}, 1);
  parts.Send(Part(file, 1, 1));
  ConfigMessage got = Next();
  parts.Send(Part(docker, 2, 1));
  (void)Next();
  // What the engine receives is its own: changing it leaves the saved copy alone.
  got.Configuration->Backends.clear();
  // A group left incomplete is dropped by the next Provide.
  parts.Send(Part(file, 3, 2));

  // The server's pool stops; a part waits on the channel while the next server starts.
  pool->Stop();
  auto late = TestMessage("file", {"late"}, {}, 0);
  std::thread sender([&] { parts.Send(Part(late, 4, 1)); });
  auto pool2 = korvane::safe::NewPool(base::Background());
  base::Chan<ConfigMessage> out2{100};
  ASSERT_TRUE(provider.Provide(out2, *pool2));
  std::vector<ConfigMessage> seen;
  for (int i = 0; i < 3; i++) {
    auto m = out2.RecvFor(10s);
    ASSERT_TRUE(m.has_value());
    seen.push_back(std::move(*m));
  }
  sender.join();
  std::sort(seen.begin(), seen.begin() + 2,
            [](const auto& x, const auto& y) { return x.ProviderName < y.ProviderName; });
  EXPECT_EQ(seen[0], docker);
  EXPECT_EQ(seen[1], file);
  EXPECT_EQ(seen[2], late);
  EXPECT_EQ(LogLines::Get().With("Restore configuration for provider ").size(), 2u);
  pool2->Cleanup();
}

TEST_F(ClusterProvider, ProvideWaitsForTheEarlierLoop) {
  // The first loop still runs: a second Provide returns only once its pool has stopped.
  std::atomic<bool> provided = false;
  auto pool2 = korvane::safe::NewPool(base::Background());
  base::Chan<ConfigMessage> out2{100};
  std::thread second([&] {
    (void)provider.Provide(out2, *pool2);
    provided = true;
  });
  // The first loop still takes parts.
  auto file = TestMessage("file", {"f"}, {}, 0);
  parts.Send(Part(file, 1, 1));
  EXPECT_EQ(Next(), file);
  EXPECT_FALSE(provided);
  pool->Stop();
  second.join();
  EXPECT_EQ(out2.RecvFor(10s), std::optional<ConfigMessage>(file));
  pool2->Cleanup();
}

}  // namespace
}  // namespace quorvessa::distribution
