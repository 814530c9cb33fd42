/*
 * Runs the shared key-value conformance suite against the ZooKeeper store, then tests what is
 * particular to this back-end: credentials, key spelling, time-to-live and the refusal of TLS. The
 * server starts at the first call that asks for it, and a failed start is kept as text, which has
 * to be checked before the server pointer is used. The credentials and spelling tests share that
 * server, so each keeps to a key prefix of its own.
 */
#include "platform/clients/zookeeper/zookeeper.h"

#include <gtest/gtest.h>

#include "platform/base/strings.h"
#include "platform/clients/kv/conformance/conformance.h"
#include "test/zookeeper/zookeeper.h"

namespace clients::zookeeper {
namespace {

using namespace std::chrono_literals;

// One server serves every case of the process; it is stopped when the process exits.
struct Ensemble {
  Ensemble() {
    auto s = test::zookeeper::Server::Start();
    if (!s) {
      error = s.error().Message();
      // The pointer stays null from here on; only the error text tells callers so.
      return;
    }
    server = std::move(*s);
  }
  std::unique_ptr<test::zookeeper::Server> server;
  std::string error;
};

Ensemble& TheServer() {
  static Ensemble e;
  return e;
}

class ZooKeeperHarness : public kv::conformance::Harness {
 public:
  base::Result<kv::StorePtr> Open() override {
    if (!TheServer().error.empty()) {
      return base::NewError(TheServer().error);
    }
    return New({TheServer().server->Endpoint()}, kv::Config{.ConnectionTimeout = 4s});
  }
};

// The constant exists for its initializer, which registers the suite during static initialization;
// the server waits until a harness is opened.
const bool registered = kv::conformance::Register(
    "ZooKeeperConformance", [] { return std::make_unique<ZooKeeperHarness>(); });

TEST(ZooKeeper, CredentialsGuardTheNodesTheyCreate) {
  ASSERT_EQ(TheServer().error, "");
  const std::string endpoint = TheServer().server->Endpoint();
  auto owner = New({endpoint}, kv::Config{.Username = "kv", .Password = "secret"});
  auto stranger = New({endpoint}, {});
  ASSERT_TRUE(owner && stranger);
  ASSERT_TRUE((*owner)->Put("guarded/k", "v"));
  auto mine = (*owner)->Get("/guarded/k");
  ASSERT_TRUE(mine) << mine.error().Message();
  EXPECT_EQ(mine->Value, "v");
  auto theirs = (*stranger)->Get("guarded/k");
  ASSERT_FALSE(theirs);
  // The node exists, so a refusal must not look like an absent key.
  EXPECT_FALSE(theirs.error().Is(&kv::kKeyNotFound));
  EXPECT_TRUE(base::strings::Contains(theirs.error().Message(), "not authenticated"))
      << theirs.error().Message();
}

TEST(ZooKeeper, KeysArePathsInTheCallersSpelling) {
  ASSERT_EQ(TheServer().error, "");
  auto s = New({TheServer().server->Endpoint()}, {});
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Put("/spelling/f1/backend", "b1"));
  auto slash = (*s)->List("/spelling/");
  auto bare = (*s)->List("spelling");
  ASSERT_TRUE(slash && bare);
  // Listed keys follow the prefix as the caller spelled it, not as Put did: without the leading
  // slash, the same node comes back without one.
  EXPECT_EQ(slash->at(0).Key, "/spelling/f1/backend");
  EXPECT_EQ(bare->at(0).Key, "spelling/f1/backend");
  auto parent = (*s)->Delete("spelling/f1");
  EXPECT_FALSE(parent) << "a node with children is not removed";
}

TEST(ZooKeeper, ATimeToLiveNeedsAServerThatAcceptsIt) {
  auto plain = test::zookeeper::Server::Start(test::zookeeper::Options{.ExtendedTypes = false});
  ASSERT_TRUE(plain) << plain.error().Message();
  auto s = New({(*plain)->Endpoint()}, {});
  ASSERT_TRUE(s);
  auto st = (*s)->Put("short", "v", kv::WriteOptions{.TTL = 2s});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::strings::Contains(st.error().Message(), "zookeeper.extendedTypesEnabled"))
      << st.error().Message();
  // A plain node is still accepted, so the refusal concerns the time-to-live alone.
  EXPECT_TRUE((*s)->Put("long", "v"));
}

TEST(ZooKeeper, RefusesTLS) {
  // No server is started here: the configuration alone must be enough for the refusal.
  auto s = New({"127.0.0.1:2181"}, kv::Config{.TLS = http::TLSClientConfig{}});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(&kv::kCallNotSupported));
}

}  // namespace
}  // namespace clients::zookeeper
