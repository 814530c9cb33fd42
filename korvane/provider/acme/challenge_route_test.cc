#include <gmock/gmock.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "korvane/provider/acme/local_store.h"
#include "korvane/provider/acme/provider.h"
#include "mux/mux.h"
#include "platform/http/server/server_test_util.h"
#include "platform/testing/testing.h"
#include "test/tlsfixture/log_capture.h"

namespace korvane::provider::acme {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

reflect::Bytes bytes(std::string_view s) { return reflect::Bytes(s.begin(), s.end()); }

// One request on its own connection; the answer may take up to the route's minute of retries.
std::string Ask(int port, std::string_view method, std::string_view host, std::string_view token) {
  int fd = http::testing::Dial(port, 150000);
  http::testing::SendAll(fd, std::string(method) + " /.well-known/acme-challenge/" +
                                 std::string(token) + " HTTP/1.1\r\nHost: " + std::string(host) +
                                 "\r\nConnection: close\r\n\r\n");
  std::string out = http::testing::ReadAll(fd);
  ::close(fd);
  return out;
}

TEST(ChallengeRoute, AnswersFromTheStoreAndWaitsForLateTokens) {
  char tmpl[] = "/tmp/acmerouteXXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto store = NewLocalStore(dir + "/acme.json");
  ASSERT_OK(store->SetHTTPChallengeToken("abc", "a.b", bytes("abc.key")));
  Provider p;
  p.Store = store;
  auto router = mux::NewRouter();
  p.AddRoutes(*router);
  http::testing::TestServer server(router);

  // Never stored: answered 404 once the retries give up, about a minute on.
  auto never =
      std::async(std::launch::async, [&] { return Ask(server.port, "GET", "a.b", "gone"); });

  auto& logs = test::tlsfixture::LogCapture::Start();
  for (std::string host : {"a.b:80", "a.b"}) {
    EXPECT_THAT(Ask(server.port, "GET", host, "abc"), EndsWith("\r\n\r\nabc.key")) << host;
  }
  EXPECT_TRUE(logs.Has("Unable to split host and port"));
  EXPECT_THAT(Ask(server.port, "POST", "a.b", "abc"), ::testing::Not(StartsWith("HTTP/1.1 200")));

  // Stored 3 s after the request: the waiting request answers 200 with it.
  auto late =
      std::async(std::launch::async, [&] { return Ask(server.port, "GET", "c.d", "late"); });
  ASSERT_TRUE(
      test::Eventually([&] { return logs.Has("Error getting challenge for token retrying in"); }));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_OK(store->SetHTTPChallengeToken("late", "c.d", bytes("late.key")));
  std::string answer = late.get();
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, EndsWith("\r\n\r\nlate.key"));

  std::string gone = never.get();
  EXPECT_THAT(gone, StartsWith("HTTP/1.1 404"));
  EXPECT_TRUE(logs.Has("Error getting challenge for token: cannot find challenge for token gone"));
  // The waits held no worker: the server still answers at once.
  EXPECT_THAT(Ask(server.port, "GET", "a.b", "abc"), EndsWith("\r\n\r\nabc.key"));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A file store whose look-up of one token blocks until released, as a read of a slow disk or
// key-value store does.
class SlowStore final : public Store {
 public:
  explicit SlowStore(std::shared_ptr<Store> inner) : inner_(std::move(inner)) {}
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Releases when `limit` has passed unless released before.
  void ReleaseAfter(std::chrono::seconds limit) {
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, limit, [&] { return released_; });
      released_ = true;
    }
    cv_.notify_all();
  }
  bool Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  bool Released() {
    std::lock_guard lock(mu_);
    return released_;
  }

  base::Result<reflect::Bytes> GetHTTPChallengeToken(std::string_view token,
                                                     std::string_view domain) override {
    if (token == "slow") {
      std::unique_lock lock(mu_);
      entered_ = true;
      cv_.wait(lock, [&] { return released_; });
    }
    return inner_->GetHTTPChallengeToken(token, domain);
  }
  base::Status AddTLSChallenge(std::string_view d, const Certificate& c) override {
    return inner_->AddTLSChallenge(d, c);
  }
  base::Result<std::optional<Account>> GetAccount() override { return inner_->GetAccount(); }
  base::Result<reflect::List<std::optional<Certificate>>> GetCertificates() override {
    return inner_->GetCertificates();
  }
  base::Result<std::optional<Certificate>> GetTLSChallenge(std::string_view d) override {
    return inner_->GetTLSChallenge(d);
  }
  base::Status RemoveHTTPChallengeToken(std::string_view t, std::string_view d) override {
    return inner_->RemoveHTTPChallengeToken(t, d);
  }
  base::Status RemoveTLSChallenge(std::string_view d) override {
    return inner_->RemoveTLSChallenge(d);
  }
  base::Status SaveAccount(const Account& a) override { return inner_->SaveAccount(a); }
  base::Status SaveCertificates(const reflect::List<std::optional<Certificate>>& c) override {
    return inner_->SaveCertificates(c);
  }
  base::Status SetHTTPChallengeToken(std::string_view t, std::string_view d,
                                     const reflect::Bytes& k) override {
    return inner_->SetHTTPChallengeToken(t, d, k);
  }

 private:
  std::shared_ptr<Store> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

// The store read of the route leaves the worker: a read that blocks holds up neither the other
// requests nor the other connections of the same worker.
TEST(ChallengeRoute, AStoreReadThatBlocksHoldsNoWorker) {
  char tmpl[] = "/tmp/acmerouteXXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto inner = NewLocalStore(dir + "/acme.json");
  ASSERT_OK(inner->SetHTTPChallengeToken("slow", "a.b", bytes("slow.key")));
  ASSERT_OK(inner->SetHTTPChallengeToken("abc", "a.b", bytes("abc.key")));
  auto slow = std::make_shared<SlowStore>(inner);
  Provider p;
  p.Store = slow;
  auto router = mux::NewRouter();
  p.AddRoutes(*router);
  http::testing::TestServer server(router, [](http::Server& s) { s.Workers = 1; });

  auto blocked =
      std::async(std::launch::async, [&] { return Ask(server.port, "GET", "a.b", "slow"); });
  ASSERT_TRUE(test::Eventually([&] { return slow->Entered(); }));
  // Released in any case, so that a worker held by the read shows as a late answer, not a hang.
  std::thread watchdog([&] { slow->ReleaseAfter(std::chrono::seconds(10)); });
  EXPECT_THAT(Ask(server.port, "GET", "a.b", "abc"), EndsWith("\r\n\r\nabc.key"));
  EXPECT_FALSE(slow->Released()) << "the answer waited for the blocked read";
  slow->Release();
  EXPECT_THAT(blocked.get(), EndsWith("\r\n\r\nslow.key"));
  watchdog.join();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace korvane::provider::acme
