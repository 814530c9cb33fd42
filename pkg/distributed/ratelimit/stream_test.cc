// The rate-limit stream over an in-process gRPC pair on loopback: verdicts travel, a refused
// caller gets no stream, a control node that goes away lets the waiting question pass.
#include "pkg/distributed/ratelimit/stream.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>
#include <gtest/gtest.h>

#include <thread>

#include "pkg/distributed/ratelimit/api.pb.h"
#include "platform/testing/testing.h"

namespace quorvessa::ratelimit {
namespace {

struct Pair {
  explicit Pair(CallerCheck allowed) : server(std::make_shared<Server>()) {
    service = NewAPIService(server, std::move(allowed));
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(service.get());
    grpcServer = b.BuildAndStart();
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                  grpc::InsecureChannelCredentials());
  }
  ~Pair() {
    server->Close();
    grpcServer->Shutdown();
  }
  std::shared_ptr<Server> server;
  std::unique_ptr<grpc::Service> service;
  std::unique_ptr<grpc::Server> grpcServer;
  std::shared_ptr<grpc::Channel> channel;
  int port = 0;
};

TEST(RatelimitStream, VerdictsTravelInOrder) {
  Pair p(nullptr);
  auto stream = Connect(p.channel);
  ASSERT_TRUE(stream);
  std::thread control([&] {
    for (;;) {
      auto q = (*stream)->Recv();
      if (!q) {
        return;
      }
      (void)(*stream)->Send({"verdict " + q->source + " " + q->frontend});
    }
  });
  for (std::string source : {"a", "b", "c"}) {
    std::optional<ConsumeResponse> got;
    // The first question may come before the stream is up; it then times out.
    for (int i = 0; i < 50 && !got; ++i) {
      if (auto r = p.server->Consume({source, "web"})) {
        got = *r;
      }
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->error, "verdict " + source + " web");
  }
  (*stream)->Close();
  control.join();
}

TEST(RatelimitStream, RefusedCallerGetsNoStream) {
  Pair p([](const grpc::ServerContext&) { return false; });
  auto stream = Connect(p.channel);
  ASSERT_TRUE(stream);
  auto q = (*stream)->Recv();
  ASSERT_FALSE(q);
  EXPECT_NE(q.error().Message().find("caller is not a control node"), std::string::npos);
  auto r = p.server->Consume({"a", "web"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), kServerTimedOut);
}

TEST(RatelimitStream, ControlNodeGoingAwayLetsTheWaitingQuestionPass) {
  Pair p(nullptr);
  auto stream = Connect(p.channel);
  ASSERT_TRUE(stream);
  std::thread control([&] {
    // Takes the question and goes away without an answer.
    if ((*stream)->Recv()) {
      (*stream)->Close();
    }
  });
  // Until the stream is up, each question waits out its hand-over time (10 s in all, stretched
  // with the build).
  std::optional<ConsumeResponse> got;
  for (int i = 0; i < 50 * test::TimeScale() && !got; ++i) {
    if (auto r = p.server->Consume({"a", "web"})) {
      got = *r;
    }
  }
  control.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error, "");
}

TEST(RatelimitMessages, EmptyEncodesToNothingAndUnknownFieldsAreSkipped) {
  ::ConsumeRequest empty;
  EXPECT_EQ(empty.SerializeAsString(), "");
  ::ConsumeRequest withFields;
  withFields.set_source("s");
  withFields.set_frontend("f");
  ::ConsumeResponse resp;
  ASSERT_TRUE(resp.ParseFromString(withFields.SerializeAsString()));
  EXPECT_EQ(resp.error(), "s");
}

}  // namespace
}  // namespace quorvessa::ratelimit
