// A data node's proxy server coming back under a steady loop of requests, on a loopback cluster
// of one control node and one data node (quorvessa-testnode processes) with Debian's nginx as
// the backend: once deployed anew, and once after its whole process restarted. While the server
// is away its connections are refused or wait; once it accepts again, every request reaches
// the backend. None may meet the 404 of a router that lacks the published frontend.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/api/core/quorvessa.h"
#include "platform/base/fmt.h"
#include "platform/reflect/json.h"
#include "platform/testing/testing.h"
#include "test/cluster/testnode.h"
#include "test/httptest/httptest.h"

namespace test::cluster {
namespace {

using namespace std::chrono_literals;

// Requests for one host, one after the other, until stopped: how many got each status (0: no
// answer), and whether one got 200 after Mark.
class RequestLoop {
 public:
  explicit RequestLoop(std::string host) : host_(std::move(host)), thread_([this] { Run(); }) {}
  ~RequestLoop() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  void Mark() { marked_ = true; }
  bool AnsweredSinceMark() const { return answered_; }
  std::map<int, int> Counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }

 private:
  void Run() {
    while (!stop_) {
      Reply r = Get(80, "/", host_);
      {
        std::lock_guard lock(mutex_);
        counts_[r.status]++;
      }
      if (marked_ && r.status == 200) {
        answered_ = true;
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  std::string host_;
  std::atomic<bool> stop_{false}, marked_{false}, answered_{false};
  mutable std::mutex mutex_;
  std::map<int, int> counts_;
  std::thread thread_;
};

std::string Printed(const std::map<int, int>& counts) {
  std::string out;
  for (const auto& [status, n] : counts) {
    out += base::Sprintf("%d: %d; ", status, n);
  }
  return out;
}

TEST(ServerRestart, NoRequestMeetsAnEmptyRouter) {
  httptest::Nginx nginx(R"(server { listen 127.0.0.1:{PORT};
      location / { return 200 "from nginx\n"; } })");
  ASSERT_TRUE(nginx.Ok()) << nginx.Error();
  char tmpl[] = "/tmp/qv-restart-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  LoopbackCluster cluster;
  ASSERT_OK(cluster.Start(dir, {"--hostname=localhost", "--serve"}));
  quorvessa::core::Quorvessa& q = *cluster.facade;
  ASSERT_OK(q.CreateDynamicConfigService());
  ASSERT_OK(cluster.DeployServer("{}"));
  auto c = std::make_shared<korvane::types::Configuration>();
  ASSERT_OK(reflect::UnmarshalJSON(
      base::Sprintf(R"({"backends":{"web":{"servers":{"s1":{"url":"http://127.0.0.1:%d"}}}},
          "frontends":{"front":{"backend":"web","routes":{"r":{"rule":"Host:app.test"}}}}})",
                    nginx.Port()),
      *c));
  ASSERT_OK(q.UpdateDynamicConfiguration({"test", c}));
  ASSERT_TRUE(Within([] { return Get(80, "/", "app.test").status == 200; }))
      << cluster.worker->Stdout() << cluster.worker->Log();

  struct Case {
    std::string name;
    std::function<base::Status()> restart;
  };
  const Case cases[] = {
      // The new server takes the node's configuration from the cluster provider's replay.
      {"a new deployment",
       [&] { return cluster.DeployServer(R"({"LifeCycle":{"RequestAcceptGraceTimeout":0}})"); }},
      // The new process has nothing saved: the configuration comes with its tasks.
      {"a restarted process", [&] { return cluster.RestartWorker(); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RequestLoop loop("app.test");
    std::this_thread::sleep_for(200ms);
    ASSERT_OK(k.restart());
    loop.Mark();
    EXPECT_TRUE(Within([&] { return loop.AnsweredSinceMark(); }));
    std::this_thread::sleep_for(200ms);
    loop.Stop();
    const std::map<int, int> counts = loop.Counts();
    EXPECT_FALSE(counts.contains(404)) << Printed(counts);
    for (const auto& [status, n] : counts) {
      EXPECT_TRUE(status == 200 || status == 0) << Printed(counts);
    }
  }
  cluster.Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace test::cluster
