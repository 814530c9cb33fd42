/*
 * Holds the stored templates against the files on disk, then checks the lookup rules, the fixed
 * file information and the shape of the tree.
 */
#include "korvane/autogen/gentemplates/gentemplates.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/base/file.h"

namespace korvane::autogen::gentemplates {
namespace {

// The tests run in this folder, so the embedded texts can be held against their files.
TEST(Asset, EveryTemplateFileIsStoredByteForByte) {
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator("templates")) {
    if (entry.path().extension() != ".tmpl") {
      continue;
    }
    files++;
    std::string name = "templates/" + entry.path().filename().string();
    auto text = Asset(name);
    ASSERT_TRUE(text) << name << ": " << text.error().Message();
    // An unreadable file compares as empty text, so it fails here unless the stored text is empty
    // too.
    EXPECT_EQ(*text, base::ReadFile(entry.path()).value_or("")) << name;
  }
  // Guards against an empty folder, where the loop would check nothing. The size comparison after
  // it catches stored entries that have no file on disk.
  EXPECT_GT(files, 0u);
  EXPECT_EQ(AssetTable().size(), files);
}

TEST(Asset, BackslashesReadAsSlashes) {
  auto slash = Asset("templates/kubernetes.tmpl");
  // The literal holds a single backslash, which the lookup turns into a slash.
  auto backslash = Asset("templates\\kubernetes.tmpl");
  ASSERT_TRUE(slash);
  ASSERT_TRUE(backslash);
  // The stored text itself, not a copy.
  EXPECT_EQ(slash->data(), backslash->data());
  EXPECT_EQ(slash->size(), backslash->size());
}

TEST(Asset, LookupIsExact) {
  // Near misses of a real path: folder left out, other case, leading or doubled slash, trailing
  // space, no extension. "templates" fails as well, because the table holds files and no folders.
  const std::string_view missing[] = {"kubernetes.tmpl",
                                      "templates/Kubernetes.tmpl",
                                      "Templates/kubernetes.tmpl",
                                      "/templates/kubernetes.tmpl",
                                      "templates/kubernetes.tmpl ",
                                      "templates//kubernetes.tmpl",
                                      "templates/kubernetes",
                                      "templates",
                                      "",
                                      "templates/missing.tmpl"};
  for (std::string_view name : missing) {
    auto text = Asset(name);
    ASSERT_FALSE(text) << name;
    EXPECT_EQ(text.error().Message(), "Asset " + std::string(name) + " not found");
  }
  // The message names the path as the caller wrote it.
  EXPECT_EQ(Asset("templates\\Missing.tmpl").error().Message(),
            "Asset templates\\Missing.tmpl not found");
}

TEST(AssetTable, FileInformationIsTheSameForEveryEntry) {
  for (const auto& [path, accessor] : AssetTable()) {
    auto a = accessor();
    ASSERT_TRUE(a) << path;
    EXPECT_FALSE(a->bytes.empty()) << path;
    // The name is the whole stored path, not just its last part.
    EXPECT_EQ(a->info.Name(), path);
    EXPECT_EQ(a->info.Size(), 0) << path;
    EXPECT_EQ(a->info.Mode(), 0u) << path;
    // A default-constructed time_point is the clock's epoch.
    EXPECT_EQ(a->info.ModTime(), std::chrono::system_clock::time_point());
    EXPECT_FALSE(a->info.IsDir());
    EXPECT_EQ(a->info.Sys(), nullptr);
  }
}

TEST(AssetTree, TemplatesFolderHoldsEveryEntry) {
  const bintree& root = AssetTree();
  EXPECT_FALSE(root.Func);
  // Has to stop the test on failure, since at() below throws when the folder is missing.
  ASSERT_EQ(root.Children.size(), 1u);
  const bintree& folder = root.Children.at("templates");
  EXPECT_FALSE(folder.Func);
  // Equal sizes mean that every entry sits directly in this folder, with none in a deeper one.
  EXPECT_EQ(folder.Children.size(), AssetTable().size());
  for (const auto& [name, node] : folder.Children) {
    // Checked before the call below, as calling an empty std::function throws.
    ASSERT_TRUE(node.Func) << name;
    EXPECT_TRUE(node.Children.empty());
    EXPECT_EQ(node.Func()->bytes, *Asset("templates/" + name));
  }
}

}  // namespace
}  // namespace korvane::autogen::gentemplates
