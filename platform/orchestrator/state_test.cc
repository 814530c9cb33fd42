// The state directory: modes of what it writes, node.json, the node key and the DEK in the
// clear and wrapped with the unlock key, and the clear key copy on a memory file system.
#include "platform/orchestrator/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/orchestrator/status.h"
#include "platform/orchestrator/token.h"
#include "test/orchestrator/testing.h"

namespace qvorch {
namespace {

const char kKeyPEM[] = "-----BEGIN PRIVATE KEY-----\nnot really\n-----END PRIVATE KEY-----\n";

class QvorchStateDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-state-XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::string root_;
};

TEST_F(QvorchStateDir, FilesArePrivateWhateverTheUmaskAndTheModesBefore) {
  mode_t old = umask(0);
  std::string path = root_ + "/node";
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((path + "/certs").c_str(), 0777), 0);
  std::ofstream(path + "/certs/node.crt") << "old";
  ASSERT_EQ(chmod((path + "/certs/node.crt").c_str(), 0644), 0);

  StateDir dir(path + "/");
  ASSERT_OK(dir.Prepare());
  ASSERT_OK(dir.WriteCertificates("cert", "ca"));
  ASSERT_OK(dir.WriteKey(kKeyPEM, ""));
  ASSERT_OK(dir.WriteDEK(std::string(32, 'd'), ""));
  v1::NodeState state;
  state.set_node_id("n1");
  ASSERT_OK(dir.WriteNodeState(state));
  umask(old);

  for (const auto& e : std::filesystem::recursive_directory_iterator(path)) {
    EXPECT_EQ(Mode(e.path()), e.is_directory() ? 0700u : 0600u) << e.path();
  }
  EXPECT_EQ(Mode(path), 0700u);
  EXPECT_EQ(*dir.ReadCert(), "cert");
}

TEST_F(QvorchStateDir, NodeStateReadsBack) {
  StateDir dir(root_ + "/node");
  ASSERT_OK(dir.Prepare());
  EXPECT_FALSE(dir.HasNodeState());
  v1::NodeState state;
  state.set_node_id("n1");
  state.set_cluster_id("c1");
  state.set_role(v1::MANAGER);
  state.set_raft_id(0xfedcba9876543210ULL);
  state.set_advertise_addr("10.0.0.1:4242");
  state.set_etcd_peer_port(4244);
  auto* peer = state.add_managers();
  peer->set_node_id("n2");
  peer->set_addr("10.0.0.2:4242");
  ASSERT_OK(dir.WriteNodeState(state));
  EXPECT_TRUE(dir.HasNodeState());
  auto back = dir.ReadNodeState();
  ASSERT_OK(back);
  EXPECT_EQ(back->SerializeAsString(), state.SerializeAsString());

  std::ofstream(dir.NodeStatePath()) << "{not json";
  EXPECT_FALSE(dir.ReadNodeState());
}

TEST_F(QvorchStateDir, UnlockKeyWrapsTheNodeKeyAndTheDEK) {
  StateDir dir(root_ + "/node");
  ASSERT_OK(dir.Prepare());
  const std::string key = NewUnlockKey();
  const std::string dek(32, '\x17');
  ASSERT_OK(dir.WriteKey(kKeyPEM, key));
  ASSERT_OK(dir.WriteDEK(dek, key));
  EXPECT_TRUE(dir.Locked());
  std::string onDisk = *ReadFile(dir.KeyPath());
  EXPECT_EQ(onDisk.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(ReadFile(dir.DEKPath())->find(dek), std::string::npos);

  struct Read {
    std::string name;
    std::function<base::Result<std::string>(std::string_view)> read;
    std::string want;
  };
  const Read reads[] = {
      {"key", [&](std::string_view k) { return dir.ReadKey(k); }, kKeyPEM},
      {"dek", [&](std::string_view k) { return dir.ReadDEK(k); }, dek},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.name);
    auto none = r.read("");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(), kLockedState);
    auto wrong = r.read(NewUnlockKey());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().Message(), kWrongUnlockKey);
    auto right = r.read(key);
    ASSERT_OK(right);
    EXPECT_EQ(*right, r.want);
  }

  // Without an unlock key the state is in the clear, and any key given reads it.
  ASSERT_OK(dir.WriteKey(kKeyPEM, ""));
  EXPECT_FALSE(dir.Locked());
  EXPECT_EQ(*dir.ReadKey(key), kKeyPEM);
  EXPECT_FALSE(dir.WriteKey(kKeyPEM, "short"));
}

TEST_F(QvorchStateDir, RuntimeKeyIsPrivateAndGoesAway) {
  std::string runtime = root_ + "/run";
  ASSERT_EQ(mkdir(runtime.c_str(), 0755), 0);
  std::string dir = runtime + "/qvorch-n1";
  {
    // A folder a killed process left is replaced.
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::ofstream(dir + "/stale") << "x";
    auto rk = RuntimeKey::Write(runtime, "n1", kKeyPEM);
    ASSERT_OK(rk);
    EXPECT_EQ((*rk)->Path(), dir + "/node.key");
    EXPECT_EQ(*ReadFile((*rk)->Path()), kKeyPEM);
    EXPECT_EQ(Mode(dir), 0700u);
    EXPECT_EQ(Mode((*rk)->Path()), 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir + "/stale"));
    ASSERT_OK((*rk)->Replace("new"));
    EXPECT_EQ(*ReadFile((*rk)->Path()), "new");
  }
  EXPECT_FALSE(std::filesystem::exists(dir));

  // Never through a link someone put in the way.
  ASSERT_EQ(symlink(root_.c_str(), dir.c_str()), 0);
  EXPECT_FALSE(RuntimeKey::Write(runtime, "n1", kKeyPEM));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/run"));
}

}  // namespace
}  // namespace qvorch
