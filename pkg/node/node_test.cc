// The local ground of a node (sockets, state directory and its backup) and the three
// constructors' checks, up to the layer's node that they make without starting it.
#include "pkg/node/node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/api/core/token/token.h"
#include "pkg/node/bytestore.h"
#include "pkg/node/statedir.h"
#include "platform/base/file.h"
#include "platform/orchestrator/token.h"
#include "platform/testing/testing.h"

namespace quorvessa::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// The temporary stream is closed at the end of its statement, so the content is on file before
// chmod runs. The mode is set by chmod because the one a new file gets from the stream depends on
// the umask, and several tests compare exact permissions.
void Write(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path) << content;
  chmod(path.c_str(), mode);
}

// Any failed read gives "<missing>", so a comparison with the expected content fails with a
// readable message instead of ending the test program.
std::string Read(const std::string& path) { return base::ReadFile(path).value_or("<missing>"); }

// Lists the direct entries only, in whatever order the file system gives them, hence the unordered
// matchers at the callers. A missing directory throws.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

// A unix socket file left at `path` by a process that is gone.
void StaleSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a small fixed array, 108 bytes on Linux, so the path has to be short; those under
  // the /tmp scratch directory are.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  // Closing the descriptor does not unlink the file that bind made, and that leftover file is what
  // the tests need.
  close(fd);
}

// A loopback TCP listener that accepts in the kernel's backlog: a reachable peer.
class Peer {
 public:
  Peer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero from the initialiser, so the kernel picks a free one; getsockname
    // below reads back which.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  // From here on connections to the address are refused, as long as no one else takes the port.
  // Tests use a short-lived Peer in a block of its own to get an address where nobody answers.
  ~Peer() { close(fd_); }
  const std::string& Addr() const { return addr_; }

 private:
  int fd_ = -1;
  std::string addr_;
};

// Wraps a raw join token together with a key and a role in the hashed form that CheckTokenHash
// reads back. An empty `key` gives a token without an encryption key. The join secret is new on
// each call, so two tokens are never compared with each other, only with what is read out of the
// same one.
std::string Token(qvorch::v1::NodeRole role, const std::string& key) {
  return core::token::appendHash(
      {qvorch::FormatJoinToken({std::string(64, 'a'), qvorch::NewJoinSecret()}), key, role});
}

// Supplies a scratch directory, a reachable peer and ready configurations for the three
// constructors. The fixed ports in them cause no clashes because the bootstrap and control nodes
// built here are never started; the single test that calls Start uses a data node, which has no
// listen address.
class NodeGround : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-pkgnode-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // `controlNodes` decides what happens to an existing state directory: with 1 it stays in place
  // and may be recovered from, with more its content moves into backup.
  BootstrapConfiguration Bootstrap(int64_t controlNodes) const {
    BootstrapConfiguration c;
    c.Listen = "127.0.0.1:4242";
    c.Advertise = "127.0.0.1:4242";
    c.StateDir = Path("state");
    c.QuorvessaSocket = Path("q.sock");
    c.QuorvessaCTLAPI = BootstrapQuorvessaCTLAPIConfiguration{":55055", Path("ctl.sock")};
    c.ControlNodes = controlNodes;
    return c;
  }
  // The peer has to be listening when the constructor runs, since joining starts with a
  // reachability check; peer_ lives as long as the fixture, so it is.
  ManagerConfiguration Manager(const std::string& token) const {
    ManagerConfiguration c;
    c.Listen = "127.0.0.1:4243";
    c.Advertise = "127.0.0.1:4243";
    c.PeerAddresses = types::Peers({peer_.Addr()});
    c.Token = token;
    c.StateDir = Path("state");
    c.QuorvessaSocket = Path("q.sock");
    return c;
  }
  WorkerConfiguration Worker(const std::string& token) const {
    WorkerConfiguration c;
    c.PeerAddresses = types::Peers({peer_.Addr()});
    c.Token = token;
    c.StateDir = Path("state");
    return c;
  }

  std::string dir_;
  Peer peer_;
};

