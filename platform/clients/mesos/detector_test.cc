// Master records and ZooKeeper URLs, and the detector against a real ZooKeeper server: the
// lowest sequence leads, changes are reported once, a bad record is left out.
#include "platform/clients/mesos/detector.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/clients/kv/store.h"
#include "platform/clients/zookeeper/zookeeper.h"
#include "test/zookeeper/zookeeper.h"

namespace mesos {
namespace {

using namespace std::chrono_literals;

TEST(DecodeMasterInfo, RecordsAndTheirFaults) {
  // The "version" member is not one the decoder reads; it shows that unknown members do no harm.
  auto m = DecodeMasterInfo(
      R"({"id":"m1","ip":16777343,"port":5050,"pid":"master@127.0.0.1:5050","hostname":"h",
          "address":{"hostname":"h","ip":"127.0.0.1","port":5051},"version":"1.0"})");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->IP, 16777343u);
  EXPECT_EQ(m->Port, 5050);
  ASSERT_TRUE(m->Address);
  EXPECT_EQ(m->Address->IP, "127.0.0.1");
  EXPECT_EQ(m->Address->Port, 5051);
  // 4294967295 is the largest 32-bit value and has to pass; 4294967296 in the list below is the
  // first that must not.
  auto bare = DecodeMasterInfo(R"({"ip":4294967295})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Port, std::nullopt);
  EXPECT_FALSE(bare->Address);
  // In order: no JSON, no object, an address below and above the range, an address as text, a port
  // above 65535, and a wrong type for "address" and inside it.
  for (const char* bad : {"", "[1]", R"({"ip":-1})", R"({"ip":4294967296})", R"({"ip":"1.2.3.4"})",
                          R"({"port":70000})", R"({"address":"x"})", R"({"address":{"ip":7}})"}) {
    EXPECT_FALSE(DecodeMasterInfo(bad)) << bad;
  }
}

TEST(ParseZkURL, ServersAndPath) {
  auto u = ParseZkURL("zk://127.0.0.1:2181,127.0.0.2:2181/mesos/a");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Servers, (std::vector<std::string>{"127.0.0.1:2181", "127.0.0.2:2181"}));
  EXPECT_EQ(u->Path, "/mesos/a");
  // In order: no slash after the servers, nothing after the slash, no server at all, an empty one
  // between commas, a scheme short of a slash, another scheme.
  for (const char* bad : {"zk://127.0.0.1:2181", "zk://127.0.0.1:2181/", "zk:///mesos",
                          "zk://a,,b/mesos", "zk:/127.0.0.1/mesos", "http://x/mesos"}) {
    EXPECT_FALSE(ParseZkURL(bad)) << bad;
  }
}

// What the observer was told, in order: "leader <id>", "lost", "masters <id> <id>...".
class Reports {
 public:
  MasterObserver Observer() {
    // The detector calls both functions on its own thread, while the test reads on another; Add
    // and WaitFor therefore share the mutex.
    return {[this](const MasterInfo* leader) { Add(leader ? "leader " + leader->ID : "lost"); },
            [this](const std::vector<MasterInfo>& masters) {
              std::string line = "masters";
              for (const auto& m : masters) {
                line += " " + m.ID;
              }
              Add(line);
            }};
  }
  // Waits until `n` reports have come; all of them.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // After 20 seconds it returns what has come so far, so a missing report ends in a failed
    // comparison and not in a hang.
    cv_.wait_for(lock, 20s, [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(line));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// Records differ by id alone: "m5" gives {"id":"m5","ip":16777343,"port":5050}.
std::string Record(const std::string& id) {
  return R"({"id":")" + id + R"(","ip":16777343,"port":5050})";
}

// The counts given to WaitFor are totals since the start, so each step also checks that the steps
// before it produced no extra report.
TEST(MasterDetector, TheLowestSequenceLeads) {
  auto server = test::zookeeper::Server::Start();
  ASSERT_TRUE(server) << server.error().Message();
  auto store = clients::zookeeper::New({(*server)->Endpoint()}, {});
  ASSERT_TRUE(store);
  // Has the lowest sequence of all, 0, but sits one level deeper; it would lead if depth were not
  // checked.
  ASSERT_TRUE((*store)->Put("/mesos/log_replicas/json.info_0000000000", Record("nested")));
  ASSERT_TRUE((*store)->Put("/mesos/json.info_0000000005", Record("m5")));

  auto detector = MasterDetector::New("zk://" + (*server)->Endpoint() + "/mesos", 4s);
  ASSERT_TRUE(detector) << detector.error().Message();
  Reports reports;
  ASSERT_TRUE((*detector)->Detect(base::Background(), reports.Observer()));
  EXPECT_EQ(reports.WaitFor(2), (std::vector<std::string>{"leader m5", "masters m5"}));

  // A higher sequence joins the set; a bad record and other nodes are left out.
  ASSERT_TRUE((*store)->Put("/mesos/json.info_0000000009", Record("m9")));
  // One report only: m5 still leads, so just the set has changed.
  EXPECT_EQ(reports.WaitFor(3).back(), "masters m5 m9");
  ASSERT_TRUE((*store)->Put("/mesos/json.info_0000000010", "{broken"));
  ASSERT_TRUE((*store)->Put("/mesos/other", Record("other")));
  // The leader goes: the next one leads.
  ASSERT_TRUE((*store)->Delete("/mesos/json.info_0000000005"));
  auto seen = reports.WaitFor(5);
  // Positions 3 and 4 follow the three reports above. The broken record and "other" took no
  // position, as neither changed the decoded set.
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 3, seen.end()),
            (std::vector<std::string>{"leader m9", "masters m9"}));
  // A leading record that does not decode reports nothing until it is replaced.
  ASSERT_TRUE((*store)->Put("/mesos/json.info_0000000001", "[]"));
  ASSERT_TRUE((*store)->Put("/mesos/json.info_0000000001", Record("m1")));
  seen = reports.WaitFor(7);
  // Had the "[]" record caused a report, such as "lost", it would stand at position 5 in place of
  // "leader m1".
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 5, seen.end()),
            (std::vector<std::string>{"leader m1", "masters m1 m9"}));
  ASSERT_TRUE((*store)->Delete("/mesos/json.info_0000000010"));
  ASSERT_TRUE((*store)->Delete("/mesos/json.info_0000000009"));
  // Removing the broken record 10 changes nothing that decodes; the eighth report comes from the
  // removal of 9.
  EXPECT_EQ(reports.WaitFor(8).back(), "masters m1");
  ASSERT_TRUE((*store)->Delete("/mesos/json.info_0000000001"));
  seen = reports.WaitFor(10);
  // With no record left, the null leader comes first and then an empty set, written as "masters"
  // without ids.
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 8, seen.end()),
            (std::vector<std::string>{"lost", "masters"}));
}

}  // namespace
}  // namespace mesos
