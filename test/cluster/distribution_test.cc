// A provider's configuration on its way to every node: one control node and one data node,
// quorvessa-testnode processes on loopback with the system's executors. The test publishes
// through the facade on the manager's control socket and reads what the worker's cluster
// provider sent and what the manager's current configuration holds from their event files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/api/core/cluster_client.h"
#include "pkg/api/core/quorvessa.h"
#include "pkg/api/core/testing.h"
#include "pkg/distribution/publisher.h"
#include "platform/reflect/json.h"
#include "platform/testing/testing.h"
#include "test/cluster/testnode.h"
#include "test/orchestrator/testnode.h"

namespace test::cluster {
namespace {

using namespace std::chrono_literals;
using korvane::types::ConfigMessage;
using quorvessa::core::testing::NamesInShard;
using quorvessa::core::testing::TestMessage;
using quorvessa::distribution::ChunkedElement;
using quorvessa::distribution::ConfigChunker;
using test::orchestrator::ManagerPorts;

// The lines of `path` that start with "<kind> ", without it.
std::vector<std::string> Lines(const std::string& path, const std::string& kind) {
  // A file that is not there yet opens as a failed stream and gives no lines, so callers can poll
  // before the node has written its first event.
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    // The blank belongs to the match, so the kind "message" does not take a line starting with
    // "messages ".
    if (line.starts_with(kind + " ")) {
      out.push_back(line.substr(kind.size() + 1));
    }
  }
  return out;
}

// A "message" line: the provider's name, a blank, its elements.
std::optional<ConfigMessage> Decode(const std::string& line) {
  // The split is at the first blank: in `test [...]` the name is "test" and the rest is the JSON
  // list. A line without a blank, or with JSON that does not parse, gives nullopt.
  size_t blank = line.find(' ');
  reflect::List<ChunkedElement> elements;
  if (blank == std::string::npos || !reflect::UnmarshalJSON(line.substr(blank + 1), elements)) {
    return std::nullopt;
  }
  auto msg = ConfigChunker{100, 1}.Unchunk(elements);
  if (!msg) {
    return std::nullopt;
  }
  // The provider's name stands in front of the JSON, so it is put into the message here, before
  // callers compare whole messages.
  msg->ProviderName = line.substr(0, blank);
  return *msg;
}

// Decodes a "holder" line, a JSON object from provider name to elements. One entry that cannot be
// put together voids the whole result, so a damaged holder never looks like a smaller one. An
// object without entries gives an empty map, not nullopt, and the test's last check depends on
// that difference.
std::optional<std::map<std::string, ConfigMessage>> DecodeHolder(const std::string& json) {
  reflect::Map<reflect::List<ChunkedElement>> held;
  if (!reflect::UnmarshalJSON(json, held)) {
    return std::nullopt;
  }
  std::map<std::string, ConfigMessage> out;
  for (const auto& [name, elements] : held) {
    auto msg = ConfigChunker{100, 1}.Unchunk(elements);
    if (!msg) {
      return std::nullopt;
    }
    out[name] = *msg;
  }
  return out;
}

// Publishes one configuration and then an empty one for the same provider. After each it polls
// both event files, since publishing returns without waiting for what the nodes write there.
TEST(Distribution, ProviderConfigurationReachesEveryNode) {
  char tmpl[] = "/tmp/qv-dist-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string sock = dir + "/m1.sock";
  ManagerPorts ports = ManagerPorts::On("127.0.0.1");
  std::vector<std::string> args = {"--manager",
                                   "--bootstrap",
                                   "--state=" + dir + "/m1",
                                   "--runtime-dir=" + dir,
                                   "--control-socket=" + sock,
                                   "--events=" + dir + "/m1.events"};
  for (auto& f : ports.Flags()) {
    args.push_back(f);
  }
  auto manager = StartNode(args, dir + "/m1.log");
  ASSERT_OK(manager);
  // The worker cannot be started before this: its join token comes from the manager's events, and
  // it is handed over in a file named by --token-file.
  auto token = (*manager)->Wait("worker-token", 90s);
  ASSERT_OK(token);
  ASSERT_OK((*manager)->WaitReady(60s));
  test::orchestrator::WriteSecret(dir + "/worker.token", *token);
  auto worker = StartNode(
      {"--worker", "--join=" + ports.Addr(), "--token-file=" + dir + "/worker.token",
       "--state=" + dir + "/w1", "--runtime-dir=" + dir, "--events=" + dir + "/w1.events"},
      dir + "/w1.log");
  ASSERT_OK(worker);
  ASSERT_OK((*worker)->WaitReady(60s));

  auto client = quorvessa::core::NewOrchestratorClient(sock);
  ASSERT_OK(client);
  quorvessa::core::Quorvessa q;
  q.client = *client;
  // The publisher and the facade share one client, so what the publisher changes is what
  // q.ListConfigs reads further down.
  quorvessa::distribution::Publisher publisher(q.client);
  ASSERT_OK(q.CreateDynamicConfigService());

  auto msg = TestMessage("test", NamesInShard("web", 'a', 101), {"front"}, 2);
  ASSERT_OK(publisher.UpdateDynamicConfiguration(msg));
  // Looks through all message lines so far rather than the last, so other messages before or after
  // the wanted one do no harm. A line that fails to decode is nullopt, which never equals msg.
  EXPECT_TRUE(Within([&] {
    for (const auto& line : Lines(dir + "/w1.events", "message")) {
      if (Decode(line) == msg) {
        return true;
      }
    }
    return false;
  })) << "the worker never sent the message; its log:\n"
      << (*worker)->Log();
  // Here only the newest holder line counts, as it stands for the current state. Exactly one entry
  // is required, so a leftover from another provider would fail the check too.
  EXPECT_TRUE(Within([&] {
    auto lines = Lines(dir + "/m1.events", "holder");
    if (lines.empty()) {
      return false;
    }
    auto held = DecodeHolder(lines.back());
    return held && held->size() == 1 && held->contains("test") && held->at("test") == msg;
  })) << "the manager's holder never had the entry; its log:\n"
      << (*manager)->Log();

  // An empty message: the provider's objects go, the worker gets its empty configuration and
  // the holder forgets it.
  ASSERT_OK(publisher.UpdateDynamicConfiguration(TestMessage("test", {}, {}, 0)));
  // Asked once, without polling: the provider's config objects must be gone from the cluster by
  // the time the publisher returns.
  auto configs = q.ListConfigs("quorvessa-cfgmsg-config-test", {});
  ASSERT_OK(configs);
  EXPECT_TRUE(configs->empty());
  // Only the last message line will do, because the earlier, full message stays in the event file.
  EXPECT_TRUE(Within([&] {
    auto lines = Lines(dir + "/w1.events", "message");
    return !lines.empty() && Decode(lines.back()) == TestMessage("test", {}, {}, 0);
  })) << "the worker never sent the empty configuration";
  EXPECT_TRUE(Within([&] {
    auto lines = Lines(dir + "/m1.events", "holder");
    // No holder line and an undecodable one both become nullopt and keep the poll going; only a
    // decoded map without entries passes.
    auto held = lines.empty() ? std::nullopt : DecodeHolder(lines.back());
    return held && held->empty();
  })) << "the manager's holder kept the entry";

  (*worker)->Stop(30s);
  (*manager)->Stop(30s);
  // With an error_code, remove_all reports a failure there instead of throwing, so left-over files
  // cannot fail the test.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace test::cluster
