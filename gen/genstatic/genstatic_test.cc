/*
 * Checks the embedded dashboard against the files it was built from, then the lookup functions and
 * the file system over the same paths. The first test goes through the asset table and reads the
 * source files from the directories the build passes as QV_DASHBOARD_DIR and QV_OPEN_SANS_DIR,
 * which must therefore exist while the tests run. The later tests use fixed names and counts: 13
 * files directly in "static", 3 in "images" and 17 in "favicon" make the table's 33, so adding or
 * removing a file changes several expectations together.
 */
#include "gen/genstatic/genstatic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "gen/genstatic/accessors.h"
#include "gen/genstatic/table.h"
#include "platform/http/proxy/fs.h"

namespace {

// Binary mode keeps line ends untouched. A file that cannot be opened reads as an empty string, so
// it shows up as a size mismatch for an asset with content.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Where the build took an asset from.
std::string SourceOf(std::string_view name) {
  // Needs a name that starts with "static/": the 7 characters are cut without a check, so
  // "static/OpenSans-Bold.ttf" becomes "OpenSans-Bold.ttf" and is looked for in the font
  // directory.
  std::string_view rel = name.substr(std::string_view("static/").size());
  if (rel.starts_with("OpenSans-")) {
    return std::string(QV_OPEN_SANS_DIR) + "/" + std::string(rel);
  }
  return std::string(QV_DASHBOARD_DIR) + "/" + std::string(rel);
}

// AssetDir promises no order, so its results are sorted before they are compared with a list.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Genstatic, EveryAssetHoldsItsFileWithItsInformation) {
  auto table = genstatic::internal::Table();
  ASSERT_EQ(table.size(), 33u);
  const auto kTime = std::chrono::system_clock::from_time_t(1572859017);
  for (const auto& e : table) {
    SCOPED_TRACE(std::string(e.path));
    auto bytes = genstatic::Asset(e.path);
    auto info = genstatic::AssetInfo(e.path);
    ASSERT_TRUE(bytes && info);
    EXPECT_EQ(info->Name(), e.path);
    EXPECT_FALSE(info->IsDir());
    EXPECT_EQ(info->Sys(), nullptr);
    EXPECT_EQ(info->Size(), static_cast<int64_t>(bytes->size()));
    // This notice has no source file on disk: its text is fixed here, and its mode and time differ
    // from those of the other assets.
    if (e.path == "static/DONT-EDIT-FILES-IN-THIS-DIRECTORY.md") {
      EXPECT_EQ(*bytes, "Generated from web/dashboard: see web/dashboard/README.md\n");
      EXPECT_EQ(info->Mode(), 0664u);
      EXPECT_EQ(info->ModTime(), kTime + std::chrono::seconds(1));
      continue;
    }
    EXPECT_EQ(info->Mode(), 0644u);
    EXPECT_EQ(info->ModTime(), kTime);
    std::string disk = ReadFile(SourceOf(e.path));
    EXPECT_EQ(info->Size(), static_cast<int64_t>(disk.size()));
    // Compared as a boolean so that a mismatch in an image or font does not print both contents.
    EXPECT_TRUE(*bytes == disk);
  }
  // The generated accessors are the table's.
  auto index = genstatic::staticIndexHtml();
  ASSERT_TRUE(index);
  // Equal addresses, not just equal bytes: the accessor and the lookup must hand out the same
  // storage.
  EXPECT_EQ(index->bytes.data(), genstatic::Asset("static/index.html")->data());
  EXPECT_TRUE(genstatic::static3rdpartylicensesTxt());
  EXPECT_TRUE(genstatic::staticDontEditFilesInThisDirectoryMd());
}

TEST(Genstatic, LookupsTakeOnlyTheExactPathsWithBackslashesAsSlashes) {
  EXPECT_EQ(*genstatic::Asset("static\\index.html"), *genstatic::Asset("static/index.html"));
  EXPECT_TRUE(genstatic::AssetInfo("static\\assets\\images\\loader.svg"));
  struct Case {
    std::string_view path;
    std::string_view assetError;
  };
  // Near misses of real paths: a final or leading slash, a directory and the empty name, whose
  // message keeps two spaces in a row.
  for (const Case& c : std::initializer_list<Case>{
           {"static/", "Asset static/ not found"},
           {"/static/index.html", "Asset /static/index.html not found"},
           {"static/index.html/", "Asset static/index.html/ not found"},
           {"static/assets", "Asset static/assets not found"},
           {"", "Asset  not found"},
       }) {
    SCOPED_TRACE(std::string(c.path));
    auto a = genstatic::Asset(c.path);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message(), c.assetError);
    auto i = genstatic::AssetInfo(c.path);
    ASSERT_FALSE(i);
    // substr(5) drops "Asset", so "Asset static/ not found" becomes "AssetInfo static/ not found".
    EXPECT_EQ(i.error().Message(), "AssetInfo" + std::string(c.assetError.substr(5)));
  }
}

