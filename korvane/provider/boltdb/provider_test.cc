// The BoltDB provider on files written by the real library: a file without the bucket keeps the
// first attempt retrying; once the bucket is there one configuration is sent, and the watch,
// which the back-end cannot do, fails at every back-off step.
#include "korvane/provider/boltdb/provider.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "korvane/provider/kv/provider_testing.h"
#include "platform/testing/testing.h"
#include "test/tlsfixture/log_capture.h"

namespace korvane::provider::boltdb {
namespace {

using namespace std::chrono_literals;
using test::tlsfixture::LogCapture;
namespace fs = std::filesystem;

TEST(BoltdbProvider, RetriesUntilTheBucketExistsThenSendsOnce) {
  const fs::path dir = fs::temp_directory_path() / ("boltdb_provider_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path db = dir / "korvane.db";
  fs::copy_file(QV_BOLTDB_TESTDATA "/nobucket.db", db, fs::copy_options::overwrite_existing);

  Provider p;
  p.Endpoint = db.string();
  p.Prefix = "/korvane";
  p.Watch = true;
  ASSERT_TRUE(p.Init({}));
  auto& log = LogCapture::Start();
  kv::testing::Running<Provider> running(p);
  ASSERT_TRUE(::test::Eventually(
      [&] {
        return kv::testing::CountLines(
                   log.Lines(),
                   "error: KV connection error: failed to test KV store connection: ") >= 2;
      },
      30s));
  EXPECT_FALSE(running.ProvidedYet());

  // The bucket appears: the file is replaced whole, as a writer's commit would leave it.
  fs::copy_file(QV_BOLTDB_TESTDATA "/provider.db", dir / "next.db",
                fs::copy_options::overwrite_existing);
  fs::rename(dir / "next.db", db);
  auto first = running.Next(30s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ProviderName, "boltdb");
  const auto& c = *first->Configuration;
  ASSERT_TRUE(c.Frontends.contains("f1"));
  EXPECT_EQ(c.Frontends.at("f1")->Routes.at("r1").Rule, "Host:bolt.example");
  EXPECT_EQ(c.Frontends.at("f1")->EntryPoints, reflect::List<std::string>{"http"});
  EXPECT_EQ(c.Backends.at("b1")->Servers.at("s1").Weight, 3);
  EXPECT_TRUE(running.Provided());
  ASSERT_TRUE(::test::Eventually(
      [&] {
        return kv::testing::CountLines(log.Lines(),
                                       "error: KV connection error: failed to KV WatchTree: ") >= 2;
      },
      30s));
  EXPECT_FALSE(running.Next(10ms));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvane::provider::boltdb