TEST_F(NodeGround, PrepareSockRemovesOnlyASocketAFileOrAnEmptyDirectory) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    // Also the expected success of the call: true means that the path is free afterwards, which
    // holds from the start for "nothing".
    bool removed;
  };
  const Case cases[] = {
      {"nothing", [](const std::string&) {}, true},
      {"a stale socket", StaleSocket, true},
      {"a regular file", [](const std::string& p) { Write(p, "x"); }, true},
      {"an empty directory", [](const std::string& p) { fs::create_directory(p); }, true},
      {"a directory with content",
       [](const std::string& p) {
         fs::create_directory(p);
         Write(p + "/keep", "k");
       },
       false},
      {"a symbolic link", [this](const std::string& p) { fs::create_symlink(Path("target"), p); },
       false},
  };
  // The link's target is a regular file, a kind that would be removed. If prepareSock followed the
  // link it would take the path for such a file, so the refusal shows that it judges the link
  // itself.
  Write(Path("target"), "t");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The distance of `c` from the start of the array is its index, which gives each case a path
    // of its own. It works only because the loop binds `c` by reference.
    const std::string path = Path("sock-" + std::to_string(&c - cases));
    c.make(path);
    auto st = internal::prepareSock(path);
    EXPECT_EQ(st.has_value(), c.removed);
    // symlink_status looks at the entry itself, whereas a plain exists would follow the link and
    // report on its target.
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), !c.removed);
    if (!c.removed) {
      EXPECT_THAT(st.error().Message(), HasSubstr("\"" + path + "\""));
    }
  }
  EXPECT_EQ(Read(Path("target")), "t");
}

TEST_F(NodeGround, PrepareStateDirMovesTheOldStateIntoBackup) {
  const std::string state = Path("state");
  fs::create_directories(state + "/certs/deep");
  // Stands for a backup from an earlier run. It must be discarded, not merged: "older" is missing
  // from the names expected in the new backup.
  fs::create_directories(state + "/backup/older");
  Write(state + "/backup/older/gone", "g");
  Write(state + "/node.json", "{}", 0640);
  Write(state + "/certs/node.key", "key", 0600);
  Write(state + "/certs/deep/x", "x");
  fs::create_symlink("/etc/hostname", state + "/link");
  // A mode unlike the usual default for new directories, so that it can be recognised on the
  // copies below.
  chmod(state.c_str(), 0710);

  ASSERT_OK(internal::prepareStateDir(state));
  EXPECT_THAT(Names(state), UnorderedElementsAre("backup"));
  const std::string b = state + "/backup";
  EXPECT_THAT(Names(b), UnorderedElementsAre("node.json", "certs", "link"));
  EXPECT_EQ(Read(b + "/node.json"), "{}");
  EXPECT_EQ(Read(b + "/certs/node.key"), "key");
  EXPECT_EQ(Read(b + "/certs/deep/x"), "x");
  EXPECT_EQ(fs::status(b + "/node.json").permissions(), fs::perms(0640));
  EXPECT_EQ(fs::status(b + "/certs/node.key").permissions(), fs::perms(0600));
  // certs was created with the default mode, so 0710 can only come from the state directory: files
  // keep their own permissions in the backup, while a subdirectory takes those of its root.
  EXPECT_EQ(fs::status(b + "/certs").permissions(), fs::perms(0710));
  // The link is copied as a link, never followed.
  ASSERT_TRUE(fs::is_symlink(b + "/link"));
  EXPECT_EQ(fs::read_symlink(b + "/link"), "/etc/hostname");

  // A missing directory needs nothing; the root is never a state directory.
  ASSERT_OK(internal::prepareStateDir(Path("missing")));
  EXPECT_FALSE(fs::exists(Path("missing")));
  // The last two spellings equal the root only once the path is normalised, so comparing the text
  // with "/" would not be enough to refuse them.
  for (const char* root : {"/", "//", "/tmp/.."}) {
    auto st = internal::prepareStateDir(root);
    ASSERT_FALSE(st) << root;
    EXPECT_THAT(st.error().Message(), HasSubstr("refusing"));
  }
}

