/*
 * Tests extraction, its refusals and the reading of the host on real files. WriteZip builds
 * archives with libarchive, the fixture gives its tests a private directory that is removed
 * afterwards, and UnzipBundle then runs mostly on paths beneath it. The checks look at the error
 * text and also at the disk: which files exist, with what mode, and that nothing was written
 * elsewhere. TMPDIR is process-wide, so the test that changes it puts it back.
 */
#include "pkg/api/platform/dockeree/dockeree.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvessa::platform::dockeree {
namespace {

namespace fs = std::filesystem;

// The defaults make {"ca.pem", "CA"} a regular file with mode 0644. For a symbolic link, content
// holds its target.
struct Entry {
  std::string name;
  std::string content;
  mode_t mode = 0644;
  mode_t type = AE_IFREG;
};

// A zip archive written with libarchive, so that tests can hold names and types that `zip`
// would refuse to store.
void WriteZip(const std::string& path, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // A failed ASSERT returns from WriteZip, not from the test that called it.
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.type);
    archive_entry_set_perm(en, e.mode);
    if (e.type == AE_IFLNK) {
      archive_entry_set_symlink(en, e.content.c_str());
      archive_entry_set_size(en, 0);
    } else {
      archive_entry_set_size(en, static_cast<la_int64_t>(e.content.size()));
    }
    ASSERT_EQ(archive_write_header(a, en), ARCHIVE_OK) << archive_error_string(a);
    if (e.type == AE_IFREG) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(en);
  }
  // Closing writes the central directory, which the zip reader in UnzipBundle starts from.
  archive_write_close(a);
  archive_write_free(a);
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Bundle : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dockeree-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::chmod(root_.c_str(), 0700);
  }
  void TearDown() override { fs::remove_all(root_); }
  // The four names BundleExists wants, with a directory entry added to show that extraction passes
  // over it.
  std::vector<Entry> Complete() {
    return {{"ca.pem", "CA"},
            {"cert.pem", "CERT"},
            {"key.pem", "KEY", 0600},
            {"env.sh", "export DOCKER_HOST=tcp://10.0.0.5:443\n"},
            {"conf/", "", 0755, AE_IFDIR}};
  }
  std::string root_;
};

