/*
 * Checks the scheduling functions against a scheduler that only records, and both controllers
 * against real sockets with gRPC clients in the same process. The serving tests share one order:
 * Start binds, a Serving runs Wait on a second thread, clients make calls, then Close or Shutdown
 * ends Wait and its status is collected. The API behind the controllers is built on test doubles,
 * so an answer holding the double's data has passed through the whole serving path.
 */
#include "pkg/api/quorvessactl/controllers.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "pkg/api/mtls/mtls.h"
#include "pkg/api/quorvessactl/service.h"
#include "pkg/api/quorvessactl/testing.h"
#include "platform/testing/testing.h"
#include "test/orchestrator/testnode.h"

namespace quorvessa::quorvessactl {
namespace {

namespace fs = std::filesystem;

// Keeps each spec it is given and reports success; nothing is scheduled. The spec is stored before
// the ID is built, so the count is already 1 on the first call and the IDs run svc1, svc2 and so
// on.
class recordingScheduler final : public serviceScheduler {
 public:
  base::Result<std::string> CreateGlobalService(v1::ServiceSpec spec) override {
    specs.push_back(std::move(spec));
    return std::string("svc") + std::to_string(specs.size());
  }
  std::vector<v1::ServiceSpec> specs;
};

TEST(ScheduleServices, GlobalOnControlNodesRestartedAlways) {
  recordingScheduler s;
  EXPECT_EQ(ScheduleNetService(s, ":55055", "cert", "key", "client").value_or(""), "svc1");
  EXPECT_EQ(ScheduleUnixService(s, "/var/run/quorvessactl.sock").value_or(""), "svc2");
  ASSERT_EQ(s.specs.size(), 2u);
  // A copy, not a reference: the later ScheduleNetService call appends to specs, which may
  // reallocate the vector while net is still read afterwards.
  const v1::ServiceSpec net = s.specs[0];
  EXPECT_EQ(net.annotations().name(), "quorvessa-quorvessactlapi-net-service");
  EXPECT_EQ(net.annotations().labels().at("service-name"), "QuorvessactlAPI-net");
  EXPECT_EQ(net.task().runtime().kind(), "quorvessa-quorvessactlapi-net-task");
  EXPECT_EQ(net.task().runtime().payload().value(),
            R"({"Addr":":55055","ServerCertSecretID":"cert","ServerKeySecretID":"key",)"
            R"("ClientCertSecretID":"client"})");
  // The payload only names the secrets; the controller finds them among those delivered to the
  // node, so the task must list all three as resources too.
  ASSERT_EQ(net.task().resources_size(), 3);
  EXPECT_EQ(net.task().resources(0).id(), "cert");
  EXPECT_EQ(net.task().resources(1).id(), "key");
  EXPECT_EQ(net.task().resources(2).id(), "client");
  EXPECT_EQ(net.task().resources(2).type(), v1::ResourceReference::SECRET);
  const v1::ServiceSpec local = s.specs[1];
  EXPECT_EQ(local.annotations().name(), "quorvessa-quorvessactlapi-unix-service");
  EXPECT_EQ(local.annotations().labels().at("service-name"), "QuorvessactlAPI-unix");
  EXPECT_EQ(local.task().runtime().kind(), "quorvessa-quorvessactlapi-unix-task");
  // The payload here is the bare path, not JSON, which is why ConfigFromPayload has to refuse such
  // a string below.
  EXPECT_EQ(local.task().runtime().payload().value(), "/var/run/quorvessactl.sock");
  EXPECT_EQ(local.task().resources_size(), 0);
  for (const auto& spec : s.specs) {
    EXPECT_EQ(spec.task().placement().constraints(0), "node.role==manager");
    EXPECT_EQ(spec.task().restart().condition(), v1::RestartPolicy::ANY);
    EXPECT_EQ(spec.update().parallelism(), 1u);
  }

  ASSERT_OK(ScheduleNetService(s, "", "", "", ""));
  EXPECT_EQ(
      s.specs.back().task().runtime().payload().value(),
      R"({"Addr":"","ServerCertSecretID":"","ServerKeySecretID":"","ClientCertSecretID":""})");
  auto config = ConfigFromPayload(net.task().runtime().payload().value());
  ASSERT_OK(config);
  EXPECT_EQ(*config, (NetServiceConfig{":55055", "cert", "key", "client"}));
  auto bad = ConfigFromPayload("/var/run/x.sock");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("unable to unmarshal payload: "));
}

// Wait without a Start must return an error instead of blocking, and Close must still succeed. A
// null secret getter will do here because the secrets are read only at start.
TEST(Controllers, WaitWithoutStartFailsAtOnce) {
  testing::Doubles d;
  auto api = NewAPIServer(d.Dependencies());
  NetController net({}, api, nullptr);
  UnixController local(api, "/nonexistent/api.sock");
  base::Context ctx;
  auto st = net.Wait(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "quorvessactl API server is not initialized");
  st = local.Wait(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "quorvessactl API server on socket is not initialized");
  EXPECT_OK(net.Close());
  EXPECT_OK(local.Close());
}

// A controller's Wait on its own thread.
struct Serving {
  // The destructor of a future from std::async waits for the call to end. Close the controller
  // before a Serving goes out of scope, or the test hangs there; the controller is held by
  // reference and must outlive it.
  explicit Serving(qvorch::exec::Controller& c)
      : done(std::async(std::launch::async, [&c] { return c.Wait(base::Context()); })) {}
  std::future<base::Status> done;
};

// Makes one ListNodes call and tells whether it succeeded. The deadline of 20 seconds turns a
// server that never answers into a false result. The count is written after a failed call too,
// from whatever the response holds.
bool listNodes(const std::shared_ptr<grpc::Channel>& channel, int* count = nullptr) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  ::ListNodesResponse out;
  bool ok = NewAPIClient(channel)->ListNodes(&ctx, Empty(), &out).ok();
  if (count != nullptr) {
    *count = out.nodes_size();
  }
  return ok;
}

class UnixSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qvctl-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "api.sock").string();
    d_.nodes = {{.ID = "n1", .Role = "CONTROL NODE"}};
    api_ = NewAPIServer(d_.Dependencies());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<grpc::Channel> Channel() {
    grpc::ChannelArguments args;
    RaiseMessageLimits(args);
    return grpc::CreateCustomChannel("unix:" + path_, grpc::InsecureChannelCredentials(), args);
  }

  fs::path dir_;
  std::string path_;
  // Declared before api_, so it is destroyed after the server built on its dependencies.
  testing::Doubles d_;
  std::shared_ptr<APIServer> api_;
};

TEST_F(UnixSocket, ServesUntilClosedAndRemovesItsSocket) {
  UnixController c(api_, path_);
  ASSERT_OK(c.Start(base::Context()));
  struct stat st {};
  // Start alone must have made the socket, since Wait is not running yet. The mask 0777 drops the
  // file type bits and leaves the permissions.
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Serving serving(c);
  int count = 0;
  EXPECT_TRUE(listNodes(Channel(), &count));
  EXPECT_EQ(count, 1);

  // A restore of an archive far above gRPC's default message limit arrives whole.
  ::RestoreRequest req;
  req.set_archive_type("tar");
  // 24 << 20 is 24 * 1048576 = 25165824 bytes, the size the double records below; gRPC accepts 4
  // MiB per received message unless told otherwise.
  req.set_archive(std::string(24 << 20, 'x'));
  grpc::ClientContext ctx;
  Empty out;
  ASSERT_TRUE(NewAPIClient(Channel())->Restore(&ctx, req, &out).ok());
  EXPECT_EQ(d_.calls.back(), "restore tar 25165824");

  ASSERT_OK(c.Close());
  EXPECT_OK(serving.done.get());
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(UnixSocket, ShutdownStopsServingAtOnce) {
  UnixController c(api_, path_);
  ASSERT_OK(c.Start(base::Context()));
  Serving serving(c);
  int count = 0;
  EXPECT_TRUE(listNodes(Channel(), &count));
  ASSERT_OK(c.Shutdown(base::Context()));
  // The result is kept and asserted only after Close. Asserting here would leave the test with
  // Wait still running, and the destructor of serving would then block instead of letting the
  // failure end the test.
  const bool ended = serving.done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_OK(c.Close());  // as the runner still calls it
  ASSERT_TRUE(ended) << "Wait ended only once the task runner gave up on it and closed it";
  EXPECT_OK(serving.done.get());
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(UnixSocket, StaleSocketIsReplacedAndAnythingElseFails) {
  ASSERT_TRUE(test::orchestrator::LeaveStaleSocket(path_));  // what a killed node leaves
  UnixController first(api_, path_);
  ASSERT_OK(first.Start(base::Context()));
  Serving serving(first);
  EXPECT_TRUE(listNodes(Channel()));

  // A socket that is served stays.
  UnixController second(api_, path_);
  auto st = second.Start(base::Context());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to listen on \"" + path_ + "\": "))
      << st.error().Message();
  // Connects by path again: had the failed start unlinked or replaced the socket file, this call
  // would not reach the first controller.
  EXPECT_TRUE(listNodes(Channel()));
  ASSERT_OK(first.Close());
  EXPECT_OK(serving.done.get());

  // The first controller's Close has removed its socket, so the path is free for a plain file.
  // Start must refuse to replace it, and the file must still be there afterwards.
  std::ofstream(path_) << "not a socket";
  UnixController third(api_, path_);
  st = third.Start(base::Context());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("not a socket"), std::string::npos);
  EXPECT_TRUE(fs::exists(path_));
}

