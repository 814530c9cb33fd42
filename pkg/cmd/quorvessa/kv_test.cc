// The root command with a key-value provider section: its record is loaded again from the store
// before it runs, for as long as that takes. On a real etcd member.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/clients/etcdv3/etcdv3.h"
#include "platform/clients/kv/store.h"
#include "platform/testing/testing.h"
#include "test/etcd/etcd.h"
#include "test/peerprocess/peer_process.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

test::peerprocess::Finished RunQuorvessa(const std::string& dir, const std::string& seconds,
                                         std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/timeout", seconds, QUORVESSA_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  auto o = test::peerprocess::RunToEnd(argv, {"HOME=" + dir, "PATH=/usr/bin:/bin"}, dir);
  EXPECT_TRUE(o) << o.error().Message();
  return o.value_or(test::peerprocess::Finished{});
}

TEST(RootFromStore, RunsOnceLoadedAndRetriesForEver) {
  clients::etcdv3::Register();
  auto member = test::etcd::SharedMember();
  ASSERT_TRUE(member) << member.error().Message();
  std::string url = (*member)->ClientURL(0);
  auto store = clients::kv::NewStore(clients::kv::ETCDV3, {url},
                                     clients::kv::Config{.ConnectionTimeout = 10s});
  ASSERT_TRUE(store) << store.error().Message();
  test::peerprocess::TempDir dir;
  ASSERT_TRUE(dir.Make("/tmp/qv-root-kv-"));

  ASSERT_TRUE((*store)->Put("/qv-good/loglevel", "warn", {}));
  auto o = RunQuorvessa(
      dir.Path(), "60",
      {"--etcd", "--etcd.endpoint=" + url, "--etcd.useapiv3", "--etcd.prefix=/qv-good"});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("Usage: quorvessa [flags] <command> [<arguments>]\n"));

  // A value the record refuses: the load is tried again and again, and the root never runs. The
  // program's start takes longer in a sanitizer build, so its time stretches with the tests'.
  ASSERT_TRUE((*store)->Put("/qv-bad/maxidleconnsperhost", "many", {}));
  o = RunQuorvessa(
      dir.Path(), std::to_string(3 * test::TimeScale()),
      {"--etcd", "--etcd.endpoint=" + url, "--etcd.useapiv3", "--etcd.prefix=/qv-bad"});
  EXPECT_EQ(o.status, 124) << "still retrying when stopped";
  EXPECT_THAT(o.out, HasSubstr("Load config error: "));
  EXPECT_THAT(o.out, Not(HasSubstr("Usage:")));
  (*store)->Close();
}

}  // namespace
