/*
 * Tests whole-file reading against real files: a temporary directory is made before each test and
 * removed after it, and one test reads from /proc instead.
 */
#include "platform/base/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace base {
namespace {

class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("readfile-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

TEST_F(ReadFileTest, ReadsEveryByte) {
  // Larger than one read, with NULs and a last line without a newline.
  std::string content(40000, 'x');
  // The content comes to 40005 bytes, so a 16384-byte buffer needs at least three reads that
  // return data.
  content[7] = '\0';
  content += "\nlast";
  std::ofstream(Path("f"), std::ios::binary) << content;
  auto got = ReadFile(Path("f"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, content);

  std::ofstream(Path("empty"), std::ios::binary).flush();
  // The fallback text tells a failed read from a successful read of nothing.
  EXPECT_EQ(ReadFile(Path("empty")).value_or("not read"), "");
}

TEST_F(ReadFileTest, FilesWithoutASize) {
  auto got = ReadFile("/proc/self/status");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_NE(got->find("Name:"), std::string::npos);
}

TEST_F(ReadFileTest, Errors) {
  auto missing = ReadFile(Path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + Path("missing") + ": No such file or directory");
  EXPECT_TRUE(missing.error().Is(&kNotExist));

  // Opening a directory read-only succeeds, so the failure comes from the read step.
  auto dir = ReadFile(dir_.string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "read " + dir_.string() + ": Is a directory");
  EXPECT_FALSE(dir.error().Is(&kNotExist));
}

}  // namespace
}  // namespace base
