// The Consul provider against the wire-level fake agent (Consul is not packaged for Debian):
// one routed configuration under "consul", sent again after a change.
#include "korvane/provider/consul/provider.h"

#include <gtest/gtest.h>

#include "korvane/provider/kv/provider_testing.h"
#include "platform/clients/kv/store.h"
#include "test/fakeconsul/fake_consul.h"

namespace korvane::provider::consul {
namespace {

TEST(ConsulProvider, ServesOneRoutedConfiguration) {
  test::fakeconsul::FakeConsul agent;
  Provider p;
  p.Endpoint = agent.Addr();
  p.Prefix = "korvane";
  p.Watch = true;
  ASSERT_TRUE(p.Init({}));
  kv::testing::ServesOneRoutedConfiguration(p, "consul");
}

}  // namespace
}  // namespace korvane::provider::consul
