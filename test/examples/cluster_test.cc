// `make run` without arguments: examples/cluster.sh starts a one-node cluster, a data node, the
// examples' etcd and the demo backends, prints how to reach them once the data node serves the
// examples, and stops every process it started on SIGTERM, its temporary folder with them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "platform/base/file.h"
#include "test/cluster/testnode.h"
#include "test/peerprocess/peer_process.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(MakeRun, ServesTheExamplesThroughTheDataNodeAndStopsEverything) {
  test::peerprocess::TempDir dir;
  ASSERT_TRUE(dir.Make("/tmp/qv-make-run-"));
  const std::string log = dir.Path() + "/run.log";
  test::peerprocess::Process run;
  ASSERT_TRUE(
      run.Start({"/bin/bash", QV_SOURCE_DIR "/examples/cluster.sh", QV_BUILD_DIR}, {}, log));
  auto shown = [&] { return base::ReadFile(log).value_or(""); };
  ASSERT_TRUE(test::cluster::Within(
      [&] {
        return shown().find("Ctrl-C stops everything.") != std::string::npos || !run.Running();
      },
      300s));
  ASSERT_THAT(shown(), HasSubstr("Ctrl-C stops everything.")) << run.LogTail(40);
  std::smatch m;
  const std::string banner = shown();
  ASSERT_TRUE(std::regex_search(banner, m, std::regex("Logs in (/tmp/quorvessa-run-[A-Za-z0-9]+)")))
      << banner;
  const std::string work = m[1].str();

  // The routes of examples/dynamic.kv, through the data node's entry point.
  auto hello = test::cluster::Get(8000, "/hello");
  EXPECT_EQ(hello.status, 200) << hello.error;
  EXPECT_THAT(hello.body, StartsWith("hello from backend "));
  auto b = test::cluster::Get(8000, "/b/x");
  EXPECT_EQ(b.status, 200) << b.error;
  EXPECT_EQ(b.body, "hello from backend b: /b/x\n");
  EXPECT_EQ(test::cluster::Get(4545, "/ping").status, 200);
  EXPECT_EQ(test::cluster::Get(8080, "/api/version").status, 200);

  EXPECT_EQ(run.Terminate(240s), 0) << run.LogTail(40);
  EXPECT_THAT(shown(), HasSubstr("Stopped.\n"));
  EXPECT_FALSE(std::filesystem::exists(work)) << work;
  // Nothing it started listens any more: the control node, the data node, etcd, the backends.
  for (int port : {4242, 8000, 4545, 12379, 8081}) {
    EXPECT_THAT(test::cluster::Get(port, "/").error, StartsWith("connect: ")) << port;
  }
}

}  // namespace
