// The providers runner with the etcd provider on a loopback cluster: a plain etcd member (not
// the cluster's own), routes written to it as keys, and the data node serving them with
// Debian's nginx as the backend.
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/api/core/quorvessa.h"
#include "platform/base/fmt.h"
#include "platform/base/strings.h"
#include "platform/clients/etcdv3/etcdv3.h"
#include "platform/testing/testing.h"
#include "test/cluster/testnode.h"
#include "test/etcd/etcd.h"
#include "test/httptest/httptest.h"

namespace test::cluster {
namespace {

using namespace std::chrono_literals;

// Follows a route from etcd keys to an answer on port 80, then changes one key and expects the
// route to move with it. Both the first write and the change happen while the provider's service
// exists.
TEST(KeyValueRunner, KeysUnderThePrefixBecomeARouteOfTheDataNode) {
  auto etcd = test::etcd::Cluster::Start();
  ASSERT_OK(etcd);
  httptest::Nginx nginx(R"(server { listen 127.0.0.1:{PORT};
      location / { return 200 "from nginx\n"; } })");
  ASSERT_TRUE(nginx.Ok()) << nginx.Error();
  clients::etcdv3::Register();
  auto store = clients::etcdv3::New((*etcd)->Endpoints(), {});
  ASSERT_OK(store);

  char tmpl[] = "/tmp/qv-kv-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  LoopbackCluster cluster;
  ASSERT_OK(cluster.Start(dir, {"--hostname=localhost", "--serve"}));
  ASSERT_OK(cluster.DeployServer("{}"));
  // The endpoints are joined with commas into the one string the JSON takes. The prefix "/qv" is
  // the root of the keys written below.
  auto id = cluster.facade->CreateBackendProviderService(
      base::Sprintf(R"({"Etcd":{"Endpoint":"%s","Prefix":"/qv","Watch":true,"UseAPIV3":true}})",
                    base::strings::Join((*etcd)->Endpoints(), ",")),
      {});
  ASSERT_OK(id);

  // Together the keys send Host kv.test through the frontend "front" to the backend "web", whose
  // server s1 is nginx. They are written one by one, so the provider may meet an incomplete set
  // first; the poll below puts up with that.
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"/qv/backends/web/servers/s1/url", base::Sprintf("http://127.0.0.1:%d", nginx.Port())},
           {"/qv/frontends/front/backend", "web"},
           {"/qv/frontends/front/routes/r/rule", "Host:kv.test"}}) {
    ASSERT_OK((*store)->Put(k, v));
  }
  EXPECT_TRUE(Within([&] { return Get(80, "/", "kv.test").body == "from nginx\n"; }, 120s))
      << cluster.manager->Stdout() << cluster.manager->Log() << cluster.worker->Stdout();

  // Only the rule is overwritten; backend and server keys stay, so an answer for kv2.test must
  // come from the changed key.
  ASSERT_OK((*store)->Put("/qv/frontends/front/routes/r/rule", "Host:kv2.test"));
  EXPECT_TRUE(Within([&] { return Get(80, "/", "kv2.test").body == "from nginx\n"; }, 60s))
      << cluster.manager->Stdout() << cluster.manager->Log() << cluster.worker->Stdout();
  // No poll is needed: kv2.test already answers, and the new rule took the place of the old one
  // under the same key, so the old host has no route left.
  EXPECT_EQ(Get(80, "/", "kv.test").status, 404);
  cluster.Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace test::cluster
