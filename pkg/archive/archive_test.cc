// Archive file names, extensions and saving.
#include "pkg/archive/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/testing/testing.h"

namespace quorvessa::archive {
namespace {

// Gives back whatever time was put in `at`, so the expected names can be written out as literals.
struct FixedClock final : base::Clock {
  base::Time Now() const override { return at; }
  base::Time at;
};

TEST(ArchiveTest, GenerateNameKeepsOneExtensionOfTheKind) {
  // GenerateName formats local time, so the zone is pinned to make the stamps equal on every
  // machine. localtime_r need not look at TZ itself, hence the tzset.
  setenv("TZ", "UTC", 1);
  tzset();
  FixedClock clock;
  clock.at = std::chrono::sys_days{std::chrono::year{2019} / 11 / 4} + std::chrono::hours(9) +
             std::chrono::minutes(19) + std::chrono::seconds(58);
  struct Case {
    std::string path, type, want;
  };
  for (const Case& c : {
           Case{"backups/cluster.tar", "tar", "backups/2019-11-04T091958_cluster.tar"},
           Case{"backups/cluster.zip", "zip", "backups/2019-11-04T091958_cluster.zip"},
           Case{"backups/cluster.zip", "tar", "backups/2019-11-04T091958_cluster.zip.tar"},
           Case{"cluster", "tar", "2019-11-04T091958_cluster.tar"},
       }) {
    EXPECT_EQ(GenerateName(clock, c.path, c.type), c.want) << c.path << " " << c.type;
  }
}

TEST(ArchiveTest, GetExtension) {
  EXPECT_EQ(GetExtension("a/b.tar"), "tar");
  EXPECT_EQ(GetExtension("a/b.zip"), "zip");
  EXPECT_EQ(GetExtension("a/b"), "");
}

TEST(ArchiveTest, SaveLeavesExactlyTheArchiveReadableByItsOwnerOnly) {
  char tmpl[] = "/tmp/qv-archive-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string path = dir + "/new/deeper/backup.tar";
  ASSERT_OK(Save(path, std::string(1000, 'x')));
  {
    // The old file is longer and has a wider mode on purpose. Without truncation, 4987 of its 5000
    // bytes would remain behind the 13 new ones, and without the fchmod in Save it would stay
    // 0644.
    std::ofstream(path) << std::string(5000, 'y');
    chmod(path.c_str(), 0644);
  }
  ASSERT_OK(Save(path, "short archive"));
  std::ifstream in(path);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "short archive");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir + "/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir + "/new/deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The parent here is a regular file. It exists, so no directory is made, and the open is what
  // fails.
  auto blocked = Save(dir + "/new/deeper/backup.tar/inside.tar", "x");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Message().starts_with("unable to")) << blocked.error().Message();
  // With an error code, a failed cleanup does not throw.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace quorvessa::archive
