// A TLS gRPC server on loopback behind a guard, faced with hundreds of connections that never
// finish their handshake: each kind is closed, and a real client gets through meanwhile.
#include "platform/grpcserve/grpcserve.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <thread>

#include "platform/testing/testing.h"
#include "test/halfopen/halfopen.h"
#include "test/tlsfixture/tls_fixture.h"

namespace grpcserve {
namespace {

using namespace std::chrono_literals;
namespace halfopen = test::halfopen;

// The first flight of a TLS client that would speak HTTP/2: its client hello record.
std::string ClientHello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_tlsext_host_name(ssl, "guarded.test");
  static const unsigned char kALPN[] = {2, 'h', '2'};
  SSL_set_alpn_protos(ssl, kALPN, sizeof kALPN);
  (void)SSL_connect(ssl);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

class GuardedServer {
 public:
  explicit GuardedServer(HandshakeLimits limits) {
    pem_ = test::tlsfixture::MakeCertificate(
        {.CommonName = "guarded.test", .DNSNames = {"guarded.test"}});
    auto fd = ListenTCP("127.0.0.1:0");
    EXPECT_OK(fd);
    port_ = LocalPort(*fd);
    auto guard =
        Guard::New(*fd, {.first = FirstMessage::kTLSRecord, .limits = limits, .route = [this](int) {
                           return acceptor_.get();
                         }});
    EXPECT_OK(guard);
    guard_ = std::move(*guard);
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({pem_.Key, pem_.Cert});
    grpc::ServerBuilder builder;
    using Type = grpc::ServerBuilder::experimental_type::ExternalConnectionType;
    acceptor_ = builder.experimental().AddExternalConnectionAcceptor(
        Type::FROM_FD, grpc::SslServerCredentials(tls));
    SetHandshakeTimeout(builder, limits.Timeout);
    // A server needs a service; this one answers every call UNIMPLEMENTED.
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
    EXPECT_NE(server_, nullptr);
    running_ = std::thread([this] { EXPECT_OK(guard_->Run()); });
  }
  ~GuardedServer() {
    guard_->Stop();
    running_.join();
    guard_.reset();
    server_->Shutdown(std::chrono::system_clock::now());
  }

  int Port() const { return port_; }
  void StopGuard() {
    guard_->Stop();
    running_.join();
    running_ = std::thread([] {});
  }

  // Whether a TLS client's channel gets ready.
  bool ClientConnects() const {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = pem_.Cert;
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("guarded.test");
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_),
                                             grpc::SslCredentials(o), args);
    return channel->WaitForConnected(std::chrono::system_clock::now() + 10s);
  }

 private:
  test::tlsfixture::PEM pem_;
  int port_ = 0;
  std::unique_ptr<Guard> guard_;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  grpc::CallbackGenericService service_;
  std::unique_ptr<grpc::Server> server_;
  std::thread running_;
};

TEST(Guard, ConnectionsThatNeverFinishTheirHandshakeAreClosed) {
  const HandshakeLimits limits{.Timeout = 500ms, .MaxPending = 128};
  GuardedServer server(limits);
  const std::string hello = ClientHello();
  ASSERT_GT(hello.size(), 100u);
  ASSERT_EQ(hello[0], 22) << "a TLS handshake record";
  struct Case {
    std::string name;
    std::string sent;
  };
  const Case cases[] = {
      {"nothing", ""},
      {"part of a record header", hello.substr(0, 3)},
      {"part of the client hello", hello.substr(0, 100)},
      // Handed to gRPC, which answers and then waits for the client's part.
      {"the whole client hello", hello},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> fds = halfopen::Open(server.Port(), 500, c.sent);
    ASSERT_EQ(fds.size(), 500u);
    EXPECT_TRUE(server.ClientConnects());
    EXPECT_EQ(halfopen::WaitClosed(fds, fds.size(), 2 * limits.Timeout + 10s), fds.size());
    halfopen::CloseAll(fds);
  }
}

TEST(Guard, HoldsAtMostItsBoundAndLetsClientsThrough) {
  // A time-out long enough that only the bound closes anything while the test looks.
  GuardedServer server({.Timeout = 10min, .MaxPending = 128});
  std::vector<int> fds = halfopen::Open(server.Port(), 500);
  ASSERT_EQ(fds.size(), 500u);
  // The oldest make room for the newest.
  EXPECT_EQ(halfopen::WaitClosed(fds, 500 - 128, 20s), 500u - 128);
  // The client's connection takes the place of the oldest held one, and is handed on at once.
  EXPECT_TRUE(server.ClientConnects());
  EXPECT_EQ(halfopen::WaitClosed(fds, 500 - 128 + 2, 500ms), 500u - 128 + 1)
      << "the newest stay held";
  // What the guard holds goes with it.
  server.StopGuard();
  EXPECT_EQ(halfopen::WaitClosed(fds, fds.size(), 20s), fds.size());
  halfopen::CloseAll(fds);
}

}  // namespace
}  // namespace grpcserve