TEST(Genstatic, AssetDirWalksTheTree) {
  EXPECT_EQ(*genstatic::AssetDir(""), std::vector<std::string>{"static"});
  EXPECT_EQ(*genstatic::AssetDir("static/assets"), std::vector<std::string>{"images"});
  EXPECT_EQ(*genstatic::AssetDir("static\\assets"), std::vector<std::string>{"images"});
  EXPECT_EQ(Sorted(*genstatic::AssetDir("static")),
            (std::vector<std::string>{
                "3rdpartylicenses.txt", "DONT-EDIT-FILES-IN-THIS-DIRECTORY.md", "OpenSans-Bold.ttf",
                "OpenSans-ExtraBold.ttf", "OpenSans-Light.ttf", "OpenSans-Regular.ttf",
                "OpenSans-Semibold.ttf", "api.js", "app.js", "assets", "charts.js", "dashboard.css",
                "favicon.ico", "index.html"}));
  EXPECT_EQ(
      Sorted(*genstatic::AssetDir("static/assets/images")),
      (std::vector<std::string>{"favicon", "loader.svg", "quorvessa.logo.png", "quorvessa.png"}));
  EXPECT_EQ(genstatic::AssetDir("static/assets/images/favicon")->size(), 17u);
  // The last path goes on below a file, which must fail like a missing name.
  for (std::string_view bad : {"static/index.html", "static/", "/static", "static//assets",
                               "nothing", "static/assets/images/favicon/favicon.png/x"}) {
    auto d = genstatic::AssetDir(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error().Message(), "Asset " + std::string(bad) + " not found");
  }
}

TEST(Genstatic, FileSystemOpensFilesAndDirectoriesBelowStatic) {
  auto fs = genstatic::FileSystem();
  auto root = fs->Open("/");
  ASSERT_TRUE(root);
  EXPECT_TRUE((*root)->Stat().IsDir);
  EXPECT_EQ((*root)->Stat().Name, "static");
  auto entries = (*root)->Readdir();
  ASSERT_TRUE(entries);
  // The 13 files and the directory "assets".
  EXPECT_EQ(entries->size(), 14u);
  auto assets = std::find_if(entries->begin(), entries->end(),
                             [](const http::FileInfo& e) { return e.Name == "assets"; });
  ASSERT_NE(assets, entries->end());
  EXPECT_TRUE(assets->IsDir);

  // Unlike Asset and AssetDir, Open cleans the path first: the leading slash is optional, and ".."
  // and doubled slashes are resolved.
  for (std::string_view path :
       {"/index.html", "index.html", "/assets/../index.html", "//index.html"}) {
    auto index = fs->Open(path);
    ASSERT_TRUE(index) << path;
    http::FileInfo info = (*index)->Stat();
    EXPECT_FALSE(info.IsDir);
    EXPECT_EQ(info.Name, "index.html");
    EXPECT_EQ((*index)->Content(), *genstatic::Asset("static/index.html"));
    EXPECT_EQ(info.ModTime, std::chrono::system_clock::from_time_t(1572859017));
    EXPECT_FALSE((*index)->Readdir());
  }
  auto images = fs->Open("/assets/images/");
  ASSERT_TRUE(images);
  EXPECT_TRUE((*images)->Stat().IsDir);
  EXPECT_EQ((*images)->Readdir()->size(), 4u);

  // Missing paths, also those that climb out of "static", do not exist.
  for (std::string_view missing :
       {"/nothing.js", "/../../etc/passwd", "/../index.html", "/assets/images/favicon/none.png"}) {
    // "/../index.html" tells refusing from clamping: if ".." stopped at the root, the path would
    // open the entry page.
    auto f = fs->Open(missing);
    ASSERT_FALSE(f) << missing;
    EXPECT_TRUE(f.error().Is(&base::kNotExist)) << missing;
  }
}

}  // namespace
