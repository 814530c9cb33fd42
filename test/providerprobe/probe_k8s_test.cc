/*
 * Drives the probe's command line in-process against a fake Kubernetes API and checks exit codes
 * and printed text. Each test gets its own fake server and a settings file pointing at it, both
 * prepared in SetUp. The single test goes through reading, watching and updating in turn on that
 * one server.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "test/fakek8s/fake_k8s.h"
#include "test/providerprobe/probe.h"

namespace test::providerprobe {
namespace {

using kubernetes::Kind;
using ::testing::HasSubstr;
using ::testing::Not;

class K8sProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    test::fakek8s::Options opts;
    opts.StatusTargets = {{"a", "web"}};
    auto fake = test::fakek8s::FakeK8s::Start(opts);
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = std::move(*fake);
    // The process id keeps test processes running at the same time from sharing a settings file.
    settings_ = (std::filesystem::temp_directory_path() /
                 ("probe-k8s-" + std::to_string(getpid()) + ".toml"))
                    .string();
    // The unnamed stream closes at the end of the statement, so the file is complete before the
    // probe reads it.
    std::ofstream(settings_) << "[Kubernetes]\nEndpoint = \"" << fake_->URL()
                             << "\"\nToken = \"s3cret\"\nNamespaces = [\"a\"]\n";
    fake_->SetList(Kind::Secret, "a",
                   {test::fakek8s::Object("a", "tls", "1", "{}", R"("data":{"tls.key":"a2V5"})")},
                   "1");
    fake_->SetList(Kind::Ingress, "a", {test::fakek8s::Object("a", "web", "2")}, "2");
  }
  void TearDown() override { std::filesystem::remove(settings_); }

  // Puts the command word and settings path in front of `args`. Both output strings are
  // overwritten per call, so an assertion sees the latest run alone.
  int Probe(std::vector<std::string> args, std::string& out, std::string& err) {
    args.insert(args.begin(), {"k8s", "--settings", settings_});
    std::ostringstream o, e;
    int rc = Main(args, o, e);
    out = o.str();
    err = e.str();
    return rc;
  }

  std::unique_ptr<test::fakek8s::FakeK8s> fake_;
  std::string settings_;
};

TEST_F(K8sProbe, GetWatchAndUpdateStatus) {
  std::string out, err;
  ASSERT_EQ(Probe({"--get", "secret", "a/tls"}, out, err), 0) << err;
  EXPECT_THAT(out, HasSubstr(R"("dataKeys":["tls.key"])"));
  // The key name may be printed, but the secret's stored value must not be.
  EXPECT_THAT(out, Not(HasSubstr("a2V5")));
  EXPECT_THAT(out, Not(HasSubstr("key\"\n")));

  // Namespace "b" is outside the configured list and is an error of its own, whereas "a/none" lies
  // in a watched namespace and is merely not found.
  EXPECT_EQ(Probe({"--get", "service", "b/x"}, out, err), 1);
  EXPECT_THAT(err, HasSubstr("namespace is not within watched namespaces"));
  EXPECT_EQ(Probe({"--get", "service", "a/none"}, out, err), 1);
  EXPECT_THAT(err, HasSubstr("service a/none not found"));

  ASSERT_EQ(Probe({"--watch", "--events", "1"}, out, err), 0) << err;
  EXPECT_THAT(out, HasSubstr(R"("kind":"Ingress")"));

  ASSERT_EQ(Probe({"--update-status", "a/web", "--ip", "10.0.0.9"}, out, err), 0) << err;
  EXPECT_EQ(out, "ok\n");
  // An unknown kind counts as a usage error, so 2 is expected and not 1.
  EXPECT_EQ(Probe({"--get", "widget", "a/web"}, out, err), 2);
}

}  // namespace
}  // namespace test::providerprobe