TEST_F(NodeGround, AnEntryThatCannotBeCopiedStaysWhereItWas) {
  const std::string state = Path("state");
  fs::create_directories(state + "/sub");
  // A named pipe is neither a file, a directory nor a link, and opening one for reading blocks
  // until a writer appears, so it cannot be treated like a regular file.
  ASSERT_EQ(mkfifo((state + "/pipe").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((state + "/sub/pipe").c_str(), 0600), 0);
  Write(state + "/sub/file", "f");

  // Entries that cannot be copied do not fail the call; the rest is still moved.
  ASSERT_OK(internal::prepareStateDir(state));
  // sub stays because it still holds its pipe, although its regular file has gone to the backup. A
  // directory can thus end up split between the two places.
  EXPECT_THAT(Names(state), UnorderedElementsAre("backup", "pipe", "sub"));
  EXPECT_THAT(Names(state + "/sub"), UnorderedElementsAre("pipe"));
  EXPECT_EQ(Read(state + "/backup/sub/file"), "f");
  EXPECT_FALSE(fs::exists(state + "/backup/pipe"));
}

TEST_F(NodeGround, CopyFileNeverWritesThroughAnExistingTarget) {
  Write(Path("src"), "new", 0640);
  Write(Path("dst"), "old");
  // The link dangles on purpose: an ordinary create-and-write through it would bring "victim" into
  // being.
  fs::create_symlink(Path("victim"), Path("link"));
  EXPECT_FALSE(internal::copyFile(Path("src"), Path("dst"), true));
  EXPECT_FALSE(internal::copyFile(Path("src"), Path("link"), true));
  EXPECT_EQ(Read(Path("dst")), "old");
  EXPECT_FALSE(fs::exists(Path("victim")));
  // The third argument asks for the source to be removed, but only after a successful copy. After
  // both refusals src is still whole; after the copy below it is gone.
  EXPECT_EQ(Read(Path("src")), "new");

  ASSERT_OK(internal::copyFile(Path("src"), Path("copy"), true));
  EXPECT_EQ(Read(Path("copy")), "new");
  EXPECT_EQ(fs::status(Path("copy")).permissions(), fs::perms(0640));
  EXPECT_FALSE(fs::exists(Path("src")));
}

TEST_F(NodeGround, OneNodeBootstrapKeepsItsStateAndRecoversFromIt) {
  struct Case {
    std::string name;
    std::vector<std::string> entries;
    bool recovering;
  };
  const Case cases[] = {
      {"no state directory", {}, false},
      {"only lost+found", {"lost+found"}, false},
      {"another entry", {"lost+found", "other"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, so each has to start without what the previous one left.
    fs::remove_all(Path("state"));
    for (const auto& e : c.entries) {
      fs::create_directories(Path("state/" + e));
    }
    BootstrapConfiguration cfg = Bootstrap(1);
    auto node = NewBootstrap(cfg);
    // Checked before the outcome of the call, since the flag is set even when NewBootstrap then
    // fails, as it does in the last case.
    EXPECT_EQ(cfg.Recovering(), c.recovering);
    if (c.recovering) {
      // Forced from a state that is not a manager's: the layer's own error, unchanged.
      ASSERT_FALSE(node);
      // "other" is enough to make the directory count as state, but the layer finds nothing of a
      // manager in it. Recovery from a real state is covered by the cluster test.
      EXPECT_EQ(node.error().Message(), qvorch::kNotManagerState);
    } else {
      ASSERT_OK(node);
      EXPECT_FALSE((*node)->Settings().ForceNewCluster);
      EXPECT_FALSE((*node)->Settings().AutoLockManagers);
      EXPECT_EQ((*node)->Settings().ControlSocket, Path("q.sock"));
    }
    if (!c.entries.empty()) {
      // With "lost+found" and "other" the count stays at 2; a move into backup would have left a
      // single entry.
      EXPECT_EQ(Names(Path("state")).size(), c.entries.size());
    }
  }
}

TEST_F(NodeGround, JoiningNodesAndABootstrapOfSeveralStartEmptyWithTheOldStateInBackup) {
  const std::string key = qvorch::FormatUnlockKey(qvorch::NewUnlockKey());
  const std::function<base::Result<std::unique_ptr<Node>>()> makers[] = {
      [&] {
        // NewBootstrap writes to its configuration through a non-const reference, so it needs a
        // named object here, unlike the two joining constructors.
        BootstrapConfiguration c = Bootstrap(3);
        return NewBootstrap(c);
      },
      [&] { return NewManager(Manager(Token(qvorch::v1::MANAGER, key))); },
      [&] { return NewWorker(Worker(Token(qvorch::v1::WORKER, ""))); },
  };
  for (const auto& make : makers) {
    SCOPED_TRACE(&make - makers);
    fs::remove_all(Path("state"));
    fs::create_directories(Path("state/backup"));
    // An earlier backup, which has to give way: after each constructor the backup holds only the
    // node.json that was in the state directory just before.
    Write(Path("state/backup/older"), "o");
    Write(Path("state/node.json"), "{}");
    auto node = make();
    ASSERT_OK(node);
    EXPECT_THAT(Names(Path("state")), UnorderedElementsAre("backup"));
    EXPECT_THAT(Names(Path("state/backup")), UnorderedElementsAre("node.json"));
  }
  BootstrapConfiguration several = Bootstrap(3);
  auto node = NewBootstrap(several);
  ASSERT_OK(node);
  EXPECT_TRUE((*node)->Settings().AutoLockManagers);
  // The state directory is not empty at this point, as the loop left a backup in it, yet a
  // bootstrap of several control nodes does not recover from it.
  EXPECT_FALSE(several.Recovering());
}

TEST_F(NodeGround, StaleSocketsAreRemovedAndADirectoryWithContentIsRefused) {
  StaleSocket(Path("q.sock"));
  // A plain file in place of the second socket, so that both removable leftovers are tried in one
  // call.
  Write(Path("ctl.sock"), "");
  BootstrapConfiguration cfg = Bootstrap(1);
  ASSERT_OK(NewBootstrap(cfg));
  EXPECT_FALSE(fs::exists(Path("q.sock")));
  EXPECT_FALSE(fs::exists(Path("ctl.sock")));

  // The path was cleared by the first bootstrap, so it can now become a directory with content,
  // which must be refused rather than deleted.
  fs::create_directories(Path("ctl.sock/inside"));
  auto refused = NewBootstrap(cfg);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(),
              StartsWith("unable to bootstrap the cluster: unable to configure the QuorvessaCTL "
                         "socket \"" +
                         Path("ctl.sock") + "\" for the bootstrap node "));
  EXPECT_TRUE(fs::exists(Path("ctl.sock/inside")));

  fs::create_directories(Path("q.sock/inside"));
  // A control node's socket follows the same rule as the bootstrap node's, but the message comes
  // without the "unable to bootstrap the cluster" prefix.
  auto manager = NewManager(Manager(Token(qvorch::v1::MANAGER, "QVLOCK01-AAAA")));
  ASSERT_FALSE(manager);
  EXPECT_THAT(manager.error().Message(), StartsWith("unable to configure the Quorvessa socket \"" +
                                                    Path("q.sock") + "\" for the control-node "));
}

TEST_F(NodeGround, TokensAreCheckedForTheirRoleAndTheirKey) {
  // `raw` is the key as the layer's settings hold it, `key` the text form that travels in a token.
  // The constructor has to turn the second back into the first, which the UnlockKey check below
  // verifies.
  const std::string raw = qvorch::NewUnlockKey();
  const std::string key = qvorch::FormatUnlockKey(raw);
  struct Case {
    std::string name;
    bool manager;
    std::string token;
    std::string error;  // a prefix; empty: accepted
  };
  // A control node must get a key with its token and a data node may go without one. The damaged
  // token has lost its first character, and only the start of its error is fixed.
  const Case cases[] = {
      {"control node with a key", true, Token(qvorch::v1::MANAGER, key), ""},
      {"control node without a key", true, Token(qvorch::v1::MANAGER, ""),
       "control-node token not well-formatted"},
      {"control node with a data-node token", true, Token(qvorch::v1::WORKER, key),
       "cannot validate control-node token: the given token cannot be used for node with role "
       "control-node"},
      {"control node with a damaged key", true, Token(qvorch::v1::MANAGER, "QVLOCK01-!!"),
       "unable to parse control-node encryption key: invalid unlock key"},
      {"data node without a key", false, Token(qvorch::v1::WORKER, ""), ""},
      {"data node with a key", false, Token(qvorch::v1::WORKER, key), ""},
      {"data node with a control-node token", false, Token(qvorch::v1::MANAGER, key),
       "cannot validate data-node token: the given token cannot be used for node with role "
       "data-node"},
      {"data node with a damaged token", false, Token(qvorch::v1::WORKER, "").substr(1),
       "cannot validate data-node token: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = c.manager ? NewManager(Manager(c.token)) : NewWorker(Worker(c.token));
    if (!c.error.empty()) {
      ASSERT_FALSE(node);
      EXPECT_THAT(node.error().Message(), StartsWith(c.error));
      // Join tokens are secrets, so even an error about a bad one must not repeat it.
      EXPECT_THAT(node.error().Message(), ::testing::Not(HasSubstr(c.token)));
      continue;
    }
    ASSERT_OK(node);
    auto meta =
        core::token::CheckTokenHash(c.token, c.manager ? qvorch::v1::MANAGER : qvorch::v1::WORKER);
    const qvorch::NodeConfig& s = (*node)->Settings();
    EXPECT_EQ(s.JoinAddr, peer_.Addr());
    // The layer gets just the cluster's own join token; the key and the role that were wrapped
    // around it are taken off first.
    EXPECT_EQ(s.JoinToken, meta->ClusterToken);
    // The rule is the same for both roles: a key in the token reaches the settings in raw form, no
    // key leaves them empty.
    EXPECT_EQ(s.UnlockKey, meta->EncryptionKey.empty() ? "" : raw);
    // A data node offers no control socket and listens on no address of its own, so both settings
    // stay empty for it.
    EXPECT_EQ(s.ControlSocket, c.manager ? Path("q.sock") : "");
    EXPECT_EQ(s.ListenAddr, c.manager ? "127.0.0.1:4243" : "");
  }

  // A peer that nobody listens on.
  WorkerConfiguration far = Worker(Token(qvorch::v1::WORKER, ""));
  {
    Peer gone;
    far.PeerAddresses = types::Peers({gone.Addr()});
  }
  // The peer is tried in the constructor itself, so an unreachable cluster shows up before any
  // node is made or started.
  auto unreachable = NewWorker(far);
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(unreachable.error().Message(), StartsWith("unable to reach peer IP address: "));
}

TEST_F(NodeGround, ANodeThatEndsBeforeItIsReadyGivesItsOwnError) {
  std::string closed;
  {
    // Leaves the block at once, which closes the listener and makes its address one that refuses
    // connections.
    Peer gone;
    closed = gone.Addr();
  }
  // The peer answered the reachability check; the manager is gone by the time the node joins.
  auto node = NewWorker(Worker(Token(qvorch::v1::WORKER, "")),
                        [&](qvorch::NodeConfig& c) { c.JoinAddr = closed; });
  ASSERT_OK(node);
  auto st = (*node)->Start(test::Timeout(120s));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("unable to start the node: "));
  // An error other than the deadline shows that Start noticed the node's end by itself instead of
  // waiting out its 30 s ReadyTimeout.
  EXPECT_FALSE(st.error().Is(&base::kDeadlineExceeded)) << st.error().Message();
}

TEST_F(NodeGround, SwarmSecretTokensLoseTheirTrailingWhiteSpace) {
  // Four characters follow the token: a carriage return, a newline, a space and a newline. All of
  // them must go, not just one final newline.
  Write(Path("quorvessa-data-node-join-token"), "ABCDEF\r\n \n");
  auto token = SwarmSecretToken("quorvessa-data-node-join-token", dir_);
  ASSERT_OK(token);
  EXPECT_EQ(*token, "ABCDEF");
  EXPECT_FALSE(SwarmSecretToken("missing", dir_));
}

// The environment belongs to the whole process, so the order of the steps matters: host unset
// gives the external endpoint, both set give the in-cluster settings even without an endpoint, and
// an empty port counts as unset again.
TEST(KubernetesTokenStorage, InsideAPodTheServiceAccountIsUsed) {
  unsetenv("KUBERNETES_SERVICE_HOST");
  setenv("KUBERNETES_SERVICE_PORT", "443", 1);
  auto external = createStoreJoinTokensKubernetesClient("https://k:6443", "bearer");
  ASSERT_OK(external);
  EXPECT_FALSE(external->InCluster);
  EXPECT_EQ(external->Host, "https://k:6443");
  setenv("KUBERNETES_SERVICE_HOST", "10.0.0.1", 1);
  auto inside = createStoreJoinTokensKubernetesClient("", "");
  ASSERT_OK(inside);
  EXPECT_TRUE(inside->InCluster);
  setenv("KUBERNETES_SERVICE_PORT", "", 1);
  // With the port emptied the external path is taken, and a bearer token alone is not enough for
  // it: the endpoint is required.
  auto missing = createStoreJoinTokensKubernetesClient("", "bearer");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "endpoint missing for external cluster client");
  // Both are cleared so that later tests in this process do not appear to run inside a pod.
  unsetenv("KUBERNETES_SERVICE_HOST");
  unsetenv("KUBERNETES_SERVICE_PORT");
}

// The options are added to one configuration step by step without clearing the earlier ones, so
// the test also fixes their precedence: Swarm goes before the output directory, and Kubernetes
// before both. The makers record their calls in `made`, where the final check expects exactly two,
// in order.
TEST_F(NodeGround, MakeByteStoreFollowsTheBootstrapOptions) {
  std::vector<std::string> made;
  ByteStoreMakers makers{
      .Kubernetes = [&](const BootstrapKubernetesConfiguration& k,
                        const std::string& cluster) -> base::Result<ByteStorePtr> {
        made.push_back("kubernetes " + k.Namespace + " " + cluster);
        return base::NewError("no cluster here");
      },
      .Swarm = [&](const platform::swarm::Client&,
                   const std::string&) -> base::Result<ByteStorePtr> { return nullptr; },
      .Filesystem = [&](const std::string& dir) -> base::Result<ByteStorePtr> {
        made.push_back("files " + dir);
        // A null store with no error is still a success for the caller, which is all the first
        // call checks.
        return nullptr;
      },
  };
  BootstrapConfiguration cfg = Bootstrap(1);
  cfg.ClusterName = "qv";
  cfg.MTLSCertsOutputDir = Path("certs");
  ASSERT_OK(MakeByteStore(cfg, makers));
  // No such bundle exists, so making the Docker client fails and the Swarm maker is not reached.
  // The error also shows that the output directory, still set, was not used as a fallback.
  cfg.SwarmMode = BootstrapSwarmConfiguration{.UCPBundlePath = Path("missing.zip")};
  auto swarm = MakeByteStore(cfg, makers);
  ASSERT_FALSE(swarm);
  EXPECT_THAT(swarm.error().Message(), StartsWith("unable to create docker client: "));
  cfg.Kubernetes = BootstrapKubernetesConfiguration{.Namespace = "ns"};
  auto kube = MakeByteStore(cfg, makers);
  ASSERT_FALSE(kube);
  // The maker's own message is kept behind a prefix that says which step failed.
  EXPECT_EQ(kube.error().Message(), "unable to create kubernetes client: no cluster here");
  EXPECT_THAT(made, ::testing::ElementsAre("files " + Path("certs"), "kubernetes ns qv"));
}

}  // namespace
}  // namespace quorvessa::node
