#include "platform/clients/etcdv2/etcdv2.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/base/strings.h"
#include "platform/clients/kv/conformance/conformance.h"
#include "platform/http/client.h"
#include "test/httptest/httptest.h"

namespace clients::etcdv2 {
namespace {

using namespace std::chrono_literals;

// One etcd member with the v2 API on, on free loopback ports and its own data folder.
class Etcd {
 public:
  Etcd() {
    if (access("/usr/bin/etcd", X_OK) != 0) {
      error_ = "etcd is not installed (Debian package etcd-server)";
      return;
    }
    char tmpl[] = "/tmp/qv-etcdv2-XXXXXX";
    dir_ = mkdtemp(tmpl);
    port_ = httptest::FreePort();
    int peer = httptest::FreePort();
    std::string client = "http://127.0.0.1:" + std::to_string(port_);
    std::string peerURL = "http://127.0.0.1:" + std::to_string(peer);
    std::vector<std::string> args = {"etcd",
                                     "--name=kv",
                                     "--data-dir=" + dir_ + "/data",
                                     "--listen-client-urls=" + client,
                                     "--advertise-client-urls=" + client,
                                     "--listen-peer-urls=" + peerURL,
                                     "--initial-advertise-peer-urls=" + peerURL,
                                     "--initial-cluster=kv=" + peerURL,
                                     "--enable-v2=true"};
    std::string log = dir_ + "/etcd.log";
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      freopen(log.c_str(), "w", stderr);
      std::vector<char*> argv;
      for (auto& a : args) {
        argv.push_back(a.data());
      }
      argv.push_back(nullptr);
      execv("/usr/bin/etcd", argv.data());
      _exit(127);
    }
    http::Client c;
    c.Timeout = 1s;
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      auto r = c.Get(client + "/v2/keys/");
      if (r && r->StatusCode == 200) {
        return;
      }
    }
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    error_ = "etcd did not start: " + ss.str();
  }
  ~Etcd() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
    }
  }
  const std::string& Error() const { return error_; }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::string dir_;
  std::string error_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Started at the first use; stopped and removed when the process exits.
Etcd& TheEtcd() {
  static Etcd e;
  return e;
}

class EtcdHarness : public kv::conformance::Harness {
 public:
  base::Result<kv::StorePtr> Open() override {
    if (!TheEtcd().Error().empty()) {
      return base::NewError(TheEtcd().Error());
    }
    return New({TheEtcd().Endpoint()}, {});
  }
  kv::conformance::Capabilities Caps() const override { return {.BinaryValues = false}; }
};

const bool registered =
    kv::conformance::Register("EtcdV2Conformance", [] { return std::make_unique<EtcdHarness>(); });

TEST(EtcdV2, KeysArePathsInTheCallersSpelling) {
  ASSERT_EQ(TheEtcd().Error(), "");
  auto s = New({TheEtcd().Endpoint()}, {});
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Put("/spelling/f1/backend", "b1"));
  auto p = (*s)->Get("spelling/f1/backend");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Value, "b1");
  auto slash = (*s)->List("/spelling/");
  auto bare = (*s)->List("spelling");
  ASSERT_TRUE(slash && bare);
  EXPECT_EQ(slash->at(0).Key, "/spelling/f1/backend");
  EXPECT_EQ(bare->at(0).Key, "spelling/f1/backend");
}

// etcd's own authentication: with the guest role stripped, only the credentials get in.
TEST(EtcdV2, SendsCredentialsToEtcdsAuthentication) {
  ASSERT_EQ(TheEtcd().Error(), "");
  std::string base = "http://" + TheEtcd().Endpoint() + "/v2/auth";
  http::Client c;
  c.Timeout = 5s;
  auto put = [&](std::string path, std::string body, bool asRoot) {
    http::Request req;
    req.Method = "PUT";
    req.URL = *http::Parse(base + path);
    req.Body = std::make_shared<http::StringBody>(body);
    req.ContentLength = static_cast<int64_t>(body.size());
    req.Header.Set("Content-Type", "application/json");
    if (asRoot) {
      req.SetBasicAuth("root", "pw");
    }
    auto r = c.Do(req);
    return r ? r->StatusCode : 0;
  };
  ASSERT_EQ(put("/users/root", R"({"user":"root","password":"pw"})", false), 201);
  ASSERT_EQ(put("/enable", "", false), 200);
  ASSERT_EQ(put("/roles/guest",
                R"({"role":"guest","revoke":{"kv":{"read":["/*"],"write":["/*"]}}})", true),
            200);
  auto anonymous = New({TheEtcd().Endpoint()}, {});
  auto root = New({TheEtcd().Endpoint()}, kv::Config{.Username = "root", .Password = "pw"});
  ASSERT_TRUE(anonymous && root);
  auto refused = (*anonymous)->Put("auth/k", "v");
  EXPECT_FALSE(refused);
  EXPECT_TRUE(base::strings::Contains(refused.error().Message(), "authentication"))
      << refused.error().Message();
  EXPECT_TRUE((*root)->Put("auth/k", "v"));
  auto p = (*root)->Get("auth/k");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Value, "v");

  // Open again for the cases that run after this one.
  http::Request del;
  del.Method = "DELETE";
  del.URL = *http::Parse(base + "/enable");
  del.SetBasicAuth("root", "pw");
  ASSERT_TRUE(c.Do(del));
}

}  // namespace
}  // namespace clients::etcdv2
