// The ZooKeeper provider against a real server: one routed configuration under "zk".
#include "korvane/provider/zk/provider.h"

#include <gtest/gtest.h>

#include "korvane/provider/kv/provider_testing.h"
#include "platform/clients/kv/store.h"
#include "test/zookeeper/zookeeper.h"

namespace korvane::provider::zk {
namespace {

TEST(ZkProvider, ServesOneRoutedConfiguration) {
  auto server = test::zookeeper::Server::Start();
  ASSERT_TRUE(server) << server.error().Message();
  Provider p;
  p.Endpoint = (*server)->Endpoint();
  p.Prefix = "korvane";
  p.Watch = true;
  ASSERT_TRUE(p.Init({}));
  kv::testing::ServesOneRoutedConfiguration(p, "zk");
}

}  // namespace
}  // namespace korvane::provider::zk