TEST(DefaultBundleDir, FollowsTMPDIR) {
  const char* saved = std::getenv("TMPDIR");
  std::string keep = saved ? saved : "";
  struct Case {
    const char* tmpdir;
    std::string want;
  };
  const Case cases[] = {{nullptr, "/tmp/quorvessa/ucp_bundle"},
                        {"", "/tmp/quorvessa/ucp_bundle"},
                        {"/var/tmp/x", "/var/tmp/x/quorvessa/ucp_bundle"},
                        {"/var/tmp/x/", "/var/tmp/x/quorvessa/ucp_bundle"}};
  for (const auto& c : cases) {
    if (c.tmpdir == nullptr) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", c.tmpdir, 1);
    }
    EXPECT_EQ(DefaultBundleDir(), c.want);
  }
  if (saved) {
    ::setenv("TMPDIR", keep.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST(ParseDockerHost, FirstExportLineUnchanged) {
  struct Case {
    std::string text;
    std::string want;  // empty: the error below
    std::string err = "DOCKER_HOST variable not found";
  };
  // Quotes and the blank after them stay in the value, while the "\r" of a CRLF ending goes.
  // Indented lines do not count. The line of 70000 bytes is over the limit of 65536, so the valid
  // one after it is not reached.
  const Case cases[] = {
      {"export DOCKER_HOST=tcp://10.0.0.5:443\n", "tcp://10.0.0.5:443"},
      {"# x\nexport DOCKER_TLS_VERIFY=1\nexport DOCKER_HOST=\"tcp://a:1\" \n"
       "export DOCKER_HOST=tcp://b:2\n",
       "\"tcp://a:1\" "},
      {"export DOCKER_HOST=tcp://c:3\r\n", "tcp://c:3"},
      {"export DOCKER_HOST=tcp://d:4", "tcp://d:4"},
      {"  export DOCKER_HOST=tcp://10.0.0.5:443\n", ""},
      {"\texport DOCKER_HOST=tcp://x:1\n", ""},
      {"", ""},
      {std::string(70000, 'a') + "\nexport DOCKER_HOST=tcp://e:5\n", "",
       "unable to scan env.sh file: bufio.Scanner: token too long"},
  };
  for (const auto& c : cases) {
    auto r = ParseDockerHost(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(r.has_value()) << c.text.substr(0, 40);
      EXPECT_EQ(r.error().Message(), c.err);
    } else {
      ASSERT_TRUE(r.has_value()) << c.text.substr(0, 40);
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST_F(Bundle, ExtractsAPrivateDirectoryAndReadsTheHost) {
  std::string zip = root_ + "/bundle.zip";
  auto entries = Complete();
  // Setuid, setgid and write for all: 06777 & 0755 leaves the 0755 expected below.
  entries.push_back({"run.sh", "#!/bin/sh\n", 06777});
  WriteZip(zip, entries);
  // None of the three levels exists yet, so each is made by the walk and must come out as 0700.
  std::string dir = root_ + "/tmp/quorvessa/ucp_bundle";
  ASSERT_FALSE(BundleExists(dir));
  ASSERT_TRUE(UnzipBundle(zip, dir).has_value());
  EXPECT_TRUE(BundleExists(dir));
  for (const auto* d : {"/tmp", "/tmp/quorvessa", "/tmp/quorvessa/ucp_bundle"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((root_ + d).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dir + "/key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(dir + "/conf"));
  EXPECT_EQ(Read(dir + "/cert.pem"), "CERT");
  auto host = ExtractHost(dir);
  ASSERT_TRUE(host.has_value()) << host.error().Message();
  EXPECT_EQ(*host, "tcp://10.0.0.5:443");

  fs::remove(dir + "/cert.pem");
  EXPECT_FALSE(BundleExists(dir));
  EXPECT_FALSE(BundleExists(root_ + "/nothing"));
  auto none = ExtractHost(root_);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message().rfind("unable to open env.sh file: ", 0), 0u);
}

TEST_F(Bundle, RefusesEntriesThatLeaveTheDirectoryAndWritesNothingOutside) {
  // The first and third name would both land in root_/b, one level above the target: "a/.."
  // cancels out and the next ".." climbs.
  const std::vector<Entry> bad = {{"../evil", "x"},
                                  {"/tmp/dockeree-abs-evil", "x"},
                                  {"a/../../evil", "x"},
                                  {"link", "/etc/passwd", 0777, AE_IFLNK}};
  for (const auto& e : bad) {
    std::string zip = root_ + "/bad.zip";
    // The bad entry stands between two good ones: ok.txt is written before the refusal and stays,
    // after.txt is not reached.
    WriteZip(zip, {{"ok.txt", "fine"}, e, {"after.txt", "never"}});
    std::string dir = root_ + "/b/dir";
    auto st = UnzipBundle(zip, dir);
    ASSERT_FALSE(st.has_value()) << e.name;
    EXPECT_NE(st.error().Message().find(e.name), std::string::npos) << st.error().Message();
    EXPECT_TRUE(fs::exists(dir + "/ok.txt"));
    EXPECT_FALSE(fs::exists(dir + "/after.txt"));
    EXPECT_FALSE(fs::exists(root_ + "/b/evil"));
    EXPECT_FALSE(fs::exists(root_ + "/evil"));
    EXPECT_FALSE(fs::exists("/tmp/dockeree-abs-evil"));
    EXPECT_FALSE(fs::is_symlink(dir + "/link"));
    // Cleared so that the ok.txt of one round cannot pass the check of the next.
    fs::remove_all(root_ + "/b");
  }
}

TEST_F(Bundle, EntryInASubdirectoryNeedsThatDirectory) {
  std::string zip = root_ + "/sub.zip";
  WriteZip(zip, {{"sub/", "", 0755, AE_IFDIR}, {"sub/file", "x"}});
  std::string dir = root_ + "/d";
  // The "sub/" entry is skipped, so opening "sub/file" fails. The call still leaves dir behind,
  // which the mkdir below relies on.
  EXPECT_FALSE(UnzipBundle(zip, dir).has_value());
  ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0700), 0);
  EXPECT_TRUE(UnzipBundle(zip, dir).has_value());
  EXPECT_EQ(Read(dir + "/sub/file"), "x");
}

TEST_F(Bundle, TruncatedOrMissingArchiveFailsCleanly) {
  std::string zip = root_ + "/whole.zip";
  WriteZip(zip, Complete());
  std::string bytes = Read(zip);
  std::string cut = root_ + "/cut.zip";
  // A zip keeps its central directory at the end, so the first half has lost it and fails before
  // any file is written.
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  std::string dir = root_ + "/t";
  auto st = UnzipBundle(cut, dir);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("cut.zip"), std::string::npos) << st.error().Message();
  EXPECT_FALSE(BundleExists(dir));
  EXPECT_FALSE(UnzipBundle(root_ + "/missing.zip", dir).has_value());
  // Lists all that the failed calls may leave: the two archives and the prepared directory.
  for (const auto& e : fs::directory_iterator(root_)) {
    std::string name = e.path().filename();
    EXPECT_TRUE(name == "whole.zip" || name == "cut.zip" || name == "t") << name;
  }
}

TEST_F(Bundle, RefusesDirectoriesOthersOwnOrCanOpen) {
  std::string zip = root_ + "/bundle.zip";
  WriteZip(zip, Complete());

  std::string foreign = root_ + "/foreign";
  // Only root may give a directory away. Other users take one that root owns, which fails because
  // the bundle directory itself must belong to the caller.
  if (::geteuid() == 0) {
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  } else {
    foreign = "/usr/share";  // root's
  }
  std::string open = root_ + "/open";
  // mkdir's mode is cut by the umask and chmod's is not, so the group and other bits are set with
  // chmod.
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ::chmod(open.c_str(), 0755);
  std::string writable = root_ + "/writable";
  ASSERT_EQ(::mkdir(writable.c_str(), 0700), 0);
  ::chmod(writable.c_str(), 0777);
  // The target itself would be accepted, so the two link cases can fail only because of the link.
  std::string target = root_ + "/target";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(target.c_str(), (root_ + "/link").c_str()), 0);

  struct Case {
    std::string dir;
    std::string want;
  };
  // writable is tried as a parent, where the missing sticky bit matters; as the last component it
  // would meet the stricter check on group and other bits instead.
  const Case cases[] = {
      {foreign, "owned by another user"},
      {open, "open to group or others"},
      {writable + "/bundle", "writable by group or others"},
      {root_ + "/link", "symbolic link"},
      {root_ + "/link/bundle", "symbolic link"},
  };
  for (const auto& c : cases) {
    auto st = UnzipBundle(zip, c.dir);
    ASSERT_FALSE(st.has_value()) << c.dir;
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << st.error().Message();
    EXPECT_FALSE(BundleExists(c.dir)) << c.dir;
  }
  EXPECT_TRUE(fs::is_empty(target));
}

}  // namespace
}  // namespace quorvessa::platform::dockeree
