#include "pkg/api/mtls/mtls.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "pkg/api/mtls/store/store.h"
#include "pkg/api/quorvessactl/service.h"
#include "pkg/api/quorvessactl/testing.h"
#include "platform/base/file.h"
#include "platform/testing/testing.h"

namespace quorvessa::mtls {
namespace {

namespace fs = std::filesystem;

// Items by name, in the order they came.
class memoryStore final : public ByteStore {
 public:
  base::Result<std::string> StoreBytes(const base::Context&, const std::string& item,
                                       std::string data) override {
    if (failOn == item) {
      return base::NewError("full");
    }
    items[item] = std::move(data);
    order.push_back(item);
    return prefix + item;
  }
  std::string prefix;
  std::string failOn;
  std::map<std::string, std::string> items;
  std::vector<std::string> order;
};

// The control API served with `creds` on loopback; its port.
struct Served {
  explicit Served(std::shared_ptr<grpc::ServerCredentials> creds) {
    service = quorvessactl::NewAPIService(quorvessactl::NewAPIServer(doubles.Dependencies()));
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", std::move(creds), &port);
    b.RegisterService(service.get());
    server = b.BuildAndStart();
  }
  ~Served() { server->Shutdown(); }

  // Whether one call with these client credentials succeeds.
  bool Call(const GRPCCredentials& creds) const {
    grpc::ChannelArguments args;
    creds.Apply(args);
    auto channel =
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), creds.client, args);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    ::ListNodesResponse out;
    return quorvessactl::NewAPIClient(channel)->ListNodes(&ctx, quorvessactl::Empty(), &out).ok();
  }

  quorvessactl::testing::Doubles doubles;
  std::unique_ptr<grpc::Service> service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
};

GRPCCredentials credentials(CredentialType type, const std::string& key, const std::string& cert,
                            const std::string& trusted) {
  auto c = NewGRPCCredentials({type, key, cert, trusted});
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  return c.value_or(GRPCCredentials{});
}

PEMPair generate(CertRole role, std::vector<std::string> names) {
  using namespace std::chrono;
  auto now = floor<seconds>(system_clock::now());
  auto pair = GenerateCertificate({role, now - hours(1), now + hours(24), std::move(names)});
  EXPECT_TRUE(pair.has_value());
  return pair.value_or(PEMPair{});
}

// The credentials made once for the suite: RSA-4096 keys are slow to make.
class MTLS : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    platform_ = new memoryStore;
    cluster_ = new memoryStore;
    platform_->prefix = "p/";
    cluster_->prefix = "c/";
    CredentialsInitializer init(std::shared_ptr<ByteStore>(platform_, [](ByteStore*) {}),
                                std::shared_ptr<ByteStore>(cluster_, [](ByteStore*) {}));
    auto r = init.Do(base::Background());
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    result_ = new InitializationResult(*r);
  }
  static memoryStore* platform_;
  static memoryStore* cluster_;
  static InitializationResult* result_;
};
memoryStore* MTLS::platform_;
memoryStore* MTLS::cluster_;
InitializationResult* MTLS::result_;

TEST_F(MTLS, DoStoresEachHalfWhereItBelongs) {
  EXPECT_EQ(cluster_->order,
            (std::vector<std::string>{"server.key", "server.cert", "client.cert"}));
  EXPECT_EQ(platform_->order,
            (std::vector<std::string>{"client.key", "client.cert", "server.cert"}));
  EXPECT_EQ(result_->Cluster.ServerKeyID, "c/server.key");
  EXPECT_EQ(result_->Cluster.ServerCertID, "c/server.cert");
  EXPECT_EQ(result_->Cluster.ClientCertID, "c/client.cert");
  EXPECT_EQ(result_->Platform.ClientKeyID, "p/client.key");
  EXPECT_EQ(result_->Platform.ClientCertID, "p/client.cert");
  EXPECT_EQ(result_->Platform.ServerCertID, "p/server.cert");
  EXPECT_EQ(cluster_->items["client.cert"], platform_->items["client.cert"]);
  EXPECT_EQ(cluster_->items["server.cert"], platform_->items["server.cert"]);
  EXPECT_TRUE(cluster_->items["server.key"].starts_with("-----BEGIN RSA PRIVATE KEY-----"));
  EXPECT_TRUE(platform_->items["client.key"].starts_with("-----BEGIN RSA PRIVATE KEY-----"));
}

TEST_F(MTLS, CertificatesAreValidFromAnHourBackUntil9999) {
  for (const char* item : {"server.cert", "client.cert"}) {
    SCOPED_TRACE(item);
    const std::string& pem = cluster_->items[item];
    BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    ASSERT_NE(cert, nullptr);
    int days = 0, secs = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), nullptr), 1);
    int64_t ago = int64_t(days) * 86400 + secs;
    EXPECT_GE(ago, 3600);
    EXPECT_LT(ago, 3600 + 600);
    ASN1_TIME* end = ASN1_TIME_new();
    ASSERT_EQ(ASN1_TIME_set_string(end, "99990101000000Z"), 1);
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(cert), end), 0);
    EXPECT_EQ(X509_check_host(cert, "quorvessactlapi", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ca(cert), 0);
    ASN1_TIME_free(end);
    X509_free(cert);
  }
}

