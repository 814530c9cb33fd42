/*
 * Runs the client against a real gRPC server on a unix socket in a temporary directory, with test
 * doubles behind the API service. A test that needs the server calls Serve itself, which leaves
 * room to make the client first or to prepare the doubles before any server thread reads them. The
 * doubles record their calls as text, and the tests compare the last record to see what reached
 * the far side.
 */
#include "pkg/ctl/ctlapi/ctlapi.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/api/quorvessactl/testing.h"
#include "platform/testing/testing.h"

namespace quorvessa::ctlapi {
namespace {

namespace fs = std::filesystem;

class CtlAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep the directories of tests running side by side apart;
    // remains under the same name are cleared first.
    dir_ = fs::temp_directory_path() /
           ("ctlapi-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    socket_ = (dir_ / "api.sock").string();
  }
  void TearDown() override {
    if (server_) {
      // The server stops before its socket's directory is removed and before the members it uses
      // are destroyed.
      server_->Shutdown();
    }
    fs::remove_all(dir_);
  }

  void Serve() {
    service_ = quorvessactl::NewAPIService(quorvessactl::NewAPIServer(doubles_.Dependencies()));
    grpc::ServerBuilder b;
    b.AddListeningPort("unix:" + socket_, grpc::InsecureServerCredentials());
    // The client's raised limits are not enough: the server checks the size of what it receives by
    // its own setting, so a large Restore would fail without this.
    b.SetMaxReceiveMessageSize(quorvessactl::kMaxMessageSize);
    b.SetMaxSendMessageSize(quorvessactl::kMaxMessageSize);
    b.RegisterService(service_.get());
    server_ = b.BuildAndStart();
    ASSERT_NE(server_, nullptr);
  }

  std::string Write(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path dir_;
  std::string socket_;
  // Members are destroyed in reverse order, so the server goes first, then the service registered
  // with it, then the doubles behind both. Keep this order.
  quorvessactl::testing::Doubles doubles_;
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> server_;
};

TEST_F(CtlAPI, RelativeSocketPathIsMadeAbsolute) {
  auto target = UNIXTarget("run//api.sock");
  ASSERT_OK(target);
  EXPECT_EQ(*target, "unix:" + (fs::current_path() / "run/api.sock").string());
  EXPECT_EQ(UNIXTarget("/var/run/x.sock").value_or(""), "unix:/var/run/x.sock");
}

TEST_F(CtlAPI, ClientMadeBeforeTheServerSucceedsOnceItListens) {
  auto client = NewUNIXClient(base::Background(), socket_);
  ASSERT_OK(client);
  {
    grpc::ClientContext ctx;
    ::ListNodesResponse out;
    // Calls do not wait for a connection by default, so this one fails instead of hanging while
    // nobody listens.
    EXPECT_EQ((*client)->ListNodes(&ctx, Empty(), &out).error_code(),
              grpc::StatusCode::UNAVAILABLE);
  }
  doubles_.nodes = {{.ID = "n1", .Role = "CONTROL NODE"}};
  Serve();
  // The channel reconnects after a back-off, capped at one second by NewUNIXClient, so the first
  // calls after Serve may still fail. Each attempt needs a fresh context.
  EXPECT_TRUE(test::Eventually([&] {
    grpc::ClientContext ctx;
    ::ListNodesResponse out;
    return (*client)->ListNodes(&ctx, Empty(), &out).ok() && out.nodes_size() == 1;
  }));
}

TEST_F(CtlAPI, BackupAndRestoreCarryWholeArchives) {
  // Above gRPC's default limit of 4 MiB in both directions. Given before the server starts the
  // threads that read it: the call's own hand-off runs through gRPC's threads, which the thread
  // sanitizer cannot see, and it would then check every word of the archive as a race.
  doubles_.archive = std::string(20 << 20, 'a');
  Serve();
  auto client = NewUNIXClient(base::Background(), socket_);
  ASSERT_OK(client);
  auto reader = (*client)->Backup(base::Background(), {"tar", true});
  ASSERT_OK(reader);
  EXPECT_EQ(reader->str().size(), doubles_.archive.size());
  EXPECT_EQ(doubles_.calls.back(), "backup tar true");

  // The record shows both derived values: the type "zip" from the name b.zip, and the length 20 <<
  // 20 = 20971520 bytes.
  ASSERT_OK((*client)->Restore(base::Background(), {Write("b.zip", std::string(20 << 20, 'z'))}));
  EXPECT_EQ(doubles_.calls.back(), "restore zip 20971520");
}

TEST_F(CtlAPI, FailuresCarryTheirCauses) {
  Serve();
  auto client = NewUNIXClient(base::Background(), socket_);
  ASSERT_OK(client);

  auto missing = (dir_ / "missing.tar").string();
  auto st = (*client)->Restore(base::Background(), {missing});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with(
      "unable to read backup archive: unable to read file \"" + missing + "\": "))
      << st.error().Message();
  // The read failed before the request was sent, so the server saw no call.
  EXPECT_TRUE(doubles_.calls.empty());

  // Without an extension the type is empty, and the restorer decides.
  doubles_.restoreErr = base::NewError("unsupported archive type");
  st = (*client)->Restore(base::Background(), {Write("archive", "x")});
  ASSERT_FALSE(st);
  // The two spaces enclose the empty archive type; the 1 is the length of the content "x".
  EXPECT_EQ(doubles_.calls.back(), "restore  1");
  EXPECT_EQ(st.error().Message(),
            "unable to restore backup: rpc error: code = Internal desc = unable to restore the "
            "backup archive: unsupported archive type");

  auto backup = (*client)->Backup(base::Background(), {"rar", false});
  ASSERT_FALSE(backup);
  EXPECT_EQ(backup.error().Message(),
            "unable to backup: rpc error: code = InvalidArgument desc = unsupported archive "
            "type: rar");
}

}  // namespace
}  // namespace quorvessa::ctlapi
