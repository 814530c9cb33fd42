/*
 * Runs the client constructors against a fake engine, with real bundles zipped in a temporary
 * directory. The fixture supplies the fake's TLS files and one service; a test calls MakeZip with
 * the host it wants in env.sh and passes the archive to NewUCPClient. Listing the services then
 * shows that host, certificates and API version work together. One test instead points TMPDIR at
 * the fixture's directory to check the socket choice.
 */
#include "pkg/api/platform/docker/docker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pkg/api/platform/dockeree/dockeree.h"
#include "test/fakedocker/fake_docker.h"

namespace quorvessa::platform::docker {
namespace {

namespace fs = std::filesystem;
using test::fakedocker::FakeDocker;

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A client bundle made with Debian's zip from the fake's TLS files and an env.sh for `host`.
class UCPBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
    char tmpl[] = "/tmp/ucp-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(::access("/usr/bin/zip", X_OK), 0) << "the bundle tests need /usr/bin/zip (Debian "
                                                    "package zip, scripts/install-deps.sh)";
    fake_.AddService({{"Name", "web"}});
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string MakeZip(const std::string& host) {
    std::string src = root_ + "/src";
    fs::create_directories(src);
    const auto& f = fake_.ClientFiles();
    fs::copy_file(f.CAFile, src + "/ca.pem", fs::copy_options::overwrite_existing);
    fs::copy_file(f.CertFile, src + "/cert.pem", fs::copy_options::overwrite_existing);
    fs::copy_file(f.KeyFile, src + "/key.pem", fs::copy_options::overwrite_existing);
    Write(src + "/env.sh",
          "export DOCKER_TLS_VERIFY=1\nexport DOCKER_CERT_PATH=\"$PWD\"\n"
          "export DOCKER_HOST=" +
              host + "\n");
    std::string zip = root_ + "/bundle.zip";
    // zip updates an archive that already exists, so an old one is removed to start from nothing.
    fs::remove(zip);
    // Changing into src first stores bare names, which land at the top of the bundle directory
    // where BundleExists looks for them.
    std::string cmd =
        "cd " + src + " && /usr/bin/zip -q " + zip + " ca.pem cert.pem key.pem env.sh";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return zip;
  }

  FakeDocker fake_;
  std::string root_;
};

TEST_F(UCPBundle, BundleNamingTheEngineGivesAClientThatListsServices) {
  std::string zip = MakeZip(fake_.TLSHost());
  std::string dir = root_ + "/q/ucp_bundle";
  auto c = NewUCPClient(zip, dir);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ((*c)->Options().APIVersion, "1.30");
  auto svcs = (*c)->ServiceList({});
  ASSERT_TRUE(svcs.has_value()) << svcs.error().Message();
  ASSERT_EQ(svcs->size(), 1u);
  EXPECT_EQ((*svcs)[0].Spec.Name, "web");
  EXPECT_EQ(fake_.Requests().back(), "GET /v1.30/services");

  // A complete bundle is used as it stands: the archive is not read again.
  fs::remove(zip);
  auto again = NewUCPClient(zip, dir);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_TRUE((*again)->ServiceList({}).has_value());
}

TEST_F(UCPBundle, IncompleteDirectoryIsExtractedAgain) {
  std::string dir = root_ + "/partial";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // cert.pem is left out, so the directory counts as incomplete and is extracted over. The old
  // env.sh names port 1; finding the fake's host below shows that it was replaced.
  Write(dir + "/env.sh", "export DOCKER_HOST=tcp://127.0.0.1:1\n");
  Write(dir + "/ca.pem", "stale");
  Write(dir + "/key.pem", "stale");
  ASSERT_FALSE(dockeree::BundleExists(dir));
  auto c = NewUCPClient(MakeZip(fake_.TLSHost()), dir);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ((*c)->Options().Host, fake_.TLSHost());
  EXPECT_TRUE((*c)->ServiceList({}).has_value());
}

TEST_F(UCPBundle, FailuresNameTheirStep) {
  struct Case {
    std::string archive;
    std::string envsh;  // written into a complete directory instead, when not empty
    std::string want;
  };
  const Case cases[] = {
      {root_ + "/missing.zip", "", "unable to extract bundle from archive: "},
      {"", "# nothing\n",
       "unable to extract host from ucp client bundle: DOCKER_HOST variable "
       "not found"},
      {"", "export DOCKER_HOST=ftp://x\n", "unable to access ucp docker api: "},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case has a directory of its own, so files from one cannot complete the bundle of
    // another.
    std::string dir = root_ + "/case" + std::to_string(i++);
    if (!c.envsh.empty()) {
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
      // Only the names count for BundleExists, so one byte of text gets past extraction to the
      // step under test.
      for (const char* f : {"ca.pem", "cert.pem", "key.pem"}) {
        Write(dir + "/" + f, "x");
      }
      Write(dir + "/env.sh", c.envsh);
    }
    auto r = NewUCPClient(c.archive, dir);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << r.error().Message();
  }
}

TEST_F(UCPBundle, EmptyPathGivesTheLocalSocketClient) {
  const char* saved = std::getenv("TMPDIR");
  // A copy, since setenv may overwrite what getenv returned.
  std::string keep = saved ? saved : "";
  ::setenv("TMPDIR", root_.c_str(), 1);
  std::string dir = dockeree::DefaultBundleDir();
  // With TMPDIR changed, this becomes a complete bundle in the default directory. Were it used for
  // an empty path, the client's host would be the one at port 1.
  fs::create_directories(dir);
  for (const char* f : {"ca.pem", "cert.pem", "key.pem", "env.sh"}) {
    Write(dir + "/" + f, "export DOCKER_HOST=tcp://127.0.0.1:1\n");
  }
  auto c = NewFromBundleOrSocket("");
  // Restored before the assertions, because a failed ASSERT leaves the test at once.
  if (saved) {
    ::setenv("TMPDIR", keep.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ((*c)->Options().Host, "unix:///var/run/docker.sock");
  EXPECT_EQ((*c)->Options().APIVersion, "1.30");
}

}  // namespace
}  // namespace quorvessa::platform::docker
