/*
 * Runs the shared store conformance suite and a few Consul cases against a fake agent inside the
 * process. The harness supplies the suite with stores, while each single test starts its own agent
 * with the options it needs.
 */
#include "platform/clients/consul/consul.h"

#include <gtest/gtest.h>

#include "platform/base/strings.h"
#include "platform/clients/kv/conformance/conformance.h"
#include "test/fakeconsul/fake_consul.h"

namespace clients::consul {
namespace {

using namespace std::chrono_literals;
using test::fakeconsul::FakeConsul;

// The fake agent accepts short session time-to-lives, so that lapses are seen within seconds.
class FakeConsulHarness : public kv::conformance::Harness {
 public:
  // The stores opened from one harness talk to the same agent and so see each other's keys.
  FakeConsulHarness() : agent_(test::fakeconsul::Options{.MinSessionTTL = 1s}) {}
  base::Result<kv::StorePtr> Open() override { return New({agent_.Addr()}, {}); }

 private:
  FakeConsul agent_;
};

// Registered while the globals are initialised, before main runs.
const bool registered = kv::conformance::Register(
    "ConsulConformance", [] { return std::make_unique<FakeConsulHarness>(); });

TEST(Consul, SendsCredentialsAsBasicAuthorisation) {
  FakeConsul agent(test::fakeconsul::Options{.Username = "kv", .Password = "secret"});
  // New succeeds without credentials; the refusal shows only on the first call, and must not pass
  // for a missing key.
  auto anonymous = New({agent.Addr()}, {});
  ASSERT_TRUE(anonymous);
  auto refused = (*anonymous)->Get("a");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::strings::Contains(refused.error().Message(), "401"))
      << refused.error().Message();
  EXPECT_FALSE(refused.error().Is(&kv::kKeyNotFound));

  auto s = New({agent.Addr()}, kv::Config{.Username = "kv", .Password = "secret"});
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Put("a", "1"));
  auto p = (*s)->Get("/a");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Value, "1");
  EXPECT_EQ(p->Key, "/a") << "the caller's spelling of the key";
}

TEST(Consul, FailsOverToAnAgentThatAnswers) {
  FakeConsul agent;
  // The first endpoint is a port where nothing should listen, so each call has to move on to the
  // second.
  auto s = New({"127.0.0.1:1", agent.Addr()}, kv::Config{.ConnectionTimeout = 2s});
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Put("k", "v"));
  auto p = (*s)->Get("k");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Value, "v");
}

TEST(Consul, ATimeToLiveTheAgentRefusesIsAnError) {
  FakeConsul agent;  // Consul's own minimum of 10 s
  auto s = New({agent.Addr()}, {});
  ASSERT_TRUE(s);
  // The session is refused before the key is written, which is why the Get below finds nothing.
  auto st = (*s)->Put("short", "v", kv::WriteOptions{.TTL = 2s});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::strings::Contains(st.error().Message(), "Invalid Session TTL"))
      << st.error().Message();
  EXPECT_FALSE((*s)->Get("short")) << "nothing written";
  // Exactly the minimum is accepted.
  EXPECT_TRUE((*s)->Put("long", "v", kv::WriteOptions{.TTL = 10s}));
}

TEST(Consul, RejectsEndpointsThatAreNoAgentAddress) {
  // Both fail in New itself, without any agent running.
  EXPECT_FALSE(New({}, {}));
  EXPECT_FALSE(New({"ftp://host:21"}, {}));
}

}  // namespace
}  // namespace clients::consul