TEST_F(MTLS, ServerAcceptsOnlyTheClientCertificate) {
  auto& c = cluster_->items;
  auto& p = platform_->items;
  Served served(
      credentials(CredentialType::kServer, c["server.key"], c["server.cert"], c["client.cert"])
          .server);
  ASSERT_NE(served.server, nullptr);
  EXPECT_TRUE(served.Call(
      credentials(CredentialType::kClient, p["client.key"], p["client.cert"], p["server.cert"])));

  // No certificate at all.
  grpc::SslCredentialsOptions anonymous;
  anonymous.pem_root_certs = p["server.cert"];
  EXPECT_FALSE(served.Call({nullptr, grpc::SslCredentials(anonymous)}));
  // Another client certificate, valid in itself.
  auto other = generate(CertRole::kClient, {"quorvessactlapi"});
  EXPECT_FALSE(
      served.Call(credentials(CredentialType::kClient, other.Key, other.Cert, p["server.cert"])));
}

TEST_F(MTLS, ClientRefusesAServerWithoutTheName) {
  auto& p = platform_->items;
  auto impostor = generate(CertRole::kServer, {"localhost"});
  Served served(
      credentials(CredentialType::kServer, impostor.Key, impostor.Cert, p["client.cert"]).server);
  ASSERT_NE(served.server, nullptr);
  EXPECT_FALSE(served.Call(
      credentials(CredentialType::kClient, p["client.key"], p["client.cert"], impostor.Cert)));
}

TEST_F(MTLS, TrustInputWithoutACertificate) {
  auto& c = cluster_->items;
  for (auto type : {CredentialType::kServer, CredentialType::kClient}) {
    auto r = NewGRPCCredentials({type, c["server.key"], c["server.cert"], "no PEM here"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "unable to trust client certificate");
  }
  // A key that is not the certificate's.
  EXPECT_FALSE(NewGRPCCredentials({CredentialType::kServer, platform_->items["client.key"],
                                   c["server.cert"], c["client.cert"]})
                   .has_value());
}

TEST(CredentialsInitializer, StopsAtTheFirstFailure) {
  auto platform = std::make_shared<memoryStore>();
  auto cluster = std::make_shared<memoryStore>();
  auto fake = [](const CertConfig& c) -> base::Result<PEMPair> {
    return PEMPair{c.Role == CertRole::kServer ? "SC" : "CC", "K"};
  };
  platform->failOn = "client.cert";
  auto r = CredentialsInitializer(platform, cluster, fake).Do(base::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unable to store client cert in platform store: full");
  EXPECT_EQ(cluster->order.size(), 3u);
  EXPECT_EQ(platform->order, (std::vector<std::string>{"client.key"}));

  int calls = 0;
  auto failing = [&](const CertConfig& c) -> base::Result<PEMPair> {
    ++calls;
    if (c.Role == CertRole::kClient) {
      return base::NewError("no entropy");
    }
    return PEMPair{"C", "K"};
  };
  r = CredentialsInitializer(std::make_shared<memoryStore>(), std::make_shared<memoryStore>(),
                             failing)
          .Do(base::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unable to generate client credential: no entropy");
}

TEST(CredentialsInitializer, FileStoreIsPrivateAndReplacedOnTheNextRun) {
  fs::path dir = fs::temp_directory_path() / ("mtls-" + std::to_string(getpid())) / "a" / "b";
  fs::remove_all(dir.parent_path().parent_path());
  auto files = store::NewFilesystem(dir.string());
  ASSERT_OK(files);
  auto fake = [n = 0](const CertConfig&) mutable -> base::Result<PEMPair> {
    ++n;
    return PEMPair{"cert" + std::to_string(n), "key" + std::to_string(n)};
  };
  CredentialsInitializer init(*files, std::make_shared<memoryStore>(), fake);
  ASSERT_OK(init.Do(base::Background()));
  auto second = init.Do(base::Background());
  ASSERT_OK(second);
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(dir.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& id : {second->Platform.ClientKeyID, second->Platform.ClientCertID,
                         second->Platform.ServerCertID}) {
    ASSERT_EQ(stat(id.c_str(), &st), 0) << id;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << id;
  }
  EXPECT_EQ(second->Platform.ClientKeyID, (dir / "client.key").string());
  EXPECT_EQ(base::ReadFile((dir / "client.key").string()).value_or(""), "key4");
  EXPECT_EQ(base::ReadFile((dir / "server.cert").string()).value_or(""), "cert3");
  EXPECT_EQ((*files)->RetrieveBytes(base::Background(), "client.cert").value_or(""), "cert4");
  ASSERT_OK((*files)->DeleteBytes(base::Background(), "client.cert"));
  EXPECT_FALSE(fs::exists(dir / "client.cert"));
  fs::remove_all(dir.parent_path().parent_path());
}

}  // namespace
}  // namespace quorvessa::mtls