TEST_F(UnixSocket, OtherUsersAreRefused) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to connect as another uid";
  }
  UnixController c(api_, path_);
  ASSERT_OK(c.Start(base::Context()));
  Serving serving(c);
  // Past the file mode: the peer's uid alone decides.
  ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
  // The other uid needs search permission on the directory as well; without it connect would fail
  // with outcome 3 before the server's own check is reached.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  // The caller connects from a thread of its own under another uid. The raw system call changes
  // the credentials of that thread alone (the libc wrapper changes every thread's), and the
  // kernel records the connecting thread's effective uid as the peer's. A forked child would do
  // too, but a child of a process that runs gRPC's threads can hang in their fork handlers.
  int outcome = -1;
  // Outcomes: 0 closed by the server, 2 uid not changed, 3 connect failed, 4 bytes received, 5 no
  // reply within 30 seconds; -1 means the thread set nothing. It is read only after join, so a
  // plain int is enough.
  std::thread caller([&] {
    // Changes the effective uid only; -1 leaves the real and saved ones alone, and a saved uid of
    // 0 is what allows the change back at the end.
    if (syscall(SYS_setresuid, -1, 65534, -1) != 0) {
      outcome = 2;
      return;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      outcome = 3;
    } else {
      // The HTTP/2 preface; a refused connection is closed without an answer, perhaps before
      // the preface is written (no SIGPIPE then).
      const char preface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
      (void)!send(fd, preface, sizeof preface - 1, MSG_NOSIGNAL);
      // A server that neither answers nor closes fails the test instead of hanging it.
      timeval wait{30, 0};
      (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      char buf[64];
      ssize_t n = read(fd, buf, sizeof buf);
      // A return of 0 is an orderly close and an error other than EAGAIN, such as ECONNRESET, a
      // hard one; both count as refused. EAGAIN means the receive timeout ran out.
      outcome = n == 0 || (n < 0 && errno != EAGAIN) ? 0 : n < 0 ? 5 : 4;
    }
    close(fd);
    (void)syscall(SYS_setresuid, -1, 0, -1);
  });
  caller.join();
  EXPECT_EQ(outcome, 0);
  EXPECT_TRUE(listNodes(Channel()));
  ASSERT_OK(c.Close());
  EXPECT_OK(serving.done.get());
}

class mapSecrets final : public qvorch::exec::SecretGetter {
 public:
  base::Result<std::shared_ptr<const v1::Secret>> Get(std::string_view id) const override {
    return manager.Get(id);
  }
  // Adding under an ID already present must replace the secret: the test below turns sk from an
  // unusable key into the real one this way.
  void Add(const std::string& id, const std::string& data) {
    v1::Secret s;
    s.mutable_meta()->set_id(id);
    s.mutable_spec()->set_data(data);
    manager.Add(std::move(s));
  }
  qvorch::exec::DependencyManager<v1::Secret> manager;
};

TEST(NetController, MutualTLSFromDeliveredSecrets) {
  using namespace std::chrono;
  auto now = floor<seconds>(system_clock::now());
  auto server = mtls::GenerateCertificate(
      {mtls::CertRole::kServer, now - hours(1), now + hours(1), {"quorvessactlapi"}});
  auto client = mtls::GenerateCertificate(
      {mtls::CertRole::kClient, now - hours(1), now + hours(1), {"quorvessactlapi"}});
  ASSERT_OK(server);
  ASSERT_OK(client);
  testing::Doubles d;
  auto api = NewAPIServer(d.Dependencies());
  mapSecrets secrets;
  // Port 0 lets the kernel pick a free port; Address gives the real one after Start.
  NetServiceConfig config{"127.0.0.1:0", "sc", "sk", "cc"};

  // Scheduled before the secrets reached the node.
  NetController early(config, api, &secrets);
  auto st = early.Start(base::Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unable to get server certificate: secret sc not found");
  secrets.Add("sc", server->Cert);
  secrets.Add("sk", "not a key");
  secrets.Add("cc", client->Cert);
  NetController badKey(config, api, &secrets);
  st = badKey.Start(base::Context());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("unable to setup server credentials: "));

  secrets.Add("sk", server->Key);
  NetController c(config, api, &secrets);
  ASSERT_OK(c.Start(base::Context()));
  Serving serving(c);
  auto dial = [&](std::shared_ptr<grpc::ChannelCredentials> creds) {
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("quorvessactlapi");
    return grpc::CreateCustomChannel(c.Address(), std::move(creds), args);
  };
  auto good = mtls::NewGRPCCredentials(
      {mtls::CredentialType::kClient, client->Key, client->Cert, server->Cert});
  ASSERT_OK(good);
  EXPECT_TRUE(listNodes(dial(good->client)));
  grpc::SslCredentialsOptions anonymous;
  // Trusts the server but offers no certificate of its own, so what fails the call is the server's
  // demand for one.
  anonymous.pem_root_certs = server->Cert;
  EXPECT_FALSE(listNodes(dial(grpc::SslCredentials(anonymous))));

  // The port is taken: the listen error.
  NetController taken({c.Address(), "sc", "sk", "cc"}, api, &secrets);
  st = taken.Start(base::Context());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to listen on \"" + c.Address() + "\": "))
      << st.error().Message();

  ASSERT_OK(c.Close());
  EXPECT_OK(serving.done.get());
}

}  // namespace
}  // namespace quorvessa::quorvessactl
